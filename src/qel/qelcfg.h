// The settings of one program run: values of four kinds under text keys, in memory only, and
// the reading of dates, expiration periods and times that users type.
#ifndef QEL_CLI_QELCFG_H
#define QEL_CLI_QELCFG_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

enum qel_cfg_val_type_t { QEL_CFG_VAL_INT = 1, QEL_CFG_VAL_BOOL = 2, QEL_CFG_VAL_STR = 3, QEL_CFG_VAL_LIST = 4 };

class qel_cfg_val {
  public:
    int32_t type;
    virtual ~qel_cfg_val() = default;

  protected:
    explicit qel_cfg_val(int32_t t) : type(t) {}
};

class qel_cfg_int_val : public qel_cfg_val {
  public:
    int32_t value;
    explicit qel_cfg_int_val(int32_t v) : qel_cfg_val(QEL_CFG_VAL_INT), value(v) {}
};

class qel_cfg_bool_val : public qel_cfg_val {
  public:
    bool value;
    explicit qel_cfg_bool_val(bool v) : qel_cfg_val(QEL_CFG_VAL_BOOL), value(v) {}
};

// Overwrites every character of the text's buffer with zeros and leaves the text empty: texts
// may be passwords.
void qel_cfg_wipe(std::string &s);

class qel_cfg_str_val : public qel_cfg_val {
  public:
    std::string value;
    explicit qel_cfg_str_val(const std::string &v) : qel_cfg_val(QEL_CFG_VAL_STR), value(v) {}
    explicit qel_cfg_str_val(const char *v) : qel_cfg_val(QEL_CFG_VAL_STR), value(v) {}
    ~qel_cfg_str_val() override;
};

class qel_cfg_list_val : public qel_cfg_val {
  public:
    std::vector<std::string> value;
    qel_cfg_list_val() : qel_cfg_val(QEL_CFG_VAL_LIST) {}
    ~qel_cfg_list_val() override;
};

class qel_cfg {
  public:
    qel_cfg() = default;
    ~qel_cfg();
    qel_cfg(const qel_cfg &) = delete;
    qel_cfg &operator=(const qel_cfg &) = delete;

    void load_defaults();
    void set_bool(const std::string &key, bool val);
    void set_int(const std::string &key, int32_t val);
    void set_str(const std::string &key, const std::string &val);
    void set_str(const std::string &key, const char *val);
    // Appends to the list under the key; throws std::invalid_argument("type") for another kind.
    void add_str(const std::string &key, const std::string &val);
    void unset(const std::string &key);
    // Deep copies of every value of `src`, replacing what this store has under the same keys.
    void copy(const qel_cfg &src);
    void clear();

    bool               has(const std::string &key) const;
    const std::string &get_str(const std::string &key) const;
    const char *       get_cstr(const std::string &key) const;
    int                get_int(const std::string &key, int def = 0) const;
    bool               get_bool(const std::string &key) const;
    std::size_t        get_count(const std::string &key) const;
    // One list element; throws std::invalid_argument("idx") when out of range.
    const std::string &get_str(const std::string &key, std::size_t idx) const;
    // A copy of the list (empty when missing); throws std::invalid_argument("key") for another kind.
    std::vector<std::string> get_list(const std::string &key) const;
    int                      get_pswdtries() const;
    std::string              get_hashalg() const;
    std::string              get_cipher() const;

    // Local midnight of a yyyy-mm-dd date ('-', '/', '\' or '.' between the parts).
    bool parse_date(const std::string &s, uint64_t &t) const;
    // Seconds from now to a date, or a count with an optional h/d/w/m/y unit, within 32 bits.
    bool     get_expiration(const std::string &key, uint32_t &seconds) const;
    // "curtime" as a date or seconds, else the current time.
    uint64_t time() const;
    // "creation" as a date or seconds, else time().
    uint64_t get_sig_creation() const;

  private:
    std::unordered_map<std::string, qel_cfg_val *> values;
    std::string                                    empty_text;

    const qel_cfg_val *find(const std::string &key) const;
    void               put(const std::string &key, qel_cfg_val *val);
    bool               time_text(const std::string &s, uint64_t &t) const;
};

#endif
