// Exported: a key described as a JSON document (identifiers, algorithm, usage, times, halves,
// optionally the key material, user IDs and signatures).
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/crypto/ec_curves.h"
#include "lib/crypto/mem.h"
#include "lib/ffi-dump.h"
#include "lib/json-secure.h"
#include "lib/ffi-key.h"
#include "lib/ffi-version.h"
#include "lib/json-utils.h"
#include "lib/key.h"
#include "lib/key_material.h"
#include "lib/sig_material.h"

namespace json = qel::json;

namespace {

// Independent bits of the `flags` argument that may be combined: 5 asks for the public values and
// the signatures. JSON_SIGNATURE_MPIS is read only in add_signature, which runs only under
// JSON_SIGNATURES, so 8 alone changes nothing while 12 gives signatures with their values. Bits
// outside these four are neither used nor rejected.
constexpr uint32_t JSON_PUBLIC_MPIS = 1;
constexpr uint32_t JSON_SECRET_MPIS = 2;
constexpr uint32_t JSON_SIGNATURES = 4;
constexpr uint32_t JSON_SIGNATURE_MPIS = 8;

// Upper-case hex of an identifier; false when the encoding does not give two digits a byte.
bool
add_id_hex(json::Value &obj, const char *name, const uint8_t *data, size_t len)
{
    std::string hex = qel::bin_to_hex(data, len, qel::HexFormat::Uppercase);
    // Tested before the member is added, so a failed conversion leaves `obj` as it was. An 8-byte
    // key ID has to give exactly 16 digits.
    if (hex.size() != len * 2) {
        return false;
    }
    json::add(obj, name, hex);
    return true;
}

// `secret` only picks the writer, it does not look at the value. Callers have to pass true for
// each private number, or it would go out through the plain json::add_hex path instead of the one
// for secrets.
void
add_mpi(json::Value &obj, const char *name, const pgp::mpi &val, bool secret)
{
    if (secret) {
        qel::json::add_secret_hex(obj, name, val.data(), val.size());
    } else {
        json::add_hex(obj, name, val.data(), val.size());
    }
}

// Usage names of key flags, in the order callers read them.
void
add_usage(json::Value &obj, uint8_t flags)
{
    // Both lists are built apart from `obj` and attached only when they hold something, so a key
    // without usage flags has no "usage" member rather than an empty array. Flags with the sign
    // and certify bits give ["sign", "certify"], in the order of the tests below and not of the
    // bit values. Split and shared describe how the key is held, so they go to "flags" instead.
    json::Value usage = json::Value::array();
    if (flags & PGP_KF_SIGN) {
        json::array_add(usage, "sign");
    }
    if (flags & PGP_KF_CERTIFY) {
        json::array_add(usage, "certify");
    }
    if (flags & PGP_KF_ENCRYPT) {
        json::array_add(usage, "encrypt");
    }
    if (flags & PGP_KF_AUTH) {
        json::array_add(usage, "authenticate");
    }
    if (!usage.empty()) {
        obj["usage"] = std::move(usage);
    }
    json::Value kinds = json::Value::array();
    if (flags & PGP_KF_SPLIT) {
        json::array_add(kinds, "split");
    }
    if (flags & PGP_KF_SHARED) {
        json::array_add(kinds, "shared");
    }
    if (!kinds.empty()) {
        obj["flags"] = std::move(kinds);
    }
}

// The public (or, with `secret`, the secret) values of the key material.
qel_result_t
add_key_material(json::Value &obj, const pgp::KeyMaterial *material, bool secret)
{
    if (!material) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // The algorithm id chooses the class to cast to, and the checked cast makes sure that the
    // object really is of that class. A mismatch is reported as a bad parameter instead of being
    // read as the wrong type. Each branch writes either the public or the secret numbers, never
    // both, so a caller that wants both calls twice with separate objects.
    switch (material->alg()) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_ENCRYPT_ONLY:
    case PGP_PKA_RSA_SIGN_ONLY: {
        auto *rsa = dynamic_cast<const pgp::RSAKeyMaterial *>(material);
        if (!rsa) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (!secret) {
            add_mpi(obj, "n", rsa->n(), false);
            add_mpi(obj, "e", rsa->e(), false);
        } else {
            add_mpi(obj, "d", rsa->d(), true);
            add_mpi(obj, "p", rsa->p(), true);
            add_mpi(obj, "q", rsa->q(), true);
            add_mpi(obj, "u", rsa->u(), true);
        }
        return QEL_SUCCESS;
    }
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN: {
        auto *eg = dynamic_cast<const pgp::EGKeyMaterial *>(material);
        if (!eg) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (!secret) {
            add_mpi(obj, "p", eg->p(), false);
            add_mpi(obj, "g", eg->g(), false);
            add_mpi(obj, "y", eg->y(), false);
        } else {
            add_mpi(obj, "x", eg->x(), true);
        }
        return QEL_SUCCESS;
    }
    case PGP_PKA_DSA: {
        auto *dsa = dynamic_cast<const pgp::DSAKeyMaterial *>(material);
        if (!dsa) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (!secret) {
            add_mpi(obj, "p", dsa->p(), false);
            add_mpi(obj, "q", dsa->q(), false);
            add_mpi(obj, "g", dsa->g(), false);
            add_mpi(obj, "y", dsa->y(), false);
        } else {
            add_mpi(obj, "x", dsa->x(), true);
        }
        return QEL_SUCCESS;
    }
    // The elliptic-curve algorithms share one shape: a public point and a single secret number.
    // The curve they belong to is not written here; add_curve_members puts it beside the key's
    // length.
    case PGP_PKA_ECDH:
    case PGP_PKA_ECDSA:
    case PGP_PKA_EDDSA:
    case PGP_PKA_SM2: {
        auto *ec = dynamic_cast<const pgp::ECKeyMaterial *>(material);
        if (!ec) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (!secret) {
            add_mpi(obj, "point", ec->p(), false);
        } else {
            add_mpi(obj, "x", ec->x(), true);
        }
        return QEL_SUCCESS;
    }
    // Succeeds without adding any value, so `obj` stays as it came. describe_key returns before it
    // asks for the material of such a key.
    case PGP_PKA_KYBER768_X25519:
        return QEL_SUCCESS;
    default:
        return QEL_ERROR_NOT_SUPPORTED;
    }
}

