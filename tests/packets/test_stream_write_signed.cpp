// The signing layer stacked by hand over a memory sink: one-pass packets ahead of the data in
// reverse signer order with the nesting flag on the last one, signatures after it in signer
// order that verify over the data, shared running hashes, the signature times, the literal
// header in version 5 signatures only, refusals at set-up with their own codes, and the keys'
// passwords: asked once, refused without a signature, locked keys locked again.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "lib/key.h"
#include "lib/pass-provider.h"
#include "packets/stream-write-signed.h"
#include "packets/stream_write_signed_util.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace signed_test;
using qel_test::FramedPacket;
using qel_test::framed_packets;

namespace {

// Bytes that one one-pass packet takes in the output: a tag byte, a length byte and the fixed
// body. In OpenPGP a version 3 body is 13 bytes, which makes 15 in all, so two signers put 30
// bytes ahead of the data.
const size_t ONEPASS_PKT_LEN = 2 + PGP_ONE_PASS_SIG_V3_SIZE;

// The values index tkeys_, so their order must match the order in which SetUpTestSuite appends the
// keys.
enum KeyKind { ED25519, P256, RSA, V5 };

// The security context and key material are made once and shared by the tests. Each test builds
// its own qel::Key and qel_ctx_t from them, stacks a SignedLayer with init, feed and finish, then
// parses the bytes that came out.
class SignedLayerTest : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        ctx_ = new qel::SecurityContext();
        tkeys_ = new std::vector<pgp_transferable_key_t>();
        // These three land at indexes 0, 1 and 2, which are ED25519, P256 and RSA.
        for (auto alg : {PGP_PKA_EDDSA, PGP_PKA_ECDSA, PGP_PKA_RSA}) {
            key_fixtures::KeySpec spec;
            spec.alg = alg;
            tkeys_->push_back(key_fixtures::make_tkey(*ctx_, spec));
        }
        // Index 3, the V5 kind: a version 5 secret key read from a test vector instead of being
        // generated.
        tkeys_->push_back(qel_test::read_tkey(qel_test::read_file(
          std::string(QEL_TEST_DATA_DIR) + "/vectors/rfc4880bis-10/v5-sample-sk.asc")));
    }
    static void TearDownTestSuite()
    {
        delete tkeys_;
        delete ctx_;
    }
    // The context outlives each test, and the test of signature times leaves its clock at
    // 1700000000. Without this reset the tests after it would start with that time.
    void SetUp() override { ctx_->set_time(0); }

    // A secret key, unprotected and unlocked.
    static qel::Key key(KeyKind kind) { return qel::Key((*tkeys_)[kind]); }
    // The same protected with `password` and locked.
    static qel::Key protected_key(KeyKind kind, const std::string &password)
    {
        // The key is still unlocked here, so its own packet can supply the secret that protect
        // encrypts. Locking has to come second: from then on only the password given here opens
        // the key.
        qel::Key                    res = key(kind);
        qel_key_protection_params_t params{};
        params.iterations = 1024;
        EXPECT_TRUE(res.protect(res.pkt(), params, password.c_str(), *ctx_));
        EXPECT_TRUE(res.lock());
        return res;
    }
    // The signer entry keeps a pointer to the key, so the key must stay at the same address until
    // the layer has finished. A zero create time means the context's clock, and a zero expire
    // means that the signature does not expire.
    static void add_signer(qel_ctx_t &ctx, qel::Key &key, pgp_hash_alg_t halg,
                           uint64_t create = 0, uint64_t expire = 0)
    {
        ctx.signers.push_back({&key, halg, create, expire});
    }
    static void prepare(qel_ctx_t &ctx) { ctx.ctx = ctx_; }

    static qel::SecurityContext *              ctx_;
    // Indexed by KeyKind.
    static std::vector<pgp_transferable_key_t> *tkeys_;
};

qel::SecurityContext *               SignedLayerTest::ctx_ = nullptr;
std::vector<pgp_transferable_key_t> *SignedLayerTest::tkeys_ = nullptr;

