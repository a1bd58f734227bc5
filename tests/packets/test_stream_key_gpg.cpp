// Key packets against GnuPG: fingerprints and key IDs, packets read and written back, secret keys
// unprotected, GnuPG's secret-subkey stubs, and keys we protect imported and used by gpg.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/gnupg_home.h"
#include "support/gnupg_listing.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/rng.h"
#include "lib/fingerprint.h"
#include "lib/key_material.h"
#include "lib/sec_profile.h"
#include "packets/stream-key.h"
#include "packets/stream-packet.h"
#include "stream_key_util.h"

using namespace keypkt_test;

namespace {

// One packet of an exported key: its raw bytes and, for key packets, the parsed record.
struct Packet {
    int                            tag;
    bytes                          raw;
    std::unique_ptr<pgp_key_pkt_t> key;
};

std::vector<Packet>
split_packets(const bytes &data)
{
    std::vector<Packet> out;
    qel::MemorySource   src(data);
    pgp_source_t &      s = src.src();
    while (!s.eof()) {
        int      tag = stream_pkt_type(s);
        uint64_t start = s.bytes_read;
        EXPECT_GT(tag, 0);
        if (tag <= 0) {
            break;
        }
        Packet p{tag, {}, nullptr};
        if (is_key_pkt(tag)) {
            p.key = std::make_unique<pgp_key_pkt_t>();
            EXPECT_EQ(p.key->parse(s), QEL_SUCCESS);
        } else {
            EXPECT_EQ(stream_skip_packet(s), QEL_SUCCESS);
        }
        p.raw.assign(data.begin() + start, data.begin() + s.bytes_read);
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<pgp_key_pkt_t *>
keys_of(std::vector<Packet> &pkts)
{
    std::vector<pgp_key_pkt_t *> keys;
    for (auto &p : pkts) {
        if (p.key) {
            keys.push_back(p.key.get());
        }
    }
    return keys;
}

std::string
upper_hex(const uint8_t *data, size_t len)
{
    return qel::bin_to_hex(data, len, qel::HexFormat::Uppercase);
}

// Fingerprints, key IDs and key grips of the primary key and its subkeys as gpg lists them.
struct GpgIds {
    std::vector<std::string> fprs;
    std::vector<std::string> keyids;
    std::vector<std::string> grips;
};

GpgIds
gpg_ids(const qel_test::GnupgHome &home, const std::string &fpr)
{
    GpgIds             ids;
    auto               r = home.gpg(
      {"--with-colons", "--with-keygrip", "--fingerprint", "--fingerprint", fpr});
    std::istringstream in(r.text());
    std::string        line;
    while (std::getline(in, line)) {
        auto f = qel_test::colon_fields(line);
        if ((f[0] == "pub" || f[0] == "sub") && f.size() > 4) {
            ids.keyids.push_back(f[4]);
        } else if (f[0] == "fpr" && f.size() > 9) {
            ids.fprs.push_back(f[9]);
        } else if (f[0] == "grp" && f.size() > 9) {
            ids.grips.push_back(f[9]);
        }
    }
    return ids;
}

struct KeyKind {
    const char *primary;
    const char *subkey; // encryption subkey, or null
};

const KeyKind KINDS[] = {
  {"rsa2048", "rsa2048"},
  {"dsa2048", "elg2048"},
  {"ed25519", "cv25519"},
  {"nistp256", "nistp256"},
  {"nistp384", "nistp384"},
  {"nistp521", "nistp521"},
  {"brainpoolP256r1", "brainpoolP256r1"},
  {"brainpoolP384r1", "brainpoolP384r1"},
  {"brainpoolP512r1", "brainpoolP512r1"},
  {"secp256k1", "secp256k1"},
};

// What gpg exported of one key: its primary key packet and everything up to the next one.
struct Exports {
    bytes pub;
    bytes sec;
    bytes sec_subkeys;
};

// Cuts an export of several keys at every primary key packet, naming each part by the
// fingerprint (upper-case hex) of that packet.
std::map<std::string, bytes>
by_primary(const bytes &data)
{
    std::map<std::string, bytes> out;
    std::string                  current;
    for (auto &p : split_packets(data)) {
        if (is_primary_key_pkt(p.tag)) {
            pgp::Fingerprint fp(*p.key);
            current = upper_hex(fp.data(), fp.size());
        }
        bytes &part = out[current];
        part.insert(part.end(), p.raw.begin(), p.raw.end());
    }
    return out;
}

class GpgKeys : public testing::Test {
  protected:
    static qel_test::GnupgHome *              home;
    static std::map<std::string, std::string> fprs;    // primary algorithm -> fingerprint
    static std::map<std::string, Exports>     exports; // primary algorithm -> exported bytes

    static void
    SetUpTestSuite()
    {
        if (!qel_test::have_gpg()) {
            return;
        }
        home = new qel_test::GnupgHome();
        for (const auto &k : KINDS) {
            std::string uid = std::string("key ") + k.primary + " <" + k.primary + "@example.org>";
            std::string fpr = home->gen_key(uid, k.primary, "sign", "never");
            ASSERT_FALSE(fpr.empty()) << k.primary;
            home->gpg_ok({"--quick-add-key", fpr, k.subkey, "encr", "never"});
            fprs[k.primary] = fpr;
        }
        // One export of each kind for all keys: every gpg call costs a good part of a second.
        auto pub = by_primary(home->gpg_ok({"--export"}));
        auto sec = by_primary(home->gpg_ok({"--export-secret-keys"}));
        auto stubs = by_primary(home->gpg_ok({"--export-secret-subkeys"}));
        for (const auto &k : KINDS) {
            const std::string &fpr = fprs[k.primary];
            exports[k.primary] = Exports{pub[fpr], sec[fpr], stubs[fpr]};
        }
    }

    static void
    TearDownTestSuite()
    {
        delete home;
        home = nullptr;
        fprs.clear();
        exports.clear();
    }

    void
    SetUp() override
    {
        if (!home) {
            GTEST_SKIP() << "gpg is not installed";
        }
    }

    static const bytes &
    exported(const char *kind, const std::string &what)
    {
        const Exports &e = exports[kind];
        const bytes &  out = what == "--export" ? e.pub :
                             what == "--export-secret-keys" ? e.sec : e.sec_subkeys;
        EXPECT_FALSE(out.empty()) << kind << " " << what;
        return out;
    }
};

qel_test::GnupgHome *              GpgKeys::home = nullptr;
std::map<std::string, std::string> GpgKeys::fprs;
std::map<std::string, Exports>     GpgKeys::exports;

// A copy of the exported packets in which each key packet is replaced by `keys[i]`, written by
// us; every other packet is kept as gpg wrote it.
bytes
rebuild(std::vector<Packet> &pkts, std::vector<pgp_key_pkt_t> &keys)
{
    bytes  out;
    size_t idx = 0;
    for (auto &p : pkts) {
        bytes part = p.raw;
        if (p.key) {
            part = write_packet(keys.at(idx++));
        }
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

} // namespace

TEST_F(GpgKeys, ReadAndWrittenBack)
{
    // Fingerprints, key IDs and key grips are the ones gpg lists.
    {
        for (const auto &k : KINDS) {
            SCOPED_TRACE(k.primary);
            const std::string &fpr = fprs[k.primary];
            GpgIds             ids = gpg_ids(*home, fpr);
            ASSERT_EQ(ids.fprs.size(), 2u);
            ASSERT_EQ(ids.grips.size(), 2u);
            for (const char *what : {"--export", "--export-secret-keys"}) {
                SCOPED_TRACE(what);
                auto pkts = split_packets(exported(k.primary, what));
                auto keys = keys_of(pkts);
                ASSERT_EQ(keys.size(), 2u);
                for (size_t i = 0; i < keys.size(); i++) {
                    pgp::Fingerprint fp(*keys[i]);
                    EXPECT_EQ(upper_hex(fp.data(), fp.size()), ids.fprs[i]);
                    EXPECT_EQ(upper_hex(fp.keyid().data(), fp.keyid().size()), ids.keyids[i]);
                    pgp::KeyGrip grip = keys[i]->material->grip();
                    EXPECT_EQ(upper_hex(grip.data(), grip.size()), ids.grips[i]);
                }
                EXPECT_TRUE(is_primary_key_pkt(keys[0]->tag));
                EXPECT_TRUE(is_subkey_pkt(keys[1]->tag));
            }
        }
    }
    // Every key packet is written back as gpg wrote it.
    {
        for (const auto &k : KINDS) {
            SCOPED_TRACE(k.primary);
            for (const char *what :
                 {"--export", "--export-secret-keys", "--export-secret-subkeys"}) {
                SCOPED_TRACE(what);
                auto pkts = split_packets(exported(k.primary, what));
                for (auto &p : pkts) {
                    if (!p.key) {
                        continue;
                    }
                    bytes ours = write_packet(*p.key);
                    EXPECT_EQ(packet_body(ours), packet_body(p.raw));
                    // Ours always carries a new-format header.
                    EXPECT_EQ(ours[0], 0xC0 | p.tag);
                    // A full copy writes the same; a public copy writes the public packet.
                    pgp_key_pkt_t copy(*p.key);
                    EXPECT_EQ(write_packet(copy), ours);
                    if (is_secret_key_pkt(p.tag)) {
                        pgp_key_pkt_t pub(*p.key, true);
                        EXPECT_EQ(packet_body(write_packet(pub)), p.key->pub_data);
                    }
                }
            }
        }
    }
}

TEST_F(GpgKeys, SecretKeysOpen)
{
    // Exported secret keys open with their password only.
    {
        qel::SecurityContext ctx;
        for (const auto &k : KINDS) {
            SCOPED_TRACE(k.primary);
            auto pkts = split_packets(exported(k.primary, "--export-secret-keys"));
            for (auto *key : keys_of(pkts)) {
                ASSERT_TRUE(is_secret_key_pkt(key->tag));
                EXPECT_EQ(key->sec_protection.s2k.usage, PGP_S2KU_ENCRYPTED_AND_HASHED);
                EXPECT_EQ(decrypt_secret_key(key, nullptr), QEL_ERROR_NULL_POINTER);
                qel_result_t wrong = decrypt_secret_key(key, "passw0rd");
                EXPECT_TRUE(wrong == QEL_ERROR_DECRYPTION_FAILED || wrong == QEL_ERROR_BAD_FORMAT)
                  << wrong;
                EXPECT_FALSE(key->material->secret());
                ASSERT_EQ(decrypt_secret_key(key, home->passphrase.c_str()), QEL_SUCCESS);
                EXPECT_TRUE(key->material->secret());
                // The secret values belong to the public ones.
                key->material->validate(ctx, true);
                EXPECT_TRUE(key->material->valid());
            }
        }
    }
    // A secret-subkey export carries a stub for the primary key.
    {
        for (const auto &k : KINDS) {
            SCOPED_TRACE(k.primary);
            auto pkts = split_packets(exported(k.primary, "--export-secret-subkeys"));
            auto keys = keys_of(pkts);
            ASSERT_EQ(keys.size(), 2u);
            const pgp_s2k_t &stub = keys[0]->sec_protection.s2k;
            EXPECT_EQ(keys[0]->tag, PGP_PKT_SECRET_KEY);
            EXPECT_EQ(stub.specifier, PGP_S2KS_EXPERIMENTAL);
            EXPECT_EQ(stub.gpg_ext_num, PGP_S2K_GPG_NO_SECRET);
            EXPECT_TRUE(keys[0]->sec_data.empty());
            EXPECT_NE(decrypt_secret_key(keys[0], home->passphrase.c_str()), QEL_SUCCESS);
            EXPECT_FALSE(keys[0]->material->secret());
            // The subkey is there in full.
            EXPECT_EQ(keys[1]->sec_protection.s2k.specifier, PGP_S2KS_ITERATED_AND_SALTED);
            EXPECT_EQ(decrypt_secret_key(keys[1], home->passphrase.c_str()), QEL_SUCCESS);
        }
    }
}

TEST_F(GpgKeys, GpgUsesKeysWeProtect)
{
    // gpg imports keys we protect and signs with them.
    {
        struct Protection {
            const char *        name;
            uint32_t            usage;
            pgp_symm_alg_t      symm;
            pgp_s2k_specifier_t spec;
            pgp_hash_alg_t      hash;
        } protections[] = {
          {"aes256 sha256", 254, PGP_SA_AES_256, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256},
          {"camellia128 sha1", 254, PGP_SA_CAMELLIA_128, PGP_S2KS_ITERATED_AND_SALTED,
           PGP_HASH_SHA1},
          {"cast5 salted sha512", 254, PGP_SA_CAST5, PGP_S2KS_SALTED, PGP_HASH_SHA512},
          {"aes128 sum check", 255, PGP_SA_AES_128, PGP_S2KS_ITERATED_AND_SALTED, PGP_HASH_SHA256},
          // The form legacy keys are read into: written anew in the strong form.
          {"legacy form", 255, PGP_SA_AES_128, PGP_S2KS_SIMPLE, PGP_HASH_MD5},
        };
        qel::RNG          rng;
        const std::string pass = "fresh pass phrase";
        for (const char *kind : {"ed25519", "rsa2048", "nistp256", "dsa2048"}) {
            // Every protection on one key, the usual one on the others.
            size_t count = std::string(kind) == "ed25519" ? std::size(protections) : 1;
            for (size_t pi = 0; pi < count; pi++) {
                const auto &prot = protections[pi];
                SCOPED_TRACE(std::string(kind) + ": " + prot.name);
                auto pkts = split_packets(exported(kind, "--export-secret-keys"));
                std::vector<pgp_key_pkt_t> keys;
                for (auto *key : keys_of(pkts)) {
                    ASSERT_EQ(decrypt_secret_key(key, home->passphrase.c_str()), QEL_SUCCESS);
                    pgp_key_pkt_t ours(*key);
                    auto &        s2k = ours.sec_protection.s2k;
                    s2k.usage = static_cast<pgp_s2k_usage_t>(prot.usage);
                    s2k.specifier = prot.spec;
                    s2k.hash_alg = prot.hash;
                    s2k.iterations = 96;
                    ours.sec_protection.symm_alg = prot.symm;
                    ASSERT_EQ(encrypt_secret_key(&ours, pass.c_str(), rng), QEL_SUCCESS);
                    EXPECT_NE(s2k.specifier, PGP_S2KS_SIMPLE);
                    if (prot.spec == PGP_S2KS_SIMPLE) {
                        EXPECT_EQ(s2k.usage, PGP_S2KU_ENCRYPTED_AND_HASHED);
                    }
                    keys.push_back(std::move(ours));
                }
                bytes ours_export = rebuild(pkts, keys);

                qel_test::GnupgHome other;
                other.passphrase = pass;
                other.gpg_ok({"--import"}, ours_export);
                auto listed = other.gpg({"--with-colons", "--list-secret-keys", fprs[kind]});
                EXPECT_NE(listed.text().find("sec:"), std::string::npos) << listed.text();
                EXPECT_EQ(listed.text().find("sec#"), std::string::npos);

                // gpg signs with it, which needs the secret key that our protection unlocks.
                bytes msg = qel_test::to_bytes("signed through our protection\n");
                bytes sig = other.gpg_ok({"--local-user", fprs[kind], "--sign"}, msg);
                ASSERT_FALSE(sig.empty());
                EXPECT_EQ(other.gpg({"--verify"}, sig).status, 0);

                // And gpg re-exports it with the same password, so it reads the secret values too.
                bytes again = other.gpg_ok({"--export-secret-keys", fprs[kind]});
                auto  back = split_packets(again);
                for (auto *key : keys_of(back)) {
                    EXPECT_EQ(decrypt_secret_key(key, pass.c_str()), QEL_SUCCESS);
                }
            }
        }
    }
    // gpg opens our protection with the right password only.
    {
        qel::RNG rng;
        auto     pkts = split_packets(exported("ed25519", "--export-secret-keys"));
        std::vector<pgp_key_pkt_t> keys;
        for (auto *key : keys_of(pkts)) {
            ASSERT_EQ(decrypt_secret_key(key, home->passphrase.c_str()), QEL_SUCCESS);
            pgp_key_pkt_t ours(*key);
            ASSERT_EQ(encrypt_secret_key(&ours, "the right one", rng), QEL_SUCCESS);
            keys.push_back(std::move(ours));
        }
        qel_test::GnupgHome other;
        other.gpg_ok({"--import"}, rebuild(pkts, keys));
        // gpg keeps an imported key as it came and opens it on first use: signing shows whether
        // the password it is given opens our protection.
        bytes msg = qel_test::to_bytes("message\n");
        other.passphrase = "a wrong one";
        EXPECT_NE(other.gpg({"--local-user", fprs["ed25519"], "--sign"}, msg).status, 0);
        other.passphrase = "the right one";
        EXPECT_EQ(other.gpg({"--local-user", fprs["ed25519"], "--sign"}, msg).status, 0);
    }
}
