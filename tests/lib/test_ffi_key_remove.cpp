// Key removal, signature pruning and the Curve25519 secret-key bits through the C interface:
// what is left is saved and read back by gpg; refused removals change nothing; the rules and the
// callback of pruning; a Curve25519 key stored with unclamped bits, fixed and used by gpg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/mem.h"
#include "qel/qel.h"
#include "support/ffi_exp_keys.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/gnupg_listing.h"
#include "support/key_io.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"

using namespace qel_test;
using namespace ffi_exp;

namespace {

const uint32_t RM_PUB = QEL_KEY_REMOVE_PUBLIC;
const uint32_t RM_SEC = QEL_KEY_REMOVE_SECRET;
const uint32_t RM_SUBS = QEL_KEY_REMOVE_SUBKEYS;
const uint32_t EXP_ALL = QEL_KEY_EXPORT_PUBLIC | QEL_KEY_EXPORT_SUBKEYS;

long
count_tag(const bytes &data, int tag)
{
    auto t = tags(data);
    return std::count(t.begin(), t.end(), tag);
}

// The export with the signature packet at `idx` (counted over signature packets) damaged: a
// byte of its signature value changed.
bytes
damage_sig(const bytes &data, size_t idx)
{
    bytes  out;
    size_t n = 0;
    for (auto p : read_packets(data)) {
        if (p.tag == 2 && n++ == idx) {
            p.body[p.body.size() - 5] ^= 0x55;
        }
        auto pkt = new_packet(p.tag, p.body);
        out.insert(out.end(), pkt.begin(), pkt.end());
    }
    return out;
}

struct Decider {
    uint32_t   answer = QEL_KEY_SIGNATURE_REMOVE;
    qel_ffi_t  ffi = nullptr;
    size_t     calls = 0;
    size_t     said_remove = 0; // how often the rules had decided to remove
    bool       bad_args = false;
};

void
decide(qel_ffi_t ffi, void *ctx, qel_signature_handle_t sig, uint32_t *action)
{
    auto *d = static_cast<Decider *>(ctx);
    d->calls++;
    if (ffi != d->ffi || !sig || !action ||
        (*action != QEL_KEY_SIGNATURE_KEEP && *action != QEL_KEY_SIGNATURE_REMOVE)) {
        d->bad_args = true;
        return;
    }
    d->said_remove += *action == QEL_KEY_SIGNATURE_REMOVE;
    *action = d->answer;
}

class FfiKeyRemove : public ::testing::Test {
  protected:
    static inline GnupgHome *home = nullptr;
    // `fp`: Ed25519 with a Curve25519 subkey, its user ID certified by the key `cert_fp`.
    // `locked_fp`: the same kinds, protected by "secret".
    static inline std::string fp, cert_fp, locked_fp;
    static inline std::vector<std::string> fps, locked_fps;
    static inline bytes sec, pub, cert_pub, cert_sec, locked_sec;

