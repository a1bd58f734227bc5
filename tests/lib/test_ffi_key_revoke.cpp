// Key revocation through the C interface: revocation signatures exported for later use and
// revocations applied to the stores, both read back by gpg; the revoker's password, the output
// that fails at its end, a revocation that cannot be applied, and bad arguments.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "support/ffi_exp_keys.h"
#include "support/ffi_pass_cb.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/key_io.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"

using namespace qel_test;
using namespace ffi_exp;

namespace {

// Runs qel_key_export_revocation and qel_key_revoke on keys that gpg generates once for the suite.
// The suite setup fills the shared home, fingerprints and secret key bytes; the tests then import
// those bytes into a Ffi of their own, so a revocation applied in one does not show in another.
// Where a revocation should take effect, the exported signature or the saved keys go into a named
// gpg keyring that already holds the unrevoked key, and gpg's validity letter is read back. The
// failure tests check result codes, logged lines, the output and the lock and revocation state
// instead.
class FfiKeyRevoke : public ::testing::Test {
  protected:
    // Created by the suite setup and deleted by its teardown. Keyrings made in it last for the
    // whole suite, so ring names must differ between tests.
    static inline GnupgHome *home = nullptr;
    // An unprotected Ed25519 key with a Curve25519 subkey, and one protected by "secret".
    static inline std::string fp, locked_fp;
    // The tests take index 1 as the subkey's fingerprint.
    static inline std::vector<std::string> fps, locked_fps;
    // Exported once and only read afterwards, so a test can import the same unrevoked key as often
    // as it needs.
    static inline bytes sec, locked_sec;

    static void SetUpTestSuite()
    {
        // The final 1 overwrites a TZ that the environment already sets.
        setenv("TZ", "UTC", 1);
        home = new GnupgHome();
        std::vector<Packet> keys;
        make_sign_and_encrypt_keys(*home, "Rev <rev@example.org>", "ed25519", "cv25519", fp, keys);
        fps = home->fingerprints(fp);
        sec = home->gpg_ok({"--export-secret-keys", fp});
        GpgLockedKey locked = gpg_locked_key(*home, "secret");
        locked_fp = locked.fp;
        locked_fps = locked.fps;
        locked_sec = locked.sec;
        home->passphrase = "";
    }
    static void TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }

    // A keyring of its own holding the public key `key_fp` as gpg made it.
    static std::string fresh_ring(const std::string &name, const std::string &key_fp)
    {
        // The export reads the home's own keyring. It stays unrevoked because the tests import
        // revocations only into named rings. A reused name could already hold a revocation, and
        // the checks that a key is not yet 'r' would fail.
        gpg_import(*home, name, home->gpg_ok({"--export", key_fp}));
        return name;
    }

    // What gpg --list-packets says of the data.
    static std::string packets_text(const bytes &data)
    {
        return to_string(home->gpg_ok({"--list-packets"}, data));
    }
};

