/*
 * Makes key fixtures with gpg for tests that need either one key pair, a key or revocation dated
 * at a chosen time, or a home holding many algorithms. Each function works on the caller's
 * GnupgHome and leaves its keys there, so later calls can refer to them by fingerprint. Generation
 * comes first; subkeys, extra user IDs, certifications, revocations and exports all need the key
 * to exist in that home.
 */
#include "gnupg_keys.h"

#include <gtest/gtest.h>

namespace qel_test {

void
make_sign_and_encrypt_keys(GnupgHome &          home,
                           const std::string &  uid,
                           const std::string &  primary,
                           const std::string &  subkey,
                           std::string &        fpr,
                           std::vector<Packet> &keys)
{
    // This stays in effect after the return, so later gpg calls on this home use the empty
    // passphrase as well.
    home.passphrase = "";
    fpr = home.gen_key(uid, primary, "sign", "never");
    // A fatal assertion only leaves this function, so the subkey and export steps are skipped but
    // the caller runs on unless it checks.
    ASSERT_FALSE(fpr.empty());
    home.gpg_ok({"--quick-add-key", fpr, subkey, "encr", "never"});
    keys = key_packets(home.gpg_ok({"--export-secret-keys", fpr}));
    // One primary and one subkey are expected; any other count means the export did not contain
    // just the pair made above.
    ASSERT_EQ(keys.size(), 2u);
}

bytes
gpg_at(const GnupgHome &home, uint64_t when, std::vector<std::string> args)
{
    // `args` is taken by value, so the clock option can be put in front without touching the
    // caller's vector.
    args.insert(args.begin(), {"--faked-system-time", std::to_string(when) + "!"});
    return home.gpg_ok(args);
}

std::string
gen_ed25519(const GnupgHome &home, uint64_t when, const std::string &name,
            const std::string &email, const std::string &revoker)
{
    std::string params = "Key-Type: eddsa\nKey-Curve: ed25519\nKey-Usage: cert,sign\n"
                         "Name-Real: " + name + "\nName-Email: " + email +
                         "\nExpire-Date: 0\n%no-protection\n";
    if (!revoker.empty()) {
        // The line is added only for a given revoker, and it has to come before %commit, which
        // starts the generation.
        params += "Revoker: 22:" + revoker + "\n";
    }
    params += "%commit\n";
    std::string file = home.file("params-" + email);
    // The parameter file is named after the address and stays in the home, so a second key with
    // the same address overwrites it.
    write_file(file, params);
    gpg_at(home, when, {"--gen-key", file});
    auto fps = home.fingerprints("<" + email + ">");
    return fps.empty() ? "" : fps.front();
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
    // run() is called directly because home.gpg() would add --batch. The input answers gpg's
    // prompts in sequence, and the empty line ends the description "lost".
    auto res = run(argv, to_bytes("y\n1\nlost\n\ny\n"), {"TZ=UTC", "LC_ALL=C"});
    EXPECT_EQ(res.status, 0) << res.err;
    return home.gpg_ok({"--dearmor"}, res.out);
}

bytes
revocs_cert(const GnupgHome &home, const std::string &fpr)
{
    std::string text = to_string(read_file(home.file("openpgp-revocs.d/" + fpr + ".rev")));
    // gpg puts a colon in front of the armor header so that nobody imports it by accident.
    size_t pos = text.find(":-----BEGIN");
    EXPECT_NE(pos, std::string::npos);
    // EXPECT does not stop the function, so this return keeps npos out of the substr below.
    if (pos == std::string::npos) {
        return {};
    }
    return home.gpg_ok({"--dearmor"}, to_bytes(text.substr(pos + 1)));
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

EveryKind
make_every_kind(GnupgHome &home)
{
    EveryKind                                              made;
    // The order matters: entries 0, 2 and 3 are picked by index below as certifier, two-user-ID
    // key and revoked key. Insert new kinds after those or adjust the indices.
    const std::vector<std::pair<std::string, std::string>> kinds = {
      {"rsa2048", "rsa2048"},
      {"dsa2048", "elg2048"},
      {"ed25519", "cv25519"},
      {"nistp256", "nistp256"},
      {"nistp384", "nistp384"},
      {"nistp521", "nistp521"},
      {"brainpoolP256r1", "brainpoolP256r1"},
      {"secp256k1", "secp256k1"},
    };
    for (const auto &kind : kinds) {
        std::string uid = "Made " + kind.first + " <" + kind.first + "@example.org>";
        std::string fpr = home.gen_key(uid, kind.first, "sign", "never");
        EXPECT_FALSE(fpr.empty()) << kind.first;
        if (fpr.empty()) {
            // Stops before the indexed accesses below, which need at least four fingerprints. The
            // caller then gets the keys made so far, with the three role fields empty.
            return made;
        }
        home.gpg_ok({"--quick-add-key", fpr, kind.second, "encr", "never"});
        made.fprs.push_back(fpr);
        made.algos.push_back(kind.first);
    }
    made.certifier = made.fprs[0];
    made.with_two_uids = made.fprs[2];
    made.revoked = made.fprs[3];
    // The second user ID is added before the signing, so the certification that follows covers it
    // too.
    home.gpg_ok({"--quick-add-uid", made.with_two_uids, "Second ed25519 <second@example.org>"});
    home.gpg_ok({"--default-key", made.certifier, "--quick-sign-key", made.with_two_uids});
    // gpg stored this certificate when it generated the key; importing it into the same home is
    // what turns the key into a revoked one.
    home.gpg_ok({"--import"}, revocs_cert(home, made.revoked));
    return made;
}

} // namespace qel_test
