// Key protection through the C interface, against gpg: keys gpg made (protected and not) are
// read, locked, unlocked, protected anew and unprotected; what is saved gpg-agent opens with the
// new password only, and the protection read back matches what gpg lists for the same packets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/ffi-types.h"
#include "qel/qel.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace qel_test;

namespace {

// Small RAII wrappers own the library object, the located key and the password callback, so each
// test reads as a sequence of C calls with expected results. One gpg home with three keys is built
// once for the whole suite. A test loads keys from it as exported bytes, as a file or as gpg's own
// stores, locates one by fingerprint and changes its state through the handle. Protection is then
// judged from several sides: read_prot asks the library, list_first_seckey asks gpg, and gpg_signs
// asks an agent to use the saved key. The wrapper for the library object must be declared before
// the handles and callbacks that use it, because locals are destroyed in reverse order.
struct Ffi {
    qel_ffi_t ffi = nullptr;
    // The checks here and in the destructors of these wrappers are EXPECT, since googletest's
    // fatal ASSERT cannot be used in a constructor or destructor. A failed creation is therefore
    // recorded and the test runs on.
    Ffi(const char *pub = "GPG", const char *sec = "GPG")
    {
        EXPECT_EQ(qel_ffi_create(&ffi, pub, sec), QEL_SUCCESS);
    }
    ~Ffi() { qel_ffi_destroy(ffi); }
    operator qel_ffi_t() const { return ffi; }
    // An empty path selects the memory source and any other path wins over `data`, so callers give
    // one of the two and leave the other empty. The ASSERTs return from this method only; the
    // calling test continues after such a failure.
    void load(const char *fmt, const std::string &path_or_empty, const bytes &data, uint32_t flags)
    {
        qel_input_t in = nullptr;
        if (path_or_empty.empty()) {
            ASSERT_EQ(qel_input_from_memory(&in, data.data(), data.size(), true), QEL_SUCCESS);
        } else {
            ASSERT_EQ(qel_input_from_path(&in, path_or_empty.c_str()), QEL_SUCCESS);
        }
        // EXPECT rather than ASSERT, so that a failed load still reaches the destroy call below
        // and the input is not leaked.
        EXPECT_EQ(qel_load_keys(ffi, fmt, in, flags), QEL_SUCCESS);
        qel_input_destroy(in);
    }
    void save(const char *fmt, const std::string &path, uint32_t flags)
    {
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_path(&out, path.c_str()), QEL_SUCCESS);
        EXPECT_EQ(qel_save_keys(ffi, fmt, out, flags), QEL_SUCCESS);
        // The output is released before returning because callers pass the same path straight on
        // to gpg or to a new load.
        qel_output_destroy(out);
    }
};

// A located key.
struct Handle {
    qel_key_handle_t h = nullptr;
    // Success of the call and a non-null handle are checked separately, so a lookup that succeeds
    // without finding the key also fails the test, with the fingerprint in the message.
    Handle(qel_ffi_t ffi, const std::string &fpr)
    {
        EXPECT_EQ(qel_locate_key(ffi, "fingerprint", fpr.c_str(), &h), QEL_SUCCESS);
        EXPECT_NE(h, nullptr) << fpr;
    }
    ~Handle() { EXPECT_EQ(qel_key_handle_destroy(h), QEL_SUCCESS); }
    operator qel_key_handle_t() const { return h; }
};

// Takes over a string that the library allocated: the text is copied first, then the buffer goes
// back through the library's own release function. The caller's pointer dangles afterwards and
// must not be read again.
std::string
take(char *s)
{
    std::string r = s ? s : "(null)";
    qel_buffer_destroy(s);
    return r;
}

// The protection as the get functions report it: type/mode/cipher/hash/iterations, "ERR" for
// a failed call.
struct Prot {
    std::string type, mode, cipher, hash;
    size_t      iterations = 0;
    bool        iter_ok = false;
};

