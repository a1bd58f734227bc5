// Test helpers of the key export, revocation and removal tests.
#include "support/ffi_exp_keys.h"

#include <gtest/gtest.h>

#include <sstream>

#include "lib/crypto/mem.h"
#include "lib/key.h"
#include "lib/sec_profile.h"
#include "support/gnupg_listing.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/pgp_packets.h"

namespace ffi_exp {

Ffi::Ffi(const char *pub, const char *sec)
{
    // gtest's fatal assertions cannot be used in a constructor, so a failed creation marks the
    // test as failed and construction goes on.
    EXPECT_EQ(qel_ffi_create(&ffi, pub, sec), QEL_SUCCESS);
}

Ffi::~Ffi()
{
    qel_ffi_destroy(ffi);
}

// Hands back the result code without an expectation, so a test can also check imports that must be
// refused.
qel_result_t
Ffi::import(const bytes &data, uint32_t flags)
{
    qel_input_t in = nullptr;
    qel_result_t res = qel_input_from_memory(&in, data.data(), data.size(), false);
    if (res) {
        return res;
    }
    res = qel_import_keys(ffi, in, flags, nullptr);
    // Runs whether or not the import worked; its result is already held in res.
    qel_input_destroy(in);
    return res;
}

bytes
Ffi::save(uint32_t flags)
{
    MemOut out;
    EXPECT_EQ(qel_save_keys(ffi, "GPG", out, flags), QEL_SUCCESS);
    return out.data();
}

size_t
Ffi::pub_count()
{
    size_t n = 0;
    EXPECT_EQ(qel_get_public_key_count(ffi, &n), QEL_SUCCESS);
    return n;
}

size_t
Ffi::sec_count()
{
    size_t n = 0;
    EXPECT_EQ(qel_get_secret_key_count(ffi, &n), QEL_SUCCESS);
    return n;
}

// The caller owns the handle. by_fp and key_fps wrap it in a Handle at once.
qel_key_handle_t
find_fp(qel_ffi_t ffi, const std::string &fp)
{
    qel_key_handle_t h = nullptr;
    EXPECT_EQ(qel_locate_key(ffi, "fingerprint", fp.c_str(), &h), QEL_SUCCESS) << fp;
    return h;
}

std::unique_ptr<Handle>
by_fp(qel_ffi_t ffi, const std::string &fp)
{
    qel_key_handle_t h = find_fp(ffi, fp);
    EXPECT_NE(h, nullptr) << "no key " << fp;
    return std::make_unique<Handle>(h);
}

MemOut::MemOut()
{
    EXPECT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
}

MemOut::~MemOut()
{
    qel_output_destroy(out);
}

bytes
MemOut::data() const
{
    uint8_t *buf = nullptr;
    size_t   len = 0;
    EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
    // Copies the bytes, so the result outlives the output; save and export_key destroy theirs on
    // return.
    return bytes(buf, buf + len);
}

bytes
export_key(qel_key_handle_t key, uint32_t flags, qel_result_t *res)
{
    MemOut       out;
    qel_result_t r = qel_key_export(key, out, flags);
    // Without `res` the export has to succeed. With it the caller judges the code, and after a
    // failure the returned bytes are whatever had been written by then.
    if (res) {
        *res = r;
    } else {
        EXPECT_EQ(r, QEL_SUCCESS) << "flags " << flags;
    }
    return out.data();
}

namespace {

bool
failing_write(void *ctx, const void *buf, size_t len)
{
    auto *sink = static_cast<FailingSink *>(ctx);
    // A write that would pass the limit is refused whole. With fail_after 10 and 8 bytes taken, a
    // write of 3 fails and `taken` stays at 8, though a later write of 2 would still fit.
    if (sink->taken.size() + len > sink->fail_after) {
        return false;
    }
    auto *p = static_cast<const uint8_t *>(buf);
    sink->taken.insert(sink->taken.end(), p, p + len);
    return true;
}

void
failing_close(void *ctx, bool discard)
{
    auto *sink = static_cast<FailingSink *>(ctx);
    sink->closed = true;
    sink->discarded = discard;
}

} // namespace

qel_output_t
FailingSink::make()
{
    qel_output_t out = nullptr;
    // The callbacks get this object's address, so the sink must stay in place and outlive the
    // output, which the caller destroys.
    EXPECT_EQ(qel_output_to_callback(&out, failing_write, failing_close, this), QEL_SUCCESS);
    return out;
}

bytes
lib_secret_key(const std::string &uid, uint32_t created, const std::vector<LibSubkey> &subs)
{
    qel::SecurityContext  ctx;
    key_fixtures::KeySpec spec;
    spec.creation = created;
    spec.uid = uid;
    for (const auto &sub : subs) {
        // Every subkey gets both encryption usages, for communications and for storage, whatever
        // its algorithm.
        spec.subkeys.push_back({static_cast<pgp_pubkey_alg_t>(sub.alg), sub.created,
                                PGP_KF_ENCRYPT_COMMS | PGP_KF_ENCRYPT_STORAGE});
    }
    return qel_test::write_tkey(key_fixtures::make_tkey(ctx, spec));
}

bytes
lib_secret_key(const std::string &uid, uint32_t created, uint32_t created2)
{
    // The first subkey shares the primary key's creation time; a `created2` of 0 adds no second
    // one.
    std::vector<LibSubkey> subs = {{PGP_PKA_ECDH, created}};
    if (created2) {
        subs.push_back({PGP_PKA_ECDH, created2});
    }
    return lib_secret_key(uid, created, subs);
}

std::string
primary_fp(const bytes &data)
{
    // Throws std::out_of_range when the data holds no key.
    pgp_transferable_key_t tkey = qel_test::read_tkeys(data).at(0);
    qel::Key               key(tkey.key);
    return qel::bin_to_hex(key.fp().data(), key.fp().size());
}

std::vector<std::string>
key_fps(qel_ffi_t ffi, const std::string &fp)
{
    std::vector<std::string> fps = {fp};
    Handle                   h(find_fp(ffi, fp));
    size_t                   count = 0;
    EXPECT_EQ(qel_key_get_subkey_count(h, &count), QEL_SUCCESS);
    for (size_t i = 0; i < count; i++) {
        qel_key_handle_t sub = nullptr;
        EXPECT_EQ(qel_key_get_subkey_at(h, i, &sub), QEL_SUCCESS);
        // Each subkey handle is a separate one to release, so it gets an owner that ends with the
        // loop pass.
        Handle subh(sub);
        char * text = nullptr;
        EXPECT_EQ(qel_key_get_fprint(subh, &text), QEL_SUCCESS);
        // A missing fingerprint becomes an empty entry, which keeps entry i + 1 matched to subkey
        // i.
        fps.push_back(text ? text : "");
        qel_buffer_destroy(text);
    }
    return fps;
}

std::vector<int>
tags(const bytes &data)
{
    std::vector<int> res;
    for (const auto &p : qel_test::read_packets(data)) {
        res.push_back(p.tag);
    }
    return res;
}

bytes
dearmor(const qel_test::GnupgHome &home, const bytes &armored)
{
    return home.gpg_ok({"--dearmor"}, armored);
}

// Callers append their command after these options. `name` comes without its suffix, which is
// added here.
std::vector<std::string>
keyring(const qel_test::GnupgHome &home, const std::string &name)
{
    return {"--no-default-keyring", "--keyring", home.file(name + ".kbx")};
}

void
gpg_import(const qel_test::GnupgHome &home, const std::string &name, const bytes &data)
{
    auto args = keyring(home, name);
    args.push_back("--import");
    home.gpg_ok(args, data);
}

char
gpg_validity(const qel_test::GnupgHome &home, const std::string &name, const std::string &fp,
             const std::string &subfp)
{
    auto args = keyring(home, name);
    args.insert(args.end(), {"--with-colons", "--fixed-list-mode", "-k", fp});
    // The exit status is not looked at: a key that gpg does not find leaves no matching record,
    // and the answer is 0.
    auto               out = home.gpg(args);
    std::istringstream in(qel_test::to_string(out.out));
    std::string        line;
    char               validity = 0;
    std::string        kind;
    // In gpg's listing a key's fingerprint comes in an "fpr" record after its "pub" or "sub"
    // record. The kind and validity are therefore remembered until the fingerprint shows whose
    // they were.
    while (std::getline(in, line)) {
        auto f = qel_test::colon_fields(line);
        if (f.empty()) {
            continue;
        }
        if (f[0] == "pub" || f[0] == "sub") {
            kind = f[0];
            // An empty validity field reads as '-', which keeps a listed key apart from an absent
            // one.
            validity = f.size() > 1 && !f[1].empty() ? f[1][0] : '-';
        } else if (f[0] == "fpr" && f.size() > 9) {
            // The comparison is exact, so fingerprints must be given in full and in upper case, as
            // gpg prints them. With `subfp` set, only a subkey can match.
            if ((subfp.empty() && kind == "pub" && f[9] == fp) ||
                (!subfp.empty() && kind == "sub" && f[9] == subfp)) {
                return validity;
            }
        }
    }
    return 0;
}

GpgLockedKey
gpg_locked_key(qel_test::GnupgHome &home, const std::string &password)
{
    const std::string before = home.passphrase;
    // The new password has to stay set through the export, since gpg needs it to create the keys
    // and again to read the secrets. The old one is put back at the end for later users of this
    // home.
    home.passphrase = password;
    GpgLockedKey k;
    k.fp = home.gen_key("Locked <locked@example.org>", "ed25519", "sign", "never");
    home.gpg_ok({"--quick-add-key", k.fp, "cv25519", "encr", "never"});
    k.fps = home.fingerprints(k.fp);
    k.sec = home.gpg_ok({"--export-secret-keys", k.fp});
    home.passphrase = before;
    return k;
}

} // namespace ffi_exp
