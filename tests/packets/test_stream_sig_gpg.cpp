// Signature packets against GnuPG: every signature that gpg makes here (certifications of each
// level, local and trust signatures, subkey bindings with embedded primary-key bindings, direct-key
// and revocation signatures, data signatures with notations and URLs) parses into the expected
// fields and writes back byte for byte; what we write, gpg imports and verifies.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/sig_subpacket.h"
#include "packets/sig_test_util.h"
#include "packets/stream-sig.h"
#include "support/gnupg_home.h"

using namespace sig_test;
using pgp::pkt::Signature;
using qel_test::FramedPacket;
using qel_test::framed_packets;
using qel_test::GnupgHome;
using qel_test::to_bytes;
using qel_test::to_string;
namespace sigsub = pgp::pkt::sigsub;

namespace {

// An OpenPGP v4 key ID is the last eight bytes of the 20-byte fingerprint, so bytes 12 to 19 are
// copied. The hex string must decode to at least eight bytes, or the start iterator falls before
// the buffer.
pgp::KeyID
keyid_of(const std::string &fpr)
{
    bytes      fp = qel_test::unhex(fpr);
    pgp::KeyID id{};
    std::copy(fp.end() - 8, fp.end(), id.begin());
    return id;
}

// Uses EXPECT, not ASSERT, because ASSERT can't return from a function that returns a value. After
// a failed parse the test is marked failed but carries on with whatever sig holds.
Signature
parsed(const bytes &body)
{
    Signature sig;
    EXPECT_EQ(parse_body(sig, body), QEL_SUCCESS);
    return sig;
}

// One signature packet of an export with the user ID it follows ("" for key-level ones).
struct SigEntry {
    std::string uid;
    FramedPacket pkt;
};

// Relies on export order: a signature follows the key, user ID or subkey it belongs to. For key,
// sig, user ID A, sig, subkey, sig the entries carry "", "A" and "". A detached signature has
// nothing before it, so its uid is empty.
std::vector<SigEntry>
signatures_of(const bytes &data)
{
    std::vector<SigEntry> out;
    std::string           uid;
    for (auto &pkt : framed_packets(data)) {
        if (pkt.tag == PGP_PKT_USER_ID) {
            uid = to_string(pkt.body);
        } else if ((pkt.tag == PGP_PKT_PUBLIC_KEY) || (pkt.tag == PGP_PKT_PUBLIC_SUBKEY)) {
            // Without this reset a subkey's binding signature would be filed under the last user
            // ID of the primary key.
            uid.clear();
        } else if (pkt.tag == PGP_PKT_SIGNATURE) {
            out.push_back({uid, pkt});
        }
    }
    return out;
}

// The armored block of a revocation certificate file, whose BEGIN line gpg prefixes with ':'.
bytes
revocation_block(const std::string &path)
{
    std::string text = to_string(qel_test::read_file(path));
    // The leading colon stops the file from being imported by accident, so the block is taken from
    // one character later. If the marker is missing, npos + 1 wraps to 0 and the whole text is
    // returned, with the failure already recorded.
    size_t      pos = text.find(":-----BEGIN");
    EXPECT_NE(pos, std::string::npos);
    return to_bytes(text.substr(pos + 1));
}

// Colon-listing lines that start with `kind`, split into fields.
std::vector<std::vector<std::string>>
colon_lines(const std::string &text, const std::string &kind)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream                    in(text);
    std::string                           line;
    while (std::getline(in, line)) {
        // rfind with position 0 is a prefix test. The added colon makes the whole record type
        // match, so "sig" can't pick up a longer type that begins the same way.
        if (line.rfind(kind + ":", 0) != 0) {
            continue;
        }
        std::vector<std::string> fields;
        std::stringstream        ls(line);
        std::string              field;
        // Empty fields between colons are kept, so the indexes stay aligned with gpg's columns:
        // field 0 is the record type, field 1 the validity or check result. An empty field after
        // the last colon is dropped.
        while (std::getline(ls, field, ':')) {
            fields.push_back(field);
        }
        out.push_back(fields);
    }
    return out;
}

