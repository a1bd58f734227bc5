// Key packets: parsing of every version and tag, writing back, copies and the protection fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/exception.h"
#include "lib/key_material.h"
#include "packets/stream-key.h"
#include "packets/stream-packet.h"
#include "stream_key_util.h"
#include "support/log_capture.h"

using namespace keypkt_test;
using qel_test::LogCapture;

namespace {

// Builds key packets byte by byte, parses them into pgp_key_pkt_t and checks the fields, the log
// text on refusal and the bytes written back. The small builders below give the secret part in its
// clear, password-protected and AEAD forms, and the tests join them to a public part of the wanted
// version. Most secret data is plain filler, since parsing and writing keep it as stored; only
// decrypt_secret_key turns it into secret values in the key material. Lengths in the tables are
// therefore exact sums of the builders' sizes and must be changed together with them.
const bytes RSA_N = big_value(128, 1);

bytes
ed_secret_values()
{
    // A 32-byte number with its two-byte bit count makes 34 bytes, or 36 with the sum. The version
    // 5 counts in the tables below rest on these sizes.
    return mpi(big_value(32, 9));
}

// Secret part of an unprotected key: protection byte 0, the values and their sum.
bytes
clear_secret_part(const bytes &values)
{
    return cat({{0}, with_sum(values)});
}

// AES-128, iterated S2K with SHA-256, IV: 28 bytes.
bytes
protection_params()
{
    // Cipher 7, S2K specifier 3 and hash 8, then 8 bytes of salt, the coded iteration count and a
    // 16-byte IV: 3 + 8 + 1 + 16 = 28, the count that version 5 packets state for it.
    return cat({{7, 3, 8}, filler(8, 3), {96}, filler(16, 4)});
}

// Protection byte 254 and the parameters above.
bytes
protected_fields()
{
    return cat({{254}, protection_params()});
}

// AEAD protection fields: cipher, AEAD algorithm, iterated S2K with SHA-256, and a nonce of
// `iv_len` bytes.
bytes
aead_params(uint8_t cipher, uint8_t aead, size_t iv_len)
{
    // The size is 13 + iv_len, so a 16-byte nonce gives 29 bytes and a 15-byte one 28. Version 5
    // rows must state exactly that count.
    return cat({{cipher, aead, 3, 8}, filler(8, 12), {96}, filler(iv_len, 13)});
}

} // namespace

