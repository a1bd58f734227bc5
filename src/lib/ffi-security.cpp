// Security rules of a library object: how far it trusts a hash or a symmetric algorithm from a
// given time on. Exported functions.
#include <cstdint>

#include "common/str-utils.h"
#include "lib/crypto/symmetric.h"
#include "lib/ffi-types.h"
#include "lib/ffi-version.h"
#include "lib/logging.h"
#include "lib/sec_profile.h"
#include "lib/types.h"

namespace {

// Turns the text and number arguments of three C calls into rules of the security profile held in
// the library object's context, and adds, looks up or removes them there. The type and name texts
// first become a feature kind and algorithm number. Adding and removing finish their checks before
// they change the profile, so a refused call leaves the rules as they were. Each body is a
// function try block with FFI_GUARD as its handler, since a C++ exception must not reach a C
// caller.
constexpr uint32_t RULE_OVERRIDE = QEL_SECURITY_OVERRIDE;
constexpr uint32_t RULE_VERIFY_KEY = QEL_SECURITY_VERIFY_KEY;
constexpr uint32_t RULE_VERIFY_DATA = QEL_SECURITY_VERIFY_DATA;
constexpr uint32_t RULE_REMOVE_ALL = QEL_SECURITY_REMOVE_ALL;
constexpr uint32_t RULE_FLAGS = RULE_OVERRIDE | RULE_VERIFY_KEY | RULE_VERIFY_DATA;

// The feature type and algorithm id of a kind and name; a null name stands for no algorithm.
bool
get_feature_sec_value(qel_ffi_t ffi, const char *type, const char *name, qel::FeatureType &ftype,
                      int &value)
{
    if (qel::str_case_eq(type, QEL_FEATURE_HASH_ALG)) {
        ftype = qel::FeatureType::Hash;
        // Adding and reading refuse a null name before they get here, so this branch serves the
        // removal of a whole feature kind, where the value is not used.
        if (!name) {
            value = PGP_HASH_UNKNOWN;
            return true;
        }
        // The default for an unlisted name goes through the same usability test as a listed one,
        // so one check covers both a misspelt name and an algorithm that cannot be used.
        value = id_str_pair::lookup(ffi_hash_alg_map, name, PGP_HASH_UNKNOWN);
        if (!ffi_hash_usable(value)) {
            QEL_LOG_FD(ffi->log(), "Unknown hash algorithm: %s", name);
            return false;
        }
        return true;
    }
    if (qel::str_case_eq(type, QEL_FEATURE_SYMM_ALG)) {
        ftype = qel::FeatureType::Cipher;
        if (!name) {
            value = PGP_SA_UNKNOWN;
            return true;
        }
        value = id_str_pair::lookup(ffi_symm_alg_map, name, PGP_SA_UNKNOWN);
        if (!pgp_is_sa_supported(value, true)) {
            QEL_LOG_FD(ffi->log(), "Unknown cipher: %s", name);
            return false;
        }
        return true;
    }
    QEL_LOG_FD(ffi->log(), "Unsupported feature type: %s", type);
    return false;
}

bool
get_feature_sec_level(qel_ffi_t ffi, uint32_t flevel, qel::SecurityLevel &level)
{
    // Compared while still an integer, because the cast itself would accept a number outside the
    // enumeration. flevel is unsigned, so only the upper end is tested, which relies on Default
    // staying the highest level.
    if (flevel > static_cast<uint32_t>(qel::SecurityLevel::Default)) {
        QEL_LOG_FD(ffi->log(), "Invalid security level : %u", flevel);
        return false;
    }
    level = static_cast<qel::SecurityLevel>(flevel);
    return true;
}

// Key-signature use wins when both uses are asked for.
qel::SecurityAction
get_security_action(uint32_t flags)
{
    if (flags & RULE_VERIFY_KEY) {
        return qel::SecurityAction::VerifyKey;
    }
    if (flags & RULE_VERIFY_DATA) {
        return qel::SecurityAction::VerifyData;
    }
    return qel::SecurityAction::Any;
}

} // namespace

extern "C" QEL_API qel_result_t
qel_add_security_rule(qel_ffi_t   ffi,
                      const char *type,
                      const char *name,
                      uint32_t    flags,
                      uint64_t    from,
                      uint32_t    level)