// Any nonzero result counts as failure and becomes "ERR", so one failing property does not hide
// the others and tests can compare plain strings. The iteration count has no text to carry a
// failure, so it means something only when iter_ok is true.
Prot
read_prot(qel_key_handle_t h)
{
    Prot  p;
    char *s = nullptr;
    p.type = qel_key_get_protection_type(h, &s) ? "ERR" : take(s);
    // take has freed the previous buffer; clearing the pointer before each call keeps a failing
    // get function from leaving a stale address behind.
    s = nullptr;
    p.mode = qel_key_get_protection_mode(h, &s) ? "ERR" : take(s);
    s = nullptr;
    p.cipher = qel_key_get_protection_cipher(h, &s) ? "ERR" : take(s);
    s = nullptr;
    p.hash = qel_key_get_protection_hash(h, &s) ? "ERR" : take(s);
    p.iter_ok = qel_key_get_protection_iterations(h, &p.iterations) == QEL_SUCCESS;
    return p;
}

bool
locked(qel_key_handle_t h)
{
    // If the query itself fails, the failure is recorded and the answer reads as unlocked.
    bool v = false;
    EXPECT_EQ(qel_key_is_locked(h, &v), QEL_SUCCESS);
    return v;
}

bool
protected_(qel_key_handle_t h)
{
    bool v = false;
    EXPECT_EQ(qel_key_is_protected(h, &v), QEL_SUCCESS);
    return v;
}

// A password callback that hands out `password` (refuses when null) and records the
// operation texts it was asked for.
struct PassCb {
    const char *             password = nullptr;
    std::vector<std::string> ops;
    // Static, so that it fits the C callback type; the object arrives through `ctx`.
    static bool cb(qel_ffi_t, void *ctx, qel_key_handle_t, const char *op, char buf[], size_t len)
    {
        auto *self = static_cast<PassCb *>(ctx);
        // Recorded before the password is looked at, so a refused request counts in `ops` too.
        // Tests rely on this to tell "asked and refused" from "not asked".
        self->ops.push_back(op ? op : "");
        // The terminating zero needs a place as well: a buffer of 9 bytes takes the 8 characters
        // of "password", one of 8 bytes does not.
        if (!self->password || std::strlen(self->password) >= len) {
            return false;
        }
        std::strcpy(buf, self->password);
        return true;
    }
    // The library keeps the address of this object, so it must neither move nor go out of scope
    // while a call may still ask for a password.
    void install(qel_ffi_t ffi) { ASSERT_EQ(qel_ffi_set_pass_provider(ffi, cb, this), QEL_SUCCESS); }
};

// Fields of gpg --list-packets for the first secret key packet: S2K line and count.
struct Listed {
    std::string s2k_line, count_line;
};

// Cuts the text of one packet out of the gpg listing and searches only there, so the S2K lines of
// a subkey further down cannot be mistaken for those of the primary key. A field stays empty when
// its line is absent, as for an unprotected key.
Listed
list_first_seckey(const GnupgHome &home, const std::string &file)
{
    std::string text = to_string(home.gpg_ok({"--list-packets", file}));
    Listed      l;
    size_t      at = text.find(":secret key packet:");
    EXPECT_NE(at, std::string::npos) << text;
    // Each packet heading starts its line with a colon, so a newline followed by a colon ends the
    // current packet. When none follows, the packet runs to the end of the text.
    size_t end = text.find("\n:", at + 1);
    std::string pkt = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    size_t      s = pkt.find("S2K, algo:");
    if (s != std::string::npos) {
        // The listing indents this line with a tab; going back to the last tab before the match
        // drops the indentation and keeps any words before "S2K", such as "iter+salt".
        size_t b = pkt.rfind('\t', s);
        l.s2k_line = pkt.substr(b + 1, pkt.find('\n', s) - b - 1);
    }
    size_t c = pkt.find("protect count:");
    if (c != std::string::npos) {
        l.count_line = pkt.substr(c, pkt.find('\n', c) - c);
    }
    return l;
}

