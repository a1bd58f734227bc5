// What a key keeps about its signatures and user IDs: validity states, signature kinds and
// expiry, revocation reasons, user ID texts and the ordered lists of signature IDs.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/exception.h"
#include "lib/id_str_pair.h"
#include "lib/sig_subpacket.h"
#include "lib/signature.h"
#include "../packets/transferable_test_util.h"

using namespace tkey_test;

namespace {

// Builds a version 4 packet with filler in place of real signature values, so it suits tests of
// fields, IDs and expiry but would not verify against a key. Equal arguments give equal packets,
// which keeps the IDs repeatable.
pgp::pkt::Signature
make_sig(uint8_t type, uint32_t created = 0x60000000, uint32_t lifetime = 0)
{
    pgp::pkt::Signature s;
    s.version = PGP_V4;
    s.type = static_cast<pgp_sig_type_t>(type);
    s.palg = PGP_PKA_EDDSA;
    s.halg = PGP_HASH_SHA256;
    s.set_creation(created);
    // A zero lifetime leaves the expiration unset, and the Expiry test relies on such a signature
    // reading back as 0.
    if (lifetime) {
        s.set_expiration(lifetime);
    }
    // The two numbers are seeded by the type and by the low byte of the creation time: 0x60000000
    // gives seed 0x00, 0x60000001 gives 0x01.
    s.material_buf = cat({keypkt_test::mpi(keypkt_test::big_value(32, type)),
                          keypkt_test::mpi(keypkt_test::big_value(32, static_cast<uint8_t>(created)))});
    // Comes after the fields are set, because the hashed data is built from them. A later change
    // to the hashed part needs another call, as in add_reason.
    s.fill_hashed_data();
    return s;
}

// A reason subpacket in the hashed or the unhashed area.
void
add_reason(pgp::pkt::Signature &s, uint8_t code, const std::string &text, bool hashed)
{
    auto sub = std::make_unique<pgp::pkt::sigsub::RevocationReason>(hashed, false);
    sub->set_code(static_cast<pgp_revocation_type_t>(code));
    sub->set_reason(text);
    // The code and text must be set before this point, since the move leaves `sub` empty. Which
    // area the subpacket belongs to was already fixed by `hashed` in its constructor.
    s.add_subpkt(std::move(sub), false);
    s.fill_hashed_data();
}

// Fills the whole ID with one byte, so different arguments give IDs that never compare equal.
pgp::SigID
id(uint8_t b)
{
    pgp::SigID out{};
    out.fill(b);
    return out;
}

// Reads the list through the public count and index calls, so one comparison checks content, order
// and length together.
std::vector<pgp::SigID>
sigs_of(const qel::UserID &u)
{
    std::vector<pgp::SigID> out;
    for (size_t i = 0; i < u.sig_count(); i++) {
        out.push_back(u.get_sig(i));
    }
    return out;
}

// The tag is not checked here, which lets MadeFromPacket hand the constructor a packet that is not
// a user ID.
pgp_userid_pkt_t
uid_pkt(pgp_pkt_type_t tag, const bytes &body)
{
    pgp_userid_pkt_t p;
    p.tag = tag;
    p.uid = body;
    return p;
}

} // namespace

TEST(SigValidity, States)
{
    qel::SigValidity v;
    EXPECT_FALSE(v.validated());
    EXPECT_FALSE(v.valid());
    EXPECT_TRUE(v.errors().empty());

    // Errors found along the way count only once the validation is over.
    v.add_error(QEL_ERROR_SIG_WEAK_HASH);
    v.add_error(QEL_ERROR_SIG_EXPIRED);
    EXPECT_FALSE(v.validated());
    EXPECT_FALSE(v.valid());
    // Called without a code, this ends the validation and keeps the errors gathered so far. Two
    // are stored, so the result is validated but not valid, and they stay in the order they were
    // added.
    v.mark_validated();
    EXPECT_TRUE(v.validated());
    EXPECT_FALSE(v.valid());
    EXPECT_EQ(v.errors(), (std::vector<qel_result_t>{QEL_ERROR_SIG_WEAK_HASH, QEL_ERROR_SIG_EXPIRED}));

    // Clears both the finished state and the errors, so the object can serve for a new validation.
    v.reset();
    EXPECT_FALSE(v.validated());
    EXPECT_TRUE(v.errors().empty());

    qel::SigValidity ok;
    // Success is not stored as an error. If it were, the list would not be empty and valid() would
    // fail.
    ok.mark_validated(QEL_SUCCESS);
    EXPECT_TRUE(ok.valid());
    EXPECT_TRUE(ok.errors().empty());

    qel::SigValidity expired;
    // A failure code passed here is recorded and the validation finished in one step, with no
    // earlier add_error.
    expired.mark_validated(QEL_ERROR_SIG_EXPIRED);
    EXPECT_TRUE(expired.validated());
    EXPECT_FALSE(expired.valid());
    EXPECT_EQ(expired.errors(), std::vector<qel_result_t>{QEL_ERROR_SIG_EXPIRED});
}

