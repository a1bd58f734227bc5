// The verification operation of the C interface on messages that gpg does not write: AEAD
// (OCB, EAX) data and version 5 password packets written by OpenPGP.js, a message encrypted
// twice, nested signed layers, a bad signature inside encrypted data, an unparsable signature,
// and a password recipient of algorithms that the name tables lack.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/crypto/s2k.h"
#include "lib/sec_profile.h"
#include "packets/stream-ctx.h"
#include "qel/qel.h"
#include "support/encrypted_messages.h"
#include "support/ffi_verify_results.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"
#include "support/openpgpjs.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

using namespace qel_test;
using namespace verify_test;

namespace {

const bytes DATA = pseudo_random(70000, 11);

// The fields of a version 5 password packet, read here from its bytes.
struct V5Skesk {
    int      cipher = 0, aead = 0, s2k = 0, hash = 0;
    uint32_t count = 0;
};

V5Skesk
read_v5_skesk(const bytes &body)
{
    V5Skesk s;
    // version, cipher, AEAD, S2K specifier, hash, salt (8), coded count
    if (body.size() < 14) {
        ADD_FAILURE() << "version 5 password packet of " << body.size() << " bytes";
        return s;
    }
    EXPECT_EQ(body[0], 5);
    s.cipher = body[1];
    s.aead = body[2];
    s.s2k = body[3];
    s.hash = body[4];
    s.count = static_cast<uint32_t>(pgp_s2k_decode_iterations(body[13]));
    return s;
}

// AEAD data with a version 5 password packet, and with a version 4 one, from OpenPGP.js.
TEST(VerifyOpenPgpJs, AeadMessagesWithPasswords)
{
    ASSERT_EQ(openpgpjs_missing(), "");
    TempDir dir;
    std::string datafile = dir.file("data");
    write_file(datafile, DATA);
    struct Case {
        std::string aead, mode, name;
        int         skesk;
    };
    for (const auto &c : std::vector<Case>{{"ocb", "aead-ocb", "OCB", 5},
                                           {"eax", "aead-eax", "EAX", 5},
                                           {"ocb", "aead-ocb", "None", 4}}) {
        SCOPED_TRACE(c.aead + " skesk " + std::to_string(c.skesk));
        std::string    out = dir.file("msg-" + c.aead + std::to_string(c.skesk));
        nlohmann::json o = {{"aead", c.aead},          {"skesk", c.skesk},
                            {"cipher", "aes256"},      {"passwords", {"js password"}},
                            {"filename", "js.bin"},    {"date", 1700000000},
                            {"chunk", 10}};
        auto reply = openpgpjs_reply("encrypt-message.mjs", {datafile, out, o.dump()});
        ASSERT_FALSE(reply.is_null());
        bytes msg = read_file(out);
        auto  pkts = read_packets(msg, Framing::any);
        ASSERT_GE(pkts.size(), 2u);
        ASSERT_EQ(pkts[0].tag, 3);

        Ffi ffi;
        ffi.password = "js password";
        Outcome res = verify(ffi, msg);
        EXPECT_EQ(res.ret, QEL_SUCCESS);
        EXPECT_EQ(res.out, DATA);
        EXPECT_EQ(res.mode, c.mode);
        EXPECT_EQ(res.cipher, "AES256");
        EXPECT_TRUE(res.valid);
        EXPECT_EQ(res.filename, "js.bin");
        EXPECT_EQ(res.mtime, 1700000000u);
        EXPECT_EQ(res.format, 'b');
        ASSERT_EQ(res.symencs.size(), 1u);
        const Symenc &s = res.symencs[0];
        EXPECT_EQ(s.aead, c.name);
        EXPECT_EQ(s.s2k_type, "Iterated and salted");
        if (c.skesk == 5) {
            V5Skesk v5 = read_v5_skesk(pkts[0].body);
            EXPECT_EQ(s.cipher, cipher_name(v5.cipher));
            EXPECT_EQ(s.hash, hash_name(v5.hash));
            EXPECT_EQ(v5.s2k, 3);
            EXPECT_EQ(s.iterations, v5.count);
        } else {
            // Version 4: version, cipher, specifier, hash, salt, coded count.
            ASSERT_GE(pkts[0].body.size(), 13u);
            EXPECT_EQ(s.cipher, cipher_name(pkts[0].body[1]));
            EXPECT_EQ(s.hash, hash_name(pkts[0].body[3]));
            EXPECT_EQ(s.iterations, pgp_s2k_decode_iterations(pkts[0].body[12]));
        }
        ASSERT_TRUE(res.used_symenc);
        EXPECT_EQ(res.used_symenc->aead, c.name);
        EXPECT_TRUE(res.recipients.empty());

        // A changed byte in the last chunk: nothing of the message is left.
        bytes bad = msg;
        bad[bad.size() - 40] ^= 1;
        Outcome broken = verify(ffi, bad);
        EXPECT_EQ(broken.ret, QEL_ERROR_DECRYPTION_FAILED);
        EXPECT_TRUE(broken.out.empty());
        EXPECT_FALSE(broken.valid);
    }
}

class VerifyByHand : public ::testing::Test {
  protected:
    static inline GnupgHome *home = nullptr;
    static inline std::string fpr;
    static inline bytes       pub;

