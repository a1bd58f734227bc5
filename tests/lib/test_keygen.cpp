// Generating keys: primary keys and subkeys of every algorithm in every key-store format, checked
// by the library's own validation after a trip through the keyring reader; the default hash,
// preferences, flags and user ID; the refusals of the parameter checks with their diagnostics; a
// protected primary key unlocked for the new subkey and locked again; failures that leave the
// primary keys as they were; and generated secret keys saved and loaded in each store format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/exception.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/key_params.h"
#include "lib/keygen.h"
#include "lib/pass-provider.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "support/gnupg_home.h"
#include "support/key_io.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using qel::KeyFormat;
using qel_test::bytes;
using qel_test::contains;
using qel_test::is_log_line;
using qel_test::logged;

namespace {

// Fixed clock for all tests. Creation and expiration times are compared with exact values derived
// from it, so no result depends on the real time.
const uint64_t    NOW = 1700000000;
// Source path without extension that is_log_line() is given together with the function name, so a
// message from another source does not count as a match.
const std::string SOURCE = "src/lib/keygen";

// Size or curve of a key to generate; the other stays at the algorithm's default.
struct AlgSpec {
    pgp_pubkey_alg_t alg;
    // Zero here, and PGP_CURVE_UNKNOWN in the next field, tell configure() to leave that parameter
    // alone.
    size_t           bits = 0;
    pgp_curve_t      curve = PGP_CURVE_UNKNOWN;
};

// ECDH keys have no default curve.
const AlgSpec X25519 = {PGP_PKA_ECDH, 0, PGP_CURVE_25519};

// Returns void because the ASSERT macros leave the function with a plain return. A failure here
// ends only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as
// well; primary() is called the same way.
void
configure(qel::KeygenParams &params, const AlgSpec &spec)
{
    if (spec.bits) {
        // The cast gives null when the algorithm's parameters have no size to set, so a wrong row
        // in a table fails here instead of being silently ignored.
        auto *bits = dynamic_cast<pgp::BitsKeyParams *>(&params.key_params());
        ASSERT_NE(bits, nullptr);
        bits->set_bits(spec.bits);
    }
    if (spec.curve != PGP_CURVE_UNKNOWN) {
        auto *ecc = dynamic_cast<pgp::ECCKeyParams *>(&params.key_params());
        ASSERT_NE(ecc, nullptr);
        ecc->set_curve(spec.curve);
    }
}

// Sets an environment variable (or unsets it with nullopt) and restores the old state at the end.
class EnvVar {
    // The name is copied because the destructor needs it later. An empty optional in old_ means
    // that the variable was not set, which is different from being set to an empty string.
    std::string                name_;
    std::optional<std::string> old_;

