/*
 * Drives gpg inside a GnupgHome to build keys, revocations and exports at chosen times, then
 * parses its colon listing into structs. State lives in the home directory, so a key has to be
 * generated there before it can be revoked, exported or listed. Functions that take `when` hand it
 * to gpg as a faked clock. Failed gpg runs are mostly recorded as non-fatal test failures, so
 * callers may still get an empty result.
 */
#include "gnupg_fixtures_k3.h"

#include <gtest/gtest.h>

#include <sstream>

namespace k3_gpg {

namespace {

// Keeps empty fields, because the listing's columns are addressed by position: "a::b" gives "a",
// "", "b". The last field is pushed after the loop, so a trailing colon adds an empty one and an
// empty line gives one empty field.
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
        // The bound lets an escape end the string: in "\x3a" the backslash is at 0 and 0 + 3 < 4
        // holds, so stoi reads "3a" as 58, a colon. A shorter tail such as "\x3" is copied as it
        // stands.
        if (s[i] == '\\' && i + 3 < s.size() + 0 && s[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

} // namespace

bytes
at(const GnupgHome &home, uint64_t when, std::vector<std::string> args)
{
    // The options go in front so that the command and its operands in `args` stay together at the
    // end. The "!" freezes gpg's clock at `when` instead of letting it run on from there.
    args.insert(args.begin(), {"--faked-system-time", std::to_string(when) + "!"});
    return home.gpg_ok(args);
}

std::string
fingerprint(const GnupgHome &home, const std::string &keyspec)
{
    auto fps = home.fingerprints(keyspec);
    // gpg lists the primary key before its subkeys, so the first entry is the primary's. No match
    // gives an empty string.
    return fps.empty() ? "" : fps.front();
}

std::string
gen_ed25519(const GnupgHome &home, uint64_t when, const std::string &name,
            const std::string &email, const std::string &revoker)
{
    std::string params = "Key-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: cert,sign\n"
                         "Name-Real: " + name + "\nName-Email: " + email +
                         "\nExpire-Date: 0\n%no-protection\n";
    if (!revoker.empty()) {
        params += "Revoker: 22:" + revoker + "\n";
    }
    // %commit makes gpg generate the key from the lines above it, so every parameter, the revoker
    // included, has to be added before.
    params += "%commit\n";
    std::string file = home.file("params-" + email);
    qel_test::write_file(file, params);
    at(home, when, {"--gen-key", file});
    // The angle brackets make gpg match the whole mail address, so each key in a home needs an
    // address of its own to be found here.
    return fingerprint(home, "<" + email + ">");
}

bytes
desig_revoke(const GnupgHome &home, uint64_t when, const std::string &revoker,
             const std::string &target)
{
    // gpg refuses this in batch mode; the answers come on the command descriptor.
    std::vector<std::string> argv = {"gpg", "--homedir", home.path(), "--no-tty", "--yes",
                                     "--pinentry-mode", "loopback", "--passphrase",
                                     home.passphrase, "--command-fd", "0",
                                     "--faked-system-time", std::to_string(when) + "!",
                                     "-u", revoker, "--desig-revoke", target};
    // In order, the input confirms, picks reason 1, gives "lost" as the description, ends the
    // description with the empty line and confirms again. gpg writes the result armored, hence the
    // --dearmor below.
    auto res = qel_test::run(argv, qel_test::to_bytes("y\n1\nlost\n\ny\n"), {"TZ=UTC", "LC_ALL=C"});
    EXPECT_EQ(res.status, 0) << res.err;
    return home.gpg_ok({"--dearmor"}, res.out);
}

bytes
revocs_cert(const GnupgHome &home, const std::string &fpr)
{
    std::string text = qel_test::to_string(qel_test::read_file(home.file("openpgp-revocs.d/" + fpr + ".rev")));
    // gpg puts a colon in front of the armor header so that nobody imports it by accident.
    size_t pos = text.find(":-----BEGIN");
    EXPECT_NE(pos, std::string::npos);
    if (pos == std::string::npos) {
        return {};
    }
    // Starting at pos + 1 drops the colon, which leaves a regular armor header that --dearmor
    // accepts.
    return home.gpg_ok({"--dearmor"}, qel_test::to_bytes(text.substr(pos + 1)));
}

bytes
export_pub(const GnupgHome &home, const std::string &keyspec)
{
    return home.gpg_ok({"--export", keyspec});
}

bytes
export_sec(const GnupgHome &home, const std::string &keyspec)
{
    return home.gpg_ok({"--export-secret-keys", keyspec});
}

std::vector<ListedKey>
list_keys(const GnupgHome &home, uint64_t when)
{
    // Without the "!" the clock starts at `when` and runs on. The exit status is not checked here:
    // a run that prints nothing gives an empty list.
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
        // Field 6 holds the expiry in seconds since the epoch and is empty for a key that does not
        // expire, which becomes 0.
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
            // `last_sub` is true only once a subkey has been pushed onto the current key, so
            // subs.back() exists here.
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

// Compares the full fingerprint, case included. The pointer refers into `keys`, so the caller must
// keep that vector alive and unchanged while using it.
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

} // namespace k3_gpg