// Makes the keys and signatures once for the whole suite, since each step runs gpg, and keeps the
// exported bytes in statics that the tests parse into their own Signature objects. Tests that need
// gpg to import something use a fresh home, so this keyring keeps the state set up here.
class SigGpg : public testing::Test {
  protected:
    // Owned by the suite. It stays null when gpg is missing, and SetUp takes that as the signal to
    // skip.
    static GnupgHome * home;
    // Hex fingerprints; bob_sub is the fingerprint of Bob's signing subkey, the others are those
    // of primary keys.
    static std::string alice, bob, bob_sub, carol;
    static bytes       keys;     // the three keys with local signatures
    static bytes       data;     // signed text
    static bytes       data_sig; // Alice's detached signature with notations and URLs
    static bytes       text_sig; // Bob's detached text signature
    static bytes       revcert;  // Alice's revocation certificate, armored

    static void
    SetUpTestSuite()
    {
        if (!qel_test::have_gpg()) {
            return;
        }
        home = new GnupgHome();
        bob = home->gen_key("Bob <bob@example.org>", "ed25519");
        ASSERT_FALSE(bob.empty());
        // A subkey that can sign must certify its primary key in return, which is what yields the
        // embedded 0x19 signature. The one-year lifetime supplies the key expiration that the
        // binding test checks.
        home->gpg_ok({"--quick-add-key", bob, "ed25519", "sign", "1y"});
        auto bob_fps = home->fingerprints(bob);
        ASSERT_EQ(bob_fps.size(), 2u);
        // The primary key's fingerprint comes first in the list, the subkey's second.
        bob_sub = bob_fps[1];

        alice = home->gen_key("Alice <alice@example.org>", "rsa2048");
        ASSERT_FALSE(alice.empty());
        // Levels 0 to 3 become certification types 0x10 to 0x13. The level is also stored in a
        // notation, so a test can compare the two within one signature: level 2 gives type 0x12
        // and the value "2".
        for (int level = 0; level < 4; level++) {
            std::string uid = "Alice " + std::to_string(level) + " <alice" +
                              std::to_string(level) + "@example.org>";
            home->gpg_ok({"--quick-add-uid", alice, uid});
            home->gpg_ok({"-u", bob, "--default-cert-level", std::to_string(level),
                          "--cert-notation", "level@example.org=" + std::to_string(level),
                          "--cert-policy-url", "https://example.org/cert-policy",
                          "--quick-sign-key", alice, uid});
        }
        // Placed on the user ID the loop leaves alone, so it can be told from the exportable
        // certifications by user ID.
        home->gpg_ok({"-u", bob, "--quick-lsign-key", alice, "Alice <alice@example.org>"});
        // Runs after Bob has certified this user ID, so the export holds both his 0x13
        // certification and Alice's revocation of her own binding.
        home->gpg_ok({"--quick-revoke-uid", alice, "Alice 3 <alice3@example.org>"});
        home->gpg_ok({"--quick-set-primary-uid", alice, "Alice 0 <alice0@example.org>"});

        carol = home->gen_key("Carol <carol@example.org>", "ed25519", "sign");
        ASSERT_FALSE(carol.empty());
        // The lines answer gpg's prompts in order: the command, the revoker's fingerprint, the
        // confirmation, then save. The result is a direct-key signature by Carol that names Bob.
        home->gpg_ok({"--command-fd", "0", "--edit-key", carol},
                     to_bytes("addrevoker\n" + bob + "\ny\nsave\n"));
        // The answers to tsign are 2 for full trust, 1 for the depth and then the domain limit.
        // They come back as trust amount 120, trust level 1 and a regular expression subpacket.
        home->gpg_ok({"--command-fd", "0", "-u", bob, "--edit-key", carol},
                     to_bytes("tsign\n2\n1\nexample.org\nsave\n"));
        // Makes a non-revocable certification, the source of the Revocable subpacket with value
        // false.
        home->gpg_ok({"--command-fd", "0", "-u", alice, "--edit-key", carol},
                     to_bytes("nrsign\nsave\n"));

        // gpg leaves local signatures out of an export by default, so without this option Bob's
        // lsign certification would be absent.
        keys = home->gpg_ok({"--export-options", "export-local-sigs", "--export", alice, bob, carol});

        data = to_bytes("signed data\nsecond line\n");
        qel_test::write_file(home->file("data"), data);
        // Each option ends up as a subpacket that the data signature test reads back. The "!"
        // before a notation name marks it critical and isn't part of the name; --sender fills the
        // signer's user ID, and 1d becomes 86400 seconds.
        home->gpg_ok({"-u", alice, "--sender", "alice@example.org", "--default-sig-expire", "1d",
                      "--sig-notation", "name@example.org=value", "--sig-notation",
                      "!critical@example.org=yes", "--sig-policy-url", "https://example.org/policy",
                      "--sig-keyserver-url", "hkps://keys.example.org", "-b", "-o",
                      home->file("data.sig"), home->file("data")});
        data_sig = qel_test::read_file(home->file("data.sig"));
        // Bob is named by his primary key, but gpg signs with his signing subkey. Text mode gives
        // signature type 0x01 where the one above is 0x00.
        home->gpg_ok({"-u", bob, "--textmode", "-b", "-o", home->file("text.sig"),
                      home->file("data")});
        text_sig = qel_test::read_file(home->file("text.sig"));
        // gpg writes this certificate itself when it generates the key, so no command is needed to
        // make it.
        revcert = revocation_block(home->file("openpgp-revocs.d/" + alice + ".rev"));
    }