  public:
    EnvVar(const char *name, std::optional<std::string> value) : name_(name)
    {
        if (const char *cur = std::getenv(name)) {
            // The text is copied at once, since the pointer from getenv() may no longer hold the
            // old value after setenv() or unsetenv().
            old_ = cur;
        }
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // Puts back exactly what the constructor found, also when an assertion leaves the scope early.
    // The environment belongs to the whole process, so a change is visible everywhere until this
    // runs.
    ~EnvVar()
    {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    // A copy would restore the old value a second time, possibly over one that was set in between.
    EnvVar(const EnvVar &) = delete;
    EnvVar &operator=(const EnvVar &) = delete;
};

// The packets of the keys, one after another, as a keyring holds them.
bytes
keyring_of(std::initializer_list<const qel::Key *> keys)
{
    // The order of the arguments is kept. In an OpenPGP keyring a subkey belongs to the primary
    // key before it, so callers have to pass the primary key first and then its subkeys.
    qel::MemoryDest dst;
    for (const qel::Key *key : keys) {
        key->write(dst.dst());
    }
    EXPECT_EQ(dst.werr(), QEL_SUCCESS);
    return dst.to_vector();
}

// Whether the material's secret values belong to its public values.
bool
secret_matches(const qel::Key &key, qel::SecurityContext &ctx)
{
    // A key without material and one with public values only both answer false, so the function
    // can be called on any key.
    if (!key.material() || !key.material()->secret()) {
        return false;
    }
    // Validation leaves its result in the material, so it runs on a clone. The key is const, and
    // an earlier result stored in it must not decide the answer.
    std::unique_ptr<pgp::KeyMaterial> mat = key.material()->clone();
    mat->validate(ctx, true);
    return mat->valid();
}

// A password callback that records the operation it was asked for and answers its password, or
// refuses without one.
struct Asker {
    // Set password or refuse before the call that asks. A test then reads ops to see how often it
    // was asked and for what, and clears it between steps.
    std::string          password;
    bool                 refuse = false;
    std::vector<uint8_t> ops;

    // Static, because the provider takes a plain function pointer. The object itself comes back
    // through userdata.
    static bool
    answer(const pgp_password_ctx_t *ctx, char *out, size_t size, void *userdata)
    {
        auto *self = static_cast<Asker *>(userdata);
        // Recorded before the decision to refuse, so refused requests are counted too.
        self->ops.push_back(ctx->op);
        // One byte more is needed for the terminating zero: "secret" has 6 characters and needs a
        // buffer of at least 7. A password that does not fit is refused, not cut short.
        if (self->refuse || self->password.size() + 1 > size) {
            return false;
        }
        std::copy(self->password.begin(), self->password.end(), out);
        out[self->password.size()] = '\0';
        return true;
    }
    // The provider holds a bare pointer to this object, so the Asker has to outlive each call that
    // uses the provider.
    pgp_password_provider_t provider() { return pgp_password_provider_t(answer, this); }
};

// GoogleTest builds a new fixture for each test, so the context and its clock are fresh every time
// and a test may move the time forward freely.
class KeygenTest : public testing::Test {
  protected:
    void SetUp() override { ctx_.set_time(NOW); }

    // A primary key of `spec` in `format` with the user ID `uid`.
    void primary(const AlgSpec &spec, KeyFormat format, qel::Key &sec, qel::Key &pub,
                 const std::string &uid = "Gen <gen@example.org>")
    {
        qel::KeygenParams params(spec.alg, ctx_);
        configure(params, spec);
        // Only the user ID is set. Flags and preferences are left for generate() to fill from the
        // algorithm, which the tests of the capabilities rely on.
        qel::CertParams cert;
        cert.userid = uid;
        ASSERT_TRUE(params.generate(cert, sec, pub, format));
    }

    qel::SecurityContext ctx_;
};

/* Every algorithm in every format */

struct GenCase {
    // Becomes part of the test name, so it has to be unique in the table and made of letters,
    // digits and underscores, as GoogleTest requires.
    const char *name;
    AlgSpec     primary;
    AlgSpec     subkey;
    // Whether the subkey has a key-file form.
    bool g10 = true;
};

// Each row pairs a primary key that can sign with a subkey. The table is used twice, by the
// parameterized validation test and by the gpg import test, so a new row has to hold in both.
const GenCase GEN_CASES[] = {
  {"rsa", {PGP_PKA_RSA, 1024}, {PGP_PKA_RSA, 1024}},
  {"dsa_elgamal", {PGP_PKA_DSA, 1024}, {PGP_PKA_ELGAMAL, 1024}},
  {"eddsa_x25519", {PGP_PKA_EDDSA}, {PGP_PKA_ECDH, 0, PGP_CURVE_25519}},
  {"p256", {PGP_PKA_ECDSA, 0, PGP_CURVE_NIST_P_256}, {PGP_PKA_ECDH, 0, PGP_CURVE_NIST_P_256}},
  {"p384", {PGP_PKA_ECDSA, 0, PGP_CURVE_NIST_P_384}, {PGP_PKA_ECDH, 0, PGP_CURVE_NIST_P_384}},
  {"p521", {PGP_PKA_ECDSA, 0, PGP_CURVE_NIST_P_521}, {PGP_PKA_ECDH, 0, PGP_CURVE_NIST_P_521}},
  {"bp256", {PGP_PKA_ECDSA, 0, PGP_CURVE_BP256}, {PGP_PKA_ECDH, 0, PGP_CURVE_BP256}},
  {"bp384", {PGP_PKA_ECDSA, 0, PGP_CURVE_BP384}, {PGP_PKA_ECDH, 0, PGP_CURVE_BP384}},
  {"bp512", {PGP_PKA_ECDSA, 0, PGP_CURVE_BP512}, {PGP_PKA_ECDH, 0, PGP_CURVE_BP512}},
  {"secp256k1", {PGP_PKA_ECDSA, 0, PGP_CURVE_P256K1}, {PGP_PKA_ECDH, 0, PGP_CURVE_P256K1}},
  // Key files know no ML-KEM keys.
  {"mlkem768_x25519", {PGP_PKA_EDDSA}, {PGP_PKA_KYBER768_X25519}, false},
  // A subkey that signs carries the primary-key binding it made itself.
  {"eddsa_signing_subkey", {PGP_PKA_EDDSA}, {PGP_PKA_EDDSA}},
};

// Each format is combined with each row of GEN_CASES, including the pair that is expected to fail.
const KeyFormat FORMATS[] = {KeyFormat::GPG, KeyFormat::KBX, KeyFormat::G10};

// The returned literals live as long as the program. The default branch also covers values made by
// a cast, so printing a parameter cannot fail on them.
const char *
format_name(KeyFormat format)
{
    switch (format) {
    case KeyFormat::GPG:
        return "gpg";
    case KeyFormat::KBX:
        return "kbx";
    case KeyFormat::G10:
        return "g10";
    default:
        return "none";
    }
}

// Readable parameters in the test listing instead of a byte dump of the records.
void
PrintTo(const GenCase &gc, std::ostream *os)
{
    *os << gc.name;
}

} // namespace

namespace qel {
// This overload has to be in namespace qel: GoogleTest finds PrintTo by argument-dependent lookup,
// which searches the namespace of the enum and not the unnamed one above.
void
PrintTo(KeyFormat format, std::ostream *os)
{
    *os << format_name(format);
}
} // namespace qel

namespace {

// Adds only the parameter to KeygenTest, so the clock and the primary() helper work the same in
// the parameterized tests.
class KeygenAlgTest : public KeygenTest,
                      public testing::WithParamInterface<std::tuple<GenCase, KeyFormat>> {
};

TEST_P(KeygenAlgTest, GeneratedKeysValidate)
{
    const auto &[gc, format] = GetParam();
    qel::Key psec, ppub;
    ASSERT_NO_FATAL_FAILURE(primary(gc.primary, format, psec, ppub));

    qel::KeygenParams subparams(gc.subkey.alg, ctx_);
    ASSERT_NO_FATAL_FAILURE(configure(subparams, gc.subkey));
    qel::BindingParams binding;
    qel::Key           ssec, spub;
    Asker              asker;
    if (format == KeyFormat::G10 && !gc.g10) {
        // Taken from the public primary key and compared with the same key after the call, to show
        // that the failed generation left no signature or other packet in it.
        const bytes sec_before = qel_test::stored_packets(ppub);
        // Starts as true, here and in the other refusal tests, so that EXPECT_FALSE can pass only
        // if the call really ran and answered false.
        bool        ok = true;
        std::string out = logged([&] {
            ok = subparams.generate(binding, psec, ppub, ssec, spub, asker.provider(), format);
        });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(contains(out, "failed to write generated seckey")) << out;
        EXPECT_TRUE(contains(out, "failed to load generated key")) << out;
        // Neither primary key links the subkey that could not be delivered.
        EXPECT_EQ(psec.subkey_count(), 0u);
        EXPECT_EQ(ppub.subkey_count(), 0u);
        EXPECT_EQ(qel_test::stored_packets(ppub), sec_before);
        // A failed call has to hand back empty output keys, not the subkey that was already
        // generated when writing it failed.
        EXPECT_EQ(ssec.material(), nullptr);
        EXPECT_EQ(spub.material(), nullptr);
        return;
    }
    ASSERT_TRUE(subparams.generate(binding, psec, ppub, ssec, spub, asker.provider(), format));
    // An unprotected primary needs no password.
    EXPECT_TRUE(asker.ops.empty());
    // The binding went in without flags, and generate() stores the defaults it chose in the
    // caller's record, so they can be read back here.
    EXPECT_EQ(binding.flags, pgp_pk_alg_capabilities(gc.subkey.alg));

    // Keyring and keybox keys are both held as OpenPGP packets.
    const KeyFormat held = (format == KeyFormat::G10) ? KeyFormat::G10 : KeyFormat::GPG;
    EXPECT_EQ(psec.format, held);
    EXPECT_EQ(ssec.format, held);
    EXPECT_TRUE(psec.is_secret() && psec.is_primary());
    EXPECT_TRUE(ppub.is_public() && ppub.is_primary());
    EXPECT_TRUE(ssec.is_secret() && ssec.is_subkey());
    EXPECT_TRUE(spub.is_public() && spub.is_subkey());
    EXPECT_EQ(psec.fp(), ppub.fp());
    EXPECT_EQ(ssec.fp(), spub.fp());
    EXPECT_EQ(psec.creation(), NOW);
    EXPECT_EQ(ssec.creation(), NOW);
    // Both primary keys know the subkey, both subkeys their primary.
    for (qel::Key *key : {&psec, &ppub}) {
        // Fatal, because the next line reads index 0, which exists only if the subkey was linked.
        ASSERT_EQ(key->subkey_count(), 1u);
        EXPECT_EQ(key->get_subkey_fp(0), ssec.fp());
    }
    for (qel::Key *key : {&ssec, &spub}) {
        ASSERT_TRUE(key->has_primary_fp());
        EXPECT_EQ(key->primary_fp(), psec.fp());
        EXPECT_TRUE(key->valid());
    }
    // The secret values are there and belong to the public ones.
    EXPECT_TRUE(secret_matches(psec, ctx_));
    EXPECT_TRUE(secret_matches(ssec, ctx_));

    // What was generated is marked valid; a store that reads it back checks every signature.
    std::vector<bytes> rings = {keyring_of({&ppub, &spub})};
    // A G10 secret key is stored as an S-expression and not as OpenPGP packets, so it cannot be
    // put into a keyring. For that format only the public keys are read back.
    if (format != KeyFormat::G10) {
        rings.push_back(keyring_of({&psec, &ssec}));
    }
    for (const bytes &ring : rings) {
        // A new store for each ring: the public and the secret form of a key share a fingerprint
        // and would otherwise meet in one store.
        qel::KeyStore     store("", ctx_);
        qel::MemorySource src(ring);
        ASSERT_EQ(store.load_pgp(src.src()), QEL_SUCCESS);
        ASSERT_EQ(store.key_count(), 2u);
        // The fingerprint covers public fields only, so the same value finds the key in the public
        // and in the secret ring.
        qel::Key *prim = store.get_key(psec.fp());
        qel::Key *sub = store.get_key(ssec.fp());
        ASSERT_NE(prim, nullptr);
        ASSERT_NE(sub, nullptr);
        SCOPED_TRACE(prim->is_secret() ? "secret keyring" : "public keyring");
        // Checked apart from valid(): a key must have gone through validation here, and not just
        // carry the mark it got when it was generated.
        EXPECT_TRUE(prim->validated());
        EXPECT_TRUE(prim->valid());
        EXPECT_TRUE(sub->valid());
        ASSERT_EQ(prim->uid_count(), 1u);
        EXPECT_EQ(prim->get_uid(0).str, "Gen <gen@example.org>");
        EXPECT_TRUE(prim->get_uid(0).valid);
        ASSERT_EQ(prim->sig_count(), 1u);
        // The cast asks for the signature by its index, since get_sig() can also be called with a
        // signature ID.
        const qel::Signature &cert = prim->get_sig(size_t(0));
        EXPECT_TRUE(cert.validity.validated());
        EXPECT_TRUE(cert.validity.valid());
        EXPECT_EQ(cert.sig.type, PGP_CERT_POSITIVE);
        // No flags were asked for, so the ones read back from the signed certification have to be
        // all that the algorithm can do.
        EXPECT_EQ(prim->flags(), pgp_pk_alg_capabilities(gc.primary.alg));
        ASSERT_EQ(sub->sig_count(), 1u);
        const qel::Signature &bind = sub->get_sig(size_t(0));
        EXPECT_TRUE(bind.validity.validated());
        EXPECT_TRUE(bind.validity.valid());
        EXPECT_EQ(bind.sig.type, PGP_SIG_SUBKEY);
        EXPECT_EQ(sub->flags(), pgp_pk_alg_capabilities(gc.subkey.alg));
        ASSERT_TRUE(sub->has_primary_fp());
        EXPECT_EQ(sub->primary_fp(), prim->fp());
        if (prim->is_secret()) {
            EXPECT_TRUE(secret_matches(*prim, ctx_));
            EXPECT_TRUE(secret_matches(*sub, ctx_));
        }
    }
}

std::string
gen_case_name(const testing::TestParamInfo<KeygenAlgTest::ParamType> &info)
{
    // Joins both parameters, so the first row gives names such as rsa_gpg and rsa_g10. The format
    // has to be part of it, or the three tests of one row would have the same name.
    return std::string(std::get<0>(info.param).name) + "_" + format_name(std::get<1>(info.param));
}

// The 12 rows and 3 formats give 36 tests. A row added to either table is picked up without a
// change here.
INSTANTIATE_TEST_SUITE_P(Algorithms,
                         KeygenAlgTest,
                         testing::Combine(testing::ValuesIn(GEN_CASES), testing::ValuesIn(FORMATS)),
                         gen_case_name);

// Hex of a fingerprint in upper case, as gpg prints it.
std::string
fp_hex(const qel::Key &key)
{
    // Each byte gives two digits, the high half first: 0xA7 becomes "A7". A 20-byte version 4
    // fingerprint thus has 40 digits, which the substr(24) calls further down depend on.
    static const char digits[] = "0123456789ABCDEF";
    std::string       res;
    for (uint8_t b : key.fp().vec()) {
        res += digits[b >> 4];
        res += digits[b & 15];
    }
    return res;
}

// The colon records of `kind` ("sig", "sub", ...) in a listing, split into fields.
std::vector<std::vector<std::string>>
records(const std::string &listing, const std::string &kind)
{
    // Empty fields are kept, so each field stays at its fixed index: "a::b" gives "a", "" and "b".
    // Indexes start at 0, which makes them one less than the field numbers gpg counts from 1.
    std::vector<std::vector<std::string>> res;
    size_t                                pos = 0;
    while (pos < listing.size()) {
        size_t      end = listing.find('\n', pos);
        std::string line = listing.substr(pos, end == std::string::npos ? end : end - pos);
        // Without a newline at the end, the last line runs to the end of the text and pos is set
        // to the size, which ends the loop.
        pos = (end == std::string::npos) ? listing.size() : end + 1;
        std::vector<std::string> fields;
        size_t                   start = 0;
        for (;;) {
            size_t colon = line.find(':', start);
            // Runs at least once per line, so fields[0] exists even for an empty line. Without a
            // further colon the length is npos and substr() takes the rest.
            fields.push_back(line.substr(start, colon == std::string::npos ? colon : colon - start));
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
        if (fields[0] == kind) {
            res.push_back(fields);
        }
    }
    return res;
}

// gpg takes what qel generates, public and secret, with every self-signature good, and skips the
// subkey it does not know without refusing the key; a signing subkey signs in gpg.
TEST_F(KeygenTest, GnupgImportsGeneratedKeys)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not installed";
    }
    for (const auto &gc : GEN_CASES) {
        SCOPED_TRACE(gc.name);
        qel::Key psec, ppub;
        // Generated in the keyring format for each row, since only OpenPGP packets can be given to
        // gpg's import.
        ASSERT_NO_FATAL_FAILURE(primary(gc.primary, KeyFormat::GPG, psec, ppub));
        qel::KeygenParams subparams(gc.subkey.alg, ctx_);
        ASSERT_NO_FATAL_FAILURE(configure(subparams, gc.subkey));
        qel::BindingParams binding;
        qel::Key           ssec, spub;
        Asker              asker;
        ASSERT_TRUE(
          subparams.generate(binding, psec, ppub, ssec, spub, asker.provider(), KeyFormat::GPG));
        const bool known = gc.subkey.alg != PGP_PKA_KYBER768_X25519;
        const std::string prim = fp_hex(psec);
        const std::string sub = fp_hex(ssec);

        for (bool secret : {false, true}) {
            SCOPED_TRACE(secret ? "secret" : "public");
            // A new home for each pass, so the secret import is not merged with the public key
            // imported before it.
            qel_test::GnupgHome home;
            const bytes ring = secret ? keyring_of({&psec, &ssec}) : keyring_of({&ppub, &spub});
            home.gpg_ok({"--import"}, ring);
            const std::string listing = qel_test::to_string(
              home.gpg_ok({"--with-colons", "--check-sigs", prim}));
            // A subkey of an algorithm gpg does not know is dropped (from a secret key) or
            // listed as unusable (from a public one); the key itself stays.
            auto subs = records(listing, "sub");
            if (known) {
                ASSERT_EQ(subs.size(), 1u) << listing;
                // An "i" in the validity field marks a key that gpg considers invalid, for example
                // one without a good binding.
                EXPECT_NE(subs[0][1], "i") << listing;
            } else {
                ASSERT_LE(subs.size(), 1u) << listing;
                for (const auto &rec : subs) {
                    EXPECT_EQ(rec[1], "i") << listing;
                }
            }
            // The certification, and the binding of each subkey listed.
            auto sigs = records(listing, "sig");
            // One certification plus one binding for each subkey listed: 2 for a known subkey, and
            // 1 when gpg dropped the subkey along with its binding.
            ASSERT_EQ(sigs.size(), 1 + subs.size()) << listing;
            for (const auto &sig : sigs) {
                EXPECT_EQ(sig[1], "!") << listing;
            }
            auto uids = records(listing, "uid");
            ASSERT_EQ(uids.size(), 1u) << listing;
            // Nobody assigned trust in this new home, so "-" (unknown) is what a sound user ID
            // shows. An invalid, revoked or expired one would show a letter.
            EXPECT_EQ(uids[0][1], "-") << listing;
            if (!secret) {
                continue;
            }
            const std::string seclist =
              qel_test::to_string(home.gpg_ok({"--with-colons", "-K", prim}));
            EXPECT_EQ(records(seclist, "sec").size(), 1u) << seclist;
            // Compared with the number of public subkeys and not with 1, because gpg may have
            // dropped the subkey it does not know.
            EXPECT_EQ(records(seclist, "ssb").size(), subs.size()) << seclist;
            // The "!" after the fingerprint makes gpg sign with this very subkey. Without it gpg
            // would choose a key itself and the primary key could do the signing.
            if (ssec.can_sign()) {
                // gpg uses a signing subkey only with its back-signature.
                const bytes signed_msg = home.gpg_ok({"-u", sub + "!", "-s"}, bytes{'h', 'i'});
                auto        verified = home.gpg({"--status-fd", "1", "--verify"}, signed_msg);
                EXPECT_EQ(verified.status, 0) << verified.err;
                // VALIDSIG begins with the fingerprint of the key that made the signature, so this
                // proves that it was the subkey.
                EXPECT_TRUE(contains(verified.text(), "VALIDSIG " + sub)) << verified.text();
            }
        }
    }
}

// What qel changes on generated keys has the same effect in gpg: new expiration times of the
// key and a subkey, a further user ID, a subkey revocation, a key revocation and a
// certification by another key.
TEST_F(KeygenTest, GnupgSeesChangesMadeToGeneratedKeys)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not installed";
    }
    // The o keys belong to a second owner, who certifies a user ID of the first key and later
    // revokes their own key.
    qel::Key psec, ppub, osec, opub;
    ASSERT_NO_FATAL_FAILURE(primary({PGP_PKA_EDDSA}, KeyFormat::GPG, psec, ppub));
    ASSERT_NO_FATAL_FAILURE(
      primary({PGP_PKA_EDDSA}, KeyFormat::GPG, osec, opub, "Other <other@example.org>"));
    Asker        asker;
    qel::Key     esec, epub, rsec, rpub;
    // Both subkeys are bound to the same primary key. The ECDH one (esec, epub) gets a new
    // expiration below and the EdDSA one (rsec, rpub) gets revoked.
    for (auto [alg, sec, pub] : {std::tuple(PGP_PKA_ECDH, &esec, &epub),
                                 std::tuple(PGP_PKA_EDDSA, &rsec, &rpub)}) {
        qel::KeygenParams subparams(alg, ctx_);
        ASSERT_NO_FATAL_FAILURE(configure(subparams, alg == PGP_PKA_ECDH ? X25519 : AlgSpec{alg}));
        qel::BindingParams binding;
        ASSERT_TRUE(
          subparams.generate(binding, psec, ppub, *sec, *pub, asker.provider(), KeyFormat::GPG));
    }