    static void SetUpTestSuite()
    {
        setenv("TZ", "UTC", 1);
        home = new GnupgHome();
        std::vector<Packet> keys;
        make_sign_and_encrypt_keys(*home, "Kept <kept@example.org>", "ed25519", "cv25519", fp, keys);
        cert_fp = home->gen_key("Certifier <cert@example.org>", "ed25519", "sign", "never");
        home->gpg_ok({"--default-key", cert_fp, "--quick-sign-key", fp});
        fps = home->fingerprints(fp);
        sec = home->gpg_ok({"--export-secret-keys", fp});
        pub = home->gpg_ok({"--export", fp});
        cert_pub = home->gpg_ok({"--export", cert_fp});
        cert_sec = home->gpg_ok({"--export-secret-keys", cert_fp});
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

    // The primary keys that gpg lists after importing `data` into a keyring of its own.
    // gpg complains about a subkey left without its primary key, and imports the rest.
    static std::vector<std::string> gpg_sees(const std::string &ring, const bytes &data)
    {
        auto args = keyring(*home, ring);
        auto import = args;
        import.push_back("--import");
        home->gpg(import, data);
        return check_sigs(*home, args).fprs;
    }
};

TEST_F(FfiKeyRemove, RemovedKeysAreGoneAfterSaving)
{
    struct Case {
        const char *name;
        bool        subkey; // the handle is the subkey's
        uint32_t    flags;
        size_t      pub_left, sec_left;
        bool        handle_public, handle_secret;
    };
    // Three keys in each store at the start: the primary key, its subkey and the certifier.
    const Case cases[] = {
      {"both halves with subkeys", false, RM_PUB | RM_SEC | RM_SUBS, 1, 1, false, false},
      {"public half only", false, RM_PUB, 2, 3, false, true},
      {"secret half with subkeys", false, RM_SEC | RM_SUBS, 3, 1, true, false},
      {"subkey, both halves", true, RM_PUB | RM_SEC, 2, 2, false, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ffi ffi;
        ASSERT_EQ(ffi.import(sec), QEL_SUCCESS);
        ASSERT_EQ(ffi.import(cert_sec), QEL_SUCCESS);
        ASSERT_EQ(ffi.pub_count(), 3u);
        ASSERT_EQ(ffi.sec_count(), 3u);
        auto h = by_fp(ffi, c.subkey ? fps[1] : fp);
        ASSERT_EQ(qel_key_remove(*h, c.flags), QEL_SUCCESS);
        EXPECT_EQ(ffi.pub_count(), c.pub_left);
        EXPECT_EQ(ffi.sec_count(), c.sec_left);
        bool have = false;
        if (c.handle_public || c.handle_secret) {
            EXPECT_EQ(qel_key_have_public(*h, &have), QEL_SUCCESS);
            EXPECT_EQ(have, c.handle_public);
            EXPECT_EQ(qel_key_have_secret(*h, &have), QEL_SUCCESS);
            EXPECT_EQ(have, c.handle_secret);
        } else {
            // A handle with neither half only answers that its key is gone.
            EXPECT_EQ(qel_key_have_public(*h, &have), QEL_ERROR_KEY_NOT_FOUND);
        }

        std::string ring = "rm" + std::to_string(n++);
        bytes       saved_pub = ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS);
        auto        seen = gpg_sees(ring, saved_pub);
        bool        primary_kept = c.subkey || !(c.flags & RM_PUB);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), fp), primary_kept ? 1 : 0);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), cert_fp), 1);
        if (c.subkey) {
            EXPECT_EQ(gpg_validity(*home, ring, fp, fps[1]), 0);
        }
        // The secret store as saved: gpg finds the removed secrets missing.
        bytes saved_sec = ffi.save(QEL_LOAD_SAVE_SECRET_KEYS);
        EXPECT_EQ(count_tag(saved_sec, 5), (c.flags & RM_SEC) && !c.subkey ? 1 : 2);
        EXPECT_EQ(count_tag(saved_sec, 7), (c.flags & RM_SEC) ? 0 : 1);
    }
}

