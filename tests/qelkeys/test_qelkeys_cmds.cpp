// The key program's generate, export, Autocrypt export, revocation, removal and save commands,
// run on a cli_qel_t set up as the program sets it up, with gpg reading what they write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fficli.h"
#include "qelkeys-cmds.h"
#include "qelkeys_session.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"
#include "support/program_run.h"
#include "support/text_checks.h"
#include "support/file_checks.h"

using qel_test::GnupgHome;
using qel_test::TempDir;

using qel_test::lower;
using qel_test::count_of;
using qel_test::dir_names;

namespace {

struct UtcZone {
    UtcZone()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
const UtcZone utc_zone;

// One gpg home for the whole program: gpg is slow to start.
GnupgHome &
gpg_home()
{
    static GnupgHome home;
    return home;
}

mode_t
mode_of(const std::string &path)
{
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Standard input replaced by `text` while the object lives (the prompts read it).
class StdinAnswers {
  public:
    explicit StdinAnswers(const std::string &text) : text_(text), old_(stdin)
    {
        fp_ = text_.empty() ? std::fopen("/dev/null", "r")
                            : fmemopen(text_.data(), text_.size(), "r");
        stdin = fp_;
    }
    ~StdinAnswers()
    {
        stdin = old_;
        std::fclose(fp_);
    }
    FILE *fp() const { return fp_; }

  private:
    std::string text_;
    FILE *      old_;
    FILE *      fp_;
};

using CfgEdit = std::function<void(qel_cfg &)>;

// A run object made as the key program makes it: defaults, the program's own defaults, the
// options, the key stores of `home`, the library object, the keys, the password setting.
std::unique_ptr<cli_qel_t>
open_qel(const std::string &home, const std::string &format, const CfgEdit &edit = {})
{
    auto options = [&](qel_cfg &cfg) {
        cfg.set_str("keystorefmt", format);
        // The smallest count: the calibrated one costs time in every protection.
        cfg.set_int("s2k-iter", 65536);
        if (edit) {
            edit(cfg);
        }
    };
    std::unique_ptr<cli_qel_t> qel;
    qel_test::logged([&] { qel = qel_test::start_qelkeys(home, options); });
    return qel;
}

using Captured = qel_test::CmdOutput;
using qel_test::captured;

// An Ed25519 key with a Curve25519 subkey generated through the expert menu; its fingerprint.
std::string
generate(const std::string &home, const std::string &format, const std::string &uid,
         const std::string &password, Captured *out = nullptr)
{
    auto qel = open_qel(home, format, [&](qel_cfg &cfg) {
        cfg.set_bool("expert", true);
        cfg.set_str("password", password);
    });
    StdinAnswers answers("22\n");
    Captured     res = captured([&] { return cli_qel_generate_key(qel.get(), uid.c_str()); });
    EXPECT_TRUE(res.ok) << res.err;
    if (out) {
        *out = res;
    }
    std::vector<qel_key_handle_t> keys;
    if (!qel->keys_matching(keys, uid, 0) || keys.size() != 1) {
        ADD_FAILURE() << "generated key not found: " << uid;
        return "";
    }
    char *fp = nullptr;
    EXPECT_EQ(qel_key_get_fprint(keys[0], &fp), QEL_SUCCESS);
    std::string res_fp = fp ? fp : "";
    qel_buffer_destroy(fp);
    for (auto k : keys) {
        qel_key_handle_destroy(k);
    }
    return res_fp;
}

// Runs `cmd` with "outfile" set to a new file in `dir`; the file's text.
std::string
export_to(cli_qel_t *qel, const TempDir &dir, const std::string &name,
          const std::function<bool(cli_qel_t *)> &cmd, bool *ok = nullptr)
{
    std::string path = dir.file(name);
    qel->cfg.set_str("outfile", path);
    Captured res = captured([&] { return cmd(qel); });
    if (ok) {
        *ok = res.ok;
    } else {
        EXPECT_TRUE(res.ok) << res.err;
    }
    qel->cfg.set_str("outfile", "");
    struct stat st = {};
    return stat(path.c_str(), &st) ? std::string() : qel_test::to_string(qel_test::read_file(path));
}

std::string
packets_of(const std::string &path)
{
    return gpg_home().gpg({"--list-packets", path}).text();
}

bool
has_key(cli_qel_t *qel, const std::string &text, int flags = 0)
{
    std::vector<qel_key_handle_t> keys;
    bool found = qel->keys_matching(keys, text, flags) && !keys.empty();
    for (auto k : keys) {
        qel_key_handle_destroy(k);
    }
    return found;
}

// Whether the key the text names is revoked, as the library sees it after a reload.
bool
is_revoked(cli_qel_t *qel, const std::string &text, int flags = 0)
{
    std::vector<qel_key_handle_t> keys;
    EXPECT_TRUE(qel->keys_matching(keys, text, flags) && keys.size() == 1) << text;
    bool revoked = false;
    if (!keys.empty()) {
        EXPECT_EQ(qel_key_is_revoked(keys[0], &revoked), QEL_SUCCESS);
    }
    for (auto k : keys) {
        qel_key_handle_destroy(k);
    }
    return revoked;
}

} // namespace

TEST(QelKeysCmds, GeneratedKeysAreReadByGpg)
{
    struct Row {
        std::string format;
        bool        expert;
        std::string password;
        std::string pub_file;
        std::string sec_file;
    };
    const Row rows[] = {
      {"GPG21", true, "password", "pubring.kbx", "private-keys-v1.d"},
      {"GPG", true, "password", "pubring.gpg", "secring.gpg"},
      {"KBX", true, "", "pubring.kbx", "secring.kbx"},
      {"GPG", false, "password", "pubring.gpg", "secring.gpg"},
    };
    GnupgHome &gpg = gpg_home();
    int        n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.format + (r.expert ? " expert" : " rsa") + " '" + r.password + "'");
        TempDir     home;
        std::string uid = "gen" + std::to_string(n++) + " <gen@example.org>";
        auto        qel = open_qel(home.path(), r.format, [&](qel_cfg &cfg) {
            cfg.set_bool("expert", r.expert);
            cfg.set_int("numbits", 1024);
            cfg.set_str("password", r.password);
            if (!r.expert) {
                // The count calibrated for this machine, as without --s2k-iterations.
                cfg.unset("s2k-iter");
            }
        });
        StdinAnswers answers(r.expert ? "22\n" : "");
        Captured     res = captured([&] { return cli_qel_generate_key(qel.get(), uid.c_str()); });
        ASSERT_TRUE(res.ok) << res.err;
        EXPECT_EQ(count_of(res.out, "Generating a new key...\n"), 1u) << res.out;