    // The changes are made 1000 seconds after generation, so the new self-signatures are newer
    // than the first ones and take their place as the latest.
    ctx_.set_time(NOW + 1000);
    // Lifetimes count from the creation of the key and not from the moment of the change. The key
    // therefore expires at 1700000000 + 315360000 = 2015360000, without the 1000 seconds added
    // above.
    const uint32_t KEY_LIFE = 10 * 365 * 86400;
    const uint32_t SUB_LIFE = 5 * 365 * 86400;
    // The secret key signs, and the public copy is passed along so that it receives the new
    // certification too; the public copy is what goes to gpg.
    ASSERT_TRUE(qel::pgp_key_set_expiration(&ppub, &psec, KEY_LIFE, asker.provider(), ctx_));
    ASSERT_TRUE(qel::pgp_subkey_set_expiration(&epub, &psec, &esec, SUB_LIFE, asker.provider(), ctx_));
    EXPECT_EQ(ppub.expiration(), KEY_LIFE);
    EXPECT_EQ(epub.expiration(), SUB_LIFE);

    qel::CertParams second;
    second.userid = "Second <second@example.org>";
    // Adds the certified user ID to the secret key and to the public copy in one step, so both
    // keep the same list of user IDs.
    psec.add_uid_cert(second, PGP_HASH_SHA256, ctx_, &ppub);

