// S-expression key files against GnuPG: one home with a key of every kind gpg makes, whose
// private-keys-v1.d is read three times: as gpg-agent writes it by default (extended format,
// OCB), after the keys went through an agent with disable-extended-key-format (canonical
// files, CBC with the integrity hash), and for keys made with an empty passphrase (unprotected).
// Each file's public part gives the grip and fingerprint gpg lists, the right password gives
// the secret values of gpg's own export, a wrong one gives nothing, and a key store loaded with a
// provider over the home's pubring.kbx holds complete keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "keystore/key_store_g10.h"
#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "lib/fingerprint.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/key_material.h"
#include "lib/logging.h"
#include "lib/pass-provider.h"
#include "lib/raw_packet.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "sexp/sexp.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/gnupg_listing.h"
#include "support/key_io.h"

using qel_test::bytes;

namespace {

const char *const PASSWORD = "password";

// What `gpg --with-colons --with-keygrip -K` says about one key or subkey.
struct Listed {
    std::string fpr;
    uint32_t    created{};
    int         alg{};
};

std::map<std::string, Listed>
list_grips(const qel_test::GnupgHome &home)
{
    std::map<std::string, Listed> out;
    std::istringstream in(qel_test::to_string(home.gpg_ok({"--with-colons", "--with-keygrip", "-K"})));
    std::string                   line;
    Listed                        cur;
    while (std::getline(in, line)) {
        auto f = qel_test::colon_fields(line);
        if ((f[0] == "sec" || f[0] == "ssb") && f.size() > 5) {
            cur = Listed();
            cur.alg = std::stoi(f[3]);
            cur.created = static_cast<uint32_t>(std::stoul(f[5]));
        } else if (f[0] == "fpr" && f.size() > 9) {
            cur.fpr = f[9];
        } else if (f[0] == "grp" && f.size() > 9) {
            out[f[9]] = cur;
        }
    }
    return out;
}

// The key files of a home by grip (upper-case hex, as the file names have it).
std::map<std::string, bytes>
key_files(const qel_test::GnupgHome &home)
{
    std::map<std::string, bytes> out;
    for (const auto &entry : std::filesystem::directory_iterator(home.file("private-keys-v1.d"))) {
        std::string name = entry.path().filename().string();
        if (name.size() == 44 && name.substr(40) == ".key") {
            out[name.substr(0, 40)] = qel_test::read_file(entry.path().string());
        }
    }
    return out;
}

std::string
grip_hex(const pgp_key_pkt_t &pkt)
{
    pgp::KeyGrip grip = pkt.material->grip();
    return qel::bin_to_hex(grip.data(), grip.size());
}

// Secret values compare as integers: GnuPG keeps the fixed-size values of some curves with
// their leading zero bytes.
std::string
num(const pgp::mpi &val)
{
    size_t i = 0;
    while (i < val.size() && !val.data()[i]) {
        i++;
    }
    return qel::bin_to_hex(val.data() + i, val.size() - i);
}

std::vector<std::string>
secret_values(const pgp_key_pkt_t &pkt)
{
    const pgp::KeyMaterial *m = pkt.material.get();
    if (auto rsa = dynamic_cast<const pgp::RSAKeyMaterial *>(m)) {
        return {num(rsa->d()), num(rsa->p()), num(rsa->q()), num(rsa->u())};
    }
    if (auto dsa = dynamic_cast<const pgp::DSAKeyMaterial *>(m)) {
        return {num(dsa->x())};
    }
    if (auto eg = dynamic_cast<const pgp::EGKeyMaterial *>(m)) {
        return {num(eg->x())};
    }
    if (auto ec = dynamic_cast<const pgp::ECKeyMaterial *>(m)) {
        return {num(ec->x())};
    }
    ADD_FAILURE() << "no material";
    return {};
}

class G10Gpg : public testing::Test {
  protected:
    struct Home {
        qel_test::GnupgHome                   gpg;
        qel_test::EveryKind                   made;
        std::map<std::string, bytes>          ocb;
        std::map<std::string, bytes>          cbc;
        std::map<std::string, bytes>          clear;
        std::map<std::string, Listed>         listed;
        // The secret values of gpg's own export, unlocked by our OpenPGP decryption, by grip.
        std::map<std::string, std::vector<std::string>> exported;
    };
    static Home *home_;