// An attached signature over pass-through data: the one-pass packets, the data, the signatures.
struct Attached {
    // In the order written, which is the reverse of the signer order.
    std::vector<pgp_one_pass_sig_t>  onepasses;
    bytes                            data;
    // In signer order, so sigs[0] pairs with the last entry of onepasses.
    std::vector<pgp::pkt::Signature> sigs;
};

// The data passes through the layer without a packet header of its own, so its bounds can't be
// read from the output and the caller has to give them. With two signers and 70000 bytes the
// one-pass packets fill 0 to 29, the data starts at 30 and the signatures start at 70030.
Attached
split_attached(const bytes &out, size_t signers, size_t datalen)
{
    Attached res;
    size_t   head = signers * ONEPASS_PKT_LEN;
    EXPECT_GE(out.size(), head + datalen);
    // EXPECT_GE records the failure but lets the function go on, so this return keeps the slices
    // below from running past the end. The empty result then fails the callers' size checks.
    if (out.size() < head + datalen) {
        return res;
    }
    for (auto &pkt : framed_packets(bytes(out.begin(), out.begin() + head))) {
        EXPECT_EQ(pkt.tag, PGP_PKT_ONE_PASS_SIG);
        res.onepasses.push_back(parse_onepass(pkt));
    }
    res.data.assign(out.begin() + head, out.begin() + head + datalen);
    // Whatever follows the data must frame as signature packets, so stray bytes there show up as a
    // failure.
    for (auto &pkt : framed_packets(bytes(out.begin() + head + datalen, out.end()))) {
        EXPECT_EQ(pkt.tag, PGP_PKT_SIGNATURE);
        res.sigs.push_back(parse_sig(pkt));
    }
    return res;
}

// For output that holds nothing but signatures: a detached result, or the tail left once the
// one-pass packets and data are cut off. The order of writing is kept.
std::vector<pgp::pkt::Signature>
sigs_of(const bytes &out)
{
    std::vector<pgp::pkt::Signature> sigs;
    for (auto &pkt : framed_packets(out)) {
        EXPECT_EQ(pkt.tag, PGP_PKT_SIGNATURE);
        sigs.push_back(parse_sig(pkt));
    }
    return sigs;
}

} // namespace

