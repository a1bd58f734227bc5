// Session-key and one-pass signature packets against GnuPG: the packets of messages that gpg
// encrypts and signs are read with the fields `gpg --list-packets` shows, written back byte for
// byte, and the messages rebuilt from our packets are decrypted and verified by gpg again.
// Password packets give the session key that gpg reports; a version 5 password packet that we
// build is listed by gpg with the fields we put in.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/crypto/rng.h"
#include "lib/crypto/s2k.h"
#include "lib/crypto/symmetric.h"
#include "lib/enc_material.h"
#include "packets/stream-sesskey.h"
#include "packets/stream_test_util.h"
#include "support/framed_packets.h"
#include "support/gnupg_home.h"
#include "support/pgp_packets.h"

using namespace stream_test;
using qel_test::GnupgHome;
using qel_test::new_packet;
using qel_test::read_file;
using qel_test::unhex;
using qel_test::write_packet;
using qel_test::write_file;

namespace {

const bytes PLAIN = qel_test::to_bytes("a message of a few words\n");

// The raw form is fed to the parsers with the header gpg chose. The body is kept apart because our
// writer uses its own header, so a written packet is compared with the body framed anew.
struct RawPacket {
    int   tag;
    bytes raw;  // header and body as gpg wrote them
    bytes body;
};

// The leading session-key and one-pass packets of a message, and everything after them.
struct Split {
    // In message order, which is also the order of gpg's listing, so index i means the same packet
    // in both.
    std::vector<RawPacket> head;
    bytes                  rest;
};

// Stops at the first packet of another kind, normally the encrypted data or the literal data, and
// takes the remainder unread. The head packets followed by rest give the whole message, which lets
// the tests swap single packets and join it again.
Split
split(const bytes &msg)
{
    Split        out;
    pgp_source_t src{};
    EXPECT_EQ(init_mem_src(&src, msg.data(), msg.size(), false), QEL_SUCCESS);
    while (true) {
        int tag = stream_pkt_type(src);
        if ((tag != PGP_PKT_PK_SESSION_KEY) && (tag != PGP_PKT_SK_SESSION_KEY) &&
            (tag != PGP_PKT_ONE_PASS_SIG)) {
            break;
        }
        // Taken after the look at the tag, which leaves the header in the stream, so the slice
        // from here covers header and body.
        size_t            start = src.bytes_read;
        pgp_packet_body_t body(PGP_PKT_RESERVED);
        // A nonzero result is an error. The helper returns a value, so it cannot use ASSERT; it
        // records the failure and leaves the loop to avoid going round again on a broken stream.
        if (body.read(src)) {
            ADD_FAILURE() << "cannot frame packet at " << start;
            break;
        }
        out.head.push_back({tag, bytes(msg.begin() + start, msg.begin() + src.bytes_read),
                            bytes(body.data(), body.data() + body.size())});
    }
    // The read position has to be used before the source is closed.
    out.rest.assign(msg.begin() + src.bytes_read, msg.end());
    src.close();
    return out;
}

template <typename T>
qel_result_t
parse_raw(T &rec, const bytes &raw)
{
    // The buffer holds exactly one packet, so the end-of-stream check shows that the parser took
    // the header and the body in full. The checks here are EXPECT, which lets the source be closed
    // and the code be returned even after a failure.
    pgp_source_t src{};
    EXPECT_EQ(init_mem_src(&src, raw.data(), raw.size(), false), QEL_SUCCESS);
    qel_result_t res = rec.parse(src);
    EXPECT_TRUE(src.eof()) << "packet not consumed";
    src.close();
    return res;
}

std::string
hex_upper(const uint8_t *data, size_t len)
{
    // Uppercase, because gpg prints key IDs, salts and session keys that way and the tests compare
    // text.
    return qel::bin_to_hex(data, len, qel::HexFormat::Uppercase);
}

// The packet lines of `gpg --list-packets`, one text per packet (the ":..." line and the
// indented lines under it).
std::vector<std::string>
listed(const GnupgHome &home, const std::string &path)
{
    // The exit status is left aside; callers check that the lines they need are there before they
    // index into them.
    auto                     res = home.gpg({"--list-packets", path});
    std::vector<std::string> out;
    std::istringstream       in(res.text());
    std::string              line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == ':') {
            out.push_back(line);
        } else if (!line.empty() && line[0] == '\t' && !out.empty()) {
            // The tab and the line break are kept, and the tests that compare a whole entry count
            // on both. An indented line before the first packet line has no entry to join and is
            // dropped, as are lines of other forms.
            out.back() += "\n" + line;
        }
    }
    return out;
}

