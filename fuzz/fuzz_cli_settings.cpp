// The settings texts that users type: dates, expiration periods and times. The input is split at
// newlines into "curtime", "creation" and "expiration" (missing lines leave the key unset), and
// every reader runs over them. Nothing may crash or hang, and what is accepted must be sound.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "logging.h"
#include "fficli-utils.h"
#include "qelcfg.h"

namespace {

std::vector<std::string>
fields(const uint8_t *data, size_t size, size_t max)
{
    std::vector<std::string> res;
    std::string              cur;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\n' && res.size() + 1 < max) {
            res.push_back(cur);
            cur.clear();
            continue;
        }
        cur.push_back(static_cast<char>(data[i]));
    }
    if (size) {
        res.push_back(cur);
    }
    return res;
}

// An accepted date is local midnight of the very day written: no day of another month, no
// wrapped year.
void
check_date(const qel_cfg &cfg, const std::string &s)
{
    uint64_t t = 0;
    if (!cfg.parse_date(s, t)) {
        return;
    }
    if (s.size() != 10) {
        std::abort();
    }
    struct tm tm = {};
    qel_localtime(static_cast<time_t>(t), tm);
    int year = std::atoi(s.substr(0, 4).c_str());
    int month = std::atoi(s.substr(5, 2).c_str());
    int day = std::atoi(s.substr(8, 2).c_str());
    if (tm.tm_year + 1900 != year || tm.tm_mon + 1 != month || tm.tm_mday != day) {
        std::abort();
    }
}

bool
all_digits(const std::string &s)
{
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop                   quiet;
    static const char *const       KEYS[] = {"curtime", "creation", "expiration"};
    const std::vector<std::string> texts = fields(data, size, 3);
    qel_cfg                        cfg;
    for (size_t i = 0; i < texts.size(); i++) {
        cfg.set_str(KEYS[i], texts[i]);
    }
    for (const auto &s : texts) {
        check_date(cfg, s);
    }

    uint64_t now = cfg.time();
    // A time given as a short run of digits is taken as it stands.
    if (texts.size() > 0 && all_digits(texts[0]) && texts[0].size() < 19 &&
        now != std::strtoull(texts[0].c_str(), nullptr, 10)) {
        std::abort();
    }
    uint64_t created = cfg.get_sig_creation();
    if (texts.size() > 1 && all_digits(texts[1]) && texts[1].size() < 19 &&
        created != std::strtoull(texts[1].c_str(), nullptr, 10)) {
        std::abort();
    }

    uint32_t seconds = 0xDEADBEEF;
    bool     ok = cfg.get_expiration("expiration", seconds);
    if (texts.size() < 3 && (ok || seconds != 0xDEADBEEF)) {
        std::abort(); // a missing key leaves the value alone
    }
    // A date becomes the distance from the run's time to it; checked where that time is fixed.
    uint64_t date = 0;
    uint64_t fixed = 0;
    bool     has_fixed = texts.size() > 0 && ((all_digits(texts[0]) && texts[0].size() < 19) ||
                                          cfg.parse_date(texts[0], fixed));
    if (ok && has_fixed && cfg.parse_date(texts[2], date)) {
        uint64_t base = cfg.time();
        if (date <= base || date - base != seconds) {
            std::abort();
        }
    }
    return 0;
}