    static void
    TearDownTestSuite()
    {
        delete home;
        home = nullptr;
    }

    void
    SetUp() override
    {
        // The skip has to happen here, per test: SetUpTestSuite just returns early when gpg is
        // missing.
        if (!home) {
            GTEST_SKIP() << "gpg is not installed";
        }
    }

    // Every signature packet gpg produced in the fixture.
    static std::vector<SigEntry>
    all_signatures()
    {
        auto sigs = signatures_of(keys);
        for (const bytes *extra : {&data_sig, &text_sig, &revcert}) {
            for (auto &e : signatures_of(*extra)) {
                sigs.push_back(e);
            }
        }
        return sigs;
    }

    // A fresh home with the three public keys imported from `blob`.
    static std::unique_ptr<GnupgHome>
    import_home(const bytes &blob)
    {
        auto fresh = std::make_unique<GnupgHome>();
        qel_test::write_file(fresh->file("import.gpg"), blob);
        // Import drops local signatures unless told otherwise, which would make the count of
        // checked signatures fall short.
        fresh->gpg_ok({"--import-options", "import-local-sigs", "--import", fresh->file("import.gpg")});
        return fresh;
    }
};

GnupgHome * SigGpg::home = nullptr;
std::string SigGpg::alice, SigGpg::bob, SigGpg::bob_sub, SigGpg::carol;
bytes       SigGpg::keys, SigGpg::data, SigGpg::data_sig, SigGpg::text_sig, SigGpg::revcert;

} // namespace

