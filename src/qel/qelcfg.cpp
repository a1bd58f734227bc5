/*
 * Keeps the settings of a run as heap objects behind raw pointers in one map, and turns stored
 * text into numbers, flags and times when it is read. Setters go through put, which destroys the
 * old value before storing the new one, while add_str extends a list in place. Getters go through
 * find and branch on the value's type tag before casting, so a missing key or an unfit kind mostly
 * yields a fallback instead of an error. The time readers share parse_date and build on each
 * other: get_sig_creation falls back to time, and get_expiration measures dates from it.
 */
#include "qelcfg.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <stdexcept>
#include <typeinfo>

#include "fficli-utils.h"
#include "logging.h"
#include "qel/qel.h"
#include "str-utils.h"

void
qel_cfg_wipe(std::string &s)
{
    // Within the capacity resize never reallocates: this reaches the whole buffer, also the
    // characters left behind the end by a shorter text.
    s.resize(s.capacity());
    // The clearing has to come before clear(), which would set the size to zero and leave nothing
    // to overwrite.
    qel_buffer_clear(s.data(), s.size());
    s.clear();
}

qel_cfg_str_val::~qel_cfg_str_val()
{
    qel_cfg_wipe(value);
}

qel_cfg_list_val::~qel_cfg_list_val()
{
    for (auto &text : value) {
        qel_cfg_wipe(text);
    }
}

qel_cfg::~qel_cfg()
{
    clear();
}

// Replaces whatever is stored under these keys, so it has to run before the user's own settings
// are put in.
void
qel_cfg::load_defaults()
{
    set_bool("overwrite", false);
    set_str("outfile", "");
    set_str("zalg", "ZIP");
    set_int("zlevel", 6);
    set_str("cipher", "AES256");
    set_int("numtries", 3);
    set_int("s2k-msec", 150);
}

// Takes ownership of val. The old value is deleted first, since assigning over the raw pointer
// would leak it and skip the wiping of its text.
void
qel_cfg::put(const std::string &key, qel_cfg_val *val)
{
    unset(key);
    values[key] = val;
}

void
qel_cfg::set_bool(const std::string &key, bool val)
{
    put(key, new qel_cfg_bool_val(val));
}

void
qel_cfg::set_int(const std::string &key, int32_t val)
{
    put(key, new qel_cfg_int_val(val));
}

void
qel_cfg::set_str(const std::string &key, const std::string &val)
{
    put(key, new qel_cfg_str_val(val));
}

void
qel_cfg::set_str(const std::string &key, const char *val)
{
    // Building a std::string from a null pointer is undefined, so null is refused before the value
    // object is made.
    if (!val) {
        throw std::invalid_argument("val");
    }
    put(key, new qel_cfg_str_val(val));
}

void
qel_cfg::add_str(const std::string &key, const std::string &val)
{
    auto it = values.find(key);
    if (it == values.end()) {
        auto *list = new qel_cfg_list_val();
        list->value.push_back(val);
        values[key] = list;
        return;
    }
    // A single value is not turned into a list: set_str followed by add_str on one key ends here.
    if (it->second->type != QEL_CFG_VAL_LIST) {
        QEL_LOG("expected list val for \"%s\"", key.c_str());
        throw std::invalid_argument("type");
    }
    dynamic_cast<qel_cfg_list_val &>(*it->second).value.push_back(val);
}

void
qel_cfg::unset(const std::string &key)
{
    auto it = values.find(key);
    if (it == values.end()) {
        return;
    }
    delete it->second;
    values.erase(it);
}

// Keys that src lacks keep their values here, which lets a caller lay user settings over defaults.
void
qel_cfg::copy(const qel_cfg &src)
{
    for (const auto &[key, val] : src.values) {
        qel_cfg_val *dup = nullptr;
        switch (val->type) {
        case QEL_CFG_VAL_INT:
            dup = new qel_cfg_int_val(dynamic_cast<const qel_cfg_int_val &>(*val).value);
            break;
        case QEL_CFG_VAL_BOOL:
            dup = new qel_cfg_bool_val(dynamic_cast<const qel_cfg_bool_val &>(*val).value);
            break;
        case QEL_CFG_VAL_STR:
            dup = new qel_cfg_str_val(dynamic_cast<const qel_cfg_str_val &>(*val).value);
            break;
        case QEL_CFG_VAL_LIST: {
            auto *list = new qel_cfg_list_val();
            list->value = dynamic_cast<const qel_cfg_list_val &>(*val).value;
            dup = list;
            break;
        }
        default:
            continue;
        }
        put(key, dup);
    }
}

void
qel_cfg::clear()
{
    for (auto &entry : values) {
        // The map holds plain pointers and would not free them itself; the virtual destructor also
        // wipes text and list values.
        delete entry.second;
    }
    values.clear();
}

