// Key searches and key providers: making a search from a type name and a text, what each kind
// of search matches (a key without a grip is found by no grip, only valid user IDs count), the
// filter every provider answer passes, and the list, chain and store providers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "support/gnupg_home.h"
#include "support/key_fixtures_k2.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"

using namespace k2_fixtures;
using qel_test::bytes;
using qel_test::LogCapture;

namespace {

// These tests turn a type name and a text into a key search, match the search against keys
// directly, and then send searches through providers that wrap a list, a chain, a store or a
// recording stub. A request travels from request_key to the provider's callback, and the key that
// comes back must still fit the search and the wanted secretness before the caller sees it. The
// two transferable keys of the fixture are shared, and tests build their own key objects and
// stores from them. Providers hold plain pointers to their data, so the list, chain, store or stub
// has to outlive the provider. SOURCE is the file name that the expected log lines must carry.
const std::string SOURCE = "src/lib/key-provider";

// The keys are built once per suite and reached through static pointers. A test that wants a
// changed key must copy it first, or later tests would see the change.
class KeyProviderTest : public testing::Test {
  protected:
    // The context comes first because make_tkey needs it for both keys. Alice gets one encryption
    // subkey and Bob gets none; the store test counts on exactly that.
    static void SetUpTestSuite()
    {
        ctx_ = new qel::SecurityContext();
        KeySpec a;
        a.uid = "Alice <alice@example.org>";
        a.subkeys = {{PGP_PKA_ECDH, 1000, PGP_KF_ENCRYPT}};
        alice_ = new pgp_transferable_key_t(make_tkey(*ctx_, a));
        KeySpec b;
        b.uid = "Bob <bob@example.org>";
        bob_ = new pgp_transferable_key_t(make_tkey(*ctx_, b));
    }
    // The context goes last, after the keys that were made with it.
    static void TearDownTestSuite()
    {
        delete alice_;
        delete bob_;
        delete ctx_;
    }

    static qel::SecurityContext *  ctx_;
    static pgp_transferable_key_t *alice_;
    static pgp_transferable_key_t *bob_;
};

qel::SecurityContext *  KeyProviderTest::ctx_ = nullptr;
pgp_transferable_key_t *KeyProviderTest::alice_ = nullptr;
pgp_transferable_key_t *KeyProviderTest::bob_ = nullptr;

// A provider that answers a fixed key (or none) and remembers what it was asked.
struct FixedAnswer {
    // Borrowed, not owned. Null makes the stub answer nothing, as a provider without the key
    // would.
    qel::Key *                  answer = nullptr;
    int                         calls = 0;
    pgp_op_t                    op = PGP_OP_UNKNOWN;
    bool                        secret = false;
    // Kept to compare addresses. It dangles once the caller's search is gone, so do not read
    // through it after a request made with a temporary.
    const qel::KeySearch *      search = nullptr;
    // Copied out during the call, so it stays readable even when the search was a temporary.
    qel::KeySearch::Type        type = qel::KeySearch::Type::Unknown;

    // Answers the same key whatever is asked, so any refusal a test sees comes from the filter in
    // request_key and not from here.
    static qel::Key *callback(const pgp_key_request_ctx_t *ctx, void *userdata)
    {
        auto *self = static_cast<FixedAnswer *>(userdata);
        self->calls++;
        self->op = ctx->op;
        self->secret = ctx->secret;
        self->search = &ctx->search;
        self->type = ctx->search.type();
        return self->answer;
    }
    // The provider keeps this object's address, so the object must neither move nor die while the
    // provider is in use.
    qel::KeyProvider provider() { return qel::KeyProvider(callback, this); }
};

// An EdDSA public key whose point is a single byte: it parses, but has no grip.
qel::Key
key_without_grip()
{
    bytes body = {0x04, 0x00, 0x00, 0x03, 0xE8, PGP_PKA_EDDSA, 0x09, 0x2B, 0x06, 0x01,
                  0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01, 0x00, 0x07, 0x40};
    // Declared before the return expression so that it still holds while the packet is parsed and
    // the key is built.
    qel::LogStop quiet;
    return qel::Key(parse_key_pkt(qel_test::packet(PGP_PKT_PUBLIC_KEY, body)));
}

} // namespace

