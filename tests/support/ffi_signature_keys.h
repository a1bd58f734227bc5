// Keys whose signatures gpg made with the subpackets worth reading back (preferences, key flags,
// features, key-server preferences and a preferred key server, primary user ID, key and
// signature expiry, a trust signature, third-party certifications, revocations with reasons, a
// designated revoker), and gpg's own listing of signature packets to compare them with.
#ifndef QEL_TESTS_SUPPORT_FFI_SIGNATURE_KEYS_H
#define QEL_TESTS_SUPPORT_FFI_SIGNATURE_KEYS_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/gnupg_home.h"

namespace qel_test {

// One signature packet as `gpg --list-packets` describes it.
struct ListedSigPacket {
    struct Sub {
        bool        critical{};
        bool        hashed{};
        int         type{};
        size_t      len{};
        std::string text; // what gpg prints in parentheses
    };
    int              algo{};
    std::string      keyid; // as gpg prints it after "keyid"
    int              version{};
    uint64_t         created{};
    int              sigclass{};
    int              digest{};
    std::vector<Sub> subs;
    // The lines that describe the packet, without the "# off=..." line.
    std::string listing;

    // The first subpacket of the type (hashed ones only when asked), null without one.
    const Sub *find(int type, bool hashed_only = true) const;
};

// The signature packets of `data` (binary or armored) in their order.
std::vector<ListedSigPacket> list_sig_packets(const GnupgHome &home, const bytes &data);

// A period as gpg prints it ("1d0h0m", "2y0d0h0m"; a year is 365 days) in seconds.
uint64_t gpg_period(const std::string &text);

// Start of the fixture's clock; every signature is made a little later.
constexpr uint64_t SIG_FIXTURE_T0 = 1700000000;

struct SigFixture {
    std::string alice; // RSA; certified by bob (expiring) and carol (trust signature)
    std::string bob;   // Ed25519 with an encryption subkey
    std::string carol; // Ed25519, certification only
    std::string dave;  // Ed25519 with a key lifetime, revoked by gpg --gen-revoke
    std::string erin;  // Ed25519 naming bob as designated revoker
    // Alice's second user ID, revoked with --quick-revoke-uid.
    std::string alice_revoked_uid;
    // Bob's certification of alice: made at this time, valid for a day.
    uint64_t bob_cert_created{};
    uint64_t bob_cert_lifetime{};
    bytes    pub_all;      // every public key
    bytes    pub_alice;    // alice alone
    bytes    sec_all;      // every secret key, unprotected
};

// Makes the keys in `home` (which gets an empty passphrase). A failure is a test failure.
SigFixture make_sig_fixture(GnupgHome &home);

} // namespace qel_test

#endif