// "algo:HEX" as gpg --show-session-key reports it.
std::string
gpg_session_key(const GnupgHome &home, const std::string &path)
{
    // The plaintext goes to standard output through "-o -", while the session key is reported on
    // the error stream, which is why the search runs over err. The match keeps iterators into that
    // string, so the result has to stay in a named variable until the group is copied out.
    auto        res = home.gpg({"--show-session-key", "-o", "-", "-d", path});
    std::smatch m;
    std::regex  re("session key: '([0-9]+:[0-9A-F]+)'");
    if (!std::regex_search(res.err, m, re)) {
        ADD_FAILURE() << "no session key: " << res.err;
        return "";
    }
    return m[1];
}

// Used to label the trace of a case with its gpg options.
std::string
join(const std::vector<std::string> &args)
{
    std::string out;
    for (const auto &a : args) {
        out += a + " ";
    }
    return out;
}

// Subkey fingerprints end with their key ID.
std::string
keyid_of(const std::string &fpr)
{
    // 16 hex digits are the eight bytes of the key ID. A shorter string would wrap the subtraction
    // and make substr throw.
    return fpr.substr(fpr.size() - 16);
}

std::string
make_key(GnupgHome &home, const std::string &uid, const std::string &primary,
         const std::string &sub)
{
    // The primary key can certify and sign but not encrypt, so encryption needs the subkey. An
    // empty sub leaves the primary key alone, which is enough for the signing tests. In the
    // fingerprint list the primary key comes at 0 and the subkey at 1.
    std::string fpr = home.gen_key(uid, primary, "cert,sign");
    if (!sub.empty()) {
        home.gpg_ok({"--quick-add-key", fpr, sub, "encr", "never"});
    }
    return fpr;
}