// Each row is checked from both ends: the one-pass packets announce the signers in reverse, and
// the signatures close them in signer order, so the pairs nest around the data.
TEST_F(SignedLayerTest, EverySignerSignsTheDataInOrderAroundItsOnePassPackets)
{
    struct Signer {
        KeyKind        kind;
        pgp_hash_alg_t asked;
        pgp_hash_alg_t used; // as the key's material raises it
    };
    struct Case {
        const char *        name;
        std::vector<Signer> signers;
        bool                detached;
        // Distinct running hashes expected after init, counted by the algorithm really used.
        // SHA512, SHA256 and SHA512 give 2, because the first and third signer share one.
        size_t              hashes;
    };
    // In the last row P256 asks for SHA1 but gets SHA256, the same as the second signer. The
    // expected count of 1 therefore also shows that the hash is raised before a running hash is
    // added, with none left over for SHA1.
    const std::vector<Case> cases = {
      {"one signer", {{ED25519, PGP_HASH_SHA256, PGP_HASH_SHA256}}, false, 1},
      {"two signers, one hash",
       {{ED25519, PGP_HASH_SHA256, PGP_HASH_SHA256}, {RSA, PGP_HASH_SHA256, PGP_HASH_SHA256}},
       false,
       1},
      {"three signers, mixed hashes",
       {{ED25519, PGP_HASH_SHA256, PGP_HASH_SHA256},
        {P256, PGP_HASH_SHA512, PGP_HASH_SHA512},
        {RSA, PGP_HASH_SHA384, PGP_HASH_SHA384}},
       false,
       3},
      {"three signers, detached",
       {{RSA, PGP_HASH_SHA512, PGP_HASH_SHA512},
        {ED25519, PGP_HASH_SHA256, PGP_HASH_SHA256},
        {P256, PGP_HASH_SHA512, PGP_HASH_SHA512}},
       true,
       2},
      {"a hash raised to the key's minimum",
       {{P256, PGP_HASH_SHA1, PGP_HASH_SHA256}, {ED25519, PGP_HASH_SHA256, PGP_HASH_SHA256}},
       false,
       1},
    };
    // Over the 32 KiB write cache of the layer.
    const bytes data = qel_test::pseudo_random(70000, 15);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<qel::Key> keys;
        // The signers hold pointers into this vector. Without the reserve, a push_back that
        // reallocates would leave the earlier pointers dangling.
        keys.reserve(c.signers.size());
        qel_ctx_t ctx;
        prepare(ctx);
        ctx.detached = c.detached;
        for (const auto &s : c.signers) {
            keys.push_back(key(s.kind));
            add_signer(ctx, keys.back(), s.asked);
        }
        SignedLayer sl;
        ASSERT_EQ(sl.init(ctx), QEL_SUCCESS);
        // The running hashes are set up by init, before any data arrives, so they can be counted
        // here.
        EXPECT_EQ(static_cast<pgp_dest_signed_param_t *>(sl.layer.param)->hashes.count(),
                  c.hashes);
        // The flag is false for detached signatures, whose output must hold signatures only while
        // the data is still hashed.
        sl.feed(data, !c.detached, 5000);
        ASSERT_EQ(sl.finish(), QEL_SUCCESS);
        bytes out = sl.output();

        std::vector<pgp::pkt::Signature> sigs;
        if (c.detached) {
            sigs = sigs_of(out);
        } else {
            Attached att = split_attached(out, c.signers.size(), data.size());
            EXPECT_EQ(att.data, data);
            ASSERT_EQ(att.onepasses.size(), c.signers.size());
            for (size_t i = 0; i < att.onepasses.size(); i++) {
                // Last signer first; only the last one written is marked.
                size_t signer = c.signers.size() - 1 - i;
                // With three signers, packets 0, 1 and 2 belong to signers 2, 1 and 0, and their
                // nested values are 0, 0 and 1.
                const auto &op = att.onepasses[i];
                EXPECT_EQ(op.version, 3);
                EXPECT_EQ(op.type, PGP_SIG_BINARY);
                EXPECT_EQ(op.halg, c.signers[signer].used);
                EXPECT_EQ(op.palg, keys[signer].alg());
                EXPECT_EQ(op.keyid, keys[signer].keyid());
                // In OpenPGP a zero here says that another one-pass packet follows, so the 1
                // belongs on the packet right before the data.
                EXPECT_EQ(op.nested, (i + 1 == att.onepasses.size()) ? 1 : 0);
            }
            sigs = att.sigs;
        }
        ASSERT_EQ(sigs.size(), c.signers.size());
        for (size_t i = 0; i < sigs.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(sigs[i].type, PGP_SIG_BINARY);
            EXPECT_EQ(sigs[i].halg, c.signers[i].used);
            EXPECT_EQ(sigs[i].keyfp(), keys[i].fp());
            EXPECT_EQ(sigs[i].keyid(), keys[i].keyid());
            EXPECT_TRUE(sig_errors(sigs[i], keys[i], data, *ctx_).empty());
            // Over this data and nothing else.
            bytes other = data;
            // One flipped bit in the last byte must break the signature. This shows that the final
            // piece was hashed, and that sig_errors does report a mismatch.
            other.back() ^= 1;
            EXPECT_FALSE(sig_errors(sigs[i], keys[i], other, *ctx_).empty());
        }
    }
}