    qel::Revocation rev;
    rev.code = PGP_REVOCATION_RETIRED;
    rev.reason = "retired";
    pgp::pkt::Signature subrev;
    // Signed by the primary key over the subkey's packet, since a subkey is revoked by its primary
    // key. The result is put only into rpub, the copy that is exported.
    psec.gen_revocation(rev, PGP_HASH_SHA256, rpub.pkt(), subrev, ctx_);
    rpub.add_sig(subrev);
    pgp::pkt::Signature keyrev;
    // Made now but kept aside in keyrev. It joins opub only after the first round of checks in
    // gpg.
    osec.gen_revocation(rev, PGP_HASH_SHA256, opub.pkt(), keyrev, ctx_);

    // The other key certifies the first user ID; its own revocation comes later, in a ring of
    // its own, so that gpg checks the certification while the key is good.
    pgp::pkt::Signature cert;
    osec.sign_init(ctx_.rng, cert, PGP_HASH_SHA256, ctx_.time(), PGP_V4);
    // The type is part of the signed data, so it has to be set after sign_init() and before
    // sign_cert().
    cert.type = PGP_CERT_GENERIC;
    osec.sign_cert(ppub.pkt(), ppub.get_uid(0).pkt, cert, ctx_);
    // The second argument attaches the certification to user ID 0. The calls without an index add
    // a signature to the key itself.
    ppub.add_sig(cert, 0);

    qel_test::GnupgHome home;
    // The certifying key goes in first. Without it gpg could not check the certification, and the
    // test expects "!" for every signature.
    home.gpg_ok({"--import"}, keyring_of({&opub}));
    home.gpg_ok({"--import"}, keyring_of({&ppub, &epub, &rpub}));
    const std::string prim = fp_hex(ppub);
    const std::string listing =
      qel_test::to_string(home.gpg_ok({"--with-colons", "--check-sigs", prim}));
    auto pubs = records(listing, "pub");
    ASSERT_EQ(pubs.size(), 1u) << listing;
    // Index 6 of a colon record is the expiration time, in seconds since 1970.
    EXPECT_EQ(pubs[0][6], std::to_string(NOW + KEY_LIFE)) << listing;
    auto uids = records(listing, "uid");
    ASSERT_EQ(uids.size(), 2u) << listing;
    // gpg lists the user ID with the newest self-signature first.
    std::vector<std::string> names = {uids[0][9], uids[1][9]};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Gen <gen@example.org>", second.userid}))
      << listing;
    auto subs = records(listing, "sub");
    ASSERT_EQ(subs.size(), 2u) << listing;
    // Dropping 24 of the 40 hex digits leaves the last 16, the 64-bit key ID of a version 4 key,
    // which is what index 4 of a colon record holds.
    const std::string ekeyid = fp_hex(epub).substr(24);
    const std::string rkeyid = fp_hex(rpub).substr(24);
    for (const auto &sub : subs) {
        // The subkeys are told apart by key ID, so the test does not depend on the order in which
        // gpg lists them.
        if (sub[4] == ekeyid) {
            EXPECT_EQ(sub[6], std::to_string(NOW + SUB_LIFE)) << listing;
            EXPECT_NE(sub[1], "r") << listing;
        } else {
            EXPECT_EQ(sub[4], rkeyid) << listing;
            EXPECT_EQ(sub[1], "r") << listing;
        }
    }
    const std::string okeyid = fp_hex(opub).substr(24);
    bool certified = false;
    for (const auto &sig : records(listing, "sig")) {
        EXPECT_EQ(sig[1], "!") << listing;
        // Index 10 is the signature class: 10 is a generic certification in hex, and the x marks
        // it as exportable. The self-certifications have another issuer, so only the foreign one
        // sets the flag.
        certified |= (sig[4] == okeyid) && (sig[10] == "10x");
    }
    EXPECT_TRUE(certified) << listing;
    auto revs = records(listing, "rev");
    // The only revocation in this listing is that of the subkey. The other key's revocation has
    // not been imported yet and belongs to another key.
    ASSERT_EQ(revs.size(), 1u) << listing;
    EXPECT_EQ(revs[0][1], "!") << listing;

    // The key revocation.
    opub.add_sig(keyrev);
    // The second import merges the revocation into the copy of the key that this home already
    // holds.
    home.gpg_ok({"--import"}, keyring_of({&opub}));
    const std::string other =
      qel_test::to_string(home.gpg_ok({"--with-colons", "-k", fp_hex(opub)}));
    auto opubs = records(other, "pub");
    ASSERT_EQ(opubs.size(), 1u) << other;
    EXPECT_EQ(opubs[0][1], "r") << other;
}

// A user ID that its owner revoked stays revoked when the key's expiration changes: gpg takes a
// self-certification newer than the revocation as taking the revocation back, so that user ID's
// certification must not be issued anew.
TEST_F(KeygenTest, ExpirationChangeKeepsRevokedUserIdRevoked)
{
    qel::Key psec, ppub;
    ASSERT_NO_FATAL_FAILURE(primary({PGP_PKA_EDDSA}, KeyFormat::GPG, psec, ppub));
    qel::CertParams gone;
    gone.userid = "Gone <gone@example.org>";
    psec.add_uid_cert(gone, PGP_HASH_SHA256, ctx_, &ppub);
    ASSERT_EQ(ppub.uid_count(), 2u);
    // The ID is kept from before any change, so the test can later tell the original certification
    // from one issued anew for the same user ID.
    const pgp::SigID gone_cert = ppub.get_uid(1).get_sig(0);

    // The times have to rise: certification at NOW, revocation at NOW + 100, expiration change at
    // NOW + 200. A certification issued anew in the last step would then be newer than the
    // revocation, which is the situation the test is about.
    ctx_.set_time(NOW + 100);
    pgp::pkt::Signature rev;
    psec.sign_init(ctx_.rng, rev, PGP_HASH_SHA256, ctx_.time(), PGP_V4);
    rev.type = PGP_SIG_REV_CERT;
    // The reason is stored in the signature, so it is set before sign_cert() like the type.
    rev.set_revocation_reason(PGP_REVOCATION_NO_LONGER_VALID, "left");
    psec.sign_cert(ppub.pkt(), ppub.get_uid(1).pkt, rev, ctx_);
    for (qel::Key *key : {&psec, &ppub}) {
        key->add_sig(rev, 1);
        // The revoked mark is worked out from the signatures, so the key is refreshed after
        // add_sig() and before the mark is checked.
        ASSERT_TRUE(key->refresh_data(ctx_));
        ASSERT_TRUE(key->get_uid(1).revoked);
    }

    ctx_.set_time(NOW + 200);
    const uint32_t LIFE = 10 * 365 * 86400;
    // The temporary Asker lives until the end of this full expression, which is long enough for
    // the provider that points to it. The key is not protected, so no password is needed.
    ASSERT_TRUE(qel::pgp_key_set_expiration(&ppub, &psec, LIFE, Asker().provider(), ctx_));
    EXPECT_EQ(ppub.expiration(), LIFE);
    // The revoked user ID keeps its old certification, the other one is issued anew.
    for (qel::Key *key : {&psec, &ppub}) {
        // The two are the original certification and its revocation. A certification issued anew
        // would change the count or remove gone_cert, and the next line checks for that.
        ASSERT_EQ(key->get_uid(1).sig_count(), 2u);
        EXPECT_TRUE(key->has_sig(gone_cert));
        EXPECT_TRUE(key->get_uid(1).revoked);
        // Still one signature, now dated NOW + 200: the new certification replaced the old one and
        // was not added beside it.
        ASSERT_EQ(key->get_uid(0).sig_count(), 1u);
        EXPECT_EQ(key->get_sig(key->get_uid(0).get_sig(0)).sig.creation(), NOW + 200);
    }

    // The skip comes only here, so the checks of the library above also run where gpg is not
    // installed.
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not installed";
    }
    qel_test::GnupgHome home;
    home.gpg_ok({"--import"}, keyring_of({&ppub}));
    const std::string listing =
      qel_test::to_string(home.gpg_ok({"--with-colons", "-k", fp_hex(ppub)}));
    auto pubs = records(listing, "pub");
    ASSERT_EQ(pubs.size(), 1u) << listing;
    EXPECT_EQ(pubs[0][6], std::to_string(NOW + LIFE)) << listing;
    auto uids = records(listing, "uid");
    ASSERT_EQ(uids.size(), 2u) << listing;
    for (const auto &uid : uids) {
        // Comparing the two conditions checks both directions at once: the revoked user ID must
        // show "r" and the other one must not.
        EXPECT_EQ(uid[1] == "r", uid[9] == gone.userid) << listing;
    }
}