class FfiProtect : public ::testing::Test {
  protected:
    // Shared by all tests of the suite, because making keys with gpg is slow. Tests may add files
    // to this home but must leave its keys and passphrases as they are, or later tests start from
    // a different state.
    static inline GnupgHome * home = nullptr;
    static inline std::string ed, rsa, plain;

    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        home = new GnupgHome();
        ed = home->gen_key("Prot Ed <ed@example.org>", "ed25519");
        rsa = home->gen_key("Prot Rsa <rsa@example.org>", "rsa2048");
        // The third key is made with an empty passphrase and so carries no protection. The
        // passphrase is put back afterwards, since later exports of the two protected keys need
        // it.
        home->passphrase = "";
        plain = home->gen_key("Plain <plain@example.org>", "ed25519");
        home->passphrase = "password";
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }

    // Keys loaded from the home itself: pubring.kbx and private-keys-v1.d.
    static void load_home(Ffi &ffi)
    {
        ffi.load("KBX", home->file("pubring.kbx"), {}, QEL_LOAD_SAVE_PUBLIC_KEYS);
        ffi.load("G10", home->file("private-keys-v1.d"), {}, QEL_LOAD_SAVE_SECRET_KEYS);
    }

    // A second home that holds the public keys of the first and the secret keys qel saves.
    static void saved_into_home(Ffi &ffi, GnupgHome &dst)
    {
        // The private key directory holds no user IDs or certificates, and gpg finds a signing key
        // through its public keyring, so the public halves have to be imported before gpg can sign
        // with what is saved here.
        dst.gpg_ok({"--import"}, export_pub(*home, ed));
        dst.gpg_ok({"--import"}, export_pub(*home, rsa));
        // For "G10" the save target is a directory, not a single file. The result of mkdir is not
        // looked at: an existing directory serves as well.
        std::string keydir = dst.file("private-keys-v1.d");
        ::mkdir(keydir.c_str(), 0700);
        ffi.save("G10", keydir, QEL_LOAD_SAVE_SECRET_KEYS);
    }

    // The "!" after the fingerprint makes gpg use exactly this key instead of choosing a subkey.
    // The passphrase stays set on `dst` after the call. Success needs both a zero status and
    // signature bytes on standard output.
    static bool gpg_signs(GnupgHome &dst, const std::string &fpr, const std::string &pass)
    {
        dst.passphrase = pass;
        RunResult r = dst.gpg({"--local-user", fpr + "!", "--detach-sign", "-o", "-"},
                              to_bytes("signed text\n"));
        return r.status == 0 && !r.out.empty();
    }
};

TEST_F(FfiProtect, ReadsWhatGpgLists)
{
    Ffi ffi;
    // The same bytes go to gpg as a file and to the library from memory, so both describe
    // identical packets.
    bytes ring = export_sec(*home, ed);
    std::string file = home->file("ed-sec.gpg");
    write_file(file, ring);
    ffi.load("GPG", "", ring, QEL_LOAD_SAVE_PUBLIC_KEYS | QEL_LOAD_SAVE_SECRET_KEYS);
    Handle h(ffi, ed);

    // gpg exports under its transfer protection: iterated and salted, AES128, SHA1, count byte
    // 96 (the home's agent count).
    Listed l = list_first_seckey(*home, file);
    // The salt is random, so the last word of the actual line is appended to the expected text;
    // everything before it is compared in full.
    EXPECT_EQ(l.s2k_line, "iter+salt S2K, algo: 7, SHA1 protection, hash: 2, salt: " +
                            l.s2k_line.substr(l.s2k_line.rfind(' ') + 1));
    // The coded count splits into two halves: 96 is 0x60, exponent 6 and mantissa 0, which gives
    // (16 + 0) << (6 + 6) = 65536.
    EXPECT_EQ(l.count_line, "protect count: 65536 (96)");
    Prot p = read_prot(h);
    EXPECT_EQ(p.type, "Encrypted-Hashed");
    EXPECT_EQ(p.mode, "CFB");
    EXPECT_EQ(p.cipher, "AES128");
    EXPECT_EQ(p.hash, "SHA1");
    EXPECT_TRUE(p.iter_ok);
    EXPECT_EQ(p.iterations, 65536u);
    EXPECT_TRUE(protected_(h));
    EXPECT_TRUE(locked(h));

    // The unprotected key from the home.
    Ffi ffi2;
    ffi2.load("GPG", "", export_sec(*home, plain), 3);
    Handle hp(ffi2, plain);
    p = read_prot(hp);
    // Without protection, type and mode still answer with "None", while cipher, hash and
    // iterations fail because there is no value to report.
    EXPECT_EQ(p.type, "None");
    EXPECT_EQ(p.mode, "None");
    EXPECT_EQ(p.cipher, "ERR");
    EXPECT_EQ(p.hash, "ERR");
    EXPECT_FALSE(p.iter_ok);
    EXPECT_FALSE(protected_(hp));

    // A primary key exported without its secret part is a GnuPG stub.
    Ffi ffi3;
    ffi3.load("GPG", "", home->gpg_ok({"--export-secret-subkeys", ed}), 3);
    Handle hs(ffi3, ed);
    p = read_prot(hs);
    // The stub differs from an unprotected key in both type and mode, so a caller can tell a
    // missing secret part from one stored in the clear.
    EXPECT_EQ(p.type, "GPG-None");
    EXPECT_EQ(p.mode, "Unknown");
    EXPECT_EQ(p.cipher, "ERR");
    EXPECT_EQ(p.hash, "ERR");
    EXPECT_FALSE(p.iter_ok);
}