TEST(SesskeyGnupg, PublicKeyPacketsOfGpgMessages)
{
    GnupgHome home;
    make_key(home, "rsa <rsa@qel.test>", "rsa2048", "rsa2048");
    make_key(home, "cv <cv@qel.test>", "ed25519", "cv25519");
    // Messages are encrypted to the subkey, so its ID is the one the packet names, not the ID of
    // the primary key.
    std::string rsa_sub = keyid_of(home.fingerprints("rsa@qel.test").at(1));
    std::string cv_sub = keyid_of(home.fingerprints("cv@qel.test").at(1));

    write_file(home.file("plain"), PLAIN);
    struct Case {
        std::vector<std::string>                 args;
        std::vector<std::pair<int, std::string>> recipients; // algorithm, key ID
    };
    const std::vector<Case> cases = {
        {{"-r", "rsa@qel.test"}, {{PGP_PKA_RSA, rsa_sub}}},
        {{"-r", "cv@qel.test"}, {{PGP_PKA_ECDH, cv_sub}}},
        {{"-r", "rsa@qel.test", "-r", "cv@qel.test"},
         {{PGP_PKA_RSA, rsa_sub}, {PGP_PKA_ECDH, cv_sub}}},
        // A hidden recipient stands with an all-zero key ID.
        {{"-R", "cv@qel.test"}, {{PGP_PKA_ECDH, "0000000000000000"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(join(c.args));
        std::vector<std::string> args = {"--trust-model", "always", "-o", home.file("msg"), "-e"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(home.file("plain"));
        home.gpg_ok(args);
        bytes msg = read_file(home.file("msg"));
        Split parts = split(msg);
        auto  lines = listed(home, home.file("msg"));

        // A multiset, so the recipients are compared without relying on the order in which gpg
        // writes their packets, while a duplicate would still count.
        std::multiset<std::pair<int, std::string>> seen;
        bytes                                      rebuilt;
        ASSERT_EQ(parts.head.size(), c.recipients.size());
        for (size_t i = 0; i < parts.head.size(); i++) {
            const auto &pkt = parts.head[i];
            ASSERT_EQ(pkt.tag, PGP_PKT_PK_SESSION_KEY);
            pgp_pk_sesskey_t pkesk;
            // The packet is parsed as gpg framed it, header included.
            ASSERT_EQ(parse_raw(pkesk, pkt.raw), QEL_SUCCESS);
            std::string keyid = hex_upper(pkesk.key_id.data(), pkesk.key_id.size());
            seen.insert({pkesk.alg, keyid});
            ASSERT_LT(i, lines.size());
            // The text is built from the parsed fields, so a match means that our parser and gpg
            // read the same values out of this packet.
            EXPECT_NE(lines[i].find(":pubkey enc packet: version 3, algo " +
                                    std::to_string(pkesk.alg) + ", keyid " + keyid),
                      std::string::npos)
              << lines[i];

            auto mat = pkesk.parse_material();
            ASSERT_TRUE(mat);
            if (pkesk.alg == PGP_PKA_RSA) {
                EXPECT_TRUE(dynamic_cast<pgp::RSAEncMaterial *>(mat.get()));
            } else {
                auto ecdh = dynamic_cast<pgp::ECDHEncMaterial *>(mat.get());
                ASSERT_TRUE(ecdh);
                EXPECT_EQ(ecdh->enc.p.size(), 33u); // 0x40 and the X25519 point
            }
            bytes ours = write_packet(pkesk);
            // Compared with gpg's body under a new-format header and not with the raw bytes, since
            // gpg may have used the old header format for the same body.
            EXPECT_EQ(ours, new_packet(PGP_PKT_PK_SESSION_KEY, pkt.body));
            rebuilt.insert(rebuilt.end(), ours.begin(), ours.end());
        }
        using Recipients = std::multiset<std::pair<int, std::string>>;
        // Checks the fields against the keys that were asked for; the listing alone could not show
        // that the right recipients were addressed.
        EXPECT_EQ(seen, Recipients(c.recipients.begin(), c.recipients.end()));

        // gpg takes the message with our packets in place of its own.
        rebuilt.insert(rebuilt.end(), parts.rest.begin(), parts.rest.end());
        write_file(home.file("rebuilt"), rebuilt);
        EXPECT_EQ(home.gpg_ok({"-o", "-", "-d", home.file("rebuilt")}), PLAIN);
    }
}

// KEK of a password packet, then the session key as "algo:HEX".
std::string
session_key_of(const pgp_sk_sesskey_t &skesk, const char *password)
{
    // A cipher without a known key size gives 0 and ends in the failure below.
    size_t            keylen = pgp_key_size(skesk.alg);
    qel::secure_bytes kek(keylen);
    if (!keylen || !pgp_s2k_derive_key(&skesk.s2k, password, kek.data(), keylen)) {
        ADD_FAILURE() << "no key derived";
        return "";
    }
    // Without an encrypted key the derived key is itself the session key, and its cipher is the
    // one named in the packet.
    if (!skesk.enckeylen) {
        return std::to_string(skesk.alg) + ":" + hex_upper(kek.data(), kek.size());
    }
    // Version 4: the cipher byte and the key, CFB with a zero IV under the KEK.
    qel::secure_bytes sesskey(skesk.enckey, skesk.enckey + skesk.enckeylen);
    // Decryption runs in place on a copy, so the record keeps its encrypted bytes and the caller
    // can still write it back and compare.
    pgp_crypt_t       crypt{};
    EXPECT_TRUE(pgp_cipher_cfb_start(&crypt, skesk.alg, kek.data(), nullptr));
    pgp_cipher_cfb_decrypt(&crypt, sesskey.data(), sesskey.data(), sesskey.size());
    pgp_cipher_cfb_finish(&crypt);
    // The first decrypted byte names the cipher and the others are the key: 33 bytes starting with
    // 09 become "9:" and 64 hex digits. The subtraction is fine because an empty encrypted key has
    // already returned above.
    return std::to_string(sesskey[0]) + ":" + hex_upper(sesskey.data() + 1, sesskey.size() - 1);
}

void
check_password_message(const GnupgHome &home, const std::string &path, size_t pkesks,
                       int cipher, int spec, int hash, size_t esklen, const std::string &count)
{
    // Expects pkesks public-key packets and one password packet at the head of the message. The
    // esklen is 0 when the password gives the session key directly, and an empty count skips the
    // check of the listed iteration count. A failed ASSERT returns to the caller, which goes on
    // with its next case.
    bytes msg = read_file(path);
    Split parts = split(msg);
    ASSERT_EQ(parts.head.size(), pkesks + 1);
    auto lines = listed(home, path);

    bytes rebuilt;
    for (size_t i = 0; i < parts.head.size(); i++) {
        const auto &pkt = parts.head[i];
        if (pkt.tag == PGP_PKT_PK_SESSION_KEY) {
            // Public-key packets pass through exactly as gpg wrote them, so our password packet is
            // the one thing that changed in the rebuilt message.
            rebuilt.insert(rebuilt.end(), pkt.raw.begin(), pkt.raw.end());
            continue;
        }
        ASSERT_EQ(pkt.tag, PGP_PKT_SK_SESSION_KEY);
        pgp_sk_sesskey_t skesk;
        ASSERT_EQ(parse_raw(skesk, pkt.raw), QEL_SUCCESS);
        EXPECT_EQ(skesk.version, PGP_V4);
        EXPECT_EQ(skesk.alg, cipher);
        EXPECT_EQ(skesk.s2k.specifier, spec);
        EXPECT_EQ(skesk.s2k.hash_alg, hash);
        EXPECT_EQ(skesk.enckeylen, esklen);

        ASSERT_LT(i, lines.size());
        const std::string &line = lines[i];
        // The uneven spacing in "aead 0,s2k" is gpg's own and has to stay for the comparison to
        // match.
        std::string        head = ":symkey enc packet: version 4, cipher " + std::to_string(cipher) +
                           ", aead 0,s2k " + std::to_string(spec) + ", hash " +
                           std::to_string(hash);
        // A prefix test, since the salt and other details follow the hash on gpg's side.
        EXPECT_EQ(line.rfind(head, 0), 0u) << line;
        // The simple specifier has no salt to list.
        if (spec != PGP_S2KS_SIMPLE) {
            EXPECT_NE(line.find("salt " + hex_upper(skesk.s2k.salt, 8)), std::string::npos)
              << line;
        }
        if (!count.empty()) {
            EXPECT_NE(line.find("count " + count), std::string::npos) << line;
        }

        // Ties the parsed fields together: a wrong salt, hash, count or cipher would derive
        // another key than gpg does from the same passphrase.
        EXPECT_EQ(session_key_of(skesk, home.passphrase.c_str()), gpg_session_key(home, path));
        bytes ours = write_packet(skesk);
        EXPECT_EQ(ours, new_packet(PGP_PKT_SK_SESSION_KEY, pkt.body));
        rebuilt.insert(rebuilt.end(), ours.begin(), ours.end());
    }
    rebuilt.insert(rebuilt.end(), parts.rest.begin(), parts.rest.end());
    write_file(home.file("rebuilt"), rebuilt);
    // The decrypted text must equal the input, so gpg has accepted the joined message as a whole.
    EXPECT_EQ(home.gpg_ok({"-o", "-", "-d", home.file("rebuilt")}), PLAIN);
}

TEST(SesskeyGnupg, PasswordPacketsGiveGpgsSessionKey)
{
    GnupgHome home;
    write_file(home.file("plain"), PLAIN);
    struct Case {
        std::vector<std::string> args;
        int                      cipher;
        int                      spec;
        int                      hash;
        // The coded byte c stands for (16 + low four bits) << (high four bits + 6). So 96 = 0x60
        // gives 16 << 12 = 65536, and 255 gives 31 << 21 = 65011712, the largest. A request for
        // 1000000 has no exact code: 0x9E gives 983040, too few, so gpg rounds up to 0x9F = 159,
        // which is 31 << 15 = 1015808.
        std::string              count; // as gpg lists it, for iterated specifiers
    };
    // gpg 2.2 carries no encrypted key for a password alone: the derived key is the session key.
    const std::vector<Case> cases = {
        {{"--s2k-mode", "0"}, PGP_SA_AES_256, PGP_S2KS_SIMPLE, PGP_HASH_SHA1, ""},
        {{"--s2k-mode", "1", "--s2k-digest-algo", "SHA256"}, PGP_SA_AES_256, PGP_S2KS_SALTED,
         PGP_HASH_SHA256, ""},
        {{"--s2k-mode", "3", "--s2k-count", "65536", "--s2k-cipher-algo", "CAMELLIA128"},
         PGP_SA_CAMELLIA_128, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA1, "65536 (96)"},
        {{"--s2k-mode", "3", "--s2k-count", "65011712", "--s2k-digest-algo", "SHA512",
          "--s2k-cipher-algo", "AES128"},
         PGP_SA_AES_128, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA512, "65011712 (255)"},
        // The strict mode falls back to 3DES and its 24-byte key.
        {{"--rfc4880", "--s2k-mode", "0"}, PGP_SA_TRIPLEDES, PGP_S2KS_SIMPLE, PGP_HASH_SHA1, ""},
        {{"--rfc4880", "--s2k-mode", "1"}, PGP_SA_TRIPLEDES, PGP_S2KS_SALTED, PGP_HASH_SHA1, ""},
        {{"--rfc4880", "--s2k-mode", "3", "--s2k-count", "1000000"}, PGP_SA_TRIPLEDES,
         PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA1, "1015808 (159)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(join(c.args));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", home.file("msg"), "-c", home.file("plain")});
        home.gpg_ok(args);
        // No public-key packets and no encrypted key: the message starts with a single password
        // packet, and the derived key is used directly.
        check_password_message(home, home.file("msg"), 0, c.cipher, c.spec, c.hash, 0, c.count);
    }
}

TEST(SesskeyGnupg, PasswordPacketWithEncryptedKey)
{
    // A password next to a recipient key makes gpg encrypt a random session key under the
    // password: the cipher byte and 32 key bytes.
    GnupgHome home;
    make_key(home, "cv <cv@qel.test>", "ed25519", "cv25519");
    write_file(home.file("plain"), PLAIN);
    struct Case {
        std::vector<std::string> args;
        int                      spec;
        int                      hash;
    };
    const std::vector<Case> cases = {
        {{"--s2k-mode", "1"}, PGP_S2KS_SALTED, PGP_HASH_SHA1},
        {{"--s2k-mode", "3", "--s2k-digest-algo", "SHA256", "--s2k-count", "65536"},
         PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(join(c.args));
        std::vector<std::string> args = c.args;
        // Both -c and -e are given, so the message opens with a public-key packet as well as the
        // password packet. The cipher is fixed to AES256 because the length of the encrypted key
        // depends on it: 1 + 32 = 33 bytes.
        args.insert(args.end(), {"--trust-model", "always", "--cipher-algo", "AES256", "-o",
                                 home.file("msg"), "-c", "-e", "-r", "cv@qel.test",
                                 home.file("plain")});
        home.gpg_ok(args);
        // The listed count is not compared here. A wrong count would still be noticed, since the
        // derived key would not decrypt the session key that gpg reports.
        check_password_message(home, home.file("msg"), 1, PGP_SA_AES_256, c.spec, c.hash, 33,
                               "");
    }
}

TEST(SesskeyGnupg, Version5PasswordPacketListedByGpg)
{
    GnupgHome home;
    struct Case {
        pgp_aead_alg_t aalg;
        // Serves as the size of the session key and of the key derived from the password alike, so
        // the cipher is chosen to match it: 32 for AES-256, 16 for AES-128.
        size_t         keylen;
        size_t         noncelen;
    };
    for (const Case &c : {Case{PGP_AEAD_OCB, 32, 15}, Case{PGP_AEAD_EAX, 16, 16}}) {
        SCOPED_TRACE(static_cast<int>(c.aalg));
        pgp_sk_sesskey_t skesk;
        skesk.version = PGP_V5;
        skesk.alg = c.keylen == 32 ? PGP_SA_AES_256 : PGP_SA_AES_128;
        skesk.aalg = c.aalg;
        skesk.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
        skesk.s2k.hash_alg = PGP_HASH_SHA256;
        // Stored in its coded form, 0x60, as parsing would leave it.
        skesk.s2k.iterations = pgp_s2k_encode_iterations(65536);
        qel::RNG rng(qel::RNG::System);
        rng.get(skesk.s2k.salt, sizeof(skesk.s2k.salt));
        skesk.ivlen = static_cast<uint32_t>(c.noncelen);
        // The length has to be set first because it says how many nonce bytes are filled.
        rng.get(skesk.iv, skesk.ivlen);

        // The session key under the password's key, with the packet's fixed fields as
        // associated data.
        qel::secure_bytes sesskey(c.keylen);
        rng.get(sesskey.data(), sesskey.size());
        qel::secure_bytes kek(c.keylen);
        // Has to come after the salt, hash and count are set, since the key is derived from them.
        // The password can be a fixed word because gpg is asked to list this packet, not to open
        // it.
        ASSERT_TRUE(pgp_s2k_derive_key(&skesk.s2k, "password", kek.data(), kek.size()));
        // 0xC3 is the new-format marker plus tag 3, the packet's header byte, followed by the
        // version, the cipher and the AEAD algorithm. The same four bytes have to be given again
        // when the key is opened, or the tag will not match.
        const uint8_t ad[4] = {0xC3, PGP_V5, skesk.alg, skesk.aalg};
        pgp_crypt_t   crypt{};
        // The order matters: the key first, then the associated data, then the nonce, and finally
        // the data. The last argument is false for encryption; the second pass below uses true.
        ASSERT_TRUE(pgp_cipher_aead_init(&crypt, skesk.alg, skesk.aalg, kek.data(), false));
        ASSERT_TRUE(pgp_cipher_aead_set_ad(&crypt, ad, sizeof(ad)));
        ASSERT_TRUE(pgp_cipher_aead_start(&crypt, skesk.iv, skesk.ivlen));
        ASSERT_TRUE(pgp_cipher_aead_finish(&crypt, skesk.enckey, sesskey.data(), sesskey.size()));
        pgp_cipher_aead_destroy(&crypt);
        // The finishing step writes the 16-byte tag behind the encrypted key, so the stored length
        // covers both, 48 bytes for the 32-byte key.
        skesk.enckeylen = static_cast<uint32_t>(c.keylen + 16);

        bytes pkt = write_packet(skesk);
        write_file(home.file("v5"), pkt);
        auto lines = listed(home, home.file("v5"));
        ASSERT_FALSE(lines.empty());
        // gpg counts the nonce into the "encrypted seskey" size: 15 + 32 + 16 = 63 bytes for OCB
        // and 16 + 16 + 16 = 48 for EAX. The salt sits on an indented line, which the listing
        // helper has joined on with its tab.
        std::string expect = ":symkey enc packet: version 5, cipher " + std::to_string(skesk.alg) +
                             ", aead " + std::to_string(skesk.aalg) + ",s2k 3, hash 8, " +
                             "encrypted seskey " + std::to_string(c.noncelen + c.keylen + 16) +
                             " bytes\n\tsalt " + hex_upper(skesk.s2k.salt, 8) +
                             ", count 65536 (96)";
        EXPECT_EQ(lines[0], expect);

        // Read back, the nonce and key open with the same key again.
        pgp_sk_sesskey_t back;
        ASSERT_EQ(parse_raw(back, pkt), QEL_SUCCESS);
        ASSERT_EQ(back.ivlen, c.noncelen);
        ASSERT_EQ(back.enckeylen, c.keylen + 16);
        // Sized without the tag, which is checked during decryption and not part of the output.
        qel::secure_bytes opened(c.keylen);
        // The context was destroyed after encryption, so it is set up anew, now with the
        // algorithms, nonce and key taken from the parsed record.
        ASSERT_TRUE(pgp_cipher_aead_init(&crypt, back.alg, back.aalg, kek.data(), true));
        ASSERT_TRUE(pgp_cipher_aead_set_ad(&crypt, ad, sizeof(ad)));
        ASSERT_TRUE(pgp_cipher_aead_start(&crypt, back.iv, back.ivlen));
        // Fails if the tag does not match, so success shows that the nonce, the key bytes and the
        // tag came through writing and parsing intact.
        EXPECT_TRUE(pgp_cipher_aead_finish(&crypt, opened.data(), back.enckey, back.enckeylen));
        pgp_cipher_aead_destroy(&crypt);
        EXPECT_EQ(opened, sesskey);
        EXPECT_EQ(write_packet(back), pkt);
    }
}

TEST(SesskeyGnupg, OnePassPacketsOfGpgSignatures)
{
    GnupgHome home;
    make_key(home, "rsa <rsa@qel.test>", "rsa2048", "");
    make_key(home, "ed <ed@qel.test>", "ed25519", "");
    // These keys have no subkeys, so the primary key signs and its ID is the one announced.
    std::string rsa_id = keyid_of(home.fingerprints("rsa@qel.test").at(0));
    std::string ed_id = keyid_of(home.fingerprints("ed@qel.test").at(0));
    write_file(home.file("plain"), PLAIN);

    struct Case {
        std::vector<std::string> args;
        size_t                   count;
    };
    const std::vector<Case> cases = {
        {{"-u", "rsa@qel.test"}, 1},
        {{"--textmode", "--digest-algo", "SHA512", "-u", "ed@qel.test"}, 1},
        {{"--digest-algo", "SHA384", "-u", "rsa@qel.test", "-u", "ed@qel.test"}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(join(c.args));
        // Uncompressed, so that the one-pass packets stand at the top.
        std::vector<std::string> args = {"-z", "0", "-o", home.file("msg")};
        // The options of the case go in before the command and its input file.
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--sign", home.file("plain")});
        home.gpg_ok(args);
        bytes msg = read_file(home.file("msg"));
        Split parts = split(msg);
        ASSERT_EQ(parts.head.size(), c.count);
        auto lines = listed(home, home.file("msg"));

        bytes                           rebuilt;
        std::vector<pgp_one_pass_sig_t> opss;
        for (size_t i = 0; i < parts.head.size(); i++) {
            const auto &pkt = parts.head[i];
            ASSERT_EQ(pkt.tag, PGP_PKT_ONE_PASS_SIG);
            pgp_one_pass_sig_t ops;
            ASSERT_EQ(parse_raw(ops, pkt.raw), QEL_SUCCESS);
            std::string keyid = hex_upper(ops.keyid.data(), ops.keyid.size());
            // With two signers the test does not count on which one gpg announces first; the
            // algorithm check below then follows from the key ID that was found.
            EXPECT_TRUE(keyid == rsa_id || keyid == ed_id) << keyid;
            EXPECT_EQ(ops.palg, keyid == rsa_id ? PGP_PKA_RSA : PGP_PKA_EDDSA);
            char expect[160];
            // Built whole, not in pieces, because the listed entry is compared exactly, from the
            // packet line to the last flag. The text is around 100 characters, well within the
            // buffer.
            snprintf(expect, sizeof(expect),
                     ":onepass_sig packet: keyid %s\n\tversion 3, sigclass 0x%02x, digest %d, "
                     "pubkey %d, last=%d",
                     keyid.c_str(), ops.type, ops.halg, ops.palg, ops.nested);
            ASSERT_LT(i, lines.size());
            EXPECT_EQ(lines[i], expect);

            bytes ours = write_packet(ops);
            EXPECT_EQ(ours, new_packet(PGP_PKT_ONE_PASS_SIG, pkt.body));
            rebuilt.insert(rebuilt.end(), ours.begin(), ours.end());
            opss.push_back(ops);
        }
        // Only the last announcement is marked as the last one.
        EXPECT_EQ(opss.back().nested, 1);
        if (c.count > 1) {
            EXPECT_EQ(opss.front().nested, 0);
        }

        rebuilt.insert(rebuilt.end(), parts.rest.begin(), parts.rest.end());
        write_file(home.file("rebuilt"), rebuilt);
        // The signatures at the end of rest are untouched, so they verify only if our
        // announcements made gpg hash the data the right way.
        EXPECT_EQ(home.gpg({"--verify", home.file("rebuilt")}).status, 0);

        // gpg hashes with what the announcements say: another hash algorithm breaks it.
        bytes bad;
        // Copies each record, which leaves the parsed ones as they were.
        for (auto ops : opss) {
            // SHA-256 becomes SHA-512 and everything else becomes SHA-256, so the announced hash
            // differs from the one in the signature whatever the case used.
            ops.halg = ops.halg == PGP_HASH_SHA256 ? PGP_HASH_SHA512 : PGP_HASH_SHA256;
            bytes wrong = write_packet(ops);
            bad.insert(bad.end(), wrong.begin(), wrong.end());
        }
        bad.insert(bad.end(), parts.rest.begin(), parts.rest.end());
        write_file(home.file("bad"), bad);
        // The failure shows that the success above depended on the contents of our packets and was
        // not given regardless of them.
        EXPECT_NE(home.gpg({"--verify", home.file("bad")}).status, 0);
    }
}

} // namespace