// The name is compared whole and with its case: a trailing space, an extra "s" or a capital letter
// all give Unknown, so a lookup by prefix or one that ignores case would fail here.
TEST(KeySearchType, NamesAreExact)
{
    using T = qel::KeySearch::Type;
    struct Case {
        const char *name;
        T           type;
    } cases[] = {
      {"keyid", T::KeyID},
      {"fingerprint", T::Fingerprint},
      {"grip", T::Grip},
      {"userid", T::UserID},
      {"UserID", T::Unknown},
      {"KEYID", T::Unknown},
      {"", T::Unknown},
      {"userid ", T::Unknown},
      {"fingerprints", T::Unknown},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qel::KeySearch::find_type(c.name), c.type);
    }
}

TEST(KeySearchCreate, FromNameAndText)
{
    using T = qel::KeySearch::Type;
    // The lengths are 16, 20 and 32 bytes at two hex digits a byte. The digits are lower-case
    // letters so that the upper-case output of value() shows.
    const std::string fp16(32, 'a'), fp20(40, 'b'), fp32(64, 'c');
    // Hex texts may carry a 0x or 0X prefix and blanks: "0X01234567", a tab and "89ABCDEF" read as
    // 0123456789ABCDEF. Refusals come in two kinds. An empty or non-hex key ID is dropped
    // silently, while good hex of a wrong length is logged, such as 18 digits (9 bytes) for a key
    // ID. A user ID takes any text, even an empty one.
    struct Case {
        const char *name;
        std::string value;
        bool        made;
        T           type;
        std::string shown; // value() of the search made
        std::string log;   // the one diagnostic expected, "" for none
    } cases[] = {
      {"keyid", "0x0123456789ABCDEF", true, T::KeyID, "0123456789ABCDEF", ""},
      {"keyid", "01234567 89abcdef", true, T::KeyID, "0123456789ABCDEF", ""},
      {"keyid", "0X01234567\t89ABCDEF", true, T::KeyID, "0123456789ABCDEF", ""},
      {"keyid", "", false, T::Unknown, "", ""},
      {"keyid", "not hex", false, T::Unknown, "", ""},
      {"keyid", "0123456789ABCDEF01", false, T::Unknown, "",
       "Invalid keyid: 0123456789ABCDEF01"},
      {"fingerprint", fp16, true, T::Fingerprint, std::string(32, 'A'), ""},
      {"fingerprint", fp20, true, T::Fingerprint, std::string(40, 'B'), ""},
      {"fingerprint", fp32, true, T::Fingerprint, std::string(64, 'C'), ""},
      {"fingerprint", "0123456789ABCDEF", false, T::Unknown, "",
       "Invalid fingerprint: 0123456789ABCDEF"},
      {"grip", std::string(40, '0'), true, T::Grip, std::string(40, '0'), ""},
      {"grip", std::string(38, 'f'), false, T::Unknown, "",
       "Invalid grip: " + std::string(38, 'f')},
      {"userid", "", true, T::UserID, "", ""},
      {"userid", "0x1234 not hex <a@b>", true, T::UserID, "0x1234 not hex <a@b>", ""},
      {"UserID", "someone", false, T::Unknown, "", ""},
      {"", "0123456789ABCDEF", false, T::Unknown, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.value);
        LogCapture                      log;
        std::unique_ptr<qel::KeySearch> search = qel::KeySearch::create(c.name, c.value);
        // Read right after create, so the text holds what this one call logged and nothing from
        // the checks below.
        std::string                     out = log.text();
        if (c.log.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_TRUE(qel_test::is_log_line(out, "create", SOURCE, c.log)) << out;
        }
        ASSERT_EQ(search != nullptr, c.made);
        // Past the assertion a null search is an expected refusal, and there is nothing further to
        // read from it.
        if (!search) {
            continue;
        }
        EXPECT_EQ(search->type(), c.type);
        EXPECT_EQ(search->name(), c.name);
        EXPECT_EQ(search->value(), c.shown);
    }
}

TEST_F(KeyProviderTest, KeyIDAndFingerprintSearchesMatchTheirKeyOnly)
{
    qel::Key alice(*alice_);
    qel::Key bob(*bob_);

    qel::KeyIDSearch byid(alice.keyid());
    EXPECT_FALSE(byid.hidden());
    EXPECT_TRUE(byid.matches(alice));
    EXPECT_FALSE(byid.matches(bob));

    // The all-zero key ID stands for a hidden recipient: any key may be the one.
    qel::KeyIDSearch hidden(pgp::KeyID{});
    EXPECT_TRUE(hidden.hidden());
    EXPECT_TRUE(hidden.matches(alice));
    EXPECT_TRUE(hidden.matches(bob));

    // Made from the raw bytes (its key-ID part is not looked at).
    auto byfp = qel::KeySearch::create("fingerprint", qel::bin_to_hex(alice.fp().vec()));
    ASSERT_TRUE(byfp);
    EXPECT_TRUE(byfp->matches(alice));
    EXPECT_FALSE(byfp->matches(bob));
    // The cast reaches get_fp(), which the base search does not offer here; the whole fingerprint
    // is then compared, not just the match result.
    auto *fpsearch = dynamic_cast<qel::KeyFingerprintSearch *>(byfp.get());
    ASSERT_TRUE(fpsearch);
    EXPECT_EQ(fpsearch->get_fp(), alice.fp());

    auto bygrip = qel::KeySearch::create(alice.grip());
    EXPECT_TRUE(bygrip->matches(alice));
    EXPECT_FALSE(bygrip->matches(bob));
}