    static void SetUpTestSuite()
    {
        home = new GnupgHome();
        home->passphrase = "";
        fpr = home->gen_key("signer <signer@example.org>", "ed25519", "sign", "never");
        ASSERT_FALSE(fpr.empty());
        pub = home->gpg_ok({"--export", fpr});
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }

    qel::SecurityContext sec_;

    // `inner` as the plain data of an encrypted packet under `password`, with no literal
    // packet of its own around it.
    bytes encrypt_raw(const bytes &inner, const std::string &password, pgp_symm_alg_t alg, pgp_aead_alg_t aead)
    {
        qel_ctx_t ctx;
        ctx.ctx = &sec_;
        ctx.ealg = alg;
        ctx.aalg = aead;
        ctx.passwords.push_back(enc_test::pass_entry(password, alg, PGP_HASH_SHA256, 96));
        auto w = enc_test::encrypt_by_hand(ctx, inner);
        EXPECT_EQ(w.ret, QEL_SUCCESS) << w.log;
        return w.out;
    }
};

// Encrypted twice: the outer layer's recipients, cipher and validity are reported, and the
// message is valid.
TEST_F(VerifyByHand, EncryptedTwice)
{
    qel_ctx_t ctx;
    ctx.ctx = &sec_;
    ctx.ealg = PGP_SA_AES_256;
    ctx.passwords.push_back(enc_test::pass_entry("same", PGP_SA_AES_256, PGP_HASH_SHA512, 100));
    auto inner = enc_test::encrypt_message(ctx, DATA);
    ASSERT_EQ(inner.ret, QEL_SUCCESS) << inner.log;
    bytes msg = encrypt_raw(inner.out, "same", PGP_SA_AES_128, PGP_AEAD_OCB);

    Ffi ffi;
    ffi.password = "same";
    Outcome res = verify(ffi, msg);
    EXPECT_EQ(res.ret, QEL_SUCCESS);
    EXPECT_EQ(res.out, DATA);
    EXPECT_EQ(ffi.password_calls, 2);
    EXPECT_EQ(res.mode, "aead-ocb");
    EXPECT_EQ(res.cipher, "AES128");
    EXPECT_TRUE(res.valid);
    ASSERT_EQ(res.symencs.size(), 1u);
    EXPECT_EQ(res.symencs[0].cipher, "AES128");
    EXPECT_EQ(res.symencs[0].hash, "SHA256");
    EXPECT_EQ(res.symencs[0].iterations, pgp_s2k_decode_iterations(96));
    ASSERT_TRUE(res.used_symenc);
    EXPECT_EQ(res.used_symenc->cipher, "AES128");
}

// A signed message whose data was changed, inside intact encrypted data: the operation fails
// on the signature unless flag 1 is set; qel_decrypt gives the data.
TEST_F(VerifyByHand, BadSignatureInsideEncryptedData)
{
    bytes signed_msg =
      home->gpg_ok({"--sign", "-u", fpr, "-z", "0", "--set-filename", "inner.txt"}, DATA);
    // A byte of the literal data near its start, inside the first part of its body.
    auto at = std::search(signed_msg.begin(), signed_msg.end(), DATA.begin(), DATA.begin() + 1000);
    ASSERT_NE(at, signed_msg.end());
    at[500] ^= 0x10;
    bytes changed = DATA;
    changed[500] ^= 0x10;
    bytes msg = encrypt_raw(signed_msg, "pw", PGP_SA_AES_256, PGP_AEAD_NONE);

    Ffi ffi;
    ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS);
    ffi.password = "pw";
    Outcome res = verify(ffi, msg);
    EXPECT_EQ(res.ret, QEL_ERROR_INVALID_SIGNATURE);
    EXPECT_TRUE(res.out.empty());
    EXPECT_TRUE(res.valid);
    EXPECT_EQ(res.mode, "cfb-mdc");
    EXPECT_EQ(res.filename, "inner.txt");
    ASSERT_EQ(res.sigs.size(), 1u);
    EXPECT_EQ(res.sigs[0].status, QEL_ERROR_INVALID_SIGNATURE);
    EXPECT_EQ(res.sigs[0].key_fpr, fpr);