// Writes the numbers of one signature, parsed afresh from its packet. The typed pointers in the
// branches borrow from `material`, which owns the parsed object until the function returns. A
// parse that yields nothing, a class that does not match and an algorithm without a branch all end
// as QEL_ERROR_NOT_SUPPORTED.
qel_result_t
add_sig_material(json::Value &obj, const pgp::pkt::Signature &sig)
{
    std::unique_ptr<pgp::SigMaterial> material = sig.parse_material();
    if (!material) {
        return QEL_ERROR_NOT_SUPPORTED;
    }
    switch (sig.palg) {
    case PGP_PKA_RSA:
    case PGP_PKA_RSA_ENCRYPT_ONLY:
    case PGP_PKA_RSA_SIGN_ONLY: {
        auto *rsa = dynamic_cast<const pgp::RSASigMaterial *>(material.get());
        if (!rsa) {
            return QEL_ERROR_NOT_SUPPORTED;
        }
        add_mpi(obj, "sig", rsa->sig.s, false);
        return QEL_SUCCESS;
    }
    case PGP_PKA_ELGAMAL:
    case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN: {
        auto *eg = dynamic_cast<const pgp::EGSigMaterial *>(material.get());
        if (!eg) {
            return QEL_ERROR_NOT_SUPPORTED;
        }
        add_mpi(obj, "r", eg->sig.r, false);
        add_mpi(obj, "s", eg->sig.s, false);
        return QEL_SUCCESS;
    }
    case PGP_PKA_DSA: {
        auto *dsa = dynamic_cast<const pgp::DSASigMaterial *>(material.get());
        if (!dsa) {
            return QEL_ERROR_NOT_SUPPORTED;
        }
        add_mpi(obj, "r", dsa->sig.r, false);
        add_mpi(obj, "s", dsa->sig.s, false);
        return QEL_SUCCESS;
    }
    // ECDH is missing here although add_key_material handles it: it is a key agreement algorithm
    // and makes no signatures, so it ends in the default branch.
    case PGP_PKA_ECDSA:
    case PGP_PKA_EDDSA:
    case PGP_PKA_SM2: {
        auto *ec = dynamic_cast<const pgp::ECSigMaterial *>(material.get());
        if (!ec) {
            return QEL_ERROR_NOT_SUPPORTED;
        }
        add_mpi(obj, "r", ec->sig.r, false);
        add_mpi(obj, "s", ec->sig.s, false);
        return QEL_SUCCESS;
    }
    default:
        return QEL_ERROR_NOT_SUPPORTED;
    }
}