        // The key stores hold both keys; a new run reads them back.
        EXPECT_TRUE(qel_test::have_gpg());
        struct stat st = {};
        ASSERT_EQ(stat(home.file(r.pub_file).c_str(), &st), 0);
        if (r.sec_file == "private-keys-v1.d") {
            EXPECT_EQ(mode_of(home.file(r.sec_file)), 0700u);
            EXPECT_EQ(dir_names(home.file(r.sec_file)).size(), 2u);
        }
        auto again = open_qel(home.path(), r.format);
        std::vector<qel_key_handle_t> keys;
        ASSERT_TRUE(again->keys_matching(keys, uid, CLI_SEARCH_SECRET | CLI_SEARCH_SUBKEYS |
                                                      CLI_SEARCH_SUBKEYS_AFTER));
        ASSERT_EQ(keys.size(), 2u);
        std::vector<std::string> fprs;
        for (auto k : keys) {
            bool prot = false;
            EXPECT_EQ(qel_key_is_protected(k, &prot), QEL_SUCCESS);
            EXPECT_EQ(prot, !r.password.empty());
            char *fp = nullptr;
            qel_key_get_fprint(k, &fp);
            fprs.push_back(fp);
            qel_buffer_destroy(fp);
            qel_key_handle_destroy(k);
        }
        // The listing of the new keys names both, as secret keys.
        for (const auto &fp : fprs) {
            EXPECT_NE(lower(res.out).find(lower(fp)), std::string::npos) << res.out;
        }
        EXPECT_EQ(count_of(res.out, "\nsec   "), 1u) << res.out;
        EXPECT_EQ(count_of(res.out, "ssb   "), 1u) << res.out;

        TempDir     out;
        std::string pub = export_to(again.get(), out, "pub.asc",
                                    [](cli_qel_t *q) { return cli_qel_export_keys(q, nullptr); });
        EXPECT_EQ(pub.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0), 0u);
        gpg.gpg_ok({"--import", out.file("pub.asc")});
        if (r.sec_file == "private-keys-v1.d") {
            // gpg's agent reads the key files as they are.
            for (const auto &f : dir_names(home.file(r.sec_file))) {
                qel_test::write_file(gpg.file("private-keys-v1.d/" + f),
                                     qel_test::read_file(home.file(r.sec_file + "/" + f)));
            }
        } else {
            again->cfg.set_bool("secret", true);
            std::string sec = export_to(again.get(), out, "sec.asc",
                                        [](cli_qel_t *q) { return cli_qel_export_keys(q, nullptr); });
            EXPECT_EQ(sec.rfind("-----BEGIN PGP PRIVATE KEY BLOCK-----", 0), 0u);
            gpg.gpg_ok({"--import", out.file("sec.asc")});
        }
        EXPECT_EQ(gpg.fingerprints(fprs[0]), fprs);
        std::string sigs = gpg.gpg({"--check-sigs", fprs[0]}).text();
        EXPECT_EQ(count_of(sigs, "sig!"), 2u) << sigs;
        EXPECT_EQ(count_of(sigs, "sig-"), 0u) << sigs;
        std::string secs = gpg.gpg({"--with-colons", "--list-secret-keys", fprs[0]}).text();
        EXPECT_EQ(count_of(secs, "\nssb:"), 1u) << secs;
        // gpg opens the secret key with the password given at generation.
        std::string signed_text =
          gpg.gpg({"--local-user", fprs[0], "--clearsign"}, qel_test::to_bytes("hello\n")).text();
        EXPECT_NE(signed_text.find("BEGIN PGP SIGNATURE"), std::string::npos) << signed_text;
    }
}