TEST_F(FfiKeyRemove, RefusedRemovalChangesNothing)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(sec, QEL_IMPORT_PUBLIC), QEL_SUCCESS);
    ASSERT_EQ(ffi.import(cert_sec), QEL_SUCCESS);
    auto h = by_fp(ffi, fp);
    auto sub = by_fp(ffi, fps[1]);
    struct Case {
        qel_key_handle_t key;
        uint32_t         flags;
        const char *     line; // null for none
    };
    const Case cases[] = {
      // Only the public half is loaded: removing both removes neither.
      {*h, RM_PUB | RM_SEC, nullptr},
      {*h, RM_PUB | RM_SEC | RM_SUBS, nullptr},
      {*h, RM_SEC, nullptr},
      {*h, RM_SUBS, nullptr},
      {*h, 0, nullptr},
      {*sub, RM_PUB | RM_SUBS, nullptr},
      {*h, RM_PUB | 8, "Unknown flags: 8"},
    };
    bytes before = ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        qel_result_t res = 0;
        std::string  log = logged([&] { res = qel_key_remove(c.key, c.flags); });
        EXPECT_EQ(res, QEL_ERROR_BAD_PARAMETERS);
        if (c.line) {
            EXPECT_TRUE(contains(log, c.line)) << log;
        }
        EXPECT_EQ(ffi.pub_count(), 3u);
        EXPECT_EQ(ffi.sec_count(), 1u);
        EXPECT_EQ(ffi.save(QEL_LOAD_SAVE_PUBLIC_KEYS), before);
        bool have = false;
        EXPECT_EQ(qel_key_have_public(*h, &have), QEL_SUCCESS);
        EXPECT_TRUE(have);
    }
    // Removed once, the key is not found again.
    ASSERT_EQ(qel_key_remove(*h, RM_PUB), QEL_SUCCESS);
    EXPECT_EQ(qel_key_remove(*h, RM_PUB), QEL_ERROR_KEY_NOT_FOUND);
}

TEST_F(FfiKeyRemove, RulesRemoveForeignUnknownAndInvalidSignatures)
{
    // pub: primary, user ID, self-certification, certification, subkey, binding.
    ASSERT_EQ(tags(pub), (std::vector<int>{6, 13, 2, 2, 14, 2}));
    // The certification is the signature whose issuer is the certifier.
    std::vector<pgp::pkt::Signature> sigs;
    for (const auto &p : read_packets(pub)) {
        if (p.tag == 2) {
            sigs.push_back(read_sigs(new_packet(2, p.body)).at(0));
        }
    }
    size_t cert_idx = 0;
    while (cert_idx < sigs.size() &&
           qel::bin_to_hex(sigs[cert_idx].keyfp().data(), sigs[cert_idx].keyfp().size()) != cert_fp) {
        cert_idx++;
    }
    ASSERT_LT(cert_idx, sigs.size());
    bytes damaged = damage_sig(pub, cert_idx);
    struct Case {
        const char *name;
        bytes       key;
        bool        with_certifier;
        uint32_t    flags;
        long        sigs_left;
    };
    const Case cases[] = {
      {"not self-made", pub, true, QEL_KEY_SIGNATURE_NON_SELF_SIG, 2},
      {"signer unknown, certifier absent", pub, false, QEL_KEY_SIGNATURE_UNKNOWN_KEY, 2},
      {"signer unknown, certifier there", pub, true, QEL_KEY_SIGNATURE_UNKNOWN_KEY, 3},
      {"invalid, good signatures", pub, true, QEL_KEY_SIGNATURE_INVALID, 3},
      {"invalid, damaged certification", damaged, true, QEL_KEY_SIGNATURE_INVALID, 2},
      {"damaged, but only unknown signers go", damaged, true, QEL_KEY_SIGNATURE_UNKNOWN_KEY, 3},
      {"invalid without its signer", damaged, false, QEL_KEY_SIGNATURE_INVALID, 3},
      {"all rules", damaged, false, 7, 2},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ffi ffi;
        ASSERT_EQ(ffi.import(c.key, QEL_IMPORT_PUBLIC), QEL_SUCCESS);
        if (c.with_certifier) {
            ASSERT_EQ(ffi.import(cert_pub), QEL_SUCCESS);
        }
        auto h = by_fp(ffi, fp);
        ASSERT_EQ(qel_key_remove_signatures(*h, c.flags, nullptr, nullptr), QEL_SUCCESS);
        bytes left = export_key(*h, EXP_ALL);
        EXPECT_EQ(count_tag(left, 2), c.sigs_left);
        EXPECT_EQ(count_tag(left, 14), 1);
        // What is left reads back in gpg with every remaining self-signature good.
        std::string ring = "rules" + std::to_string(n++);
        gpg_import(*home, ring, home->gpg_ok({"--export", cert_fp}));
        EXPECT_EQ(gpg_sees(ring, left).size(), 2u);
        CheckedSigs checked = check_sigs(*home, keyring(*home, ring), {fp});
        if (c.key == pub) {
            EXPECT_EQ(checked.letters.size(), static_cast<size_t>(c.sigs_left));
        }
        if (c.sigs_left == 2) {
            EXPECT_EQ(checked.letters, "!!");
        }
    }
}