// Names of a preference list; ids without a name become "Unknown".
void
add_pref_names(json::Value &obj, const char *name, const std::vector<uint8_t> &ids, const id_str_pair *map)
{
    // No ids means no member at all, which lets add_preferences call this for each list without
    // testing it first.
    if (ids.empty()) {
        return;
    }
    json::Value arr = json::Value::array();
    for (uint8_t id : ids) {
        // One entry is written for each id, in list order, so an unnamed or repeated id still
        // keeps its place in the preference ranking.
        json::array_add(arr, id_str_pair::lookup(map, id, "Unknown"));
    }
    obj[name] = std::move(arr);
}

// Gathers the preferences of a signature under one "preferences" member, which is left out when
// the signature states none. Inside it, each list and the key server are again present only when
// they are not empty.
void
add_preferences(json::Value &obj, const pgp::pkt::Signature &sig)
{
    std::vector<uint8_t> ciphers = sig.preferred_symm_algs();
    std::vector<uint8_t> hashes = sig.preferred_hash_algs();
    std::vector<uint8_t> zalgs = sig.preferred_z_algs();
    std::vector<uint8_t> ksprefs;
    uint8_t              ksflags = sig.key_server_prefs();
    // The key server preferences are a bit mask, while add_pref_names takes a list of ids. Each
    // set bit therefore becomes an id of its own that keeps its mask value: 0x82 gives 0x02 and
    // then 0x80. The ids are not bit positions, so the name map is searched by mask value.
    for (unsigned bit = 0; bit < 8; bit++) {
        if (ksflags & (1u << bit)) {
            ksprefs.push_back(static_cast<uint8_t>(1u << bit));
        }
    }
    std::string keyserver = sig.key_server();
    if (ciphers.empty() && hashes.empty() && zalgs.empty() && ksprefs.empty() && keyserver.empty()) {
        return;
    }
    json::Value prefs = json::Value::object();
    add_pref_names(prefs, "ciphers", ciphers, ffi_symm_alg_map);
    add_pref_names(prefs, "hashes", hashes, ffi_hash_alg_map);
    add_pref_names(prefs, "compression", zalgs, ffi_z_alg_map);
    add_pref_names(prefs, "key server preferences", ksprefs, ffi_key_server_prefs_map);
    if (!keyserver.empty()) {
        json::add(prefs, "key server", keyserver);
    }
    obj["preferences"] = std::move(prefs);
}

// Describes one signature and appends it to `arr` as the last step, so a failure on the way leaves
// no half-filled entry there. Members follow two habits: "usage", "flags" and "preferences" are
// left out when empty, whereas "signer" and "mpis" are always written in an appended entry and are
// null when there is nothing to show.
qel_result_t
add_signature(json::Value &arr, const qel::Key &key, const qel::Signature &ksig, uint32_t flags)
{
    const pgp::pkt::Signature &sig = ksig.sig;
    json::Value                obj = json::Value::object();
    if (key.is_primary()) {
        // -1 marks a signature that belongs to no user ID. It cannot be 0, since that is the index
        // of the first entry in "userids". For the signatures of a subkey the member is left out.
        int uid = ksig.uid == qel::PGP_UID_NONE ? -1 : static_cast<int>(ksig.uid);
        json::add(obj, "userid", uid);
    }
    json::Value trust = json::Value::object();
    json::add(trust, "level", static_cast<int>(sig.trust_level()));
    json::add(trust, "amount", static_cast<int>(sig.trust_amount()));
    obj["trust"] = std::move(trust);
    add_usage(obj, sig.key_flags());
    add_preferences(obj, sig);
    json::add(obj, "version", static_cast<int>(sig.version));
    // Ids without a name become "unknown" here and do not fail the call, unlike the key's own
    // algorithm in describe_key. A signature made with a newer algorithm can still be listed as
    // long as its values are not asked for.
    json::add(obj, "type", id_str_pair::lookup(ffi_sig_type_map, sig.type, "unknown"));
    json::add(obj, "key type", id_str_pair::lookup(ffi_pubkey_alg_map, sig.palg, "unknown"));
    json::add(obj, "hash", id_str_pair::lookup(ffi_hash_alg_map, sig.halg, "unknown"));
    json::add(obj, "creation time", static_cast<uint64_t>(sig.creation()));
    json::add(obj, "expiration", static_cast<uint64_t>(sig.expiration()));
    if (sig.has_keyid()) {
        json::Value signer = json::Value::object();
        pgp::KeyID  keyid = sig.keyid();
        if (!add_id_hex(signer, "keyid", keyid.data(), keyid.size())) {
            return QEL_ERROR_UNKNOWN;
        }
        obj["signer"] = std::move(signer);
    } else {
        obj["signer"] = nullptr;
    }
    if (flags & JSON_SIGNATURE_MPIS) {
        json::Value material = json::Value::object();
        // An error here travels up through describe_key to the exported function, so with
        // JSON_SIGNATURE_MPIS a single signature of an unsupported algorithm fails the whole
        // document.
        qel_result_t res = add_sig_material(material, sig);
        if (res) {
            return res;
        }
        obj["mpis"] = std::move(material);
    } else {
        obj["mpis"] = nullptr;
    }
    json::array_add(arr, std::move(obj));
    return QEL_SUCCESS;
}

