// Locking, unlocking, protecting and unprotecting secret keys: which password is asked and when
// (never for a stub), what protection a key gets, that a failed protect or unprotect leaves the
// key's packet and its stored form as they were and in agreement, the scoped relocking guard;
// and against gpg, keys that gpg exported unlock with gpg's password, and keys protected here
// are used by gpg.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/crypto/s2k.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "lib/pass-provider.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "packets/stream-transferable.h"
#include "support/gnupg_home.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace key_fixtures;
using qel_test::bytes;
using qel_test::LogCapture;

namespace {

// Answers a fixed password (or refuses) and remembers each request.
struct Asker {
    // Copied out with its terminating NUL, so a buffer of n bytes takes at most n - 1 characters.
    std::string     password;
    bool            refuse = false;
    int             calls = 0;
    // Op, key, size and zeroed describe the latest request only, while calls counts them all. A
    // test that reuses one Asker for several operations therefore has to check these fields before
    // the next request overwrites them.
    int             op = -1;
    const qel::Key *key = nullptr;
    size_t          size = 0;
    bool            zeroed = false;

    // The provider takes a plain function plus a user pointer, so this is static and finds its
    // Asker through `ud`. The request is recorded before the decision to refuse, which is why
    // refused requests count in calls too.
    static bool callback(const pgp_password_ctx_t *ctx, char *buf, size_t size, void *ud)
    {
        auto *self = static_cast<Asker *>(ud);
        self->calls++;
        self->op = ctx->op;
        self->key = ctx->key;
        self->size = size;
        // Has to look at the buffer before the memcpy below fills it.
        self->zeroed = qel_test::all_zero(buf, size);
        // The extra one is the NUL. With a 256-byte buffer a password of 255 characters still
        // fits, and one of 256 is refused rather than cut short.
        if (self->refuse || (self->password.size() + 1 > size)) {
            return false;
        }
        std::memcpy(buf, self->password.c_str(), self->password.size() + 1);
        return true;
    }
    // The provider carries a bare pointer to this object, so the Asker must stay alive and in
    // place while the provider is in use. Providers made by repeated calls all feed the same
    // counters.
    pgp_password_provider_t provider() { return pgp_password_provider_t(callback, this); }
};

} // namespace

namespace {

// Returns a copy, so a snapshot taken before an operation can be compared with the key's bytes
// after it.
bytes
raw_bytes(const qel::Key &key)
{
    return bytes(key.rawpkt().data().begin(), key.rawpkt().data().end());
}

// Parses the stored bytes afresh, without looking at key.pkt(); that independence is what lets
// expect_agree() find a packet and a stored form that have drifted apart.
pgp_key_pkt_t
raw_parsed(const qel::Key &key)
{
    return qel_test::read_key_pkt(raw_bytes(key));
}

// What describes the protection of a secret packet, in one comparable value.
struct Protection {
    // The defaulted comparison covers salt, IV and the encrypted data as well as the settings.
    // Encrypting the same secret again under the same password but with another salt therefore
    // gives an unequal value, so equality means that the protection was left alone or carried
    // over, not merely that the settings match.
    uint32_t usage, specifier, hash, iterations, symm, mode;
    bytes    salt, iv, sec_data;
    bool     operator==(const Protection &) const = default;
};

// Iterations are compared as the count that pgp_s2k_iterations_count() yields, not as the raw
// field. Salt and IV are taken at their full array size, so bytes that the chosen cipher does not
// use must match too.
Protection
protection_of(const pgp_key_pkt_t &pkt)
{
    const auto &p = pkt.sec_protection;
    return {p.s2k.usage,
            p.s2k.specifier,
            p.s2k.hash_alg,
            static_cast<uint32_t>(pgp_s2k_iterations_count(p.s2k.iterations)),
            p.symm_alg,
            // Mode 0 is read as CFB.
            p.cipher_mode ? p.cipher_mode : PGP_CIPHER_MODE_CFB,
            bytes(p.s2k.salt, p.s2k.salt + sizeof(p.s2k.salt)),
            bytes(p.iv, p.iv + sizeof(p.iv)),
            bytes(pkt.sec_data.begin(), pkt.sec_data.end())};
}

// The key's packet says what its stored form says.
void
expect_agree(const qel::Key &key)
{
    // The checks below are EXPECTs, so a mismatch is reported and the calling test goes on. The
    // last one ties is_protected() to the stored bytes instead of to the packet in memory.
    pgp_key_pkt_t raw = raw_parsed(key);
    EXPECT_EQ(raw.tag, key.pkt().tag);
    EXPECT_EQ(protection_of(raw), protection_of(key.pkt()));
    EXPECT_EQ(key.is_protected(), raw.sec_protection.s2k.usage != PGP_S2KU_NONE);
}

// One security context and one generated key serve the whole suite, and tests build their own
// qel::Key objects from them. A test that needs a different transferable key must copy *tkey_
// first, as the stub test does, or later tests would see the change.
class KeyProtectTest : public testing::Test {
  protected:
    // Runs once, before the first test of the suite. The context comes first because generating
    // the key uses it; the ECDH subkey is there for the test that writes a subkey's packet.
    static void SetUpTestSuite()
    {
        ctx_ = new qel::SecurityContext();
        KeySpec spec;
        spec.subkeys = {{PGP_PKA_ECDH, 1000, PGP_KF_ENCRYPT}};
        tkey_ = new pgp_transferable_key_t(make_tkey(*ctx_, spec));
    }
    static void TearDownTestSuite()
    {
        delete tkey_;
        delete ctx_;
    }