TEST_F(FfiProtect, UnlockAndLock)
{
    Ffi ffi("KBX", "G10");
    load_home(ffi);
    PassCb cb;
    cb.install(ffi);
    // Both key algorithms go through the same cycle. Each pass ends locked and with an empty
    // `ops`, which the checks at the start of the next pass and the lookup after the loop build
    // on.
    for (const std::string &fpr : {ed, rsa}) {
        Handle h(ffi, fpr);
        EXPECT_TRUE(locked(h));
        // Wrong, then none, through the callback; wrong given explicitly.
        cb.password = "wrong";
        EXPECT_EQ(qel_key_unlock(h, nullptr), QEL_ERROR_BAD_PASSWORD);
        cb.password = nullptr;
        EXPECT_EQ(qel_key_unlock(h, nullptr), QEL_ERROR_BAD_PASSWORD);
        EXPECT_EQ(qel_key_unlock(h, "wrong"), QEL_ERROR_BAD_PASSWORD);
        EXPECT_TRUE(locked(h));
        // Three attempts but only two requests: the explicit password was tried without asking the
        // callback, and a wrong one does not fall back to it.
        EXPECT_EQ(cb.ops, (std::vector<std::string>{"unlock", "unlock"}));
        cb.ops.clear();

        cb.password = "password";
        EXPECT_EQ(qel_key_unlock(h, nullptr), QEL_SUCCESS);
        EXPECT_FALSE(locked(h));
        // Unlocked already: no password asked.
        EXPECT_EQ(qel_key_unlock(h, nullptr), QEL_SUCCESS);
        // The count is still one after two unlock calls, which shows that the second one returned
        // before asking.
        EXPECT_EQ(cb.ops.size(), 1u);
        cb.ops.clear();
        EXPECT_EQ(qel_key_lock(h), QEL_SUCCESS);
        EXPECT_TRUE(locked(h));
        // Locking a key that is already locked succeeds and changes nothing.
        EXPECT_EQ(qel_key_lock(h), QEL_SUCCESS);

        // Explicit password, callback not asked.
        cb.password = "wrong";
        EXPECT_EQ(qel_key_unlock(h, "password"), QEL_SUCCESS);
        EXPECT_FALSE(locked(h));
        EXPECT_TRUE(cb.ops.empty());
        EXPECT_EQ(qel_key_lock(h), QEL_SUCCESS);
    }
    // A password of 255 characters does not fit the password buffer.
    Handle h(ffi, ed);
    std::string long_pass(255, 'x');
    EXPECT_EQ(qel_key_unlock(h, long_pass.c_str()), QEL_ERROR_BAD_PASSWORD);
}

// The secret half is only looked up by the state functions; the get functions read the handle.
TEST_F(FfiProtect, SecretHalfLookedUpOnlyForState)
{
    Ffi ffi("KBX", "G10");
    // Only the public half is loaded at first, so the handle is made without a secret half and
    // stays that way until one is looked up.
    ffi.load("KBX", home->file("pubring.kbx"), {}, QEL_LOAD_SAVE_PUBLIC_KEYS);
    Handle h(ffi, ed);
    bool v = false;
    // Every function that needs the secret half reports the missing key here, even when the
    // password or the new protection given is acceptable.
    EXPECT_EQ(qel_key_is_locked(h, &v), QEL_ERROR_NO_SUITABLE_KEY);
    EXPECT_EQ(qel_key_lock(h), QEL_ERROR_NO_SUITABLE_KEY);
    EXPECT_EQ(qel_key_unlock(h, "password"), QEL_ERROR_NO_SUITABLE_KEY);
    EXPECT_EQ(qel_key_protect(h, "new", nullptr, nullptr, nullptr, 0), QEL_ERROR_NO_SUITABLE_KEY);
    ffi.load("G10", home->file("private-keys-v1.d"), {}, QEL_LOAD_SAVE_SECRET_KEYS);
    char *s = nullptr;
    // The secret key is in the keyring by now, but the handle has not picked it up, so the get
    // function still fails. The is_locked call that follows does the lookup and stores the result
    // in the handle; after it the same get call succeeds.
    EXPECT_EQ(qel_key_get_protection_type(h, &s), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_key_is_locked(h, &v), QEL_SUCCESS);
    EXPECT_TRUE(v);
    // Found once, kept.
    EXPECT_EQ(qel_key_get_protection_type(h, &s), QEL_SUCCESS);
    EXPECT_EQ(take(s), "Encrypted-Hashed");
}