// Checks the round trip at three levels: the body as parsed, the hashed area rebuilt from the
// subpacket list, and a full packet with a new header parsed again. The type sets gathered on the
// way prove that the fixture really covers the intended variety.
TEST_F(SigGpg, EverySignatureRoundTrips)
{
    std::set<int> types, subtypes;
    for (auto &e : all_signatures()) {
        SCOPED_TRACE(e.uid);
        Signature sig;
        ASSERT_EQ(parse_body(sig, e.pkt.body), QEL_SUCCESS);
        types.insert(sig.type);
        for (auto &sub : sig.subpkts) {
            subtypes.insert(sub->raw_type());
            // The primary-key binding, type 0x19, appears only inside the subkey binding, so the
            // embedded signature's type has to be collected here for the final set to match.
            if (sub->type() == sigsub::Type::EmbeddedSignature) {
                auto es = static_cast<const sigsub::EmbeddedSignature &>(*sub).signature();
                ASSERT_NE(es, nullptr);
                types.insert(es->type);
            }
        }
        EXPECT_EQ(sig.write(false), e.pkt.body);
        // gpg uses the shortest length forms, so rebuilding the hashed area changes nothing.
        bytes hashed = sig.hashed_data;
        // This overwrites hashed_data, hence the copy taken first. The hashed area is covered by
        // the signature, so even a changed length encoding would invalidate it.
        sig.fill_hashed_data();
        EXPECT_EQ(sig.hashed_data, hashed);
        // Written with our own header, the packet reads back the same.
        bytes     pkt = sig.write(true);
        Signature again;
        pgp_source_t src{};
        ASSERT_EQ(init_mem_src(&src, pkt.data(), pkt.size(), false), QEL_SUCCESS);
        EXPECT_EQ(again.parse(src), QEL_SUCCESS);
        src.close();
        EXPECT_EQ(again.write(false), e.pkt.body);
        EXPECT_EQ(again.get_id(), sig.get_id());
        EXPECT_TRUE(sig.has_keyid());
    }
    // 0x00 and 0x01 come from the detached signatures, 0x10 to 0x13 from certifications, 0x18 and
    // 0x19 from Bob's subkey, 0x1F from Carol's revoker, 0x20 from the revocation certificate and
    // 0x30 from the revoked user ID. A change to the fixture's signatures must be matched here.
    EXPECT_EQ(types, (std::set<int>{0x00, 0x01, 0x10, 0x11, 0x12, 0x13, 0x18, 0x19, 0x1F, 0x20,
                                   0x30}));
    // These types must be present but others may be too, so further subpackets that gpg adds don't
    // fail the test.
    for (int t : {2, 3, 4, 5, 6, 7, 9, 11, 12, 16, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 32,
                  33}) {
        EXPECT_TRUE(subtypes.count(t)) << "no subpacket of type " << t;
    }
}

