// Key export through the C interface: transferable keys (public, secret, with subkeys, armored,
// a lone subkey) and the Autocrypt key set, read back by gpg; flag and output failures, keys of
// a key directory, and bad arguments.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "support/ffi_exp_keys.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/gnupg_listing.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"

using namespace qel_test;
using namespace ffi_exp;

namespace {

const uint32_t ARMOR = QEL_KEY_EXPORT_ARMORED;
const uint32_t PUB = QEL_KEY_EXPORT_PUBLIC;
const uint32_t SEC = QEL_KEY_EXPORT_SECRET;
const uint32_t SUBS = QEL_KEY_EXPORT_SUBKEYS;

// What gpg -K says of each key of `fp` in a keyring: "sec", "ssb" with "#" appended for a key
// whose secret gpg does not hold (a stub).
std::vector<std::string>
secret_records(const GnupgHome &home, const std::string &ring, const std::string &fp)
{
    auto args = keyring(home, ring);
    args.insert(args.end(), {"--with-colons", "--fixed-list-mode", "-K", fp});
    auto                     out = home.gpg(args);
    std::vector<std::string> recs;
    std::istringstream       in(to_string(out.out));
    std::string              line;
    while (std::getline(in, line)) {
        auto f = colon_fields(line);
        if (!f.empty() && (f[0] == "sec" || f[0] == "ssb")) {
            recs.push_back(f[0] + (f.size() > 14 && f[14] == "#" ? "#" : ""));
        }
    }
    return recs;
}

// The packets of gpg --list-packets, by their header names, in order.
std::vector<std::string>
listed_packets(const GnupgHome &home, const bytes &data)
{
    auto                     out = home.gpg_ok({"--list-packets"}, data);
    std::vector<std::string> names;
    std::istringstream       in(to_string(out));
    std::string              line;
    while (std::getline(in, line)) {
        if (line.size() > 2 && line[0] == ':') {
            names.push_back(line.substr(1, line.find(':', 1) - 1));
        }
    }
    return names;
}

bytes
base64_decode(const std::string &text)
{
    static const std::string abc =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    bytes    out;
    uint32_t acc = 0;
    int      bits = 0;
    for (char c : text) {
        size_t v = abc.find(c);
        if (v == std::string::npos) {
            continue;
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

class FfiKeyExport : public ::testing::Test {
  protected:
    static inline GnupgHome *home = nullptr;
    // gpg's keys: Ed25519 with a Curve25519 subkey; RSA with an RSA encryption subkey, an
    // Ed25519 signing subkey and two user IDs. The library's: Ed25519 with two Curve25519
    // subkeys, the second one newer.
    static inline std::string ed_fp, rsa_fp, lib_fp;
    static inline std::vector<std::string> ed_fps, rsa_fps, lib_fps;
    static inline bytes gpg_sec, lib_sec;
    static inline TempDir *g10 = nullptr;

    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        home = new GnupgHome();
        home->passphrase = "";
        std::vector<Packet> keys;
        make_sign_and_encrypt_keys(*home, "Ed <ed@example.org>", "ed25519", "cv25519", ed_fp, keys);
        make_sign_and_encrypt_keys(*home, "Rsa <rsa@example.org>", "rsa2048", "rsa2048", rsa_fp,
                                   keys);
        home->gpg_ok({"--quick-add-key", rsa_fp, "ed25519", "sign", "never"});
        home->gpg_ok({"--quick-add-uid", rsa_fp, "Rsa Second <rsa2@example.org>"});
        ed_fps = home->fingerprints(ed_fp);
        rsa_fps = home->fingerprints(rsa_fp);
        gpg_sec = home->gpg_ok({"--export-secret-keys"});
        // The secret key files as gpg keeps them, for the key-directory case.
        g10 = new TempDir("qel-exp-g10");
        run({"cp", "-r", home->file("private-keys-v1.d"), g10->path()});

        lib_sec = lib_secret_key("Lib <lib@example.org>", 1700000000, 1700000100);
        Ffi ffi;
        EXPECT_EQ(ffi.import(lib_sec), QEL_SUCCESS);
        lib_fps = key_fps(ffi, primary_fp(lib_sec));
        ASSERT_EQ(lib_fps.size(), 3u);
        lib_fp = lib_fps[0];
        // gpg knows the library's key too, so that its secret can be deleted before each import.
        home->gpg_ok({"--import"}, lib_sec);
    }
    static void TearDownTestSuite()
    {
        delete g10;
        g10 = nullptr;
        delete home;
        home = nullptr;
    }

    // Forgets every secret of the key, so that an import shows what the export carried.
    static void forget_secret(const std::string &fp)
    {
        home->gpg({"--delete-secret-keys", fp});
    }

    // A library object with gpg's and the library's keys.
    static void load_all(Ffi &ffi)
    {
        ASSERT_EQ(ffi.import(gpg_sec), QEL_SUCCESS);
        ASSERT_EQ(ffi.import(lib_sec), QEL_SUCCESS);
    }
};

TEST_F(FfiKeyExport, ExportsAreImportedByGpgWithGoodSelfSignatures)
{
    struct Mode {
        uint32_t flags;
        bool     secret;
        bool     subkeys;
    };
    const Mode modes[] = {
      {PUB, false, false},
      {PUB | SUBS, false, true},
      {PUB | SUBS | ARMOR, false, true},
      {SEC, true, false},
      {SEC | SUBS, true, true},
      {SEC | SUBS | ARMOR, true, true},
    };
    struct Which {
        const char *                    name;
        const std::string &             fp;
        const std::vector<std::string> &fps;
    };
    const Which keys[] = {{"ed", ed_fp, ed_fps}, {"rsa", rsa_fp, rsa_fps}, {"lib", lib_fp, lib_fps}};
    Ffi         ffi;
    load_all(ffi);
    int n = 0;
    for (const auto &k : keys) {
        auto h = by_fp(ffi, k.fp);
        for (const auto &m : modes) {
            SCOPED_TRACE(std::string(k.name) + " flags " + std::to_string(m.flags));
            bytes data = export_key(*h, m.flags);
            if (m.flags & ARMOR) {
                std::string text = to_string(data);
                EXPECT_EQ(text.rfind(m.secret ? "-----BEGIN PGP PRIVATE KEY BLOCK-----" :
                                                "-----BEGIN PGP PUBLIC KEY BLOCK-----",
                                     0),
                          0u);
                data = dearmor(*home, data);
            }
            std::vector<int> t = tags(data);
            int              keytag = m.secret ? 5 : 6;
            int              subtag = m.secret ? 7 : 14;
            EXPECT_EQ(t.front(), keytag);
            EXPECT_EQ(std::count(t.begin(), t.end(), subtag),
                      m.subkeys ? static_cast<long>(k.fps.size() - 1) : 0);
            EXPECT_EQ(std::count(t.begin(), t.end(), m.secret ? 6 : 5), 0);
            EXPECT_EQ(std::count(t.begin(), t.end(), m.secret ? 14 : 7), 0);

            std::string ring = "exp" + std::to_string(n++);
            if (m.secret) {
                forget_secret(k.fp);
            }
            gpg_import(*home, ring, data);
            CheckedSigs checked = check_sigs(*home, keyring(*home, ring));
            ASSERT_EQ(checked.fprs, std::vector<std::string>{k.fp});
            EXPECT_FALSE(checked.letters.empty());
            EXPECT_EQ(checked.letters.find_first_not_of('!'), std::string::npos) << checked.letters;
            if (m.secret) {
                std::vector<std::string> want = {"sec"};
                if (m.subkeys) {
                    want.resize(k.fps.size(), "ssb");
                }
                EXPECT_EQ(secret_records(*home, ring, k.fp), want);
            }
        }
    }
}

TEST_F(FfiKeyExport, SubkeyComesWithItsPrimaryAloneAndNoPrimarySecret)
{
    Ffi ffi;
    load_all(ffi);
    auto  primary = by_fp(ffi, lib_fp);
    auto  sub = by_fp(ffi, lib_fps[2]);
    bytes whole = export_key(*primary, PUB | SUBS);
    auto  wp = read_packets(whole);
    ASSERT_EQ(tags(whole), (std::vector<int>{6, 13, 2, 14, 2, 14, 2}));

    // Public: the primary key with its user ID, then only this subkey.
    bytes pub = export_key(*sub, PUB);
    auto  pp = read_packets(pub);
    ASSERT_EQ(tags(pub), (std::vector<int>{6, 13, 2, 14, 2}));
    EXPECT_EQ(pp[0], wp[0]);
    EXPECT_EQ(pp[3], wp[5]);
    EXPECT_EQ(pp[4], wp[6]);
    gpg_import(*home, "sub-pub", pub);
    CheckedSigs checked = check_sigs(*home, keyring(*home, "sub-pub"));
    EXPECT_EQ(checked.letters, "!!");

    // Secret: the subkey's secret only; the primary key goes as a stub without secret.
    bytes sec = export_key(*sub, SEC);
    auto  sp = read_packets(sec);
    ASSERT_EQ(tags(sec), (std::vector<int>{5, 13, 2, 7, 2}));
    bytes full = export_key(*primary, SEC);
    EXPECT_NE(read_packets(full)[0].body, sp[0].body);
    EXPECT_TRUE(contains(to_string(home->gpg_ok({"--list-packets"}, sec)), "gnu-dummy"));
    forget_secret(lib_fp);
    gpg_import(*home, "sub-sec", sec);
    EXPECT_EQ(secret_records(*home, "sub-sec", lib_fp), (std::vector<std::string>{"sec#", "ssb"}));
    checked = check_sigs(*home, keyring(*home, "sub-sec"));
    EXPECT_EQ(checked.letters, "!!");

    // The same for gpg's key read back from our own export of it.
    auto gsub = by_fp(ffi, rsa_fps[1]);
    bytes gsec = export_key(*gsub, SEC | ARMOR);
    bytes gbin = dearmor(*home, gsec);
    std::vector<int> gtags = tags(gbin);
    EXPECT_EQ(std::count(gtags.begin(), gtags.end(), 7), 1);
    forget_secret(rsa_fp);
    gpg_import(*home, "gsub-sec", gsec);
    EXPECT_EQ(secret_records(*home, "gsub-sec", rsa_fp), (std::vector<std::string>{"sec#", "ssb"}));
}

TEST_F(FfiKeyExport, BadFlagsAndMissingHalves)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(gpg_sec, QEL_IMPORT_PUBLIC), QEL_SUCCESS);
    auto primary = by_fp(ffi, ed_fp);
    auto sub = by_fp(ffi, ed_fps[1]);
    struct Case {
        qel_key_handle_t h;
        uint32_t         flags;
        qel_result_t     res;
        const char *     line;
    };
    const Case cases[] = {
      {*primary, PUB | SEC, QEL_ERROR_BAD_PARAMETERS,
       "Invalid export flags, select only public or secret, not both."},
      {*primary, 0, QEL_ERROR_BAD_PARAMETERS, "must specify public or secret key for export"},
      {*primary, ARMOR | SUBS, QEL_ERROR_BAD_PARAMETERS,
       "must specify public or secret key for export"},
      {*primary, PUB | 0x10, QEL_ERROR_BAD_PARAMETERS, "unrecognized flags remaining: 0x10"},
      {*sub, PUB | SUBS, QEL_ERROR_BAD_PARAMETERS,
       "export with subkeys requested but key is not primary"},
      {*primary, SEC, QEL_ERROR_NO_SUITABLE_KEY, "no suitable key found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        TempDir      dir;
        std::string  path = dir.file("out.pgp");
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_path(&out, path.c_str()), QEL_SUCCESS);
        qel_result_t res = 0;
        std::string  log = logged([&] { res = qel_key_export(c.h, out, c.flags); });
        EXPECT_EQ(res, c.res);
        EXPECT_TRUE(contains(log, c.line)) << log;
        qel_output_destroy(out);
        // Nothing of a failed export is kept.
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
}

TEST_F(FfiKeyExport, KeysOfAKeyDirectoryAreNotExported)
{
    Ffi ffi("GPG", "G10");
    ASSERT_EQ(ffi.import(gpg_sec, QEL_IMPORT_PUBLIC), QEL_SUCCESS);
    qel_input_t in = nullptr;
    ASSERT_EQ(qel_input_from_path(&in, (g10->path() + "/private-keys-v1.d").c_str()), QEL_SUCCESS);
    ASSERT_EQ(qel_load_keys(ffi, "G10", in, QEL_LOAD_SAVE_SECRET_KEYS), QEL_SUCCESS);
    qel_input_destroy(in);
    auto         h = by_fp(ffi, ed_fp);
    qel_result_t res = 0;
    export_key(*h, SEC, &res);
    EXPECT_EQ(res, QEL_ERROR_NOT_IMPLEMENTED);
    // The public half of the same key is exported as usual.
    EXPECT_FALSE(export_key(*h, PUB).empty());
}

TEST_F(FfiKeyExport, FailingOutputFailsTheExportAndKeepsNothing)
{
    Ffi ffi;
    load_all(ffi);
    auto h = by_fp(ffi, rsa_fp);
    for (uint32_t flags : {PUB, PUB | SUBS | ARMOR, SEC | SUBS}) {
        SCOPED_TRACE(flags);
        // The key is far below the output's cache: only the push to the sink at the end fails.
        FailingSink  sink;
        qel_output_t out = sink.make();
        EXPECT_EQ(qel_key_export(h->h, out, flags), QEL_ERROR_FILE_WRITE);
        qel_output_destroy(out);
        EXPECT_TRUE(sink.closed);
        EXPECT_TRUE(sink.discarded);
    }
    // A sink that takes everything is told to keep it.
    FailingSink  sink;
    sink.fail_after = 1 << 20;
    qel_output_t out = sink.make();
    EXPECT_EQ(qel_key_export(h->h, out, PUB), QEL_SUCCESS);
    EXPECT_FALSE(sink.taken.empty());
    qel_output_destroy(out);
    EXPECT_FALSE(sink.discarded);
    EXPECT_EQ(sink.taken, export_key(*h, PUB));
}

TEST_F(FfiKeyExport, AutocryptHoldsExactlyOneUserIdAndOneSubkey)
{
    Ffi ffi;
    load_all(ffi);
    auto  h = by_fp(ffi, ed_fp);
    MemOut out;
    ASSERT_EQ(qel_key_export_autocrypt(*h, nullptr, nullptr, out, 0), QEL_SUCCESS);
    bytes data = out.data();
    EXPECT_EQ(listed_packets(*home, data),
              (std::vector<std::string>{"public key packet", "user ID packet", "signature packet",
                                        "public sub key packet", "signature packet"}));
    gpg_import(*home, "ac-ed", data);
    CheckedSigs checked = check_sigs(*home, keyring(*home, "ac-ed"));
    EXPECT_EQ(checked.fprs, std::vector<std::string>{ed_fp});
    EXPECT_EQ(checked.letters, "!!");
    EXPECT_NE(gpg_validity(*home, "ac-ed", ed_fp, ed_fps[1]), 0);

    // The plain base64 form carries the same bytes, without armor lines.
    MemOut b64;
    ASSERT_EQ(qel_key_export_autocrypt(*h, nullptr, nullptr, b64, QEL_KEY_EXPORT_BASE64),
              QEL_SUCCESS);
    std::string text = to_string(b64.data());
    EXPECT_EQ(text.find("-----"), std::string::npos);
    EXPECT_EQ(base64_decode(text), data);
}

TEST_F(FfiKeyExport, AutocryptPicksTheNewestEncryptionSubkeyOrTheOneGiven)
{
    Ffi ffi;
    load_all(ffi);
    auto  h = by_fp(ffi, lib_fp);
    auto  whole = read_packets(export_key(*h, PUB | SUBS));
    MemOut out;
    ASSERT_EQ(qel_key_export_autocrypt(*h, nullptr, "Lib <lib@example.org>", out, 0), QEL_SUCCESS);
    auto got = read_packets(out.data());
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3], whole[5]); // the subkey made last