TEST(KeyPacketParse, RefusedPackets)
{
    const bytes ed = eddsa_pub(1);
    // Rows run roughly in the order in which the parser meets the fields: tag, version, public
    // part, protection, secret data. Each packet breaks one thing. For the version 5 secret count,
    // 36 covers values and sum and 34 the values alone, so 35 and 33 are refused. An S2K count of
    // 28 fits protection_params; 29 goes one byte past it, and 12 stops just before the IV.
    struct Case {
        const char * name;
        bytes        data;
        // Damaged contents give a format error. The last row differs: its header promises 16 bytes
        // but 2 follow, so the body cannot be read at all and the result is a read error.
        qel_result_t code;
        // Text that the log must contain, or null where only the result code is checked.
        const char * log;
    } cases[] = {
      {"user id tag", packet(13, {'a', 'b'}), QEL_ERROR_BAD_FORMAT, "wrong key packet tag: 13"},
      {"end of data", {}, QEL_ERROR_BAD_FORMAT, "wrong key packet tag: 0"},
      {"no header", {0x12, 0x00}, QEL_ERROR_BAD_FORMAT, "wrong key packet tag: -1"},
      {"empty body", packet(6, {}), QEL_ERROR_BAD_FORMAT, "unable to retrieve key packet version"},
      {"version 6", packet(6, cat({{6}, be32(1), {22}, ed})), QEL_ERROR_BAD_FORMAT,
       "wrong key packet version"},
      {"version 1", packet(6, cat({{1}, be32(1), {22}, ed})), QEL_ERROR_BAD_FORMAT,
       "wrong key packet version"},
      {"short time", packet(6, {4, 0, 0}), QEL_ERROR_BAD_FORMAT, nullptr},
      {"v3 without days", packet(6, {3, 0, 0, 0, 1, 0}), QEL_ERROR_BAD_FORMAT, nullptr},
      {"unknown algorithm", packet(6, v4_public(50, ed)), QEL_ERROR_BAD_FORMAT,
       "unknown key algorithm: 50"},
      {"v3 dsa", packet(6, v3_public(17, rsa_pub(RSA_N))), QEL_ERROR_BAD_FORMAT,
       "wrong v3 pk algorithm"},
      {"v5 without count", packet(6, {5, 0, 0, 0, 1, 22, 0, 0}), QEL_ERROR_BAD_FORMAT,
       "failed to get v5 octet count field"},
      {"v5 count one short", packet(6, cat({{5}, be32(1), {22}, be32(ed.size() - 1), ed})),
       QEL_ERROR_BAD_FORMAT, "v5 octet count mismatch"},
      {"broken material", packet(6, v4_public(22, bytes(ed.begin(), ed.end() - 1))),
       QEL_ERROR_BAD_FORMAT, nullptr},
      {"extra byte", packet(6, cat({v4_public(22, ed), {0}})), QEL_ERROR_BAD_FORMAT,
       "extra 1 bytes in key packet"},
      {"no protection byte", packet(5, v4_public(22, ed)), QEL_ERROR_BAD_FORMAT,
       "failed to read key protection"},
      {"v5 no s2k count", packet(5, cat({v5_public(22, ed), {0}})), QEL_ERROR_BAD_FORMAT,
       "failed to read v5 s2k len"},
      {"no symmetric alg", packet(5, cat({v4_public(22, ed), {254}})), QEL_ERROR_BAD_FORMAT,
       "failed to read key protection (symmetric alg)"},
      {"broken s2k", packet(5, cat({v4_public(22, ed), {254, 7, 3, 8, 1, 2}})),
       QEL_ERROR_BAD_FORMAT, "failed to read key protection (s2k)"},
      {"unknown s2k", packet(5, cat({v4_public(22, ed), {254, 7, 2, 8}})), QEL_ERROR_BAD_FORMAT,
       "failed to read key protection (s2k)"},
      {"cipher 0", packet(5, cat({v4_public(22, ed), {254, 0, 0, 2}, filler(40, 1)})),
       QEL_ERROR_BAD_FORMAT, "failed to read iv"},
      {"short iv", packet(5, cat({v4_public(22, ed), {254, 7, 0, 2}, filler(15, 1)})),
       QEL_ERROR_BAD_FORMAT, "failed to read iv"},
      {"legacy unknown cipher", packet(5, cat({v4_public(22, ed), {200}, filler(40, 1)})),
       QEL_ERROR_BAD_FORMAT, "failed to read iv"},
      {"v5 no secret count", packet(5, cat({v5_public(22, ed), {0, 0}, {0, 0}})),
       QEL_ERROR_BAD_FORMAT, "failed to read v5 secret fields length"},
      {"v5 secret count mismatch",
       packet(5, cat({v5_public(22, ed), {0, 0}, be32(35), with_sum(ed_secret_values())})),
       QEL_ERROR_BAD_FORMAT, "v5 secret fields length mismatch"},
      {"v5 secret count short of the values",
       packet(5, cat({v5_public(22, ed), {0, 0}, be32(33), with_sum(ed_secret_values())})),
       QEL_ERROR_BAD_FORMAT, "v5 secret fields length mismatch"},
      // Encrypted data is counted whole: its check value is encrypted with the values.
      {"v5 protected count without two bytes",
       packet(5, cat({v5_public(22, ed), {254, 28}, protection_params(), be32(52), filler(54, 1)})),
       QEL_ERROR_BAD_FORMAT, "v5 secret fields length mismatch"},
      // The protection fields must fill their count exactly, neither fewer nor more.
      {"v5 s2k count past the fields",
       packet(5, cat({v5_public(22, ed), {254, 29}, protection_params(), be32(54), filler(54, 1)})),
       QEL_ERROR_BAD_FORMAT, "v5 s2k fields length mismatch"},
      {"v5 s2k count short of the fields",
       packet(5, cat({v5_public(22, ed), {254, 12}, protection_params(), be32(54), filler(54, 1)})),
       QEL_ERROR_BAD_FORMAT, "v5 s2k fields length mismatch"},
      {"v5 unprotected with an s2k count",
       packet(5, cat({v5_public(22, ed), {0, 4}, be32(36), with_sum(ed_secret_values())})),
       QEL_ERROR_BAD_FORMAT, "v5 s2k fields length mismatch"},
      {"v5 aead fields past the end", packet(5, cat({v5_public(22, ed), {253, 40}, filler(20, 1)})),
       QEL_ERROR_BAD_FORMAT, "failed to read key protection"},
      {"v5 aead fields without aead byte",
       packet(5, cat({v5_public(22, ed), {253, 1, 9}, be32(4), filler(4, 1)})),
       QEL_ERROR_BAD_FORMAT, "failed to read key protection (symmetric alg)"},
      {"v5 aead secret count mismatch",
       packet(5, cat({v5_public(22, ed), {253, 29}, aead_params(9, 1, 16), be32(49),
                      filler(50, 1)})),
       QEL_ERROR_BAD_FORMAT, "v5 secret fields length mismatch"},
      {"v4 aead broken s2k", packet(5, cat({v4_public(22, ed), {253, 9, 1, 3, 8, 1, 2}})),
       QEL_ERROR_BAD_FORMAT, "failed to read key protection (s2k)"},
      {"v4 aead short iv", packet(5, cat({v4_public(22, ed), {253, 9, 1, 0, 8}, filler(15, 1)})),
       QEL_ERROR_BAD_FORMAT, "failed to read iv"},
      {"v4 aead unknown cipher",
       packet(5, cat({v4_public(22, ed), {253, 200, 1, 0, 8}, filler(40, 1)})),
       QEL_ERROR_BAD_FORMAT, "failed to read iv"},
      {"card serial of 17 bytes",
       packet(5, cat({v4_public(22, ed), {254, 9, 101, 2, 'G', 'N', 'U', 2, 17}, filler(17, 5)})),
       QEL_ERROR_BAD_FORMAT, nullptr},
      {"truncated packet", bytes{0xC6, 0x10, 4, 0}, QEL_ERROR_FILE_READ, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::MemorySource src(c.data);
        pgp_key_pkt_t     key;
        // Has to exist before the parse so that it catches the messages; a new one for each row
        // keeps the texts apart.
        LogCapture        log;
        EXPECT_EQ(key.parse(src.src()), c.code);
        std::string text = log.text();
        if (c.log) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
            // The message must also name the key packet source, so that a like-worded message from
            // another layer does not pass.
            EXPECT_NE(text.find("src/packets/stream-key"), std::string::npos) << text;
        }
        // A failed parse leaves nothing of the packet in the record.
        EXPECT_EQ(key.tag, PGP_PKT_RESERVED);
        EXPECT_FALSE(key.material);
        EXPECT_TRUE(key.sec_data.empty());
    }
}