TEST_F(SigGpg, CertificationsAndLocalSignature)
{
    const pgp::KeyID bob_id = keyid_of(bob), alice_id = keyid_of(alice);
    std::map<std::string, int> certs;
    // The flags show that each kind of signature was met; otherwise checks inside the branches
    // could pass by never running.
    bool                       local = false, primary = false, revoked = false;
    for (auto &e : signatures_of(keys)) {
        Signature sig = parsed(e.pkt.body);
        // Bob's key also made his own self-signatures and the trust signature on Carol. The user
        // ID prefix leaves those out.
        if ((sig.keyid() == bob_id) && (sig.type >= 0x10) && (sig.type <= 0x13) &&
            e.uid.rfind("Alice", 0) == 0) {
            EXPECT_EQ(sig.keyfp().vec(), qel_test::unhex(bob));
            EXPECT_EQ(sig.palg, PGP_PKA_EDDSA);
            // The local certification was made without notation or policy URL, so it is checked on
            // its own and left out of the map before those lookups.
            if (e.uid == "Alice <alice@example.org>") {
                // A dynamic_cast of a null pointer gives null, so the one ASSERT catches both an
                // absent subpacket and one of the wrong class.
                auto exp = dynamic_cast<const sigsub::ExportableCert *>(
                    sig.get_subpkt(sigsub::Type::ExportableCert, true));
                ASSERT_NE(exp, nullptr);
                EXPECT_FALSE(exp->value());
                local = true;
                continue;
            }
            certs[e.uid] = sig.type;
            auto n = dynamic_cast<const sigsub::NotationData *>(
                sig.get_subpkt(sigsub::Type::NotationData, true));
            ASSERT_NE(n, nullptr);
            EXPECT_EQ(n->name(), "level@example.org");
            EXPECT_TRUE(n->human_readable());
            // The value is the level as a text digit: type 0x13 minus 0x10 is 3, so the bytes must
            // be "3".
            EXPECT_EQ(n->value(), to_bytes(std::to_string(sig.type - 0x10)));
            auto p = dynamic_cast<const sigsub::PolicyURI *>(
                sig.get_subpkt(sigsub::Type::PolicyURI, true));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->str(), "https://example.org/cert-policy");
        }
        // Alice's other self-signatures are positive certifications as well; the primary flag must
        // appear on none but the user ID chosen in the fixture.
        if ((sig.keyid() == alice_id) && (sig.type == PGP_CERT_POSITIVE) && sig.primary_uid()) {
            EXPECT_EQ(e.uid, "Alice 0 <alice0@example.org>");
            primary = true;
        }
        if (sig.type == PGP_SIG_REV_CERT) {
            EXPECT_EQ(e.uid, "Alice 3 <alice3@example.org>");
            EXPECT_EQ(sig.keyid(), alice_id);
            EXPECT_TRUE(sig.has_revocation_reason());
            EXPECT_EQ(sig.revocation_code(), PGP_REVOCATION_NO_LONGER_VALID);
            revoked = true;
        }
    }
    // Comparing the whole map also catches a missing certification or one filed under the wrong
    // user ID.
    EXPECT_EQ(certs, (std::map<std::string, int>{{"Alice 0 <alice0@example.org>", 0x10},
                                                 {"Alice 1 <alice1@example.org>", 0x11},
                                                 {"Alice 2 <alice2@example.org>", 0x12},
                                                 {"Alice 3 <alice3@example.org>", 0x13}}));
    EXPECT_TRUE(local);
    EXPECT_TRUE(primary);
    EXPECT_TRUE(revoked);
}

TEST_F(SigGpg, SubkeyBindingWithEmbeddedPrimaryBinding)
{
    int found = 0;
    for (auto &e : signatures_of(keys)) {
        Signature sig = parsed(e.pkt.body);
        if (sig.type != PGP_SIG_SUBKEY) {
            continue;
        }
        found++;
        EXPECT_EQ(sig.keyid(), keyid_of(bob));
        EXPECT_EQ(sig.key_flags(), PGP_KF_SIGN);
        // One year of lifetime, give or take the day gpg counts.
        EXPECT_GE(sig.key_expiration(), 365u * 86400);
        EXPECT_LE(sig.key_expiration(), 367u * 86400);
        // The false asks for the unhashed area, where gpg puts the embedded signature. It carries
        // its own signature, so it needs no cover from the outer one.
        auto es = dynamic_cast<const sigsub::EmbeddedSignature *>(
            sig.get_subpkt(sigsub::Type::EmbeddedSignature, false));
        ASSERT_NE(es, nullptr);
        EXPECT_FALSE(es->hashed());
        const Signature *inner = es->signature();
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(inner->type, PGP_SIG_PRIMARY);
        // The inner signature is issued by the subkey over the primary key, the reverse of the
        // outer binding, so its issuer is bob_sub and not bob.
        EXPECT_EQ(inner->keyid(), keyid_of(bob_sub));
        EXPECT_EQ(inner->keyfp().vec(), qel_test::unhex(bob_sub));
        EXPECT_EQ(inner->creation(), sig.creation());
        // The embedded signature written on its own is the subpacket's body.
        EXPECT_EQ(inner->write(false), es->data());

        // Set into a new binding, the copy writes the same body.
        Signature rebuilt = sig;
        // The work is done on a copy, and inner belongs to sig, so it remains valid once the
        // subpacket is removed here. The byte comparison below holds only if set_embedded_sig puts
        // the new subpacket in the same area and position.
        rebuilt.remove_subpkt(rebuilt.find_subpkt(sigsub::Type::EmbeddedSignature, false));
        rebuilt.set_embedded_sig(*inner);
        EXPECT_EQ(rebuilt.write(false), e.pkt.body);
    }
    // Only Bob has a subkey, so exactly one binding is expected; zero would mean the loop checked
    // nothing.
    EXPECT_EQ(found, 1);
}