// The ECDH and curve members that follow "length".
qel_result_t
add_curve_members(json::Value &obj, const qel::Key &key)
{
    pgp_pubkey_alg_t alg = key.alg();
    // ECDH keys pass through both blocks: first the hash and cipher of their key derivation, then
    // the curve shared with the signing algorithms. For algorithms in neither test, such as RSA,
    // nothing is added and the call succeeds.
    if (alg == PGP_PKA_ECDH) {
        auto *ecdh = dynamic_cast<const pgp::ECDHKeyMaterial *>(key.material());
        if (!ecdh) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        const char *hash = id_str_pair::lookup(ffi_hash_alg_map, ecdh->kdf_hash_alg(), nullptr);
        const char *wrap = id_str_pair::lookup(ffi_symm_alg_map, ecdh->key_wrap_alg(), nullptr);
        // The lookups fall back to null instead of a placeholder, so a parameter without a name is
        // an error and not an "unknown" in the output.
        if (!hash || !wrap) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        json::add(obj, "kdf hash", hash);
        json::add(obj, "key wrap cipher", wrap);
    }
    if (alg == PGP_PKA_ECDH || alg == PGP_PKA_ECDSA || alg == PGP_PKA_EDDSA || alg == PGP_PKA_SM2) {
        const pgp::ec::Curve *curve = pgp::ec::Curve::get(key.curve());
        if (!curve || !curve->openpgp_name) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        json::add(obj, "curve", curve->openpgp_name);
    }
    return QEL_SUCCESS;
}

// Turns the true-on-success answer of add_id_hex into a result code, where zero means success.
// Conditions that mix the two helpers must negate one and not the other.
qel_result_t
add_grip(json::Value &obj, const char *name, const pgp::KeyGrip &grip)
{
    return add_id_hex(obj, name, grip.data(), grip.size()) ? QEL_SUCCESS : QEL_ERROR_UNKNOWN;
}