TEST_F(SignedLayerTest, SignatureTimesComeFromTheSignerOrTheClock)
{
    const uint64_t now = 1700000000;
    struct Case {
        uint64_t create, expire;
        // The expiration is a number of seconds after the creation, not a date: a create of
        // 1650000000 with an expire of 3600 must come back as 3600.
        uint32_t want_create, want_expire;
    };
    // UINT32_MAX is the largest expiration that fits the 32-bit field and has to pass unchanged.
    // The next test starts one above it.
    const std::vector<Case> cases = {
      {0, 0, now, 0},
      {1600000000, 0, 1600000000, 0},
      {0, 86400, now, 86400},
      {1650000000, 3600, 1650000000, 3600},
      {0, UINT32_MAX, now, UINT32_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.create);
        // A fixed clock lets the rows with a zero create time be compared exactly.
        ctx_->set_time(now);
        qel::Key  signer = key(ED25519);
        qel_ctx_t ctx;
        prepare(ctx);
        ctx.detached = true;
        add_signer(ctx, signer, PGP_HASH_SHA256, c.create, c.expire);
        SignedLayer sl;
        ASSERT_EQ(sl.init(ctx), QEL_SUCCESS);
        sl.feed(qel_test::to_bytes("dated"), false);
        ASSERT_EQ(sl.finish(), QEL_SUCCESS);
        auto sigs = sigs_of(sl.output());
        ASSERT_EQ(sigs.size(), 1u);
        EXPECT_EQ(sigs[0].creation(), c.want_create);
        EXPECT_EQ(sigs[0].expiration(), c.want_expire);
        EXPECT_TRUE(sig_errors(sigs[0], signer, qel_test::to_bytes("dated"), *ctx_).empty());
    }
}

TEST_F(SignedLayerTest, TimesBeyond32BitsAreRefusedNotCut)
{
    // Cut to 32 bits these would sign with another date or expire within seconds.
    struct Case {
        uint64_t create, expire;
    };
    // Cut to 32 bits, the four rows would give a creation of 0, which stands for the clock, a
    // believable 1600000000, an expiration of 5 seconds, and an expiration of 0, which means none
    // at all.
    const std::vector<Case> cases = {
      {uint64_t(1) << 32, 0},
      {(uint64_t(1) << 32) + 1600000000, 0},
      {0, (uint64_t(1) << 32) + 5},
      {1600000000, uint64_t(1) << 32},
    };
    for (const auto &c : cases) {
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::to_string(c.create) + ", " + std::to_string(c.expire) +
                         (detached ? ", detached" : ", attached"));
            qel::Key  good = key(ED25519);
            qel::Key  signer = key(ED25519);
            qel_ctx_t ctx;
            prepare(ctx);
            ctx.detached = detached;
            // A valid signer goes first, so the refusal comes at the second one. The empty output
            // then proves that no one-pass packet is written before all signers have been
            // accepted.
            add_signer(ctx, good, PGP_HASH_SHA256);
            add_signer(ctx, signer, PGP_HASH_SHA256, c.create, c.expire);
            SignedLayer          sl;
            qel_test::LogCapture cap;
            // The detached form must fail here too, although it writes no one-pass packets: the
            // times are checked at set-up and not when the signature is made.
            EXPECT_EQ(sl.init(ctx), QEL_ERROR_BAD_PARAMETERS);
            std::string log = cap.text();
            EXPECT_TRUE(qel_test::contains(log, "signature time does not fit 32 bits")) << log;
            EXPECT_EQ(sl.out.writeb(), 0u);
        }
    }
}

