/*
 * Parses the signature packets in gpg's packet listing into structs, and drives gpg to build a
 * keyring whose signatures carry known subpackets. list_sig_packets walks the listing and hands
 * subpacket lines to parse_sub; gpg_period turns the durations in their text into seconds.
 * make_sig_fixture works in one GnuPG home under faked times that do not run backwards, since
 * later steps build on the keys earlier ones left there. The exports come last so that they
 * contain the results of all steps.
 */
#include "support/ffi_signature_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/gnupg_keys.h"

namespace qel_test {

const ListedSigPacket::Sub *
ListedSigPacket::find(int type, bool hashed_only) const
{
    // The scan follows listing order, so the first match wins when a type occurs twice. The
    // returned pointer refers into subs and must not outlive the packet.
    for (const auto &sub : subs) {
        if (sub.type == type && (sub.hashed || !hashed_only)) {
            return &sub;
        }
    }
    return nullptr;
}

namespace {

bool
starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The number after `key` in `line` (decimal, or hex after "0x"); -1 when `key` is missing.
long long
number_after(const std::string &line, const std::string &key)
{
    size_t pos = line.find(key);
    if (pos == std::string::npos) {
        return -1;
    }
    // Base 0 lets one helper read both forms: "sigclass 0x13" gives 19, and "created 1700000100,
    // md5len 0" stops at the comma.
    return std::strtoll(line.c_str() + pos + key.size(), nullptr, 0);
}

// "critical hashed subpkt 3 len 4 (sig expires after 1d0h0m)"
ListedSigPacket::Sub
parse_sub(std::string line)
{
    // The prefixes are cut off in the order gpg prints them, critical before hashed, and the erase
    // counts are their lengths. The line quoted above gives type 3, len 4 and the text "sig
    // expires after 1d0h0m" with both flags set.
    ListedSigPacket::Sub sub;
    if (starts_with(line, "critical ")) {
        sub.critical = true;
        line.erase(0, 9);
    }
    if (starts_with(line, "hashed ")) {
        sub.hashed = true;
        line.erase(0, 7);
    }
    sub.type = static_cast<int>(number_after(line, "subpkt "));
    sub.len = static_cast<size_t>(number_after(line, " len "));
    size_t open = line.find('(');
    // Searching from the right keeps parentheses inside the description as part of the text.
    size_t close = line.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        sub.text = line.substr(open + 1, close - open - 1);
    }
    return sub;
}

// `args` run with the clock at `when` and the answers on the command descriptor, as gpg takes
// interactive commands only there.
void
gpg_commands(const GnupgHome &home, uint64_t when, std::vector<std::string> args,
             const std::string &answers)
{
    // The exclamation mark freezes gpg's clock at that second, so creation times are exact however
    // long the run takes.
    std::vector<std::string> argv = {"gpg", "--homedir", home.path(), "--no-tty",
                                     "--yes", "--pinentry-mode", "loopback",
                                     "--passphrase", home.passphrase, "--command-fd", "0",
                                     "--faked-system-time", std::to_string(when) + "!"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult res = run(argv, to_bytes(answers), {"TZ=UTC", "LC_ALL=C"});
    EXPECT_EQ(res.status, 0) << args.back() << ": " << res.err;
}

std::string
first_fpr(const GnupgHome &home, const std::string &spec)
{
    auto fps = home.fingerprints(spec);
    EXPECT_FALSE(fps.empty()) << spec;
    return fps.empty() ? "" : fps.front();
}

} // namespace

std::vector<ListedSigPacket>
list_sig_packets(const GnupgHome &home, const bytes &data)
{
    std::vector<ListedSigPacket> sigs;
    std::istringstream           in(to_string(home.gpg_ok({"--list-packets"}, data)));
    std::string                  line;
    // The packet being filled, null outside a signature packet. It stays valid because sigs grows
    // only in the branch that sets it anew.
    ListedSigPacket *            cur = nullptr;
    while (std::getline(in, line)) {
        if (starts_with(line, ":signature packet:")) {
            sigs.emplace_back();
            cur = &sigs.back();
            cur->algo = static_cast<int>(number_after(line, "algo "));
            size_t pos = line.find("keyid ");
            cur->keyid = pos == std::string::npos ? "" : line.substr(pos + 6);
            cur->listing = line + "\n";
            continue;
        }
        // A line without a leading tab ends the packet, so indented lines of other packet kinds
        // are not added to the previous signature.
        if (line.empty() || line[0] != '\t') {
            cur = nullptr;
            continue;
        }
        if (!cur) {
            continue;
        }
        cur->listing += line + "\n";
        std::string body = line.substr(1);
        if (starts_with(body, "version ")) {
            cur->version = static_cast<int>(number_after(body, "version "));
            cur->created = static_cast<uint64_t>(number_after(body, "created "));
            cur->sigclass = static_cast<int>(number_after(body, "sigclass "));
        } else if (starts_with(body, "digest algo ")) {
            cur->digest = static_cast<int>(number_after(body, "digest algo "));
        } else if (body.find("subpkt ") != std::string::npos && body.find(" len ") != std::string::npos) {
            cur->subs.push_back(parse_sub(body));
        }
    }
    return sigs;
}

uint64_t
gpg_period(const std::string &text)
{
    // Digits collect in num until a unit letter adds them to total and num restarts. For
    // "2y0d0h0m" that is 2 * 365 * 86400 = 63072000. Digits with no unit after them are dropped.
    uint64_t total = 0;
    uint64_t num = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            num = num * 10 + static_cast<uint64_t>(c - '0');
            continue;
        }
        switch (c) {
        case 'y':
            total += num * 365 * 86400;
            break;
        case 'd':
            total += num * 86400;
            break;
        case 'h':
            total += num * 3600;
            break;
        case 'm':
            total += num * 60;
            break;
        case 's':
            total += num;
            break;
        default:
            break;
        }
        num = 0;
    }
    return total;
}