void
import_certifier(qel_ffi_t ffi, void *ctx, const char *, const char *, bool secret)
{
    auto *data = static_cast<bytes *>(ctx);
    if (secret) {
        return;
    }
    qel_input_t in = nullptr;
    if (qel_input_from_memory(&in, data->data(), data->size(), false) == QEL_SUCCESS) {
        qel_import_keys(ffi, in, QEL_IMPORT_PUBLIC, nullptr);
        qel_input_destroy(in);
    }
}

TEST_F(FfiKeyRemove, SignerIsAskedOfTheKeyCallback)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(pub), QEL_SUCCESS);
    bytes certifier = cert_pub;
    ASSERT_EQ(qel_ffi_set_key_provider(ffi, import_certifier, &certifier), QEL_SUCCESS);
    auto h = by_fp(ffi, fp);
    ASSERT_EQ(qel_key_remove_signatures(*h, QEL_KEY_SIGNATURE_UNKNOWN_KEY, nullptr, nullptr),
              QEL_SUCCESS);
    EXPECT_EQ(count_tag(export_key(*h, EXP_ALL), 2), 3);
    EXPECT_EQ(ffi.pub_count(), 3u);
}

TEST_F(FfiKeyRemove, CallbackDecides)
{
    struct Case {
        const char *name;
        uint32_t    flags;
        uint32_t    answer;
        long        sigs_left;
        size_t      said_remove;
        const char *line;
    };
    const Case cases[] = {
      {"remove all", 0, QEL_KEY_SIGNATURE_REMOVE, 0, 0, nullptr},
      {"keep all against the rule", QEL_KEY_SIGNATURE_NON_SELF_SIG, QEL_KEY_SIGNATURE_KEEP, 3, 1,
       nullptr},
      {"keep none of the rule's", QEL_KEY_SIGNATURE_NON_SELF_SIG, QEL_KEY_SIGNATURE_REMOVE, 0, 1,
       nullptr},
      {"bad answer, rule stands", QEL_KEY_SIGNATURE_NON_SELF_SIG, 7, 2, 1,
       "Invalid signature removal action: 7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ffi ffi;
        ASSERT_EQ(ffi.import(sec), QEL_SUCCESS);
        ASSERT_EQ(ffi.import(cert_pub), QEL_SUCCESS);
        auto    h = by_fp(ffi, fp);
        Decider d;
        d.answer = c.answer;
        d.ffi = ffi;
        qel_result_t res = 0;
        std::string  log =
          logged([&] { res = qel_key_remove_signatures(*h, c.flags, decide, &d); });
        ASSERT_EQ(res, QEL_SUCCESS);
        EXPECT_FALSE(d.bad_args);
        // Every signature of the key and its subkey is put to the callback once.
        EXPECT_EQ(d.calls, 3u);
        EXPECT_EQ(d.said_remove, c.said_remove);
        if (c.line) {
            EXPECT_TRUE(contains(log, c.line)) << log;
        }
        EXPECT_EQ(count_tag(export_key(*h, EXP_ALL), 2), c.sigs_left);
        // The secret copies lose the same signatures.
        bytes secsaved = ffi.save(QEL_LOAD_SAVE_SECRET_KEYS);
        EXPECT_EQ(count_tag(secsaved, 2), c.sigs_left);
    }
}

// Deletes, through a handle of the key, the first signature it is asked about, and answers
// "remove" for it; every other signature is kept.
struct DeletesFirst {
    qel_key_handle_t key = nullptr;
    size_t           calls = 0;
    qel_result_t     removed = QEL_ERROR_UNKNOWN;
};

void
delete_first(qel_ffi_t, void *ctx, qel_signature_handle_t sig, uint32_t *action)
{
    auto *d = static_cast<DeletesFirst *>(ctx);
    if (d->calls++ == 0) {
        d->removed = qel_signature_remove(d->key, sig);
        *action = QEL_KEY_SIGNATURE_REMOVE;
        return;
    }
    *action = QEL_KEY_SIGNATURE_KEEP;
}

// A callback that deletes the signature it decides on does not make the pruning skip the next
// one, nor remove that one in its place.
TEST_F(FfiKeyRemove, CallbackThatDeletesTheSignatureLeavesTheOthersAsDecided)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(pub), QEL_SUCCESS);
    auto         h = by_fp(ffi, fp);
    DeletesFirst d;
    d.key = *h;
    ASSERT_EQ(qel_key_remove_signatures(*h, 0, delete_first, &d), QEL_SUCCESS);
    EXPECT_EQ(d.removed, QEL_SUCCESS);
    // The primary key's two signatures and the subkey's binding, each asked once.
    EXPECT_EQ(d.calls, 3u);
    EXPECT_EQ(count_tag(export_key(*h, EXP_ALL), 2), 2);
}