    // A secret key, unprotected and unlocked as made.
    qel::Key fresh() { return qel::Key(*tkey_); }
    // The same, protected with `password` with few iterations, and locked.
    qel::Key protected_key(const std::string &password)
    {
        // Only the iteration count is set. The other fields stay zero, which selects the default
        // cipher, hash and mode.
        qel::Key                    key = fresh();
        qel_key_protection_params_t params{};
        params.iterations = 1024;
        // Protecting has to come before locking: the key's own packet is the source of the clear
        // secret here, and locking removes it. These are EXPECTs because a gtest ASSERT can't be
        // used in a function that returns a value.
        EXPECT_TRUE(key.protect(key.pkt(), params, password.c_str(), *ctx_));
        EXPECT_TRUE(key.lock());
        return key;
    }

    // Static because the suite-level set-up is static, and because gtest makes a new fixture
    // object for each test.
    static qel::SecurityContext *  ctx_;
    static pgp_transferable_key_t *tkey_;
};

qel::SecurityContext *  KeyProtectTest::ctx_ = nullptr;
pgp_transferable_key_t *KeyProtectTest::tkey_ = nullptr;

const std::string SOURCE = "src/lib/key_protect";

} // namespace

TEST_F(KeyProtectTest, UnprotectedKeyUnlocksWithoutAPassword)
{
    qel::Key key = fresh();
    ASSERT_TRUE(key.is_secret());
    EXPECT_FALSE(key.is_protected());
    EXPECT_FALSE(key.is_locked());

    // Taken before the lock, so that the address can be compared once the key has been locked and
    // unlocked again. Replacing the material object instead of refilling it would fail that check.
    const pgp::KeyMaterial *mat = key.material();
    EXPECT_TRUE(key.lock());
    EXPECT_TRUE(key.is_locked());
    EXPECT_FALSE(key.material()->secret());

    Asker asker;
    // A provider that refuses makes the point twice: an unlock that consulted it would fail as
    // well as raise the count.
    asker.refuse = true;
    EXPECT_TRUE(key.unlock(asker.provider()));
    EXPECT_EQ(asker.calls, 0);
    EXPECT_FALSE(key.is_locked());
    // Whoever held the material across the unlock holds the live object.
    EXPECT_EQ(key.material(), mat);
    EXPECT_TRUE(key.material()->secret());

    // Unlocked already: nothing is asked either.
    EXPECT_TRUE(key.unlock(asker.provider()));
    EXPECT_EQ(asker.calls, 0);
}

TEST_F(KeyProtectTest, PublicKeysCannotBeLocked)
{
    // Built with the second argument true, which gives the public key. Everything below has to
    // fail for want of a secret part.
    qel::Key pub(fresh(), true);
    {
        LogCapture log;
        EXPECT_FALSE(pub.is_locked());
        EXPECT_TRUE(qel_test::is_log_line(log.text(), "is_locked", SOURCE, "key is not a secret key"));
    }
    {
        LogCapture log;
        EXPECT_FALSE(pub.lock());
        EXPECT_TRUE(qel_test::is_log_line(log.text(), "lock", SOURCE, "invalid args"));
    }
    // This Asker is willing to answer, so a count of zero at the end means the calls gave up
    // before asking, not that a password was turned down.
    Asker asker;
    asker.password = "pw";
    EXPECT_FALSE(pub.unlock(asker.provider()));
    qel::LogStop quiet;
    EXPECT_FALSE(pub.protect(qel_key_protection_params_t{}, asker.provider(), *ctx_));
    EXPECT_FALSE(pub.unprotect(asker.provider(), *ctx_));
    EXPECT_EQ(asker.calls, 0);
    EXPECT_EQ(qel::pgp_decrypt_seckey(pub, asker.provider(), pgp_password_ctx_t(PGP_OP_UNLOCK)),
              nullptr);
}

