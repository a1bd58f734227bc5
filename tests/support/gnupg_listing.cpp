/*
 * Turns gpg's colon listings into plain structs that tests can compare. Each line is split into
 * fields, the first field names the record type, and the record is attached to the key, user ID or
 * subkey seen last, so the order of lines carries meaning. list_sigs reads signatures from gpg and
 * store_sigs takes the same view of a qel key store; both sort signatures and user IDs alike,
 * which lets expect_same_sigs compare them position by position. list_keys and check_sigs parse
 * listings of their own for validity and check letters.
 */
#include "support/gnupg_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <tuple>

#include "lib/crypto/mem.h"

namespace qel_test {

// N colons give N + 1 fields, so positions stay fixed when fields are empty: "a::b" gives "a", ""
// and "b", and an empty line gives one empty field. Escapes are left alone here, since undoing
// "\x3a" before the split would add a false separator.
std::vector<std::string>
colon_fields(const std::string &line)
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

namespace {

// gpg's colon listing escapes ':' and other bytes as \xHH.
std::string
unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // The bound asks for the whole four-character escape; one cut off at the end is copied as
        // it stands. In "a\x3ab" the test holds at i = 1, "3a" becomes ':', and the result is
        // "a:b".
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
            // The loop's own i++ steps over the fourth character.
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// An index past the end gives an empty string, so a line that stops early reads like one whose
// later fields are blank.
std::string
field(const std::vector<std::string> &f, size_t idx)
{
    return idx < f.size() ? f[idx] : std::string();
}

std::string
upper_hex(const uint8_t *data, size_t len)
{
    return qel::bin_to_hex(data, len, qel::HexFormat::Uppercase);
}

// Takes the issuer key ID if the signature has one and otherwise derives it from the issuer
// fingerprint. With neither, the value-initialised id is written out, so the signature still gets
// an entry to compare.
ListedSigs::Sig
sig_of(const qel::Signature &sig)
{
    ListedSigs::Sig s;
    pgp::KeyID id{};
    if (sig.sig.has_keyid()) {
        id = sig.sig.keyid();
    } else if (sig.sig.has_keyfp()) {
        id = sig.sig.keyfp().keyid();
    }
    s.keyid = upper_hex(id.data(), id.size());
    s.created = sig.sig.creation();
    // Room for two digits and the terminator: type 0x13 becomes "13", the form that list_sigs cuts
    // out of gpg's class field.
    char cls[3];
    std::snprintf(cls, sizeof(cls), "%02x", static_cast<unsigned>(sig.sig.type));
    s.cls = cls;
    return s;
}

std::string
describe(const std::vector<ListedSigs::Sig> &sigs)
{
    std::string out;
    for (const auto &s : sigs) {
        out += s.keyid + "/" + std::to_string(s.created) + "/" + s.cls + " ";
    }
    return out;
}

} // namespace

std::vector<ListedKey>
list_keys(const GnupgHome &home, uint64_t when)
{
    // --fixed-list-mode makes gpg print times as seconds since 1970, which std::stoull reads
    // directly, and gives the primary user ID a uid record of its own. The faked time decides what
    // gpg calls expired.
    auto out = home.gpg({"--with-colons", "--fixed-list-mode", "--faked-system-time",
                         std::to_string(when), "-k"});
    std::vector<ListedKey> keys;
    std::istringstream     in(out.text());
    std::string            line;
    // A fingerprint line belongs to the pub or sub line before it.
    bool last_sub = false;
    while (std::getline(in, line)) {
        auto f = colon_fields(line);
        // f[0] to f[9] are indexed directly below, so shorter lines have to be skipped. Fields 11
        // and 16 go through field() because a line that passes this test may still end before
        // them.
        if (f.size() < 10) {
            continue;
        }
        // Runs for pub and sub records only, so what other records hold here is not parsed as a
        // number. The empty case is caught first because std::stoull throws on an empty string.
        auto expires = [&]() -> uint64_t { return f[6].empty() ? 0 : std::stoull(f[6]); };
        char validity = f[1].empty() ? '-' : f[1][0];
        auto material = [&]() {
            ListedKey::Material m;
            m.alg = f[3].empty() ? 0 : std::stoi(f[3]);
            m.bits = f[2].empty() ? 0 : std::stoul(f[2]);
            m.created = f[5].empty() ? 0 : std::stoull(f[5]);
            // Upper-case letters speak for the whole key, lower-case ones for this key alone.
            for (char c : field(f, 11)) {
                // A capability field of "scESC" gives "sc".
                if (c >= 'a' && c <= 'z') {
                    m.usage.push_back(c);
                }
            }
            m.curve = field(f, 16);
            return m;
        };
        if (f[0] == "pub") {
            keys.push_back({});
            keys.back().validity = validity;
            keys.back().expires = expires();
            keys.back().material = material();
            last_sub = false;
        } else if (f[0] == "sub" && !keys.empty()) {
            // The fingerprint is not known yet; the fpr record that follows fills it in. The test
            // for an empty `keys` protects the back() calls from a record that has no key before
            // it.
            keys.back().subs.push_back({"", validity, expires(), material()});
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

// Compares primary fingerprints only, by exact text, so a subkey's fingerprint gives nullptr. The
// pointer refers into `keys` and is good only while that vector lives unchanged.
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

// Orders by key ID, then time, then class, so two signatures made by one key in the same second
// still sort alike on both sides: class "10" comes before "13".
bool
ListedSigs::Sig::operator<(const Sig &o) const
{
    return std::tie(keyid, created, cls) < std::tie(o.keyid, o.created, o.cls);
}

// Uses the same three members as the ordering, so signatures that sort as equal also compare as
// equal.
bool
ListedSigs::Sig::operator==(const Sig &o) const
{
    return std::tie(keyid, created, cls) == std::tie(o.keyid, o.created, o.cls);
}

std::vector<ListedSigs>
list_sigs(const GnupgHome &home, const std::vector<std::string> &extra, const std::string &command)
{
    std::vector<std::string> args = {"--with-colons", "--fixed-list-mode"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(command);
    bytes               out = home.gpg_ok(args);
    std::vector<ListedSigs> keys;
    std::istringstream  in(to_string(out));
    std::string         line;
    // Where the next fpr record and signature records go.
    enum { NONE, KEY, UID, SUB } at = NONE;
    // Set by a sub or ssb record and cleared by the first fpr record after it, so a further fpr
    // record cannot replace the subkey's fingerprint.
    bool fpr_for_sub = false;
    while (std::getline(in, line)) {
        auto        f = colon_fields(line);
        std::string type = field(f, 0);
        if (type == "pub" || type == "sec") {
            keys.emplace_back();
            keys.back().secret = type == "sec";
            keys.back().revoked = field(f, 1) == "r";
            at = KEY;
            fpr_for_sub = false;
        } else if (keys.empty()) {
            // The branches below write through keys.back(), so records ahead of the first pub or
            // sec record are dropped.
            continue;
        } else if (type == "fpr") {
            if (fpr_for_sub) {
                keys.back().subs.back().fpr = field(f, 9);
                fpr_for_sub = false;
            } else if (keys.back().fpr.empty()) {
                keys.back().fpr = field(f, 9);
            }
        } else if (type == "uid" || type == "uat") {
            // User attributes share this list with user IDs; signatures that follow either record
            // go to the entry added here.
            keys.back().uids.push_back(ListedSigs::Uid{unescape(field(f, 9)), {}});
            at = UID;
        } else if (type == "sub" || type == "ssb") {
            keys.back().subs.emplace_back();
            keys.back().subs.back().secret = type == "ssb";
            at = SUB;
            fpr_for_sub = true;
        } else if (type == "sig" || type == "rev") {
            // An empty time becomes 0, as std::stoull would throw on it. gpg puts a letter after
            // the two class digits, so "13x" is cut to "13".
            ListedSigs::Sig s{field(f, 4), std::stoull(field(f, 5).empty() ? "0" : field(f, 5)),
                  field(f, 10).substr(0, 2)};
            if (at == KEY) {
                keys.back().sigs.push_back(s);
            } else if (at == UID) {
                keys.back().uids.back().sigs.push_back(s);
            } else if (at == SUB) {
                keys.back().subs.back().sigs.push_back(s);
            }
        }
    }
    // Subkeys are not sorted, so expect_same_sigs relies on both sides listing them in the same
    // order.
    for (auto &key : keys) {
        std::sort(key.sigs.begin(), key.sigs.end());
        for (auto &uid : key.uids) {
            std::sort(uid.sigs.begin(), uid.sigs.end());
        }
        std::sort(key.uids.begin(), key.uids.end());
        for (auto &sub : key.subs) {
            std::sort(sub.sigs.begin(), sub.sigs.end());
        }
    }
    return keys;
}

std::vector<ListedSigs>
store_sigs(qel::KeyStore &store)
{
    std::vector<ListedSigs> keys;
    for (qel::Key &key : store.keys) {
        // Subkeys are reached through their primary key below; without this test they would also
        // be listed as keys of their own.
        if (!key.is_primary()) {
            continue;
        }
        ListedSigs l;
        l.fpr = upper_hex(key.fp().data(), key.fp().size());
        l.secret = key.is_secret();
        l.revoked = key.revoked();
        for (size_t i = 0; i < key.keysig_count(); i++) {
            l.sigs.push_back(sig_of(key.get_keysig(i)));
        }
        for (size_t u = 0; u < key.uid_count(); u++) {
            const qel::UserID &uid = key.get_uid(u);
            ListedSigs::Uid    lu{uid.str, {}};
            for (size_t i = 0; i < uid.sig_count(); i++) {
                // uid.get_sig gives a reference that the owning key resolves to the signature
                // itself.
                lu.sigs.push_back(sig_of(key.get_sig(uid.get_sig(i))));
            }
            std::sort(lu.sigs.begin(), lu.sigs.end());
            l.uids.push_back(lu);
        }
        for (size_t s = 0; s < key.subkey_count(); s++) {
            qel::Key *sub = store.get_subkey(key, s);
            ListedSigs::Sub ls;
            ls.fpr = upper_hex(key.get_subkey_fp(s).data(), key.get_subkey_fp(s).size());
            // If the store returns no subkey for this position, the entry keeps the fingerprint
            // known to the primary key, with no signatures and `secret` left false.
            if (sub) {
                ls.secret = sub->is_secret();
                for (size_t i = 0; i < sub->sig_count(); i++) {
                    ls.sigs.push_back(sig_of(sub->get_sig(i)));
                }
            }
            std::sort(ls.sigs.begin(), ls.sigs.end());
            l.subs.push_back(ls);
        }
        std::sort(l.sigs.begin(), l.sigs.end());
        std::sort(l.uids.begin(), l.uids.end());
        keys.push_back(l);
    }
    return keys;
}

// A failed ASSERT_ returns from this function, so a missing key or a differing count ends the
// whole comparison, while a failed EXPECT_ lets it go on and report more differences.
void
expect_same_sigs(const std::vector<ListedSigs> &gpg,
                 const std::vector<ListedSigs> &ours,
                 bool                           secret)
{
    // The loop walks gpg's keys only, so a surplus key in `ours` shows up through this count
    // alone.
    EXPECT_EQ(gpg.size(), ours.size());
    for (const auto &g : gpg) {
        SCOPED_TRACE("key " + g.fpr);
        auto it = std::find_if(ours.begin(), ours.end(), [&](const ListedSigs &o) { return o.fpr == g.fpr; });
        ASSERT_NE(it, ours.end());
        const ListedSigs &o = *it;
        // Checked against the parameter and not g.secret, so a public listing from gpg can be
        // compared with a store that holds secret keys.
        EXPECT_EQ(o.secret, secret);
        EXPECT_EQ(o.revoked, g.revoked);
        EXPECT_EQ(o.sigs, g.sigs) << "gpg: " << describe(g.sigs) << "\nours: " << describe(o.sigs);
        // The counts must agree before positions from one list index the other. Both lists are
        // sorted by text, so equal positions stand for the same user ID.
        ASSERT_EQ(o.uids.size(), g.uids.size());
        for (size_t u = 0; u < g.uids.size(); u++) {
            EXPECT_EQ(o.uids[u].text, g.uids[u].text);
            EXPECT_EQ(o.uids[u].sigs, g.uids[u].sigs)
              << g.uids[u].text << "\ngpg: " << describe(g.uids[u].sigs)
              << "\nours: " << describe(o.uids[u].sigs);
        }
        ASSERT_EQ(o.subs.size(), g.subs.size());
        for (size_t s = 0; s < g.subs.size(); s++) {
            EXPECT_EQ(o.subs[s].fpr, g.subs[s].fpr);
            EXPECT_EQ(o.subs[s].secret, secret);
            EXPECT_EQ(o.subs[s].sigs, g.subs[s].sigs)
              << "gpg: " << describe(g.subs[s].sigs) << "\nours: " << describe(o.subs[s].sigs);
        }
    }
}

CheckedSigs
check_sigs(const GnupgHome &               home,
           const std::vector<std::string> &extra,
           const std::vector<std::string> &keys)
{
    std::vector<std::string> args = {"--with-colons", "--fixed-list-mode"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The keys are arguments of the command and therefore come after it, while the options in
    // `extra` come before.
    args.push_back("--check-sigs");
    args.insert(args.end(), keys.begin(), keys.end());
    bytes              out = home.gpg_ok(args);
    CheckedSigs        res;
    std::istringstream in(to_string(out));
    std::string        line;
    // Only the first fpr record after a pub or sec record counts, which keeps subkey fingerprints
    // out of the result.
    bool               want_fpr = false;
    while (std::getline(in, line)) {
        auto        f = colon_fields(line);
        std::string type = field(f, 0);
        if (type == "pub" || type == "sec") {
            want_fpr = true;
        } else if (type == "fpr" && want_fpr) {
            res.fprs.push_back(field(f, 9));
            want_fpr = false;
        } else if (type == "sig" || type == "rev") {
            // Each signature record adds exactly one character, in listing order across all keys.
            // A blank holds the place of a record without a letter, so the length of the string is
            // the number of records.
            res.letters += field(f, 1).empty() ? std::string(" ") : field(f, 1).substr(0, 1);
        }
    }
    return res;
}

} // namespace qel_test
