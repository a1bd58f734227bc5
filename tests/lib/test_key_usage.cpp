// What an algorithm can do by default, whether a key may serve an operation now, and which key
// of a family find_suitable_key picks: newest usable subkey, first on ties, the post-quantum
// preference, the secret copy of a public primary key, never a signing subkey without its
// back-signature; and against gpg, the encryption subkey that `gpg -e` picks.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "support/gnupg_home.h"
#include "support/key_fixtures_k2.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"

using namespace k2_fixtures;
using qel_test::bytes;
using qel_test::LogCapture;

namespace {

// Fixture for the tests that need stored keys: stored() turns a KeySpec into a transferable key
// and puts it in store_, and subkey() reaches a subkey by its position in spec.subkeys. The
// pointers lead into store_, so a test can compare them with what find_suitable_key returns and
// check the very copy that was picked, not just an equal key. Tests that need a public and a
// secret copy side by side add a second local store.
class KeyUsageTest : public testing::Test {
  protected:
    void SetUp() override { store_ = std::make_unique<qel::KeyStore>("", ctx_); }

    qel::Key *stored(const KeySpec &spec, bool pubonly = false)
    {
        return store_tkey(*store_, make_tkey(ctx_, spec), pubonly);
    }
    // Passes a null primary on as a null result, so an ASSERT_TRUE on the subkey also catches a
    // primary key that failed to store.
    qel::Key *subkey(qel::Key *primary, size_t idx)
    {
        return primary ? store_->get_subkey(*primary, idx) : nullptr;
    }

    // Declared before store_, which is built with it: members are destroyed in reverse order, so
    // the context outlives the store.
    qel::SecurityContext           ctx_;
    std::unique_ptr<qel::KeyStore> store_;
};

// The two answers of usable_for for one operation. They differ where only the secret part is
// missing: a public signing key gives {false, true} for PGP_OP_SIGN, but {true, true} for
// PGP_OP_VERIFY, which needs no secret.
struct Expect {
    bool plain;     // usable_for(op)
    bool if_secret; // usable_for(op, true)
};

// Kept by hand: check_usage walks this list and not the map it is given, so an operation missing
// here goes unchecked even if a test lists an answer for it.
const pgp_op_t ALL_OPS[] = {PGP_OP_UNKNOWN,     PGP_OP_ADD_SUBKEY, PGP_OP_SIGN,
                            PGP_OP_DECRYPT,     PGP_OP_UNLOCK,     PGP_OP_PROTECT,
                            PGP_OP_UNPROTECT,   PGP_OP_DECRYPT_SYM, PGP_OP_ENCRYPT_SYM,
                            PGP_OP_VERIFY,      PGP_OP_ADD_USERID, PGP_OP_G10_PUBKEY,
                            PGP_OP_ENCRYPT,     PGP_OP_CERTIFY};

// Checks every operation: those listed in `yes` with their answers, every other one false.
void
check_usage(const qel::Key &key, const std::map<pgp_op_t, Expect> &yes)
{
    for (pgp_op_t op : ALL_OPS) {
        SCOPED_TRACE("op " + std::to_string(op));
        auto   it = yes.find(op);
        // An operation left out of the map is a real expectation: it must be refused even when the
        // secret part is assumed to be there.
        Expect want = (it == yes.end()) ? Expect{false, false} : it->second;
        EXPECT_EQ(key.usable_for(op), want.plain);
        EXPECT_EQ(key.usable_for(op, true), want.if_secret);
    }
}

} // namespace

