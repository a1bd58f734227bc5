// Bulk loads, whose keys are prepared on worker threads, against the same keys loaded one by one:
// the same keys in the same order, every validity result and derived field alike, and the same
// diagnostics. The keyring mixes good keys with broken signatures, a key given twice and a key the
// store holds already, so that both the prepared and the usual way are taken.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "packets/stream-common.h"
#include "support/generated_keyrings.h"
#include "support/key_fixtures.h"
#include "support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t   KEYS = 160;
constexpr uint32_t CREATED = 1600000000;

// Everything validation decides about the stored keys, in store order, as text: a mismatch
// shows where it is.
std::string
describe(const qel::KeyStore &store)
{
    std::ostringstream out;
    for (const qel::Key &key : store.keys) {
        out << qel::bin_to_hex(key.fp().data(), key.fp().size(), qel::HexFormat::Lowercase)
            << (key.is_primary() ? " primary" : " subkey") << " validated=" << key.validated()
            << " valid=" << key.valid() << " expired=" << key.expired()
            << " revoked=" << key.revoked() << " till=" << key.valid_till()
            << " flags=" << int(key.flags()) << " exp=" << key.expiration() << " uid0="
            << (key.has_primary_uid() ? int(key.get_primary_uid()) : -1) << " subkeys=";
        for (const auto &fp : key.subkey_fps()) {
            out << qel::bin_to_hex(fp.data(), 4, qel::HexFormat::Lowercase) << ",";
        }
        for (size_t i = 0; i < key.uid_count(); i++) {
            out << " uid" << i << "=" << key.get_uid(i).valid << key.get_uid(i).revoked;
        }
        for (size_t i = 0; i < key.sig_count(); i++) {
            const qel::Signature &sig = key.get_sig(i);
            out << " sig" << i << "=" << sig.validity.validated() << ":";
            for (auto err : sig.validity.errors()) {
                out << err << ",";
            }
        }
        out << "\n";
    }
    return out.str();
}

class BulkLoadTest : public ::testing::Test {
  protected:
    static qel::SecurityContext &ctx()
    {
        static qel::SecurityContext ctx;
        return ctx;
    }

    // Key 5 has a broken certification and comes a second time at the end (merged then, its
    // signatures not checked again, so not reported again), key 7 has a broken subkey binding,
    // key 11 has two subkeys.
    static const bytes &ring()
    {
        static const bytes ring = [] {
            std::vector<key_fixtures::RingKey> keys;
            for (size_t i = 0; i < KEYS; i++) {
                keys.push_back(key_fixtures::ring_key(ctx(), i, CREATED, i == 11 ? 2 : 1));
            }
            keys[5].tkey.userids[0].signatures[0].lbits[0] ^= 0x01;
            keys[7].tkey.subkeys[0].signatures[0].material_buf[4] ^= 0x01;
            keys.push_back(keys[5]);
            return key_fixtures::keyring(keys);
        }();
        return ring;
    }

    // The keys of `data` added one at a time, each its own load: nothing is prepared.
    static void load_one_by_one(qel::KeyStore &store, const bytes &data)
    {
        qel::MemorySource src(data);
        while (!src.src().eof()) {
            ASSERT_EQ(store.load_pgp_key(src.src()), QEL_SUCCESS);
        }
    }

    static bytes key_bytes(const qel::KeyStore &store, size_t index)
    {
        auto it = store.keys.begin();
        std::advance(it, index);
        qel::MemoryDest out;
        it->write(out.dst());
        auto sub = store.keys.begin();
        std::advance(sub, index + 1);
        sub->write(out.dst());
        return out.to_vector();
    }
};

TEST_F(BulkLoadTest, KeyringLoadsAsKeyByKey)
{
    qel::KeyStore one("", ctx());
    std::string   one_log = qel_test::logged([&] { load_one_by_one(one, ring()); });
    ASSERT_EQ(one.key_count(), 2 * KEYS + 1);

    qel::KeyStore     bulk("", ctx());
    qel::MemorySource src(ring());
    qel_result_t      ret = QEL_ERROR_BAD_STATE;
    std::string       bulk_log = qel_test::logged([&] { ret = bulk.load_pgp(src.src()); });
    ASSERT_EQ(ret, QEL_SUCCESS);

    EXPECT_EQ(describe(bulk), describe(one));
    // The broken signatures say so, in the same words and order.
    EXPECT_NE(bulk_log.find("wrong lbits"), std::string::npos) << bulk_log;
    EXPECT_EQ(bulk_log, one_log);

    // The broken ones are found broken, the others good.
    auto key5 = std::next(bulk.keys.begin(), 10);
    auto key7 = std::next(bulk.keys.begin(), 14);
    EXPECT_FALSE(key5->get_uid(0).valid);
    EXPECT_TRUE(std::next(key5, 2)->get_uid(0).valid);
    EXPECT_TRUE(key7->valid());
    EXPECT_FALSE(std::next(key7)->valid());
    EXPECT_TRUE(std::next(key7, 3)->valid());
}