SigFixture
make_sig_fixture(GnupgHome &home)
{
    // Emptied before the first key is made, because gpg_commands passes it on and the revocation
    // run below supplies an empty one.
    home.passphrase = "";
    const uint64_t T0 = SIG_FIXTURE_T0;
    SigFixture     f;
    gpg_at(home, T0, {"--quick-gen-key", "Alice <alice@example.org>", "rsa2048", "default", "never"});
    gpg_at(home, T0, {"--quick-gen-key", "Bob <bob@example.org>", "ed25519", "sign", "never"});
    gpg_at(home, T0, {"--quick-gen-key", "Carol <carol@example.org>", "ed25519", "cert", "never"});
    gpg_at(home, T0, {"--quick-gen-key", "Dave <dave@example.org>", "ed25519", "sign", "2y"});
    f.alice = first_fpr(home, "<alice@example.org>");
    f.bob = first_fpr(home, "<bob@example.org>");
    f.carol = first_fpr(home, "<carol@example.org>");
    f.dave = first_fpr(home, "<dave@example.org>");
    gpg_at(home, T0, {"--quick-add-key", f.bob, "cv25519", "encr", "never"});
    f.erin = gen_ed25519(home, T0, "Erin", "erin@example.org", f.bob);

    f.bob_cert_created = T0 + 100;
    f.bob_cert_lifetime = 86400;
    gpg_at(home, f.bob_cert_created,
           {"-u", f.bob, "--default-cert-expire", "1d", "--quick-sign-key", f.alice});

    f.alice_revoked_uid = "Alice Work <alice@work.example>";
    gpg_at(home, T0 + 200, {"--quick-add-uid", f.alice, f.alice_revoked_uid});
    gpg_at(home, T0 + 300, {"--quick-revoke-uid", f.alice, f.alice_revoked_uid});
    gpg_commands(home, T0 + 400, {"--edit-key", f.alice},
                 "uid 1\nkeyserver hkps://keys.example.org\ny\nsave\n");
    gpg_at(home, T0 + 450, {"--quick-set-primary-uid", f.alice, "Alice <alice@example.org>"});
    // A trust signature of depth 1 and marginal trust (60).
    gpg_commands(home, T0 + 500, {"-u", f.carol, "--edit-key", f.alice},
                 "uid 1\ntsign\n1\n1\n\ny\nsave\n");

    // Reason 1 of gpg's menu: the key has been compromised.
    std::vector<std::string> argv = {"gpg", "--homedir", home.path(), "--no-tty", "--yes",
                                     "--pinentry-mode", "loopback", "--passphrase", "",
                                     "--command-fd", "0", "--faked-system-time",
                                     std::to_string(T0 + 600) + "!", "-a", "--gen-revoke", f.dave};
    // Run directly because gpg_commands does not hand back the output, which here is the
    // revocation certificate. The answers confirm, pick the reason, give one line of description,
    // close it with an empty line and confirm again. Dave becomes revoked in this home through the
    // import that follows.
    RunResult rev = run(argv, to_bytes("y\n1\nlost key\n\ny\n"), {"TZ=UTC", "LC_ALL=C"});
    EXPECT_EQ(rev.status, 0) << rev.err;
    home.gpg_ok({"--import"}, rev.out);

    f.pub_all = home.gpg_ok({"--export"});
    f.pub_alice = home.gpg_ok({"--export", f.alice});
    f.sec_all = home.gpg_ok({"--export-secret-keys"});
    return f;
}

} // namespace qel_test