TEST_F(SignedLayerTest, LiteralHeaderEntersVersion5SignaturesOnly)
{
    pgp_literal_hdr_t hdr{};
    hdr.format = 'b';
    // The name is copied without a terminator; fname_len tells where it ends.
    std::memcpy(hdr.fname, "name.txt", 8);
    hdr.fname_len = 8;
    // 1600000000 in decimal.
    hdr.timestamp = 0x5F5E1000;
    const bytes data = qel_test::to_bytes("literal contents");
    for (KeyKind kind : {ED25519, V5}) {
        SCOPED_TRACE(kind);
        qel::Key  signer = key(kind);
        qel_ctx_t ctx;
        prepare(ctx);
        add_signer(ctx, signer, PGP_HASH_SHA256);
        SignedLayer sl;
        ASSERT_EQ(sl.init(ctx), QEL_SUCCESS);
        // The layer must exist before it can take the header, and the header must be there before
        // finish, which computes the signatures.
        signed_dst_set_literal_hdr(sl.layer, hdr);
        sl.feed(data);
        ASSERT_EQ(sl.finish(), QEL_SUCCESS);
        Attached att = split_attached(sl.output(), 1, data.size());
        ASSERT_EQ(att.sigs.size(), 1u);
        EXPECT_EQ(att.sigs[0].version, signer.version());
        // The header is passed for both versions. A version 4 signature has to verify regardless,
        // since its trailer has no place for it.
        EXPECT_TRUE(sig_errors(att.sigs[0], signer, data, *ctx_, &hdr).empty());
        // Without the header (six zero bytes in its place) only a version 4 signature holds.
        EXPECT_EQ(sig_errors(att.sigs[0], signer, data, *ctx_).empty(), kind != V5);
    }
}

TEST_F(SignedLayerTest, SetUpRefusalsKeepTheirOwnCodesAndWriteNothing)
{
    qel::Key good = key(ED25519);
    // Made from the same key but without its secret part, so only the missing secret can cause the
    // refusal.
    qel::Key pub(good, true);
    struct Case {
        const char *   name;
        qel::Key *     second; // after a good signer; null: no signers at all
        pgp_hash_alg_t halg;
        qel_result_t   code;
        const char *   line;
    };
    // The hash rows use the good key for the second signer as well, so the algorithm is the only
    // thing wrong with them.
    const std::vector<Case> cases = {
      {"public key", &pub, PGP_HASH_SHA256, QEL_ERROR_BAD_PARAMETERS,
       "secret key required for signing"},
      // Hashes without a backend: the exception's own code, no shortage of memory.
      {"SM3", &good, PGP_HASH_SM3, QEL_ERROR_BAD_PARAMETERS,
       "failed to add one-pass signature for signer"},
      {"unknown hash", &good, static_cast<pgp_hash_alg_t>(4), QEL_ERROR_BAD_PARAMETERS,
       "failed to add one-pass signature for signer"},
      {"no signers", nullptr, PGP_HASH_SHA256, QEL_ERROR_BAD_PARAMETERS, ""},
    };
    for (const auto &c : cases) {
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (detached ? ", detached" : ", attached"));
            qel_ctx_t ctx;
            prepare(ctx);
            ctx.detached = detached;
            // A null second key leaves ctx.signers empty, which is the row without signers.
            if (c.second) {
                add_signer(ctx, good, PGP_HASH_SHA256);
                add_signer(ctx, *c.second, c.halg);
            }
            SignedLayer         sl;
            qel_test::LogCapture cap;
            EXPECT_EQ(sl.init(ctx), c.code);
            std::string log = cap.text();
            EXPECT_TRUE(qel_test::contains(log, c.line)) << log;
            EXPECT_EQ(sl.out.writeb(), 0u);
        }
    }
}