TEST_F(FfiKeyRevoke, ExportedRevocationMakesGpgListTheKeyRevoked)
{
    // The first four fields are the arguments of the export; halg and rcode are what the parsed
    // signature must then carry.
    struct Case {
        uint32_t       flags;
        const char *   hash;
        const char *   code;
        const char *   reason;
        pgp_hash_alg_t halg;
        uint8_t        rcode;
    };
    // Null arguments show the defaults: no hash gives SHA-256, no code gives 0, and no reason
    // reads back as an empty text. The lower-case "sha384" row shows that hash names are matched
    // without regard to case.
    const Case cases[] = {
      {0, nullptr, nullptr, nullptr, PGP_HASH_SHA256, 0},
      {QEL_KEY_EXPORT_ARMORED, "SHA512", "compromised", "key leaked", PGP_HASH_SHA512, 2},
      {0, "sha384", "superseded", "new key", PGP_HASH_SHA384, 1},
      {QEL_KEY_EXPORT_ARMORED, nullptr, "retired", nullptr, PGP_HASH_SHA256, 3},
    };
    Ffi ffi;
    ASSERT_EQ(ffi.import(sec), QEL_SUCCESS);
    auto h = by_fp(ffi, fp);
    int  n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        MemOut out;
        ASSERT_EQ(qel_key_export_revocation(*h, out, c.flags, c.hash, c.code, c.reason), QEL_SUCCESS);
        bytes data = out.data();
        // The flags in the table are either 0 or armored, so nonzero means text that has to be
        // turned into binary before the packets are read. rfind with position 0 can match only at
        // the start, which makes it a prefix test.
        if (c.flags) {
            EXPECT_EQ(to_string(data).rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0), 0u);
            data = dearmor(*home, data);
        }
        auto sigs = read_sigs(data);
        ASSERT_EQ(sigs.size(), 1u);
        // Tag 2 is a signature packet. Comparing the whole list shows that no key or user ID
        // packet comes along, although the armor header speaks of a key block.
        EXPECT_EQ(tags(data), std::vector<int>{2});
        EXPECT_EQ(sigs[0].type, PGP_SIG_REV_KEY);
        EXPECT_EQ(sigs[0].halg, c.halg);
        EXPECT_EQ(sigs[0].revocation_code(), c.rcode);
        EXPECT_EQ(sigs[0].revocation_reason(), c.reason ? c.reason : "");

        // The increment comes after the use, so the first case gets ring "rev0" under trace 0 and
        // the fourth "rev3" under trace 3.
        std::string ring = fresh_ring("rev" + std::to_string(n++), fp);
        // Checked before the import, so that the 'r' below can come only from the signature just
        // exported.
        EXPECT_NE(gpg_validity(*home, ring, fp), 'r');
        // Takes out.data() and not the dearmored copy, so in the armored cases gpg reads the armor
        // itself.
        gpg_import(*home, ring, out.data());
        EXPECT_EQ(gpg_validity(*home, ring, fp), 'r');
    }
    // Exporting applies nothing.
    bool revoked = true;
    // The flag starts out true, so a call that succeeded without writing it would fail the next
    // check.
    EXPECT_EQ(qel_key_is_revoked(*h, &revoked), QEL_SUCCESS);
    EXPECT_FALSE(revoked);
}

TEST_F(FfiKeyRevoke, RevokedKeyAndSubkeyAreSavedRevokedWithTheReason)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(sec), QEL_SUCCESS);
    auto primary = by_fp(ffi, fp);
    ASSERT_EQ(qel_key_revoke(*primary, 0, nullptr, "compromised", "leaked in a backup"), QEL_SUCCESS);
    bool revoked = false;
    EXPECT_EQ(qel_key_is_revoked(*primary, &revoked), QEL_SUCCESS);
    EXPECT_TRUE(revoked);

    bytes pub = ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS);
    std::string ring = fresh_ring("revoke-pub", fp);
    gpg_import(*home, ring, pub);
    EXPECT_EQ(gpg_validity(*home, ring, fp), 'r');
    std::string listed = packets_text(pub);
    // Signature class 0x20 is a key revocation; the subkey part below expects 0x28 instead.
    EXPECT_TRUE(contains(listed, "sigclass 0x20")) << listed;
    EXPECT_TRUE(contains(listed, "leaked in a backup")) << listed;
    EXPECT_TRUE(contains(listed, "revocation reason 0x02")) << listed;

    // The secret store got the revocation too.
    bytes secsaved = ffi.save(QEL_LOAD_SAVE_SECRET_KEYS);
    EXPECT_TRUE(contains(packets_text(secsaved), "leaked in a backup"));

    // A subkey is revoked by its primary key; the primary key itself stays as it is.
    Ffi ffi2;
    // A second library object is needed because the primary key in the first one is already
    // revoked, and here it must stay valid.
    ASSERT_EQ(ffi2.import(sec), QEL_SUCCESS);
    auto sub = by_fp(ffi2, fps[1]);
    ASSERT_EQ(qel_key_revoke(*sub, 0, "SHA512", "superseded", "replaced"), QEL_SUCCESS);
    MemOut out;
    // The temporary handle lives until the end of the full expression, which covers the call. The
    // subkeys flag matters because the revocation under test belongs to the subkey.
    ASSERT_EQ(qel_key_export(by_fp(ffi2, fp)->h, out, QEL_KEY_EXPORT_PUBLIC | QEL_KEY_EXPORT_SUBKEYS),
              QEL_SUCCESS);
    std::string subring = fresh_ring("revoke-sub", fp);
    gpg_import(*home, subring, out.data());
    EXPECT_EQ(gpg_validity(*home, subring, fp, fps[1]), 'r');
    EXPECT_NE(gpg_validity(*home, subring, fp), 'r');
    listed = packets_text(out.data());
    EXPECT_TRUE(contains(listed, "sigclass 0x28")) << listed;
    EXPECT_TRUE(contains(listed, "replaced")) << listed;
}