TEST(QelKeysCmds, GenerationExpiresAndMakesASecondSubkey)
{
    TempDir home;
    auto    qel = open_qel(home.path(), "GPG", [](qel_cfg &cfg) {
        cfg.set_bool("expert", true);
        cfg.set_str("password", "");
        cfg.set_str("kg-primary-expiration", "2y");
        cfg.set_str("kg-subkey-expiration", "30d");
        cfg.set_str("kg-subkey-2-expiration", "1w");
    });
    bool pq = false;
    ASSERT_EQ(qel_supports_feature("public key algorithm", "ML-KEM-768+X25519", &pq), QEL_SUCCESS);
    StdinAnswers answers(pq ? "34\n" : "22\n");
    Captured     res = captured([&] { return cli_qel_generate_key(qel.get(), "pat <pat@example.org>"); });
    ASSERT_TRUE(res.ok) << res.err;

    std::vector<qel_key_handle_t> keys;
    ASSERT_TRUE(qel->keys_matching(keys, "pat@", CLI_SEARCH_SUBKEYS | CLI_SEARCH_SUBKEYS_AFTER));
    ASSERT_EQ(keys.size(), pq ? 3u : 2u);
    const uint32_t want[] = {2 * 365 * 86400, 30 * 86400, 7 * 86400};
    std::vector<std::string> fprs;
    for (size_t i = 0; i < keys.size(); i++) {
        uint32_t exp = 0;
        EXPECT_EQ(qel_key_get_expiration(keys[i], &exp), QEL_SUCCESS);
        // "2y" counts days of years: allow a leap day.
        EXPECT_LE(want[i] > exp ? want[i] - exp : exp - want[i], 86400u) << i;
        char *fp = nullptr;
        qel_key_get_fprint(keys[i], &fp);
        fprs.push_back(fp);
        qel_buffer_destroy(fp);
        qel_key_handle_destroy(keys[i]);
    }
    if (pq) {
        std::vector<qel_key_handle_t> sub2;
        ASSERT_TRUE(qel->keys_matching(sub2, fprs[2], CLI_SEARCH_SUBKEYS));
        char *alg = nullptr;
        EXPECT_EQ(qel_key_get_alg(sub2[0], &alg), QEL_SUCCESS);
        EXPECT_STREQ(alg, "ML-KEM-768+X25519");
        qel_buffer_destroy(alg);
        qel_key_handle_destroy(sub2[0]);
    }
    // All keys listed, in order.
    size_t at = 0;
    for (const auto &fp : fprs) {
        size_t pos = lower(res.out).find(lower(fp));
        EXPECT_NE(pos, std::string::npos) << res.out;
        EXPECT_GE(pos, at);
        at = pos;
    }

    // gpg reads the expiration of the primary key and the first subkey.
    TempDir out;
    export_to(qel.get(), out, "pat.asc", [](cli_qel_t *q) { return cli_qel_export_keys(q, "pat@"); });
    std::string shown = gpg_home()
                          .gpg({"--with-colons", "--import-options", "show-only", "--import",
                                out.file("pat.asc")})
                          .text();
    shown = "\n" + shown;
    size_t pub = shown.find("\npub:");
    ASSERT_NE(pub, std::string::npos) << shown;
    EXPECT_NE(shown.find("\nsub:"), std::string::npos) << shown;
    for (const char *rec : {"pub:", "sub:"}) {
        size_t line = shown.find(std::string("\n") + rec);
        ASSERT_NE(line, std::string::npos);
        std::vector<std::string> fields;
        std::string              cur;
        for (size_t i = line + 1; i < shown.size() && shown[i] != '\n'; i++) {
            if (shown[i] == ':') {
                fields.push_back(cur);
                cur.clear();
            } else {
                cur += shown[i];
            }
        }
        ASSERT_GE(fields.size(), 7u);
        long long period = std::stoll(fields[6]) - std::stoll(fields[5]);
        long long wanted = std::string(rec) == "pub:" ? want[0] : want[1];
        EXPECT_LE(std::llabs(period - wanted), 86400) << shown;
    }
}

TEST(QelKeysCmds, GenerationAsksForThePasswordOnce)
{
    TempDir home;
    auto qel = open_qel(home.path(), "GPG21", [](qel_cfg &cfg) { cfg.set_bool("expert", true); });
    // The password twice for the primary key, then yes: the subkey takes the same one.
    std::string answers = "password\npassword\ny\n";
    FILE *      own_in = qel->user_in;
    FILE *      fp = fmemopen(answers.data(), answers.size(), "r");
    qel->user_in = fp;
    StdinAnswers menu("22\n");
    Captured     res = captured([&] { return cli_qel_generate_key(qel.get(), "quinn <q@example.org>"); });
    qel->user_in = own_in;
    std::fclose(fp);
    ASSERT_TRUE(res.ok) << res.err;
    EXPECT_EQ(count_of(res.out, "Enter password for key 0x"), 1u) << res.out;
    EXPECT_EQ(count_of(res.out, "Repeat password for key 0x"), 1u) << res.out;

    auto again = open_qel(home.path(), "GPG21");
    std::vector<qel_key_handle_t> keys;
    ASSERT_TRUE(again->keys_matching(keys, "q@", CLI_SEARCH_SECRET | CLI_SEARCH_SUBKEYS |
                                                   CLI_SEARCH_SUBKEYS_AFTER));
    ASSERT_EQ(keys.size(), 2u);
    for (auto k : keys) {
        bool prot = false;
        EXPECT_EQ(qel_key_is_protected(k, &prot), QEL_SUCCESS);
        EXPECT_TRUE(prot);
        qel_test::logged([&] { EXPECT_EQ(qel_key_unlock(k, "wrong"), QEL_ERROR_BAD_PASSWORD); });
        EXPECT_EQ(qel_key_unlock(k, "password"), QEL_SUCCESS);
        qel_key_handle_destroy(k);
    }
}