// The grip of a key whose grip cannot be computed reads as twenty zero bytes; an all-zero grip
// search (a caller's mistake, or a crafted request) must not find it.
TEST_F(KeyProviderTest, KeyWithoutGripIsNeverFoundByGrip)
{
    qel::Key nogrip = key_without_grip();
    // Both facts have to hold first. Were the grip anything but zero, the search below would miss
    // the key simply because the bytes differ, and the test would prove nothing.
    ASSERT_FALSE(nogrip.grip_valid());
    ASSERT_EQ(nogrip.grip(), pgp::KeyGrip{});

    // Forty zero digits are well-formed grip text, so the search is made and equals the key's grip
    // byte for byte. What is left to stop the match is the validity flag.
    auto zero = qel::KeySearch::create("grip", std::string(40, '0'));
    ASSERT_TRUE(zero);
    EXPECT_FALSE(zero->matches(nogrip));

    qel::KeyStore store("", *ctx_);
    {
        qel::LogStop quiet;
        ASSERT_TRUE(store.add_key(nogrip));
    }
    store_tkey(store, *alice_, true);
    // The store's own lookup and the provider's walk are separate ways to a key, so both are
    // tried.
    EXPECT_EQ(store.search(*zero), nullptr);

    qel::KeyProvider prov(qel_key_provider_store, &store);
    EXPECT_EQ(prov.request_key(*zero, PGP_OP_G10_PUBKEY, false), nullptr);

    // The other keys of the store are still found by their grips.
    qel::Key alice(*alice_);
    auto     bygrip = qel::KeySearch::create(alice.grip());
    qel::Key *found = prov.request_key(*bygrip, PGP_OP_G10_PUBKEY, false);
    ASSERT_TRUE(found);
    // Compared by fingerprint because the store hands out its own record, which is not the local
    // alice object.
    EXPECT_EQ(found->fp(), alice.fp());
}

TEST_F(KeyProviderTest, UserIDSearchMatchesValidUserIDsOnly)
{
    qel::KeyStore store("", *ctx_);
    qel::Key *    alice = store_tkey(store, *alice_, true);
    ASSERT_TRUE(alice);
    // Without a valid user ID the match below would fail for the wrong reason.
    ASSERT_TRUE(alice->get_uid(0).valid);

    EXPECT_TRUE(qel::KeyUIDSearch("Alice <alice@example.org>").matches(*alice));
    // The comparison is exact: a missing ">", a lower-case first letter and an empty text all fail
    // to match.
    EXPECT_FALSE(qel::KeyUIDSearch("Alice <alice@example.org").matches(*alice));
    EXPECT_FALSE(qel::KeyUIDSearch("alice <alice@example.org>").matches(*alice));
    EXPECT_FALSE(qel::KeyUIDSearch("").matches(*alice));

    // Bob's second user ID carries no self-certification: it is there, but not valid.
    pgp_transferable_key_t bob(*bob_);
    pgp_transferable_userid_t bare;
    bare.uid = make_uid("Mallory <mallory@example.org>");
    bob.userids.push_back(bare);
    qel::Key *stored = store_tkey(store, bob, true);
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->uid_count(), 2u);
    // The user ID is shown to be present and not valid, so the last check fails on validity and
    // not because the text is absent.
    ASSERT_FALSE(stored->get_uid(1).valid);
    EXPECT_TRUE(qel::KeyUIDSearch("Bob <bob@example.org>").matches(*stored));
    EXPECT_FALSE(qel::KeyUIDSearch("Mallory <mallory@example.org>").matches(*stored));
}