/* Defaults */

struct HashCase {
    const char *   name;
    AlgSpec        spec;
    // PGP_HASH_UNKNOWN stands for no choice by the caller; any other value is a choice that the
    // defaults may still have to raise.
    pgp_hash_alg_t preset;
    pgp_hash_alg_t expected;
};

// The preset is a wish with a lower limit. For P-384, SHA-1 is shorter than the curve needs and is
// raised to SHA-384, while SHA-512 for P-256 is longer than needed and stays.
const HashCase HASH_CASES[] = {
  {"rsa", {PGP_PKA_RSA, 1024}, PGP_HASH_UNKNOWN, PGP_HASH_SHA256},
  // The curve asks for a longer digest than SHA-256, and for no shorter one than its own.
  {"p384", {PGP_PKA_ECDSA, 0, PGP_CURVE_NIST_P_384}, PGP_HASH_UNKNOWN, PGP_HASH_SHA384},
  {"p521", {PGP_PKA_ECDSA, 0, PGP_CURVE_NIST_P_521}, PGP_HASH_UNKNOWN, PGP_HASH_SHA512},
  {"p384_sha1", {PGP_PKA_ECDSA, 0, PGP_CURVE_NIST_P_384}, PGP_HASH_SHA1, PGP_HASH_SHA384},
  {"p256_sha512", {PGP_PKA_ECDSA, 0, PGP_CURVE_NIST_P_256}, PGP_HASH_SHA512, PGP_HASH_SHA512},
  // The q size is chosen only by the DSA defaults, after the hash.
  {"dsa_qbits_unset", {PGP_PKA_DSA, 1024}, PGP_HASH_UNKNOWN, PGP_HASH_SHA256},
  {"eddsa_sha384", {PGP_PKA_EDDSA}, PGP_HASH_SHA384, PGP_HASH_SHA384},
};

TEST_F(KeygenTest, DefaultHash)
{
    for (const auto &hc : HASH_CASES) {
        SCOPED_TRACE(hc.name);
        qel::KeygenParams params(hc.spec.alg, ctx_);
        ASSERT_NO_FATAL_FAILURE(configure(params, hc.spec));
        params.set_hash(hc.preset);
        qel::CertParams cert;
        cert.userid = "Hash <hash@example.org>";
        qel::Key sec, pub;
        ASSERT_TRUE(params.generate(cert, sec, pub, KeyFormat::GPG));
        // generate() writes its choice back into the parameters. The signature is checked as well,
        // to show that the chosen hash was really used for signing.
        EXPECT_EQ(params.hash(), hc.expected);
        ASSERT_EQ(pub.sig_count(), 1u);
        EXPECT_EQ(pub.get_sig(size_t(0)).sig.halg, hc.expected);
        if (hc.spec.alg == PGP_PKA_DSA) {
            // A cast to a reference throws when the type is wrong, so no null check is needed
            // before qbits() is read.
            auto &dsa = dynamic_cast<pgp::DSAKeyParams &>(params.key_params());
            EXPECT_EQ(dsa.qbits(), 160u);
        }
    }
}

TEST_F(KeygenTest, DefaultHashOfSm2IsSm3)
{
    // This build cannot make SM2 keys; the hash is chosen before that shows.
    qel::KeygenParams params(PGP_PKA_SM2, ctx_);
    qel::CertParams   cert;
    cert.userid = "Sm2 <sm2@example.org>";
    qel::Key    sec, pub;
    bool        ok = true;
    std::string out = logged([&] { ok = params.generate(cert, sec, pub, KeyFormat::GPG); });
    // The call fails, yet its choice of hash can still be read from the parameters, because the
    // defaults are filled in before the key is generated.
    EXPECT_EQ(params.hash(), PGP_HASH_SM3);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(out, "curve 10 is not supported")) << out;
}

TEST_F(KeygenTest, DefaultHashOfSubkey)
{
    qel::Key psec, ppub;
    ASSERT_NO_FATAL_FAILURE(primary({PGP_PKA_EDDSA}, KeyFormat::GPG, psec, ppub));
    qel::KeygenParams params(PGP_PKA_ECDSA, ctx_);
    ASSERT_NO_FATAL_FAILURE(configure(params, {PGP_PKA_ECDSA, 0, PGP_CURVE_NIST_P_521}));
    qel::BindingParams binding;
    binding.flags = PGP_KF_SIGN;
    qel::Key ssec, spub;
    // The primary key is not protected, so an empty password provider is enough here.
    ASSERT_TRUE(params.generate(binding, psec, ppub, ssec, spub, {}, KeyFormat::GPG));
    // The hash follows the subkey's own P-521 curve, although it is the EdDSA primary key that
    // signs the binding.
    EXPECT_EQ(params.hash(), PGP_HASH_SHA512);
    EXPECT_EQ(spub.get_sig(size_t(0)).sig.halg, PGP_HASH_SHA512);
    // The binding asked only for signing, so the subkey gets just that flag and not all that its
    // algorithm could do.
    EXPECT_EQ(spub.flags(), PGP_KF_SIGN);
}

TEST_F(KeygenTest, DefaultPreferencesAndFlags)
{
    struct {
        pgp_pubkey_alg_t     alg;
        // An empty list means that the caller chose nothing and the defaults of the algorithm
        // apply. A list that is not empty is kept as it is: {10, 2} comes out unchanged, neither
        // extended nor sorted.
        std::vector<uint8_t> preset_hashes;
        std::vector<uint8_t> hashes;
    } cases[] = {
      {PGP_PKA_KYBER768_X25519, {}, {8, 9, 10, 12, 14}},
      {PGP_PKA_EDDSA, {}, {8, 9, 10, 11}},
      {PGP_PKA_KYBER768_X25519, {10, 2}, {10, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.alg));
        qel::KeygenParams params(c.alg, ctx_);
        qel::CertParams   cert;
        cert.userid = "Prefs <prefs@example.org>";
        cert.prefs.hash_algs = c.preset_hashes;
        // The defaults are applied directly, without generating a key, so the filled record can be
        // inspected on its own.
        cert.check_defaults(params);
        EXPECT_EQ(cert.prefs.symm_algs, (std::vector<uint8_t>{9, 8, 7}));
        EXPECT_EQ(cert.prefs.hash_algs, c.hashes);
        EXPECT_EQ(cert.prefs.z_algs, (std::vector<uint8_t>{0}));
        EXPECT_EQ(cert.flags, pgp_pk_alg_capabilities(c.alg));
        EXPECT_EQ(cert.userid, "Prefs <prefs@example.org>");
    }
    // Flags the caller chose stay.
    qel::KeygenParams params(PGP_PKA_EDDSA, ctx_);
    qel::CertParams   cert;
    cert.flags = PGP_KF_CERTIFY;
    cert.check_defaults(params);
    EXPECT_EQ(cert.flags, PGP_KF_CERTIFY);

    qel::UserPrefs prefs;
    prefs.add_hash_alg(PGP_HASH_SHA512);
    prefs.add_hash_alg(PGP_HASH_SHA256);
    // Adding SHA-512 a second time changes nothing. The list keeps the order of first use, which
    // matters because preferences are ranked by position.
    prefs.add_hash_alg(PGP_HASH_SHA512);
    EXPECT_EQ(prefs.hash_algs, (std::vector<uint8_t>{PGP_HASH_SHA512, PGP_HASH_SHA256}));
}