TEST_F(BulkLoadTest, SubkeySignaturesReportInKeyOrder)
{
    // A subkey whose revocation comes before its binding, as GnuPG exports them, each with a
    // fault of its own: the two reports keep the order of the signatures.
    auto &                 c = ctx();
    key_fixtures::KeyPair  primary = key_fixtures::make_key(c, false, CREATED);
    key_fixtures::KeyPair  sub = key_fixtures::make_key(c, true, CREATED);
    key_fixtures::RingKey  odd;
    odd.tkey = key_fixtures::make_xfer(c, primary, {"Odd <odd@example.org>"}, CREATED);
    key_fixtures::SigSpec revspec;
    revspec.created = CREATED - 100;
    key_fixtures::SigSpec bindspec;
    bindspec.created = CREATED;
    bindspec.key_flags = PGP_KF_SIGN;
    pgp_transferable_subkey_t tsub;
    tsub.subkey = pgp_key_pkt_t(sub.pub);
    tsub.signatures.push_back(
      key_fixtures::sign_binding(c, primary, primary.pub, sub, revspec, false, PGP_SIG_REV_SUBKEY));
    tsub.signatures.push_back(key_fixtures::sign_binding(c, primary, primary.pub, sub, bindspec, true));
    tsub.signatures.back().lbits[0] ^= 0x01;
    odd.tkey.subkeys.push_back(std::move(tsub));
    bytes data = ring();
    bytes more = key_fixtures::keyring({odd});
    data.insert(data.begin(), more.begin(), more.end());

    qel::KeyStore one("", ctx());
    std::string   one_log = qel_test::logged([&] { load_one_by_one(one, data); });
    size_t        newer = one_log.find("key is newer than signature");
    ASSERT_NE(newer, std::string::npos) << one_log;
    ASSERT_LT(newer, one_log.find("wrong lbits")) << one_log;

    qel::KeyStore     bulk("", ctx());
    qel::MemorySource src(data);
    std::string bulk_log = qel_test::logged([&] { ASSERT_EQ(bulk.load_pgp(src.src()), QEL_SUCCESS); });
    EXPECT_EQ(describe(bulk), describe(one));
    EXPECT_EQ(bulk_log, one_log);
}

TEST_F(BulkLoadTest, KeysTheStoreHoldsAlreadyMergeAsKeyByKey)
{
    // Keys 3 and 4 are stored before the load; the bulk load must merge them, not replace them.
    qel::KeyStore seed("", ctx());
    qel::MemorySource src(ring());
    ASSERT_EQ(seed.load_pgp(src.src()), QEL_SUCCESS);
    bytes some = key_bytes(seed, 6);
    bytes more = key_bytes(seed, 8);
    some.insert(some.end(), more.begin(), more.end());

    qel::KeyStore one("", ctx());
    load_one_by_one(one, some);
    std::string one_log = qel_test::logged([&] { load_one_by_one(one, ring()); });

    qel::KeyStore bulk("", ctx());
    load_one_by_one(bulk, some);
    qel::MemorySource again(ring());
    std::string bulk_log = qel_test::logged([&] { ASSERT_EQ(bulk.load_pgp(again.src()), QEL_SUCCESS); });

    EXPECT_EQ(describe(bulk), describe(one));
    EXPECT_EQ(bulk_log, one_log);
}

TEST_F(BulkLoadTest, KeyboxLoadsAsKeyByKey)
{
    qel::KeyStore one("", ctx(), qel::KeyFormat::KBX);
    load_one_by_one(one, ring());
    qel::MemoryDest box;
    ASSERT_TRUE(one.write_kbx(box.dst()));

    qel::KeyStore     bulk("", ctx(), qel::KeyFormat::KBX);
    const bytes       boxed = box.to_vector();
    qel::MemorySource src(boxed);
    bool              ok = false;
    std::string       log = qel_test::logged([&] { ok = bulk.load_kbx(src.src()); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(describe(bulk), describe(one));
    EXPECT_NE(log.find("wrong lbits"), std::string::npos) << log;
}

} // namespace