TEST(Signature, MadeFromPacket)
{
    pgp::pkt::Signature pkt = make_sig(PGP_CERT_POSITIVE);
    qel::Signature      s(pkt);
    EXPECT_EQ(s.uid, 0u);
    EXPECT_EQ(s.sigid, pkt.get_id());
    EXPECT_NE(s.sigid, pgp::SigID{});
    EXPECT_EQ(s.rawpkt.tag(), PGP_PKT_SIGNATURE);
    bytes raw(s.rawpkt.data().begin(), s.rawpkt.data().end());
    EXPECT_EQ(raw, pkt.write(true));
    // 0xC2 is a new-format packet header: 0x80 and 0x40 are set, and the low bits hold tag 2, a
    // signature.
    EXPECT_EQ(raw.at(0), 0xC2);
    EXPECT_FALSE(s.validity.validated());
    EXPECT_EQ(s.sig.type, PGP_CERT_POSITIVE);

    // Different signatures, different IDs.
    EXPECT_NE(qel::Signature(make_sig(PGP_CERT_POSITIVE, 0x60000001)).sigid, s.sigid);

    // A copy is independent of its source.
    qel::Signature copy = s;
    copy.validity.mark_validated(QEL_ERROR_SIG_EXPIRED);
    copy.uid = qel::PGP_UID_NONE;
    EXPECT_FALSE(s.validity.validated());
    EXPECT_EQ(s.uid, 0u);
    EXPECT_EQ(copy.sigid, s.sigid);
}

TEST(Signature, Kinds)
{
    struct Case {
        uint8_t type;
        bool    cert;
        bool    revocation;
    };
    // Certifications are 0x10 to 0x13 and revocations are 0x20, 0x28 and 0x30. Neighbours such as
    // 0x14, 0x29 and 0x31 are listed so that a check by too wide a range would show up.
    std::vector<Case> cases = {
        {0x00, false, false}, {0x10, true, false},  {0x11, true, false},  {0x12, true, false},
        {0x13, true, false},  {0x14, false, false}, {0x18, false, false}, {0x19, false, false},
        {0x1F, false, false}, {0x20, false, true},  {0x28, false, true},  {0x29, false, false},
        {0x30, false, true},  {0x31, false, false}, {0x40, false, false}, {0x90, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << int(c.type));
        qel::Signature s(make_sig(c.type));
        EXPECT_EQ(s.is_cert(), c.cert);
        EXPECT_EQ(s.is_revocation(), c.revocation);
    }
}