struct ByIssuer {
    std::string              remove_keyid;
    std::vector<std::string> seen;
};

void
remove_by_issuer(qel_ffi_t, void *ctx, qel_signature_handle_t sig, uint32_t *action)
{
    auto *b = static_cast<ByIssuer *>(ctx);
    char *keyid = nullptr;
    if (qel_signature_get_keyid(sig, &keyid) != QEL_SUCCESS || !keyid) {
        return;
    }
    b->seen.push_back(keyid);
    *action = b->remove_keyid == keyid ? QEL_KEY_SIGNATURE_REMOVE : QEL_KEY_SIGNATURE_KEEP;
    qel_buffer_destroy(keyid);
}

TEST_F(FfiKeyRemove, CallbackReadsTheSignatureItDecidesOn)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(pub), QEL_SUCCESS);
    auto     h = by_fp(ffi, fp);
    ByIssuer b;
    b.remove_keyid = cert_fp.substr(cert_fp.size() - 16);
    ASSERT_EQ(qel_key_remove_signatures(*h, 0, remove_by_issuer, &b), QEL_SUCCESS);
    std::string own = fp.substr(fp.size() - 16);
    std::sort(b.seen.begin(), b.seen.end());
    std::vector<std::string> want = {own, own, b.remove_keyid};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(b.seen, want);
    bytes left = export_key(*h, EXP_ALL);
    EXPECT_EQ(tags(left), (std::vector<int>{6, 13, 2, 14, 2}));
}