TEST_F(KeyProtectTest, ProtectWithDefaultsAndWithChosenSettings)
{
    // Params are listed as cipher, mode, iterations and hash, and an empty list asks for the
    // defaults; symm and hash say what must end up on the key. The camellia row names no cipher
    // mode and must still come out as CFB.
    struct Case {
        const char *                what;
        qel_key_protection_params_t params;
        pgp_symm_alg_t              symm;
        pgp_hash_alg_t              hash;
        size_t                      iterations; // 0: the context's calibrated count
    } cases[] = {
      {"defaults", {}, PGP_SA_AES_256, PGP_HASH_SHA256, 0},
      {"cfb named", {PGP_SA_AES_128, PGP_CIPHER_MODE_CFB, 100000, PGP_HASH_SHA512},
       PGP_SA_AES_128, PGP_HASH_SHA512, 100000},
      {"camellia", {PGP_SA_CAMELLIA_192, PGP_CIPHER_MODE_NONE, 2000, PGP_HASH_SHA1},
       PGP_SA_CAMELLIA_192, PGP_HASH_SHA1, 2000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qel::Key key = fresh();
        Asker    asker;
        asker.password = "correct horse";
        // The password is asked once, with no second request to confirm it. An ASSERT that fails
        // here ends the whole test, so the remaining rows would not run.
        ASSERT_TRUE(key.protect(c.params, asker.provider(), *ctx_));
        EXPECT_EQ(asker.calls, 1);
        EXPECT_EQ(asker.op, PGP_OP_PROTECT);
        // The provider must be given this very key object, not a copy of it.
        EXPECT_EQ(asker.key, &key);
        EXPECT_EQ(asker.size, 256u);
        EXPECT_TRUE(asker.zeroed);

        // Protecting changes the stored form only: the key stays unlocked.
        EXPECT_FALSE(key.is_locked());
        EXPECT_TRUE(key.is_protected());
        const auto &prot = key.pkt().sec_protection;
        // With this usage a hash of the secret part is encrypted along with it, which is how a
        // wrong password shows itself at unlock.
        EXPECT_EQ(prot.s2k.usage, PGP_S2KU_ENCRYPTED_AND_HASHED);
        EXPECT_EQ(prot.s2k.specifier, PGP_S2KS_ITERATED_AND_SALTED);
        EXPECT_EQ(prot.symm_alg, c.symm);
        EXPECT_EQ(prot.cipher_mode, PGP_CIPHER_MODE_CFB);
        EXPECT_EQ(prot.s2k.hash_alg, c.hash);
        // OpenPGP stores the count in one coded byte, so not every number can be kept. The 2000 of
        // the camellia row lies between the codable 1984 and 2048, and 100000 between 98304 and
        // 102400; hence the rounding of the wanted count before the comparison.
        size_t want = c.iterations ? c.iterations : ctx_->s2k_iterations(c.hash);
        EXPECT_EQ(pgp_s2k_iterations_count(prot.s2k.iterations), pgp_s2k_round_iterations(want));
        expect_agree(key);

        EXPECT_TRUE(key.lock());
        Asker wrong;
        // The right password plus one character, so a comparison that stopped at the shorter
        // length would be caught. The failed attempt must leave the key locked, or the unlock with
        // the right password below would succeed without testing anything.
        wrong.password = "correct horse!";
        EXPECT_FALSE(key.unlock(wrong.provider(), PGP_OP_SIGN));
        EXPECT_EQ(wrong.calls, 1);
        EXPECT_EQ(wrong.op, PGP_OP_SIGN);
        EXPECT_TRUE(key.is_locked());
        EXPECT_TRUE(key.unlock(asker.provider(), PGP_OP_DECRYPT));
        EXPECT_FALSE(key.is_locked());
        EXPECT_EQ(asker.op, PGP_OP_DECRYPT);
    }
}

// Re-protecting a locked key from a decrypted copy of its packet (as a password change does):
// the key stays locked, and its packet, the copy and the stored form all carry the new
// protection.
TEST_F(KeyProtectTest, ProtectFromADecryptedCopy)
{
    qel::Key key = protected_key("old");
    Asker    old;
    old.password = "old";
    // A separate packet that holds the clear secret. The key itself stays locked, which is why the
    // protect below is handed this copy and not key.pkt().
    auto dec = qel::pgp_decrypt_seckey(key, old.provider(), pgp_password_ctx_t(PGP_OP_PROTECT, &key));
    ASSERT_TRUE(dec);
    qel_key_protection_params_t params{};
    params.iterations = 2048;
    params.symm_alg = PGP_SA_AES_192;
    // The copy is both input and output: its secret is what gets encrypted, and it comes back with
    // the new protection, including the new salt, IV and encrypted data.
    ASSERT_TRUE(key.protect(*dec, params, "new", *ctx_));
    EXPECT_TRUE(key.is_locked());
    EXPECT_EQ(key.pkt().sec_protection.symm_alg, PGP_SA_AES_192);
    expect_agree(key);
    EXPECT_EQ(protection_of(*dec), protection_of(key.pkt()));
    EXPECT_TRUE(dec->material->secret());

    qel::LogStop quiet;
    // Means something only because the key is still locked: an unlocked key would return true
    // without trying any password.
    EXPECT_FALSE(key.unlock(old.provider()));
    // Hides the fixture's fresh() for the rest of this test.
    Asker fresh;
    fresh.password = "new";
    EXPECT_TRUE(key.unlock(fresh.provider()));
}

TEST_F(KeyProtectTest, ProtectNeedsTheDecryptedSecret)
{
    qel::Key key = fresh();
    // The key has no protection, so its stored form is still in the clear, but the secret values
    // are gone from memory. Protect does not fetch them back from the stored form; the caller has
    // to unlock first.
    key.lock();
    Asker asker;
    asker.password = "pw";
    bytes      before = raw_bytes(key);
    LogCapture log;
    EXPECT_FALSE(key.protect(qel_key_protection_params_t{}, asker.provider(), *ctx_));
    EXPECT_TRUE(
      qel_test::is_log_line(log.text(), "protect", SOURCE, "Decrypted secret key must be provided"));
    // The missing secret is noticed before the provider is consulted, so a user is not asked for a
    // new password in vain.
    EXPECT_EQ(asker.calls, 0);
    EXPECT_FALSE(key.is_protected());
    EXPECT_EQ(raw_bytes(key), before);
}

// A protect that fails after its settings were chosen must not leave them on the key's packet:
// the key would report protection that its stored form does not have (or the old protection's
// fields mixed with new ones), and the next write of the key would be garbage.
TEST_F(KeyProtectTest, FailedProtectLeavesPacketAndStoredFormAsTheyWere)
{
    // In the first four rows the settings are at fault and the Asker is ready to answer. In the
    // last row the settings are the defaults, so the refusal is the sole cause. CBC and OCB are
    // real cipher modes that protect nevertheless turns down. With both starting states this makes
    // ten runs.
    struct Failure {
        const char *                what;
        qel_key_protection_params_t params;
        bool                        refuse;
    } failures[] = {
      {"unknown cipher", {static_cast<pgp_symm_alg_t>(200), PGP_CIPHER_MODE_CFB, 1024, PGP_HASH_SHA256},
       false},
      {"cbc mode", {PGP_SA_AES_256, PGP_CIPHER_MODE_CBC, 1024, PGP_HASH_SHA256}, false},
      {"ocb mode", {PGP_SA_AES_128, PGP_CIPHER_MODE_OCB, 1024, PGP_HASH_SHA256}, false},
      {"unknown hash", {PGP_SA_AES_256, PGP_CIPHER_MODE_CFB, 1024, static_cast<pgp_hash_alg_t>(99)},
       false},
      {"password refused", {}, true},
    };
    for (bool was_protected : {false, true}) {
        for (const auto &f : failures) {
            SCOPED_TRACE(std::string(f.what) + (was_protected ? ", protected key" : ", clear key"));
            qel::Key key = was_protected ? protected_key("old") : fresh();
            if (was_protected) {
                Asker old;
                old.password = "old";
                // Without this the key would be locked, and protect would fail for lack of the
                // secret before it reached the fault that the row is about.
                ASSERT_TRUE(key.unlock(old.provider()));
            }
            // Both snapshots are taken after the unlock, so what they guard is the effect of the
            // failed protect alone.
            Protection before = protection_of(key.pkt());
            bytes      raw = raw_bytes(key);

            Asker asker;
            asker.password = "new";
            asker.refuse = f.refuse;
            {
                qel::LogStop quiet;
                EXPECT_FALSE(key.protect(f.params, asker.provider(), *ctx_));
            }
            EXPECT_EQ(key.is_protected(), was_protected);
            EXPECT_EQ(protection_of(key.pkt()), before);
            EXPECT_EQ(raw_bytes(key), raw);
            expect_agree(key);
            EXPECT_FALSE(key.is_locked());

            // The stored form still opens as before.
            key.lock();
            Asker again;
            // Used only when the key had protection: there the old password is asked for once. The
            // clear key opens unasked, so the count stays 0.
            again.password = "old";
            EXPECT_TRUE(key.unlock(again.provider()));
            EXPECT_EQ(again.calls, was_protected ? 1 : 0);
        }
    }
}

TEST_F(KeyProtectTest, UnprotectLockedKeyLeavesItLockedAndInTheClear)
{
    qel::Key key = protected_key("pw");
    ASSERT_TRUE(key.is_locked());
    Asker asker;
    asker.password = "pw";
    // The key is locked, so the password is needed to decrypt the stored secret. It is rewritten
    // in the clear without being left in the key's material, which is why the key still counts as
    // locked afterwards.
    ASSERT_TRUE(key.unprotect(asker.provider(), *ctx_));
    EXPECT_EQ(asker.calls, 1);
    EXPECT_EQ(asker.op, PGP_OP_UNPROTECT);
    EXPECT_EQ(asker.key, &key);
    EXPECT_TRUE(key.is_locked());
    EXPECT_FALSE(key.is_protected());
    EXPECT_EQ(key.pkt().sec_protection.s2k.usage, PGP_S2KU_NONE);
    expect_agree(key);

    // The stored secret part is in the clear: it parses without a password.
    pgp_key_pkt_t raw = raw_parsed(key);
    // A null password is enough because the usage read from the stored bytes is PGP_S2KU_NONE.
    EXPECT_EQ(decrypt_secret_key(&raw, nullptr), QEL_SUCCESS);
    EXPECT_TRUE(raw.material->secret());

    Asker none;
    none.refuse = true;
    // Locked and protected are separate states: the key has been locked up to here, yet opens
    // without a request because nothing is encrypted any more.
    EXPECT_TRUE(key.unlock(none.provider()));
    EXPECT_EQ(none.calls, 0);
    // Unprotecting an unprotected key changes nothing and asks nothing.
    bytes before = raw_bytes(key);
    EXPECT_TRUE(key.unprotect(none.provider(), *ctx_));
    EXPECT_EQ(raw_bytes(key), before);
    EXPECT_EQ(none.calls, 0);
}

TEST_F(KeyProtectTest, UnprotectUnlockedKeyKeepsItUnlocked)
{
    qel::Key key = protected_key("pw");
    Asker    asker;
    asker.password = "pw";
    ASSERT_TRUE(key.unlock(asker.provider()));
    Asker none;
    none.refuse = true;
    // The provider would refuse, so success shows that unprotect works from the secret already in
    // memory when the key is unlocked.
    ASSERT_TRUE(key.unprotect(none.provider(), *ctx_));
    EXPECT_EQ(none.calls, 0);
    EXPECT_FALSE(key.is_locked());
    EXPECT_FALSE(key.is_protected());
    expect_agree(key);
}

TEST_F(KeyProtectTest, FailedUnprotectLeavesTheProtection)
{
    struct Case {
        const char *what;
        const char *password;
        bool        refuse;
        bool        unlocked;
    } cases[] = {
      {"refused", "", true, false},
      {"wrong password", "wrong", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qel::Key   key = protected_key("pw");
        Protection before = protection_of(key.pkt());
        bytes      raw = raw_bytes(key);
        Asker      asker;
        asker.password = c.password;
        asker.refuse = c.refuse;
        {
            qel::LogStop quiet;
            EXPECT_FALSE(key.unprotect(asker.provider(), *ctx_));
        }
        // One request in both rows: a wrong password is not followed by a second try.
        EXPECT_EQ(asker.calls, 1);
        EXPECT_TRUE(key.is_protected());
        EXPECT_TRUE(key.is_locked());
        EXPECT_EQ(protection_of(key.pkt()), before);
        EXPECT_EQ(raw_bytes(key), raw);
    }
}

// Secret keys stored as S-expression files cannot be written yet. An unprotect whose rewrite
// fails (here, that one) must keep the protection on the packet too, or the key would read as
// unprotected while its stored form is still protected.
TEST_F(KeyProtectTest, UnprotectWhoseRewriteFailsKeepsTheProtection)
{
    qel::Key key = protected_key("pw");
    Asker    asker;
    asker.password = "pw";
    // Unlocking first gets the password out of the way, so the unprotect below can fail only
    // later, when it comes to writing the key.
    ASSERT_TRUE(key.unlock(asker.provider()));
    // A format that nothing can write the key in.
    key.format = static_cast<qel::KeyFormat>(9);
    Protection before = protection_of(key.pkt());
    bytes      raw = raw_bytes(key);

    LogCapture log;
    EXPECT_FALSE(key.unprotect(asker.provider(), *ctx_));
    std::string out = log.text();
    // Shows that the failure came from the writing step and not from an earlier check.
    EXPECT_TRUE(qel_test::contains(out, "invalid format")) << out;
    EXPECT_TRUE(key.is_protected());
    EXPECT_EQ(protection_of(key.pkt()), before);
    EXPECT_EQ(raw_bytes(key), raw);

    // Nor does a G10 key whose stored form is no key file pretend to unlock.
    key.format = qel::KeyFormat::G10;
    // An unlocked key would return true from unlock without reading its stored form. Once locked,
    // it has to parse the stored bytes as G10, and these are still an OpenPGP packet, so even the
    // right password does not help.
    key.lock();
    qel::LogStop quiet;
    EXPECT_FALSE(key.unlock(asker.provider()));
    EXPECT_TRUE(key.is_locked());
}

TEST_F(KeyProtectTest, StubIsNeverAskedForAPassword)
{
    // A copy, since the primary key in it is about to be replaced by a stub and tkey_ is shared by
    // the suite.
    pgp_transferable_key_t stub(*tkey_);
    stub.key = stub_of(tkey_->key);
    qel::Key key(stub);
    ASSERT_TRUE(key.is_secret());
    ASSERT_TRUE(key.is_protected());
    // A stub reports itself as secret and as protected, so neither answer tells it from a real
    // key; has_secret() does.
    ASSERT_FALSE(key.has_secret());

    Asker asker;
    asker.password = "pw";
    qel::LogStop quiet;
    EXPECT_FALSE(key.unlock(asker.provider()));
    EXPECT_FALSE(key.unprotect(asker.provider(), *ctx_));
    EXPECT_FALSE(key.protect(qel_key_protection_params_t{}, asker.provider(), *ctx_));
    EXPECT_EQ(qel::pgp_decrypt_seckey(key, asker.provider(), pgp_password_ctx_t(PGP_OP_SIGN, &key)),
              nullptr);
    EXPECT_EQ(asker.calls, 0);
    EXPECT_TRUE(key.is_protected());
}

TEST_F(KeyProtectTest, LockerRelocksWhatWasLocked)
{
    Asker asker;
    asker.password = "pw";
    {
        qel::Key key = protected_key("pw");
        {
            // The guard notes the lock state when it is made and acts on it when it goes out of
            // scope. It must therefore be made before the unlock, and its block has to end while
            // the key is still there.
            qel::KeyLocker locker(key);
            ASSERT_TRUE(key.unlock(asker.provider()));
            EXPECT_FALSE(key.is_locked());
        }
        EXPECT_TRUE(key.is_locked());
    }
    {
        // Unlocked when the guard was made: it stays as the caller left it.
        qel::Key key = fresh();
        {
            qel::KeyLocker locker(key);
        }
        EXPECT_FALSE(key.is_locked());
    }
    {
        // A failed unlock inside the guard: still locked afterwards.
        qel::Key key = protected_key("pw");
        {
            qel::KeyLocker locker(key);
            Asker          refuse;
            refuse.refuse = true;
            // The guard has nothing to undo here, and relocking a key that stayed locked must do
            // no harm.
            EXPECT_FALSE(key.unlock(refuse.provider()));
        }
        EXPECT_TRUE(key.is_locked());
    }
}

TEST_F(KeyProtectTest, DecryptingTheStoredPacket)
{
    qel::Key key = protected_key("pw");
    // Takes the stored packet and the password directly, with no provider, and returns a new
    // packet with the clear secret. A null result means failure.
    auto     dec = qel::pgp_decrypt_seckey_pgp(key.rawpkt(), key.pkt(), "pw");
    ASSERT_TRUE(dec);
    EXPECT_TRUE(dec->material->secret());
    EXPECT_EQ(dec->tag, PGP_PKT_SECRET_KEY);
    {
        qel::LogStop quiet;
        // Differs from the right password in case only.
        EXPECT_EQ(qel::pgp_decrypt_seckey_pgp(key.rawpkt(), key.pkt(), "pW"), nullptr);
        // The password is right from here on, so null has to come from the stored bytes: first
        // none at all, then a few that do not make up a secret key.
        EXPECT_EQ(qel::pgp_decrypt_seckey_pgp(qel::RawPacket(), key.pkt(), "pw"), nullptr);
        const uint8_t junk[] = {0xC5, 0x02, 0x04, 0x00};
        EXPECT_EQ(qel::pgp_decrypt_seckey_pgp(qel::RawPacket(junk, sizeof(junk), PGP_PKT_SECRET_KEY),
                                              key.pkt(), "pw"),
                  nullptr);
    }
    // The key itself is not touched by decrypting its stored packet.
    EXPECT_TRUE(key.is_locked());

    Asker asker;
    asker.password = "pw";
    // The operation in the context must reach the provider unchanged. This route also hands the
    // secret out in a copy and leaves the key locked.
    auto viakey = qel::pgp_decrypt_seckey(key, asker.provider(), pgp_password_ctx_t(PGP_OP_SIGN, &key));
    ASSERT_TRUE(viakey);
    EXPECT_EQ(asker.op, PGP_OP_SIGN);
    EXPECT_TRUE(key.is_locked());
}

TEST_F(KeyProtectTest, WritingTheSecretPacket)
{
    qel::Key primary(*tkey_);
    qel::Key sub(tkey_->subkeys[0], &primary);
    // The packet below is copied from this key, and the secret that gets written comes from that
    // copy, so it has to be unlocked.
    ASSERT_FALSE(sub.is_locked());

    // Written with the key's own tag, whatever the packet given says; the packet's material
    // keeps its values.
    pgp_key_pkt_t pkt(sub.pkt());
    // Deliberately the wrong tag for a subkey. The written packet must carry the subkey tag while
    // this one keeps what it was given.
    pkt.tag = PGP_PKT_SECRET_KEY;
    // write_sec_pgp() takes no separate params and reads the settings from the packet, so they are
    // filled in by hand. Salt and IV are not set here; the write supplies them.
    pkt.sec_protection.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
    pkt.sec_protection.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
    pkt.sec_protection.s2k.hash_alg = PGP_HASH_SHA256;
    pkt.sec_protection.s2k.iterations = 1024;
    pkt.sec_protection.symm_alg = PGP_SA_AES_128;
    pkt.sec_protection.cipher_mode = PGP_CIPHER_MODE_CFB;
    {
        qel::MemoryDest dst;
        ASSERT_TRUE(sub.write_sec_pgp(dst.dst(), pkt, "pw", ctx_->rng));
        EXPECT_EQ(pkt.tag, PGP_PKT_SECRET_KEY);
        EXPECT_TRUE(pkt.material->secret());
        pgp_key_pkt_t written = qel_test::read_key_pkt(dst.to_vector());
        EXPECT_EQ(written.tag, PGP_PKT_SECRET_SUBKEY);
        // Covers salt, IV and encrypted data, so the write has to leave in the given packet
        // exactly what it sent to the destination.
        EXPECT_EQ(protection_of(written), protection_of(pkt));
        EXPECT_EQ(decrypt_secret_key(&written, "pw"), QEL_SUCCESS);
    }
    {
        // A destination that fails: false, and the packet keeps what it had.
        Protection    before = protection_of(pkt);
        // Too small for the packet. The snapshot above already holds the salt, IV and encrypted
        // data made with "pw", and the failed write with "pw2" must not leave its own in their
        // place.
        uint8_t       small[16];
        qel::MemoryDest dst(small, sizeof(small));
        EXPECT_FALSE(sub.write_sec_pgp(dst.dst(), pkt, "pw2", ctx_->rng));
        EXPECT_EQ(protection_of(pkt), before);
    }
}

namespace {

struct GpgKeys {
    std::string            fpr;
    pgp_transferable_key_t tkey;
};

// The name labels the trace; the other two are algorithm names as gpg takes them on its command
// line, for the signing primary and the encryption subkey.
struct GpgAlgs {
    const char *name;
    const char *primary;
    const char *subkey;
};

const GpgAlgs GPG_ALGS[] = {
  {"25519", "ed25519", "cv25519"},
  {"nist", "nistp256", "nistp256"},
  {"rsa", "rsa2048", "rsa2048"},
};

// A key pair made by gpg with the passphrase "password".
std::string
gpg_key(qel_test::GnupgHome &home, const GpgAlgs &algs)
{
    // Set before any key is made, so that the primary and the subkey are both protected with it.
    home.passphrase = "password";
    std::string fpr = home.gen_key("Gpg Made <made@example.org>", algs.primary, "sign", "never");
    EXPECT_FALSE(fpr.empty());
    // Asking gpg for a key with an explicit algorithm and usage makes the primary alone, so the
    // encryption subkey is added in a second step. The trailing "never" means no expiry.
    home.gpg_ok({"--quick-add-key", fpr, algs.subkey, "encr", "never"});
    return fpr;
}

} // namespace

TEST(KeyProtectGnupg, ExportedKeysUnlockWithGpgsPasswordOnly)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not found";
    }
    for (const auto &algs : GPG_ALGS) {
        SCOPED_TRACE(algs.name);
        qel_test::GnupgHome home;
        std::string         fpr = gpg_key(home, algs);
        auto                tkey = qel_test::read_tkey(home.gpg_ok({"--export-secret-keys", fpr}));
        ASSERT_EQ(tkey.subkeys.size(), 1u);
        qel::Key primary(tkey);
        qel::Key sub(tkey.subkeys[0], &primary);
        // The subkey is checked after the primary has been unlocked and must still be locked: each
        // key has its own protection and lock state, and unlocking one does not open the other.
        for (qel::Key *key : {&primary, &sub}) {
            ASSERT_TRUE(key->is_protected());
            ASSERT_TRUE(key->is_locked());
            Asker wrong;
            // As long as the right password and different in the last letter only.
            wrong.password = "passwort";
            {
                qel::LogStop quiet;
                EXPECT_FALSE(key->unlock(wrong.provider()));
            }
            EXPECT_EQ(wrong.calls, 1);
            EXPECT_TRUE(key->is_locked());
            Asker right;
            right.password = "password";
            EXPECT_TRUE(key->unlock(right.provider()));
            EXPECT_EQ(right.calls, 1);
            EXPECT_FALSE(key->is_locked());
        }
    }
}