TEST_F(KeygenTest, GeneratedCertificationCarriesThePreferences)
{
    qel::KeygenParams params(PGP_PKA_EDDSA, ctx_);
    qel::CertParams   cert;
    cert.userid = "Prefs <prefs@example.org>";
    cert.key_expiration = 3600;
    // One cipher chosen by the caller is enough to keep the default cipher list out: the signature
    // below carries AES-128 alone, while the hash list, left empty, still gets its defaults.
    cert.prefs.add_symm_alg(PGP_SA_AES_128);
    cert.prefs.ks_prefs = {0x80};
    cert.prefs.key_server = "hkps://keys.example.org";
    qel::Key sec, pub;
    ASSERT_TRUE(params.generate(cert, sec, pub, KeyFormat::GPG));
    const pgp::pkt::Signature &sig = pub.get_sig(size_t(0)).sig;
    EXPECT_EQ(sig.preferred_symm_algs(), (std::vector<uint8_t>{PGP_SA_AES_128}));
    EXPECT_EQ(sig.preferred_hash_algs(), (std::vector<uint8_t>{8, 9, 10, 11}));
    EXPECT_EQ(sig.preferred_z_algs(), (std::vector<uint8_t>{0}));
    EXPECT_EQ(sig.key_flags(), pgp_pk_alg_capabilities(PGP_PKA_EDDSA));
    EXPECT_EQ(sig.key_expiration(), 3600u);
    // The lifetime is taken from the certification into both output keys, so neither has to be
    // reloaded before it can be used.
    EXPECT_EQ(pub.expiration(), 3600u);
    EXPECT_EQ(sec.expiration(), 3600u);
    // Read back from the signature, the preferences are those that went in.
    qel::UserPrefs back(sig);
    EXPECT_EQ(back.symm_algs, cert.prefs.symm_algs);
    EXPECT_EQ(back.hash_algs, cert.prefs.hash_algs);
    EXPECT_EQ(back.z_algs, cert.prefs.z_algs);
    EXPECT_EQ(back.ks_prefs, cert.prefs.ks_prefs);
    EXPECT_EQ(back.key_server, cert.prefs.key_server);
}