// The callback may unload keys, here the key being pruned or only its secret copy: pruning
// stops with "key not found" rather than going on with a key that is no longer there.
TEST_F(FfiKeyRemove, CallbackThatUnloadsTheKeyStopsThePruning)
{
    struct Unloader {
        uint32_t stores = 0;
        size_t   calls = 0;
    };
    auto unload = [](qel_ffi_t ffi, void *ctx, qel_signature_handle_t, uint32_t *action) {
        auto *u = static_cast<Unloader *>(ctx);
        if (u->calls++ == 0) {
            EXPECT_EQ(qel_unload_keys(ffi, u->stores), QEL_SUCCESS);
        }
        *action = QEL_KEY_SIGNATURE_REMOVE;
    };
    struct Case {
        const char * name;
        uint32_t     stores;
        qel_result_t want;
        long         secret_sigs_left;
    } cases[] = {
      {"both stores", QEL_LOAD_SAVE_PUBLIC_KEYS | QEL_LOAD_SAVE_SECRET_KEYS, QEL_ERROR_KEY_NOT_FOUND, 0},
      {"public store", QEL_LOAD_SAVE_PUBLIC_KEYS, QEL_ERROR_KEY_NOT_FOUND, 3},
      // The public key stays: the pruning goes on, and the secret copy that went is let be.
      {"secret store", QEL_LOAD_SAVE_SECRET_KEYS, QEL_SUCCESS, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Ffi ffi;
        ASSERT_EQ(ffi.import(sec), QEL_SUCCESS);
        ASSERT_EQ(ffi.import(cert_pub), QEL_SUCCESS);
        auto     h = by_fp(ffi, fp);
        Unloader u;
        u.stores = c.stores;
        qel_result_t res = 0;
        std::string  log = logged([&] { res = qel_key_remove_signatures(*h, 0, unload, &u); });
        EXPECT_EQ(res, c.want);
        if (c.want == QEL_ERROR_KEY_NOT_FOUND) {
            EXPECT_EQ(u.calls, 1u);
            EXPECT_TRUE(contains(log, "Key was removed while its signatures were checked.")) << log;
        } else {
            EXPECT_EQ(u.calls, 3u);
            EXPECT_EQ(count_tag(export_key(*h, EXP_ALL), 2), 0);
        }
        EXPECT_EQ(count_tag(ffi.save(QEL_LOAD_SAVE_SECRET_KEYS), 2), c.secret_sigs_left);
    }
}

TEST_F(FfiKeyRemove, SignaturePruningRefusals)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(pub), QEL_SUCCESS);
    auto         h = by_fp(ffi, fp);
    qel_result_t res = 0;
    std::string  log = logged([&] { res = qel_key_remove_signatures(*h, 8, nullptr, nullptr); });
    EXPECT_EQ(res, QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(contains(log, "Invalid flags: 8")) << log;
    log = logged([&] { res = qel_key_remove_signatures(*h, 0, nullptr, nullptr); });
    EXPECT_EQ(res, QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(log, "");
    EXPECT_EQ(count_tag(export_key(*h, EXP_ALL), 2), 3);
}

// gpg's secret export of `fp` with the last byte of the Curve25519 subkey's secret value
// given its three low bits (which X25519 clears) and the checksum made to match.
bytes
untweaked(const bytes &secret)
{
    bytes out;
    for (auto p : read_packets(secret)) {
        if (p.tag == 7) {
            bytes &b = p.body;
            // Unprotected: ... MPI of the secret, two-byte checksum.
            uint8_t &last = b[b.size() - 3];
            uint16_t sum = (b[b.size() - 2] << 8) | b[b.size() - 1];
            sum = static_cast<uint16_t>(sum - last + (last | 7));
            last |= 7;
            b[b.size() - 2] = static_cast<uint8_t>(sum >> 8);
            b[b.size() - 1] = static_cast<uint8_t>(sum);
        }
        auto pkt = new_packet(p.tag, p.body);
        out.insert(out.end(), pkt.begin(), pkt.end());
    }
    return out;
}

TEST_F(FfiKeyRemove, UntweakedCurve25519BitsAreFoundAndFixed)
{
    bytes raw = untweaked(sec);
    ASSERT_NE(raw, sec);
    Ffi ffi;
    ASSERT_EQ(ffi.import(raw), QEL_SUCCESS);
    auto sub = by_fp(ffi, fps[1]);
    bool tweaked = true;
    ASSERT_EQ(qel_key_25519_bits_tweaked(*sub, &tweaked), QEL_SUCCESS);
    EXPECT_FALSE(tweaked);
    ASSERT_EQ(qel_key_25519_bits_tweak(*sub), QEL_SUCCESS);
    ASSERT_EQ(qel_key_25519_bits_tweaked(*sub, &tweaked), QEL_SUCCESS);
    EXPECT_TRUE(tweaked);

    // The stored packet changed with it: it is gpg's original again.
    bytes fixed = export_key(by_fp(ffi, fp)->h, QEL_KEY_EXPORT_SECRET | QEL_KEY_EXPORT_SUBKEYS);
    auto  fixed_pkts = read_packets(fixed);
    auto  orig_pkts = read_packets(sec);
    auto  subpkt = [](const std::vector<Packet> &pkts) {
        return *std::find_if(pkts.begin(), pkts.end(), [](const Packet &p) { return p.tag == 7; });
    };
    EXPECT_EQ(subpkt(fixed_pkts), subpkt(orig_pkts));
    // And gpg decrypts with it what it encrypted to the key.
    bytes msg = home->gpg_ok({"--trust-model", "always", "-r", fps[1] + "!", "--encrypt"},
                             to_bytes("to the fixed key"));
    home->gpg({"--delete-secret-keys", fp});
    gpg_import(*home, "fixed", fixed);
    auto args = keyring(*home, "fixed");
    args.push_back("--decrypt");
    EXPECT_EQ(to_string(home->gpg_ok(args, msg)), "to the fixed key");

    // gpg's own key has the bits already.
    Ffi good;
    ASSERT_EQ(good.import(sec), QEL_SUCCESS);
    ASSERT_EQ(qel_key_25519_bits_tweaked(by_fp(good, fps[1])->h, &tweaked), QEL_SUCCESS);
    EXPECT_TRUE(tweaked);
}

TEST_F(FfiKeyRemove, Curve25519BitsRefusals)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(sec), QEL_SUCCESS);
    ASSERT_EQ(ffi.import(locked_sec), QEL_SUCCESS);
    ASSERT_EQ(ffi.import(cert_pub), QEL_SUCCESS);
    auto ed = by_fp(ffi, fp);
    auto locked = by_fp(ffi, locked_fps[1]);
    auto pubonly = by_fp(ffi, cert_fp);
    bool tweaked = false;
    for (qel_key_handle_t h : {ed->h, locked->h, pubonly->h}) {
        EXPECT_EQ(qel_key_25519_bits_tweaked(h, &tweaked), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(qel_key_25519_bits_tweak(h), QEL_ERROR_BAD_PARAMETERS);
    }
    // Unlocked, the protected key can be checked but not changed.
    ASSERT_EQ(qel_key_unlock(*locked, "secret"), QEL_SUCCESS);
    EXPECT_EQ(qel_key_25519_bits_tweaked(*locked, &tweaked), QEL_SUCCESS);
    EXPECT_TRUE(tweaked);
    EXPECT_EQ(qel_key_25519_bits_tweak(*locked), QEL_ERROR_BAD_PARAMETERS);
}