// A password callback that unloads the public store before it answers: the public key that was
// to be revoked is gone, so nothing is made or applied, and the revoker is locked again.
TEST_F(FfiKeyRevoke, PasswordCallbackThatUnloadsTheKeyStopsTheRevocation)
{
    // The lambda captures nothing, which lets it convert to the plain function pointer of a C
    // callback.
    auto unload_then_answer = [](qel_ffi_t ffi, void *, qel_key_handle_t, const char *, char buf[],
                                 size_t len) -> bool {
        EXPECT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_PUBLIC_KEYS), QEL_SUCCESS);
        // Seven bytes are the six letters of "secret" and the terminating zero, which the copy
        // below includes.
        if (len < 7) {
            return false;
        }
        std::memcpy(buf, "secret", 7);
        return true;
    };
    // Each round needs a new object, since the callback empties the public store.
    for (bool apply : {false, true}) {
        SCOPED_TRACE(apply ? "revoke" : "export");
        Ffi ffi;
        ASSERT_EQ(ffi.import(locked_sec), QEL_SUCCESS);
        ASSERT_EQ(qel_ffi_set_pass_provider(ffi, unload_then_answer, nullptr), QEL_SUCCESS);
        auto         h = by_fp(ffi, locked_fp);
        MemOut       out;
        qel_result_t res = 0;
        std::string  log = logged([&] {
            res = apply ? qel_key_revoke(*h, 0, nullptr, nullptr, nullptr) :
                          qel_key_export_revocation(*h, out, 0, nullptr, nullptr, nullptr);
        });
        // The password was right, so the result names the missing key and not a bad password.
        EXPECT_EQ(res, QEL_ERROR_KEY_NOT_FOUND);
        EXPECT_TRUE(contains(log, "Key was removed while the signer was unlocked.")) << log;
        EXPECT_TRUE(out.data().empty());
        EXPECT_EQ(ffi.pub_count(), 0u);
        bool locked = false;
        // Only the public store was unloaded, so the handle still answers from the secret half.
        // That half must be locked again and, as checked below, not revoked.
        EXPECT_EQ(qel_key_is_locked(*h, &locked), QEL_SUCCESS);
        EXPECT_TRUE(locked);
        bool revoked = true;
        EXPECT_EQ(qel_key_is_revoked(*h, &revoked), QEL_SUCCESS);
        EXPECT_FALSE(revoked);
    }
}