    static void
    export_values(Home &h, const char *password, const std::vector<std::string> &fprs)
    {
        std::vector<std::string> args = {"--export-secret-keys"};
        args.insert(args.end(), fprs.begin(), fprs.end());
        bytes data = h.gpg.gpg_ok(args);
        for (const auto &tkey : qel_test::read_tkeys(data)) {
            std::vector<const pgp_key_pkt_t *> pkts = {&tkey.key};
            for (const auto &sub : tkey.subkeys) {
                pkts.push_back(&sub.subkey);
            }
            for (const pgp_key_pkt_t *pkt : pkts) {
                std::string grip = grip_hex(*pkt);
                if (h.exported.count(grip)) {
                    continue;
                }
                pgp_key_pkt_t  copy(*pkt);
                qel::RawPacket raw(copy);
                auto           sec = qel::pgp_decrypt_seckey_pgp(raw, *pkt, password);
                EXPECT_TRUE(sec) << grip;
                if (sec) {
                    h.exported[grip] = secret_values(*sec);
                }
            }
        }
    }

    static void
    SetUpTestSuite()
    {
        if (!qel_test::have_gpg()) {
            return;
        }
        home_ = new Home();
        Home &h = *home_;
        // A count above what a coded count byte stands for, as the agent calibrates on a fast
        // machine: the key files must carry it raw.
        qel_test::write_file(h.gpg.file("gpg-agent.conf"),
                             std::string("allow-loopback-pinentry\ns2k-count 66000000\n"));
        h.made = qel_test::make_every_kind(h.gpg);
        if (h.made.fprs.size() != 8) {
            return;
        }
        h.ocb = key_files(h.gpg);
        export_values(h, PASSWORD, h.made.fprs);

        // The same keys through an agent that writes canonical files: imported again from
        // gpg's export after their files are gone (which keeps them in their OpenPGP
        // protection), then given their passphrase anew, which writes them in the agent's.
        bytes exported = h.gpg.gpg_ok({"--export-secret-keys"});
        {
            bytes conf = qel_test::read_file(h.gpg.file("gpg-agent.conf"));
            std::string more = "disable-extended-key-format\n";
            conf.insert(conf.end(), more.begin(), more.end());
            qel_test::write_file(h.gpg.file("gpg-agent.conf"), conf);
        }
        qel_test::run({"gpgconf", "--homedir", h.gpg.path(), "--reload", "gpg-agent"});
        for (const auto &file : h.ocb) {
            std::filesystem::remove(h.gpg.file("private-keys-v1.d/" + file.first + ".key"));
        }
        h.gpg.gpg_ok({"--import"}, exported);
        for (const auto &fpr : h.made.fprs) {
            h.gpg.gpg_ok({"--passwd", fpr});
        }
        h.cbc = key_files(h.gpg);

        // Keys without a passphrase.
        h.gpg.passphrase = "";
        std::vector<std::string> clear_fprs = {
          h.gpg.gen_key("Clear <clear@example.org>", "ed25519", "sign", "never"),
          h.gpg.gen_key("Clear RSA <clear-rsa@example.org>", "rsa2048", "sign", "never")};
        h.gpg.gpg_ok({"--quick-add-key", clear_fprs[0], "cv25519", "encr", "never"});
        h.gpg.gpg_ok({"--quick-add-key", clear_fprs[1], "nistp384", "encr", "never"});
        for (auto &file : key_files(h.gpg)) {
            if (!h.cbc.count(file.first)) {
                h.clear.insert(file);
            }
        }
        export_values(h, "", clear_fprs);
        h.gpg.passphrase = PASSWORD;
        h.listed = list_grips(h.gpg);
    }

    static void
    TearDownTestSuite()
    {
        delete home_;
        home_ = nullptr;
    }

    void
    SetUp() override
    {
        if (!home_) {
            GTEST_SKIP() << "no gpg";
        }
        ASSERT_EQ(home_->made.fprs.size(), 8u) << "gpg could not make the keys";
    }

    // Each part reads the files of one way of writing them, or loads them into a store.
    void default_files();
    void canonical_files();
    void clear_files();
    void store_with_provider();