// Every cipher, mode and hash choice written to a keyring, read back by qel and listed by gpg.
TEST_F(FfiProtect, ProtectChoicesAsGpgLists)
{
    // A null name or a zero iteration count leaves the choice to the library. The two gpg numbers
    // are the OpenPGP algorithm identifiers that gpg prints, and a zero want_iterations means that
    // the count is not known in advance.
    struct Case {
        const char *cipher, *mode, *hash;
        size_t      iterations;
        std::string want_cipher, want_mode, want_hash;
        int         gpg_cipher, gpg_hash;
        size_t      want_iterations;
    };
    // Only counts of the form (16 + m) << (e + 6), with m and e from 0 to 15, can be stored, and a
    // request is rounded up to the next one. 100000 lies between 24 << 12 = 98304 and 25 << 12 =
    // 102400 and becomes 102400; 2000000 becomes 31 << 16 = 2031616. 1024 is the smallest such
    // count and 65011712 = 31 << 21 the largest, so both stay as they are.
    const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, 0, "AES256", "CFB", "SHA256", 9, 8, 0},
      {"AES128", "CFB", "SHA1", 100000, "AES128", "CFB", "SHA1", 7, 2, 102400},
      {"aes192", nullptr, "sha512", 65536, "AES192", "CFB", "SHA512", 8, 10, 65536},
      {"CAMELLIA256", nullptr, "SHA384", 1024, "CAMELLIA256", "CFB", "SHA384", 13, 9, 1024},
      {"TWOFISH", nullptr, "RIPEMD160", 65011712, "TWOFISH", "CFB", "RIPEMD160", 10, 3, 65011712},
      {"CAST5", nullptr, "SHA224", 2000000, "CAST5", "CFB", "SHA224", 3, 11, 2031616},
      {"BLOWFISH", nullptr, "MD5", 65536, "BLOWFISH", "CFB", "MD5", 4, 1, 65536},
      {"IDEA", nullptr, "SHA3-256", 65536, "IDEA", "CFB", "SHA3-256", 1, 12, 65536},
      {"TRIPLEDES", nullptr, "SHA3-512", 65536, "TRIPLEDES", "CFB", "SHA3-512", 2, 14, 65536},
      {"CAMELLIA128", nullptr, nullptr, 65536, "CAMELLIA128", "CFB", "SHA256", 11, 8, 65536},
      {"CAMELLIA192", nullptr, nullptr, 65536, "CAMELLIA192", "CFB", "SHA256", 12, 8, 65536},
    };
    bytes ring = export_sec(*home, ed);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.want_cipher + "/" + c.want_hash);
        // A fresh library object for each case brings back the exported protection, so the old
        // password is "password" every time and no case builds on the one before.
        Ffi ffi;
        ffi.load("GPG", "", ring, 3);
        PassCb cb;
        cb.password = "password";
        cb.install(ffi);
        Handle h(ffi, ed);
        // "new pass" is the password to set. The key is locked, so the current password is fetched
        // through the callback, which accounts for the single "protect" request.
        ASSERT_EQ(qel_key_protect(h, "new pass", c.cipher, c.mode, c.hash, c.iterations),
                  QEL_SUCCESS);
        EXPECT_EQ(cb.ops, (std::vector<std::string>{"protect"}));
        // The key was locked before the change and is locked again after it; protecting it does
        // not leave it open.
        EXPECT_TRUE(locked(h));
        Prot p = read_prot(h);
        EXPECT_EQ(p.type, "Encrypted-Hashed");
        EXPECT_EQ(p.mode, c.want_mode);
        EXPECT_EQ(p.cipher, c.want_cipher);
        EXPECT_EQ(p.hash, c.want_hash);
        ASSERT_TRUE(p.iter_ok);
        // When the library chose the count, it is not compared with a fixed number here, but gpg
        // and the reloaded key below must still agree with it.
        if (c.want_iterations) {
            EXPECT_EQ(p.iterations, c.want_iterations);
        }
        // The old password is gone, the new one opens the key.
        EXPECT_EQ(qel_key_unlock(h, "password"), QEL_ERROR_BAD_PASSWORD);
        EXPECT_EQ(qel_key_unlock(h, "new pass"), QEL_SUCCESS);
        EXPECT_EQ(qel_key_lock(h), QEL_SUCCESS);

        std::string file = home->file("protected.gpg");
        ffi.save("GPG", file, QEL_LOAD_SAVE_SECRET_KEYS);
        Listed l = list_first_seckey(*home, file);
        std::string want = "iter+salt S2K, algo: " + std::to_string(c.gpg_cipher) +
                           ", SHA1 protection, hash: " + std::to_string(c.gpg_hash) + ", salt: ";
        // Compared as a prefix that stops before the salt, which differs on each run.
        EXPECT_EQ(l.s2k_line.substr(0, want.size()), want) << l.s2k_line;
        // "protect count: " has 15 characters, so for 65536 the first 20 are compared and the
        // coded byte in parentheses is left out.
        EXPECT_EQ(l.count_line.substr(0, 15 + std::to_string(p.iterations).size()),
                  "protect count: " + std::to_string(p.iterations))
          << l.count_line;
        // And it loads back as written.
        Ffi again;
        again.load("GPG", file, {}, QEL_LOAD_SAVE_SECRET_KEYS);
        // The file was loaded for secret keys only, so the lookup by fingerprint also works when
        // no public key was loaded separately.
        Handle h2(again, ed);
        Prot p2 = read_prot(h2);
        EXPECT_EQ(p2.cipher, p.cipher);
        EXPECT_EQ(p2.hash, p.hash);
        EXPECT_EQ(p2.iterations, p.iterations);
        EXPECT_EQ(qel_key_unlock(h2, "new pass"), QEL_SUCCESS);
    }
}