TEST_F(KeygenTest, DefaultUserIdNamesTheLogin)
{
    // LOGNAME is preferred to USER: with "dave" and "carol" set, the user ID names dave. With
    // neither set the name is left empty and generation still succeeds.
    struct {
        std::optional<std::string> logname;
        std::optional<std::string> user;
        std::string                expected;
    } cases[] = {
      {std::nullopt, "carol", "EdDSA 255-bit key <carol@localhost>"},
      {"dave", "carol", "EdDSA 255-bit key <dave@localhost>"},
      {std::nullopt, std::nullopt, "EdDSA 255-bit key <@localhost>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        // Both variables are set or removed in every pass, so the login of whoever runs the test
        // cannot leak in. They are restored at the end of each pass.
        EnvVar            logname("LOGNAME", c.logname);
        EnvVar            user("USER", c.user);
        qel::KeygenParams params(PGP_PKA_EDDSA, ctx_);
        qel::CertParams   cert;
        qel::Key          sec, pub;
        ASSERT_TRUE(params.generate(cert, sec, pub, KeyFormat::GPG));
        EXPECT_EQ(cert.userid, c.expected);
        ASSERT_EQ(pub.uid_count(), 1u);
        EXPECT_EQ(pub.get_uid(0).str, c.expected);
    }
    // Other algorithms name themselves and their size.
    EnvVar            logname("LOGNAME", "erin");
    qel::KeygenParams params(PGP_PKA_RSA, ctx_);
    ASSERT_NO_FATAL_FAILURE(configure(params, {PGP_PKA_RSA, 1024}));
    qel::CertParams cert;
    // Filling in the defaults is enough to get the user ID, so no RSA key has to be generated for
    // this check.
    cert.check_defaults(params);
    EXPECT_EQ(cert.userid, "RSA (Encrypt or Sign) 1024-bit key <erin@localhost>");
}

/* Refusals */

TEST_F(KeygenTest, ValidationRefusesWithItsDiagnostic)
{
    // Each row has one fault and is otherwise in order, so the message shows which check refused
    // it.
    struct {
        const char *     name;
        pgp_pubkey_alg_t alg;
        uint8_t          flags;
        std::string      userid;
        std::string      message;
    } cases[] = {
      {"elgamal_primary", PGP_PKA_ELGAMAL, PGP_KF_ENCRYPT, "E <e@example.org>",
       "primary key alg (16) must be able to sign"},
      {"mlkem_primary", PGP_PKA_KYBER768_X25519, PGP_KF_ENCRYPT, "K <k@example.org>",
       "primary key alg (35) must be able to sign"},
      {"no_flags", PGP_PKA_ECDSA, 0, "F <f@example.org>", "key flags are required"},
      {"ecdsa_encrypt", PGP_PKA_ECDSA, PGP_KF_ENCRYPT_COMMS, "F <f@example.org>",
       "usage not permitted for pk algorithm"},
      {"no_userid", PGP_PKA_EDDSA, PGP_KF_CERTIFY, "", "userid is required for primary key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::KeygenParams params(c.alg, ctx_);
        qel::CertParams   cert;
        cert.flags = c.flags;
        cert.userid = c.userid;
        bool        ok = true;
        // validate() is called directly because generate() would fill in missing flags and a
        // missing user ID first, and these two refusals could not be reached.
        std::string out = logged([&] { ok = params.validate(cert); });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(is_log_line(out, "validate", SOURCE, c.message)) << out;
    }
    // For a subkey there is no demand that the algorithm can sign: ECDH is refused here only for
    // its flags, and it passes at the end of the test with an encryption flag.
    struct {
        pgp_pubkey_alg_t alg;
        uint8_t          flags;
        std::string      message;
    } bindings[] = {
      {PGP_PKA_ECDH, 0, "key flags are required"},
      {PGP_PKA_ECDH, PGP_KF_SIGN, "usage not permitted for pk algorithm"},
      {PGP_PKA_EDDSA, PGP_KF_ENCRYPT_STORAGE, "usage not permitted for pk algorithm"},
    };
    for (const auto &b : bindings) {
        SCOPED_TRACE(b.message);
        qel::KeygenParams  params(b.alg, ctx_);
        qel::BindingParams binding;
        binding.flags = b.flags;
        bool        ok = true;
        std::string out = logged([&] { ok = params.validate(binding); });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(is_log_line(out, "validate", SOURCE, b.message)) << out;
    }
    // What is permitted passes.
    qel::KeygenParams  params(PGP_PKA_ECDH, ctx_);
    qel::BindingParams binding;
    binding.flags = PGP_KF_ENCRYPT_STORAGE;
    EXPECT_TRUE(params.validate(binding));
}

TEST_F(KeygenTest, GenerationStopsAtValidation)
{
    // Defaults fill the flags; what is left to refuse is the algorithm and the flags asked for.
    struct {
        pgp_pubkey_alg_t alg;
        uint8_t          flags;
        std::string      message;
    } cases[] = {
      {PGP_PKA_ELGAMAL, 0, "primary key alg (16) must be able to sign"},
      {PGP_PKA_ECDSA, PGP_KF_ENCRYPT_COMMS, "usage not permitted for pk algorithm"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        qel::KeygenParams params(c.alg, ctx_);
        qel::CertParams   cert;
        cert.flags = c.flags;
        // Outputs that held keys come back empty.
        qel::Key    sec, pub;
        ASSERT_NO_FATAL_FAILURE(primary({PGP_PKA_EDDSA}, KeyFormat::GPG, sec, pub));
        bool        ok = true;
        std::string out = logged([&] { ok = params.generate(cert, sec, pub, KeyFormat::GPG); });
        EXPECT_FALSE(ok);
        // The expected function name is validate and not generate, which shows that generation was
        // stopped by the parameter check.
        EXPECT_TRUE(is_log_line(out, "validate", SOURCE, c.message)) << out;
        EXPECT_EQ(sec.material(), nullptr);
        EXPECT_EQ(pub.material(), nullptr);
    }
}

TEST_F(KeygenTest, UnknownFormatIsRefusedAfterGeneration)
{
    // One value is a named enumerator and the other is made by a cast. Both have to end in the
    // same refusal instead of falling through.
    for (auto format : {KeyFormat::None, static_cast<KeyFormat>(4)}) {
        SCOPED_TRACE(static_cast<int>(format));
        qel::KeygenParams params(PGP_PKA_EDDSA, ctx_);
        qel::CertParams   cert;
        cert.userid = "Fmt <fmt@example.org>";
        qel::Key    sec, pub;
        bool        ok = true;
        std::string out = logged([&] { ok = params.generate(cert, sec, pub, format); });
        EXPECT_FALSE(ok);
        // The message comes from generate() itself. The parameters are valid here, so only the
        // format is left to refuse.
        EXPECT_TRUE(is_log_line(out, "generate", SOURCE, "invalid format")) << out;
        // The defaults ran before the format was looked at.
        EXPECT_EQ(params.hash(), PGP_HASH_SHA256);
    }
}

TEST_F(KeygenTest, PacketGeneration)
{
    qel::KeygenParams params(PGP_PKA_ECDSA, ctx_);
    ASSERT_NO_FATAL_FAILURE(configure(params, {PGP_PKA_ECDSA, 0, PGP_CURVE_BP256}));
    for (bool prim : {true, false}) {
        SCOPED_TRACE(prim);
        pgp_key_pkt_t pkt;
        // A leftover value, to show that generate() also resets fields that a version 4 key does
        // not use. It is expected to be 0 afterwards.
        pkt.v3_days = 7;
        ASSERT_TRUE(params.generate(pkt, prim));
        // The second argument of generate() decides only between the tags of a primary key and a
        // subkey; the other expectations are the same for both.
        EXPECT_EQ(pkt.tag, prim ? PGP_PKT_SECRET_KEY : PGP_PKT_SECRET_SUBKEY);
        EXPECT_EQ(pkt.version, PGP_V4);
        EXPECT_EQ(pkt.creation_time, NOW);
        EXPECT_EQ(pkt.alg, PGP_PKA_ECDSA);
        EXPECT_EQ(pkt.v3_days, 0u);
        EXPECT_EQ(pkt.sec_protection.s2k.usage, PGP_S2KU_NONE);
        ASSERT_NE(pkt.material, nullptr);
        EXPECT_EQ(pkt.material->curve(), PGP_CURVE_BP256);
        EXPECT_TRUE(pkt.material->secret());
        // The packet as written reads back as the same unprotected key.
        qel::Key back = qel_test::key_from_packet(qel_test::write_packet(pkt));
        EXPECT_TRUE(back.is_secret());
        EXPECT_FALSE(back.is_locked());
        EXPECT_TRUE(secret_matches(back, ctx_));
        // The fingerprint is computed from the record as generated and from the packet as read
        // back. They agree only if the creation time, the algorithm and the public values were all
        // written unchanged.
        EXPECT_EQ(back.fp(), pgp::Fingerprint(pkt));
    }
    // A curve the generator cannot make answers false.
    qel::KeygenParams bad(PGP_PKA_ECDSA, ctx_);
    pgp_key_pkt_t     pkt;
    // configure() is not called here, so the parameters keep the curve they start with. The
    // capture only keeps the expected messages out of the test output.
    logged([&] { EXPECT_FALSE(bad.generate(pkt, true)); });
    // An algorithm without parameters cannot even be asked for.
    EXPECT_EQ(qel_test::thrown_code([&] { qel::KeygenParams none(PGP_PKA_NOTHING, ctx_); }),
              QEL_ERROR_BAD_PARAMETERS);
}

/* Subkeys of protected primary keys, and failures */

// What a test compares to see that a primary key did not change.
struct PrimaryState {
    bytes  packets;
    // Counted apart from the packets, because the links to subkeys are not among the packets of a
    // primary key and a leftover link would not show there.
    size_t subkeys;
    // Part of the state, so that comparing two states also shows whether a key that was unlocked
    // for the operation was locked again.
    bool   locked;
    bool   operator==(const PrimaryState &) const = default;
};

PrimaryState
state_of(const qel::Key &key)
{
    // The lock is asked about only for a secret key; a public key counts as not locked.
    return {qel_test::stored_packets(key), key.subkey_count(),
            key.is_secret() && key.is_locked()};
}

class KeygenSubkeyTest : public KeygenTest {
  protected:
    void SetUp() override
    {
        // The base SetUp() has to run first, because it sets the clock that gives the primary key
        // its creation time.
        KeygenTest::SetUp();
        // A fatal failure in SetUp() keeps GoogleTest from running the test body, so the tests can
        // rely on both primary keys being there.
        ASSERT_NO_FATAL_FAILURE(primary({PGP_PKA_EDDSA}, KeyFormat::GPG, psec_, ppub_));
    }
    // Protects the primary secret key with `password` and locks it.
    void protect_primary(const std::string &password)
    {
        Asker asker;
        asker.password = password;
        ASSERT_TRUE(psec_.protect(qel_key_protection_params_t{}, asker.provider(), ctx_));
        // Locking is a step of its own after protecting. Both results are checked, so each test
        // starts from a key that really needs the password again.
        ASSERT_TRUE(psec_.lock());
        ASSERT_TRUE(psec_.is_locked());
    }

    qel::Key psec_, ppub_;
};

TEST_F(KeygenSubkeyTest, ProtectedPrimaryIsUnlockedAndLockedAgain)
{
    ASSERT_NO_FATAL_FAILURE(protect_primary("secret"));
    qel::KeygenParams  params(PGP_PKA_ECDH, ctx_);
    ASSERT_NO_FATAL_FAILURE(configure(params, X25519));
    qel::BindingParams binding;
    binding.key_expiration = 7200;
    qel::Key ssec, spub;
    Asker    asker;
    asker.password = "secret";
    ASSERT_TRUE(params.generate(binding, psec_, ppub_, ssec, spub, asker.provider(),
                                KeyFormat::GPG));
    // Exactly one request, and for adding a subkey: the password is not asked for twice, and the
    // provider can tell what it is needed for.
    EXPECT_EQ(asker.ops, (std::vector<uint8_t>{PGP_OP_ADD_SUBKEY}));
    EXPECT_TRUE(psec_.is_locked());
    EXPECT_EQ(psec_.subkey_count(), 1u);
    EXPECT_EQ(spub.expiration(), 7200u);
    EXPECT_EQ(ssec.expiration(), 7200u);

    // The binding made with the unlocked primary validates.
    qel::KeyStore     store("", ctx_);
    bytes             ring = keyring_of({&ppub_, &spub});
    qel::MemorySource src(ring);
    ASSERT_EQ(store.load_pgp(src.src()), QEL_SUCCESS);
    qel::Key *sub = store.get_key(spub.fp());
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(sub->valid());
    EXPECT_EQ(sub->expiration(), 7200u);

    // An unlocked primary stays unlocked, and nobody is asked.
    ASSERT_TRUE(psec_.unlock(asker.provider()));
    // The unlock() just above asked for the password too, so the record is cleared to show that
    // generation itself asks nothing.
    asker.ops.clear();
    qel::KeygenParams again(PGP_PKA_ECDH, ctx_);
    ASSERT_NO_FATAL_FAILURE(configure(again, X25519));
    qel::BindingParams second;
    ASSERT_TRUE(again.generate(second, psec_, ppub_, ssec, spub, asker.provider(),
                               KeyFormat::GPG));
    EXPECT_TRUE(asker.ops.empty());
    // The key is left in the state in which it was found, so generate() may lock it again only
    // when it did the unlocking itself.
    EXPECT_FALSE(psec_.is_locked());
    // The output keys were used again and now hold the second subkey, but the primary key keeps
    // its link to the first one as well.
    EXPECT_EQ(psec_.subkey_count(), 2u);
}

TEST_F(KeygenSubkeyTest, RefusingProviderLeavesThePrimaryAsItWas)
{
    ASSERT_NO_FATAL_FAILURE(protect_primary("secret"));
    const PrimaryState sec_before = state_of(psec_);
    const PrimaryState pub_before = state_of(ppub_);
    // In the first pass the callback answers false. In the second it answers a password that does
    // not fit the key. Both have to end the same way for the caller.
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "refused" : "wrong password");
        Asker asker;
        asker.refuse = refuse;
        asker.password = "wrong";
        qel::KeygenParams  params(PGP_PKA_ECDH, ctx_);
        ASSERT_NO_FATAL_FAILURE(configure(params, X25519));
        qel::BindingParams binding;
        qel::Key           ssec, spub;
        bool               ok = true;
        std::string        out = logged([&] {
            ok = params.generate(binding, psec_, ppub_, ssec, spub, asker.provider(),
                                 KeyFormat::GPG);
        });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(contains(out, "Failed to unlock primary key.")) << out;
        // One entry also in the pass with the wrong password, so there is no second attempt after
        // a failed unlock.
        EXPECT_EQ(asker.ops, (std::vector<uint8_t>{PGP_OP_ADD_SUBKEY}));
        EXPECT_EQ(state_of(psec_), sec_before);
        EXPECT_EQ(state_of(ppub_), pub_before);
        EXPECT_EQ(ssec.material(), nullptr);
    }
}

TEST_F(KeygenSubkeyTest, FailuresLeaveThePrimaryKeysAsTheyWere)
{
    ASSERT_NO_FATAL_FAILURE(protect_primary("secret"));
    const PrimaryState sec_before = state_of(psec_);
    const PrimaryState pub_before = state_of(ppub_);
    Asker              asker;
    asker.password = "secret";

    // A format that does not exist, found only after the subkey was made and bound.
    {
        // The provider was asked, so the primary key had been unlocked when the format was
        // refused. The equal states then show that it was locked again and that the finished
        // subkey was not linked.
        qel::KeygenParams  params(PGP_PKA_ECDH, ctx_);
        ASSERT_NO_FATAL_FAILURE(configure(params, X25519));
        qel::BindingParams binding;
        qel::Key           ssec, spub;
        bool               ok = true;
        std::string        out = logged([&] {
            ok = params.generate(binding, psec_, ppub_, ssec, spub, asker.provider(),
                                 KeyFormat::None);
        });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(is_log_line(out, "generate", SOURCE, "invalid format")) << out;
        EXPECT_EQ(asker.ops, (std::vector<uint8_t>{PGP_OP_ADD_SUBKEY}));
        EXPECT_EQ(state_of(psec_), sec_before);
        EXPECT_EQ(state_of(ppub_), pub_before);
    }
    // A binding that cannot be signed (no such hash) throws out of the binding.
    asker.ops.clear();
    {
        qel::KeygenParams params(PGP_PKA_ECDH, ctx_);
        ASSERT_NO_FATAL_FAILURE(configure(params, X25519));
        // The parameters accept the number as it is. It is found to be unusable only when a hash
        // object is created for signing the binding.
        params.set_hash(static_cast<pgp_hash_alg_t>(200));
        qel::BindingParams binding;
        qel::Key           ssec, spub;
        std::string        out = logged([&] {
            // The error code is left open. The test only asks that something other than success is
            // thrown, and the message in the log tells where it came from.
            EXPECT_NE(qel_test::thrown_code([&] {
                          params.generate(binding, psec_, ppub_, ssec, spub, asker.provider(),
                                          KeyFormat::GPG);
                      }),
                      QEL_SUCCESS);
        });
        // It came from signing the binding, after the unlock.
        EXPECT_TRUE(contains(out, "Error creating hash object")) << out;
        EXPECT_EQ(asker.ops, (std::vector<uint8_t>{PGP_OP_ADD_SUBKEY}));
        // The same guarantee has to hold when an exception leaves generate(): the key is locked
        // again and neither primary key has changed.
        EXPECT_EQ(state_of(psec_), sec_before);
        EXPECT_EQ(state_of(ppub_), pub_before);
    }
}

TEST_F(KeygenSubkeyTest, PrimaryKeysMustBeWhatTheyClaim)
{
    qel::Key ssec, spub;
    {
        qel::KeygenParams  params(PGP_PKA_ECDH, ctx_);
        ASSERT_NO_FATAL_FAILURE(configure(params, X25519));
        qel::BindingParams binding;
        // Makes a proper subkey pair first, because the third case needs real subkeys to pass in
        // as primary keys.
        ASSERT_TRUE(params.generate(binding, psec_, ppub_, ssec, spub, {}, KeyFormat::GPG));
    }
    // The first two cases break one role each, secret or public. The third has a secret and a
    // public key in the right places, but neither is a primary key.
    struct {
        const char *name;
        qel::Key *  sec;
        qel::Key *  pub;
    } cases[] = {
      {"public as secret", &ppub_, &ppub_},
      {"secret as public", &psec_, &psec_},
      {"subkeys as primaries", &ssec, &spub},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::KeygenParams  params(PGP_PKA_ECDH, ctx_);
        ASSERT_NO_FATAL_FAILURE(configure(params, X25519));
        qel::BindingParams binding;
        // The outputs are separate from ssec and spub, which serve as inputs in the third case. A
        // refused call may empty its outputs, and it must not empty the keys it is checking.
        qel::Key           osec, opub;
        bool               ok = true;
        std::string        out = logged([&] {
            ok = params.generate(binding, *c.sec, *c.pub, osec, opub, {}, KeyFormat::GPG);
        });
        EXPECT_FALSE(ok);
        EXPECT_TRUE(is_log_line(out, "generate", SOURCE, "invalid parameters")) << out;
    }
}

/* Generated secret keys in the key stores */

TEST_F(KeygenTest, GeneratedSecretKeysRoundTripThroughTheStores)
{
    struct {
        KeyFormat   format;
        const char *file;
    } cases[] = {
      {KeyFormat::GPG, "secring.gpg"},
      {KeyFormat::KBX, "pubring.kbx"},
      {KeyFormat::G10, "private-keys-v1.d"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        qel::Key psec, ppub;
        ASSERT_NO_FATAL_FAILURE(primary({PGP_PKA_EDDSA}, c.format, psec, ppub));
        qel::KeygenParams  params(PGP_PKA_ECDH, ctx_);
        ASSERT_NO_FATAL_FAILURE(configure(params, X25519));
        qel::BindingParams binding;
        qel::Key           ssec, spub;
        ASSERT_TRUE(params.generate(binding, psec, ppub, ssec, spub, {}, c.format));

        qel_test::TempDir tmp;
        const std::string path = tmp.file(c.file);
        {
            // The store lives in a block of its own, so it is written and gone before the path is
            // loaded again, and the second store can only get its keys from the disk.
            qel::KeyStore store(path, ctx_, c.format);
            ASSERT_NE(store.add_key(psec), nullptr);
            ASSERT_NE(store.add_key(ssec), nullptr);
            ASSERT_TRUE(store.write());
        }
        // G10 files hold no public data: the public keys complete them.
        qel::KeyStore pubs("", ctx_);
        ASSERT_NE(pubs.add_key(ppub), nullptr);
        ASSERT_NE(pubs.add_key(spub), nullptr);
        // The provider refers to pubs by pointer, so that store has to stay alive while the other
        // one loads. It is passed for all three formats, though only G10 needs it.
        qel::KeyProvider prov(qel_key_provider_store, &pubs);

        qel::KeyStore back(path, ctx_, c.format);
        ASSERT_TRUE(back.load(&prov));
        ASSERT_EQ(back.key_count(), 2u);
        for (const qel::Key *orig : {&psec, &ssec}) {
            // Looked up by fingerprint, so the test does not depend on the order in which a store
            // reads its keys.
            const qel::Key *key = back.get_key(orig->fp());
            ASSERT_NE(key, nullptr);
            EXPECT_TRUE(key->is_secret());
            // Keys from a keybox report the GPG format, because both are held as OpenPGP packets
            // in memory. Only G10 keys keep a format of their own.
            EXPECT_EQ(key->format, c.format == KeyFormat::G10 ? KeyFormat::G10 : KeyFormat::GPG);
            EXPECT_FALSE(key->is_protected());
            EXPECT_TRUE(secret_matches(*key, ctx_));
            // Validity and packet bytes are compared only for the formats that hold OpenPGP
            // packets. For G10 the test relies on the fingerprint, the format, the missing
            // protection and the secret values.
            if (c.format != KeyFormat::G10) {
                EXPECT_TRUE(key->valid());
                EXPECT_EQ(qel_test::stored_packets(*key), qel_test::stored_packets(*orig));
            }
        }
    }
}

} // namespace