// The password is wanted only at finish, when the one-pass packet and the data are already out. A
// refusal can therefore leave output behind, but never a signature.
TEST_F(SignedLayerTest, KeyPasswordsAreAskedForSigningAndLockedKeysLockedAgain)
{
    struct Case {
        const char *name;
        bool        unlock_first;
        std::string answer; // empty: refused
        bool        provider;
        qel_result_t code;
        // How often the provider must have been called. An unlocked key needs no password, so its
        // row succeeds with 0 calls even though the provider would refuse.
        int          asked;
    };
    const std::vector<Case> cases = {
      {"locked key, right password", false, "secret", true, QEL_SUCCESS, 1},
      {"unlocked key", true, "", true, QEL_SUCCESS, 0},
      {"refused", false, "", true, QEL_ERROR_BAD_PASSWORD, 1},
      {"wrong password", false, "guess", true, QEL_ERROR_BAD_PASSWORD, 1},
      {"no password provider", false, "", false, QEL_ERROR_BAD_PASSWORD, 0},
    };
    const bytes data = qel_test::to_bytes("protected signer");
    for (const auto &c : cases) {
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (detached ? ", detached" : ", attached"));
            // Built anew for each run, because the run depends on the lock state that it starts
            // with.
            qel::Key signer = protected_key(P256, "secret");
            if (c.unlock_first) {
                std::string             pass = "secret";
                pgp_password_provider_t prov(qel_test::password_of, &pass);
                ASSERT_TRUE(signer.unlock(prov));
            }
            PasswordAnswer          answer{c.answer};
            pgp_password_provider_t prov = answer.provider();
            qel_ctx_t               ctx;
            prepare(ctx);
            ctx.detached = detached;
            ctx.pass_provider = c.provider ? &prov : nullptr;
            add_signer(ctx, signer, PGP_HASH_SHA256);
            SignedLayer sl;
            // Set-up succeeds even in the rows that will be refused, since a locked key still
            // supplies what the one-pass packet needs.
            ASSERT_EQ(sl.init(ctx), QEL_SUCCESS);
            sl.feed(data, !detached);
            // Started after the data has gone through, so the log holds only what finish reports.
            qel_test::LogCapture cap;
            EXPECT_EQ(sl.finish(), c.code);
            std::string log = cap.text();
            EXPECT_EQ(answer.asked, c.asked);
            if (c.asked) {
                EXPECT_EQ(answer.op, PGP_OP_SIGN);
            }
            // The lock state must end as it began, after success and failure alike: a key unlocked
            // only for signing is locked again, and one the caller had unlocked stays open.
            EXPECT_EQ(signer.is_locked(), !c.unlock_first);
            bytes out = sl.output();
            // Skips the single one-pass packet and the data, so that the tail holds only what
            // finish wrote.
            size_t head = detached ? 0 : ONEPASS_PKT_LEN + data.size();
            ASSERT_GE(out.size(), head);
            bytes tail(out.begin() + head, out.end());
            // A wrong answer, a refusal and a missing provider all end in the same message and
            // code, with no part of a signature written.
            if (c.code) {
                EXPECT_TRUE(qel_test::contains(log, "wrong secret key password")) << log;
                EXPECT_TRUE(tail.empty());
                continue;
            }
            auto sigs = sigs_of(tail);
            ASSERT_EQ(sigs.size(), 1u);
            EXPECT_TRUE(sig_errors(sigs[0], signer, data, *ctx_).empty());
        }
    }
}

// Signatures are written one at a time in signer order, so the first is already in the output when
// the second key's password is refused. The output alone looks like a good detached signature;
// only the code from finish tells that a signer is absent.
TEST_F(SignedLayerTest, ARefusedSecondPasswordLeavesOnlyTheFirstSignature)
{
    qel::Key                first = key(ED25519);
    qel::Key                second = protected_key(P256, "secret");
    PasswordAnswer          answer{""};
    pgp_password_provider_t prov = answer.provider();
    qel_ctx_t               ctx;
    prepare(ctx);
    ctx.detached = true;
    ctx.pass_provider = &prov;
    add_signer(ctx, first, PGP_HASH_SHA256);
    add_signer(ctx, second, PGP_HASH_SHA256);
    SignedLayer sl;
    ASSERT_EQ(sl.init(ctx), QEL_SUCCESS);
    sl.feed(qel_test::to_bytes("two"), false);
    EXPECT_EQ(sl.finish(), QEL_ERROR_BAD_PASSWORD);
    auto sigs = sigs_of(sl.output());
    ASSERT_EQ(sigs.size(), 1u);
    EXPECT_EQ(sigs[0].keyfp(), first.fp());
    EXPECT_TRUE(second.is_locked());
}