TEST(KeyCapabilities, DefaultFlagsByAlgorithm)
{
    // The algorithm is a plain int so that the table can also hold 0, 21 and 27, which must give
    // no flags and a log line. The flags are OpenPGP key flag bits: 0x23 is certify, sign and
    // authenticate (0x01 | 0x02 | 0x20), 0x0C is the two encryption flags (0x04 | 0x08), and 0x2F
    // is both groups together. PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN is a known algorithm that is given
    // nothing, so it has no flags and no log line either.
    struct Case {
        int     alg;
        uint8_t flags;
        bool    logged;
    } cases[] = {
      {PGP_PKA_RSA, 0x2F, false},
      {PGP_PKA_SM2, 0x2F, false},
      {PGP_PKA_RSA_ENCRYPT_ONLY, 0x0C, false},
      {PGP_PKA_ELGAMAL, 0x0C, false},
      {PGP_PKA_ECDH, 0x0C, false},
      {PGP_PKA_KYBER768_X25519, 0x0C, false},
      {PGP_PKA_RSA_SIGN_ONLY, 0x02, false},
      {PGP_PKA_DSA, 0x23, false},
      {PGP_PKA_ECDSA, 0x23, false},
      {PGP_PKA_EDDSA, 0x23, false},
      {PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN, 0x00, false},
      {21, 0x00, true},
      {0, 0x00, true},
      {27, 0x00, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("alg " + std::to_string(c.alg));
        // A fresh capture for each case, so that the message of one algorithm cannot satisfy or
        // spoil the check of the next.
        LogCapture log;
        EXPECT_EQ(pgp_pk_alg_capabilities(static_cast<pgp_pubkey_alg_t>(c.alg)), c.flags);
        std::string out = log.text();
        if (c.logged) {
            EXPECT_TRUE(qel_test::contains(out, "unknown pk alg: " + std::to_string(c.alg) + "\n"))
              << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

// Binding a subkey and adding a user ID are certifications: the certify flag allows them, the
// sign flag alone does not.
TEST_F(KeyUsageTest, CertifyOnlyPrimaryCanAddSubkeysAndUserIDs)
{
    KeySpec certonly;
    certonly.primary_flags = PGP_KF_CERTIFY;
    qel::Key *key = stored(certonly);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->valid());
    // Makes sure that the key carries just the flag under test; with more flags the answers below
    // would prove nothing about certify alone.
    ASSERT_EQ(key->flags(), PGP_KF_CERTIFY);
    check_usage(*key,
                {{PGP_OP_ADD_SUBKEY, {true, true}},
                 {PGP_OP_ADD_USERID, {true, true}},
                 {PGP_OP_CERTIFY, {true, true}},
                 {PGP_OP_UNLOCK, {true, true}},
                 {PGP_OP_PROTECT, {true, true}},
                 {PGP_OP_UNPROTECT, {true, true}}});

    KeySpec signonly;
    signonly.primary_flags = PGP_KF_SIGN;
    qel::Key *signer = stored(signonly);
    ASSERT_TRUE(signer);
    ASSERT_EQ(signer->flags(), PGP_KF_SIGN);
    // Verification goes with the sign flag: it is allowed here and refused for the certify-only
    // key above. Unlocking, protecting and unprotecting depend on neither flag and are allowed for
    // both keys.
    check_usage(*signer,
                {{PGP_OP_SIGN, {true, true}},
                 {PGP_OP_VERIFY, {true, true}},
                 {PGP_OP_UNLOCK, {true, true}},
                 {PGP_OP_PROTECT, {true, true}},
                 {PGP_OP_UNPROTECT, {true, true}}});
}

TEST_F(KeyUsageTest, PublicKeysStubsSubkeysAndExpiredKeys)
{
    KeySpec spec;
    spec.primary_flags = PGP_KF_CERTIFY | PGP_KF_SIGN;
    spec.subkeys = {{PGP_PKA_ECDH, 1000, PGP_KF_ENCRYPT},
                    {PGP_PKA_EDDSA, 1000, PGP_KF_CERTIFY | PGP_KF_SIGN, true}};
    // One set of key material serves the first three blocks, as a public copy, a secret copy and a
    // stub, so differing answers come from the form of the key and not from its flags.
    auto tkey = make_tkey(ctx_, spec);

    {
        SCOPED_TRACE("public copy");
        qel::KeyStore pubs("", ctx_);
        qel::Key *    pub = store_tkey(pubs, tkey, true);
        ASSERT_TRUE(pub && pub->valid());
        // Assuming the secret part turns signing and the certifying operations to true, but not
        // unlock, protect and unprotect: they are not listed, so they must stay false for a public
        // key with either argument.
        check_usage(*pub,
                    {{PGP_OP_ADD_SUBKEY, {false, true}},
                     {PGP_OP_ADD_USERID, {false, true}},
                     {PGP_OP_SIGN, {false, true}},
                     {PGP_OP_CERTIFY, {false, true}},
                     {PGP_OP_VERIFY, {true, true}}});
        qel::Key *enc = pubs.get_subkey(*pub, 0);
        ASSERT_TRUE(enc && enc->valid());
        check_usage(*enc,
                    {{PGP_OP_DECRYPT, {false, true}}, {PGP_OP_ENCRYPT, {true, true}}});
    }
    {
        SCOPED_TRACE("secret subkeys");
        qel::Key *key = store_tkey(*store_, tkey, false);
        ASSERT_TRUE(key);
        qel::Key *enc = subkey(key, 0);
        ASSERT_TRUE(enc && enc->valid());
        check_usage(*enc,
                    {{PGP_OP_DECRYPT, {true, true}},
                     {PGP_OP_ENCRYPT, {true, true}},
                     {PGP_OP_UNLOCK, {true, true}},
                     {PGP_OP_PROTECT, {true, true}},
                     {PGP_OP_UNPROTECT, {true, true}}});
        // A subkey never certifies a user ID or another subkey, whatever its flags say.
        qel::Key *sig = subkey(key, 1);
        ASSERT_TRUE(sig && sig->valid());
        // This subkey has the certify flag, a valid binding and its secret part, so being a subkey
        // is the only reason left for the refusal. The signing check below shows that it is
        // otherwise usable.
        EXPECT_FALSE(sig->usable_for(PGP_OP_ADD_SUBKEY));
        EXPECT_FALSE(sig->usable_for(PGP_OP_ADD_USERID, true));
        EXPECT_TRUE(sig->usable_for(PGP_OP_SIGN));
    }
    {
        SCOPED_TRACE("stub primary");
        // Works on a copy, so tkey keeps its secret primary key and its subkeys.
        pgp_transferable_key_t stub(tkey);
        stub.key = stub_of(tkey.key);
        stub.subkeys.clear();
        qel::KeyStore stubs("", ctx_);
        qel::Key *    key = store_tkey(stubs, stub, false);
        ASSERT_TRUE(key && key->valid());
        // A stub counts as a secret key but holds no secret material. usable_for has to go by the
        // latter, which is why the expected answers equal those of the public copy.
        ASSERT_TRUE(key->is_secret());
        ASSERT_FALSE(key->has_secret());
        check_usage(*key,
                    {{PGP_OP_ADD_SUBKEY, {false, true}},
                     {PGP_OP_ADD_USERID, {false, true}},
                     {PGP_OP_SIGN, {false, true}},
                     {PGP_OP_CERTIFY, {false, true}},
                     {PGP_OP_VERIFY, {true, true}}});
    }
    {
        SCOPED_TRACE("expired");
        KeySpec old;
        old.primary_flags = PGP_KF_CERTIFY | PGP_KF_SIGN;
        old.expiration = 10;
        qel::Key *key = stored(old);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->expired());
        // Expiry stops signing, verifying and certifying, but not the upkeep of the key: subkeys
        // and user IDs can still be added and the protection changed. PGP_OP_CERTIFY is refused
        // here although PGP_OP_ADD_USERID is allowed, so the two cannot share one rule.
        check_usage(*key,
                    {{PGP_OP_ADD_SUBKEY, {true, true}},
                     {PGP_OP_ADD_USERID, {true, true}},
                     {PGP_OP_UNLOCK, {true, true}},
                     {PGP_OP_PROTECT, {true, true}},
                     {PGP_OP_UNPROTECT, {true, true}}});
    }
}

TEST_F(KeyUsageTest, NewestEncryptionSubkeyFirstOnTies)
{
    // A later subkey wins only if it is strictly newer: times 100 and 200 pick index 1, while 100
    // and 100 stay with index 0.
    struct Case {
        const char *what;
        uint32_t    first, second;
        size_t      picked;
    } cases[] = {
      {"older first", 100, 200, 1},
      {"newer first", 200, 100, 0},
      {"same time", 100, 100, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        KeySpec spec;
        spec.creation = 50;
        // The primary key has no encryption flag, so it cannot be picked itself and the choice is
        // between the two subkeys. The second of these has only PGP_KF_ENCRYPT_COMMS, which must
        // be enough to compete.
        spec.primary_flags = PGP_KF_CERTIFY | PGP_KF_SIGN | PGP_KF_AUTH;
        spec.subkeys = {{PGP_PKA_ECDH, c.first, PGP_KF_ENCRYPT},
                        {PGP_PKA_ECDH, c.second, PGP_KF_ENCRYPT_COMMS}};
        qel::Key *key = stored(spec, true);
        ASSERT_TRUE(key && key->valid());
        qel::KeyProvider prov(qel_key_provider_store, store_.get());
        qel::Key *       want = subkey(key, c.picked);
        ASSERT_TRUE(want && want->valid());
        EXPECT_EQ(qel::find_suitable_key(PGP_OP_ENCRYPT, key, &prov), want);
    }
}

TEST_F(KeyUsageTest, PostQuantumPreference)
{
    // The preference comes before age, and age decides among equals. In the first case the ECDH
    // subkey (time 300) is newer than the Kyber one (time 100): with the preference index 1 is
    // picked, without it index 0. With two Kyber subkeys the setting changes nothing.
    struct Case {
        const char *     what;
        pgp_pubkey_alg_t first;
        uint32_t         first_time;
        pgp_pubkey_alg_t second;
        uint32_t         second_time;
        size_t           with_pqc, without_pqc;
    } cases[] = {
      {"older pqc", PGP_PKA_ECDH, 300, PGP_PKA_KYBER768_X25519, 100, 1, 0},
      {"two pqc", PGP_PKA_KYBER768_X25519, 100, PGP_PKA_KYBER768_X25519, 200, 1, 1},
      {"pqc on a tie", PGP_PKA_KYBER768_X25519, 100, PGP_PKA_KYBER768_X25519, 100, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        KeySpec spec;
        spec.creation = 50;
        spec.primary_flags = PGP_KF_CERTIFY | PGP_KF_SIGN;
        spec.subkeys = {{c.first, c.first_time, PGP_KF_ENCRYPT},
                        {c.second, c.second_time, PGP_KF_ENCRYPT}};
        qel::Key *key = stored(spec, true);
        ASSERT_TRUE(key);
        qel::KeyProvider prov(qel_key_provider_store, store_.get());
        ASSERT_TRUE(subkey(key, 0) && subkey(key, 0)->valid());
        ASSERT_TRUE(subkey(key, 1) && subkey(key, 1)->valid());
        // The fourth argument restricts the search to subkeys and is off here; the fifth is the
        // post-quantum preference.
        EXPECT_EQ(qel::find_suitable_key(PGP_OP_ENCRYPT, key, &prov, false, true),
                  subkey(key, c.with_pqc));
        EXPECT_EQ(qel::find_suitable_key(PGP_OP_ENCRYPT, key, &prov, false, false),
                  subkey(key, c.without_pqc));
    }
}

TEST_F(KeyUsageTest, SigningFindsTheSecretCopyOrASubkey)
{
    KeySpec spec;
    spec.primary_flags = PGP_KF_CERTIFY | PGP_KF_SIGN;
    spec.subkeys = {{PGP_PKA_EDDSA, 2000, PGP_KF_SIGN, true}, {PGP_PKA_ECDH, 2000, PGP_KF_ENCRYPT}};
    auto          tkey = make_tkey(ctx_, spec);
    // The same key goes into two stores, public in pubs and secret in store_, so the pointer
    // returned tells which copy was picked.
    qel::KeyStore pubs("", ctx_);
    qel::Key *    pub = store_tkey(pubs, tkey, true);
    qel::Key *    sec = store_tkey(*store_, tkey, false);
    ASSERT_TRUE(pub && sec && pub->valid() && sec->valid());
    qel::KeyProvider secrets(qel_key_provider_store, store_.get());

    // The public primary key cannot sign; the provider's secret copy can.
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_SIGN, pub, &secrets), sec);
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_SIGN, sec, &secrets), sec);
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_CERTIFY, pub, &secrets), sec);
    // Only the subkeys, and only the secret signing one.
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_SIGN, pub, &secrets, true), subkey(sec, 0));
    // The signing subkey lacks the certify flag, and with the primary key ruled out nothing else
    // can certify.
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_CERTIFY, pub, &secrets, true), nullptr);

    // Nothing secret to be had: no key at all.
    qel::KeyProvider publics(qel_key_provider_store, &pubs);
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_SIGN, pub, &publics), nullptr);
    // Encryption takes the public subkey even from a secret primary key.
    qel::Key *enc = qel::find_suitable_key(PGP_OP_ENCRYPT, sec, &publics);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc, pubs.get_subkey(*pub, 1));
}