TEST_F(SigGpg, DirectKeyTrustAndNonRevocable)
{
    bool direct = false, trust = false, nonrev = false;
    for (auto &e : signatures_of(keys)) {
        Signature sig = parsed(e.pkt.body);
        if (sig.type == PGP_SIG_DIRECT) {
            // A direct-key signature follows the primary key packet before any user ID, so
            // signatures_of gives it an empty uid.
            EXPECT_EQ(e.uid, "");
            EXPECT_EQ(sig.keyid(), keyid_of(carol));
            EXPECT_TRUE(sig.has_revoker());
            EXPECT_EQ(sig.revoker().vec(), qel_test::unhex(bob));
            auto rk = dynamic_cast<const sigsub::RevocationKey *>(
                sig.get_subpkt(sigsub::Type::RevocationKey, true));
            ASSERT_NE(rk, nullptr);
            // OpenPGP requires the 0x80 bit in the class. The 0x40 bit, which marks a sensitive
            // revoker, must be clear here.
            EXPECT_EQ(rk->rev_class(), 0x80);
            EXPECT_EQ(rk->alg(), PGP_PKA_EDDSA);
            direct = true;
        }
        // A level of zero serves as "no trust subpacket", so ordinary signatures pass by this
        // branch.
        if (sig.trust_level()) {
            EXPECT_EQ(sig.keyid(), keyid_of(bob));
            EXPECT_EQ(sig.trust_level(), 1);
            EXPECT_EQ(sig.trust_amount(), 120);
            auto re = sig.get_subpkt(sigsub::Type::RegExp, true);
            ASSERT_NE(re, nullptr);
            EXPECT_TRUE(re->critical());
            // gpg turns the domain into this expression and stores a closing NUL. The text has 24
            // characters, and the explicit length of 25 keeps the NUL, at which the string
            // constructor would otherwise stop.
            EXPECT_EQ(static_cast<const sigsub::RegExp &>(*re).str(),
                      std::string("<[^>]+[@.]example\\.org>$\0", 25));
            trust = true;
        }
        auto rv = dynamic_cast<const sigsub::Revocable *>(
            sig.get_subpkt(sigsub::Type::Revocable, true));
        // rv is null for signatures without the subpacket. The issuer test confines the check to
        // Alice's nrsign certification, so a Revocable subpacket from another signer doesn't
        // matter.
        if (rv && (sig.keyid() == keyid_of(alice))) {
            EXPECT_FALSE(rv->value());
            EXPECT_EQ(e.uid, "Carol <carol@example.org>");
            nonrev = true;
        }
    }
    EXPECT_TRUE(direct);
    EXPECT_TRUE(trust);
    EXPECT_TRUE(nonrev);
}