TEST_F(KeyProviderTest, RequestPassesOnlyKeysThatFitTheSearchAndSecretness)
{
    qel::Key alice_sec(*alice_);
    // A public copy has the same fingerprint as its source, so these two answers differ in
    // secretness alone.
    qel::Key alice_pub(alice_sec, true);
    qel::Key bob_pub(qel::Key(*bob_), true);

    qel::KeyFingerprintSearch search(alice_sec.fp());
    FixedAnswer               fixed;
    qel::KeyProvider          prov = fixed.provider();

    struct Case {
        const char *what;
        qel::Key *  answer;
        bool        secret;
        qel::Key *  expect;
    } cases[] = {
      {"the secret copy, wanted", &alice_sec, true, &alice_sec},
      {"the public copy, wanted", &alice_pub, false, &alice_pub},
      {"the public copy, secret wanted", &alice_pub, true, nullptr},
      {"the secret copy, public wanted", &alice_sec, false, nullptr},
      {"another key", &bob_pub, false, nullptr},
      {"nothing", nullptr, false, nullptr},
    };
    // The stub reads its answer at call time, so one provider serves all cases and just the stub's
    // fields change between requests.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fixed.answer = c.answer;
        fixed.calls = 0;
        EXPECT_EQ(prov.request_key(search, PGP_OP_SIGN, c.secret), c.expect);
        // The callback runs once per request, also when its answer is refused: the filter turns a
        // wrong key into null and does not ask again.
        EXPECT_EQ(fixed.calls, 1);
        EXPECT_EQ(fixed.op, PGP_OP_SIGN);
        EXPECT_EQ(fixed.secret, c.secret);
        EXPECT_EQ(fixed.search, &search);
    }

    // A provider made without a callback has nobody to ask and answers null.
    qel::KeyProvider none;
    EXPECT_EQ(none.request_key(search, PGP_OP_SIGN, true), nullptr);
}

TEST_F(KeyProviderTest, ListProviderAnswersTheFirstFittingKey)
{
    qel::Key alice_sec(*alice_);
    qel::Key alice_pub(alice_sec, true);
    qel::Key bob_sec(*bob_);
    qel::Key bob_pub(bob_sec, true);

    // Order matters here. A search for anyone's secret key passes the two public copies at 0 and 1
    // and stops at alice_sec, index 2.
    std::vector<qel::Key *> keys = {&alice_pub, &bob_pub, &alice_sec, &bob_sec};
    qel::KeyProvider        prov(qel_key_provider_key_ptr_list, &keys);
    qel::KeyIDSearch        bob(bob_sec.keyid());
    qel::KeyIDSearch        anyone(pgp::KeyID{});

    EXPECT_EQ(prov.request_key(bob, PGP_OP_VERIFY, false), &bob_pub);
    // The list provider must check secretness itself. If it stopped at bob_pub, the first key with
    // this ID, request_key would refuse that answer and the result would be null instead of
    // bob_sec.
    EXPECT_EQ(prov.request_key(bob, PGP_OP_SIGN, true), &bob_sec);
    EXPECT_EQ(prov.request_key(anyone, PGP_OP_DECRYPT, true), &alice_sec);
    EXPECT_EQ(prov.request_key(anyone, PGP_OP_DECRYPT, false), &alice_pub);

    qel::KeyUIDSearch stranger("Carol <carol@example.org>");
    EXPECT_EQ(prov.request_key(stranger, PGP_OP_VERIFY, false), nullptr);
}

TEST_F(KeyProviderTest, ChainAsksInOrderUntilOneAnswers)
{
    qel::Key         alice(qel::Key(*alice_), true);
    qel::KeyIDSearch search(alice.keyid());
    FixedAnswer      first, second, third;
    qel::KeyProvider p1 = first.provider(), p2 = second.provider(), p3 = third.provider();
    // The first stub keeps its null answer, which sends the chain on to the second. The third
    // could answer too, so its zero calls show that the chain stops at the first key found.
    second.answer = &alice;
    third.answer = &alice;

    // The chain has no length; the null pointer at its end stops the walk and must not be left
    // out.
    qel::KeyProvider *chain[] = {&p1, &p2, &p3, nullptr};
    qel::KeyProvider  prov(qel_key_provider_chained, chain);
    EXPECT_EQ(prov.request_key(search, PGP_OP_VERIFY, false), &alice);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(third.calls, 0);
    EXPECT_EQ(second.type, qel::KeySearch::Type::KeyID);

    // The answer of the chain passes the outer filter like any other.
    EXPECT_EQ(prov.request_key(search, PGP_OP_SIGN, true), nullptr);

    qel::KeyProvider *empty[] = {nullptr};
    EXPECT_EQ(qel::KeyProvider(qel_key_provider_chained, empty).request_key(search), nullptr);
    // A null chain pointer is treated like an empty chain.
    EXPECT_EQ(qel::KeyProvider(qel_key_provider_chained, nullptr).request_key(search), nullptr);
}