const qel_cfg_val *
qel_cfg::find(const std::string &key) const
{
    auto it = values.find(key);
    return it == values.end() ? nullptr : it->second;
}

bool
qel_cfg::has(const std::string &key) const
{
    return find(key) != nullptr;
}

// The reference points into the stored value, or to the shared empty text for a missing key or
// another kind. It is valid only until that key is set again, unset or cleared.
const std::string &
qel_cfg::get_str(const std::string &key) const
{
    const qel_cfg_val *val = find(key);
    if (!val || val->type != QEL_CFG_VAL_STR) {
        return empty_text;
    }
    return dynamic_cast<const qel_cfg_str_val &>(*val).value;
}

// Unlike get_str, this tells a missing value (null) from a stored empty text.
const char *
qel_cfg::get_cstr(const std::string &key) const
{
    const qel_cfg_val *val = find(key);
    if (!val || val->type != QEL_CFG_VAL_STR) {
        return nullptr;
    }
    return dynamic_cast<const qel_cfg_str_val &>(*val).value.c_str();
}

// The default serves only a missing key or a list. Text goes through atoi, so "12abc" gives 12 and
// "abc" gives 0, not def.
int
qel_cfg::get_int(const std::string &key, int def) const
{
    const qel_cfg_val *val = find(key);
    if (!val) {
        return def;
    }
    switch (val->type) {
    case QEL_CFG_VAL_INT:
        return dynamic_cast<const qel_cfg_int_val &>(*val).value;
    case QEL_CFG_VAL_BOOL:
        return dynamic_cast<const qel_cfg_bool_val &>(*val).value ? 1 : 0;
    case QEL_CFG_VAL_STR:
        return std::atoi(dynamic_cast<const qel_cfg_str_val &>(*val).value.c_str());
    default:
        return def;
    }
}

bool
qel_cfg::get_bool(const std::string &key) const
{
    const qel_cfg_val *val = find(key);
    if (!val) {
        return false;
    }
    switch (val->type) {
    case QEL_CFG_VAL_INT:
        return dynamic_cast<const qel_cfg_int_val &>(*val).value != 0;
    case QEL_CFG_VAL_BOOL:
        return dynamic_cast<const qel_cfg_bool_val &>(*val).value;
    case QEL_CFG_VAL_STR: {
        const std::string &s = dynamic_cast<const qel_cfg_str_val &>(*val).value;
        // Text counts as true for "true" in any letter case or a leading positive number: "1" is
        // true, "yes" and "-1" are false. An integer value of -1, by contrast, is true.
        return qel::str_case_eq(s, "true") || std::atoi(s.c_str()) > 0;
    }
    default:
        return false;
    }
}

std::size_t
qel_cfg::get_count(const std::string &key) const
{
    const qel_cfg_val *val = find(key);
    if (!val || val->type != QEL_CFG_VAL_LIST) {
        return 0;
    }
    return dynamic_cast<const qel_cfg_list_val &>(*val).value.size();
}

const std::string &
qel_cfg::get_str(const std::string &key, std::size_t idx) const
{
    // get_count gives 0 for a missing key and for other kinds, so this one check also guarantees
    // that find below returns a list.
    if (idx >= get_count(key)) {
        QEL_LOG("idx is out of bounds for \"%s\"", key.c_str());
        throw std::invalid_argument("idx");
    }
    return dynamic_cast<const qel_cfg_list_val &>(*find(key)).value[idx];
}

std::vector<std::string>
qel_cfg::get_list(const std::string &key) const
{
    const qel_cfg_val *val = find(key);
    if (!val) {
        return {};
    }
    if (val->type != QEL_CFG_VAL_LIST) {
        QEL_LOG("no list at the key \"%s\"", key.c_str());
        throw std::invalid_argument("key");
    }
    return dynamic_cast<const qel_cfg_list_val &>(*val).value;
}

// Returns -1 for "unlimited". Only text is looked at: the integer set by load_defaults reads as
// empty text, atoi makes it 0, and the result is 3.
int
qel_cfg::get_pswdtries() const
{
    const std::string &s = get_str("numtries");
    if (s == "unlimited") {
        return -1;
    }
    int n = std::atoi(s.c_str());
    return n <= 0 ? 3 : n;
}

std::string
qel_cfg::get_hashalg() const
{
    const std::string &s = get_str("hash");
    return s.empty() ? "SHA256" : s;
}

std::string
qel_cfg::get_cipher() const
{
    const std::string &s = get_str("cipher");
    return s.empty() ? "AES256" : s;
}

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
static bool
leap_year(int year)
{
    return (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0);
}

static int
month_days(int month, int year)
{
    switch (month) {
    case 2:
        return leap_year(year) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11:
        return 30;
    default:
        return 31;
    }
}