    auto   older = by_fp(ffi, lib_fps[1]);
    MemOut out2;
    ASSERT_EQ(qel_key_export_autocrypt(*h, *older, nullptr, out2, 0), QEL_SUCCESS);
    got = read_packets(out2.data());
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3], whole[3]);
    gpg_import(*home, "ac-lib", out2.data());
    EXPECT_EQ(check_sigs(*home, keyring(*home, "ac-lib")).letters, "!!");

    // RSA: the subkey that encrypts, not the signing one, and the user ID asked for.
    auto   rsa = by_fp(ffi, rsa_fp);
    MemOut out3;
    ASSERT_EQ(qel_key_export_autocrypt(*rsa, nullptr, "Rsa Second <rsa2@example.org>", out3, 0),
              QEL_SUCCESS);
    got = read_packets(out3.data());
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(to_string(got[1].body), "Rsa Second <rsa2@example.org>");
    EXPECT_EQ(got[3].tag, 14);
    EXPECT_EQ(got[3].body.at(5), 1); // RSA
}

TEST_F(FfiKeyExport, AutocryptAddsTheNewestPostQuantumSubkeyAsExtra)
{
    const uint32_t t = 1700000000;
    struct Case {
        const char *           name;
        std::vector<LibSubkey> subs;
        // Indexes of the subkeys written, main one first.
        std::vector<size_t> written;
    };
    const Case cases[] = {
      {"ECDH and a newer ML-KEM", {{PGP_PKA_ECDH, t}, {PGP_PKA_KYBER768_X25519, t + 10}}, {0, 1}},
      {"ML-KEM older than ECDH", {{PGP_PKA_KYBER768_X25519, t}, {PGP_PKA_ECDH, t + 10}}, {1, 0}},
      {"two ML-KEM, the newer", {{PGP_PKA_KYBER768_X25519, t}, {PGP_PKA_KYBER768_X25519, t + 10}}, {1}},
      {"same time, the first", {{PGP_PKA_ECDH, t}, {PGP_PKA_ECDH, t}}, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes key = lib_secret_key("Pq <pq@example.org>", t, c.subs);
        Ffi   ffi;
        ASSERT_EQ(ffi.import(key), QEL_SUCCESS);
        std::string pfp = primary_fp(key);
        auto        h = by_fp(ffi, pfp);
        auto        whole = read_packets(export_key(*h, PUB | SUBS));
        ASSERT_EQ(whole.size(), 3 + 2 * c.subs.size());
        MemOut out;
        ASSERT_EQ(qel_key_export_autocrypt(*h, nullptr, nullptr, out, 0), QEL_SUCCESS);
        auto got = read_packets(out.data());
        ASSERT_EQ(got.size(), 3 + 2 * c.written.size());
        for (size_t i = 0; i < c.written.size(); i++) {
            EXPECT_EQ(got[3 + 2 * i], whole[3 + 2 * c.written[i]]) << i;
        }
    }
}

TEST_F(FfiKeyExport, AutocryptRefusals)
{
    Ffi ffi;
    load_all(ffi);
    auto rsa = by_fp(ffi, rsa_fp);
    auto rsa_sign_sub = by_fp(ffi, rsa_fps[2]);
    auto ed = by_fp(ffi, ed_fp);
    auto ed_sub = by_fp(ffi, ed_fps[1]);
    struct Case {
        qel_key_handle_t key, sub;
        const char *     uid;
        uint32_t         flags;
        qel_result_t     res;
        const char *     line;
    };
    const Case cases[] = {
      {*rsa, nullptr, nullptr, 0, QEL_ERROR_BAD_PARAMETERS, "Ambiguous userid"},
      {*rsa, nullptr, "rsa second <rsa2@example.org>", 0, QEL_ERROR_BAD_PARAMETERS,
       "Userid not found"},
      {*rsa, nullptr, "Rsa Second", 0, QEL_ERROR_BAD_PARAMETERS, "Userid not found"},
      {*ed, nullptr, nullptr, 1, QEL_ERROR_BAD_PARAMETERS, "Unknown flags remaining: 0x1"},
      {*ed, nullptr, nullptr, 0x201, QEL_ERROR_BAD_PARAMETERS, "Unknown flags remaining: 0x1"},
      {*ed_sub, nullptr, nullptr, 0, QEL_ERROR_BAD_PARAMETERS, "No valid signing primary key"},
      {*rsa, *rsa_sign_sub, nullptr, 0, QEL_ERROR_KEY_NOT_FOUND, "No encrypting subkey"},
      {*rsa, *ed, nullptr, 0, QEL_ERROR_KEY_NOT_FOUND, "No encrypting subkey"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        MemOut       out;
        qel_result_t res = 0;
        std::string  log =
          logged([&] { res = qel_key_export_autocrypt(c.key, c.sub, c.uid, out, c.flags); });
        EXPECT_EQ(res, c.res);
        EXPECT_TRUE(contains(log, c.line)) << log;
        EXPECT_TRUE(out.data().empty());
    }

    // A primary key whose only subkey signs has nothing to encrypt with.
    Ffi only;
    ASSERT_EQ(only.import(export_key(*ed, PUB)), QEL_SUCCESS);
    auto   bare = by_fp(only, ed_fp);
    MemOut out;
    EXPECT_EQ(qel_key_export_autocrypt(*bare, nullptr, nullptr, out, 0), QEL_ERROR_KEY_NOT_FOUND);
}

TEST_F(FfiKeyExport, NullArguments)
{
    Ffi ffi;
    load_all(ffi);
    auto   h = by_fp(ffi, ed_fp);
    MemOut out;
    EXPECT_EQ(qel_key_export(nullptr, out, PUB), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_export(*h, nullptr, PUB), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_export_autocrypt(nullptr, nullptr, nullptr, out, 0), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_export_autocrypt(*h, nullptr, nullptr, nullptr, 0), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_export(*h, out, 0xFFFFFFFFu), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_key_export_autocrypt(*h, nullptr, nullptr, out, 0xFFFFFFFFu),
              QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(out.data().empty());

    // A handle whose key was unloaded answers that it is gone.
    ASSERT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_PUBLIC_KEYS | QEL_LOAD_SAVE_SECRET_KEYS),
              QEL_SUCCESS);
    EXPECT_EQ(qel_key_export(*h, out, PUB), QEL_ERROR_KEY_NOT_FOUND);
    EXPECT_EQ(qel_key_export_autocrypt(*h, nullptr, nullptr, out, 0), QEL_ERROR_KEY_NOT_FOUND);
}

} // namespace
