/*
 * Answers how far an algorithm may be relied on at a given moment by scanning a flat, unsorted
 * list of rules. SecurityContext fills that list from default_rules when it is built, and callers
 * may then add or remove rules. A query puts rules through SecurityRule::matches(), and get_rule()
 * picks one of those that pass. The profile enforces nothing and never reads the clock: the caller
 * supplies the time, for instance from SecurityContext::time().
 */
#include "lib/sec_profile.h"

#include <algorithm>
#include <chrono>

#include "lib/crypto/backend_version.h"
#include "lib/crypto/s2k.h"
#include "lib/exception.h"

namespace qel {

bool
SecurityRule::matches(FeatureType    ftype,
                      int            fval,
                      uint64_t       time,
                      SecurityAction faction) const noexcept
{
    // The start is inclusive and there is no end: the MD5 rule below, from 1325376000, matches at
    // that very second but not at 1325375999.
    if (type != ftype || feature != fval || from > time) {
        return false;
    }
    return faction == SecurityAction::Any || action == faction ||
           action == SecurityAction::Any;
}

bool
SecurityRule::operator==(const SecurityRule &src) const noexcept
{
    return type == src.type && feature == src.feature && level == src.level &&
           from == src.from && override == src.override && action == src.action;
}

SecurityRule &
SecurityProfile::add_rule(const SecurityRule &rule)
{
    rules_.push_back(rule);
    return rules_.back();
}

bool
SecurityProfile::del_rule(const SecurityRule &rule)
{
    std::size_t before = rules_.size();
    // std::remove moves the kept rules forward in their old order, on which get_rule() relies for
    // overrides and ties; erase then cuts off the leftover tail.
    rules_.erase(std::remove(rules_.begin(), rules_.end(), rule), rules_.end());
    return rules_.size() != before;
}

// Ignores level, start, action and override, so the default rules for the algorithm go as well;
// for a hash, hash_level() then answers def_level().
void
SecurityProfile::clear_rules(FeatureType type, int value)
{
    rules_.erase(std::remove_if(rules_.begin(),
                                rules_.end(),
                                [type, value](const SecurityRule &r) {
                                    return r.type == type && r.feature == value;
                                }),
                 rules_.end());
}

void
SecurityProfile::clear_rules(FeatureType type)
{
    rules_.erase(std::remove_if(rules_.begin(),
                                rules_.end(),
                                [type](const SecurityRule &r) { return r.type == type; }),
                 rules_.end());
}

void
SecurityProfile::clear_rules()
{
    rules_.clear();
}

bool
SecurityProfile::has_rule(FeatureType    type,
                          int            value,
                          uint64_t       time,
                          SecurityAction action) const noexcept
{
    return std::any_of(rules_.begin(), rules_.end(), [&](const SecurityRule &r) {
        return r.matches(type, value, time, action);
    });
}

const SecurityRule &
SecurityProfile::get_rule(FeatureType    type,
                          int            value,
                          uint64_t       time,
                          SecurityAction action) const
{
    const SecurityRule *chosen = nullptr;
    // The whole list is scanned because it is not sorted by time. For SHA-1 and Any at 1800000000
    // both default rules match, and the one from 1705629600 replaces the one from 1547856000.
    for (const auto &rule : rules_) {
        if (!rule.matches(type, value, time, action)) {
            continue;
        }
        if (rule.override) {
            return rule;
        }
        // Strictly later only: on equal times the rule added first stays chosen.
        if (!chosen || rule.from > chosen->from) {
            chosen = &rule;
        }
    }
    if (!chosen) {
        throw qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    return *chosen;
}

SecurityLevel
SecurityProfile::hash_level(pgp_hash_alg_t hash, uint64_t time, SecurityAction action) const noexcept
{
    // get_rule() throws when nothing matches, and an exception leaving a noexcept function ends
    // the program, so the match is tested first. With the default rules, SHA-1 at 1600000000 gives
    // Default for VerifyKey, whose rule starts later, but Insecure for VerifyData and Any.
    if (!has_rule(FeatureType::Hash, hash, time, action)) {
        return def_level();
    }
    return get_rule(FeatureType::Hash, hash, time, action).level;
}

namespace {
// Trust withdrawn from old algorithms, as GnuPG and the other OpenPGP implementations did.
struct DefaultRule {
    FeatureType    type;
    int            alg;
    uint64_t       from;
    SecurityAction action;
};

const DefaultRule default_rules[] = {
    {FeatureType::Hash, PGP_HASH_SHA1, 1547856000, SecurityAction::VerifyData}, // 2019-01-19
    {FeatureType::Hash, PGP_HASH_SHA1, 1705629600, SecurityAction::VerifyKey},  // 2024-01-19
    {FeatureType::Hash, PGP_HASH_MD5, 1325376000, SecurityAction::Any},         // 2012-01-01
    {FeatureType::Cipher, PGP_SA_CAST5, 1727730000, SecurityAction::Any},       // 2024-09-30
    {FeatureType::Cipher, PGP_SA_TRIPLEDES, 1727730000, SecurityAction::Any},
    {FeatureType::Cipher, PGP_SA_IDEA, 1727730000, SecurityAction::Any},
    {FeatureType::Cipher, PGP_SA_BLOWFISH, 1727730000, SecurityAction::Any},
};

// Calibration budget for keys that the library protects on its own.
constexpr std::size_t S2K_DESIRED_MSEC = 150;
constexpr std::size_t S2K_TRIAL_MSEC = 10;
} // namespace

SecurityContext::SecurityContext() : time_override(0), backend_state(nullptr), rng(RNG::DRBG)
{
    if (!backend_init(&backend_state)) {
        throw qel_exception(QEL_ERROR_BAD_STATE);
    }
    for (const auto &r : default_rules) {
        // These rules carry no override and come first in the list: a rule added afterwards
        // outranks them with a later `from` or with override set, but loses a tie.
        profile.add_rule(SecurityRule(r.type, r.alg, SecurityLevel::Insecure, r.from, r.action));
    }
}

SecurityContext::~SecurityContext()
{
    backend_finish(backend_state);
}

std::size_t
SecurityContext::s2k_iterations(pgp_hash_alg_t halg)
{
    auto found = s2k_cache.find(halg);
    if (found != s2k_cache.end()) {
        return found->second;
    }
    std::size_t iters = pgp_s2k_compute_iters(halg, S2K_DESIRED_MSEC, S2K_TRIAL_MSEC);
    // 0 is no count: remembered, it would fail every later protection with this hash for the
    // life of the library object. The next request measures again.
    if (iters) {
        s2k_cache[halg] = iters;
    }
    return iters;
}

uint64_t
SecurityContext::time() const noexcept
{
    // 0 doubles as the mark for no override, so the first second of 1970 cannot be fixed as the
    // current time.
    if (time_override) {
        return time_override;
    }
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

} // namespace qel