    Outcome skip = verify(ffi, msg, with_flags(QEL_VERIFY_IGNORE_SIGS_ON_DECRYPT));
    EXPECT_EQ(skip.ret, QEL_SUCCESS);
    EXPECT_EQ(skip.out, changed);
    ASSERT_EQ(skip.sigs.size(), 1u);
    EXPECT_EQ(skip.sigs[0].status, QEL_ERROR_INVALID_SIGNATURE);

    Outcome dec = verify(ffi, msg, through_decrypt());
    EXPECT_EQ(dec.ret, QEL_SUCCESS);
    EXPECT_EQ(dec.out, changed);
}

// One signed message inside another: each signed layer reports its signatures when it
// finishes, and the results keep both reports, the inner layer's first.
TEST_F(VerifyByHand, NestedSignedLayersKeepEverySignature)
{
    bytes inner = home->gpg_ok({"--sign", "-u", fpr, "-z", "0", "--digest-algo", "SHA256"}, DATA);
    bytes outer = home->gpg_ok({"--sign", "-u", fpr, "-z", "0", "--digest-algo", "SHA512"}, DATA);
    auto  in = read_packets(inner, Framing::any);
    auto  out = read_packets(outer, Framing::any);
    ASSERT_EQ(in.size(), 3u);
    ASSERT_EQ(out.size(), 3u);
    bytes msg = cat({new_packet(4, out[0].body), new_packet(4, in[0].body), packet(11, in[1].body),
                     new_packet(2, in[2].body), new_packet(2, out[2].body)});
    Ffi ffi;
    ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS);
    Outcome res = verify(ffi, msg);
    ASSERT_EQ(res.sigs.size(), 2u);
    EXPECT_EQ(res.sigs[0].hash, "SHA256");
    EXPECT_EQ(res.sigs[0].status, QEL_SUCCESS);
    EXPECT_EQ(res.sigs[0].key_fpr, fpr);
    EXPECT_EQ(res.sigs[1].hash, "SHA512");
    EXPECT_EQ(res.sigs[1].key_fpr, fpr);
}

// A signature packet that does not parse reads as UNKNOWN_SIGNATURE, beside a good one.
TEST_F(VerifyByHand, UnparsableSignature)
{
    bytes good = home->gpg_ok({"--detach-sign", "-u", fpr}, DATA);
    auto  pkts = read_packets(good);
    ASSERT_EQ(pkts.size(), 1u);
    bytes broken_body = pkts[0].body;
    broken_body[0] = 9; // no such signature version
    bytes sigs = cat(good, packet(2, broken_body));

    Ffi ffi;
    ffi.load(pub, QEL_LOAD_SAVE_PUBLIC_KEYS);
    Outcome res = verify(ffi, sigs, detached(DATA));
    ASSERT_EQ(res.sigs.size(), 2u);
    EXPECT_EQ(res.sigs[0].status, QEL_SUCCESS);
    EXPECT_EQ(res.sigs[1].status, QEL_ERROR_UNKNOWN_SIGNATURE);
    EXPECT_EQ(verify(ffi, sigs, [] {
                  VerifyCall c = detached(DATA);
                  c.flags = QEL_VERIFY_REQUIRE_ALL_SIGS;
                  return c;
              }())
                .ret,
              QEL_ERROR_INVALID_SIGNATURE);
}

// A password packet of a cipher and an S2K hash that the name tables lack (the reader passes
// it on; it drops public-key packets of unknown algorithms itself): its names are refused, the
// rest is reported, and nothing decrypts.
TEST_F(VerifyByHand, PasswordRecipientOfUnknownAlgorithms)
{
    // Version 4, cipher 99, salted S2K (1) of hash 99, salt.
    bytes skesk = {4, 99, 1, 99, 1, 2, 3, 4, 5, 6, 7, 8};
    bytes msg = cat({packet(3, skesk), packet(18, cat({{1}, pseudo_random(60, 3)}))});

    Ffi ffi;
    ffi.password = "pw";
    Outcome res = verify(ffi, msg);
    EXPECT_EQ(res.ret, QEL_ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(res.out.empty());
    EXPECT_TRUE(res.recipients.empty());
    ASSERT_EQ(res.symencs.size(), 1u);
    EXPECT_EQ(res.symencs[0].cipher, "ERR");
    EXPECT_EQ(res.symencs[0].hash, "ERR");
    EXPECT_EQ(res.symencs[0].aead, "None");
    EXPECT_EQ(res.symencs[0].s2k_type, "Salted");
    EXPECT_EQ(res.symencs[0].iterations, 1u);
    EXPECT_FALSE(res.used_symenc);
    EXPECT_EQ(res.cipher, "unknown");
}

} // namespace
