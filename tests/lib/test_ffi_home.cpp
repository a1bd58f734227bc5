// The default home directory, the key-store layout of a home directory and the format of key
// data, through the C interface; the layouts are those that GnuPG itself makes and reads.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "support/gnupg_home.h"

namespace {

using qel_test::bytes;
using qel_test::GnupgHome;
using qel_test::TempDir;

// A string that the library handed out, freed with the library's own function.
struct Text {
    // Handed to the library by address as an out-parameter. It starts null so that the destructor
    // has a defined value when a call finds nothing. Use a fresh Text per call: a second call
    // would write over p and the first string would no longer be freed.
    char *p = nullptr;
    ~Text() { qel_buffer_destroy(p); }
    // Copies the text, so the result outlives this Text. A null pointer becomes nullopt, which
    // keeps "not found" apart from an empty string.
    std::optional<std::string> value() const
    {
        return p ? std::optional<std::string>(p) : std::nullopt;
    }
};

// The four outputs of qel_detect_homedir_info as owned copies; nullopt stands for an output that
// was null after the call.
struct Layout {
    std::optional<std::string> pub_format, pub_path, sec_format, sec_path;
};

// The status is checked with EXPECT, so a failing call is recorded and the caller's own comparison
// still runs.
Layout
detect(const std::string &home)
{
    Text pf, pp, sf, sp;
    EXPECT_EQ(qel_detect_homedir_info(home.c_str(), &pf.p, &pp.p, &sf.p, &sp.p), QEL_SUCCESS);
    // The order has to follow the fields of Layout: all four have the same type, so a swapped pair
    // would still compile. The copies are made before the Texts free their strings.
    return {pf.value(), pp.value(), sf.value(), sp.value()};
}

// Gives nullopt for data that the library does not recognise. Empty data does not belong here:
// zero bytes give QEL_ERROR_BUFFER_TOO_SHORT, as NullArgumentsAndEmptyData checks, and this helper
// expects success.
std::optional<std::string>
key_format(const bytes &data)
{
    Text f;
    EXPECT_EQ(qel_detect_key_format(data.data(), data.size(), &f.p), QEL_SUCCESS);
    return f.value();
}

// Returns void because ASSERT_EQ needs that. A failure ends this helper, not the test that called
// it.
void
make_dir(const std::string &path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
}

// An empty optional is unequal to any string, so a missing output fails the comparison and nothing
// has to be dereferenced.
void
expect_layout(const Layout &got, const std::string &pub_format, const std::string &pub_path,
              const std::string &sec_format, const std::string &sec_path)
{
    EXPECT_EQ(got.pub_format, pub_format);
    EXPECT_EQ(got.pub_path, pub_path);
    EXPECT_EQ(got.sec_format, sec_format);
    EXPECT_EQ(got.sec_path, sec_path);
}

// Detection is all or nothing here: one output that is set is enough to fail.
void
expect_nothing(const Layout &got)
{
    EXPECT_FALSE(got.pub_format || got.pub_path || got.sec_format || got.sec_path);
}

// The keyring file that gpg names at the head of its key listing of `home`.
std::string
gpg_keyring(const GnupgHome &home)
{
    std::string listing = qel_test::to_string(home.gpg_ok({"--list-keys"}));
    // Without a newline find gives npos, and substr then returns the whole listing.
    return listing.substr(0, listing.find('\n'));
}

// One GnuPG 2.2 home with a key, shared by the tests: making keys is slow.
class FfiHome : public testing::Test {
  protected:
    // Runs once before the first test of the suite and fills the static members that the tests
    // read.
    static void SetUpTestSuite()
    {
        // Held by pointer so that the home is built in suite set-up and destroyed in tear-down,
        // not at program start and exit.
        gpg_ = new GnupgHome();
        gpg_->gen_key("Detect Me <detect@example.org>", "ed25519");
        // Without --armor gpg writes binary packets, the form that the old keyring files need.
        pub_ = gpg_->gpg_ok({"--export"});
        sec_ = gpg_->gpg_ok({"--export-secret-keys"});
        // Empty exports would turn the old-layout files into empty ones and make the later format
        // checks meaningless, so set-up stops here.
        ASSERT_FALSE(pub_.empty());
        ASSERT_FALSE(sec_.empty());
    }
    static void TearDownTestSuite()
    {
        delete gpg_;
        gpg_ = nullptr;
    }

