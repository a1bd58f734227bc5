// Reading gpg's colon listing and packet listing for the C interface's JSON and user-ID tests.
#include "support/ffi_json_gpg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/gnupg_listing.h"

namespace qel_test {

namespace {

// gpg escapes ':' and control characters in colon fields as \xNN.
std::string
unescape(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        // Both hex digits must lie inside the field, so a cut-off escape at the end is copied as
        // it stands. For example `a\x3ab` becomes `a:b`.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(field.substr(i + 2, 2), nullptr, 16)));
            // Three characters here and one from the loop's own increment step over the
            // four-character escape.
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The number after `name` in `line` ("created 1700000000," gives 1700000000), or -1.
int64_t
number_after(const std::string &line, const std::string &name, int base = 10)
{
    size_t pos = line.find(name);
    if (pos == std::string::npos) {
        return -1;
    }
    // Parsing stops at the first character that is not a digit of `base`, so a trailing comma is
    // harmless. A name followed by no number gives 0, not -1.
    return std::strtoll(line.c_str() + pos + name.size(), nullptr, base);
}

// The text after the first `name`, up to a comma, space or newline, or to the end of the line;
// empty when `name` is absent.
std::string
word_after(const std::string &line, const std::string &name)
{
    size_t pos = line.find(name);
    if (pos == std::string::npos) {
        return "";
    }
    pos += name.size();
    size_t end = line.find_first_of(", \n", pos);
    return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

// The numbers after `name` up to the closing parenthesis.
std::vector<int>
numbers_after(const std::string &line, const std::string &name)
{
    std::vector<int> out;
    size_t           pos = line.find(name);
    if (pos == std::string::npos) {
        return out;
    }
    // The closing parenthesis is searched from `pos`, so an earlier one in the line does not
    // count. `pref-sym-algos: 9 8 7)` gives 9, 8, 7.
    std::istringstream in(line.substr(pos + name.size(), line.find(')', pos) - pos - name.size()));
    int                id;
    while (in >> id) {
        out.push_back(id);
    }
    return out;
}

} // namespace

// Reads the listing line by line: a primary key opens a new group, subkeys join the last group,
// and the fpr, grp and uid lines attach to keys already read.
std::vector<std::vector<ColonKey>>
colon_keys(const GnupgHome &home, bool secret)
{
    auto out = home.gpg_ok({"--with-colons", "--fixed-list-mode", "--with-keygrip", secret ? "-K" : "-k"});
    std::vector<std::vector<ColonKey>> keys;
    std::istringstream                 in(to_string(out));
    std::string                        line;
    while (std::getline(in, line)) {
        auto f = colon_fields(line);
        // The branches below read up to index 9 unchecked; the later fields 11 and 16 are tested
        // where they are used.
        if (f.size() < 10) {
            continue;
        }
        if (f[0] == "pub" || f[0] == "sec" || f[0] == "sub" || f[0] == "ssb") {
            ColonKey k;
            k.kind = f[0];
            k.validity = f[1].empty() ? '-' : f[1][0];
            k.bits = std::stoul(f[2]);
            k.alg = std::stoi(f[3]);
            k.keyid = f[4];
            k.created = std::stoull(f[5]);
            k.expires = f[6].empty() ? 0 : std::stoull(f[6]);
            // Upper-case letters sum up the whole key and are dropped: `scESC` gives `sc`.
            for (char c : f.size() > 11 ? f[11] : "") {
                if (c >= 'a' && c <= 'z') {
                    k.usage.push_back(c);
                }
            }
            k.curve = f.size() > 16 ? f[16] : "";
            // The group is opened before the push, so its primary key is always at the front. A
            // subkey with no primary before it is dropped.
            if (f[0] == "pub" || f[0] == "sec") {
                keys.emplace_back();
            }
            if (!keys.empty()) {
                keys.back().push_back(k);
            }
        } else if (keys.empty()) {
            // Past this point the last group holds at least one key, which the `back().back()`
            // calls below rely on.
            continue;
        } else if (f[0] == "fpr" && keys.back().back().fpr.empty()) {
            keys.back().back().fpr = f[9];
        } else if (f[0] == "grp" && keys.back().back().grip.empty()) {
            keys.back().back().grip = f[9];
        } else if (f[0] == "uid") {
            // User IDs belong to the primary key, so they go to the front of the group and not to
            // the latest key.
            keys.back().front().uids.push_back(unescape(f[9]));
        }
    }
    return keys;
}

std::vector<ListedPacket>
gpg_list_packets(const GnupgHome &home, const bytes &data)
{
    auto                      out = home.gpg_ok({"--list-packets"}, data);
    std::vector<ListedPacket> pkts;
    std::istringstream        in(to_string(out));
    std::string               line;
    while (std::getline(in, line)) {
        // Each such line starts a new packet; the lines after it fill that packet, and values gpg
        // does not print keep their defaults.
        if (line.rfind("# off=", 0) == 0) {
            pkts.emplace_back();
            pkts.back().tag = static_cast<int>(number_after(line, "tag="));
            continue;
        }
        if (pkts.empty()) {
            continue;
        }
        ListedPacket &p = pkts.back();
        if (line.rfind(":user ID packet: \"", 0) == 0) {
            size_t start = line.find('"') + 1;
            // Searching for the last quote keeps quotes inside the user ID. Escapes are left as
            // gpg prints them, unlike in `colon_keys`.
            p.uid = line.substr(start, line.rfind('"') - start);
        } else if (line.rfind(":signature packet:", 0) == 0) {
            p.alg = static_cast<int>(number_after(line, "algo "));
            p.keyid = word_after(line, "keyid ");
        } else if (line.find("\tversion ") == 0) {
            p.version = static_cast<int>(number_after(line, "version "));
            p.created = number_after(line, "created ");
            // Tag 2 is a signature, whose algorithm was already read from its header line. Reading
            // it here would overwrite it with -1 when this line has no `algo `.
            if (p.tag != 2) {
                p.alg = static_cast<int>(number_after(line, "algo "));
            } else {
                // The class is printed in hexadecimal: `0x13` is stored as 19.
                p.sigclass = static_cast<int>(number_after(line, "sigclass 0x", 16));
            }
        } else if (line.find("\tkeyid: ") == 0) {
            p.keyid = word_after(line, "keyid: ");
        } else if (line.find("\thashed subpkt 11 ") == 0) {
            // The `hashed` prefix leaves out subpackets from the unhashed area, which gpg lists
            // without that word.
            p.pref_ciphers = numbers_after(line, "pref-sym-algos:");
        } else if (line.find("\thashed subpkt 21 ") == 0) {
            p.pref_hashes = numbers_after(line, "pref-hash-algos:");
        } else if (line.find("\thashed subpkt 22 ") == 0) {
            p.pref_zips = numbers_after(line, "pref-zip-algos:");
        } else if (line.find("\thashed subpkt 23 ") == 0) {
            // This byte is hexadecimal as well, so `80` is stored as 128.
            p.keyserver_prefs = static_cast<int>(number_after(line, "preferences: ", 16));
        } else if (line.find("\tdigest algo ") == 0) {
            p.hash = static_cast<int>(number_after(line, "digest algo "));
        }
    }
    return pkts;
}

} // namespace qel_test
