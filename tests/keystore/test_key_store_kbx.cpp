// Keyboxes: blob framing and parsing on hostile images, loading with blobs that cannot be used
// (only they are lost), the layout of what is written (header times, key, user-ID and signature
// records, key block, checksum), X.509 and empty blobs, and round trips.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "keystore/key_store_kbx.h"
#include "keystore/qel_key_store.h"
#include "lib/crypto/hash.h"
#include "lib/exception.h"
#include "packets/stream-common.h"
#include "support/generated_keyrings.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using qel_test::bytes;
using qel_test::contains;
using qel_test::logged;

namespace {

// CREATED lies before NOW so that a time taken over from a key or a loaded header can be told from
// one the writer takes from the context's clock.
constexpr uint32_t CREATED = 1600000000;
constexpr uint64_t NOW = 1700000000;

// Big-endian read. The at() calls throw when a blob is shorter than expected, so a wrong position
// fails the test instead of reading foreign memory.
uint32_t
get32(const bytes &b, size_t pos)
{
    return (uint32_t(b.at(pos)) << 24) | (uint32_t(b.at(pos + 1)) << 16) |
           (uint32_t(b.at(pos + 2)) << 8) | uint32_t(b.at(pos + 3));
}

uint16_t
get16(const bytes &b, size_t pos)
{
    return static_cast<uint16_t>((b.at(pos) << 8) | b.at(pos + 1));
}

// Overwrites four bytes in place, highest first, and never grows the vector: the bytes must exist
// already or at() throws. Changing a field this way leaves the framing length right.
void
put32(bytes &b, size_t pos, uint32_t val)
{
    for (int i = 0; i < 4; i++) {
        b.at(pos + i) = static_cast<uint8_t>(val >> (24 - 8 * i));
    }
}

void
put16(bytes &b, size_t pos, uint16_t val)
{
    b.at(pos) = static_cast<uint8_t>(val >> 8);
    b.at(pos + 1) = static_cast<uint8_t>(val);
}

void
append(bytes &to, const bytes &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// A blob of `type` around `body`.
bytes
framed(uint8_t type, const bytes &body)
{
    bytes blob(5, 0);
    // The length word counts the five framing bytes as well: a body of 3 bytes gives a blob of
    // length 8.
    put32(blob, 0, static_cast<uint32_t>(body.size() + 5));
    blob[4] = type;
    append(blob, body);
    return blob;
}

// A header blob with the two time words at 16 and 20.
bytes
header(uint32_t at16, uint32_t at20, uint32_t at24 = 0)
{
    // Whatever is not set below stays zero, including the flags at 6 and the words at 12 and 28.
    bytes hdr(32, 0);
    put32(hdr, 0, 32);
    hdr[4] = KBX_HEADER_BLOB;
    hdr[5] = 1;
    std::memcpy(hdr.data() + 8, "KBXf", 4);
    put32(hdr, 16, at16);
    put32(hdr, 20, at20);
    put32(hdr, 24, at24);
    return hdr;
}

// Cuts a keybox into its blobs by following the length words, the header blob coming out as
// element 0. It looks only at framing, so it works without the parser that the tests check.
std::vector<bytes>
split_blobs(const bytes &kbx)
{
    std::vector<bytes> blobs;
    size_t             pos = 0;
    while (pos + 5 <= kbx.size()) {
        uint32_t len = get32(kbx, pos);
        EXPECT_GE(len, 5u);
        EXPECT_LE(pos + len, kbx.size());
        // The EXPECT macros record a failure and go on, so the same conditions must also end the
        // loop. A length of 0 would otherwise never move pos, and one past the end would build a
        // range outside the vector.
        if (len < 5 || pos + len > kbx.size()) {
            break;
        }
        blobs.emplace_back(kbx.begin() + pos, kbx.begin() + pos + len);
        pos += len;
    }
    // One to four leftover bytes end the loop without an error above; they are caught here.
    EXPECT_EQ(pos, kbx.size());
    return blobs;
}

// Positions of the variable parts of an OpenPGP blob, found by walking its records.
struct PgpLayout {
    size_t keys = 20; // first key record
    size_t serial;    // serial-number length
    size_t uids;      // user-ID count
    size_t sigs;      // signature count
    size_t trust;     // owner trust
    size_t trust_end; // behind the trust fields (the reserved-space size is not read)
};

// Each position depends on the one before, so the order is fixed. With two key records of 28
// bytes, serial is 20 + 2 * 28 = 76; with an empty serial number, uids is 78; with one user-ID
// record of 12 bytes, sigs is 78 + 4 + 12 = 94. The blob has to be well formed, as the counts are
// taken as they are.
PgpLayout
layout_of(const bytes &blob)
{
    PgpLayout l;
    // The cast makes the product a size_t. Two uint16_t values would be multiplied as int, which
    // 0xFFFF * 0xFFFF overflows.
    l.serial = 20 + size_t(get16(blob, 16)) * get16(blob, 18);
    l.uids = l.serial + 2 + get16(blob, l.serial);
    // The 4 bytes stepped over are the record count and the record size, two bytes each.
    l.sigs = l.uids + 4 + size_t(get16(blob, l.uids)) * get16(blob, l.uids + 2);
    l.trust = l.sigs + 4 + size_t(get16(blob, l.sigs)) * get16(blob, l.sigs + 2);
    l.trust_end = l.trust + 16;
    return l;
}

// Where the body of the packet starting at `pos` begins.
size_t
packet_body(const bytes &b, size_t pos)
{
    // A clear 0x40 bit marks an old-format OpenPGP packet, whose low two tag bits give the size of
    // the length field. Tag 0x99 has length type 1, so two length bytes follow and the body starts
    // at pos + 3.
    uint8_t tag = b.at(pos);
    if (!(tag & 0x40)) {
        int lentype = tag & 3;
        return pos + 1 + (lentype == 0 ? 1 : lentype == 1 ? 2 : 4);
    }
    // In the new format the first length byte tells how long the field is: 100 stands alone, 200
    // has one more byte behind it, and 255 has four more.
    uint8_t first = b.at(pos + 1);
    return pos + 1 + (first < 192 ? 1 : first < 224 ? 2 : 5);
}

// Parses an image and returns what was logged meanwhile. The constructor checks the framing and
// throws on a bad one, before ok is assigned, so callers must pass an image whose length word
// matches its size.
std::string
parse_log(bytes image, bool &ok)
{
    std::string log = logged([&] {
        kbx_pgp_blob_t blob(std::move(image));
        ok = blob.parse();
    });
    return log;
}

// The generated keys and their keyring are made once for the suite and shared, so tests must treat
// them as read-only. Each test builds its own stores from them and changes only copies of the
// blobs.
class KeyboxTest : public testing::Test {
  protected:
    static qel::SecurityContext *ctx_;
    // Key 0 with two subkeys and two user IDs, keys 1 and 2 with one subkey each.
    static std::vector<key_fixtures::RingKey> *keys_;
    static bytes *                      keyring_;

    static void
    SetUpTestSuite()
    {
        ctx_ = new qel::SecurityContext();
        // The clock is fixed before anything is generated or written. Tests can then expect NOW
        // exactly, and two writes of the same keys can be compared byte by byte.
        ctx_->set_time(NOW);
        keys_ = new std::vector<key_fixtures::RingKey>();
        keys_->push_back(key_fixtures::ring_key(*ctx_, 0, CREATED, 2, {"Second <second@example.org>"}));
        keys_->push_back(key_fixtures::ring_key(*ctx_, 1, CREATED));
        keys_->push_back(key_fixtures::ring_key(*ctx_, 2, CREATED));
        keyring_ = new bytes(key_fixtures::keyring(*keys_));
    }

    static void
    TearDownTestSuite()
    {
        // Released in the reverse order of creation, the context last, since the keys were
        // generated with it.
        delete keyring_;
        delete keys_;
        delete ctx_;
    }

    std::unique_ptr<qel::KeyStore>
    store(qel::KeyFormat format = qel::KeyFormat::KBX)
    {
        // The path is empty because these stores are filled from memory sources and written to
        // memory destinations.
        return std::make_unique<qel::KeyStore>("", *ctx_, format);
    }

    // The three keys, loaded from a keyring into a keybox store.
    std::unique_ptr<qel::KeyStore>
    filled()
    {
        auto              ks = store();
        qel::MemorySource src(*keyring_);
        EXPECT_EQ(ks->load_pgp(src.src()), QEL_SUCCESS);
        // Subkeys count as keys of their own: three primaries and 2 + 1 + 1 subkeys make 7.
        EXPECT_EQ(ks->key_count(), 7u);
        return ks;
    }

    // Pass expect_ok = false where the write has to fail; the returned bytes are then whatever had
    // reached the destination.
    static bytes
    written(qel::KeyStore &ks, bool expect_ok = true)
    {
        qel::MemoryDest dst;
        EXPECT_EQ(ks.write_kbx(dst.dst()), expect_ok);
        return dst.to_vector();
    }

    // The blob of key `i` as the writer makes it.
    bytes
    pgp_blob(size_t i)
    {
        auto ks = filled();
        // Blob 0 is the header, and the writer emits the keys in the order they were loaded, so
        // key i is blob 1 + i. Every call fills a fresh store, so the caller may change the result
        // freely.
        return split_blobs(written(*ks)).at(1 + i);
    }

    bool
    load(qel::KeyStore &ks, const bytes &kbx)
    {
        qel::MemorySource src(kbx);
        return ks.load_kbx(src.src());
    }

    static bool
    has(qel::KeyStore &ks, size_t i)
    {
        return ks.get_key((*keys_)[i].fp) != nullptr;
    }
};

qel::SecurityContext *       KeyboxTest::ctx_;
std::vector<key_fixtures::RingKey> *KeyboxTest::keys_;
bytes *                      KeyboxTest::keyring_;

TEST(KeyboxBlob, FramingIsCheckedBeforeAnythingIsKept)
{
    struct Case {
        bytes       image;
        const char *msg;
    };
    bytes big(5, 0);
    // The image has only five bytes, so it breaks the size match too. Expecting the limit message
    // pins down that the limit is checked first.
    put32(big, 0, BLOB_SIZE_LIMIT + 1);
    bytes mismatch = framed(KBX_EMPTY_BLOB, bytes(10, 0));
    // The length word still says 15 while 14 bytes are left.
    mismatch.pop_back();
    const Case cases[] = {
      {bytes{0, 0, 0, 4}, "Too small KBX blob."},
      {big, "Too large KBX blob."},
      {mismatch, "KBX blob size mismatch."},
    };
    for (const auto &c : cases) {
        std::string log = logged([&] {
            EXPECT_THROW(kbx_blob_t(bytes(c.image)), qel::qel_exception) << c.msg;
        });
        EXPECT_TRUE(contains(log, c.msg)) << log;
    }
    kbx_blob_t ok(framed(KBX_X509_BLOB, {1, 2, 3}));
    EXPECT_EQ(ok.type(), KBX_X509_BLOB);
    EXPECT_EQ(ok.length(), 8u);
    // For a plain blob the three arbitrary body bytes are no obstacle: parse() does not judge
    // X.509 contents.
    EXPECT_TRUE(ok.parse());
}

TEST(KeyboxBlob, HeaderChecksAndCreationTimeInBothLayouts)
{
    // GnuPG's layout: creation at 16, last maintenance at 20.
    kbx_header_blob_t gnupg(header(111, 222));
    ASSERT_TRUE(gnupg.parse());
    EXPECT_EQ(gnupg.created(), 111u);
    EXPECT_EQ(gnupg.last_maint(), 222u);
    EXPECT_EQ(gnupg.version(), 1);
    // Zero at 16: the creation time is the word at 20.
    kbx_header_blob_t older(header(0, 333, 444));
    ASSERT_TRUE(older.parse());
    EXPECT_EQ(older.created(), 333u);

    struct Case {
        std::function<void(bytes &)> change;
        const char *                 msg;
    };
    // Each case changes one property of a valid header. The wrong size is set both in the vector
    // and in the length word, because a mismatch between them would already throw in the
    // constructor.
    const Case cases[] = {
      {[](bytes &h) { h.resize(40), put32(h, 0, 40); },
       "The first blob has wrong length: 40 but expected 32"},
      {[](bytes &h) { h[5] = 2; }, "Wrong version, expect 1 but has 2"},
      {[](bytes &h) { h[11] = 'g'; }, "The first blob hasn't got a KBXf magic string"},
    };
    for (const auto &c : cases) {
        bytes image = header(1, 2);
        c.change(image);
        bool        ok = true;
        std::string log = logged([&] { ok = kbx_header_blob_t(std::move(image)).parse(); });
        EXPECT_FALSE(ok) << c.msg;
        EXPECT_TRUE(contains(log, c.msg)) << log;
    }
}

// Counts, sizes and offsets are pushed past their limits one at a time, and the message shows
// which check stopped the parse.
TEST_F(KeyboxTest, HostileRecordsAreRefusedWithoutReadingPastTheBlob)
{
    const bytes     good = pgp_blob(0);
    const PgpLayout l = layout_of(good);
    {
        // The unchanged blob has to parse first; otherwise the failures below would prove nothing
        // about the changes.
        bool ok = false;
        parse_log(good, ok);
        ASSERT_TRUE(ok);
    }
    struct Case {
        std::function<void(bytes &)> change;
        std::string                  msg;
    };
    const size_t size = good.size();
    // All cases keep the blob's size, so only the record checks can fail. The words at 8 and 12
    // are the key block's offset and length: 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, which a
    // 32-bit sum would accept, and 1 + size ends one byte too far. A count of 0x8001 is refused as
    // such, while 0x8000 passes that check and fails on space, as 0x8000 * 28 is 917504 bytes.
    const std::vector<Case> cases = {
      {[](bytes &b) { b[5] = 2; }, "Wrong version: 2"},
      {[&](bytes &b) { put32(b, 8, uint32_t(size + 1)); }, "Wrong keyblock offset/length"},
      {[](bytes &b) { put32(b, 8, 0xFFFFFFF0), put32(b, 12, 0x20); },
       "Wrong keyblock offset/length"},
      {[&](bytes &b) { put32(b, 8, 1), put32(b, 12, uint32_t(size)); },
       "Wrong keyblock offset/length"},
      {[](bytes &b) { put16(b, 16, 0); }, "PGP blob should contain at least 1 key"},
      {[](bytes &b) { put16(b, 16, 0x8001); }, "Too many keys in the PGP blob"},
      {[](bytes &b) { put16(b, 18, 27); }, "Key record needs 28 bytes, but contains: 27 bytes"},
      {[](bytes &b) { put16(b, 16, 0x8000); }, "Too few bytes left for key blob"},
      {[](bytes &b) { put16(b, 18, 0xFFFF); }, "Too few bytes left for key blob"},
      {[&](bytes &b) { put16(b, l.serial, 0xFFFF); },
       "SN is 65535, while bytes left are " + std::to_string(size - l.serial - 2)},
      {[&](bytes &b) { put16(b, l.uids, 0x8001); }, "Too many uids in the PGP blob"},
      {[&](bytes &b) { put16(b, l.uids + 2, 11); }, "Too few bytes for uid struct: 11"},
      {[&](bytes &b) { put16(b, l.uids, 0x8000); }, "Too few bytes to read uid struct."},
      {[&](bytes &b) { put16(b, l.sigs, 0x8001); }, "Too many sigs in the PGP blob"},
      {[&](bytes &b) { put16(b, l.sigs + 2, 3); }, "Too small SIGN structure: 3"},
      {[&](bytes &b) { put16(b, l.sigs, 0x8000); }, "Too few data for sig"},
      {[&](bytes &b) { put16(b, l.sigs + 2, 0xFFFF); }, "Too few data for sig"},
    };
    for (const auto &c : cases) {
        bytes image = good;
        c.change(image);
        // Preset to true, so the test passes only if parse() really returned false.
        bool        ok = true;
        std::string log = parse_log(image, ok);
        EXPECT_FALSE(ok) << c.msg;
        EXPECT_TRUE(contains(log, c.msg)) << "expected '" << c.msg << "' in: " << log;
    }
}

TEST_F(KeyboxTest, EveryCutOfTheRecordsFailsAndEveryCutAfterThemParses)
{
    bytes           good = pgp_blob(0);
    const PgpLayout l = layout_of(good);
    // Without a key block only the records are left to check.
    put32(good, 8, 0);
    put32(good, 12, 0);
    // Starts at 5, the smallest size the constructor accepts.
    for (size_t len = 5; len <= good.size(); len++) {
        bytes image(good.begin(), good.begin() + len);
        // The length word follows the cut. Left alone it would make the constructor throw, and the
        // record parser would never run.
        put32(image, 0, uint32_t(len));
        bool ok = false;
        parse_log(image, ok);
        // The first length that parses is exactly trust_end; one byte less cuts into the trust
        // fields.
        EXPECT_EQ(ok, len >= l.trust_end) << "cut at " << len;
    }
}

// Key and user-ID records larger than the ones written (as a later keybox version may make
// them): the reader steps over the extra bytes and still finds every field and the key block.
TEST_F(KeyboxTest, LargerRecordsAreSteppedOver)
{
    const bytes good = pgp_blob(0);
    PgpLayout   l = layout_of(good);
    size_t      nkeys = get16(good, 16);
    size_t      nuids = get16(good, l.uids);
    ASSERT_EQ(nkeys, 3u);
    ASSERT_EQ(nuids, 2u);
    // Two different sizes, so that using one record size for the other table cannot go unnoticed.
    const size_t extra_key = 4, extra_uid = 3;
    // The first 20 bytes hold the framing, the key block's place, and the key count and record
    // size; the length, offset and record size are corrected as the copy grows.
    bytes        b(good.begin(), good.begin() + 20);
    put16(b, 18, uint16_t(28 + extra_key));
    for (size_t k = 0; k < nkeys; k++) {
        bytes rec(good.begin() + 20 + 28 * k, good.begin() + 20 + 28 * (k + 1));
        // The key-ID offset inside a record counts from the start of the blob, so it has to follow
        // the wider records: for the third key it is 20 + 2 * 32 + 12 = 96.
        put32(rec, 20, uint32_t(20 + (28 + extra_key) * k + 12));
        append(b, rec);
        // The filler is not zero, so a reader that strides by 28 bytes picks up visibly wrong
        // data.
        append(b, bytes(extra_key, 0xEE));
    }
    // Takes the serial number and the two words heading the user-ID table. The last two bytes
    // copied are the record size, which the next line overwrites.
    append(b, bytes(good.begin() + l.serial, good.begin() + l.uids + 4));
    put16(b, b.size() - 2, uint16_t(12 + extra_uid));
    // 3 * 4 + 2 * 3 = 18 bytes are inserted in total, and everything behind the user-ID records
    // moves by that much.
    const size_t shift = nkeys * extra_key + nuids * extra_uid;
    for (size_t u = 0; u < nuids; u++) {
        bytes rec(good.begin() + l.uids + 4 + 12 * u, good.begin() + l.uids + 4 + 12 * (u + 1));
        // User-ID offsets count from the blob's first byte and point behind the records, so they
        // move by the full shift.
        put32(rec, 0, uint32_t(get32(rec, 0) + shift));
        append(b, rec);
        append(b, bytes(extra_uid, 0xEE));
    }
    // The tail is copied as it was, with the old checksum, so the load below also shows that a
    // checksum that no longer fits does not cost the key.
    append(b, bytes(good.begin() + l.sigs, good.end()));
    put32(b, 0, uint32_t(b.size()));
    put32(b, 8, uint32_t(get32(good, 8) + shift));

    kbx_pgp_blob_t parsed{bytes(b)};
    ASSERT_TRUE(parsed.parse());
    ASSERT_EQ(parsed.keys().size(), nkeys);
    EXPECT_EQ(pgp::Fingerprint(parsed.keys()[0].fp.data(), 20), (*keys_)[0].fp);
    EXPECT_EQ(pgp::Fingerprint(parsed.keys()[2].fp.data(), 20), (*keys_)[0].subfps[1]);
    EXPECT_EQ(parsed.keys()[2].keyid_offset, 20 + 2 * (28 + extra_key) + 12);
    std::string text;
    ASSERT_TRUE(parsed.uid_text(1, text));
    EXPECT_EQ(text, "Second <second@example.org>");
    // The creation time stands behind all the records, so reading it right shows that both tables
    // were stepped over by their own sizes.
    EXPECT_EQ(parsed.created(), NOW);

    bytes kbx = header(CREATED, CREATED);
    append(kbx, b);
    auto ks = store();
    ASSERT_TRUE(load(*ks, kbx));
    EXPECT_TRUE(has(*ks, 0));
    EXPECT_EQ(ks->key_count(), 3u);
}

TEST_F(KeyboxTest, ShortAndHeaderOnlyKeyboxes)
{
    auto        ks = store();
    // One byte less than a header blob.
    std::string log = logged([&] { EXPECT_FALSE(load(*ks, bytes(31, 0))); });
    EXPECT_TRUE(contains(log, "Too few bytes for valid KBX")) << log;

    EXPECT_TRUE(load(*ks, header(CREATED, CREATED)));
    EXPECT_EQ(ks->key_count(), 0u);
    ASSERT_EQ(ks->blobs.size(), 1u);
    EXPECT_EQ(ks->blobs[0]->type(), KBX_HEADER_BLOB);

    bytes trailing = header(CREATED, CREATED);
    append(trailing, pgp_blob(1));
    // Three bytes are too few for another length and type. They are reported, but the load
    // succeeds and the key before them is kept.
    append(trailing, {1, 2, 3});
    auto ks2 = store();
    log = logged([&] { EXPECT_TRUE(load(*ks2, trailing)); });
    EXPECT_TRUE(contains(log, "KBX source has excess trailing bytes")) << log;
    EXPECT_TRUE(has(*ks2, 1));
}

// A blob that is framed right but cannot be used is dropped alone: the blobs after it load, and
// a diagnostic names the one that was skipped.
TEST_F(KeyboxTest, AnUnusableBlobLosesOnlyItself)
{
    const bytes blob1 = pgp_blob(1);
    struct Case {
        const char *                 name;
        std::function<bytes()>       make;
        std::vector<std::string>     msgs;
    };
    // Every blob here is framed right. The one under test is #2, as counting starts with the
    // header at #0 and key 0 at #1. The unknown type has 40 + 5 = 45 bytes, the size its message
    // must name.
    const std::vector<Case> cases = {
      {"unknown type", [&] { return framed(4, bytes(40, 7)); },
       {"Unsupported blob type: 4", "Failed to parse blob", "Skipped blob #2 (type 4, 45 bytes"}},
      {"no key records",
       [&] {
           bytes b = blob1;
           put16(b, 16, 0);
           return b;
       },
       {"PGP blob should contain at least 1 key", "Skipped blob #2 (type 2"}},
      {"empty key block",
       [&] {
           bytes b = blob1;
           put32(b, 12, 0);
           return b;
       },
       {"PGP blob have zero size", "Skipped blob #2 (type 2"}},
      {"damaged key block",
       [&] {
           // The word at 8 leads to the key block, whose first packet is the primary key. Records
           // and framing stay intact, so the damage lies only in the packets.
           bytes b = blob1;
           // The key packet's version byte: no key packet of version 9 exists.
           b[packet_body(b, get32(b, 8))] = 9;
           return b;
       },
       {"Skipped blob #2 (type 2"}},
      {"header of the wrong size",
       [&] {
           // A second header in the middle of a keybox is judged by the same rules as the first,
           // but here its failure costs only itself.
           bytes h = header(1, 2);
           h.resize(40);
           put32(h, 0, 40);
           return h;
       },
       {"The first blob has wrong length: 40 but expected 32", "Skipped blob #2 (type 1, 40"}},
    };
    for (const auto &c : cases) {
        bytes kbx = header(CREATED, CREATED);
        append(kbx, pgp_blob(0));
        // Taken before the bad blob is appended, so it is the offset the diagnostic has to report.
        size_t offset = kbx.size();
        append(kbx, c.make());
        append(kbx, pgp_blob(2));
        auto        ks = store();
        bool        ok = false;
        std::string log = logged([&] { ok = load(*ks, kbx); });
        EXPECT_TRUE(ok) << c.name;
        EXPECT_TRUE(has(*ks, 0)) << c.name;
        EXPECT_FALSE(has(*ks, 1)) << c.name;
        EXPECT_TRUE(has(*ks, 2)) << c.name;
        // Key 0 brings three keys with its subkeys, key 2 brings two.
        EXPECT_EQ(ks->key_count(), 3u + 2u) << c.name;
        for (const auto &msg : c.msgs) {
            EXPECT_TRUE(contains(log, msg)) << c.name << ": expected '" << msg << "' in " << log;
        }
        EXPECT_TRUE(contains(log, "at offset " + std::to_string(offset) + ")")) << log;
    }
}

// Without a length that makes sense the next blob cannot be found: the load fails, and what was
// read before stays.
TEST_F(KeyboxTest, BrokenFramingStopsTheLoad)
{
    struct Case {
        uint32_t    len;
        std::string msg;
    };
    // The three lengths are one over the limit, one under the five framing bytes, and more than is
    // left. The 100 bytes in the last message are those from the broken blob on, not the size of
    // the whole keybox.
    const Case cases[] = {
      {BLOB_SIZE_LIMIT + 1, "Blob size is 5242881 bytes but limit is 5242880 bytes"},
      {4, "Too small blob header size"},
      {1000, "Blob have size 1000 bytes but file contains only 100 bytes"},
    };
    for (const auto &c : cases) {
        bytes kbx = header(CREATED, CREATED);
        append(kbx, pgp_blob(0));
        bytes broken(100, 0);
        put32(broken, 0, c.len);
        broken[4] = KBX_PGP_BLOB;
        append(kbx, broken);
        auto        ks = store();
        bool        ok = true;
        std::string log = logged([&] { ok = load(*ks, kbx); });
        EXPECT_FALSE(ok) << c.msg;
        EXPECT_TRUE(contains(log, c.msg)) << log;
        EXPECT_TRUE(has(*ks, 0));
    }
}

TEST_F(KeyboxTest, HeaderTimesAreWrittenWhereGnupgReadsThem)
{
    auto  ks = filled();
    bytes kbx = written(*ks);
    // Must be an ASSERT: the copy below would run past the end of a shorter keybox.
    ASSERT_GE(kbx.size(), 32u);
    bytes hdr(kbx.begin(), kbx.begin() + 32);
    EXPECT_EQ(get32(hdr, 0), 32u);
    EXPECT_EQ(hdr[4], KBX_HEADER_BLOB);
    EXPECT_EQ(hdr[5], 1);
    EXPECT_EQ(get16(hdr, 6), 0);
    EXPECT_EQ(std::string(hdr.begin() + 8, hdr.begin() + 12), "KBXf");
    EXPECT_EQ(get32(hdr, 12), 0u);
    // Without a header read before, the keybox is created now.
    EXPECT_EQ(get32(hdr, 16), NOW);
    EXPECT_EQ(get32(hdr, 20), NOW);
    EXPECT_EQ(get32(hdr, 24), 0u);
    EXPECT_EQ(get32(hdr, 28), 0u);

    // The creation time of a loaded keybox stays, in either layout; the rewrite is its last
    // maintenance.
    struct Case {
        bytes    hdr;
        uint32_t created;
    };
    // In the second case the word at 16 is zero, so the creation time comes from 20 and is written
    // back at 16: a rewrite turns either layout into the same one. The word at 24 is not carried
    // over.
    const Case cases[] = {
      {header(CREATED, CREATED + 5), CREATED},
      {header(0, CREATED + 7, CREATED + 9), CREATED + 7},
    };
    for (const auto &c : cases) {
        bytes in = c.hdr;
        append(in, pgp_blob(1));
        auto ks2 = store();
        ASSERT_TRUE(load(*ks2, in));
        bytes out = written(*ks2);
        EXPECT_EQ(get32(out, 16), c.created);
        EXPECT_EQ(get32(out, 20), NOW);
        EXPECT_EQ(get32(out, 24), 0u);
        kbx_header_blob_t parsed(bytes(out.begin(), out.begin() + 32));
        ASSERT_TRUE(parsed.parse());
        EXPECT_EQ(parsed.created(), c.created);
    }
}

TEST_F(KeyboxTest, OpenpgpBlobLayout)
{
    auto               ks = filled();
    bytes              kbx = written(*ks);
    std::vector<bytes> blobs = split_blobs(kbx);
    ASSERT_EQ(blobs.size(), 4u);
    // Starts behind the 32-byte header and adds up the blob sizes, which must reach the end of the
    // keybox exactly.
    size_t blobpos = 32;
    for (size_t i = 0; i < 3; i++) {
        const bytes &          b = blobs[1 + i];
        const key_fixtures::RingKey & gen = (*keys_)[i];
        const qel::Key *       key = ks->get_key(gen.fp);
        ASSERT_TRUE(key);
        SCOPED_TRACE("key " + std::to_string(i));

        EXPECT_EQ(get32(b, 0), b.size());
        EXPECT_EQ(b[4], KBX_PGP_BLOB);
        EXPECT_EQ(b[5], 1);
        EXPECT_EQ(get16(b, 6), 0);
        // Key records: the primary, then the subkeys in order, each key ID inside its record.
        ASSERT_EQ(get16(b, 16), 1 + gen.subfps.size());
        ASSERT_EQ(get16(b, 18), 28);
        std::vector<pgp::Fingerprint> fps = {gen.fp};
        fps.insert(fps.end(), gen.subfps.begin(), gen.subfps.end());
        for (size_t k = 0; k < fps.size(); k++) {
            size_t rec = 20 + 28 * k;
            EXPECT_EQ(pgp::Fingerprint(b.data() + rec, 20), fps[k]);
            uint32_t kid = get32(b, rec + 20);
            // A version 4 key ID is the last 8 bytes of the 20-byte fingerprint, so the record can
            // point 12 bytes into itself instead of storing it again. For the second record, at
            // 48, the offset is 60.
            EXPECT_EQ(kid, rec + 12);
            EXPECT_EQ(0, std::memcmp(b.data() + kid, fps[k].keyid().data(), 8));
        }

        kbx_pgp_blob_t parsed{bytes(b)};
        ASSERT_TRUE(parsed.parse());
        EXPECT_TRUE(parsed.checksum_ok());
        // The key block is the keyring form of the key and its subkeys.
        qel::MemoryDest kr;
        key->write(kr.dst());
        for (const auto &fp : gen.subfps) {
            ks->get_key(fp)->write(kr.dst());
        }
        bytes keyblock(parsed.keyblock(), parsed.keyblock() + parsed.keyblock_length());
        EXPECT_EQ(keyblock, kr.to_vector());
        // The key block reaches up to the 20-byte checksum with nothing in between.
        EXPECT_EQ(parsed.keyblock_offset() + parsed.keyblock_length() + 20, b.size());

        // User-ID records point at their texts from the blob's first byte.
        ASSERT_EQ(parsed.uids().size(), key->uid_count());
        for (size_t u = 0; u < key->uid_count(); u++) {
            std::string text;
            ASSERT_TRUE(parsed.uid_text(u, text));
            EXPECT_EQ(text, key->get_uid(u).str);
            // The texts are kept ahead of the key block, so the records do not point into its
            // user-ID packets.
            EXPECT_LT(parsed.uids()[u].offset, parsed.keyblock_offset());
        }
        // A signature record for every signature packet of the key block.
        size_t nsigs = key->sig_count();
        for (const auto &fp : gen.subfps) {
            nsigs += ks->get_key(fp)->sig_count();
        }
        EXPECT_EQ(parsed.sigs().size(), nsigs);
        EXPECT_EQ(parsed.latest(), NOW);
        EXPECT_EQ(parsed.created(), NOW);

        // The last 20 bytes are the SHA-1 of the rest.
        auto hash = qel::Hash::create(PGP_HASH_SHA1);
        // The hash covers everything before the checksum, the length word included, so any later
        // change to a blob needs a new checksum.
        hash->add(b.data(), b.size() - 20);
        EXPECT_EQ(hash->finish(), bytes(b.end() - 20, b.end()));
        blobpos += b.size();
    }
    EXPECT_EQ(blobpos, kbx.size());
}

TEST_F(KeyboxTest, X509BlobsStayAndEmptyBlobsGo)
{
    // The two differ in size and content, so a swap or mix-up shows in the comparison below.
    bytes x509a = framed(KBX_X509_BLOB, bytes(60, 0xA5));
    bytes x509b = framed(KBX_X509_BLOB, bytes(33, 0x5A));
    bytes kbx = header(CREATED, CREATED);
    append(kbx, x509a);
    append(kbx, pgp_blob(0));
    append(kbx, framed(KBX_EMPTY_BLOB, bytes(10, 0)));
    append(kbx, pgp_blob(1));
    append(kbx, x509b);
    auto ks = store();
    ASSERT_TRUE(load(*ks, kbx));
    std::vector<bytes> out = split_blobs(written(*ks));
    // Five remain: the header, two OpenPGP blobs and two X.509 blobs. The X.509 blobs move behind
    // all the keys, keep their order and are written byte for byte.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[0][4], KBX_HEADER_BLOB);
    EXPECT_EQ(out[1][4], KBX_PGP_BLOB);
    EXPECT_EQ(out[2][4], KBX_PGP_BLOB);
    EXPECT_EQ(out[3], x509a);
    EXPECT_EQ(out[4], x509b);
}

TEST_F(KeyboxTest, RoundTripKeepsKeysAndBytes)
{
    auto  ks = filled();
    bytes first = written(*ks);
    auto  again = store();
    ASSERT_TRUE(load(*again, first));
    EXPECT_EQ(again->key_count(), ks->key_count());
    for (size_t i = 0; i < keys_->size(); i++) {
        const qel::Key *key = again->get_key((*keys_)[i].fp);
        ASSERT_TRUE(key);
        EXPECT_TRUE(key->valid());
        EXPECT_EQ(key->subkey_count(), (*keys_)[i].subfps.size());
        EXPECT_EQ(key->get_uid(0).str, (*keys_)[i].uid);
    }
    // The bytes can be equal only because the clock stands still and the creation time read from
    // the first keybox is NOW as well.
    EXPECT_EQ(written(*again), first);
}

TEST_F(KeyboxTest, UnwritableKeysFailTheWrite)
{
    // A primary key listing a subkey that the store does not hold.
    {
        auto                   ks = store();
        pgp_transferable_key_t tkey((*keys_)[1].tkey);
        qel::Key               primary(tkey);
        // Constructing the subkey with its primary enters it in the primary's list. This has to
        // happen before the primary is added, and the subkey itself is deliberately left out of
        // the store.
        qel::Key               sub(tkey.subkeys[0], &primary);
        ASSERT_TRUE(ks->add_key(primary));
        std::string log = logged([&] { written(*ks, false); });
        EXPECT_TRUE(contains(log, "Missing subkey")) << log;
        EXPECT_TRUE(contains(log, "Can't write PGP blobs for key")) << log;
    }
    // A key of the S-expression format.
    {
        auto ks = filled();
        // The format is changed on the key inside this test's own store, so the shared keys are
        // not touched.
        ks->get_key((*keys_)[2].fp)->format = qel::KeyFormat::G10;
        std::string log = logged([&] { written(*ks, false); });
        EXPECT_TRUE(contains(log, "incorrect format (conversions not supported): 3")) << log;
    }
}

TEST_F(KeyboxTest, FormatsOtherThanKeyboxAndKeyringAreRefused)
{
    // A G10 store reads key files, one at a time, and writes directories only.
    auto ks = store(qel::KeyFormat::G10);
    qel::MemorySource src(*keyring_);
    std::string       log = logged([&] { EXPECT_FALSE(ks->load(src.src())); });
    EXPECT_EQ(ks->key_count(), 0u);
    qel::MemoryDest dst;
    log = logged([&] { EXPECT_FALSE(ks->write(dst.dst())); });
    EXPECT_TRUE(contains(log, "Unsupported write to memory for key-store format: 3")) << log;
    // Without a source the store turns to its path, which is empty here, so neither opening the
    // directory nor creating it in the write below can succeed.
    log = logged([&] { EXPECT_FALSE(ks->load()); });
    EXPECT_TRUE(contains(log, "Can't open G10 directory")) << log;
    log = logged([&] { EXPECT_FALSE(ks->write()); });
    EXPECT_TRUE(contains(log, "mkdir(")) << log;
}

} // namespace