TEST_F(KeyUsageTest, SigningSubkeyWithoutBackSignatureIsNeverPicked)
{
    KeySpec spec;
    // Without the sign flag the primary key cannot step in for a subkey that was refused.
    spec.primary_flags = PGP_KF_CERTIFY;
    // The newer signing subkey lacks its back-signature.
    spec.subkeys = {{PGP_PKA_EDDSA, 2000, PGP_KF_SIGN, true},
                    {PGP_PKA_EDDSA, 3000, PGP_KF_SIGN, false}};
    qel::Key *key = stored(spec);
    ASSERT_TRUE(key && key->valid());
    qel::KeyProvider prov(qel_key_provider_store, store_.get());
    ASSERT_TRUE(subkey(key, 1));
    EXPECT_FALSE(subkey(key, 1)->valid());
    // By age alone subkey 1 would win, 3000 against 2000; its failed validation has to rule it out
    // before the times are compared.
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_SIGN, key, &prov), subkey(key, 0));

    KeySpec lone;
    lone.primary_flags = PGP_KF_CERTIFY;
    lone.subkeys = {{PGP_PKA_EDDSA, 3000, PGP_KF_SIGN, false}};
    qel::Key *other = stored(lone);
    ASSERT_TRUE(other);
    // With no other candidate the answer is null, not the invalid subkey as a last resort.
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_SIGN, other, &prov), nullptr);
}