TEST_F(FfiKeyRevoke, LockedRevokerIsUnlockedThroughTheCallbackAndLockedAgain)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(locked_sec), QEL_SUCCESS);
    PassCb pw;
    pw.password = "secret";
    pw.install(ffi);
    auto h = by_fp(ffi, locked_fp);

    MemOut out;
    ASSERT_EQ(qel_key_export_revocation(*h, out, 0, nullptr, nullptr, nullptr), QEL_SUCCESS);
    // Comparing the whole list also shows that one signature asks for the password just once.
    EXPECT_EQ(pw.ops, std::vector<std::string>{"unlock"});
    bool locked = false;
    EXPECT_EQ(qel_key_is_locked(*h, &locked), QEL_SUCCESS);
    EXPECT_TRUE(locked);
    std::string ring = fresh_ring("locked", locked_fp);
    gpg_import(*home, ring, out.data());
    EXPECT_EQ(gpg_validity(*home, ring, locked_fp), 'r');

    // An unlocked revoker stays unlocked and is not asked for.
    ASSERT_EQ(qel_key_unlock(*h, "secret"), QEL_SUCCESS);
    // Forgets the earlier unlock, so that the check below sees only what the next call asks for.
    pw.ops.clear();
    auto sub = by_fp(ffi, locked_fps[1]);
    // The subkey is the target but the primary key signs, which is why the lock state is checked
    // on h. The primary key itself is not revoked by this, and the last check of the test relies
    // on that.
    EXPECT_EQ(qel_key_revoke(*sub, 0, nullptr, nullptr, nullptr), QEL_SUCCESS);
    EXPECT_TRUE(pw.ops.empty());
    EXPECT_EQ(qel_key_is_locked(*h, &locked), QEL_SUCCESS);
    EXPECT_FALSE(locked);
    // Without locking again, the signer would need no password and the wrong one below would never
    // be tried.
    ASSERT_EQ(qel_key_lock(*h), QEL_SUCCESS);

    // A wrong password: nothing is written, nothing applied.
    pw.password = "wrong";
    MemOut       bad;
    qel_result_t res = 0;
    std::string  log =
      logged([&] { res = qel_key_export_revocation(*h, bad, 0, nullptr, nullptr, nullptr); });
    EXPECT_EQ(res, QEL_ERROR_BAD_PASSWORD);
    EXPECT_TRUE(contains(log, "Failed to unlock secret key")) << log;
    EXPECT_TRUE(bad.data().empty());
    EXPECT_EQ(qel_key_revoke(*h, 0, nullptr, nullptr, nullptr), QEL_ERROR_BAD_PASSWORD);
    bool revoked = true;
    EXPECT_EQ(qel_key_is_revoked(*h, &revoked), QEL_SUCCESS);
    EXPECT_FALSE(revoked);
}

TEST_F(FfiKeyRevoke, OutputThatFailsOnlyAtTheEndFailsTheExport)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(sec), QEL_SUCCESS);
    auto h = by_fp(ffi, fp);
    for (uint32_t flags : {0u, QEL_KEY_EXPORT_ARMORED}) {
        SCOPED_TRACE(flags);
        // The signature fits the output's cache: only pushing it to the sink fails.
        FailingSink  sink;
        qel_output_t out = sink.make();
        EXPECT_NE(qel_key_export_revocation(*h, out, flags, nullptr, nullptr, nullptr), QEL_SUCCESS);
        // Destroyed before the sink is examined, so that its flags cover the whole life of the
        // output.
        qel_output_destroy(out);
        EXPECT_TRUE(sink.taken.empty());
        EXPECT_TRUE(sink.closed);
        EXPECT_TRUE(sink.discarded);
    }
    // A sink that takes everything keeps it.
    FailingSink sink;
    // 1 << 20 is 1048576, far above the size of one signature, so the limit is not reached.
    sink.fail_after = 1 << 20;
    qel_output_t out = sink.make();
    EXPECT_EQ(qel_key_export_revocation(*h, out, 0, nullptr, nullptr, nullptr), QEL_SUCCESS);
    // Read before the output is destroyed: the export itself must have pushed the signature
    // through to the sink.
    EXPECT_EQ(tags(sink.taken), std::vector<int>{2});
    qel_output_destroy(out);
    EXPECT_FALSE(sink.discarded);
}