    // The file's public part must be the key gpg lists under the grip.
    void
    check_public_part(const std::string &grip, const bytes &file, pgp_key_pkt_t &pkt)
    {
        ASSERT_TRUE(g23_parse_seckey(pkt, file.data(), file.size(), nullptr));
        EXPECT_EQ(grip_hex(pkt), grip);
        auto it = home_->listed.find(grip);
        ASSERT_NE(it, home_->listed.end());
        // The file holds no creation time; gpg's listing does. The file's name "ecc" does not
        // tell an ECDSA key from an ECDH key on the NIST, brainpool and secp256k1 curves: those
        // keys read as ECDSA, and only their grip can be compared.
        if (pkt.alg != it->second.alg) {
            EXPECT_EQ(pkt.alg, PGP_PKA_ECDSA);
            EXPECT_EQ(it->second.alg, PGP_PKA_ECDH);
            return;
        }
        pgp_key_pkt_t pub(pkt, true);
        pub.tag = PGP_PKT_PUBLIC_KEY;
        pub.creation_time = it->second.created;
        pgp::Fingerprint fp(pub);
        EXPECT_EQ(qel::bin_to_hex(fp.data(), fp.size()), it->second.fpr);
    }

    void
    check_decryption(const std::string &grip, const bytes &file, const pgp_key_pkt_t &pub)
    {
        qel::RawPacket raw(file.data(), file.size(), PGP_PKT_RESERVED);
        auto           sec = g10_decrypt_seckey(raw, pub, PASSWORD);
        ASSERT_TRUE(sec);
        ASSERT_TRUE(home_->exported.count(grip));
        EXPECT_EQ(secret_values(*sec), home_->exported[grip]);
        qel::LogStop quiet;
        EXPECT_FALSE(g10_decrypt_seckey(raw, pub, "Password"));
    }
};

G10Gpg::Home *G10Gpg::home_;

void
G10Gpg::default_files()
{
    // Two keys (primary and subkey) of each of the eight kinds.
    ASSERT_EQ(home_->ocb.size(), 16u);
    for (const auto &file : home_->ocb) {
        SCOPED_TRACE(file.first);
        pgp_key_pkt_t pkt;
        ASSERT_NO_FATAL_FAILURE(check_public_part(file.first, file.second, pkt));
        EXPECT_NE(file.second.at(0), '(');
        EXPECT_EQ(pkt.sec_protection.s2k.usage, PGP_S2KU_ENCRYPTED_AND_HASHED);
        EXPECT_EQ(pkt.sec_protection.cipher_mode, PGP_CIPHER_MODE_OCB);
        EXPECT_EQ(pkt.sec_protection.symm_alg, PGP_SA_AES_128);
        // A raw count, more than a coded count byte could stand for.
        EXPECT_GT(pkt.sec_protection.s2k.iterations, PGP_S2K_MAX_ITERATIONS);
        EXPECT_FALSE(pkt.material->secret());
        check_decryption(file.first, file.second, pkt);
    }
}

void
G10Gpg::canonical_files()
{
    ASSERT_EQ(home_->cbc.size(), 16u);
    for (const auto &file : home_->cbc) {
        SCOPED_TRACE(file.first);
        ASSERT_TRUE(home_->ocb.count(file.first));
        pgp_key_pkt_t pkt;
        ASSERT_NO_FATAL_FAILURE(check_public_part(file.first, file.second, pkt));
        EXPECT_EQ(file.second.at(0), '(');
        EXPECT_EQ(pkt.sec_protection.cipher_mode, PGP_CIPHER_MODE_CBC);
        EXPECT_EQ(pkt.sec_protection.symm_alg, PGP_SA_AES_128);
        check_decryption(file.first, file.second, pkt);

        // Read and printed canonically again, the file is what gpg wrote.
        gnupg_sexp_t list;
        ASSERT_TRUE(list.parse(reinterpret_cast<const char *>(file.second.data()),
                               file.second.size(), 30));
        qel::secure_bytes         out;
        sexp::sexp_secure_ostream os(out);
        sexp::sexp_output_stream_t printer(&os, 1024);
        list.print_canonical(printer);
        os.flush();
        EXPECT_EQ(bytes(out.begin(), out.end()), file.second);
    }
}

void
G10Gpg::clear_files()
{
    ASSERT_EQ(home_->clear.size(), 4u);
    for (const auto &file : home_->clear) {
        SCOPED_TRACE(file.first);
        pgp_key_pkt_t pkt;
        ASSERT_NO_FATAL_FAILURE(check_public_part(file.first, file.second, pkt));
        EXPECT_EQ(pkt.sec_protection.s2k.usage, PGP_S2KU_NONE);
        EXPECT_TRUE(pkt.material->secret());
        ASSERT_TRUE(home_->exported.count(file.first));
        EXPECT_EQ(secret_values(pkt), home_->exported[file.first]);
    }
}

void
G10Gpg::store_with_provider()
{
    qel::SecurityContext ctx;
    qel::KeyStore        pubring(home_->gpg.file("pubring.kbx"), ctx, qel::KeyFormat::KBX);
    ASSERT_TRUE(pubring.load());
    qel::KeyProvider prov(qel_key_provider_store, &pubring);

    qel::KeyStore store("", ctx, qel::KeyFormat::G10);
    qel::KeyStore bare("", ctx, qel::KeyFormat::G10);
    for (const auto *set : {&home_->ocb, &home_->clear}) {
        for (const auto &file : *set) {
            SCOPED_TRACE(file.first);
            qel::MemorySource src(file.second);
            ASSERT_TRUE(store.load_g10(src.src(), &prov));
            qel::MemorySource src2(file.second);
            ASSERT_TRUE(bare.load_g10(src2.src()));
        }
    }
    ASSERT_EQ(store.key_count(), home_->ocb.size() + home_->clear.size());
    ASSERT_EQ(bare.key_count(), store.key_count());
    for (auto &key : store.keys) {
        std::string grip = qel::bin_to_hex(key.grip().data(), key.grip().size());
        SCOPED_TRACE(grip);
        const Listed &listed = home_->listed.at(grip);
        EXPECT_EQ(qel::bin_to_hex(key.fp().data(), key.fp().size()), listed.fpr);
        EXPECT_EQ(key.creation(), listed.created);
        EXPECT_EQ(key.format, qel::KeyFormat::G10);
        EXPECT_TRUE(key.is_secret());
        const qel::Key *pub = pubring.get_key(key.fp());
        ASSERT_TRUE(pub);
        EXPECT_EQ(key.pkt().tag, pub->is_primary() ? PGP_PKT_SECRET_KEY : PGP_PKT_SECRET_SUBKEY);
        // User IDs and signatures of the public key.
        EXPECT_EQ(key.uid_count(), pub->uid_count());
        EXPECT_EQ(key.sig_count(), pub->sig_count());
        EXPECT_EQ(key.is_locked(), !home_->clear.count(grip));
        if (key.is_locked()) {
            qel::LogStop            quiet;
            pgp_password_provider_t wrong(qel_password_provider_string, (void *) "Password");
            EXPECT_FALSE(key.unlock(wrong));
            pgp_password_provider_t right(qel_password_provider_string, (void *) PASSWORD);
            EXPECT_TRUE(key.unlock(right));
        }
        EXPECT_EQ(secret_values(key.pkt()), home_->exported.at(grip));
    }
    // Without a provider only the material: no user IDs, no signatures, no creation time.
    for (const auto &key : bare.keys) {
        std::string grip = qel::bin_to_hex(key.grip().data(), key.grip().size());
        SCOPED_TRACE(grip);
        EXPECT_TRUE(home_->listed.count(grip));
        EXPECT_EQ(key.uid_count(), 0u);
        EXPECT_EQ(key.sig_count(), 0u);
        EXPECT_EQ(key.creation(), 0u);
        EXPECT_EQ(key.pkt().tag, PGP_PKT_SECRET_KEY);
    }
}

// One test, so that the keys are made once.
TEST_F(G10Gpg, EveryKeyFileOfTheHome)
{
    {
        SCOPED_TRACE("extended OCB files");
        default_files();
    }
    {
        SCOPED_TRACE("canonical CBC files");
        canonical_files();
    }
    {
        SCOPED_TRACE("unprotected files");
        clear_files();
    }
    {
        SCOPED_TRACE("store with and without provider");
        store_with_provider();
    }
}

} // namespace