TEST_F(KeyUsageTest, UnsupportedOperationsAndMissingArguments)
{
    KeySpec spec;
    spec.subkeys = {{PGP_PKA_ECDH, 1000, PGP_KF_ENCRYPT}};
    qel::Key *key = stored(spec);
    ASSERT_TRUE(key);
    qel::KeyProvider prov(qel_key_provider_store, store_.get());

    // PGP_OP_ADD_SUBKEY is among these although usable_for can answer it: find_suitable_key takes
    // fewer operations than usable_for, and logs the refusal as well as returning null.
    for (pgp_op_t op : {PGP_OP_DECRYPT, PGP_OP_VERIFY, PGP_OP_UNKNOWN, PGP_OP_ADD_SUBKEY}) {
        SCOPED_TRACE("op " + std::to_string(op));
        LogCapture log;
        EXPECT_EQ(qel::find_suitable_key(op, key, &prov), nullptr);
        EXPECT_TRUE(qel_test::is_log_line(log.text(), "find_suitable_key", "src/lib/key_usage",
                                          "Unsupported operation: " + std::to_string(op)));
    }
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_ENCRYPT, nullptr, &prov), nullptr);
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_ENCRYPT, key, nullptr), nullptr);
    // The key itself when it qualifies, unless only subkeys are wanted.
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_SIGN, key, &prov), key);
    // The only subkey is for encryption, so leaving out the primary key leaves nothing that can
    // sign.
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_SIGN, key, &prov, true), nullptr);
    // Encryption asks for public subkeys: a store of secret keys has none to give.
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_ENCRYPT, key, &prov), nullptr);
    qel::KeyStore    pubs("", ctx_);
    qel::Key *       pub = store_tkey(pubs, make_tkey(ctx_, spec), true);
    qel::KeyProvider pubprov(qel_key_provider_store, &pubs);
    ASSERT_TRUE(pub);
    EXPECT_EQ(qel::find_suitable_key(PGP_OP_ENCRYPT, pub, &pubprov, true), pubs.get_subkey(*pub, 0));
}