TEST_F(FfiKeyRevoke, FailingDeviceReportsTheFailureAndStays)
{
    // A private node of the device that /dev/full is: every write fails for lack of space.
    TempDir     dir;
    std::string full = dir.file("full");
    // On Linux, character device major 1, minor 7 is /dev/full. Making a node takes privileges
    // that a normal user lacks, so a failure here skips the test.
    if (::mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
        GTEST_SKIP() << "cannot make a device node";
    }
    Ffi ffi;
    ASSERT_EQ(ffi.import(sec), QEL_SUCCESS);
    auto h = by_fp(ffi, fp);
    for (int by_path = 0; by_path < 2; by_path++) {
        SCOPED_TRACE(by_path);
        qel_output_t out = nullptr;
        // Round 0 opens the node as a file, with the overwrite flag because it already exists;
        // round 1 opens it by path.
        ASSERT_EQ(by_path ? qel_output_to_path(&out, full.c_str()) :
                            qel_output_to_file(&out, full.c_str(), QEL_OUTPUT_FILE_OVERWRITE),
                  QEL_SUCCESS);
        EXPECT_EQ(qel_key_export_revocation(*h, out, 0, nullptr, nullptr, nullptr),
                  QEL_ERROR_FILE_WRITE);
        qel_output_destroy(out);
        // Discarding what was written leaves the device where it was.
        struct stat st = {};
        // Asserted, so that st is not judged after a failed stat. The second round also needs the
        // node to be still in place.
        ASSERT_EQ(::stat(full.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
}

TEST_F(FfiKeyRevoke, RevocationThatCannotBeAppliedIsAFailure)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(sec), QEL_SUCCESS);
    // The public primary key leaves the public store; its subkey stays there, unlinked, so the
    // subkey revocation finds no signer there.
    {
        auto primary = by_fp(ffi, fp);
        // Only the public flag is passed, so the primary's secret half stays and can still sign.
        // The call below therefore gets past the missing-revoker refusal that Refusals checks and
        // fails later, with another code.
        ASSERT_EQ(qel_key_remove(*primary, QEL_KEY_REMOVE_PUBLIC), QEL_SUCCESS);
    }
    auto sub = by_fp(ffi, fps[1]);
    bool have = false;
    // Makes sure that the failure below does not come from a missing public subkey.
    ASSERT_EQ(qel_key_have_public(*sub, &have), QEL_SUCCESS);
    ASSERT_TRUE(have);
    EXPECT_EQ(qel_key_revoke(*sub, 0, nullptr, nullptr, nullptr), QEL_ERROR_UNKNOWN);
}

TEST_F(FfiKeyRevoke, Refusals)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(sec), QEL_SUCCESS);
    auto h = by_fp(ffi, fp);
    auto sub = by_fp(ffi, fps[1]);
    Ffi  pubonly;
    // The same secret key bytes, but only their public halves are taken in, so nothing here can
    // sign.
    ASSERT_EQ(pubonly.import(sec, QEL_IMPORT_PUBLIC), QEL_SUCCESS);
    auto ph = by_fp(pubonly, fp);
    auto psub = by_fp(pubonly, fps[1]);
    // A null line means that the log is not compared, an empty one that nothing may be logged, and
    // any other text must occur in the log.
    struct Case {
        qel_key_handle_t key;
        uint32_t         flags;
        const char *     hash;
        const char *     code;
        qel_result_t     res;
        const char *     line; // "" for none
    };
    // The row with the subkey handle shows that export accepts only a primary key, even when the
    // secret key is there to sign.
    const Case cases[] = {
      {*h, 2, nullptr, nullptr, QEL_ERROR_BAD_PARAMETERS, ""},
      {*h, 0, "SM3", nullptr, QEL_ERROR_BAD_PARAMETERS, "Unknown hash algorithm: SM3"},
      {*h, 0, "SHA-257", nullptr, QEL_ERROR_BAD_PARAMETERS, "Unknown hash algorithm: SHA-257"},
      {*h, 0, nullptr, "no longer valid", QEL_ERROR_BAD_PARAMETERS, nullptr},
      {*h, 0, nullptr, "lost", QEL_ERROR_BAD_PARAMETERS, nullptr},
      {*sub, 0, nullptr, nullptr, QEL_ERROR_BAD_PARAMETERS, ""},
      {*ph, 0, nullptr, nullptr, QEL_ERROR_BAD_PARAMETERS, "Revoker secret key not found"},
    };
    for (const auto &c : cases) {
        // A row with a null line must set a code, because the trace falls back to it.
        SCOPED_TRACE(c.line ? c.line : c.code);
        MemOut       out;
        qel_result_t res = 0;
        std::string  log =
          logged([&] { res = qel_key_export_revocation(c.key, out, c.flags, c.hash, c.code, nullptr); });
        EXPECT_EQ(res, c.res);
        if (c.line && !*c.line) {
            EXPECT_EQ(log, "");
        } else if (c.line) {
            EXPECT_TRUE(contains(log, c.line)) << log;
        }
        EXPECT_TRUE(out.data().empty());
    }

    // Revoking in the stores: flags must be 0, the same names are checked, a subkey needs its
    // primary's secret key.
    EXPECT_EQ(qel_key_revoke(*h, 1, nullptr, nullptr, nullptr), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_key_revoke(*h, 0, "SM3", nullptr, nullptr), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_key_revoke(*h, 0, nullptr, "no longer valid", nullptr), QEL_ERROR_BAD_PARAMETERS);
    std::string log;
    qel_result_t res = 0;
    // The subkey's revoker is its primary key, whose secret half this object lacks, so the message
    // is the same as for the primary key below.
    log = logged([&] { res = qel_key_revoke(*psub, 0, nullptr, nullptr, nullptr); });
    EXPECT_EQ(res, QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(contains(log, "Revoker secret key not found")) << log;
    log = logged([&] { res = qel_key_revoke(*ph, 0, nullptr, nullptr, nullptr); });
    EXPECT_EQ(res, QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(contains(log, "Revoker secret key not found")) << log;
    bool revoked = true;
    // Covers all the refused calls on h above: none of them may have left it revoked.
    EXPECT_EQ(qel_key_is_revoked(*h, &revoked), QEL_SUCCESS);
    EXPECT_FALSE(revoked);
}

TEST_F(FfiKeyRevoke, NullArguments)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(sec), QEL_SUCCESS);
    auto   h = by_fp(ffi, fp);
    MemOut out;
    EXPECT_EQ(qel_key_export_revocation(nullptr, out, 0, nullptr, nullptr, nullptr),
              QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_export_revocation(*h, nullptr, 0, nullptr, nullptr, nullptr),
              QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_revoke(nullptr, 0, nullptr, nullptr, nullptr), QEL_ERROR_NULL_POINTER);
    // Flags are refused before anything else.
    EXPECT_EQ(qel_key_export_revocation(*h, out, 0xFFFFFFFFu, nullptr, nullptr, nullptr),
              QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_key_revoke(*h, 0xFFFFFFFFu, nullptr, nullptr, nullptr), QEL_ERROR_BAD_PARAMETERS);
    // The export calls above share this one output, so a single check shows that none of them
    // wrote to it.
    EXPECT_TRUE(out.data().empty());

    // Both stores are emptied while h is still held. Unlike in the password callback test no
    // secret half remains, so both calls must report the key as not found.
    ASSERT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_PUBLIC_KEYS | QEL_LOAD_SAVE_SECRET_KEYS),
              QEL_SUCCESS);
    EXPECT_EQ(qel_key_export_revocation(*h, out, 0, nullptr, nullptr, nullptr),
              QEL_ERROR_KEY_NOT_FOUND);
    EXPECT_EQ(qel_key_revoke(*h, 0, nullptr, nullptr, nullptr), QEL_ERROR_KEY_NOT_FOUND);
}

} // namespace