TEST(QelKeysCmds, GenerationSetupFailureMakesNothing)
{
    TempDir home;
    auto    qel = open_qel(home.path(), "GPG", [](qel_cfg &cfg) {
        cfg.set_bool("expert", true);
        cfg.set_str("password", "");
    });
    StdinAnswers answers("");
    Captured     res = captured([&] { return cli_qel_generate_key(qel.get(), "nobody"); });
    EXPECT_FALSE(res.ok);
    EXPECT_TRUE(qel_test::contains(res.err, "Key generation setup failed.\n")) << res.err;
    EXPECT_TRUE(qel_test::contains(res.out, "Too many attempts. Aborting.\n")) << res.out;
    EXPECT_EQ(dir_names(home.path()), std::vector<std::string>{});
    size_t count = 1;
    EXPECT_EQ(qel_get_public_key_count(qel->ffi, &count), QEL_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST(QelKeysCmds, GenerationStepFailuresSayWhichAndSaveNothing)
{
    struct Row {
        const char *key;
        std::string err;
    };
    const Row rows[] = {
      {"kg-primary-expiration", "Failed to set primary key expiration.\n"},
      {"kg-subkey-expiration", "Failed to set subkey expiration.\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.key);
        TempDir home;
        auto    qel = open_qel(home.path(), "GPG", [&](qel_cfg &cfg) {
            cfg.set_str("password", "");
            cfg.set_int("numbits", 1024);
            cfg.set_str(r.key, "soon");
        });
        Captured res = captured([&] { return cli_qel_generate_key(qel.get(), "nobody"); });
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.err, r.err);
        EXPECT_EQ(dir_names(home.path()), std::vector<std::string>{});
    }
}

TEST(QelKeysCmds, ExportTakesOnlyTheMatchingKeys)
{
    TempDir     home;
    std::string alice = generate(home.path(), "GPG", "alice <alice@example.org>", "");
    std::string bob = generate(home.path(), "GPG", "bob <bob@example.org>", "");
    auto        qel = open_qel(home.path(), "GPG");
    TempDir     out;

    struct Row {
        const char *text;
        bool        secret;
        std::vector<std::string> fprs;
    };
    const Row rows[] = {
      {nullptr, false, {alice, bob}},
      {"", false, {alice, bob}},
      {"alice", false, {alice}},
      {"bob@", false, {bob}},
      {"alice", true, {alice}},
      {nullptr, true, {alice, bob}},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.text ? r.text : "(null)") + (r.secret ? " secret" : ""));
        qel->cfg.set_bool("secret", r.secret);
        std::string name = "export" + std::to_string(n++) + ".asc";
        std::string text = export_to(qel.get(), out, name, [&](cli_qel_t *q) {
            return cli_qel_export_keys(q, r.text);
        });
        EXPECT_EQ(text.rfind(r.secret ? "-----BEGIN PGP PRIVATE KEY BLOCK-----"
                                      : "-----BEGIN PGP PUBLIC KEY BLOCK-----",
                             0),
                  0u);
        EXPECT_EQ(count_of(text, "-----BEGIN PGP"), 1u);
        std::string packets = packets_of(out.file(name));
        EXPECT_EQ(count_of(packets, r.secret ? ":secret key packet:" : ":public key packet:"),
                  r.fprs.size())
          << packets;
        EXPECT_EQ(count_of(packets, r.secret ? ":secret sub key packet:" : ":public sub key packet:"),
                  r.fprs.size());
        EXPECT_EQ(count_of(packets, r.secret ? ":public key packet:" : ":secret key packet:"), 0u);
        // gpg sees exactly these keys in the export.
        std::string shown =
          gpg_home().gpg({"--with-colons", "--import-options", "show-only", "--import",
                          out.file(name)})
            .text();
        for (const auto &fp : {alice, bob}) {
            bool want = std::find(r.fprs.begin(), r.fprs.end(), fp) != r.fprs.end();
            EXPECT_EQ(count_of(shown, fp + ":"), want ? 1u : 0u) << shown;
        }
    }

#ifdef QELKEYS_PROGRAM
    // The program passes the value attached to --export-key as the search text.
    qel_test::RunResult run = qel_test::run_program(
      QELKEYS_PROGRAM,
      {{"--homedir", home.path(), "--keystore-format", "GPG", "--export-key=alice", "--secret"}, ""});
    ASSERT_EQ(run.status, 0) << run.err;
    qel_test::write_file(out.file("program.asc"), run.out);
    std::string listed = packets_of(out.file("program.asc"));
    EXPECT_EQ(count_of(listed, ":secret key packet:"), 1u) << listed;
    EXPECT_EQ(count_of(listed, ":user ID packet: \"alice"), 1u) << listed;
    EXPECT_EQ(count_of(listed, "bob"), 0u) << listed;
#endif

    qel->cfg.set_bool("secret", false);
    bool        ok = true;
    std::string none = export_to(qel.get(), out, "none.asc",
                                 [](cli_qel_t *q) { return cli_qel_export_keys(q, "carol"); }, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(none, "");
    Captured res = captured([&] { return cli_qel_export_keys(qel.get(), "carol"); });
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.err, "Key(s) matching 'carol' not found.\n");
}

TEST(QelKeysCmds, ExportOfPublicOnlyKeyWithSecretFails)
{
    GnupgHome &gpg = gpg_home();
    std::string fp = gpg.gen_key("dave <dave@example.org>", "ed25519");
    ASSERT_FALSE(fp.empty());
    TempDir home;
    qel_test::write_file(home.file("pubring.gpg"), gpg.gpg_ok({"--export", fp}));
    auto qel = open_qel(home.path(), "GPG");
    qel->cfg.set_bool("secret", true);
    Captured res = captured([&] { return cli_qel_export_keys(qel.get(), "dave"); });
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.err, "Key(s) matching 'dave' not found.\n");
    qel->cfg.set_bool("secret", false);
    TempDir out;
    std::string text = export_to(qel.get(), out, "dave.asc",
                                 [](cli_qel_t *q) { return cli_qel_export_keys(q, "dave"); });
    EXPECT_EQ(text.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0), 0u);
    EXPECT_EQ(count_of(packets_of(out.file("dave.asc")), ":public key packet:"), 1u);
}