TEST_F(FfiProtect, ProtectRefusals)
{
    Ffi ffi;
    ffi.load("GPG", "", export_sec(*home, ed), 3);
    Handle h(ffi, ed);
    // Kept to show at the end of the refusals that none of them touched the key.
    const Prot before = read_prot(h);
    struct Case {
        const char *cipher, *mode, *hash, *line;
    };
    const Case cases[] = {
      {"SM4", nullptr, nullptr, "Invalid cipher: SM4"},
      {"PLAINTEXT", nullptr, nullptr, "Invalid cipher: PLAINTEXT"},
      {"nonsense", nullptr, nullptr, "Invalid cipher: nonsense"},
      {nullptr, "GCM", nullptr, "Invalid cipher mode: GCM"},
      {nullptr, nullptr, "SM3", "Invalid hash: SM3"},
      {nullptr, nullptr, "CRC24", "Invalid hash: CRC24"},
    };
    // The key is locked and no callback is installed, yet the result is BAD_PARAMETERS and not
    // BAD_PASSWORD. The algorithm names are thus checked before the current password is needed.
    for (const Case &c : cases) {
        std::string err = logged([&] {
            EXPECT_EQ(qel_key_protect(h, "new", c.cipher, c.mode, c.hash, 0),
                      QEL_ERROR_BAD_PARAMETERS)
              << c.line;
        });
        EXPECT_TRUE(is_log_line(err, "qel_key_protect", "src/lib/ffi-protect", c.line)) << err;
    }
    // Locked, and no callback or a wrong current password: the key keeps its protection.
    EXPECT_EQ(qel_key_protect(h, "new", nullptr, nullptr, nullptr, 0), QEL_ERROR_BAD_PASSWORD);
    PassCb cb;
    cb.password = "wrong";
    cb.install(ffi);
    // The mode name passes the check, so the wrong password is what ends this call; the writer,
    // which would refuse the mode, is not reached.
    EXPECT_EQ(qel_key_protect(h, "new", nullptr, "ocb", nullptr, 0), QEL_ERROR_BAD_PASSWORD);
    Prot after = read_prot(h);
    EXPECT_EQ(after.cipher, before.cipher);
    EXPECT_EQ(after.hash, before.hash);
    EXPECT_EQ(after.iterations, before.iterations);
    // Shows that the old password still works, and leaves the key unlocked for the second half of
    // the test.
    EXPECT_EQ(qel_key_unlock(h, "password"), QEL_SUCCESS);
    // Unlocked: the callback is not asked, the key stays unlocked. The mode names are taken
    // in any case, but a keyring packet is written in CFB only: the writer refuses the others
    // and the key keeps what it had.
    cb.ops.clear();
    for (const char *mode : {"ocb", "CBC"}) {
        logged([&] {
            EXPECT_EQ(qel_key_protect(h, "new", nullptr, mode, nullptr, 0), QEL_ERROR_UNKNOWN)
              << mode;
        });
    }
    EXPECT_EQ(read_prot(h).cipher, before.cipher);
    EXPECT_EQ(qel_key_protect(h, "new", nullptr, "cfb", nullptr, 0), QEL_SUCCESS);
    EXPECT_TRUE(cb.ops.empty());
    // An unlocked key stays unlocked through the change. It has to be locked explicitly before the
    // new password can be tested below.
    EXPECT_FALSE(locked(h));
    EXPECT_EQ(read_prot(h).mode, "CFB");
    EXPECT_EQ(qel_key_lock(h), QEL_SUCCESS);
    EXPECT_EQ(qel_key_unlock(h, "password"), QEL_ERROR_BAD_PASSWORD);
    EXPECT_EQ(qel_key_unlock(h, "new"), QEL_SUCCESS);
}

