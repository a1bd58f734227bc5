// Exported: generating a primary key, a subkey of a stored primary key, or both, from one JSON
// document. Reading a member takes it out of its object, so whatever is left was not understood
// and refuses the document. The whole document is read and checked before anything is generated.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/str-utils.h"
#include "lib/crypto/ec_curves.h"
#include "lib/crypto/mem.h"
#include "lib/crypto/s2k.h"
#include "lib/ffi-generate.h"
#include "lib/json-utils.h"
#include "lib/key-provider.h"
#include "lib/key_params.h"
#include "lib/logging.h"

namespace {

using qel::json::Value;

// One key as the document describes it.
struct KeySpec {
    std::unique_ptr<qel::KeygenParams> params;
    uint8_t                            flags = 0;
    uint32_t                           expiration = FFI_GEN_DEFAULT_EXPIRATION;
    // A "protection" object was given: the secret key is protected, with the defaults for
    // whatever the object leaves out.
    bool                        protect = false;
    qel_key_protection_params_t protection{};
};

// What reading one member found.
enum class Read { Absent, Ok, Refused };

bool
has(const Value &obj, const char *name)
{
    return obj.is_object() && obj.contains(name);
}

Read
take_str(Value &obj, const char *name, std::string &out)
{
    if (!has(obj, name)) {
        return Read::Absent;
    }
    return qel::json::get_str(obj, name, out, true) ? Read::Ok : Read::Refused;
}

Read
take_str_arr(Value &obj, const char *name, std::vector<std::string> &out)
{
    if (!has(obj, name)) {
        return Read::Absent;
    }
    return qel::json::get_str_arr(obj, name, out, true) ? Read::Ok : Read::Refused;
}

// An integer member within [lo, hi]; a value that a 32-bit field would cut is refused rather
// than cut.
Read
take_int(Value &obj, const char *name, int64_t lo, int64_t hi, int64_t &out)
{
    if (!has(obj, name)) {
        return Read::Absent;
    }
    const Value &val = obj[name];
    if (!val.is_number_integer()) {
        return Read::Refused;
    }
    if (val.is_number_unsigned()) {
        uint64_t u = val.get<uint64_t>();
        if (u > static_cast<uint64_t>(hi)) {
            return Read::Refused;
        }
        out = static_cast<int64_t>(u);
    } else {
        out = val.get<int64_t>();
        if (out < lo || out > hi) {
            return Read::Refused;
        }
    }
    obj.erase(name);
    return Read::Ok;
}

// Any number from 0 up to what the 32-bit expiration field holds.
Read
take_expiration(Value &obj, uint32_t &out)
{
    const char *name = "expiration";
    if (!has(obj, name)) {
        return Read::Absent;
    }
    const Value &val = obj[name];
    if (!val.is_number()) {
        return Read::Refused;
    }
    // Negative values would wrap, fractions below zero would round to "never expires".
    if ((val.is_number_float() && val.get<double>() < 0) ||
        (val.is_number_integer() && !val.is_number_unsigned() && val.get<int64_t>() < 0)) {
        return Read::Refused;
    }
    uint64_t value = 0;
    if (!qel::json::get_uint64(obj, name, value, true) || value > UINT32_MAX) {
        return Read::Refused;
    }
    out = static_cast<uint32_t>(value);
    return Read::Ok;
}

// Nothing left that was not understood.
bool
used_up(const Value &val)
{
    return val.is_null() || ((val.is_object() || val.is_array()) && val.empty());
}

// "type", "length", "curve" and "hash": the key's algorithm and its settings. Null when any of
// them is refused.
std::unique_ptr<qel::KeygenParams>
parse_keygen_params(qel_ffi_st *ffi, Value &obj)
{
    std::string      text;
    pgp_pubkey_alg_t alg = PGP_PKA_RSA;
    switch (take_str(obj, "type", text)) {
    case Read::Refused:
        return nullptr;
    case Read::Ok:
        alg = ffi_gen_alg(text.c_str());
        if (!alg) {
            return nullptr;
        }
        break;
    case Read::Absent:
        break;
    }
    auto params = std::make_unique<qel::KeygenParams>(alg, ffi->security_ctx);

    int64_t bits = 0;
    switch (take_int(obj, "length", INT32_MIN, INT32_MAX, bits)) {
    case Read::Refused:
        return nullptr;
    case Read::Ok:
        // Sizes the generators cannot make are refused here, before any key is made.
        if (!ffi_gen_bits_in_range(alg, static_cast<uint32_t>(bits < 0 ? 0 : bits)) ||
            !ffi_gen_set_bits(*params, static_cast<uint32_t>(bits))) {
            return nullptr;
        }
        break;
    case Read::Absent:
        break;
    }
    switch (take_str(obj, "curve", text)) {
    case Read::Refused:
        return nullptr;
    case Read::Ok:
        if (!ffi_gen_set_curve(*params, text.c_str())) {
            return nullptr;
        }
        break;
    case Read::Absent:
        break;
    }
    switch (take_str(obj, "hash", text)) {
    case Read::Refused:
        return nullptr;
    case Read::Ok: {
        pgp_hash_alg_t hash{};
        if (!ffi_gen_hash(text.c_str(), hash)) {
            return nullptr;
        }
        params->set_hash(hash);
        break;
    }
    case Read::Absent:
        break;
    }
    return params;
}

bool
parse_protection(Value &obj, qel_key_protection_params_t &prot)
{
    std::string text;
    switch (take_str(obj, "cipher", text)) {
    case Read::Refused:
        return false;
    case Read::Ok:
        if (!ffi_gen_cipher(text.c_str(), prot.symm_alg)) {
            return false;
        }
        break;
    case Read::Absent:
        break;
    }
    switch (take_str(obj, "mode", text)) {
    case Read::Refused:
        return false;
    case Read::Ok:
        if (!ffi_gen_cipher_mode(text.c_str(), prot.cipher_mode)) {
            return false;
        }
        break;
    case Read::Absent:
        break;
    }
    int64_t iterations = 0;
    if (take_int(obj, "iterations", 0, PGP_S2K_MAX_ITERATIONS, iterations) == Read::Refused) {
        return false;
    }
    prot.iterations = static_cast<uint32_t>(iterations);
    switch (take_str(obj, "hash", text)) {
    case Read::Refused:
        return false;
    case Read::Ok:
        if (!ffi_gen_hash(text.c_str(), prot.hash_alg)) {
            return false;
        }
        break;
    case Read::Absent:
        break;
    }
    return obj.empty();
}

// "usage", "expiration" and "protection".
bool
parse_keygen_common_fields(Value &obj, KeySpec &spec)
{
    if (has(obj, "usage")) {
        std::vector<std::string> names;
        std::string              one;
        if (obj["usage"].is_string()) {
            qel::json::get_str(obj, "usage", one, true);
            names.push_back(one);
        } else if (take_str_arr(obj, "usage", names) != Read::Ok) {
            return false;
        }
        for (const auto &name : names) {
            uint8_t bits = ffi_gen_usage(name.c_str());
            if (!bits || (spec.flags & bits)) {
                return false;
            }
            spec.flags |= bits;
        }
    }
    if (take_expiration(obj, spec.expiration) == Read::Refused) {
        return false;
    }
    if (has(obj, "protection")) {
        Value &prot = obj["protection"];
        if (!prot.is_object() || !parse_protection(prot, spec.protection)) {
            return false;
        }
        obj.erase("protection");
        spec.protect = true;
    }
    return true;
}

bool
parse_preferences(Value &obj, qel::UserPrefs &prefs)
{
    std::vector<std::string> names;
    switch (take_str_arr(obj, "hashes", names)) {
    case Read::Refused:
        return false;
    case Read::Ok:
        for (const auto &name : names) {
            pgp_hash_alg_t alg{};
            if (!ffi_gen_hash(name.c_str(), alg)) {
                return false;
            }
            prefs.add_hash_alg(alg);
        }
        break;
    case Read::Absent:
        break;
    }
    switch (take_str_arr(obj, "ciphers", names)) {
    case Read::Refused:
        return false;
    case Read::Ok:
        for (const auto &name : names) {
            pgp_symm_alg_t alg{};
            if (!ffi_gen_cipher(name.c_str(), alg)) {
                return false;
            }
            prefs.add_symm_alg(alg);
        }
        break;
    case Read::Absent:
        break;
    }
    switch (take_str_arr(obj, "compression", names)) {
    case Read::Refused:
        return false;
    case Read::Ok:
        for (const auto &name : names) {
            pgp_compression_type_t alg{};
            if (!ffi_gen_compression(name.c_str(), alg)) {
                return false;
            }
            prefs.add_z_alg(alg);
        }
        break;
    case Read::Absent:
        break;
    }
    if (take_str(obj, "key server", prefs.key_server) == Read::Refused) {
        return false;
    }
    return obj.empty();
}

// The primary key's description: its key, its self-certification and its protection.
bool
parse_primary(qel_ffi_st *ffi, Value &obj, KeySpec &spec, qel::CertParams &cert)
{
    spec.params = parse_keygen_params(ffi, obj);
    if (!spec.params || !parse_keygen_common_fields(obj, spec)) {
        return false;
    }
    std::string userid;
    switch (take_str(obj, "userid", userid)) {
    case Read::Refused:
        return false;
    case Read::Ok:
        if (userid.size() > FFI_GEN_MAX_USERID) {
            return false;
        }
        cert.userid = userid;
        break;
    case Read::Absent:
        break;
    }
    if (has(obj, "preferences")) {
        Value &prefs = obj["preferences"];
        if (!prefs.is_object() || !parse_preferences(prefs, cert.prefs)) {
            return false;
        }
        obj.erase("preferences");
    }
    cert.flags = spec.flags;
    cert.key_expiration = spec.expiration;
    return used_up(obj);
}

// The stored primary key that the subkey's "primary" member names: both halves must be there.
qel_result_t
locate_primary(qel_ffi_st *ffi, Value &sub, qel::Key *&pub, qel::Key *&sec)
{
    if (!has(sub, "primary")) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    Value &loc = sub["primary"];
    if (!loc.is_object() || loc.size() != 1 || !loc.begin().value().is_string()) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    const std::string type = loc.begin().key();
    const std::string value = loc.begin().value().get<std::string>();
    if (type.empty() || value.empty()) {
        return QEL_ERROR_BAD_STATE;
    }
    std::unique_ptr<qel::KeySearch> search = qel::KeySearch::create(type, value);
    if (!search) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    pub = ffi->public_store->search(*search);
    sec = ffi->secret_store->search(*search);
    if (!pub || !sec) {
        return QEL_ERROR_KEY_NOT_FOUND;
    }
    sub.erase("primary");
    return QEL_SUCCESS;
}

// What the key model would refuse of a curve key: no curve, or one the algorithm cannot use.
bool
curve_fits(qel_ffi_st *ffi, qel::KeygenParams &params)
{
    auto *ecc = dynamic_cast<pgp::ECCKeyParams *>(&params.key_params());
    if (!ecc || (ecc->curve() != PGP_CURVE_UNKNOWN &&
                 pgp::ec::Curve::alg_allows(params.alg(), ecc->curve()))) {
        return true;
    }
    QEL_LOG_FD(ffi->log(), "No usable curve for pk algorithm %d", static_cast<int>(params.alg()));
    return false;
}

// Takes a primary key generated by this call, and the subkeys it has, out of both stores
// unless the call got to the end.
struct DropPrimary {
    qel_ffi_st *     ffi;
    pgp::Fingerprint fp{};
    bool             active = false;
    ~DropPrimary()
    {
        if (!active) {
            return;
        }
        for (qel::KeyStore *store : {ffi->public_store.get(), ffi->secret_store.get()}) {
            if (qel::Key *key = store->get_key(fp)) {
                store->remove_key(*key, true);
            }
        }
    }
};

void
add_grip(Value &doc, const char *name, const qel::Key &key)
{
    Value entry;
    qel::json::add(entry, "grip", qel::bin_to_hex(key.grip().data(), key.grip().size()));
    doc[name] = std::move(entry);
}

// The result document naming the keys generated, looked up in the public store; true with
// nothing done when the caller wants none.
bool
gen_json_grips(qel_ffi_st *ffi, char **results, const pgp::Fingerprint *primary, const pgp::Fingerprint *sub)
{
    if (!results) {
        return true;
    }
    Value doc = Value::object();
    for (auto [name, fp] : {std::pair{"primary", primary}, std::pair{"sub", sub}}) {
        if (!fp) {
            continue;
        }
        const qel::Key *key = ffi->public_store->get_key(*fp);
        if (!key) {
            return false;
        }
        add_grip(doc, name, *key);
    }
    *results = strdup(qel::json::dump_pretty(doc).c_str());
    return *results != nullptr;
}

qel_result_t
generate_json(qel_ffi_st *ffi, const char *json, char **results)
{
    Value doc;
    try {
        doc = Value::parse(json, nullptr, true, false);
    } catch (const nlohmann::json::parse_error &e) {
        QEL_LOG_FD(ffi->log(), "Invalid JSON: %s", e.what());
        return QEL_ERROR_BAD_FORMAT;
    }

    Value *primary = nullptr;
    Value *sub = nullptr;
    auto   visit = [&](const std::string &name, Value &val) -> qel_result_t {
        Value **slot = qel::str_case_eq(name, "primary") ? &primary :
                       qel::str_case_eq(name, "sub")     ? &sub :
                                                           nullptr;
        if (!slot) {
            QEL_LOG_FD(ffi->log(), "Unexpected key in JSON: %s", name.c_str());
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (*slot) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        *slot = &val;
        return QEL_SUCCESS;
    };
    qel_result_t res = QEL_SUCCESS;
    if (doc.is_object()) {
        for (auto it = doc.begin(); !res && it != doc.end(); ++it) {
            res = visit(it.key(), it.value());
        }
    } else if (doc.is_array()) {
        for (size_t i = 0; !res && i < doc.size(); i++) {
            res = visit(std::to_string(i), doc[i]);
        }
    } else if (!doc.is_null()) {
        res = visit("", doc);
    }
    if (res) {
        return res;
    }
    if (!primary && !sub) {
        return QEL_ERROR_BAD_PARAMETERS;
    }

    // Everything is read and checked first: a refusal must find nothing generated yet.
    KeySpec         pspec;
    qel::CertParams cert;
    if (primary && !parse_primary(ffi, *primary, pspec, cert)) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    KeySpec   sspec;
    qel::Key *located_pub = nullptr;
    qel::Key *located_sec = nullptr;
    if (sub) {
        if (!primary && (res = locate_primary(ffi, *sub, located_pub, located_sec))) {
            return res;
        }
        sspec.params = parse_keygen_params(ffi, *sub);
        if (!sspec.params || !parse_keygen_common_fields(*sub, sspec) || !used_up(*sub)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (!sspec.flags) {
            sspec.flags = PGP_KF_ENCRYPT;
        }
    }
    // And what the key model would refuse, so that it refuses before a primary key is made
    // for a subkey that cannot be.
    if (primary) {
        qel::CertParams check = cert;
        check.check_defaults(*pspec.params);
        if (!curve_fits(ffi, *pspec.params) || !pspec.params->validate(check)) {
            return QEL_ERROR_UNKNOWN;
        }
    }
    qel::BindingParams binding;
    binding.flags = sspec.flags;
    binding.key_expiration = sspec.expiration;
    if (sub && (!curve_fits(ffi, *sspec.params) || !sspec.params->validate(binding))) {
        return QEL_ERROR_UNKNOWN;
    }

    const qel::KeyFormat format = ffi->secret_store->format;
    DropPrimary          drop{ffi};
    qel::Key *           prim_pub = located_pub;
    qel::Key *           prim_sec = located_sec;
    if (primary) {
        qel::Key sec;
        qel::Key pub;
        if (!pspec.params->generate(cert, sec, pub, format)) {
            return QEL_ERROR_UNKNOWN;
        }
        // With a subkey to bind, the primary key is protected once the binding is made.
        const pgp_password_provider_t *prov =
          pspec.protect && !sub ? &ffi->password_provider : nullptr;
        res = ffi_gen_store(
          ffi, sec, pub, prov, pspec.protection, nullptr, nullptr, prim_pub, prim_sec, false);
        if (res) {
            return res;
        }
        drop.fp = prim_pub->fp();
        drop.active = true;
    }
    if (!sub) {
        if (!gen_json_grips(ffi, results, &drop.fp, nullptr)) {
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        drop.active = false;
        return QEL_SUCCESS;
    }

    qel::Key sec;
    qel::Key pub;
    if (!sspec.params->generate(
          binding, *prim_sec, *prim_pub, sec, pub, ffi->password_provider, format)) {
        return QEL_ERROR_UNKNOWN;
    }
    qel::Key *sub_pub = nullptr;
    qel::Key *sub_sec = nullptr;
    res = ffi_gen_store(ffi,
                        sec,
                        pub,
                        sspec.protect ? &ffi->password_provider : nullptr,
                        sspec.protection,
                        prim_pub,
                        prim_sec,
                        sub_pub,
                        sub_sec,
                        false);
    if (res) {
        return res;
    }
    const pgp::Fingerprint sub_fp = sub_pub->fp();
    if (primary && pspec.protect &&
        !prim_sec->protect(pspec.protection, ffi->password_provider, ffi->security_ctx)) {
        // The subkey goes with it: it would be left bound to a key no store holds.
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (!gen_json_grips(ffi, results, primary ? &drop.fp : nullptr, &sub_fp)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    drop.active = false;
    return QEL_SUCCESS;
}

} // namespace

extern "C" QEL_API qel_result_t
qel_generate_key_json(qel_ffi_t ffi, const char *json, char **results)
{
    if (!ffi || !json || !ffi->secret_store) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        return generate_json(ffi, json, results);
    }
    FFI_GUARD
}