TEST(KeyProtectGnupg, StubFromSecretSubkeyExportIsNeverAsked)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not found";
    }
    qel_test::GnupgHome home;
    std::string         fpr = gpg_key(home, GPG_ALGS[0]);
    // This export leaves out the primary's secret and puts a stub in its place, while the subkey's
    // secret is complete.
    auto                tkey = qel_test::read_tkey(home.gpg_ok({"--export-secret-subkeys", fpr}));
    ASSERT_EQ(tkey.subkeys.size(), 1u);
    qel::Key primary(tkey);
    qel::Key sub(tkey.subkeys[0], &primary);

    Asker asker;
    asker.password = "password";
    qel_test::bytes before = raw_bytes(primary);
    {
        qel::LogStop quiet;
        EXPECT_FALSE(primary.has_secret());
        EXPECT_FALSE(primary.unlock(asker.provider(), PGP_OP_SIGN));
        // The temporary context lives until the end of the full expression, which is long enough
        // for the call.
        EXPECT_FALSE(primary.unprotect(asker.provider(), *std::make_unique<qel::SecurityContext>()));
    }
    EXPECT_EQ(asker.calls, 0);
    EXPECT_EQ(raw_bytes(primary), before);

    // The first request of the whole test: the same Asker was passed to the stub above without
    // being used, so the count goes from 0 to 1.
    EXPECT_TRUE(sub.unlock(asker.provider(), PGP_OP_DECRYPT));
    EXPECT_EQ(asker.calls, 1);
}