// Protected anew and saved into a GnuPG home, the key is opened by gpg-agent with the new
// password and refused with the old; unprotected, it signs without one.
TEST_F(FfiProtect, AgentOpensSavedKey)
{
    Ffi ffi("KBX", "G10");
    load_home(ffi);
    PassCb cb;
    cb.password = "password";
    cb.install(ffi);
    {
        // The inner scope ends the handles before the keys are saved, so the saving works from the
        // loaded keys alone.
        Handle h(ffi, ed);
        // Lower-case "ocb" is taken; a key file is written in the one protection every GnuPG
        // reads, which is what the key then reports.
        ASSERT_EQ(qel_key_protect(h, "changed", nullptr, "ocb", nullptr, 65536), QEL_SUCCESS);
        EXPECT_EQ(cb.ops, (std::vector<std::string>{"protect"}));
        EXPECT_TRUE(locked(h));
        Prot p = read_prot(h);
        EXPECT_EQ(p.type, "Encrypted-Hashed");
        // The mode asked for was OCB, but the handle reports what was really written: CBC with
        // AES128 and SHA1. Of the request, only the iteration count shows up unchanged.
        EXPECT_EQ(p.mode, "CBC");
        EXPECT_EQ(p.cipher, "AES128");
        EXPECT_EQ(p.hash, "SHA1");
        EXPECT_EQ(p.iterations, 65536u);
        Handle r(ffi, rsa);
        // A wrong explicit password is refused and the key remains protected; only the call with a
        // null password goes to the callback.
        EXPECT_EQ(qel_key_unprotect(r, "wrong"), QEL_ERROR_BAD_PASSWORD);
        EXPECT_TRUE(protected_(r));
        cb.ops.clear();
        ASSERT_EQ(qel_key_unprotect(r, nullptr), QEL_SUCCESS);
        EXPECT_EQ(cb.ops, (std::vector<std::string>{"unprotect"}));
        EXPECT_FALSE(protected_(r));
        // Locked and protected are separate states: the key needs no password any more but still
        // counts as locked until it is unlocked.
        EXPECT_TRUE(locked(r));
        EXPECT_EQ(read_prot(r).type, "None");
    }
    GnupgHome dst;
    saved_into_home(ffi, dst);
    // The old password first: a success with the new one would be cached by the agent.
    EXPECT_FALSE(gpg_signs(dst, ed, "password"));
    EXPECT_TRUE(gpg_signs(dst, ed, "changed"));
    // With no protection left there is nothing for the passphrase to open, so any text must do.
    EXPECT_TRUE(gpg_signs(dst, rsa, "any text at all"));
}

