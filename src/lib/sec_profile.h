// How far the library trusts a hash or a symmetric algorithm at a given time, and the per-library
// security state: the rules, the random source, the S2K calibration cache and the clock.
#ifndef QEL_LIB_SEC_PROFILE_H
#define QEL_LIB_SEC_PROFILE_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "lib/crypto/rng.h"
#include "lib/types.h"

namespace qel {

enum class FeatureType { Hash = 0, Cipher = 1 };
enum class SecurityLevel { Prohibited = 0, Insecure = 1, Default = 2 };
// VerifyKey: certifications, bindings and revocations; VerifyData: document signatures.
enum class SecurityAction { Any = 0, VerifyKey = 1, VerifyData = 2 };

struct SecurityRule {
    FeatureType    type;
    int            feature;
    SecurityLevel  level;
    uint64_t       from;     // seconds since 1970 from which the rule holds
    bool           override; // chosen before any rule without it, whatever its `from`
    SecurityAction action;

    SecurityRule(FeatureType ftype,
                 int         fval,
                 SecurityLevel flevel,
                 uint64_t    ffrom = 0,
                 SecurityAction faction = SecurityAction::Any)
        : type(ftype), feature(fval), level(flevel), from(ffrom), override(false),
          action(faction)
    {
    }

    // Same type and algorithm, in force at `time`, and meant for `action`: a query for Any
    // takes a rule of any action, a rule for Any serves every query.
    bool matches(FeatureType ftype, int fval, uint64_t time, SecurityAction faction) const noexcept;

    bool operator==(const SecurityRule &src) const noexcept;
    bool operator!=(const SecurityRule &src) const noexcept { return !(*this == src); }
};

class SecurityProfile {
  public:
    // Appends a copy, also when an equal rule is already there. The reference stays valid until
    // the next change of the profile.
    SecurityRule &add_rule(const SecurityRule &rule);
    // Removes every rule equal to `rule`; true when at least one went.
    bool del_rule(const SecurityRule &rule);
    void clear_rules(FeatureType type, int value);
    void clear_rules(FeatureType type);
    void clear_rules();

    std::size_t size() const noexcept { return rules_.size(); }
    bool has_rule(FeatureType type, int value, uint64_t time,
                  SecurityAction action = SecurityAction::Any) const noexcept;
    // The first matching override rule, else the matching rule with the latest `from` (the
    // earlier added on a tie). Throws qel_exception(QEL_ERROR_BAD_PARAMETERS) when none matches.
    const SecurityRule &get_rule(FeatureType type, int value, uint64_t time,
                                 SecurityAction action = SecurityAction::Any) const;
    // Level of the chosen hash rule, or def_level() when no rule matches. Never throws.
    SecurityLevel hash_level(pgp_hash_alg_t hash, uint64_t time,
                             SecurityAction action = SecurityAction::Any) const noexcept;
    SecurityLevel def_level() const noexcept { return SecurityLevel::Default; }

  private:
    std::vector<SecurityRule> rules_;
};

// Owned by one library object, used by one thread at a time; never copied.
class SecurityContext {
    std::unordered_map<pgp_hash_alg_t, std::size_t> s2k_cache;
    uint64_t                                        time_override;
    void *                                          backend_state;

  public:
    SecurityProfile profile;
    RNG             rng;

    // Throws qel_exception: QEL_ERROR_RANDOM_GENERATOR when the random source cannot be set up,
    // QEL_ERROR_BAD_STATE when the crypto backend cannot.
    SecurityContext();
    ~SecurityContext();
    SecurityContext(const SecurityContext &) = delete;
    SecurityContext &operator=(const SecurityContext &) = delete;

    // Calibrated iteration count for the hash (about 150 ms per derivation), measured once and
    // then cached; 0 when the hash cannot be run, in which case the next call measures again.
    std::size_t s2k_iterations(pgp_hash_alg_t halg);

    // A fixed current time (seconds since 1970); 0 returns to the wall clock.
    void     set_time(uint64_t time) noexcept { time_override = time; }
    uint64_t time() const noexcept;
};

} // namespace qel

#endif