// A provider without a callback in the chain is a set-up error: the chain answers nothing and
// calls nobody, rather than jumping through a null pointer once the providers before it are
// done.
TEST_F(KeyProviderTest, ChainWithANullCallbackIsRefused)
{
    qel::Key         alice(qel::Key(*alice_), true);
    qel::KeyIDSearch search(alice.keyid());
    FixedAnswer      before, after;
    qel::KeyProvider p1 = before.provider(), hole(nullptr, nullptr), p3 = after.provider();
    after.answer = &alice;

    qel::KeyProvider *chain[] = {&p1, &hole, &p3, nullptr};
    qel::KeyProvider  prov(qel_key_provider_chained, chain);
    LogCapture        log;
    EXPECT_EQ(prov.request_key(search, PGP_OP_VERIFY, false), nullptr);
    std::string out = log.text();
    // The first provider would have been asked, and would have answered nothing, before the hole
    // was reached. Zero calls show that the whole chain is checked before the first callback runs.
    EXPECT_EQ(before.calls, 0);
    EXPECT_EQ(after.calls, 0);
    EXPECT_TRUE(qel_test::contains(out, "has no callback")) << out;
}

TEST_F(KeyProviderTest, StoreProviderWalksTheStoreForTheWantedSecretness)
{
    qel::KeyStore store("", *ctx_);
    qel::Key *    alice = store_tkey(store, *alice_, true);
    // The last argument picks the public copy (true) or the secret one (false), as the asserts
    // below confirm.
    qel::Key *    bob = store_tkey(store, *bob_, false);
    ASSERT_TRUE(alice && bob);
    ASSERT_TRUE(alice->is_public());
    ASSERT_TRUE(bob->is_secret());
    qel::KeyProvider prov(qel_key_provider_store, &store);

    qel::KeyIDSearch anyone(pgp::KeyID{});
    // Store order: Alice, her subkey, Bob.
    EXPECT_EQ(prov.request_key(anyone, PGP_OP_DECRYPT, false), alice);
    // The walk passes Alice, who matches the hidden ID but is stored as public, and goes on to
    // Bob.
    EXPECT_EQ(prov.request_key(anyone, PGP_OP_DECRYPT, true), bob);

    qel::KeyFingerprintSearch alice_fp(alice->fp());
    EXPECT_EQ(prov.request_key(alice_fp, PGP_OP_VERIFY, false), alice);
    EXPECT_EQ(prov.request_key(alice_fp, PGP_OP_SIGN, true), nullptr);

    ASSERT_EQ(alice->subkey_count(), 1u);
    // The store holds a subkey as a record of its own, so the subkey's fingerprint finds it
    // without going through the primary key.
    qel::KeyFingerprintSearch sub_fp(alice->get_subkey_fp(0));
    qel::Key *                sub = prov.request_key(sub_fp, PGP_OP_ENCRYPT, false);
    ASSERT_TRUE(sub);
    EXPECT_TRUE(sub->is_subkey());

    qel::KeyUIDSearch bob_uid("Bob <bob@example.org>");
    EXPECT_EQ(prov.request_key(bob_uid, PGP_OP_SIGN, true), bob);
    // Bob is stored as a secret key, and a request for a public one does not accept that record
    // even though the user ID matches.
    EXPECT_EQ(prov.request_key(bob_uid, PGP_OP_VERIFY, false), nullptr);
}

TEST_F(KeyProviderTest, ChainOfStoreAndFallbackAsksTheFallbackOnlyWhenNeeded)
{
    qel::KeyStore store("", *ctx_);
    qel::Key *    alice = store_tkey(store, *alice_, true);
    ASSERT_TRUE(alice);
    qel::Key         bob(qel::Key(*bob_), true);
    FixedAnswer      fallback;
    fallback.answer = &bob;
    qel::KeyProvider in_store(qel_key_provider_store, &store), other = fallback.provider();
    qel::KeyProvider *chain[] = {&in_store, &other, nullptr};
    qel::KeyProvider  prov(qel_key_provider_chained, chain);

    // The temporary search lives until the end of this statement, which covers the whole walk
    // through the chain.
    EXPECT_EQ(prov.request_key(qel::KeyIDSearch(alice->keyid()), PGP_OP_VERIFY, false), alice);
    EXPECT_EQ(fallback.calls, 0);
    // Bob is not in the store, so the first link answers null and the fallback is asked, for the
    // first time.
    EXPECT_EQ(prov.request_key(qel::KeyIDSearch(bob.keyid()), PGP_OP_VERIFY, false), &bob);
    EXPECT_EQ(fallback.calls, 1);
}