TEST_F(SigGpg, DataSignatureSubpackets)
{
    auto sigs = signatures_of(data_sig);
    ASSERT_EQ(sigs.size(), 1u);
    Signature sig = parsed(sigs[0].pkt.body);
    EXPECT_EQ(sig.type, PGP_SIG_BINARY);
    EXPECT_EQ(sig.palg, PGP_PKA_RSA);
    EXPECT_EQ(sig.keyid(), keyid_of(alice));
    EXPECT_TRUE(sig.has_keyfp());
    EXPECT_EQ(sig.keyfp().vec(), qel_test::unhex(alice));
    // The expiration is counted in seconds from the creation time, not as a date: one day is
    // 86400.
    EXPECT_EQ(sig.expiration(), 86400u);
    EXPECT_TRUE(sig.get_subpkt(sigsub::Type::ExpirationTime, true)->critical());
    EXPECT_EQ(sig.key_server(), "hkps://keys.example.org");
    auto policy = dynamic_cast<const sigsub::PolicyURI *>(
        sig.get_subpkt(sigsub::Type::PolicyURI, true));
    ASSERT_NE(policy, nullptr);
    EXPECT_EQ(policy->str(), "https://example.org/policy");
    auto signer = dynamic_cast<const sigsub::SignersUserID *>(
        sig.get_subpkt(sigsub::Type::SignersUserID, true));
    ASSERT_NE(signer, nullptr);
    EXPECT_EQ(signer->str(), "alice@example.org");

    std::map<std::string, std::pair<std::string, bool>> notations;
    // skip is the number of matches to pass over, so each round finds the next notation. With two
    // notations, skip 0 and 1 give an index and skip 2 gives npos, which ends the loop.
    for (size_t skip = 0;; skip++) {
        size_t idx = sig.find_subpkt(sigsub::Type::NotationData, true, skip);
        if (idx == Signature::npos) {
            break;
        }
        auto &n = dynamic_cast<const sigsub::NotationData &>(sig.subpkts[idx]);
        EXPECT_TRUE(n.human_readable());
        notations[n.name()] = {to_string(n.value()), n.critical()};
    }
    // Shows that the "!" was turned into the critical flag: the name is stored without it, and the
    // other notation isn't critical.
    EXPECT_EQ(notations, (std::map<std::string, std::pair<std::string, bool>>{
                             {"name@example.org", {"value", false}},
                             {"critical@example.org", {"yes", true}}}));

    auto text = signatures_of(text_sig);
    ASSERT_EQ(text.size(), 1u);
    Signature tsig = parsed(text[0].pkt.body);
    EXPECT_EQ(tsig.type, PGP_SIG_TEXT);
    // The issuer is the subkey, although the fixture asked gpg to sign with Bob's primary
    // fingerprint.
    EXPECT_EQ(tsig.keyid(), keyid_of(bob_sub));

    auto rev = signatures_of(revcert);
    ASSERT_EQ(rev.size(), 1u);
    Signature rsig = parsed(rev[0].pkt.body);
    EXPECT_EQ(rsig.type, PGP_SIG_REV_KEY);
    EXPECT_EQ(rsig.keyid(), keyid_of(alice));
    EXPECT_TRUE(rsig.has_revocation_reason());
}

// What we write, gpg takes: the keys with every signature rewritten (new-format headers, the
// unhashed areas rebuilt from the lists) import with all signatures good.
TEST_F(SigGpg, GnupgVerifiesRewrittenKeySignatures)
{
    bytes out;
    size_t sigcount = 0;
    for (auto &pkt : framed_packets(keys)) {
        if (pkt.tag != PGP_PKT_SIGNATURE) {
            // Keys and user IDs are copied unchanged and in order, since the signatures are
            // computed over them and belong to the packet they follow.
            out = cat(out, pkt.raw);
            continue;
        }
        Signature sig = parsed(pkt.body);
        // Move the issuer key ID behind an unknown unhashed subpacket: only the unhashed area
        // changes.
        pgp::KeyID id = sig.keyid();
        // The ID is read before its subpacket is removed and then set again, which appends it
        // after the added one. Issuer data in the unhashed area isn't signed, so moving it leaves
        // the signature valid.
        size_t     idx = sig.find_subpkt(sigsub::Type::IssuerKeyID, false);
        ASSERT_NE(idx, Signature::npos);
        sig.remove_subpkt(idx);
        sig.add_subpkt(sigsub::Raw::create(uint8_t(101), false, false), false);
        sig.set_keyid(id);
        bytes written = sig.write(true);
        // 0xC2 is the new-format marker 0xC0 combined with tag 2, a signature packet.
        EXPECT_EQ(written[0], 0xC2);
        EXPECT_NE(written, pkt.raw);
        out = cat(out, written);
        sigcount++;
    }
    auto        fresh = import_home(out);
    std::string listing = to_string(
        fresh->gpg_ok({"--with-colons", "--check-sigs", alice, bob, carol}));
    auto sigs = colon_lines(listing, "sig");
    auto revs = colon_lines(listing, "rev");
    // Revocations are listed as "rev" and other signatures as "sig", so both are added. An equal
    // total shows that the import dropped none of the rewritten packets.
    EXPECT_EQ(sigs.size() + revs.size(), sigcount) << listing;
    for (auto *lines : {&sigs, &revs}) {
        for (auto &f : *lines) {
            ASSERT_GT(f.size(), 1u);
            // "!" means that gpg checked the signature and found it good. All three signers' keys
            // are in this home, so no signature should go unchecked for want of a key.
            EXPECT_EQ(f[1], "!") << listing;
        }
    }
}