TEST(Signature, Expiry)
{
    struct Case {
        const char *name;
        uint32_t    created;
        uint32_t    lifetime;
        uint64_t    at;
        bool        expired;
    };
    const uint64_t    far = std::numeric_limits<uint64_t>::max();
    // A signature is still good at created + lifetime and expires one second later: 1000 + 100
    // gives 1100, so 1101 is expired. In the last two rows 0xFFFFFF00 + 0x200 is 0x100000100; cut
    // to 32 bits it would be 0x100, and the time 0x100000000 would wrongly count as expired.
    std::vector<Case> cases = {
        {"no lifetime, now", 1000, 0, 1000, false},
        {"no lifetime, far future", 1000, 0, far, false},
        {"at the last second", 1000, 100, 1100, false},
        {"one second later", 1000, 100, 1101, true},
        {"before creation", 1000, 100, 10, false},
        {"sum past 32 bits does not wrap", 0xFFFFFF00, 0x200, 0x100000000ull, false},
        {"sum past 32 bits, later", 0xFFFFFF00, 0x200, 0x100000101ull, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        qel::Signature s(make_sig(PGP_CERT_GENERIC, c.created, c.lifetime));
        EXPECT_EQ(s.sig.expiration(), c.lifetime);
        EXPECT_EQ(s.expired(c.at), c.expired);
    }
}

TEST(Revocation, Default)
{
    qel::Revocation r;
    EXPECT_EQ(r.uid, 0u);
    EXPECT_EQ(r.code, PGP_REVOCATION_NO_REASON);
    EXPECT_TRUE(r.reason.empty());
    EXPECT_EQ(r.sigid, pgp::SigID{});
}

TEST(Revocation, ReasonTable)
{
    struct Case {
        const char *name;
        bool        has_reason;
        bool        hashed;
        uint8_t     code;
        std::string text;
        uint8_t     want_code;
        std::string want_reason;
        bool        warned;
    };
    // Only a reason in the hashed area counts, as the signature does not cover the unhashed one:
    // "stolen" with code 2 there still yields code 0 and the warning. An empty text is replaced by
    // the table's text for the code, or by "unknown" when the code is not listed, while the code
    // itself is kept.
    std::vector<Case> cases = {
        {"no reason subpacket", false, true, 0, "", 0, "No reason specified", true},
        {"reason only unhashed", true, false, 2, "stolen", 0, "No reason specified", true},
        {"compromised without text", true, true, 2, "", 2, "Key material has been compromised", false},
        {"superseded with text", true, true, 1, "see new key", 1, "see new key", false},
        {"retired without text", true, true, 3, "", 3, "Key is retired and no longer used", false},
        {"user ID no longer valid", true, true, 32, "", 32, "User ID information is no longer valid",
         false},
        {"unlisted code without text", true, true, 99, "", 99, "unknown", false},
        {"unlisted code with text", true, true, 99, "private", 99, "private", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp::pkt::Signature pkt = make_sig(PGP_SIG_REV_KEY);
        if (c.has_reason) {
            add_reason(pkt, c.code, c.text, c.hashed);
        }
        qel::Signature s(pkt);
        // Any value other than the default 0 works, so that a Revocation which failed to take over
        // the uid would be noticed.
        s.uid = 3;
        // Must exist before the Revocation is constructed, because the warning is logged during
        // construction.
        LogCapture      log;
        qel::Revocation r(s);
        std::string     lines = log.text();
        EXPECT_EQ(r.uid, 3u);
        EXPECT_EQ(r.sigid, s.sigid);
        EXPECT_EQ(r.code, c.want_code);
        EXPECT_EQ(r.reason, c.want_reason);
        // Compares two booleans, so a warning that appears needlessly fails just as a lacking one
        // does.
        EXPECT_EQ(lines.find("Warning: no revocation reason in the revocation") != std::string::npos,
                  c.warned)
            << lines;
        // The signature is left as it was.
        EXPECT_EQ(s.uid, 3u);
        // 29 is the revocation reason subpacket. With `false` the unhashed area is searched too,
        // which the "reason only unhashed" row needs to be found.
        EXPECT_EQ(s.sig.has_subpkt(29, false), c.has_reason);
    }
}

TEST(Revocation, CodeTable)
{
    EXPECT_STREQ(id_str_pair::lookup(qel::revocation_code_map, 0), "No reason specified");
    EXPECT_STREQ(id_str_pair::lookup(qel::revocation_code_map, 1), "Key is superseded");
    EXPECT_STREQ(id_str_pair::lookup(qel::revocation_code_map, 2), "Key material has been compromised");
    EXPECT_STREQ(id_str_pair::lookup(qel::revocation_code_map, 3), "Key is retired and no longer used");
    EXPECT_STREQ(id_str_pair::lookup(qel::revocation_code_map, 32),
                 "User ID information is no longer valid");
    // The third argument is what comes back for a code that is not in the table.
    EXPECT_STREQ(id_str_pair::lookup(qel::revocation_code_map, 4, "none"), "none");
}

TEST(UserID, MadeFromPacket)
{
    struct Case {
        const char *   name;
        pgp_pkt_type_t tag;
        bytes          body;
        std::string    text;
    };
    // Has a zero in the middle and ends in an unfinished UTF-8 sequence. The expected text is
    // built from iterators, since a C string would stop at the zero after three bytes.
    bytes             odd = {'B', 0xFF, 0xFE, 0x00, 'b', 0xC3};
    std::vector<Case> cases = {
        {"plain user ID", PGP_PKT_USER_ID, to_bytes("Frank <f@example.com>"),
         "Frank <f@example.com>"},
        {"bytes that are not UTF-8, zero included", PGP_PKT_USER_ID, odd,
         std::string(odd.begin(), odd.end())},
        {"empty user ID", PGP_PKT_USER_ID, {}, ""},
        {"user attribute", PGP_PKT_USER_ATTR, {0x05, 0x01, 0x10, 0x00, 0x01}, "(photo)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pgp_userid_pkt_t pkt = uid_pkt(c.tag, c.body);
        qel::UserID      u(pkt);
        EXPECT_EQ(u.str, c.text);
        EXPECT_EQ(u.str.size(), c.text.size());
        EXPECT_TRUE(u.pkt == pkt);
        EXPECT_EQ(u.rawpkt.tag(), c.tag);
        // The raw packet includes the header, so it is compared with a whole packet and not with
        // the body alone.
        EXPECT_EQ(bytes(u.rawpkt.data().begin(), u.rawpkt.data().end()),
                  packet(c.tag, c.body));
        EXPECT_EQ(u.sig_count(), 0u);
        EXPECT_FALSE(u.valid);
        EXPECT_FALSE(u.revoked);
        EXPECT_EQ(u.revocation.code, PGP_REVOCATION_NO_REASON);
        EXPECT_TRUE(u.revocation.reason.empty());
    }
    EXPECT_THROW(qel::UserID(uid_pkt(PGP_PKT_SIGNATURE, {1})), qel::qel_exception);
}

TEST(UserID, SignatureList)
{
    qel::UserID u(uid_pkt(PGP_PKT_USER_ID, to_bytes("G")));
    const pgp::SigID P = id(1), Q = id(2), R = id(3), S = id(4), T = id(5);
    u.add_sig(P);
    u.add_sig(Q);
    // With `true` the ID goes to the front instead of the end, giving R, P, Q.
    u.add_sig(R, true);
    EXPECT_EQ(sigs_of(u), (std::vector<pgp::SigID>{R, P, Q}));
    // The new ID takes over the position of the old one; the order of the others does not change.
    u.replace_sig(P, S);
    EXPECT_EQ(sigs_of(u), (std::vector<pgp::SigID>{R, S, Q}));
    EXPECT_FALSE(u.del_sig(T));
    EXPECT_EQ(sigs_of(u), (std::vector<pgp::SigID>{R, S, Q}));

    try {
        // Replacing an ID that is not in the list throws, whereas del_sig just returns false; both
        // leave the list alone. The try block is used because the exception's text is checked as
        // well.
        u.replace_sig(T, P);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "id");
    }
    EXPECT_EQ(sigs_of(u), (std::vector<pgp::SigID>{R, S, Q}));
    // Three IDs are held, so 2 is the last valid index and 3 is the first one out of range.
    EXPECT_THROW(u.get_sig(3), std::out_of_range);

    // Duplicates are kept; removal and replacement take the first one.
    u.add_sig(S);
    EXPECT_EQ(sigs_of(u), (std::vector<pgp::SigID>{R, S, Q, S}));
    // S stands at positions 1 and 3; only position 1 becomes T.
    u.replace_sig(S, T);
    EXPECT_EQ(sigs_of(u), (std::vector<pgp::SigID>{R, T, Q, S}));
    EXPECT_TRUE(u.del_sig(R));
    EXPECT_EQ(sigs_of(u), (std::vector<pgp::SigID>{T, Q, S}));

    // The copy has its own list, so clearing it leaves the three IDs of `u` in place.
    qel::UserID copy = u;
    copy.clear_sigs();
    EXPECT_EQ(copy.sig_count(), 0u);
    EXPECT_EQ(u.sig_count(), 3u);
}
