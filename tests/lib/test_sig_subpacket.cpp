// Signature subpackets: every kind read from its bytes and built from its fields, size rules,
// defaults, unknown and critical types, notation limits and nested embedded signatures.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <typeinfo>
#include <string>
#include <vector>

#include "lib/exception.h"
#include "lib/sig_subpacket.h"
#include "packets/sig_test_util.h"
#include "packets/stream-sig.h"

using namespace pgp::pkt::sigsub;
using pgp::pkt::Signature;
using sig_test::bytes;
using sig_test::cat;
using sig_test::LogCapture;
using sig_test::repeat;
using qel_test::to_bytes;

namespace {

// Parses a body as subpacket `type`; null when refused.
std::unique_ptr<Raw>
parse_sub(uint8_t type, const bytes &body, bool hashed = true)
{
    // Raw::create() expects the type octet followed directly by the body, without the length that
    // precedes a subpacket in a signature. Bit 0x80 of that octet is the critical flag, so a plain
    // type number gives a subpacket that is not critical.
    bytes all = cat({type}, body);
    return Raw::create(all.data(), all.size(), hashed);
}

// Checked downcast for reading typed fields. The reference points into the given object, so the
// subpacket has to stay alive while the result is used.
template <typename T>
const T &
as(const Raw &sub)
{
    auto typed = dynamic_cast<const T *>(&sub);
    EXPECT_NE(typed, nullptr) << "subpacket of type " << int(sub.raw_type()) << " has wrong class";
    if (!typed) {
        // EXPECT_NE only records the failure, and a fatal ASSERT cannot be used in a function that
        // returns a value. Throwing keeps the caller from using a null pointer.
        throw std::runtime_error("wrong class");
    }
    return *typed;
}

// The bytes run from A0 to B3, all different, so a test can tell which part became the key ID: for
// 20 bytes it is the last eight, AC to B3.
bytes
fp20()
{
    bytes fp;
    for (uint8_t i = 0; i < 20; i++) {
        fp.push_back(0xA0 + i);
    }
    return fp;
}

// A version 4 signature of type 0x19 whose hashed area holds one creation time, 5F000007. Tests
// look for that type and time to prove that the inner signature was really parsed.
bytes
embedded_body()
{
    return sig_test::v4_body(sig_test::subpkt(2, {0x5F, 0, 0, 7}), {}, 0x19);
}

// The body serves in both directions: check reads the fields of an object parsed from it, and
// build makes an object through setters alone that must serialize to it. A new kind needs both
// functions to agree with the same bytes.
struct KindCase {
    const char *                                   name;
    uint8_t                                        type;
    bytes                                          body;
    std::function<void(const Raw &)>               check;
    std::function<std::unique_ptr<Raw>()>          build;
};

std::vector<KindCase>
kind_cases()
{
    // The explicit length of 25 takes in the final zero byte. Without it the string constructor
    // would stop at that byte and keep 24 characters, and the case would no longer test the zero.
    const std::string regexp("<[^>]+[@.]example\\.org>$\0", 25);
    return {
        {"creation time", 2, {0x5F, 0x00, 0x00, 0x01},
         [](const Raw &s) { EXPECT_EQ(as<CreationTime>(s).time(), 0x5F000001u); },
         [] {
             auto s = std::make_unique<CreationTime>();
             s->set_time(0x5F000001);
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"expiration time", 3, {0x00, 0x01, 0x51, 0x80},
         [](const Raw &s) { EXPECT_EQ(as<ExpirationTime>(s).time(), 86400u); },
         [] {
             // One day: 00 01 51 80 is 0x15180, or 86400 seconds, most significant byte first.
             auto s = std::make_unique<ExpirationTime>();
             s->set_time(86400);
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"exportable", 4, {0x00},
         [](const Raw &s) { EXPECT_FALSE(as<ExportableCert>(s).value()); },
         [] {
             auto s = std::make_unique<ExportableCert>();
             s->set_value(false);
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"trust", 5, {0x02, 0x78},
         [](const Raw &s) {
             // One byte each, level first: 02 is level 2 and 0x78 is amount 120.
             EXPECT_EQ(as<Trust>(s).level(), 2);
             EXPECT_EQ(as<Trust>(s).amount(), 120);
         },
         [] {
             auto s = std::make_unique<Trust>();
             s->set_level(2);
             s->set_amount(120);
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"regexp keeps its zero byte", 6, to_bytes(regexp),
         [regexp](const Raw &s) { EXPECT_EQ(as<RegExp>(s).str(), regexp); },
         [regexp] {
             // The pattern is captured by value because this function runs after kind_cases() has
             // returned and its local string is gone.
             auto s = std::make_unique<RegExp>();
             s->set_str(regexp);
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"revocable", 7, {0x00},
         [](const Raw &s) { EXPECT_FALSE(as<Revocable>(s).value()); },
         [] {
             auto s = std::make_unique<Revocable>();
             s->set_value(false);
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"key expiration", 9, {0x01, 0xE1, 0x33, 0x80},
         [](const Raw &s) { EXPECT_EQ(as<KeyExpirationTime>(s).time(), 31536000u); },
         [] {
             // 365 days of 86400 seconds make 31536000, which is 01 E1 33 80 in the body.
             auto s = std::make_unique<KeyExpirationTime>();
             s->set_time(31536000);
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"preferred symmetric", 11, {9, 8, 7, 2},
         [](const Raw &s) { EXPECT_EQ(as<PreferredSymmetric>(s).algs(), bytes({9, 8, 7, 2})); },
         [] {
             auto s = std::make_unique<PreferredSymmetric>();
             s->set_algs({9, 8, 7, 2});
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"revocation key", 12, cat({0x80, 0x11}, fp20()),
         [](const Raw &s) {
             // The body is a class octet, an algorithm octet (0x11 is 17, DSA) and the
             // fingerprint, so 2 + 20 = 22 bytes.
             auto &rk = as<RevocationKey>(s);
             EXPECT_EQ(rk.rev_class(), 0x80);
             EXPECT_EQ(rk.alg(), PGP_PKA_DSA);
             EXPECT_EQ(rk.fp().vec(), fp20());
             EXPECT_EQ(rk.fp().keyid(), pgp::KeyID({0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3}));
         },
         [] {
             auto s = std::make_unique<RevocationKey>();
             s->set_rev_class(0x80);
             s->set_alg(PGP_PKA_DSA);
             s->set_fp(pgp::Fingerprint(fp20()));
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"issuer key id", 16, {1, 2, 3, 4, 5, 6, 7, 8},
         [](const Raw &s) {
             EXPECT_EQ(as<IssuerKeyID>(s).keyid(), pgp::KeyID({1, 2, 3, 4, 5, 6, 7, 8}));
         },
         [] {
             auto s = std::make_unique<IssuerKeyID>();
             s->set_keyid({1, 2, 3, 4, 5, 6, 7, 8});
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"notation", 20, cat({0x80, 0, 0, 0, 0, 3, 0, 2}, to_bytes("a@bhi")),
         [](const Raw &s) {
             // Four flag bytes come first, then a 2-byte name length of 3 and a 2-byte value
             // length of 2, then both texts with nothing between them: "a@b" and "hi". The
             // human-readable flag is the top bit of the first byte, 0x80.
             auto &n = as<NotationData>(s);
             EXPECT_TRUE(n.human_readable());
             EXPECT_EQ(n.name(), "a@b");
             EXPECT_EQ(n.value(), to_bytes("hi"));
         },
         [] {
             auto s = std::make_unique<NotationData>();
             s->set_human_readable(true);
             s->set_name("a@b");
             s->set_value(to_bytes("hi"));
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"preferred hash", 21, {10, 9, 8},
         [](const Raw &s) { EXPECT_EQ(as<PreferredHash>(s).algs(), bytes({10, 9, 8})); },
         [] {
             auto s = std::make_unique<PreferredHash>();
             s->set_algs({10, 9, 8});
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"preferred compression", 22, {2, 3, 1},
         [](const Raw &s) { EXPECT_EQ(as<PreferredCompress>(s).algs(), bytes({2, 3, 1})); },
         [] {
             auto s = std::make_unique<PreferredCompress>();
             s->set_algs({2, 3, 1});
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"key server preferences", 23, {0x80},
         [](const Raw &s) { EXPECT_EQ(as<KeyserverPrefs>(s).flags(), 0x80); },
         [] {
             auto s = std::make_unique<KeyserverPrefs>();
             s->set_flags(0x80);
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"preferred key server", 24, to_bytes("hkps://keys.example.org"),
         [](const Raw &s) { EXPECT_EQ(as<PreferredKeyserver>(s).str(), "hkps://keys.example.org"); },
         [] {
             auto s = std::make_unique<PreferredKeyserver>();
             s->set_str("hkps://keys.example.org");
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"primary user id", 25, {0x01},
         [](const Raw &s) { EXPECT_TRUE(as<PrimaryUserID>(s).value()); },
         [] {
             auto s = std::make_unique<PrimaryUserID>();
             s->set_value(true);
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"policy uri", 26, to_bytes("https://example.org/policy"),
         [](const Raw &s) { EXPECT_EQ(as<PolicyURI>(s).str(), "https://example.org/policy"); },
         [] {
             auto s = std::make_unique<PolicyURI>();
             s->set_str("https://example.org/policy");
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"key flags", 27, {0x03},
         [](const Raw &s) { EXPECT_EQ(as<KeyFlags>(s).flags(), PGP_KF_CERTIFY | PGP_KF_SIGN); },
         [] {
             auto s = std::make_unique<KeyFlags>();
             s->set_flags(PGP_KF_CERTIFY | PGP_KF_SIGN);
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"signer's user id", 28, to_bytes("alice@example.org"),
         [](const Raw &s) { EXPECT_EQ(as<SignersUserID>(s).str(), "alice@example.org"); },
         [] {
             auto s = std::make_unique<SignersUserID>();
             s->set_str("alice@example.org");
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"revocation reason", 29, cat({0x02}, to_bytes("key lost")),
         [](const Raw &s) {
             // The first byte is the code and everything after it is the text, which has no length
             // of its own.
             EXPECT_EQ(as<RevocationReason>(s).code(), PGP_REVOCATION_COMPROMISED);
             EXPECT_EQ(as<RevocationReason>(s).reason(), "key lost");
         },
         [] {
             auto s = std::make_unique<RevocationReason>();
             s->set_code(PGP_REVOCATION_COMPROMISED);
             s->set_reason("key lost");
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"features", 30, {0x01},
         [](const Raw &s) { EXPECT_EQ(as<Features>(s).flags(), 0x01); },
         [] {
             auto s = std::make_unique<Features>();
             s->set_flags(0x01);
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"embedded signature", 32, embedded_body(),
         [](const Raw &s) {
             auto sig = as<EmbeddedSignature>(s).signature();
             // Fatal, since the pointer is dereferenced next. It is allowed here because this
             // function returns nothing.
             ASSERT_NE(sig, nullptr);
             EXPECT_EQ(sig->type, PGP_SIG_PRIMARY);
             EXPECT_EQ(sig->creation(), 0x5F000007u);
         },
         [] {
             Signature sig;
             // Not fatal, because this function returns a value. If parsing failed, the failure is
             // recorded and the body comparison in the caller would run on whatever was read.
             EXPECT_EQ(sig_test::parse_body(sig, embedded_body()), QEL_SUCCESS);
             auto s = std::make_unique<EmbeddedSignature>();
             s->set_signature(sig);
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"issuer fingerprint", 33, cat({0x04}, fp20()),
         [](const Raw &s) {
             // The version octet stands before the fingerprint, so a 20-byte fingerprint makes a
             // body of 21.
             EXPECT_EQ(as<IssuerFingerprint>(s).version(), 4);
             EXPECT_EQ(as<IssuerFingerprint>(s).fp().vec(), fp20());
         },
         [] {
             auto s = std::make_unique<IssuerFingerprint>();
             s->set_version(4);
             s->set_fp(pgp::Fingerprint(fp20()));
             return std::unique_ptr<Raw>(std::move(s));
         }},
        {"preferred aead", 34, {2, 1},
         [](const Raw &s) { EXPECT_EQ(as<PreferredAEAD>(s).algs(), bytes({2, 1})); },
         [] {
             auto s = std::make_unique<PreferredAEAD>();
             s->set_algs({2, 1});
             return std::unique_ptr<Raw>(std::move(s));
         }},
    };
}

} // namespace

// Each kind parses into its class with the right fields, clones with them, and a subpacket built
// from the same fields serializes to the same body.
TEST(SigSubpacket, EveryKindReadBuiltAndCloned)
{
    for (auto &c : kind_cases()) {
        SCOPED_TRACE(c.name);
        // Passes false for the hashed flag, against the helper's default of true, so the check
        // below shows that the argument reaches the object.
        auto sub = parse_sub(c.type, c.body, false);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(static_cast<uint8_t>(sub->type()), c.type);
        EXPECT_EQ(sub->raw_type(), c.type);
        EXPECT_FALSE(sub->hashed());
        EXPECT_FALSE(sub->critical());
        // The stored data is the body alone; the type octet in front of it has been taken off.
        EXPECT_EQ(sub->data(), c.body);
        c.check(*sub);

        auto copy = sub->clone();
        EXPECT_EQ(copy->type(), sub->type());
        EXPECT_EQ(copy->hashed(), sub->hashed());
        EXPECT_EQ(copy->data(), c.body);
        // Running the same check on the clone shows that the typed fields were copied too, and not
        // just the raw bytes compared above.
        c.check(*copy);

        auto built = c.build();
        // The built object was never parsed, so these bytes have to come from its fields.
        EXPECT_EQ(built->write(), c.body);
        EXPECT_EQ(built->raw_type(), c.type);
    }
}

TEST(SigSubpacket, BodySizeRules)
{
    struct SizeCase {
        std::vector<uint8_t> types;
        size_t               size;
        bool                 accepted;
    };
    // Types in one group share a size rule, and each size below is tried with every type of its
    // group.
    const std::vector<uint8_t> times = {2, 3, 9}, bools = {4, 7, 25}, strings = {6, 24, 26, 28},
                               prefs = {11, 21, 22, 34}, flags = {23, 27, 30};
    // Rows sit at the edges of each rule. Preference lists stop at 255 entries. A revocation key
    // has 2 bytes plus a fingerprint of 20 or 32, so 22 and 34 pass while 33 does not. An issuer
    // fingerprint has 1 byte plus 20 to 32, and there 33 is the largest size accepted.
    const std::vector<SizeCase> cases = {
        {times, 3, false},    {times, 4, true},    {times, 5, false},   {bools, 0, false},
        {bools, 1, true},     {bools, 2, false},   {{5}, 1, false},     {{5}, 2, true},
        {{5}, 3, false},      {strings, 0, true},  {strings, 1000, true}, {prefs, 0, true},
        {prefs, 255, true},   {prefs, 256, false}, {{12}, 21, false},   {{12}, 22, true},
        {{12}, 23, false},    {{12}, 33, false},   {{12}, 34, true},    {{12}, 35, false},
        {{16}, 7, false},     {{16}, 8, true},     {{16}, 9, false},    {{20}, 7, false},
        {{20}, 8, true},      {flags, 0, false},   {flags, 1, true},    {flags, 2, true},
        {{29}, 0, false},     {{29}, 1, true},     {{33}, 20, false},   {{33}, 21, true},
        {{33}, 33, true},     {{33}, 34, false},   {{32}, 6, false},
    };
    for (auto &c : cases) {
        for (uint8_t type : c.types) {
            SCOPED_TRACE("type " + std::to_string(type) + " size " + std::to_string(c.size));
            LogCapture log;
            // The fill byte is 1, except for notations (type 20), which get 0. Their eight header
            // bytes hold two lengths: zeros describe an empty name and value, which fits 8 bytes,
            // while ones would claim 257 bytes for each and fail on layout instead of size.
            auto       sub = parse_sub(type, bytes(c.size, 0x01 * (type != 20)));
            EXPECT_EQ(sub != nullptr, c.accepted);
            std::string text = log.text();
            if (!c.accepted) {
                // The message has to name both the length and the type, so a refusal for some
                // other reason does not pass as a size error.
                EXPECT_NE(text.find("wrong len " + std::to_string(c.size) + " of subpacket type " +
                                    std::to_string(type)),
                          std::string::npos)
                    << text;
            }
        }
    }
}

TEST(SigSubpacket, DefaultsOfNewObjects)
{
    struct DefaultCase {
        Type  type;
        bytes written;
    };
    // Exportable and revocable start as true, while the primary user ID flag starts as false.
    // Fields without a value yet, such as a fingerprint or a list, add no bytes: a new issuer
    // fingerprint is just its version octet.
    const std::vector<DefaultCase> cases = {
        {Type::CreationTime, {0, 0, 0, 0}},
        {Type::ExpirationTime, {0, 0, 0, 0}},
        {Type::KeyExpirationTime, {0, 0, 0, 0}},
        {Type::ExportableCert, {1}},
        {Type::Revocable, {1}},
        {Type::PrimaryUserID, {0}},
        {Type::Trust, {0, 0}},
        {Type::RegExp, {}},
        {Type::PreferredSymmetric, {}},
        {Type::PreferredAEAD, {}},
        {Type::RevocationKey, {0, 0}},
        {Type::IssuerKeyID, bytes(8, 0)},
        {Type::NotationData, bytes(8, 0)},
        {Type::KeyserverPrefs, {0}},
        {Type::KeyFlags, {0}},
        {Type::Features, {0}},
        {Type::RevocationReason, {0}},
        {Type::IssuerFingerprint, {0}},
        {Type::EmbeddedSignature, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(int(c.type));
        // The arguments after the type are the hashed flag and the critical flag. They are given
        // different values so that swapping them would show.
        auto sub = Raw::create(c.type, false, true);
        EXPECT_EQ(sub->type(), c.type);
        EXPECT_EQ(sub->raw_type(), static_cast<uint8_t>(c.type));
        EXPECT_FALSE(sub->hashed());
        EXPECT_TRUE(sub->critical());
        EXPECT_EQ(sub->write(), c.written);
        // The byte form makes the same class.
        auto same = Raw::create(static_cast<uint8_t>(c.type), true, false);
        const Raw &a = *same, &b = *sub;
        // Applied to references of a polymorphic class, typeid gives the runtime class. Using it
        // on the two smart pointers would compare their static types and always match.
        EXPECT_EQ(typeid(a), typeid(b));
    }
    auto embedded = Raw::create(Type::EmbeddedSignature);
    EXPECT_EQ(as<EmbeddedSignature>(*embedded).signature(), nullptr);
}

// A boolean keeps the byte it was read with; a new one is written as 0 or 1.
TEST(SigSubpacket, BoolAndFlagsKeepTheirBytes)
{
    // The byte 2 is neither of the values a new object writes, yet it reads as true and must be
    // written as 2. Turning it into 1 would alter the bytes of a signature that was read.
    auto exp = parse_sub(4, {0x02});
    ASSERT_NE(exp, nullptr);
    EXPECT_TRUE(as<ExportableCert>(*exp).value());
    EXPECT_EQ(exp->write(), bytes({0x02}));

    ExportableCert fresh;
    EXPECT_EQ(fresh.write(), bytes({0x01}));
    fresh.set_value(false);
    EXPECT_EQ(fresh.write(), bytes({0x00}));

    auto flags = parse_sub(27, {0x23, 0x04});
    ASSERT_NE(flags, nullptr);
    // flags() shows the first byte only. The second, 04, survives in the stored bytes until the
    // field is changed; after that the body is the single new byte.
    EXPECT_EQ(as<KeyFlags>(*flags).flags(), 0x23);
    EXPECT_EQ(flags->write(), bytes({0x23, 0x04}));
    // A change of the typed field drops the cached bytes.
    static_cast<KeyFlags &>(*flags).set_flags(0x01);
    EXPECT_EQ(flags->write(), bytes({0x01}));
}

TEST(SigSubpacket, NotationLayout)
{
    struct LayoutCase {
        const char *name;
        bytes       body;
        bool        accepted;
    };
    // The lengths are 3 and 2, so with the 8 header bytes a body must have exactly 13. The next
    // rows use 14 and 12 to show that neither surplus nor missing bytes are tolerated.
    const bytes                   head = {0, 0, 0, 0, 0, 3, 0, 2};
    const std::vector<LayoutCase> cases = {
        {"exact", cat(head, to_bytes("a@bhi")), true},
        {"one byte more", cat(head, to_bytes("a@bhi!")), false},
        {"one byte less", cat(head, to_bytes("a@bh")), false},
        {"lengths past the body", cat({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, to_bytes("abc")),
         false},
        {"empty name and value", bytes(8, 0), true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto       sub = parse_sub(20, c.body);
        EXPECT_EQ(sub != nullptr, c.accepted);
        // A size that passes the size rule but not the layout is refused silently.
        EXPECT_EQ(log.text().find("wrong len"), std::string::npos);
    }

    auto sub = parse_sub(20, cat({0x12, 0x34, 0x56, 0x78, 0, 3, 0, 2}, to_bytes("a@bhi")));
    ASSERT_NE(sub, nullptr);
    auto &n = as<NotationData>(*sub);
    // The first byte, 0x12, has its top bit clear. The other flag bits have no accessor in this
    // test but must still come back unchanged through flags().
    EXPECT_FALSE(n.human_readable());
    EXPECT_EQ(n.flags(), (std::array<uint8_t, 4>{0x12, 0x34, 0x56, 0x78}));
}

// Names and values longer than their 16-bit length fields are refused, never wrapped.
TEST(SigSubpacket, NotationLengthLimits)
{
    NotationData n;
    n.set_name("n@example.org");
    n.set_value({1, 2, 3});
    // Declared with plain auto, so this is a copy of the serialized body and cannot change along
    // with the object in the loop below.
    auto before = n.write();

    struct LimitCase {
        const char *name;
        size_t      nlen;
        size_t      vlen;
    };
    // The last row is the treacherous one: 0x10003 cut to 16 bits is 3, exactly the length of the
    // value already stored, so a wrapped length would look plausible.
    const std::vector<LimitCase> too_long = {
        {"name 65536", 0x10000, 0},
        {"value 65536", 0, 0x10000},
        {"value 65536 + 3 (wraps to 3)", 0, 0x10003},
    };
    for (auto &c : too_long) {
        SCOPED_TRACE(c.name);
        try {
            // A non-zero nlen picks the name setter; otherwise the value setter is tried. Each row
            // therefore exercises one limit only.
            if (c.nlen) {
                n.set_name(std::string(c.nlen, 'x'));
            } else {
                n.set_value(bytes(c.vlen, 0x55));
            }
            FAIL() << "accepted";
        } catch (const qel::qel_exception &e) {
            EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
        }
        // The subpacket keeps what it had.
        EXPECT_EQ(n.name(), "n@example.org");
        EXPECT_EQ(n.value(), bytes({1, 2, 3}));
        // Comparing the serialized body as well shows that the refused setter left neither the
        // fields nor the output half changed.
        EXPECT_EQ(n.write(), before);
    }

    // The largest parts fit and read back.
    NotationData big;
    big.set_name(std::string(0xFFFF, 'n'));
    big.set_value(bytes(0xFFFF, 0x77));
    const auto &data = big.write();
    // 8 + 65535 + 65535 = 131078 bytes. Both length fields are then FF FF, which the next line
    // reads from offsets 4 to 7.
    ASSERT_EQ(data.size(), 8u + 0xFFFF + 0xFFFF);
    EXPECT_EQ(bytes(data.begin() + 4, data.begin() + 8), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    auto back = parse_sub(20, data);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(as<NotationData>(*back).name().size(), 0xFFFFu);
    EXPECT_EQ(as<NotationData>(*back).value(), bytes(0xFFFF, 0x77));
}

TEST(SigSubpacket, PreferenceListLimit)
{
    // The limit of 255 holds on both paths: the setter throws for 256 entries and the parser
    // returns null for a body of 256 bytes.
    PreferredHash pref;
    pref.set_algs(bytes(255, 8));
    EXPECT_EQ(pref.write().size(), 255u);
    try {
        pref.set_algs(bytes(256, 8));
        FAIL() << "accepted 256 algorithms";
    } catch (const qel::qel_exception &e) {
        EXPECT_EQ(e.code(), QEL_ERROR_BAD_PARAMETERS);
    }
    // The refused call must leave the earlier list of 255 in place.
    EXPECT_EQ(pref.algs().size(), 255u);
    EXPECT_EQ(parse_sub(21, bytes(256, 8)), nullptr);
}

TEST(SigSubpacket, IssuerFingerprintSizes)
{
    bytes fp32;
    for (uint8_t i = 0; i < 32; i++) {
        fp32.push_back(i);
    }
    auto v5 = parse_sub(33, cat({0x05}, fp32));
    ASSERT_NE(v5, nullptr);
    // A 32-byte fingerprint takes its key ID from the first eight bytes, while the 20-byte one
    // below takes it from the last eight. The rule follows the fingerprint's size: the 25-byte
    // case further down has version 4 as well and yields no ID.
    EXPECT_EQ(as<IssuerFingerprint>(*v5).fp().keyid(), pgp::KeyID({0, 1, 2, 3, 4, 5, 6, 7}));
    auto v4 = parse_sub(33, cat({0x04}, fp20()));
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(as<IssuerFingerprint>(*v4).fp().keyid(),
              pgp::KeyID({0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3}));
    // Sizes between carry no key ID.
    auto odd = parse_sub(33, cat({0x04}, bytes(25, 0x11)));
    // 1 + 25 = 26 bytes lies inside the accepted range of 21 to 33, so the subpacket parses. The
    // key ID stays all zero, and callers have to be ready for that.
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(as<IssuerFingerprint>(*odd).fp().keyid(), pgp::KeyID{});
}

TEST(SigSubpacket, UnknownAndCriticalTypes)
{
    struct UnknownCase {
        uint8_t     octet; // type octet, critical bit included
        bool        accepted;
        const char *logged; // null: no line
    };
    // Types 100 to 110 are private: ignored without a message unless critical, then refused. The
    // rows for 100, 110 and 111 mark the edges. Types 13 and 19 are also quiet, and 19 is refused
    // when critical. Other unknown types are logged either way, but only the critical bit makes
    // them fail.
    const std::vector<UnknownCase> cases = {
        {35, true, "unknown subpacket : 35"},
        {0x80 | 35, false, "unknown subpacket : 35"},
        {105, true, nullptr},
        {0x80 | 105, false, "unknown critical private subpacket 105"},
        {100, true, nullptr},
        {0x80 | 110, false, "unknown critical private subpacket 110"},
        {111, true, "unknown subpacket : 111"},
        {13, true, nullptr},
        {0x80 | 19, false, nullptr},
        {0, true, "unknown subpacket : 0"},
        {127, true, "unknown subpacket : 127"},
        // A known type may be critical.
        {0x80 | 2, true, nullptr},
    };
    // Four bytes, so that the same body is also a valid creation time for the row with type 2.
    const bytes body = {0xDE, 0xAD, 0xBE, 0xEF};
    for (auto &c : cases) {
        SCOPED_TRACE(int(c.octet));
        LogCapture log;
        bytes      all = cat({c.octet}, body);
        auto       sub = Raw::create(all.data(), all.size(), true);
        std::string text = log.text();
        EXPECT_EQ(sub != nullptr, c.accepted);
        if (c.logged) {
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        } else {
            // Where no message is expected, the log must be completely empty, which is stricter
            // than the search above.
            EXPECT_EQ(text, "");
        }
        if (!sub) {
            continue;
        }
        // The stored type has the critical bit masked off: octet 0x82 gives type 2 and a critical
        // flag of true.
        EXPECT_EQ(sub->raw_type(), c.octet & 0x7F);
        EXPECT_EQ(sub->critical(), bool(c.octet & 0x80));
        EXPECT_EQ(sub->data(), body);
        if ((c.octet & 0x7F) != 2) {
            // An unknown subpacket reports the zero value as its type and keeps its number in
            // raw_type() only, so code that handles such subpackets has to use the latter.
            EXPECT_EQ(sub->type(), Type{});
            EXPECT_EQ(sub->clone()->data(), body);
        }
    }

    LogCapture log;
    // The pointer is valid but the size is 0, so there is not even a type octet to read. This must
    // end in null and a message, not in a read of the first byte.
    EXPECT_EQ(Raw::create(body.data(), 0, true), nullptr);
    EXPECT_NE(log.text().find("got subpacket with 0 length"), std::string::npos);
}

TEST(SigSubpacket, ListCopiesAreDeep)
{
    List list;
    auto flags = std::make_unique<KeyFlags>();
    flags->set_flags(0x03);
    list.push_back(std::move(flags));
    auto emb = std::make_unique<EmbeddedSignature>();
    Signature inner;
    ASSERT_EQ(sig_test::parse_body(inner, embedded_body()), QEL_SUCCESS);
    emb->set_signature(inner);
    list.push_back(std::move(emb));

    List copy(list);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_NE(&copy[0], &list[0]);
    // Writes through the copy and then reads the original: 0x0C in one and still 0x03 in the other
    // shows that they share no object.
    static_cast<KeyFlags &>(copy[0]).set_flags(0x0C);
    EXPECT_EQ(as<KeyFlags>(list[0]).flags(), 0x03);

    auto *orig_sig = as<EmbeddedSignature>(list[1]).signature();
    auto *copy_sig = as<EmbeddedSignature>(copy[1]).signature();
    ASSERT_NE(copy_sig, nullptr);
    EXPECT_NE(orig_sig, copy_sig);
    // Goes one level deeper. The nested signature is an object of its own behind a pointer, so
    // copying just the subpacket's pointer would let this change reach the original.
    static_cast<EmbeddedSignature &>(copy[1]).signature()->type = PGP_SIG_SUBKEY;
    EXPECT_EQ(orig_sig->type, PGP_SIG_PRIMARY);

    List assigned;
    // The target starts with one element so that assignment is seen to replace the content: a list
    // that appended would have three elements afterwards, not two.
    assigned.push_back(std::make_unique<Features>());
    assigned = list;
    ASSERT_EQ(assigned.size(), 2u);
    EXPECT_EQ(as<KeyFlags>(assigned[0]).flags(), 0x03);

    list.erase(5); // past the end: nothing
    EXPECT_EQ(list.size(), 2u);
    list.erase(0);
    ASSERT_EQ(list.size(), 1u);
    // Erasing index 0 moves the later element down, so indexes taken before an erase no longer
    // name the same subpacket.
    EXPECT_EQ(list[0].type(), Type::EmbeddedSignature);
}

TEST(SigSubpacket, OversizedEmbeddedSignatureIsRefused)
{
    Signature big;
    ASSERT_EQ(sig_test::parse_body(big, embedded_body()), QEL_SUCCESS);
    // 0x10000 bytes of material alone exceed the limit of 0xFFFF, whatever the rest of the
    // signature adds.
    big.material_buf = bytes(0x10000, 0x01);
    EmbeddedSignature sub;
    // Setting the oversized signature is accepted; the size is known only once it is serialized.
    // The error is therefore a bad state of the object, raised by write(), and not a bad
    // parameter.
    sub.set_signature(big);
    try {
        sub.write();
        FAIL() << "serialized a body over 0xFFFF bytes";
    } catch (const qel::qel_exception &e) {
        EXPECT_EQ(e.code(), QEL_ERROR_BAD_STATE);
    }
    // The failed write must not leave a partial body in the cached data, where later code could
    // take it for the result.
    EXPECT_TRUE(sub.data().empty());
}

namespace {

// A signature that holds `levels` signatures nested one inside the other's unhashed area.
bytes
nested_body(unsigned levels)
{
    // Builds from the inside out: the innermost signature has type 0x19, and each turn of the loop
    // puts the current body into a subpacket of type 32 inside a new signature of type 0x18. With
    // 0 levels the result is the plain signature.
    bytes body = sig_test::v4_body({}, {}, 0x19);
    for (unsigned i = 0; i < levels; i++) {
        body = sig_test::v4_body({}, sig_test::subpkt(32, body), 0x18);
    }
    return body;
}

} // namespace

// Nesting is followed to a fixed depth only, so hostile input cannot recurse without bound.
TEST(SigSubpacket, EmbeddedNestingIsBounded)
{
    struct DepthCase {
        unsigned levels;
        bool     accepted;
    };
    // Levels count the embedded signatures without the outer one. The rows test the limit itself
    // and one above it, and 3000 shows that far deeper input ends in the same orderly error.
    const std::vector<DepthCase> cases = {
        {1, true},
        {MAX_EMBEDDED_DEPTH, true},
        {MAX_EMBEDDED_DEPTH + 1, false},
        {3000, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.levels);
        bytes     body = nested_body(c.levels);
        Signature sig;
        LogCapture log;
        // The refusal happens deep inside, yet the outermost parse must report it: a signature
        // with too much nesting fails as a whole instead of losing its inner part.
        EXPECT_EQ(sig_test::parse_body(sig, body),
                  c.accepted ? QEL_SUCCESS : QEL_ERROR_BAD_FORMAT);
        std::string text = log.text();
        if (!c.accepted) {
            EXPECT_NE(text.find("embedded signature nested too deeply"), std::string::npos);
            continue;
        }
        // Walk down to the innermost signature and write the whole thing back.
        const Signature *cur = &sig;
        // Each step moves into a signature held by the subpacket before it, so all these pointers
        // depend on sig staying alive and unchanged.
        for (unsigned i = 0; i < c.levels; i++) {
            auto sub = cur->get_subpkt(Type::EmbeddedSignature, false);
            ASSERT_NE(sub, nullptr);
            cur = as<EmbeddedSignature>(*sub).signature();
            ASSERT_NE(cur, nullptr);
        }
        // Only the innermost signature has this type, so the walk really went through all levels
        // and did not stop at a wrapper.
        EXPECT_EQ(cur->type, PGP_SIG_PRIMARY);
        // Every level has to reproduce its bytes exactly, since each body is contained in the one
        // around it and one difference would show up here.
        EXPECT_EQ(sig.write(false), body);
    }
}