TEST_F(SigGpg, GnupgVerifiesRewrittenDataSignature)
{
    Signature sig = parsed(signatures_of(data_sig)[0].pkt.body);
    sig.set_keyid(sig.keyid());
    // Goes into the unhashed area and isn't critical, so gpg should ignore the unknown type and
    // still accept the signature.
    sig.add_subpkt(sigsub::Raw::create(uint8_t(100), false, false), false);
    bytes good = sig.write(true);

    // A flipped byte in a hashed notation value breaks it.
    Signature bad = sig;
    const std::string needle = "value";
    // Finds the text of the first notation's value. Flipping the lowest bit turns "v" (0x76) into
    // "w" (0x77): lengths stay the same and the packet still parses, so just the signature check
    // can fail. The edit reaches the output only if write() emits hashed_data as it stands.
    auto pos = std::search(bad.hashed_data.begin(), bad.hashed_data.end(), needle.begin(),
                           needle.end());
    ASSERT_NE(pos, bad.hashed_data.end());
    *pos ^= 0x01;

    struct VerifyCase {
        const char *name;
        bytes       sig;
        bool        good;
    };
    const std::vector<VerifyCase> cases = {
        {"rewritten", good, true},
        {"tampered hashed area", bad.write(true), false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel_test::write_file(home->file("check.sig"), c.sig);
        // gpg rejects a signature with a critical notation it doesn't know, so the name is
        // declared here; without that the rewritten signature would fail too.
        auto r = home->gpg({"--status-fd", "1", "--known-notation", "critical@example.org",
                            "--verify", home->file("check.sig"),
                            home->file("data")});
        // The exit status and the GOODSIG status line must agree, for the good case as well as the
        // tampered one.
        EXPECT_EQ(r.status == 0, c.good) << r.err;
        EXPECT_EQ(r.text().find("[GNUPG:] GOODSIG") != std::string::npos, c.good) << r.text();
    }

    // The rewritten revocation certificate revokes the key in a fresh home.
    Signature rsig = parsed(signatures_of(revcert)[0].pkt.body);
    // The key has to be in the fresh home first, because a revocation certificate is a lone
    // signature that gpg attaches to a key it already has.
    auto      fresh = import_home(home->gpg_ok({"--export", alice}));
    qel_test::write_file(fresh->file("rev.gpg"), rsig.write(true));
    fresh->gpg_ok({"--import", fresh->file("rev.gpg")});
    auto pubs = colon_lines(to_string(fresh->gpg_ok({"--with-colons", "--list-keys", alice})), "pub");
    ASSERT_EQ(pubs.size(), 1u);
    // Field 1 of a "pub" record is the validity, and "r" stands for revoked.
    EXPECT_EQ(pubs[0][1], "r");
}