// Fills `obj` with the description of `key`. `handle` is needed besides it to tell which halves
// exist and to reach the stores for related grips. On an error `obj` may be partly filled, and the
// caller must then drop it.
qel_result_t
describe_key(qel_key_handle_st *handle, qel::Key &key, uint32_t flags, json::Value &obj)
{
    const char *alg = id_str_pair::lookup(ffi_pubkey_alg_map, key.alg(), nullptr);
    if (!alg) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    json::add(obj, "type", alg);
    if (!key.material()) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    json::add(obj, "length", static_cast<uint64_t>(key.material()->bits()));
    // The description of such a key ends after "type" and "length". None of the later members are
    // written, whatever `flags` asks for.
    if (key.alg() == PGP_PKA_KYBER768_X25519) {
        return QEL_SUCCESS;
    }
    qel_result_t res = add_curve_members(obj, key);
    if (res) {
        return res;
    }
    // add_grip is not negated because it returns a result code, where non-zero is the failure. The
    // three members are added from left to right and the first failure stops the rest.
    if (!add_id_hex(obj, "keyid", key.keyid().data(), key.keyid().size()) ||
        !add_id_hex(obj, "fingerprint", key.fp().data(), key.fp().size()) ||
        add_grip(obj, "grip", key.grip())) {
        return QEL_ERROR_UNKNOWN;
    }
    json::add(obj, "revoked", key.revoked());
    json::add(obj, "creation time", static_cast<uint64_t>(key.creation()));
    json::add(obj, "expiration", static_cast<uint64_t>(key.expiration()));
    add_usage(obj, key.flags());

    qel_ffi_st *ffi = handle->ffi;
    if (key.is_primary()) {
        json::Value grips = json::Value::array();
        for (const auto &subfp : key.subkey_fps()) {
            auto grip = qel_get_grip_by_fp(ffi, subfp);
            // A subkey whose grip is not found is skipped without an error, so "subkey grips" can
            // be shorter than the key's subkey list and its positions need not match.
            if (!grip) {
                continue;
            }
            std::string hex = qel::bin_to_hex(grip->data(), grip->size(), qel::HexFormat::Uppercase);
            if (hex.size() != grip->size() * 2) {
                return QEL_ERROR_UNKNOWN;
            }
            json::array_add(grips, hex.c_str());
        }
        obj["subkey grips"] = std::move(grips);
    } else if (key.has_primary_fp()) {
        auto grip = qel_get_grip_by_fp(ffi, key.primary_fp());
        // A primary key whose grip is not found only leaves the member out; just a failed hex
        // conversion is an error.
        if (grip && add_grip(obj, "primary key grip", *grip)) {
            return QEL_ERROR_UNKNOWN;
        }
    }

    json::Value pub = json::Value::object();
    // "present" follows the handle's public half, while the values below are read from `key`, the
    // half the caller resolved. The one does not depend on the other.
    json::add(pub, "present", handle->public_key != nullptr);
    if (flags & JSON_PUBLIC_MPIS) {
        json::Value material = json::Value::object();
        res = add_key_material(material, key.material(), false);
        if (res) {
            return res;
        }
        pub["mpis"] = std::move(material);
    }
    obj["public key"] = std::move(pub);

    json::Value     sec = json::Value::object();
    const qel::Key *seckey = handle->secret_key;
    json::add(sec, "present", seckey != nullptr);
    // Without a secret half the object holds just "present": false. With one, "mpis" has three
    // outcomes: missing when not asked for, null when the key is locked, and filled when it is
    // unlocked. Nothing here tries to unlock the key.
    if (seckey) {
        bool locked = seckey->is_locked();
        if (flags & JSON_SECRET_MPIS) {
            if (locked) {
                sec["mpis"] = nullptr;
            } else {
                // Moved into place before it is filled, so the secret texts are never copied.
                sec["mpis"] = json::Value::object();
                res = add_key_material(sec["mpis"], seckey->material(), true);
                if (res) {
                    // `sec` is still a local value and not yet part of `obj`, so the wiper in
                    // qel_key_to_json cannot reach the secrets already written into it. They have
                    // to be wiped here before the early return.
                    qel::json::wipe(sec);
                    return res;
                }
            }
        }
        json::add(sec, "locked", locked);
        json::add(sec, "protected", seckey->is_protected());
    }
    // From here on the secrets belong to `obj` and fall under the wiper of qel_key_to_json, which
    // is why the error returns further down need no wipe of their own.
    obj["secret key"] = std::move(sec);

    if (key.is_primary()) {
        json::Value uids = json::Value::array();
        for (size_t i = 0; i < key.uid_count(); i++) {
            json::array_add(uids, key.get_uid(i).str.c_str());
        }
        obj["userids"] = std::move(uids);
    }
    if (flags & JSON_SIGNATURES) {
        json::Value sigs = json::Value::array();
        for (size_t i = 0; i < key.sig_count(); i++) {
            res = add_signature(sigs, key, key.get_sig(i), flags);
            if (res) {
                return res;
            }
        }
        obj["signatures"] = std::move(sigs);
    }
    return QEL_SUCCESS;
}

} // namespace

// Resolves the handle to a key, builds the description in memory and turns it into text only once
// it is complete, so a failing describe_key never reaches text_out with a partial document.
extern "C" QEL_API qel_result_t
qel_key_to_json(qel_key_handle_t handle, uint32_t flags, char **result)
{
    if (!handle || !result) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        // Secret values are in the description only when asked for and present.
        bool                  secret = (flags & JSON_SECRET_MPIS) != 0;
        json::Value           obj = json::Value::object();
        // Has to be declared after `obj`: locals are destroyed in reverse order, so the wiper goes
        // first and still refers to a live object, also when an exception or an early return
        // leaves the block.
        qel::json::ScopedWipe wiper(obj, secret);
        qel_result_t          res;
        qel::Key *            key = ffi_handle_key(handle, res);
        if (!key) {
            return res;
        }
        res = describe_key(handle, *key, flags, obj);
        return res ? res : qel::json::text_out(obj, secret, result);
    }
    // Supplies the handlers of the try block above, so it must directly follow the closing brace.
    FFI_GUARD
}