namespace {

// The key IDs of the public-key encrypted session keys that `gpg --list-packets` shows.
std::vector<std::string>
pkesk_keyids(const std::string &listing)
{
    std::vector<std::string> ids;
    std::istringstream       in(listing);
    std::string              line;
    while (std::getline(in, line)) {
        auto at = line.find(":pubkey enc packet:");
        auto kid = line.find("keyid ");
        // Both marks must be on the same line, since gpg prints "keyid " for signature packets
        // too. The ID starts 6 characters after the match and is 16 hex digits long: "keyid
        // 0123456789ABCDEF" gives "0123456789ABCDEF".
        if ((at != std::string::npos) && (kid != std::string::npos)) {
            ids.push_back(line.substr(kid + 6, 16));
        }
    }
    return ids;
}

} // namespace

// gpg encrypts to the newest encryption subkey; so must we, whichever order the subkeys are
// listed in.
TEST(KeyUsageGnupg, EncryptionSubkeyIsTheOneGpgPicks)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not found";
    }
    struct Case {
        const char *what;
        const char *first, *second; // faked creation times of the two subkeys
    } cases[] = {
      {"newer listed second", "20210101T000000", "20220101T000000"},
      {"newer listed first", "20220101T000000", "20210101T000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new home for each case: both use the same user ID, and the lookup by address below
        // takes the first fingerprint it finds.
        qel_test::GnupgHome home;
        home.passphrase = "";
        home.gpg_ok({"--faked-system-time", "20200101T000000", "--quick-gen-key",
                     "Enc Two <two@example.org>", "ed25519", "sign", "never"});
        std::string fpr = home.fingerprints("two@example.org").at(0);
        // The order of the two calls sets the listing order and the faked time sets the age, so
        // the cases can vary one against the other. Both times are later than the primary key's,
        // and "never" keeps the subkeys usable today.
        home.gpg_ok({"--faked-system-time", c.first, "--quick-add-key", fpr, "cv25519", "encr",
                     "never"});
        home.gpg_ok({"--faked-system-time", c.second, "--quick-add-key", fpr, "cv25519", "encr",
                     "never"});

        // The recipient is given by the primary key's fingerprint, which leaves the choice of
        // subkey to gpg; the trust model keeps key validity from stopping the encryption.
        bytes msg = home.gpg_ok({"--trust-model", "always", "-e", "-r", fpr, "-o", "-"},
                                qel_test::to_bytes("to the newest subkey\n"));
        auto  listing = home.gpg({"--list-packets"}, msg);
        auto  ids = pkesk_keyids(listing.text());
        ASSERT_EQ(ids.size(), 1u) << listing.text();

        qel::SecurityContext ctx;
        qel::KeyStore        store("", ctx);
        auto keys = store_keys(store, home.gpg_ok({"--export", fpr}));
        ASSERT_EQ(keys.size(), 1u);
        ASSERT_TRUE(keys[0]);
        // Both subkeys must have been imported, or there would be no choice to compare with gpg's.
        ASSERT_EQ(keys[0]->subkey_count(), 2u);
        qel::KeyProvider prov(qel_key_provider_store, &store);
        qel::Key *       picked = qel::find_suitable_key(PGP_OP_ENCRYPT, keys[0], &prov);
        ASSERT_TRUE(picked);
        // The IDs are compared as text, so the hex must be in upper case, as gpg prints it.
        EXPECT_EQ(qel::bin_to_hex(picked->keyid().data(), picked->keyid().size()), ids[0]);
    }
}