TEST(QelKeysCmds, AutocryptChoosesTheUserId)
{
    GnupgHome & gpg = gpg_home();
    std::string first = "Erin First <erin@example.org>";
    std::string second = "Erin Second <erin.second@example.net>";
    std::string fp = gpg.gen_key(first, "ed25519", "sign");
    ASSERT_FALSE(fp.empty());
    gpg.gpg_ok({"--quick-add-uid", fp, second});
    gpg.gpg_ok({"--quick-add-key", fp, "cv25519", "encr"});
    TempDir home;
    qel_test::write_file(home.file("pubring.gpg"), gpg.gpg_ok({"--export", fp}));
    // gpg puts the user ID it takes as primary first: the order is whatever the key holds.
    std::string held = packets_of(home.file("pubring.gpg"));
    std::string held_first = held.find(second) < held.find(first) ? second : first;
    auto    qel = open_qel(home.path(), "GPG");
    TempDir out;

    struct Row {
        const char *text;
        const char *override_uid;
        std::string want;
    };
    const Row rows[] = {
      {"Second", nullptr, second},
      {"erin@", nullptr, first},
      {"Erin", nullptr, held_first},
      {fp.c_str(), nullptr, held_first},
      {nullptr, nullptr, held_first},
      {"Second", first.c_str(), first},
      {"First", second.c_str(), second},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.text ? r.text : "(null)"));
        qel->cfg.unset("userid");
        if (r.override_uid) {
            qel->cfg.add_str("userid", r.override_uid);
        }
        std::string name = "ac" + std::to_string(n++) + ".pgp";
        export_to(qel.get(), out, name, [&](cli_qel_t *q) {
            return cli_qel_export_autocrypt_key(q, r.text);
        });
        std::string packets = packets_of(out.file(name));
        EXPECT_EQ(count_of(packets, ":user ID packet:"), 1u) << packets;
        EXPECT_EQ(count_of(packets, ":user ID packet: \"" + r.want + "\""), 1u) << packets;
        EXPECT_EQ(count_of(packets, ":public sub key packet:"), 1u);
    }
    qel->cfg.unset("userid");
    Captured res = captured([&] { return cli_qel_export_autocrypt_key(qel.get(), "nobody"); });
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.err, "Key(s) matching 'nobody' not found.\n");
}

TEST(QelKeysCmds, RevocationExportIsAppliedByGpg)
{
    GnupgHome & gpg = gpg_home();
    TempDir     home;
    std::string fp = generate(home.path(), "GPG", "frank <frank@example.org>", "password");
    generate(home.path(), "GPG", "frances <frances@example.org>", "");
    auto    qel = open_qel(home.path(), "GPG");
    TempDir out;
    export_to(qel.get(), out, "frank.asc",
              [&](cli_qel_t *q) { return cli_qel_export_keys(q, fp.c_str()); });
    gpg.gpg_ok({"--import", out.file("frank.asc")});

    qel->cfg.set_str("rev-type", "compromised");
    qel->cfg.set_str("rev-reason", "lost the laptop");
    // The key is protected: the revocation needs its password, given by the "password" setting.
    qel->cfg.set_str("password", "password");
    ASSERT_TRUE(cli_qel_setup(qel.get()));
    std::string rev = export_to(qel.get(), out, "rev.asc",
                                [](cli_qel_t *q) { return cli_qel_export_revocation(q, "frank@"); });
    EXPECT_EQ(rev.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0), 0u) << rev;
    std::string packets = packets_of(out.file("rev.asc"));
    EXPECT_EQ(count_of(packets, "sigclass 0x20"), 1u) << packets;
    EXPECT_TRUE(qel_test::contains(packets, "lost the laptop")) << packets;

    // Only written, not applied.
    auto again = open_qel(home.path(), "GPG");
    EXPECT_FALSE(is_revoked(again.get(), fp));

    gpg.gpg_ok({"--import", out.file("rev.asc")});
    std::string listed = gpg.gpg({"--with-colons", "--list-keys", fp}).text();
    EXPECT_NE(listed.find("pub:r:"), std::string::npos) << listed;

    struct Row {
        const char *text;
        std::string err;
    };
    const Row rows[] = {
      {"fran", "Ambiguous input: too many keys found for 'fran'.\n"},
      {"zed", "Key matching 'zed' not found.\n"},
    };
    for (const auto &r : rows) {
        Captured res = captured([&] { return cli_qel_export_revocation(qel.get(), r.text); });
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.err, r.err);
        res = captured([&] { return cli_qel_revoke_key(qel.get(), r.text); });
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.err, r.err);
        res = captured([&] { return cli_qel_remove_key(qel.get(), r.text); });
        EXPECT_FALSE(res.ok);
        EXPECT_EQ(res.err, r.err);
    }
}

