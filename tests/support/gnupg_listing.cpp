#include "support/gnupg_listing.h"

#include <sstream>

namespace qel_test {

namespace {

std::vector<std::string>
split(const std::string &line)
{
    std::vector<std::string> out;
    std::string              field;
    for (char c : line) {
        if (c == ':') {
            out.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    out.push_back(field);
    return out;
}

// gpg's colon listing escapes ':' and other bytes as \xHH.
std::string
unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

} // namespace

std::vector<ListedKey>
list_keys(const GnupgHome &home, uint64_t when)
{
    auto out = home.gpg({"--with-colons", "--fixed-list-mode", "--faked-system-time",
                         std::to_string(when), "-k"});
    std::vector<ListedKey> keys;
    std::istringstream     in(out.text());
    std::string            line;
    // A fingerprint line belongs to the pub or sub line before it.
    bool last_sub = false;
    while (std::getline(in, line)) {
        auto f = split(line);
        if (f.size() < 10) {
            continue;
        }
        auto expires = [&]() -> uint64_t { return f[6].empty() ? 0 : std::stoull(f[6]); };
        char validity = f[1].empty() ? '-' : f[1][0];
        if (f[0] == "pub") {
            keys.push_back({});
            keys.back().validity = validity;
            keys.back().expires = expires();
            last_sub = false;
        } else if (f[0] == "sub" && !keys.empty()) {
            keys.back().subs.push_back({"", validity, expires()});
            last_sub = true;
        } else if (f[0] == "fpr" && !keys.empty()) {
            if (last_sub) {
                keys.back().subs.back().fpr = f[9];
            } else if (keys.back().fpr.empty()) {
                keys.back().fpr = f[9];
            }
        } else if (f[0] == "uid" && !keys.empty()) {
            keys.back().uids.push_back({unescape(f[9]), validity});
        }
    }
    return keys;
}

const ListedKey *
find_listed(const std::vector<ListedKey> &keys, const std::string &fpr)
{
    for (const auto &k : keys) {
        if (k.fpr == fpr) {
            return &k;
        }
    }
    return nullptr;
}

} // namespace qel_test