TEST_F(SignedLayerTest, Version5CleartextSignaturesCoverNoLiteralHeader)
{
    qel::Key  signer = key(V5);
    qel_ctx_t ctx;
    prepare(ctx);
    ctx.clearsign = true;
    add_signer(ctx, signer, PGP_HASH_SHA256);
    SignedLayer sl;
    ASSERT_EQ(sl.init(ctx), QEL_SUCCESS);
    // As the signing entry hands it over.
    pgp_literal_hdr_t text{};
    // A nonzero format makes this header differ from six zero bytes, so the two checks at the end
    // can tell which of them was signed.
    text.format = 't';
    signed_dst_set_literal_hdr(sl.layer, text);
    sl.feed(qel_test::to_bytes("v5 text \n"));
    ASSERT_EQ(sl.finish(), QEL_SUCCESS);
    auto sigs = block_sigs(split_cleartext(qel_test::to_string(sl.output())).block);
    ASSERT_EQ(sigs.size(), 1u);
    EXPECT_EQ(sigs[0].version, PGP_V5);
    EXPECT_EQ(sigs[0].type, PGP_SIG_TEXT);
    // The space before the line end is dropped and the line feed becomes CR LF. The final line
    // ending is part of what is signed.
    const bytes canonical = qel_test::to_bytes("v5 text\r\n");
    // Six zero bytes where an attached signature has the literal header, as OpenPGP.js reads it.
    EXPECT_TRUE(sig_errors(sigs[0], signer, canonical, *ctx_).empty());
    // Had the layer put the header it was handed into the trailer, this check would find no
    // errors.
    EXPECT_FALSE(sig_errors(sigs[0], signer, canonical, *ctx_, &text).empty());
}

// Goes through the whole signing entry instead of a layer stacked by hand, to show that the
// password error is not replaced by a general one on its way out.
TEST_F(SignedLayerTest, ARefusedPasswordFailsTheWriterWithItsOwnCode)
{
    for (bool detached : {false, true}) {
        for (bool clearsign : {false, true}) {
            // The two flags exclude each other, which leaves three modes: attached, cleartext and
            // detached.
            if (detached && clearsign) {
                continue;
            }
            SCOPED_TRACE(detached ? "detached" : (clearsign ? "cleartext" : "attached"));
            qel::Key                signer = protected_key(ED25519, "secret");
            PasswordAnswer          answer{""};
            pgp_password_provider_t prov = answer.provider();
            qel_ctx_t               ctx;
            prepare(ctx);
            ctx.detached = detached;
            ctx.clearsign = clearsign;
            ctx.pass_provider = &prov;
            add_signer(ctx, signer, PGP_HASH_SHA256);
            const bytes       data = qel_test::to_bytes("refused\n");
            qel::MemorySource src(data);
            qel::MemoryDest   out;
            qel_result_t      ret = QEL_SUCCESS;
            qel_result_t thrown = qel_test::thrown_code([&] { ret = qel_sign_src(ctx, src.src(), out.dst()); });
            // The code may arrive as an exception or as the return value. The exception is looked
            // at first, because a throw would leave ret at its initial success.
            EXPECT_EQ(thrown ? thrown : ret, QEL_ERROR_BAD_PASSWORD);
            EXPECT_TRUE(signer.is_locked());
            // Pushes out bytes still held in the destination's cache, so that the checks below see
            // everything written.
            dst_flush(&out.dst());
            bytes written = out.to_vector();
            // Cleartext output is text and can't be split into packets, so the missing end line of
            // the signature block is the sign that it was never completed.
            if (clearsign) {
                EXPECT_EQ(qel_test::to_string(written).find("-----END PGP SIGNATURE-----"),
                          std::string::npos);
                continue;
            }
            // The entry wraps attached data in a literal packet, so the whole output can be framed
            // here without knowing the data's length.
            for (auto &pkt : framed_packets(written)) {
                EXPECT_NE(pkt.tag, PGP_PKT_SIGNATURE);
            }
        }
    }
}