TEST(QelKeysCmds, RevokeOnceUnlessForced)
{
    TempDir     home;
    std::string fp = generate(home.path(), "GPG21", "grace <grace@example.org>", "");
    auto        qel = open_qel(home.path(), "GPG21");
    qel->cfg.set_str("rev-type", "retired");

    Captured res = captured([&] { return cli_qel_revoke_key(qel.get(), "grace"); });
    ASSERT_TRUE(res.ok) << res.err;
    {
        auto again = open_qel(home.path(), "GPG21");
        EXPECT_TRUE(is_revoked(again.get(), fp));
    }

    res = captured([&] { return cli_qel_revoke_key(qel.get(), "grace"); });
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.err, "Error: key 'grace' is revoked already. Use --force to generate another "
                       "revocation signature.\n");

    qel->cfg.set_bool("force", true);
    // Another reason: the same one at the same second would be the very same signature.
    qel->cfg.set_str("rev-reason", "second one");
    res = captured([&] { return cli_qel_revoke_key(qel.get(), "grace"); });
    ASSERT_TRUE(res.ok) << res.err;

    // Both revocations are in the saved key, and gpg takes the key as revoked.
    auto    again = open_qel(home.path(), "GPG21");
    TempDir out;
    export_to(again.get(), out, "grace.asc",
              [](cli_qel_t *q) { return cli_qel_export_keys(q, "grace"); });
    std::string packets = packets_of(out.file("grace.asc"));
    EXPECT_EQ(count_of(packets, "sigclass 0x20"), 2u) << packets;
    std::string shown = gpg_home()
                          .gpg({"--with-colons", "--import-options", "show-only", "--import",
                                out.file("grace.asc")})
                          .text();
    EXPECT_NE(shown.find("pub:r:"), std::string::npos) << shown;
}

TEST(QelKeysCmds, RevokeSubkeyListsTheWholeKey)
{
    TempDir     home;
    std::string fp = generate(home.path(), "GPG", "heidi <heidi@example.org>", "");
    auto        qel = open_qel(home.path(), "GPG");
    std::vector<qel_key_handle_t> keys;
    ASSERT_TRUE(qel->keys_matching(keys, fp, CLI_SEARCH_SUBKEYS | CLI_SEARCH_SUBKEYS_AFTER));
    ASSERT_EQ(keys.size(), 2u);
    char *sub_fp = nullptr;
    ASSERT_EQ(qel_key_get_fprint(keys[1], &sub_fp), QEL_SUCCESS);
    std::string subfp = sub_fp;
    qel_buffer_destroy(sub_fp);
    for (auto k : keys) {
        qel_key_handle_destroy(k);
    }

    Captured res = captured([&] { return cli_qel_revoke_key(qel.get(), subfp.c_str()); });
    ASSERT_TRUE(res.ok) << res.err;
    std::string out = lower(res.out);
    size_t      at_primary = out.find(lower(fp));
    size_t      at_sub = out.find(lower(subfp));
    EXPECT_NE(at_primary, std::string::npos) << res.out;
    EXPECT_NE(at_sub, std::string::npos) << res.out;
    EXPECT_LT(at_primary, at_sub) << res.out;
    // Listed as public keys.
    EXPECT_EQ(count_of(res.out, "sec "), 0u) << res.out;
    EXPECT_EQ(count_of(res.out, "ssb "), 0u) << res.out;

    auto again = open_qel(home.path(), "GPG");
    EXPECT_TRUE(is_revoked(again.get(), subfp, CLI_SEARCH_SUBKEYS));
    EXPECT_FALSE(is_revoked(again.get(), fp));
}

TEST(QelKeysCmds, RemoveAsksForSecretKeys)
{
    for (const std::string format : {"KBX", "GPG21"}) {
        SCOPED_TRACE(format);
        GnupgHome & gpg = gpg_home();
        TempDir     home;
        std::string ivan = generate(home.path(), format, "ivan <ivan@example.org>", "");
        std::string judy = generate(home.path(), format, "judy <judy@example.org>", "");
        std::string kim = gpg.gen_key("kim <kim@example.org>", "ed25519");
        {
            // A key with no secret part goes without a question.
            auto    qel = open_qel(home.path(), format);
            qel_input_t in = nullptr;
            auto        data = gpg.gpg_ok({"--export", kim});
            ASSERT_EQ(qel_input_from_memory(&in, data.data(), data.size(), false), QEL_SUCCESS);
            ASSERT_EQ(qel_import_keys(qel->ffi, in, QEL_IMPORT_PUBLIC, nullptr), QEL_SUCCESS);
            qel_input_destroy(in);
            ASSERT_TRUE(cli_qel_save_keyrings(qel.get()));
        }

        struct Row {
            const char *text;
            std::string answer;
            bool        force;
            bool        removed;
        };
        const Row rows[] = {
          {"ivan", "n\n", false, false},
          {"ivan", "\n", false, false},
          {"ivan", "", false, false},
          {"ivan", "y\n", false, true},
          {"judy", "", true, true},
          {"kim", "", false, true},
        };
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(r.text) + " '" + r.answer + "'");
            auto qel = open_qel(home.path(), format, [&](qel_cfg &cfg) { cfg.set_bool("force", r.force); });
            // The question reads the run's user stream, which is standard input here.
            FILE *own_in = qel->user_in;
            std::string answer = r.answer;
            FILE *fp = answer.empty() ? std::fopen("/dev/null", "r")
                                      : fmemopen(answer.data(), answer.size(), "r");
            qel->user_in = fp;
            Captured res = captured([&] { return cli_qel_remove_key(qel.get(), r.text); });
            qel->user_in = own_in;
            std::fclose(fp);
            EXPECT_EQ(res.ok, r.removed) << res.err;
            bool asked = qel_test::contains(
              res.out, std::string("Key '") + r.text +
                         "' has corresponding secret key. Do you really want to delete it?");
            EXPECT_EQ(asked, !r.force && std::string(r.text) != "kim") << res.out;
            EXPECT_FALSE(has_key(qel.get(), r.text) && r.removed);
            auto again = open_qel(home.path(), format);
            EXPECT_EQ(has_key(again.get(), r.text), !r.removed);
            EXPECT_EQ(has_key(again.get(), r.text, CLI_SEARCH_SECRET),
                      !r.removed && std::string(r.text) != "kim");
            if (format == "GPG21") {
                // The files of removed secret keys are gone too.
                size_t secrets = 0;
                for (const char *name : {"ivan", "judy"}) {
                    secrets += has_key(again.get(), name, CLI_SEARCH_SECRET) ? 2 : 0;
                }
                EXPECT_EQ(dir_names(home.file("private-keys-v1.d")).size(), secrets);
            }
        }
    }
}