TEST_F(FfiKeyRemove, NullArguments)
{
    Ffi ffi;
    ASSERT_EQ(ffi.import(sec), QEL_SUCCESS);
    auto h = by_fp(ffi, fps[1]);
    bool b = false;
    EXPECT_EQ(qel_key_remove(nullptr, RM_PUB), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_remove_signatures(nullptr, 1, nullptr, nullptr), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_25519_bits_tweaked(nullptr, &b), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_25519_bits_tweaked(*h, nullptr), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_25519_bits_tweak(nullptr), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_key_remove(*h, 0xFFFFFFFFu), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_key_remove_signatures(*h, 0xFFFFFFFFu, nullptr, nullptr), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(ffi.pub_count(), 2u);

    ASSERT_EQ(qel_unload_keys(ffi, QEL_LOAD_SAVE_PUBLIC_KEYS | QEL_LOAD_SAVE_SECRET_KEYS),
              QEL_SUCCESS);
    EXPECT_EQ(qel_key_remove(*h, RM_PUB), QEL_ERROR_KEY_NOT_FOUND);
    EXPECT_EQ(qel_key_remove_signatures(*h, 1, nullptr, nullptr), QEL_ERROR_KEY_NOT_FOUND);
    EXPECT_EQ(qel_key_25519_bits_tweaked(*h, &b), QEL_ERROR_KEY_NOT_FOUND);
    EXPECT_EQ(qel_key_25519_bits_tweak(*h), QEL_ERROR_KEY_NOT_FOUND);
}

} // namespace