try {
    if (!ffi || !type || !name) {
        return QEL_ERROR_NULL_POINTER;
    }
    qel::FeatureType   ftype;
    int                fvalue;
    qel::SecurityLevel flevel;
    if (!get_feature_sec_value(ffi, type, name, ftype, fvalue) ||
        !get_feature_sec_level(ffi, level, flevel)) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (flags & ~RULE_FLAGS) {
        QEL_LOG_FD(ffi->log(), "Unknown flags: %u", flags & ~RULE_FLAGS);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    qel::SecurityRule rule(ftype, fvalue, flevel, from);
    rule.override = flags & RULE_OVERRIDE;
    auto &profile = ffi->security_ctx.profile;
    if (!(flags & (RULE_VERIFY_KEY | RULE_VERIFY_DATA))) {
        profile.add_rule(rule);
        return QEL_SUCCESS;
    }
    // Two separate tests, not an either-or: with both use flags set the same local rule is added
    // twice, first for key signatures and then for data signatures, differing only in its action.
    if (flags & RULE_VERIFY_KEY) {
        rule.action = qel::SecurityAction::VerifyKey;
        profile.add_rule(rule);
    }
    if (flags & RULE_VERIFY_DATA) {
        rule.action = qel::SecurityAction::VerifyData;
        profile.add_rule(rule);
    }
    return QEL_SUCCESS;
}
FFI_GUARD

extern "C" QEL_API qel_result_t
qel_get_security_rule(qel_ffi_t   ffi,
                      const char *type,
                      const char *name,
                      uint64_t    time,
                      uint32_t *  flags,
                      uint64_t *  from,
                      uint32_t *  level)
try {
    if (!ffi || !type || !name || !level) {
        return QEL_ERROR_NULL_POINTER;
    }
    qel::FeatureType ftype;
    int              fvalue;
    if (!get_feature_sec_value(ffi, type, name, ftype, fvalue)) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // flags is read before it is written: on entry its low byte selects the use to look up, on
    // return it describes the rule reported. A null pointer asks for any use.
    auto action = flags ? get_security_action(*flags & 0xFF) : qel::SecurityAction::Any;
    const auto &      profile = ffi->security_ctx.profile;
    // Starts from the profile's default level, so an algorithm without a matching rule still gets
    // an answer. get_rule is called only after has_rule agreed for the same time and action.
    qel::SecurityRule rule(ftype, fvalue, profile.def_level());
    if (profile.has_rule(ftype, fvalue, time, action)) {
        rule = profile.get_rule(ftype, fvalue, time, action);
    }
    if (flags) {
        uint32_t out = rule.override ? RULE_OVERRIDE : 0;
        if (rule.action == qel::SecurityAction::VerifyKey) {
            out |= RULE_VERIFY_KEY;
        } else if (rule.action == qel::SecurityAction::VerifyData) {
            out |= RULE_VERIFY_DATA;
        }
        *flags = out;
    }
    if (from) {
        *from = rule.from;
    }
    switch (rule.level) {
    case qel::SecurityLevel::Prohibited:
    case qel::SecurityLevel::Insecure:
    case qel::SecurityLevel::Default:
        *level = static_cast<uint32_t>(rule.level);
        return QEL_SUCCESS;
    default:
        QEL_LOG_FD(ffi->log(), "Invalid security level.");
        return QEL_ERROR_BAD_STATE;
    }
}
FFI_GUARD

extern "C" QEL_API qel_result_t
qel_remove_security_rule(qel_ffi_t   ffi,
                         const char *type,
                         const char *name,
                         uint32_t    level,
                         uint32_t    flags,
                         uint64_t    from,
                         size_t *    removed)
try {
    if (!ffi) {
        return QEL_ERROR_NULL_POINTER;
    }
    constexpr uint32_t known = RULE_FLAGS | RULE_REMOVE_ALL;
    if (flags & ~known) {
        QEL_LOG_FD(ffi->log(), "Unknown flags: %u", flags & ~known);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    auto &      profile = ffi->security_ctx.profile;
    // Taken before any removal, so the difference at the end is the number removed: 5 rules before
    // and 3 after give 2. Removing none is still a success.
    std::size_t before = profile.size();
    if (!type) {
        profile.clear_rules();
    } else {
        qel::FeatureType   ftype;
        int                fvalue;
        qel::SecurityLevel flevel;
        // The level is checked even for the branches that ignore it, so a caller clearing a whole
        // kind must still pass one in range.
        if (!get_feature_sec_value(ffi, type, name, ftype, fvalue) ||
            !get_feature_sec_level(ffi, level, flevel)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // From widest to narrowest: a null name clears the kind whatever RULE_REMOVE_ALL says,
        // that flag clears one algorithm, and otherwise level, start time, use and override
        // together describe the single rule to delete.
        if (!name) {
            profile.clear_rules(ftype);
        } else if (flags & RULE_REMOVE_ALL) {
            profile.clear_rules(ftype, fvalue);
        } else {
            qel::SecurityRule rule(ftype, fvalue, flevel, from, get_security_action(flags));
            rule.override = flags & RULE_OVERRIDE;
            profile.del_rule(rule);
        }
    }
    if (removed) {
        *removed = before - profile.size();
    }
    return QEL_SUCCESS;
}
FFI_GUARD