TEST(QelKeysCmds, SaveToEveryFormat)
{
    struct Row {
        std::string              format;
        std::vector<std::string> entries;
    };
    const Row rows[] = {
      {"GPG", {"pubring.gpg", "secring.gpg"}},
      {"KBX", {"pubring.kbx", "secring.kbx"}},
      {"GPG21", {"private-keys-v1.d", "pubring.kbx"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.format);
        TempDir     home;
        std::string fp = generate(home.path(), r.format, "leo <leo@example.org>", "");
        auto        qel = open_qel(home.path(), r.format);
        // A second save of what was loaded writes the same stores again.
        Captured res = captured([&] { return cli_qel_save_keyrings(qel.get()); });
        ASSERT_TRUE(res.ok) << res.err;
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(dir_names(home.path()), r.entries);
        if (r.format == "GPG21") {
            EXPECT_EQ(mode_of(home.file("private-keys-v1.d")), 0700u);
            EXPECT_EQ(dir_names(home.file("private-keys-v1.d")).size(), 2u);
        }
        auto again = open_qel(home.path(), r.format);
        EXPECT_TRUE(has_key(again.get(), fp, CLI_SEARCH_SECRET));
        EXPECT_TRUE(has_key(again.get(), "leo@", 0));
    }

    TempDir src;
    generate(src.path(), "GPG", "leo <leo@example.org>", "");
    // A secret key directory in place of a missing one, and a file where it should be.
    TempDir home;
    auto    qel = open_qel(src.path(), "GPG");
    qel->cfg.set_str("kr-pub-path", home.file("pubring.kbx"));
    qel->cfg.set_str("kr-pub-format", "KBX");
    qel->cfg.set_str("kr-sec-format", "G10");
    qel->cfg.set_str("kr-sec-path", home.file("keys"));
    qel_test::write_file(home.file("keys"), std::string("not a directory"));
    Captured res = captured([&] { return cli_qel_save_keyrings(qel.get()); });
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.err, "G10 keystore should be a directory: " + home.file("keys") + "\n");
    EXPECT_EQ(dir_names(home.path()), std::vector<std::string>{"keys"});

    qel->cfg.set_str("kr-sec-path", home.file("no/such/dir"));
    res = captured([&] { return cli_qel_save_keyrings(qel.get()); });
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.err, "mkdir(" + home.file("no/such/dir") + ", S_IRWXU): No such file or directory\n");
}

namespace {

struct ChildResult {
    int         status;
    std::string err;
};

// `body` in a child process, its standard error in a file: the limits and the identity it
// takes stay there.
ChildResult
in_child(const std::function<bool()> &body)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 2);
        close(fds[1]);
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
            _exit(3);
        }
        std::fflush(stderr);
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    ChildResult res{-1, {}};
    char        buf[512];
    ssize_t     n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        res.err.append(buf, (size_t) n);
    }
    close(fds[0]);
    int status = -1;
    waitpid(pid, &status, 0);
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return res;
}

// The key stores saved by a child whose files cannot grow past a few bytes: every write fails
// part-way.
ChildResult
save_with_tiny_files(cli_qel_t *qel)
{
    return in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {64, 64};
        setrlimit(RLIMIT_FSIZE, &lim);
        return cli_qel_save_keyrings(qel);
    });
}

} // namespace