// Writes t only on success. Callers try this first and then read the same text in another form, so
// a text that is no date is an ordinary false.
bool
qel_cfg::parse_date(const std::string &s, uint64_t &t) const
{
    struct tm tm = {};
    qel_localtime(::time(nullptr), tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    try {
        static const std::regex re("^([0-9]{4})[-/\\.]([0-9]{2})[-/\\.]([0-9]{2})$",
                                   std::regex_constants::extended);
        std::smatch m;
        if (!std::regex_match(s, m, re)) {
            return false;
        }
        int year = std::stoi(m[1].str());
        int month = std::stoi(m[2].str());
        int day = std::stoi(m[3].str());
        // The day is checked against its month because mktime would roll it over: 2023-02-29 is
        // refused here instead of becoming March 1.
        if (day < 1 || month < 1 || month > 12 || year < 1970 || day > month_days(month, year)) {
            QEL_LOG("invalid date: %s.", s.c_str());
            return false;
        }
        tm.tm_mday = day;
        // struct tm counts months from 0 and years from 1900, so 2024-03-01 becomes month 2 and
        // year 124.
        tm.tm_mon = month - 1;
        tm.tm_year = year - 1900;
        // A negative value makes the conversion work out daylight saving for the given date; the
        // flag taken from today could shift the result by an hour.
        tm.tm_isdst = -1;
        t = (uint64_t) qel_mktime(&tm);
        return true;
    } catch (const std::exception &e) {
        QEL_LOG("got regex exception: %s", e.what());
        return false;
    }
}

// A date, or plain decimal digits within a signed 64-bit value.
bool
qel_cfg::time_text(const std::string &s, uint64_t &t) const
{
    if (s.empty()) {
        return false;
    }
    if (parse_date(s, t)) {
        return true;
    }
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    // strtoll sets errno on overflow but does not reset it on success, so an older ERANGE would be
    // mistaken for this call's.
    errno = 0;
    long long val = std::strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE) {
        // Too many digits for any time: treated like any other text that is no time.
        return false;
    }
    t = (uint64_t) val;
    return true;
}

// An unreadable "curtime" is passed over silently in favour of the system clock.
uint64_t
qel_cfg::time() const
{
    uint64_t t = 0;
    if (time_text(get_str("curtime"), t)) {
        return t;
    }
    return (uint64_t) ::time(nullptr);
}

uint64_t
qel_cfg::get_sig_creation() const
{
    uint64_t t = 0;
    if (time_text(get_str("creation"), t)) {
        return t;
    }
    return time();
}

// Returns false, with seconds untouched, for a missing key, an unreadable text, a date not after
// now and a result beyond 32 bits. A plain "0" is valid and gives 0 seconds.
bool
qel_cfg::get_expiration(const std::string &key, uint32_t &seconds) const
{
    if (!has(key)) {
        return false;
    }
    const std::string &s = get_str(key);
    uint64_t           date = 0;
    if (parse_date(s, date)) {
        uint64_t now = time();
        // A date means its local midnight, so today's date has already passed.
        if (date <= now) {
            return false;
        }
        if (date - now >= (1ULL << 32)) {
            QEL_LOG("Expiration time exceeds 32-bit value");
            return false;
        }
        seconds = (uint32_t) (date - now);
        return true;
    }
    static const std::regex re("^([0-9]+)([hdwmy]?)$",
                               std::regex_constants::extended | std::regex_constants::icase);
    std::smatch m;
    if (!std::regex_match(s, m, re)) {
        return false;
    }
    const std::string digits = m[1].str();
    errno = 0;
    unsigned long long num = std::strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE || num > UINT32_MAX) {
        QEL_LOG("Invalid expiration '%s'.", digits.c_str());
        return false;
    }
    uint64_t mult = 1;
    if (m[2].length()) {
        // The pattern ignores case; setting bit 0x20 turns an upper case letter into lower case,
        // so "2W" and "2w" both give 1209600.
        switch (m[2].str()[0] | 0x20) {
        case 'h':
            mult = 3600;
            break;
        case 'd':
            mult = 86400;
            break;
        case 'w':
            mult = 604800;
            break;
        case 'm':
            // A month counts as 31 days and a year below as 365, whatever the calendar says.
            mult = 2678400;
            break;
        case 'y':
            mult = 31536000;
            break;
        }
    }
    // Both factors are below 2^32, so the product cannot wrap in 64 bits.
    uint64_t product = num * mult;
    // For example, "136y" is 4288896000 seconds and fits, while "137y" is 4320432000 and is
    // refused.
    if (product > UINT32_MAX) {
        QEL_LOG("Expiration value exceed 32 bit.");
        return false;
    }
    seconds = (uint32_t) product;
    return true;
}