TEST(KeyPacketParse, WrongTagConsumesNothing)
{
    bytes uid = packet(13, {'u', 's', 'e', 'r'});
    bytes key_pkt = packet(6, v4_public(22, eddsa_pub(2)));
    bytes data = cat({uid, key_pkt});

    qel::MemorySource src(data);
    pgp_key_pkt_t     key;
    EXPECT_EQ(key.parse(src.src()), QEL_ERROR_BAD_FORMAT);
    // The tag is only peeked at, so a caller can still hand the packet to the reader of its own
    // type.
    EXPECT_EQ(src.src().bytes_read, 0u);
    EXPECT_EQ(stream_pkt_type(src.src()), PGP_PKT_USER_ID);
    // A damaged key packet is consumed whole, so the next one can be read.
    bytes bad = packet(6, cat({{6}, be32(1), {22}, eddsa_pub(1)}));
    bytes data2 = cat({bad, key_pkt});
    qel::MemorySource src2(data2);
    EXPECT_EQ(key.parse(src2.src()), QEL_ERROR_BAD_FORMAT);
    // The same record is used again on purpose: a failed parse must not disturb the next one.
    EXPECT_EQ(key.parse(src2.src()), QEL_SUCCESS);
    EXPECT_EQ(key.tag, PGP_PKT_PUBLIC_KEY);
}