TEST(QelKeysCmds, FailedSaveKeepsTheOldFiles)
{
    TempDir     home;
    std::string fp = generate(home.path(), "GPG21", "mallory <mallory@example.org>", "");
    auto        qel = open_qel(home.path(), "GPG21");
    std::string pub = home.file("pubring.kbx");
    std::string keydir = home.file("private-keys-v1.d");
    ASSERT_EQ(dir_names(keydir).size(), 2u);
    // A second key makes every store larger than it was.
    generate(home.path(), "GPG21", "mallory2 <m2@example.org>", "");
    qel->load_keyrings(true);
    ASSERT_TRUE(has_key(qel.get(), "m2@", CLI_SEARCH_SECRET));
    auto                         old_pub = qel_test::read_file(pub);
    auto                         keyfiles = dir_names(keydir);
    std::vector<qel_test::bytes> old_keys;
    for (const auto &f : keyfiles) {
        old_keys.push_back(qel_test::read_file(keydir + "/" + f));
    }
    // The save to come removes a key, so that it rewrites the stores.
    std::vector<qel_key_handle_t> keys;
    ASSERT_TRUE(qel->keys_matching(keys, "mallory <", 0));
    ASSERT_EQ(keys.size(), 1u);
    ASSERT_EQ(qel_key_remove(keys[0], QEL_KEY_REMOVE_PUBLIC | QEL_KEY_REMOVE_SECRET |
                                         QEL_KEY_REMOVE_SUBKEYS),
              QEL_SUCCESS);
    qel_key_handle_destroy(keys[0]);

    auto unchanged = [&] {
        EXPECT_EQ(qel_test::read_file(pub), old_pub);
        EXPECT_EQ(dir_names(home.path()),
                  (std::vector<std::string>{"private-keys-v1.d", "pubring.kbx"}));
        EXPECT_EQ(dir_names(keydir), keyfiles);
        for (size_t i = 0; i < keyfiles.size(); i++) {
            EXPECT_EQ(qel_test::read_file(keydir + "/" + keyfiles[i]), old_keys[i]) << keyfiles[i];
        }
    };

    ChildResult res = save_with_tiny_files(qel.get());
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(qel_test::contains(res.err, "failed to write pubring to path '" + pub + "'\n"))
      << res.err;
    EXPECT_TRUE(qel_test::contains(res.err, "failed to write secring to path '" + keydir + "'\n"))
      << res.err;
    unchanged();

    // A home the user may not write into (root may write anywhere: the child gives that up).
    ASSERT_EQ(chmod(home.path().c_str(), 0555), 0);
    ASSERT_EQ(chmod(keydir.c_str(), 0555), 0);
    res = in_child([&] {
        if (getuid() == 0 && (setgid(65534) || setuid(65534))) {
            return true;
        }
        return cli_qel_save_keyrings(qel.get());
    });
    chmod(home.path().c_str(), 0700);
    chmod(keydir.c_str(), 0700);
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(qel_test::contains(res.err, "failed to write pubring to path '" + pub + "'\n"))
      << res.err;
    EXPECT_TRUE(qel_test::contains(res.err, "failed to write secring to path '" + keydir + "'\n"))
      << res.err;
    unchanged();

    // Every command that saves fails with the save.
    qel->cfg.set_str("kr-sec-path", home.file("pubring.kbx"));
    qel->cfg.set_bool("force", true);
    Captured cmd = captured([&] { return cli_qel_revoke_key(qel.get(), "m2@"); });
    EXPECT_FALSE(cmd.ok);
    EXPECT_EQ(cmd.err, "G10 keystore should be a directory: " + pub + "\n");
    cmd = captured([&] { return cli_qel_remove_key(qel.get(), "m2@"); });
    EXPECT_FALSE(cmd.ok);
    EXPECT_EQ(cmd.err, "G10 keystore should be a directory: " + pub + "\n");
    qel->cfg.set_str("password", "");
    ASSERT_TRUE(cli_qel_setup(qel.get()));
    qel->cfg.set_bool("expert", true);
    StdinAnswers answers("22\n");
    cmd = captured([&] { return cli_qel_generate_key(qel.get(), "oscar"); });
    EXPECT_FALSE(cmd.ok);
    EXPECT_TRUE(qel_test::contains(cmd.err, "G10 keystore should be a directory")) << cmd.err;
    unchanged();
}

TEST(QelKeysCmds, SaveThroughALinkKeepsLinkAndTarget)
{
    TempDir     home;
    TempDir     elsewhere;
    std::string fp = generate(home.path(), "GPG", "nina <nina@example.org>", "");
    generate(home.path(), "GPG", "otto <otto@example.org>", "");
    // The keyrings live elsewhere; the home links to them.
    for (const char *name : {"pubring.gpg", "secring.gpg"}) {
        ASSERT_EQ(rename(home.file(name).c_str(), elsewhere.file(name).c_str()), 0);
        ASSERT_EQ(symlink(elsewhere.file(name).c_str(), home.file(name).c_str()), 0);
    }
    auto qel = open_qel(home.path(), "GPG");
    ASSERT_TRUE(has_key(qel.get(), "nina@", CLI_SEARCH_SECRET));
    auto old_pub = qel_test::read_file(elsewhere.file("pubring.gpg"));
    auto old_sec = qel_test::read_file(elsewhere.file("secring.gpg"));
    auto links_kept = [&] {
        for (const char *name : {"pubring.gpg", "secring.gpg"}) {
            struct stat st = {};
            ASSERT_EQ(lstat(home.file(name).c_str(), &st), 0) << name;
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
        }
        EXPECT_EQ(dir_names(home.path()), (std::vector<std::string>{"pubring.gpg", "secring.gpg"}));
        EXPECT_EQ(dir_names(elsewhere.path()),
                  (std::vector<std::string>{"pubring.gpg", "secring.gpg"}));
    };

    // A save that cannot complete leaves the files the links point to as they were.
    ChildResult res = save_with_tiny_files(qel.get());
    EXPECT_EQ(res.status, 1);
    EXPECT_TRUE(qel_test::contains(res.err, "failed to write pubring to path")) << res.err;
    EXPECT_EQ(qel_test::read_file(elsewhere.file("pubring.gpg")), old_pub);
    EXPECT_EQ(qel_test::read_file(elsewhere.file("secring.gpg")), old_sec);
    links_kept();

    // A removal is saved into the files the links point to.
    qel->cfg.set_bool("force", true);
    Captured removed = captured([&] { return cli_qel_remove_key(qel.get(), fp.c_str()); });
    ASSERT_TRUE(removed.ok) << removed.err;
    links_kept();
    EXPECT_NE(qel_test::read_file(elsewhere.file("pubring.gpg")), old_pub);
    auto again = open_qel(home.path(), "GPG");
    EXPECT_FALSE(has_key(again.get(), fp));
    EXPECT_TRUE(has_key(again.get(), "otto@", CLI_SEARCH_SECRET));
}
