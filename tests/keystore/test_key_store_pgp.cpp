// OpenPGP keyrings: loading (stray subkeys before the first key, single items, keys that cannot
// be stored whole), writing (public keys before secret keys, subkeys with their primary, keys of
// other formats, missing subkeys) and stable output when the same keys arrive again.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "packets/stream-common.h"
#include "support/framed_packets.h"
#include "support/key_fixtures.h"
#include "support/generated_keyrings.h"
#include "support/key_io.h"
#include "support/log_capture.h"

using qel_test::bytes;
using qel_test::contains;
using qel_test::logged;

namespace {

// Builds a few generated keys once, serialises them into keyrings in memory, loads those into
// fresh stores and checks what the stores hold, log and write back. The keys and the context are
// shared by the whole fixture, so a test copies a key before altering it, while each store belongs
// to a single test. Data usually goes from write_tkey or subkey_packets through load into a store
// and comes back through written for a byte comparison. has_all is the common check that a key
// arrived with its subkeys linked to it.
constexpr uint32_t CREATED = 1600000000;

void
append(bytes &to, const bytes &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// Writes the subkey's key packet and then its signatures, without the primary key. At the start of
// a keyring the result is therefore a stray subkey, and its size gives the offset of whatever
// follows.
bytes
subkey_packets(const pgp_transferable_subkey_t &sub)
{
    qel::MemoryDest dst;
    pgp_key_pkt_t   pkt(sub.subkey);
    pkt.write(dst.dst());
    for (const auto &sig : sub.signatures) {
        sig.write(dst.dst());
    }
    return dst.to_vector();
}

// Lowercase, because the result is searched for verbatim in the loader's log message.
std::string
keyid_hex(const pgp::Fingerprint &fp)
{
    return qel::bin_to_hex(fp.keyid().data(), fp.keyid().size(), qel::HexFormat::Lowercase);
}

class KeyringTest : public testing::Test {
  protected:
    static qel::SecurityContext *       ctx_;
    static std::vector<key_fixtures::RingKey> *keys_;

    // The three primaries have 2, 1 and 1 subkeys, which gives the 3 + 4 keys that the tests
    // count. Key 2 also has a second user ID. The context comes first because making the keys
    // needs it.
    static void
    SetUpTestSuite()
    {
        ctx_ = new qel::SecurityContext();
        keys_ = new std::vector<key_fixtures::RingKey>();
        keys_->push_back(key_fixtures::ring_key(*ctx_, 0, CREATED, 2));
        keys_->push_back(key_fixtures::ring_key(*ctx_, 1, CREATED));
        keys_->push_back(key_fixtures::ring_key(*ctx_, 2, CREATED, 1, {"Other <other@example.org>"}));
    }

    static void
    TearDownTestSuite()
    {
        delete keys_;
        delete ctx_;
    }

    static const key_fixtures::RingKey &
    key(size_t i)
    {
        return (*keys_)[i];
    }

    // The path is empty because these tests load from memory and write to memory, so no file is
    // involved.
    std::unique_ptr<qel::KeyStore>
    store()
    {
        return std::make_unique<qel::KeyStore>("", *ctx_, qel::KeyFormat::GPG);
    }

    // Hands the result back instead of asserting on it, since one test expects the load to fail.
    static qel_result_t
    load(qel::KeyStore &ks, const bytes &data)
    {
        qel::MemorySource src(data);
        return ks.load_pgp(src.src());
    }

    // A fatal assertion cannot be used in a function that returns a value, so a wrong result is
    // only recorded and the bytes are returned anyway. With expect_ok false they come from a
    // failed write and should not be compared with a whole keyring.
    static bytes
    written(qel::KeyStore &ks, bool expect_ok = true)
    {
        qel::MemoryDest dst;
        EXPECT_EQ(ks.write_pgp(dst.dst()), expect_ok);
        return dst.to_vector();
    }

    // The subkey count must match exactly, and then each expected subkey must be in the store and
    // name this key as its primary. A subkey that is stored but unlinked makes the result false.
    static bool
    has_all(qel::KeyStore &ks, size_t i)
    {
        const qel::Key *primary = ks.get_key(key(i).fp);
        if (!primary || primary->subkey_count() != key(i).subfps.size()) {
            return false;
        }
        for (const auto &fp : key(i).subfps) {
            const qel::Key *sub = ks.get_key(fp);
            if (!sub || !sub->has_primary_fp() || sub->primary_fp() != key(i).fp) {
                return false;
            }
        }
        return true;
    }
};

qel::SecurityContext *       KeyringTest::ctx_;
std::vector<key_fixtures::RingKey> *KeyringTest::keys_;

TEST_F(KeyringTest, LoadsEveryKeyWithItsSubkeysValidated)
{
    auto ks = store();
    ASSERT_EQ(load(*ks, key_fixtures::keyring(*keys_)), QEL_SUCCESS);
    EXPECT_EQ(ks->key_count(), 3u + 4u);
    for (size_t i = 0; i < keys_->size(); i++) {
        EXPECT_TRUE(has_all(*ks, i)) << i;
        const qel::Key *primary = ks->get_key(key(i).fp);
        // Validation is paused during the load, so this shows that the keys were still validated
        // by the time load_pgp returned.
        EXPECT_TRUE(primary->validated());
        EXPECT_TRUE(primary->valid());
        EXPECT_TRUE(ks->get_key(key(i).subfps[0])->valid());
    }
    EXPECT_EQ(ks->get_key(key(2).fp)->uid_count(), 2u);
    EXPECT_FALSE(ks->disable_validation);

    // Empty input is a successful load of zero keys, not an error.
    auto empty = store();
    EXPECT_EQ(load(*empty, {}), QEL_SUCCESS);
    EXPECT_EQ(empty->key_count(), 0u);

    // A caller's own switch survives the load: the load pauses validation, it does not clear it.
    auto paused = store();
    paused->disable_validation = true;
    ASSERT_EQ(load(*paused, key_fixtures::keyring(*keys_)), QEL_SUCCESS);
    EXPECT_EQ(paused->key_count(), 3u + 4u);
    EXPECT_TRUE(paused->disable_validation);
}

// Subkeys before the first primary key belong to nothing in the keyring: each is dropped with a
// diagnostic naming it, and every key after them loads, from binary and from armored data.
TEST_F(KeyringTest, StraySubkeysAtTheStartLoseOnlyThemselves)
{
    struct Case {
        const char *        name;
        std::vector<size_t> strays; // keys whose first subkey comes first
        bool                armor;
    };
    const Case cases[] = {{"one stray subkey", {1}, false},
                          {"two stray subkeys", {1, 0}, false},
                          {"armored, two stray subkeys", {1, 0}, true}};
    for (const auto &c : cases) {
        bytes  data;
        size_t offset = 0;
        std::vector<std::string> expect;
        for (size_t i : c.strays) {
            // The offset is where the stray starts, so the message is built before offset grows.
            // For strays {1, 0} the first message says offset 0 and the second says the size of
            // key 1's serialised subkey.
            expect.push_back("Skipped subkey " + keyid_hex(key(i).subfps[0]) +
                             " without a primary key at offset " + std::to_string(offset));
            bytes sub = subkey_packets(key(i).tkey.subkeys[0]);
            offset += sub.size();
            append(data, sub);
        }
        // Key 1 follows in full even when its own subkey was among the strays. has_all below then
        // proves that dropping the stray copy did not keep the proper one from being stored and
        // linked.
        append(data, qel_test::write_tkey(key(2).tkey));
        append(data, qel_test::write_tkey(key(1).tkey));
        if (c.armor) {
            // Offsets count the decoded bytes.
            data = qel_test::armored(data, PGP_ARMORED_PUBLIC_KEY);
        }

        auto         ks = store();
        // Starts as an error so that only a result assigned inside the lambda can pass the check.
        qel_result_t ret = QEL_ERROR_BAD_PARAMETERS;
        std::string  log = logged([&] { ret = load(*ks, data); });
        EXPECT_EQ(ret, QEL_SUCCESS) << c.name;
        EXPECT_TRUE(has_all(*ks, 2)) << c.name;
        EXPECT_TRUE(has_all(*ks, 1)) << c.name;
        // Keys 2 and 1 have one subkey each, so two primaries and two subkeys remain. A stray kept
        // by mistake would raise the count or break a link.
        EXPECT_EQ(ks->key_count(), 2u + 2u) << c.name;
        EXPECT_FALSE(ks->get_key(key(0).subfps[0])) << c.name;
        for (const auto &msg : expect) {
            EXPECT_TRUE(contains(log, msg)) << "expected '" << msg << "' in " << log;
        }
    }
}

TEST_F(KeyringTest, SingleItemsLoadOneByOne)
{
    // Key 0 itself is never in this data, so its subkey has no primary to be linked to at any
    // point.
    bytes data = subkey_packets(key(0).tkey.subkeys[1]);
    append(data, qel_test::write_tkey(key(1).tkey));
    qel::MemorySource src(data);
    auto              ks = store();
    // The lone subkey first, stored without primary.
    ASSERT_EQ(ks->load_pgp_key(src.src()), QEL_SUCCESS);
    ASSERT_EQ(ks->key_count(), 1u);
    EXPECT_FALSE(ks->get_key(key(0).subfps[1])->has_primary_fp());
    // The same source is read on from where the first call stopped, so this call gets key 1 with
    // its subkey and the count goes from 1 to 3.
    ASSERT_EQ(ks->load_pgp_key(src.src()), QEL_SUCCESS);
    EXPECT_TRUE(has_all(*ks, 1));
    EXPECT_EQ(ks->key_count(), 3u);
    // The subkey of another key stays as it was.
    EXPECT_FALSE(ks->get_key(key(0).subfps[1])->has_primary_fp());

    // Nothing left.
    EXPECT_TRUE(src.src().eof());
}

// A key whose second subkey cannot be stored (its fingerprint is a stored primary key's) is
// taken out again; its first subkey stays, unlinked, and the load stops there.
TEST_F(KeyringTest, KeyWithASubkeyThatCannotBeStored)
{
    auto ks = store();
    // Key 1 has to be in the store first, because the clash below depends on its fingerprint being
    // taken.
    ASSERT_EQ(load(*ks, qel_test::write_tkey(key(1).tkey)), QEL_SUCCESS);

    pgp_transferable_key_t    bad(key(0).tkey);
    pgp_transferable_subkey_t clash;
    // The key material is that of key 1's primary and only the tag is changed to make it a subkey
    // packet. It replaces the second subkey of the copy, so the first one is stored before the
    // failure.
    clash.subkey = pgp_key_pkt_t(key(1).tkey.key);
    clash.subkey.tag = PGP_PKT_PUBLIC_SUBKEY;
    bad.subkeys[1] = clash;
    bytes data = qel_test::write_tkey(bad);
    // Key 2 is intact and comes after the bad key. Its absence at the end shows that the load
    // stopped rather than skipping ahead.
    append(data, qel_test::write_tkey(key(2).tkey));

    // Starts as success, so the expected error can only come from the load.
    qel_result_t ret = QEL_SUCCESS;
    std::string  log = logged([&] { ret = load(*ks, data); });
    EXPECT_EQ(ret, QEL_ERROR_BAD_STATE);
    EXPECT_TRUE(contains(log, "Failed to add subkey to key store.")) << log;
    EXPECT_FALSE(ks->get_key(key(0).fp));
    const qel::Key *first = ks->get_key(key(0).subfps[0]);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->has_primary_fp());
    EXPECT_TRUE(has_all(*ks, 1));
    EXPECT_FALSE(ks->get_key(key(2).fp));
    // The early exit must also end the pause in validation, or the store would stay unvalidated
    // for later use.
    EXPECT_FALSE(ks->disable_validation);
}

TEST_F(KeyringTest, PublicKeysAreWrittenBeforeSecretKeys)
{
    key_fixtures::KeySpec spec;
    spec.uid = "Secret <secret@example.org>";
    spec.subkeys.push_back({PGP_PKA_ECDH, 1000, PGP_KF_ENCRYPT_COMMS});
    pgp_transferable_key_t secret = key_fixtures::make_tkey(*ctx_, spec);

    // The secret key is placed between two public ones, so writing in load order would give a
    // different result from the expected one.
    bytes data = qel_test::write_tkey(key(0).tkey);
    append(data, qel_test::write_tkey(secret));
    append(data, qel_test::write_tkey(key(1).tkey));
    auto ks = store();
    // A fatal assertion inside the lambda leaves only the lambda. The count check after it is what
    // stops the test if the load failed.
    logged([&] { ASSERT_EQ(load(*ks, data), QEL_SUCCESS); });
    ASSERT_EQ(ks->key_count(), 3u + 2u + 2u);

    // Loaded as key 0, secret, key 1, but expected as key 0, key 1, secret: the public keys keep
    // their order among themselves.
    bytes expect = qel_test::write_tkey(key(0).tkey);
    append(expect, qel_test::write_tkey(key(1).tkey));
    append(expect, qel_test::write_tkey(secret));
    EXPECT_EQ(written(*ks), expect);
}

TEST_F(KeyringTest, KeysThatCannotBeWrittenAsTheyAre)
{
    // A primary key listing a subkey that the store does not hold: written without it.
    {
        auto                   ks = store();
        pgp_transferable_key_t tkey(key(1).tkey);
        qel::Key               primary(tkey);
        // The subkey is built against primary but never added to the store, so the writer finds a
        // listed fingerprint with no key behind it.
        qel::Key               sub(tkey.subkeys[0], &primary);
        ASSERT_TRUE(ks->add_key(primary));
        bytes       out;
        std::string log = logged([&] { out = written(*ks); });
        EXPECT_TRUE(contains(log, "Missing subkey")) << log;
        // The expected output is the same key with its subkey list emptied. The write still
        // succeeds, as written checks by default.
        pgp_transferable_key_t alone(tkey);
        alone.subkeys.clear();
        EXPECT_EQ(out, qel_test::write_tkey(alone));
    }
    // A key of the S-expression format: conversions are not made.
    {
        auto ks = store();
        ASSERT_EQ(load(*ks, key_fixtures::keyring(*keys_)), QEL_SUCCESS);
        // Only this one key is changed, yet write_pgp as a whole must report failure, hence the
        // false passed to written.
        ks->get_key(key(1).fp)->format = qel::KeyFormat::G10;
        std::string log = logged([&] { written(*ks, false); });
        EXPECT_TRUE(contains(log, "incorrect format (conversions not supported): 3")) << log;
    }
}

// The same keys arriving again, loaded or imported, change nothing of what is saved.
TEST_F(KeyringTest, TheSameKeysAgainLeaveTheSavedKeyringByteIdentical)
{
    const bytes data = key_fixtures::keyring(*keys_);
    auto        ks = store();
    ASSERT_EQ(load(*ks, data), QEL_SUCCESS);
    const bytes first = written(*ks);
    // The output equals the input itself, not just an equivalent keyring, so packet contents and
    // key order both survive a load and a write.
    EXPECT_EQ(first, data);

    ASSERT_EQ(load(*ks, data), QEL_SUCCESS);
    EXPECT_EQ(written(*ks), first);

    for (const auto &gen : *keys_) {
        // The primary is built from the generated key and imported first, and its subkeys follow
        // one by one, each built against that primary.
        qel::Key                primary(gen.tkey);
        // Starts as unknown so that the unchanged status has to be set by import_key.
        pgp_key_import_status_t status = PGP_KEY_IMPORT_STATUS_UNKNOWN;
        ASSERT_TRUE(ks->import_key(primary, true, &status));
        EXPECT_EQ(status, PGP_KEY_IMPORT_STATUS_UNCHANGED);
        for (const auto &sub : gen.tkey.subkeys) {
            qel::Key subkey(sub, &primary);
            ASSERT_TRUE(ks->import_key(subkey, true, &status));
            EXPECT_EQ(status, PGP_KEY_IMPORT_STATUS_UNCHANGED);
        }
    }
    EXPECT_EQ(written(*ks), first);
    EXPECT_EQ(ks->key_count(), 3u + 4u);
}

} // namespace