TEST(KeyPacketParse, FieldsOfEachVersion)
{
    const bytes ed = eddsa_pub(3);
    const bytes rsa = rsa_pub(RSA_N);
    struct Case {
        const char *     name;
        int              tag;
        bytes            body;
        pgp_version_t    version;
        pgp_pubkey_alg_t alg;
        uint16_t         days;
        // The fixed fields before the key material take 6 bytes in version 4 (version, time,
        // algorithm), 8 in versions 2 and 3 with the two-byte days, and 10 in version 5 with the
        // four-byte count. The secret part is never included, as the last row shows.
        size_t           pub_len; // bytes of pub_data
    } cases[] = {
      {"v4 eddsa", 6, v4_public(22, ed), PGP_V4, PGP_PKA_EDDSA, 0, 6 + ed.size()},
      {"v4 subkey", 14, v4_public(22, ed), PGP_V4, PGP_PKA_EDDSA, 0, 6 + ed.size()},
      {"v3 rsa", 6, v3_public(1, rsa, 365), PGP_V3, PGP_PKA_RSA, 365, 8 + rsa.size()},
      {"v3 rsa sign only", 6, v3_public(3, rsa, 7), PGP_V3, PGP_PKA_RSA_SIGN_ONLY, 7,
       8 + rsa.size()},
      {"v2 rsa", 6, cat({{2}, be32(7), be16(30), {1}, rsa}), PGP_V2, PGP_PKA_RSA, 30,
       8 + rsa.size()},
      {"v5 eddsa", 6, v5_public(22, ed), PGP_V5, PGP_PKA_EDDSA, 0, 10 + ed.size()},
      {"v5 secret eddsa", 5,
       cat({v5_public(22, ed), {0, 0}, be32(36), with_sum(ed_secret_values())}), PGP_V5,
       PGP_PKA_EDDSA, 0, 10 + ed.size()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp_key_pkt_t key = must_parse(packet(c.tag, c.body));
        EXPECT_EQ(key.tag, c.tag);
        EXPECT_EQ(key.version, c.version);
        EXPECT_EQ(key.alg, c.alg);
        EXPECT_EQ(key.v3_days, c.days);
        ASSERT_TRUE(key.material);
        EXPECT_EQ(key.material->alg(), c.alg);
        // Holds for the secret key row too: parsing leaves the secret values in sec_data, and only
        // decrypt_secret_key moves them into the material.
        EXPECT_FALSE(key.material->secret());
        EXPECT_EQ(key.pub_data, bytes(c.body.begin(), c.body.begin() + c.pub_len));
        if (c.version == PGP_V5) {
            EXPECT_EQ(key.v5_pub_len, ed.size());
        }
    }
}

TEST(KeyPacketParse, V5CountIsNotCheckedInSecretPackets)
{
    const bytes ed = eddsa_pub(4);
    // The public count is one too small. In a public packet this is refused as a mismatch; here
    // more fields follow the material, and the parser finds its end from the material itself.
    bytes       body = cat({{5}, be32(1), {22}, be32(ed.size() - 1), ed, {0, 0}, be32(36),
                      with_sum(ed_secret_values())});
    pgp_key_pkt_t key = must_parse(packet(5, body));
    // The count is kept as it was read, not corrected, while the secret part after it is still
    // found in the right place.
    EXPECT_EQ(key.v5_pub_len, ed.size() - 1);
    EXPECT_EQ(bytes(key.sec_data.begin(), key.sec_data.end()), with_sum(ed_secret_values()));
    EXPECT_EQ(key.v5_sec_len, 36u);
}

TEST(KeyPacketParse, V5SecretCountWithOrWithoutCheckBytes)
{
    // OpenPGP.js counts only the secret values of an unprotected key, the two-byte sum after
    // them not included; others count both. Either reads, and is written back as it came.
    const bytes ed = eddsa_pub(4);
    const bytes values = ed_secret_values();
    // Both packets hold the same bytes after the count, values and sum; only the count differs, 36
    // or 34. A parser that took 34 as the size of what remains would lose the sum.
    struct Case {
        const char *name;
        uint32_t    count;
        bool        values_only;
    } cases[] = {
      {"values and sum", static_cast<uint32_t>(values.size() + 2), false},
      {"values alone", static_cast<uint32_t>(values.size()), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes   pkt = packet(5, cat({v5_public(22, ed), {0, 0}, be32(c.count), with_sum(values)}));
        pgp_key_pkt_t key = must_parse(pkt);
        EXPECT_EQ(key.v5_sec_len, c.count);
        // The flag remembers which way of counting the packet used. Without it the writer could
        // not give back a count of 34 for 36 bytes of data.
        EXPECT_EQ(key.v5_sec_len_values_only, c.values_only);
        EXPECT_EQ(bytes(key.sec_data.begin(), key.sec_data.end()), with_sum(values));
        EXPECT_EQ(write_packet(key), pkt);
        pgp_key_pkt_t copy(key);
        // A copy must carry the flag as well, or the count would change once a key has been
        // copied.
        EXPECT_EQ(write_packet(copy), pkt);
        // An unprotected key needs no password, so null is accepted.
        ASSERT_EQ(decrypt_secret_key(&key, nullptr), QEL_SUCCESS);
        EXPECT_TRUE(key.material->secret());
        // Unlocking changes nothing of the stored form.
        EXPECT_EQ(write_packet(key), pkt);
    }
}

TEST(KeyPacketParse, AeadProtectionIsKeptAsRead)
{
    const bytes ed = eddsa_pub(14);
    const bytes enc = filler(50, 15); // the values, their sum and a 16-byte tag, encrypted
    // There is no version 4 row with an unknown S2K: version 4 has no count for the protection
    // fields, so their end cannot be found once the S2K is not understood.
    struct Case {
        const char *   name;
        pgp_version_t  version;
        // Kept in the record as one block, opaque, and written back from it. That is how a nonce
        // of 15 bytes, or an S2K that cannot be taken apart, survives unchanged.
        bytes          fields; // from the cipher byte to the end of the IV
        pgp_symm_alg_t symm;
        bool           s2k_known;
    } cases[] = {
      {"v5 eax", PGP_V5, aead_params(9, 1, 16), PGP_SA_AES_256, true},
      {"v5 ocb, nonce shorter than a block", PGP_V5, aead_params(7, 2, 15), PGP_SA_AES_128, true},
      // The count tells where the fields end, even for an S2K that is not known here.
      {"v5 unknown s2k", PGP_V5, cat({{9, 2, 4}, filler(30, 16)}), PGP_SA_AES_256, false},
      {"v4 eax", PGP_V4, aead_params(9, 1, 16), PGP_SA_AES_256, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes pub = c.version == PGP_V5 ? v5_public(22, ed) : v4_public(22, ed);
        // Version 5 puts a one-byte count before the protection fields and a four-byte count
        // before the encrypted data; version 4 has neither, and its data runs to the end of the
        // packet.
        bytes secret = c.version == PGP_V5 ?
                         cat({{253, static_cast<uint8_t>(c.fields.size())}, c.fields,
                              be32(static_cast<uint32_t>(enc.size())), enc}) :
                         cat({{253}, c.fields, enc});
        const bytes   pkt = packet(7, cat({pub, secret}));
        pgp_key_pkt_t key;
        {
            LogCapture log;
            ASSERT_EQ(qel_test::parse_packet(key, pkt), QEL_SUCCESS) << log.text();
        }
        const auto &prot = key.sec_protection;
        EXPECT_EQ(prot.s2k.usage, PGP_S2KU_AEAD);
        EXPECT_EQ(prot.opaque, c.fields);
        EXPECT_EQ(prot.symm_alg, c.symm);
        // With an unknown S2K only the cipher can be relied on, so specifier and hash are left
        // unchecked for that row.
        if (c.s2k_known) {
            EXPECT_EQ(prot.s2k.specifier, PGP_S2KS_ITERATED_AND_SALTED);
            EXPECT_EQ(prot.s2k.hash_alg, PGP_HASH_SHA256);
        }
        EXPECT_EQ(bytes(key.sec_data.begin(), key.sec_data.end()), enc);
        EXPECT_EQ(key.pub_data, pub);
        EXPECT_EQ(write_packet(key), pkt);
        pgp_key_pkt_t copy(key);
        EXPECT_EQ(write_packet(copy), pkt);

        // Only unlocking is refused, with or without a password, and nothing changes.
        for (const char *password : {"password", static_cast<const char *>(nullptr)}) {
            LogCapture log;
            EXPECT_EQ(decrypt_secret_key(&key, password), QEL_ERROR_NOT_SUPPORTED);
            std::string text = log.text();
            EXPECT_NE(text.find("unsupported secret key protection"), std::string::npos) << text;
            EXPECT_FALSE(key.material->secret());
        }
        EXPECT_EQ(write_packet(key), pkt);

        // The public copy has none of the protection.
        pgp_key_pkt_t pubkey(key, true);
        EXPECT_EQ(pubkey.tag, PGP_PKT_PUBLIC_SUBKEY);
        EXPECT_TRUE(pubkey.sec_protection.opaque.empty());
        EXPECT_EQ(write_packet(pubkey), packet(14, pub));
    }
}

TEST(KeyPacketParse, ProtectionFields)
{
    const bytes ed = eddsa_pub(5);
    const bytes enc = filler(54, 6);
    struct Case {
        const char *        name;
        bytes               secret; // everything after the public part
        // Not always the byte in the packet: in the legacy form that byte is the cipher itself. 9
        // is read as usage 255 with AES-256 and 3 as usage 255 with CAST5, both with a simple MD5
        // S2K.
        uint32_t            usage;
        pgp_symm_alg_t      symm;
        pgp_s2k_specifier_t spec;
        pgp_hash_alg_t      hash;
        // As long as the cipher's block: 16 bytes for AES, 8 for CAST5. It is empty for clear keys
        // and for the stub, which has no secret data either.
        bytes               iv;
        bytes               sec_data;
    } cases[] = {
      {"clear", clear_secret_part(ed_secret_values()), 0, PGP_SA_PLAINTEXT, PGP_S2KS_SIMPLE,
       PGP_HASH_UNKNOWN, {}, with_sum(ed_secret_values())},
      {"sha1 check", cat({protected_fields(), enc}), 254, PGP_SA_AES_128,
       PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256, filler(16, 4), enc},
      {"sum check salted", cat({{255, 3, 1, 2}, filler(8, 1), filler(8, 2), enc}), 255,
       PGP_SA_CAST5, PGP_S2KS_SALTED, PGP_HASH_SHA1, filler(8, 2), enc},
      {"legacy aes256", cat({{9}, filler(16, 7), enc}), 255, PGP_SA_AES_256, PGP_S2KS_SIMPLE,
       PGP_HASH_MD5, filler(16, 7), enc},
      {"legacy cast5", cat({{3}, filler(8, 7), enc}), 255, PGP_SA_CAST5, PGP_S2KS_SIMPLE,
       PGP_HASH_MD5, filler(8, 7), enc},
      {"gnu stub", {254, 9, 101, 2, 'G', 'N', 'U', 1}, 254, PGP_SA_AES_256,
       PGP_S2KS_EXPERIMENTAL, PGP_HASH_SHA1, {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp_key_pkt_t key = must_parse(packet(7, cat({v4_public(22, ed), c.secret})));
        const auto &  prot = key.sec_protection;
        EXPECT_EQ(prot.s2k.usage, c.usage);
        // Expected in every row, also for the clear key and the stub, so the mode alone does not
        // tell whether a key is protected; usage does.
        EXPECT_EQ(prot.cipher_mode, PGP_CIPHER_MODE_CFB);
        EXPECT_EQ(prot.symm_alg, c.symm);
        EXPECT_EQ(prot.s2k.specifier, c.spec);
        EXPECT_EQ(prot.s2k.hash_alg, c.hash);
        // Only as many bytes as the row gives are compared, so an empty IV checks nothing of the
        // array.
        EXPECT_EQ(bytes(prot.iv, prot.iv + c.iv.size()), c.iv);
        EXPECT_EQ(bytes(key.sec_data.begin(), key.sec_data.end()), c.sec_data);
    }
}

TEST(KeyPacketWrite, RoundTripIsByteIdentical)
{
    const bytes ed = eddsa_pub(6);
    const bytes rsa = rsa_pub(RSA_N);
    const bytes enc = filler(54, 8);
    // Legacy protection is left out because it is written in another form, which the next test
    // covers. The unknown experimental row has bytes with no meaning here that must still come
    // back, and the 512-byte modulus takes the last body well past the 191 bytes that a one-byte
    // length can state.
    struct Case {
        const char *name;
        bytes       pkt;
    } cases[] = {
      {"v4 public", packet(6, v4_public(22, ed))},
      {"v4 public subkey", packet(14, v4_public(1, rsa))},
      {"v3 public", packet(6, v3_public(1, rsa, 10))},
      {"v2 public", packet(6, cat({{2}, be32(7), be16(30), {1}, rsa}))},
      {"v5 public", packet(6, v5_public(22, ed))},
      {"v4 clear secret",
       packet(5, cat({v4_public(22, ed), clear_secret_part(ed_secret_values())}))},
      {"v4 protected subkey", packet(7, cat({v4_public(22, ed), protected_fields(), enc}))},
      {"v4 salted sum", packet(5, cat({v4_public(22, ed), {255, 3, 1, 2}, filler(8, 1),
                                       filler(8, 2), enc}))},
      {"v4 gnu stub", packet(5, cat({v4_public(22, ed), {254, 9, 101, 2, 'G', 'N', 'U', 1}}))},
      {"v4 card stub", packet(5, cat({v4_public(22, ed), {254, 9, 101, 2, 'G', 'N', 'U', 2, 16},
                                      filler(16, 9)}))},
      {"v4 card stub short serial",
       packet(5, cat({v4_public(22, ed), {254, 9, 101, 2, 'G', 'N', 'U', 2, 4}, filler(4, 9)}))},
      {"v4 unknown experimental",
       packet(5, cat({v4_public(22, ed), {254, 9, 101, 2, 'X', 'Y', 'Z', 1, 2}}))},
      {"v5 clear secret",
       packet(5, cat({v5_public(22, ed), {0, 0}, be32(36), with_sum(ed_secret_values())}))},
      {"v5 protected",
       packet(7, cat({v5_public(22, ed), {254, 28}, protection_params(), be32(54), enc}))},
      {"v3 legacy-free secret", packet(5, cat({v3_public(1, rsa, 1), {255, 3, 0, 1},
                                               filler(8, 3), filler(300, 4)}))},
      {"large body", packet(6, v4_public(1, rsa_pub(big_value(512, 2))))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp_key_pkt_t key = must_parse(c.pkt);
        EXPECT_EQ(write_packet(key), c.pkt);
    }
}

TEST(KeyPacketWrite, LegacyProtectionComesOutAsS2K)
{
    const bytes   ed = eddsa_pub(7);
    const bytes   iv = filler(16, 10);
    const bytes   enc = filler(54, 11);
    pgp_key_pkt_t key = must_parse(packet(5, cat({v4_public(22, ed), {9}, iv, enc})));
    // The single cipher byte 9 becomes four bytes: usage 255, cipher 9, specifier 0 for a simple
    // S2K and hash 1 for MD5. IV and data stay as they were, so the packet is three bytes longer
    // but means the same.
    EXPECT_EQ(write_packet(key),
              packet(5, cat({v4_public(22, ed), {255, 9, 0x00, 0x01}, iv, enc})));
}

TEST(KeyPacketWrite, BuildsPublicPartOfVersion4)
{
    const bytes   body = v4_public(22, eddsa_pub(8), 0x61234567);
    pgp_key_pkt_t key = must_parse(packet(14, body));
    // With pub_data gone, the writer has to build the public part from version, creation time,
    // algorithm and material, and it stores the result in pub_data again.
    key.pub_data.clear();
    EXPECT_EQ(write_packet(key), packet(14, body));
    EXPECT_EQ(key.pub_data, body);

    // Other versions keep only what was read.
    for (auto ver : {PGP_V2, PGP_V3, PGP_V5, PGP_V6}) {
        SCOPED_TRACE(ver);
        key.pub_data.clear();
        key.version = ver;
        try {
            LogCapture log;
            // The temporary sink lives until the end of this statement, which is long enough for
            // the write.
            key.write(qel::MemoryDest().dst());
            ADD_FAILURE() << "no exception";
        } catch (const qel::qel_exception &e) {
            EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
        }
    }
}

TEST(KeyPacketWrite, RefusedRecords)
{
    const bytes ed = eddsa_pub(9);
    struct Case {
        const char *name;
        bytes       pkt;
        // Spoils one field of a record that parsed well, so each refusal comes from that field. A
        // plain function pointer is enough because the lambdas capture nothing.
        void (*change)(pgp_key_pkt_t &);
        const char *log;
    } cases[] = {
      {"user id tag", packet(6, v4_public(22, ed)),
       [](pgp_key_pkt_t &k) { k.tag = PGP_PKT_USER_ID; }, "wrong key tag"},
      {"no secret data", packet(5, cat({v4_public(22, ed), clear_secret_part(ed_secret_values())})),
       [](pgp_key_pkt_t &k) { k.sec_data.clear(); }, "secret key data is not populated"},
      {"unknown usage", packet(5, cat({v4_public(22, ed), clear_secret_part(ed_secret_values())})),
       [](pgp_key_pkt_t &k) { k.sec_protection.s2k.usage = static_cast<pgp_s2k_usage_t>(7); },
       "wrong s2k usage"},
      {"unknown cipher",
       packet(5, cat({v4_public(22, ed), protected_fields(), filler(54, 1)})),
       [](pgp_key_pkt_t &k) { k.sec_protection.symm_alg = PGP_SA_PLAINTEXT; },
       "wrong block size"},
      {"unknown s2k", packet(5, cat({v4_public(22, ed), protected_fields(), filler(54, 1)})),
       [](pgp_key_pkt_t &k) {
           k.sec_protection.s2k.specifier = static_cast<pgp_s2k_specifier_t>(2);
       },
       "unknown s2k specifier"},
      {"card serial too long",
       packet(5, cat({v4_public(22, ed), {254, 9, 101, 2, 'G', 'N', 'U', 2, 16}, filler(16, 9)})),
       [](pgp_key_pkt_t &k) { k.sec_protection.s2k.gpg_serial_len = 17; },
       "wrong card serial length"},
    };
    for (const auto &c : cases) {
        // The changed values are ones the parser would not have produced from these packets: a
        // usage of 7, a protected key whose cipher has no block size, specifier 2, or a card
        // serial of 17 bytes where 16 is the most.
        SCOPED_TRACE(c.name);
        pgp_key_pkt_t key = must_parse(c.pkt);
        c.change(key);
        qel::MemoryDest dst;
        LogCapture      log;
        try {
            key.write(dst.dst());
            ADD_FAILURE() << "no exception";
        } catch (const qel::qel_exception &e) {
            EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
        }
        EXPECT_NE(log.text().find(c.log), std::string::npos);
        // The checks must all come before the first output: a refused key may not leave half a
        // packet in the sink.
        EXPECT_EQ(dst.writeb(), 0u);
    }
}

TEST(KeyPacketCopy, PublicOnlyDropsTheSecretPart)
{
    const bytes ed = eddsa_pub(10);
    struct Case {
        int   tag;
        int   pub_tag;
        bytes secret;
    } cases[] = {
      {5, 6, clear_secret_part(ed_secret_values())},
      {7, 14, clear_secret_part(ed_secret_values())},
      {7, 14, cat({protected_fields(), filler(54, 2)})},
      {6, 6, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        pgp_key_pkt_t src = must_parse(packet(c.tag, cat({v4_public(22, ed), c.secret})));
        // Clear keys are unlocked first, so that the source's material really holds secret values
        // and the copy has something to drop. The protected row stays locked, and the public row
        // has nothing to unlock.
        if (src.sec_protection.s2k.usage == PGP_S2KU_NONE && is_secret_key_pkt(c.tag)) {
            ASSERT_EQ(decrypt_secret_key(&src, nullptr), QEL_SUCCESS);
            ASSERT_TRUE(src.material->secret());
        }

        pgp_key_pkt_t pub(src, true);
        EXPECT_EQ(pub.tag, c.pub_tag);
        EXPECT_EQ(pub.version, src.version);
        EXPECT_EQ(pub.creation_time, src.creation_time);
        EXPECT_EQ(pub.pub_data, src.pub_data);
        ASSERT_TRUE(pub.material);
        // The material must be an object of its own; if it were shared, dropping the secret values
        // from the copy would take them from the source as well.
        EXPECT_NE(pub.material.get(), src.material.get());
        EXPECT_FALSE(pub.material->secret());
        EXPECT_TRUE(pub.sec_data.empty());
        EXPECT_EQ(pub.sec_protection.s2k.usage, PGP_S2KU_NONE);
        EXPECT_EQ(pub.sec_protection.symm_alg, PGP_SA_PLAINTEXT);
        // The protection fields return to their defaults, mode included, whereas a parsed clear
        // key has the CFB mode set.
        EXPECT_EQ(pub.sec_protection.cipher_mode, PGP_CIPHER_MODE_NONE);
        EXPECT_EQ(bytes(pub.sec_protection.iv, pub.sec_protection.iv + 16), bytes(16, 0));
        EXPECT_EQ(write_packet(pub), packet(c.pub_tag, v4_public(22, ed)));
        // The source keeps its secret values.
        EXPECT_EQ(src.material->secret(), is_secret_key_pkt(c.tag) && c.secret[0] == 0);
    }
}

TEST(KeyPacketCopy, FullCopiesAndAssignments)
{
    const bytes ed = eddsa_pub(11);
    const bytes pkt = packet(7, cat({v5_public(22, ed), {254, 28}, protection_params(), be32(54),
                                     filler(54, 3)}));
    pgp_key_pkt_t src = must_parse(pkt);

    // Compares against src and pkt by reference, so src must stay unchanged through the whole
    // test. The final write covers the fields not named here, as the packet has to come back byte
    // for byte.
    auto check = [&](pgp_key_pkt_t &copy) {
        EXPECT_EQ(copy.tag, PGP_PKT_SECRET_SUBKEY);
        EXPECT_EQ(copy.sec_data, src.sec_data);
        EXPECT_EQ(copy.v5_s2k_len, 28);
        EXPECT_EQ(copy.v5_sec_len, 54u);
        EXPECT_EQ(std::memcmp(copy.sec_protection.s2k.salt, src.sec_protection.s2k.salt, 8), 0);
        EXPECT_EQ(std::memcmp(copy.sec_protection.iv, src.sec_protection.iv, 16), 0);
        EXPECT_EQ(write_packet(copy), pkt);
    };
    pgp_key_pkt_t copy(src);
    check(copy);
    EXPECT_NE(copy.material.get(), src.material.get());

    // Starts as a version 4 public key with other material, so any field the assignment forgot
    // would show up as a leftover.
    pgp_key_pkt_t assigned = must_parse(packet(6, v4_public(22, eddsa_pub(1))));
    assigned = src;
    check(assigned);
    EXPECT_NE(assigned.material.get(), src.material.get());

    pgp_key_pkt_t moved;
    // From here on copy is moved from and not used again; the same goes for moved after the next
    // construction. Each check therefore looks at the newest holder of the data.
    moved = std::move(copy);
    check(moved);
    pgp_key_pkt_t constructed(std::move(moved));
    check(constructed);

    // The experimental bytes of an unknown S2K travel with a copy.
    pgp_key_pkt_t exp = must_parse(
      packet(5, cat({v4_public(22, ed), {254, 9, 101, 2, 'X', 'Y', 'Z', 1, 2}})));
    pgp_key_pkt_t exp_copy(exp);
    // Comparing the two outputs is enough, since the round-trip test already shows that this
    // packet is written back as it was read.
    EXPECT_EQ(write_packet(exp_copy), write_packet(exp));
}