    // A home as GnuPG before 2.1 kept it: the exported keys as pubring.gpg and secring.gpg.
    static void write_old_layout(const std::string &dir)
    {
        // An export is a run of OpenPGP packets, and so is an old keyring file; the bytes can be
        // written unchanged.
        qel_test::write_file(dir + "/pubring.gpg", pub_);
        qel_test::write_file(dir + "/secring.gpg", sec_);
    }

    // Shared by the whole suite: a test that adds files to this home has to take them out again.
    static GnupgHome *gpg_;
    static bytes      pub_;
    static bytes      sec_;
};

GnupgHome *FfiHome::gpg_ = nullptr;
bytes      FfiHome::pub_;
bytes      FfiHome::sec_;

TEST_F(FfiHome, GnupgKeyboxHome)
{
    const std::string home = gpg_->path();
    expect_layout(detect(home), "KBX", home + "/pubring.kbx", "G10",
                  home + "/private-keys-v1.d");
    // gpg reads its keys from the very file.
    EXPECT_EQ(gpg_keyring(*gpg_), home + "/pubring.kbx");
}

TEST_F(FfiHome, OldGnupgHome)
{
    // A home of its own, because gpg changes it below and the shared one has to stay as it is.
    GnupgHome old;
    write_old_layout(old.path());
    expect_layout(detect(old.path()), "GPG", old.file("pubring.gpg"), "GPG",
                  old.file("secring.gpg"));
    // gpg agrees and reads pubring.gpg; its migration of secring.gpg into the agent makes
    // private-keys-v1.d, which without pubring.kbx does not change the layout.
    EXPECT_EQ(gpg_keyring(old), old.file("pubring.gpg"));
    // Finding the user ID shows that gpg can read the key from the file, not just that it names
    // the file.
    EXPECT_NE(qel_test::to_string(old.gpg_ok({"--list-keys"})).find("detect@example.org"),
              std::string::npos);
    expect_layout(detect(old.path()), "GPG", old.file("pubring.gpg"), "GPG",
                  old.file("secring.gpg"));
}

TEST_F(FfiHome, NewLayoutWinsWhenBothAreComplete)
{
    const std::string home = gpg_->path();
    // Puts the old pair next to the complete new pair, so both layouts qualify and the expected
    // KBX and G10 show which one is preferred.
    write_old_layout(home);
    expect_layout(detect(home), "KBX", home + "/pubring.kbx", "G10",
                  home + "/private-keys-v1.d");
    EXPECT_EQ(gpg_keyring(*gpg_), home + "/pubring.kbx");
    // The home is shared: left in place, these files would give later tests a home with both
    // layouts.
    ASSERT_EQ(unlink((home + "/pubring.gpg").c_str()), 0);
    ASSERT_EQ(unlink((home + "/secring.gpg").c_str()), 0);
}

// The new layout counts when pubring.kbx is a file and private-keys-v1.d is a directory; otherwise
// the old one counts when pubring.gpg and secring.gpg are both files. With pubring.kbx and both
// old files but no key directory, the new pair fails and the old pair is reported. With half a
// pair alone, nothing is.
TEST_F(FfiHome, IncompleteLayouts)
{
    struct Case {
        const char *               what;
        std::vector<std::string>   files, dirs;
        // Tells whether the old layout is expected. A set value selects the branch that checks
        // both old paths; nullopt means that all outputs stay null.
        std::optional<std::string> pub_format;
    } cases[] = {
      {"empty", {}, {}, std::nullopt},
      {"only pubring.gpg", {"pubring.gpg"}, {}, std::nullopt},
      {"only secring.gpg", {"secring.gpg"}, {}, std::nullopt},
      {"only pubring.kbx", {"pubring.kbx"}, {}, std::nullopt},
      {"only private-keys-v1.d", {}, {"private-keys-v1.d"}, std::nullopt},
      {"private-keys-v1.d is a file", {"pubring.kbx", "private-keys-v1.d"}, {}, std::nullopt},
      {"pubring.kbx is a directory", {}, {"pubring.kbx", "private-keys-v1.d"}, std::nullopt},
      {"secring.gpg is a directory", {"pubring.gpg"}, {"secring.gpg"}, std::nullopt},
      {"keybox without key directory, old files complete",
       {"pubring.kbx", "pubring.gpg", "secring.gpg"}, {}, "GPG"},
      {"key directory without keybox, old files complete",
       {"pubring.gpg", "secring.gpg"}, {"private-keys-v1.d"}, "GPG"},
      {"private-keys-v1.d is a file, old files complete",
       {"pubring.kbx", "private-keys-v1.d", "pubring.gpg", "secring.gpg"}, {}, "GPG"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so that no entry carries over from the case before.
        TempDir dir;
        for (const auto &f : c.files) {
            // The same public key bytes go into each file, even pubring.kbx and secring.gpg, so
            // the expected results rest on names and file types, not on contents.
            qel_test::write_file(dir.file(f), pub_);
        }
        for (const auto &d : c.dirs) {
            make_dir(dir.file(d));
        }
        Layout got = detect(dir.path());
        if (c.pub_format) {
            expect_layout(got, "GPG", dir.file("pubring.gpg"), "GPG", dir.file("secring.gpg"));
        } else {
            expect_nothing(got);
        }
    }
    TempDir dir;
    // A home that does not exist is no error: detect still expects QEL_SUCCESS, with nothing
    // found.
    expect_nothing(detect(dir.file("missing")));
}

TEST_F(FfiHome, OutputsAreClearedFirst)
{
    TempDir dir;
    // Stale pointers that must not survive a call that finds nothing.
    char  stale[4][2] = {"a", "b", "c", "d"};
    // Plain pointers, not Text: these point into a stack array, and the destructor of Text would
    // pass them to qel_buffer_destroy if the call left them alone.
    char *pf = stale[0], *pp = stale[1], *sf = stale[2], *sp = stale[3];
    EXPECT_EQ(qel_detect_homedir_info(dir.path().c_str(), &pf, &pp, &sf, &sp), QEL_SUCCESS);
    EXPECT_EQ(pf, nullptr);
    EXPECT_EQ(pp, nullptr);
    EXPECT_EQ(sf, nullptr);
    EXPECT_EQ(sp, nullptr);
}

TEST_F(FfiHome, PathsAreJoinedOnce)
{
    TempDir dir;
    write_old_layout(dir.path());
    // The home already ends in a slash, and the result has to match the path without a doubled
    // one.
    expect_layout(detect(dir.path() + "/"), "GPG", dir.file("pubring.gpg"), "GPG",
                  dir.file("secring.gpg"));
    // A relative home directory stays relative.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory belongs to the whole process. detect does not leave the test early, so
    // the old directory is back before the results are compared.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    Layout rel = detect(".");
    ASSERT_EQ(chdir(cwd), 0);
    expect_layout(rel, "GPG", "./pubring.gpg", "GPG", "./secring.gpg");
}

TEST_F(FfiHome, HomeNamesAreTakenLiterally)
{
    // Shell syntax in the name is part of the name: nothing runs, nothing else is looked at.
    TempDir           dir;
    // If the name were cut at the semicolon it would become "my keys", which exists below as an
    // empty directory; the two detections therefore tell the whole name from a cut one.
    const std::string odd = dir.file("my keys; touch pwned $(touch pwned2) `touch pwned3` *");
    make_dir(odd);
    write_old_layout(odd);
    make_dir(dir.file("my keys"));
    expect_layout(detect(odd), "GPG", odd + "/pubring.gpg", "GPG", odd + "/secring.gpg");
    expect_nothing(detect(dir.file("my keys")));
    // Looks both in the temporary directory and in the current one, where a shell started by the
    // library would have created the files.
    for (const char *f : {"pwned", "pwned2", "pwned3"}) {
        struct stat st;
        EXPECT_NE(stat(dir.file(f).c_str(), &st), 0) << f;
        EXPECT_NE(stat(f, &st), 0) << f;
    }
}

// Uses what gpg itself wrote: the keybox, binary and armored exports, and the secret key files.
TEST_F(FfiHome, FormatOfGnupgFiles)
{
    EXPECT_EQ(key_format(qel_test::read_file(gpg_->file("pubring.kbx"))), "KBX");
    EXPECT_EQ(key_format(pub_), "GPG");
    EXPECT_EQ(key_format(sec_), "GPG");
    EXPECT_EQ(key_format(gpg_->gpg_ok({"--armor", "--export"})), "GPG");
    EXPECT_EQ(key_format(gpg_->gpg_ok({"--armor", "--export-secret-keys"})), "GPG");
    // GnuPG 2.2 writes its secret keys in the extended key format.
    std::vector<std::string> keys;
    qel_test::RunResult      ls = qel_test::run({"ls", gpg_->file("private-keys-v1.d")});
    ASSERT_EQ(ls.status, 0);
    std::string names = ls.text();
    // Takes the names between newlines. For "a.key\nb.key\n" the first newline is at 5 and the
    // second at 11; the search from 12 finds none and the loop ends.
    for (size_t at = 0, nl; (nl = names.find('\n', at)) != std::string::npos; at = nl + 1) {
        keys.push_back(names.substr(at, nl - at));
    }
    // Without this an empty directory would let the loop below pass with nothing checked.
    ASSERT_FALSE(keys.empty());
    for (const auto &k : keys) {
        SCOPED_TRACE(k);
        EXPECT_EQ(key_format(qel_test::read_file(gpg_->file("private-keys-v1.d/" + k))), "G10");
    }
}

TEST(FfiKeyFormat, FirstBytesDecide)
{
    auto b = [](const std::string &s) { return bytes(s.begin(), s.end()); };
    // Eight zero bytes, then the magic at offsets 8 to 11: twelve bytes is the shortest header
    // that can match.
    bytes kbx(12, 0);
    std::memcpy(kbx.data() + 8, "KBXf", 4);
    bytes kbx_paren = kbx;
    // A leading parenthesis alone means G10, so the expected KBX shows that the keybox magic is
    // tested first.
    kbx_paren[0] = '(';
    // Drops the last magic byte. The first byte is zero, which fits no other format either.
    bytes kbx_short(kbx.begin(), kbx.end() - 1);
    // Rows come in pairs around a limit, such as five dashes against four, or 0x80 against 0x7F:
    // an OpenPGP packet tag has its top bit set. In "-----BEGKBXf" five dashes and three letters
    // put the magic at offset 8, so KBX wins over the armor rule.
    struct Case {
        const char *               what;
        bytes                      data;
        std::optional<std::string> want;
    } cases[] = {
      {"keybox header", kbx, "KBX"},
      {"keybox magic whatever the first byte", kbx_paren, "KBX"},
      {"keybox magic after dashes", b("-----BEGKBXf"), "KBX"},
      {"eleven bytes of keybox header", kbx_short, std::nullopt},
      {"armor", b("-----BEGIN PGP PUBLIC KEY BLOCK-----\n"), "GPG"},
      {"five dashes", b("-----"), "GPG"},
      {"four dashes", b("----"), std::nullopt},
      {"S-expression", b("(21:protected-private-key"), "G10"},
      {"single parenthesis", b("("), "G10"},
      {"extended key file", b("Created: 20260101T000000\nKey: (3:abc)\n"), "G10"},
      {"extended key field", b("Key:"), "G10"},
      {"name without colon", b("Key"), std::nullopt},
      {"colon first", b(":Key"), std::nullopt},
      {"digit first", b("1Key: x"), std::nullopt},
      {"space in name", b("My Key: x"), std::nullopt},
      {"old public key tag", {0x99}, "GPG"},
      {"new-format tag", {0xC6, 0x33}, "GPG"},
      {"lowest tag byte", {0x80}, "GPG"},
      {"plain text", b("hello"), std::nullopt},
      {"byte 0x7F", {0x7F}, std::nullopt},
      {"zero byte", {0x00}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // An exact-size copy: a read past the end shows under the address sanitizer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[c.data.size()]);
        std::memcpy(exact.get(), c.data.data(), c.data.size());
        // Starts the output non-null, so that a null result proves the library cleared it.
        char  stale[] = "stale";
        char *f = stale;
        ASSERT_EQ(qel_detect_key_format(exact.get(), c.data.size(), &f), QEL_SUCCESS);
        if (c.want) {
            ASSERT_NE(f, nullptr);
            // Ends the test before qel_buffer_destroy could be given the stack array.
            ASSERT_NE(f, stale);
            EXPECT_EQ(std::string(f), *c.want);
            qel_buffer_destroy(f);
        } else {
            EXPECT_EQ(f, nullptr);
        }
    }
}

// Sets HOME (or removes it) for a scope and puts the old value back.
class HomeEnv {
  public:
    // A null value removes HOME while "" leaves it set but empty; the tests need both.
    explicit HomeEnv(const char *value)
    {
        const char *old = std::getenv("HOME");
        if (old) {
            // Copied, because the pointer from getenv may no longer be valid once setenv or
            // unsetenv has run.
            old_ = old;
        }
        if (value) {
            setenv("HOME", value, 1);
        } else {
            unsetenv("HOME");
        }
    }
    ~HomeEnv()
    {
        // An unset old_ means that HOME did not exist, so it is removed again and not restored as
        // an empty string.
        if (old_) {
            setenv("HOME", old_->c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

  private:
    std::optional<std::string> old_;
};

std::optional<std::string>
default_homedir()
{
    Text h;
    EXPECT_EQ(qel_get_default_homedir(&h.p), QEL_SUCCESS);
    return h.value();
}

TEST(FfiDefaultHome, FromHomeVariable)
{
    TempDir dir;
    {
        // Each value has its own block, so HOME is restored before the next one is set.
        HomeEnv env(dir.path().c_str());
        EXPECT_EQ(default_homedir(), dir.path() + "/.qel");
    }
    {
        HomeEnv env((dir.path() + "/").c_str());
        EXPECT_EQ(default_homedir(), dir.path() + "/.qel");
    }
    {
        // The root directory is itself the slash: joining has to give "/.qel", not "//.qel".
        HomeEnv env("/");
        EXPECT_EQ(default_homedir(), "/.qel");
    }
    {
        // Set but empty: no home directory, so the relative name alone.
        HomeEnv env("");
        EXPECT_EQ(default_homedir(), ".qel");
    }
}

TEST(FfiDefaultHome, FromPasswordDatabase)
{
    struct passwd *pw = getpwuid(getuid());
    HomeEnv        env(nullptr);
    // No entry or no directory in it ends like an empty HOME, with the relative name alone.
    if (!pw || !pw->pw_dir || !*pw->pw_dir) {
        EXPECT_EQ(default_homedir(), ".qel");
        return;
    }
    // Copied before default_homedir runs, because a later getpwuid call may overwrite the record
    // that pw points to.
    std::string home = pw->pw_dir;
    // For "/home/u" a slash is added, giving "/home/u/.qel"; for "/" none is, giving "/.qel".
    EXPECT_EQ(default_homedir(), home + (home.back() == '/' ? "" : "/") + ".qel");
}

TEST(FfiHomeArgs, NullArgumentsAndEmptyData)
{
    char *        out = nullptr;
    char *        a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
    // This byte alone is recognised as GPG, so the error for zero bytes comes from the length and
    // not from the content.
    const uint8_t data[] = {0x99};
    struct Case {
        const char *                  what;
        // Held as a function, so that each call runs in the loop below and not while the table is
        // built.
        std::function<qel_result_t()> call;
        qel_result_t                  want;
    } cases[] = {
      {"homedir: no out", [&] { return qel_get_default_homedir(nullptr); },
       QEL_ERROR_NULL_POINTER},
      {"detect: no home", [&] { return qel_detect_homedir_info(nullptr, &a, &b, &c, &d); },
       QEL_ERROR_NULL_POINTER},
      {"detect: no pub format", [&] { return qel_detect_homedir_info("/", nullptr, &b, &c, &d); },
       QEL_ERROR_NULL_POINTER},
      {"detect: no pub path", [&] { return qel_detect_homedir_info("/", &a, nullptr, &c, &d); },
       QEL_ERROR_NULL_POINTER},
      {"detect: no sec format", [&] { return qel_detect_homedir_info("/", &a, &b, nullptr, &d); },
       QEL_ERROR_NULL_POINTER},
      {"detect: no sec path", [&] { return qel_detect_homedir_info("/", &a, &b, &c, nullptr); },
       QEL_ERROR_NULL_POINTER},
      {"format: no data", [&] { return qel_detect_key_format(nullptr, 1, &out); },
       QEL_ERROR_NULL_POINTER},
      {"format: no out", [&] { return qel_detect_key_format(data, 1, nullptr); },
       QEL_ERROR_NULL_POINTER},
      {"format: no bytes", [&] { return qel_detect_key_format(data, 0, &out); },
       QEL_ERROR_BUFFER_TOO_SHORT},
    };
    for (const auto &cs : cases) {
        EXPECT_EQ(cs.call(), cs.want) << cs.what;
    }
    // The rows share these variables; all still null means that no failing call handed out a
    // string.
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(a || b || c || d);
}

} // namespace