TEST(KeyProtectGnupg, KeyProtectedAgainIsUsedByGpg)
{
    if (!qel_test::have_gpg()) {
        GTEST_SKIP() << "gpg not found";
    }
    // Rows refer to entries of GPG_ALGS, and each pairs a key type with other protection settings,
    // so that gpg has to read the default choice as well as named ciphers and hashes.
    struct Case {
        const char *                name;
        const GpgAlgs &             algs;
        qel_key_protection_params_t params;
    } cases[] = {
      {"25519, defaults", GPG_ALGS[0], {}},
      {"nist, aes-128 sha-512", GPG_ALGS[1],
       {PGP_SA_AES_128, PGP_CIPHER_MODE_CFB, 65536, PGP_HASH_SHA512}},
      {"rsa, camellia sha-1", GPG_ALGS[2],
       {PGP_SA_CAMELLIA_256, PGP_CIPHER_MODE_CFB, 100000, PGP_HASH_SHA1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel_test::GnupgHome maker;
        std::string         fpr = gpg_key(maker, c.algs);
        auto                tkey = qel_test::read_tkey(maker.gpg_ok({"--export-secret-keys", fpr}));
        ASSERT_EQ(tkey.subkeys.size(), 1u);
        qel::Key primary(tkey);
        qel::Key sub(tkey.subkeys[0], &primary);

        qel::SecurityContext ctx;
        Asker                old;
        old.password = "password";
        Asker fresh;
        fresh.password = "new password";
        qel::MemoryDest out;
        for (qel::Key *key : {&primary, &sub}) {
            // The order matters: protect needs the clear secret, so the key is unlocked first.
            // Locking before the write shows that the key can be written without its secret in
            // memory.
            ASSERT_TRUE(key->unlock(old.provider()));
            ASSERT_TRUE(key->protect(c.params, fresh.provider(), ctx));
            key->lock();
            // Both keys go to one output, primary first, because OpenPGP expects subkeys after
            // their primary.
            key->write(out.dst());
        }
        // The results of the writes are not looked at one by one; the destination keeps the error,
        // so one check after the loop covers both keys.
        ASSERT_EQ(out.werr(), QEL_SUCCESS);

        // A new home that knows only the key as written here, with the new password.
        qel_test::GnupgHome user;
        user.passphrase = "new password";
        user.gpg_ok({"--import"}, out.to_vector());
        // Signing uses the primary and the decryption further down uses the subkey, so the new
        // protection of both is put to use.
        bytes signed_msg = user.gpg_ok({"-u", fpr, "--sign", "-o", "-"},
                                       qel_test::to_bytes("signed with the new protection\n"));
        EXPECT_EQ(user.gpg({"--verify"}, signed_msg).status, 0);
        // Encrypting needs only the public key, so the maker's home will do. The trust option
        // keeps gpg from questioning the recipient's validity.
        bytes enc = maker.gpg_ok({"--trust-model", "always", "-e", "-r", fpr, "-o", "-"},
                                 qel_test::to_bytes("for the subkey\n"));
        EXPECT_EQ(qel_test::to_string(user.gpg_ok({"--decrypt"}, enc)), "for the subkey\n");

        // The old password no longer opens it (a fresh home, so no agent has the new one).
        qel_test::GnupgHome stale;
        stale.passphrase = "password";
        // The status is left unchecked: whether or not the import goes through, what counts is
        // that the message can't be decrypted with the old password.
        stale.gpg({"--import"}, out.to_vector());
        EXPECT_NE(stale.gpg({"--decrypt"}, enc).status, 0);
    }
}