// Once the keys are unloaded the handle's halves are gone: every function says so, none
// follows the old key.
TEST_F(FfiProtect, UnloadedKeyNotFound)
{
    Ffi ffi;
    ffi.load("GPG", "", export_sec(*home, ed), 3);
    Handle h(ffi, ed);
    // Unlocked first, so that the handle has worked with its secret half before the keys go away.
    // A handle still holding on to the old key would then answer with success below.
    ASSERT_EQ(qel_key_unlock(h, "password"), QEL_SUCCESS);
    ASSERT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_PUBLIC_KEYS | QEL_LOAD_SAVE_SECRET_KEYS),
              QEL_SUCCESS);
    char * s = nullptr;
    size_t n = 0;
    bool   b = false;
    logged([&] {
        EXPECT_EQ(qel_key_get_protection_type(h, &s), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_protection_mode(h, &s), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_protection_cipher(h, &s), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_protection_hash(h, &s), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_get_protection_iterations(h, &n), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_is_locked(h, &b), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_is_protected(h, &b), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_lock(h), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_unlock(h, "password"), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_unprotect(h, "password"), QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_EQ(qel_key_protect(h, "new", nullptr, nullptr, nullptr, 0), QEL_ERROR_KEY_NOT_FOUND);
    });
    // None of the failed get functions wrote to its output, so there is no buffer to release.
    EXPECT_EQ(s, nullptr);
}

TEST_F(FfiProtect, NullAndBadArguments)
{
    Ffi ffi;
    ffi.load("GPG", "", export_sec(*home, ed), 3);
    Handle h(ffi, ed);
    char * s = nullptr;
    size_t n = 0;
    bool   b = false;
    struct Case {
        const char * what;
        qel_result_t got, want;
    };
    // The calls run while this array is filled, in the order of the rows; the loop below only
    // compares the stored results. Algorithm names must match exactly apart from case: "AES-256"
    // is refused where "AES256" is taken elsewhere in these tests.
    const Case cases[] = {
      {"type handle", qel_key_get_protection_type(nullptr, &s), QEL_ERROR_NULL_POINTER},
      {"type out", qel_key_get_protection_type(h, nullptr), QEL_ERROR_NULL_POINTER},
      {"mode handle", qel_key_get_protection_mode(nullptr, &s), QEL_ERROR_NULL_POINTER},
      {"mode out", qel_key_get_protection_mode(h, nullptr), QEL_ERROR_NULL_POINTER},
      {"cipher handle", qel_key_get_protection_cipher(nullptr, &s), QEL_ERROR_NULL_POINTER},
      {"cipher out", qel_key_get_protection_cipher(h, nullptr), QEL_ERROR_NULL_POINTER},
      {"hash handle", qel_key_get_protection_hash(nullptr, &s), QEL_ERROR_NULL_POINTER},
      {"hash out", qel_key_get_protection_hash(h, nullptr), QEL_ERROR_NULL_POINTER},
      {"iterations handle", qel_key_get_protection_iterations(nullptr, &n), QEL_ERROR_NULL_POINTER},
      {"iterations out", qel_key_get_protection_iterations(h, nullptr), QEL_ERROR_NULL_POINTER},
      {"is_locked handle", qel_key_is_locked(nullptr, &b), QEL_ERROR_NULL_POINTER},
      {"is_locked out", qel_key_is_locked(h, nullptr), QEL_ERROR_NULL_POINTER},
      {"is_protected handle", qel_key_is_protected(nullptr, &b), QEL_ERROR_NULL_POINTER},
      {"is_protected out", qel_key_is_protected(h, nullptr), QEL_ERROR_NULL_POINTER},
      {"lock handle", qel_key_lock(nullptr), QEL_ERROR_NULL_POINTER},
      {"unlock handle", qel_key_unlock(nullptr, "password"), QEL_ERROR_NULL_POINTER},
      {"unprotect handle", qel_key_unprotect(nullptr, "password"), QEL_ERROR_NULL_POINTER},
      {"protect handle", qel_key_protect(nullptr, "p", nullptr, nullptr, nullptr, 0), QEL_ERROR_NULL_POINTER},
      {"protect password", qel_key_protect(h, nullptr, nullptr, nullptr, nullptr, 0), QEL_ERROR_NULL_POINTER},
      {"protect cipher", qel_key_protect(h, "p", "AES-256", nullptr, nullptr, 0), QEL_ERROR_BAD_PARAMETERS},
      {"protect mode", qel_key_protect(h, "p", nullptr, "", nullptr, 0), QEL_ERROR_BAD_PARAMETERS},
      {"protect hash", qel_key_protect(h, "p", nullptr, nullptr, "SHA-256", 0), QEL_ERROR_BAD_PARAMETERS},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    // Nothing changed on the way.
    EXPECT_EQ(read_prot(h).cipher, "AES128");
    EXPECT_TRUE(locked(h));
}

} // namespace
