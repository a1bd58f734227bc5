// Running hashes: algorithm table, known answers, incremental feeding, cloning, the spent state,
// the framing of integers and SHA-1 collision detection.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "lib/crypto/hash.h"
#include "lib/crypto/hash_botan.h"
#include "lib/crypto/hash_sha1cd.h"
#include "lib/exception.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using qel_test::bytes;
using qel_test::is_log_line;
using qel_test::logged;
using qel_test::pseudo_random;
using qel_test::thrown_code;
using qel_test::unhex;

namespace {

// Hex lines of a data file; lines starting with '#' name the source.
bytes
read_hex_file(const std::string &name)
{
    std::ifstream in(std::string(QEL_TEST_DATA_DIR) + "/hash/" + name);
    // A missing file is recorded as a failure without stopping the run, because gtest's ASSERT
    // macros need a function that returns void. The function then returns an empty vector, so
    // callers check the size with ASSERT_EQ before they use the bytes.
    EXPECT_TRUE(in.good()) << name;
    std::string line, hex;
    while (std::getline(in, line)) {
        // Lines are joined with nothing in between, so the position of line breaks in the data
        // file does not matter. A '#' marks a comment only in the first column.
        if (!line.empty() && line[0] != '#') {
            hex += line;
        }
    }
    return unhex(hex);
}

// Reference digest for the tests below: one fresh hash from the factory, fed in a single add.
// Comparing against it shows that two ways of feeding agree; that the values themselves are right
// rests on the known answers. With empty data the pointer may be null, so this relies on add()
// accepting a zero length.
bytes
digest_of(pgp_hash_alg_t alg, const bytes &data)
{
    auto hash = qel::Hash::create(alg);
    hash->add(data.data(), data.size());
    return hash->finish();
}

// The algorithms create() can build. SM3 is absent because create() refuses it although it has a
// name and a size; adding it here would make the looping tests throw.
const pgp_hash_alg_t all_algs[] = {PGP_HASH_MD5,
                                   PGP_HASH_SHA1,
                                   PGP_HASH_RIPEMD,
                                   PGP_HASH_SHA256,
                                   PGP_HASH_SHA384,
                                   PGP_HASH_SHA512,
                                   PGP_HASH_SHA224,
                                   PGP_HASH_SHA3_256,
                                   PGP_HASH_SHA3_512};

// Records what reaches the byte-feeding slot, so the framing of the other add forms shows.
class RecordingHash : public qel::Hash {
  public:
    // The base class wants an algorithm, but nothing is digested here, so the choice does not show
    // in the recorded bytes.
    RecordingHash() : Hash(PGP_HASH_SHA256) {}
    using Hash::add;
    using Hash::finish;
    // The copy constructor takes the recorded bytes along, so a clone continues from what was fed
    // so far, as a real hash does.
    std::unique_ptr<Hash> clone() const override { return std::make_unique<RecordingHash>(*this); }
    // Declaring this override would hide the base class overloads for integers, vectors and mpis,
    // which is why the using-declarations above are needed. Those overloads end up here through
    // the virtual call, already turned into bytes.
    void
    add(const void *buf, size_t len) override
    {
        const uint8_t *p = static_cast<const uint8_t *>(buf);
        fed.insert(fed.end(), p, p + len);
    }
    // Produces no digest and leaves the output alone; tests read the recorded bytes instead.
    void finish(uint8_t *) override {}
    bytes fed;
};

} // namespace

TEST(HashTable, NamesSizesAndLookups)
{
    struct Row {
        pgp_hash_alg_t alg;
        const char *   name;
        size_t         size;
        const char *   botan;
    };
    // The two name columns differ on purpose: one is this library's spelling, which alg() also
    // accepts back, the other is what Botan is asked for. SM3 shows they are independent, with a
    // name and a size of 32 but "unknown" as its backend name.
    const Row rows[] = {
      {PGP_HASH_MD5, "MD5", 16, "MD5"},
      {PGP_HASH_SHA1, "SHA1", 20, "SHA-1"},
      {PGP_HASH_RIPEMD, "RIPEMD160", 20, "RIPEMD-160"},
      {PGP_HASH_SHA256, "SHA256", 32, "SHA-256"},
      {PGP_HASH_SHA384, "SHA384", 48, "SHA-384"},
      {PGP_HASH_SHA512, "SHA512", 64, "SHA-512"},
      {PGP_HASH_SHA224, "SHA224", 28, "SHA-224"},
      {PGP_HASH_SM3, "SM3", 32, "unknown"},
      {PGP_HASH_SHA3_256, "SHA3-256", 32, "SHA-3(256)"},
      {PGP_HASH_SHA3_512, "SHA3-512", 64, "SHA-3(512)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NE(qel::Hash::name(row.alg), nullptr);
        EXPECT_STREQ(qel::Hash::name(row.alg), row.name);
        EXPECT_EQ(qel::Hash::size(row.alg), row.size);
        EXPECT_EQ(qel::Hash::alg(row.name), row.alg);
        EXPECT_STREQ(qel::Hash_Botan::name_backend(row.alg), row.botan);
    }
    // Ids without a row.
    for (int id : {0, 4, 5, 6, 7, 13, 15, 104, 106, 255, -1}) {
        SCOPED_TRACE(id);
        auto alg = static_cast<pgp_hash_alg_t>(id);
        // An unlisted id gives a null name but the string "unknown" from the backend lookup, so
        // callers have to test name() for null before building a string from it, while
        // name_backend() can be printed directly.
        EXPECT_EQ(qel::Hash::name(alg), nullptr);
        EXPECT_EQ(qel::Hash::size(alg), 0u);
        EXPECT_STREQ(qel::Hash_Botan::name_backend(alg), "unknown");
    }
}

TEST(HashTable, NameLookupIgnoresAsciiCaseOnly)
{
    struct Case {
        const char *   name;
        pgp_hash_alg_t alg;
    };
    // The whole string has to match: "SHA25" is one character short and "SHA2566" one too long, so
    // a prefix comparison would wrongly accept one of them. In the last row 0xD3 is 'S' (0x53)
    // with the top bit set, which catches case folding that masks bits or depends on a locale.
    const Case cases[] = {
      {"sha256", PGP_HASH_SHA256},
      {"Sha256", PGP_HASH_SHA256},
      {"SHA3-512", PGP_HASH_SHA3_512},
      {"sha3-256", PGP_HASH_SHA3_256},
      {"SM3", PGP_HASH_SM3},
      {"sm3", PGP_HASH_SM3},
      {"ripemd160", PGP_HASH_RIPEMD},
      {"md5", PGP_HASH_MD5},
      {"sha1", PGP_HASH_SHA1},
      // Botan spellings and near misses are not names.
      {"SHA-256", PGP_HASH_UNKNOWN},
      {"SHA-1", PGP_HASH_UNKNOWN},
      {"SHA-3(256)", PGP_HASH_UNKNOWN},
      {"RIPEMD-160", PGP_HASH_UNKNOWN},
      {"SHA25", PGP_HASH_UNKNOWN},
      {"SHA2566", PGP_HASH_UNKNOWN},
      {" SHA256", PGP_HASH_UNKNOWN},
      {"SHA256 ", PGP_HASH_UNKNOWN},
      {"", PGP_HASH_UNKNOWN},
      {"\xD3HA256", PGP_HASH_UNKNOWN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qel::Hash::alg(c.name), c.alg);
    }
    EXPECT_EQ(qel::Hash::alg(nullptr), PGP_HASH_UNKNOWN);
}

// Vectors: FIPS 180-4 examples (SHA-1, SHA-2), FIPS 202 / NIST examples (SHA-3), RFC 1321
// appendix A.5 (MD5), the RIPEMD-160 authors' page (Dobbertin, Bosselaers, Preneel).
TEST(HashKnownAnswers, AllAlgorithms)
{
    // The input is fed repeat times in separate add() calls, so "1234567890" with 8 is one message
    // of 80 bytes, and "a" with 1000000 also exercises a long run of one-byte updates.
    struct Vec {
        pgp_hash_alg_t alg;
        std::string    input;
        size_t         repeat;
        const char *   digest;
    };
    const std::string abc = "abc";
    // 56 bytes, that is 448 bits. With 64-byte blocks the padding needs at least 1 + 8 more bytes,
    // and 56 + 9 = 65 no longer fits, so finishing has to process a second block.
    const std::string s448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // The same edge for the 128-byte blocks of SHA-384 and SHA-512: 112 bytes (896 bits) plus 1 +
    // 16 bytes of padding make 129, one more than a block holds.
    const std::string s896 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                             "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
    const Vec vecs[] = {
      {PGP_HASH_MD5, "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
      {PGP_HASH_MD5, "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
      {PGP_HASH_MD5, abc, 1, "900150983cd24fb0d6963f7d28e17f72"},
      {PGP_HASH_MD5, "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
      {PGP_HASH_MD5, "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
      {PGP_HASH_SHA1, "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {PGP_HASH_SHA1, abc, 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {PGP_HASH_SHA1, s448, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {PGP_HASH_SHA1, "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {PGP_HASH_RIPEMD, "", 1, "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
      {PGP_HASH_RIPEMD, "a", 1, "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
      {PGP_HASH_RIPEMD, abc, 1, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
      {PGP_HASH_RIPEMD, "message digest", 1, "5d0689ef49d2fae572b881b123a85ffa21595f36"},
      {PGP_HASH_RIPEMD, "1234567890", 8, "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
      {PGP_HASH_SHA224, abc, 1, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {PGP_HASH_SHA224, s448, 1, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {PGP_HASH_SHA256,
       "",
       1,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {PGP_HASH_SHA256,
       abc,
       1,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {PGP_HASH_SHA256,
       s448,
       1,
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {PGP_HASH_SHA256,
       "a",
       1000000,
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {PGP_HASH_SHA384,
       abc,
       1,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {PGP_HASH_SHA384,
       s896,
       1,
       "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712"
       "fcc7c71a557e2db966c3e9fa91746039"},
      {PGP_HASH_SHA512,
       abc,
       1,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {PGP_HASH_SHA512,
       s896,
       1,
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {PGP_HASH_SHA3_256,
       "",
       1,
       "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {PGP_HASH_SHA3_256,
       abc,
       1,
       "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {PGP_HASH_SHA3_512,
       "",
       1,
       "a69f73cca23a9ac5c8b567dc185a756e97c982164fe25859e0d1dcc1475c80a6"
       "15b2123af1f5f94c11e3e9402c3ac558f500199d95b6d3e301758586281dcd26"},
      {PGP_HASH_SHA3_512,
       abc,
       1,
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e"
       "10e116e9192af3c91a7ec57647e3934057340b4cf408d5a56592f8274eec53f0"},
    };
    for (const auto &v : vecs) {
        // Building a std::string from a null pointer is undefined, so an algorithm added to the
        // vectors must have a name in the table.
        SCOPED_TRACE(std::string(qel::Hash::name(v.alg)) + " of " + v.input.substr(0, 16) + " x" +
                     std::to_string(v.repeat));
        auto hash = qel::Hash::create(v.alg);
        ASSERT_EQ(hash->alg(), v.alg);
        ASSERT_EQ(hash->size(), qel::Hash::size(v.alg));
        for (size_t i = 0; i < v.repeat; i++) {
            hash->add(v.input.data(), v.input.size());
        }
        EXPECT_EQ(hash->finish(), unhex(v.digest));
    }
}

TEST(HashCreate, BackendsAndRefusals)
{
    // SHA-1 never runs on Botan's plain SHA-1.
    auto sha1 = qel::Hash::create(PGP_HASH_SHA1);
    // The dynamic type is checked because digests of ordinary input are the same for both SHA-1
    // classes and could not tell them apart.
    EXPECT_NE(dynamic_cast<qel::Hash_SHA1CD *>(sha1.get()), nullptr);
    EXPECT_EQ(sha1->size(), 20u);
    for (auto alg : all_algs) {
        if (alg != PGP_HASH_SHA1) {
            // The temporary owner lives until the end of the full expression, so the raw pointer
            // is still valid while it is cast and compared.
            EXPECT_NE(dynamic_cast<qel::Hash_Botan *>(qel::Hash::create(alg).get()), nullptr);
        }
    }

    // SM3 is turned down in create() itself, before any backend object is built, which is why the
    // expected log line names that function and source file. The exception is turned into a code
    // inside the capture, so the logged text can still be returned.
    std::string out = logged([] {
        EXPECT_EQ(thrown_code([] { qel::Hash::create(PGP_HASH_SM3); }),
                  QEL_ERROR_BAD_PARAMETERS);
    });
    EXPECT_TRUE(
      is_log_line(out, "create", "src/lib/crypto/hash_common", "SM3 hash is not available."))
      << out;

    // Ids without a table row pass through create() and fail in the Hash_Botan constructor
    // instead. The error code is the same as for SM3, so the log line is what tells the two paths
    // apart; it carries the backend name "unknown".
    for (int id : {0, 4, 13, 106, 200}) {
        SCOPED_TRACE(id);
        out = logged([id] {
            EXPECT_EQ(thrown_code([id] { qel::Hash::create(static_cast<pgp_hash_alg_t>(id)); }),
                      QEL_ERROR_BAD_PARAMETERS);
        });
        EXPECT_TRUE(is_log_line(out, "Hash_Botan", "src/lib/crypto/hash_botan",
                                "Error creating hash object for 'unknown'"))
            << out;
    }
}

TEST(HashFeeding, PiecesOfAnySizeGiveTheWholeDigest)
{
    // Long enough to span several blocks of each size and end inside one: 1000 is 15 * 64 + 40, 7
    // * 128 + 104, 7 * 136 + 48 and 13 * 72 + 64.
    const bytes data = pseudo_random(1000, 7);
    for (auto alg : all_algs) {
        SCOPED_TRACE(qel::Hash::name(alg));
        const bytes whole = digest_of(alg, data);
        // Split points around block boundaries (64 and 128 bytes, SHA-3 rates 136 and 72).
        for (size_t split : {0, 1, 55, 63, 64, 65, 71, 72, 127, 128, 135, 136, 137, 999, 1000}) {
            // Splits 0 and 1000 make one of the two calls empty, with a valid pointer; the null
            // pointer case follows further down.
            auto hash = qel::Hash::create(alg);
            hash->add(data.data(), split);
            hash->add(data.data() + split, data.size() - split);
            EXPECT_EQ(hash->finish(), whole) << "split at " << split;
        }
        // Byte by byte, with empty pieces (null pointer included) in between.
        auto hash = qel::Hash::create(alg);
        for (uint8_t b : data) {
            hash->add(&b, 1);
            hash->add(nullptr, 0);
        }
        EXPECT_EQ(hash->finish(), whole);
        // Vector and wiped-vector forms feed the same bytes.
        auto hv = qel::Hash::create(alg);
        hv->add(data);
        EXPECT_EQ(hv->finish(), whole);
        auto hs = qel::Hash::create(alg);
        // The temporary is destroyed before finish() runs, so add() has to take in the bytes at
        // once and not hold on to the pointer.
        hs->add(qel::secure_bytes(data.begin(), data.end()));
        EXPECT_EQ(hs->finish(), whole);
    }
}

TEST(HashFeeding, IntegerAndMpiFraming)
{
    struct Case {
        const char *mpi;
        const char *fed;
    };
    // Leading zeros are dropped, then a four-byte big-endian length is fed, then the magnitude. If
    // the top bit of the first remaining byte is set, a 00 goes between them, and the length does
    // not count it: "8001" gives 00000002 00 8001, length 2 with three bytes following. "7F" needs
    // no such byte. A value of zero, however written, is the length 0 alone.
    const Case cases[] = {
      {"", "00000000"},
      {"00", "00000000"},
      {"0000", "00000000"},
      {"007F", "000000017F"},
      {"01", "0000000101"},
      {"7F", "000000017F"},
      {"8001", "00000002008001"},
      {"000080", "000000010080"},
      {"00FF00", "0000000200FF00"},
      {"0102030405", "000000050102030405"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mpi);
        RecordingHash rec;
        rec.add(pgp::mpi(unhex(c.mpi)));
        EXPECT_EQ(rec.fed, unhex(c.fed));
        // The same framing reaches a real digest.
        auto hash = qel::Hash::create(PGP_HASH_SHA256);
        hash->add(pgp::mpi(unhex(c.mpi)));
        EXPECT_EQ(hash->finish(), digest_of(PGP_HASH_SHA256, unhex(c.fed)));
    }
    // A long magnitude: the length counts every byte past the leading zeros.
    bytes big(300, 0xA5);
    big.insert(big.begin(), 3, 0x00);
    RecordingHash rec;
    rec.add(pgp::mpi(big));
    // 300 is 0x0000012C, so the length reaches past its lowest byte. The three zeros put in front
    // are neither counted nor fed; the final 0x00 here is the extra byte, present because 0xA5 has
    // its top bit set.
    bytes want = {0x00, 0x00, 0x01, 0x2C, 0x00};
    want.insert(want.end(), 300, 0xA5);
    EXPECT_EQ(rec.fed, want);

    RecordingHash words;
    // Plain integers are four bytes, most significant first, whatever the host byte order and with
    // no length in front. Zero still feeds four bytes, unlike an mpi of zero, whose four bytes are
    // its length.
    for (uint32_t v : {0x01020304u, 0u, 0xFFFFFFFFu, 0x80000001u}) {
        words.add(v);
    }
    EXPECT_EQ(words.fed, unhex("01020304 00000000 FFFFFFFF 80000001"));
}

TEST(HashClone, CarriesOnFromTheRunningState)
{
    // 200 bytes leave a partly filled block for every block size in use: 8 bytes over for 64, 72
    // for 128, 64 for 136 and 56 for 72. A clone that copied the chaining state but not the
    // pending bytes would fail here.
    const bytes head = pseudo_random(200, 11);
    const bytes tail1 = pseudo_random(77, 12);
    const bytes tail2 = pseudo_random(130, 13);
    // The first argument is taken by value, so appending to it leaves head intact for the next
    // use.
    auto        cat = [](bytes a, const bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    for (auto alg : all_algs) {
        SCOPED_TRACE(qel::Hash::name(alg));
        auto orig = qel::Hash::create(alg);
        orig->add(head);
        auto copy = orig->clone();
        ASSERT_EQ(copy->alg(), alg);
        ASSERT_EQ(copy->size(), qel::Hash::size(alg));
        // A clone has to keep its class: a SHA-1 clone that turned into a plain Botan hash would
        // give equal digests here yet lose collision detection.
        EXPECT_EQ(typeid(*copy), typeid(*orig));
        orig->add(tail1);
        copy->add(tail2);
        // Both are fed after the split, with different tails, and the copy is finished before the
        // original. Shared state would show up in one of the two digests.
        EXPECT_EQ(copy->finish(), digest_of(alg, cat(head, tail2)));
        EXPECT_EQ(orig->finish(), digest_of(alg, cat(head, tail1)));
        // A clone of a fresh hash is a fresh hash.
        auto fresh = qel::Hash::create(alg)->clone();
        EXPECT_EQ(fresh->finish(), digest_of(alg, {}));
    }
}

TEST(HashLifecycle, BotanHashIsSpentAfterFinish)
{
    for (auto alg : all_algs) {
        // SHA-1 comes from a different class, and the rules checked below are those of Hash_Botan.
        if (alg == PGP_HASH_SHA1) {
            continue;
        }
        SCOPED_TRACE(qel::Hash::name(alg));
        auto hash = qel::Hash::create(alg);
        EXPECT_EQ(hash->finish(), digest_of(alg, {}));
        // A size of 0 is how a spent hash can be recognised, so a caller who needs the digest
        // length has to read it before finish(). Finishing again gives an empty result and does
        // not throw.
        EXPECT_EQ(hash->size(), 0u);
        EXPECT_TRUE(hash->finish().empty());
        uint8_t byte = 1;
        EXPECT_EQ(thrown_code([&] { hash->add(&byte, 1); }), QEL_ERROR_NULL_POINTER);
        // The integer form passes through the byte-feeding add(), so it fails with the same code.
        // Cloning a spent hash reports a different one, below.
        EXPECT_EQ(thrown_code([&] { hash->add(uint32_t(5)); }), QEL_ERROR_NULL_POINTER);
        EXPECT_EQ(thrown_code([&] { hash->clone(); }), QEL_ERROR_BAD_PARAMETERS);

        // Finishing into null discards the digest but spends the hash all the same.
        auto dropped = qel::Hash::create(alg);
        dropped->add(&byte, 1);
        dropped->finish(nullptr);
        EXPECT_EQ(dropped->size(), 0u);
        EXPECT_TRUE(dropped->finish().empty());
    }
}

TEST(HashLifecycle, DirectBotanConstruction)
{
    // Hash_Botan of SHA-1 is Botan's plain SHA-1; create() refuses what Botan lacks.
    auto plain = qel::Hash_Botan::create(PGP_HASH_SHA1);
    plain->add(qel_test::to_bytes("abc"));
    EXPECT_EQ(plain->finish(), unhex("a9993e364706816aba3e25717850c26c9cd0d89d"));
    EXPECT_EQ(thrown_code([] { qel::Hash_Botan::create(PGP_HASH_SM3); }), QEL_ERROR_BAD_PARAMETERS);
}

TEST(HashSha1cd, CollidingPrefixFinishesAsZeros)
{
    const bytes prefix = read_hex_file("shattered-1-prefix.hex");
    // Five blocks of 64 bytes. The near-collision blocks are the last two, at offsets 192 and 256.
    // This check also stops the test if the data file could not be read.
    ASSERT_EQ(prefix.size(), 320u);
    // The bytes are the genuine ones: Botan's unprotected SHA-1 gives the published value.
    auto plain = qel::Hash_Botan::create(PGP_HASH_SHA1);
    plain->add(prefix);
    ASSERT_EQ(plain->finish(), unhex("f92d74e3874587aaf443d1db961d4e26dde13e9c"));

    auto        hash = qel::Hash::create(PGP_HASH_SHA1);
    bytes       digest;
    std::string out = logged([&] {
        hash->add(prefix);
        digest = hash->finish();
    });
    // The result keeps the usual length of 20 bytes, so a caller sees a collision only by the zero
    // value and the log line, not by a size or an exception.
    EXPECT_EQ(digest, bytes(20, 0));
    EXPECT_TRUE(is_log_line(out, "finish", "src/lib/crypto/hash_sha1cd",
                            "Warning! SHA1 collision detected and mitigated."))
        << out;

    // Fed in odd pieces, and through a clone taken before the collision blocks.
    auto part = qel::Hash::create(PGP_HASH_SHA1);
    // 150 bytes are two whole blocks plus 22 pending bytes, so the clone has to carry both the
    // pending bytes and the detection state. The copy then gets 7 and 163 bytes, which puts its
    // last piece boundary at 157, before offset 192.
    part->add(prefix.data(), 150);
    auto copy = part->clone();
    part->add(prefix.data() + 150, 170);
    copy->add(prefix.data() + 150, 7);
    copy->add(prefix.data() + 157, 163);
    out = logged([&] {
        EXPECT_EQ(part->finish(), bytes(20, 0));
        EXPECT_EQ(copy->finish(), bytes(20, 0));
    });
    EXPECT_NE(out.find("collision detected"), std::string::npos);

    // A caller's buffer is left untouched; with a null output nothing is reported.
    auto    into = qel::Hash::create(PGP_HASH_SHA1);
    // The fill is a non-zero pattern so that writing either zeros or a digest would be noticed.
    // The form that returns a vector gives zeros, but this one writes nothing: after a collision
    // the buffer still holds its old contents, which a caller must not take for a digest.
    uint8_t buf[20];
    std::memset(buf, 0x5A, sizeof(buf));
    into->add(prefix);
    logged([&] { into->finish(buf); });
    EXPECT_EQ(bytes(buf, buf + 20), bytes(20, 0x5A));
    auto quiet = qel::Hash::create(PGP_HASH_SHA1);
    quiet->add(prefix);
    EXPECT_EQ(logged([&] { quiet->finish(nullptr); }), "");
}

TEST(HashSha1cd, DamagedCollisionBlockIsOrdinaryInput)
{
    const bytes prefix = read_hex_file("shattered-1-prefix.hex");
    ASSERT_EQ(prefix.size(), 320u);
    // One flipped bit inside either near-collision block, or the attack blocks alone, must not
    // be mistaken for an attack: the digest is the plain one and nothing is logged.
    std::vector<bytes> inputs;
    // Position 200 is byte 8 of the block at 192, and position 300 is byte 44 of the block at 256,
    // so each of the two blocks is damaged once.
    for (size_t pos : {200, 300}) {
        bytes damaged = prefix;
        damaged[pos] ^= 0x01;
        inputs.push_back(damaged);
    }
    // The last 128 bytes are unchanged, but they now start from the SHA-1 initial state and not
    // from the state the first 192 bytes lead to.
    inputs.push_back(bytes(prefix.begin() + 192, prefix.end()));
    for (const auto &in : inputs) {
        // The expected value comes from Botan's plain SHA-1. digest_of() would go through the
        // collision-detecting class and compare it with itself.
        auto plain = qel::Hash_Botan::create(PGP_HASH_SHA1);
        plain->add(in);
        auto        hash = qel::Hash::create(PGP_HASH_SHA1);
        bytes       digest;
        std::string out = logged([&] {
            hash->add(in);
            digest = hash->finish();
        });
        EXPECT_EQ(digest, plain->finish());
        EXPECT_EQ(out, "");
    }
}

TEST(HashList, OneHashPerAlgorithmInAddOrder)
{
    qel::HashList list;
    EXPECT_TRUE(list.empty());
    EXPECT_TRUE(list.hash_algs().empty());
    EXPECT_EQ(list.get(PGP_HASH_SHA256), nullptr);

    list.add_alg(PGP_HASH_SHA256);
    list.add_alg(PGP_HASH_SHA1);
    // Kept to compare identity after the repeated add. A replacement object would have the same
    // algorithm, but the bytes fed before it would be lost.
    const qel::Hash *first = list.get(PGP_HASH_SHA256);
    list.add_alg(PGP_HASH_SHA256);
    ASSERT_EQ(list.count(), 2u);
    EXPECT_EQ(list.hashes()[0]->alg(), PGP_HASH_SHA256);
    EXPECT_EQ(list.hashes()[1]->alg(), PGP_HASH_SHA1);
    // A repeated algorithm keeps the hash already running.
    EXPECT_EQ(list.get(PGP_HASH_SHA256), first);
    // hash_algs() is not in the order of adding: SHA-1 comes first here although SHA-256 was added
    // first. Positions in it therefore do not match positions in hashes(). The parentheses keep
    // the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(list.hash_algs(), (std::vector<pgp_hash_alg_t>{PGP_HASH_SHA1, PGP_HASH_SHA256}));
    EXPECT_EQ(list.get(PGP_HASH_SHA512), nullptr);

    // Refused algorithms pass the exception on and leave the list as it was.
    logged([&] {
        // The two calls fail at different points, SM3 in create() and id 4 in the Botan
        // constructor. Neither may leave an empty entry behind, as a later add() goes to every
        // hash in the list.
        EXPECT_EQ(thrown_code([&] { list.add_alg(PGP_HASH_SM3); }), QEL_ERROR_BAD_PARAMETERS);
        EXPECT_EQ(thrown_code([&] { list.add_alg(static_cast<pgp_hash_alg_t>(4)); }),
                  QEL_ERROR_BAD_PARAMETERS);
    });
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(list.get(PGP_HASH_SM3), nullptr);

    list.add_alg(PGP_HASH_MD5);
    list.add_alg(PGP_HASH_SHA3_512);
    EXPECT_EQ(list.hash_algs(),
              (std::vector<pgp_hash_alg_t>{
                PGP_HASH_MD5, PGP_HASH_SHA1, PGP_HASH_SHA256, PGP_HASH_SHA3_512}));
}

TEST(HashList, FeedsEveryHash)
{
    const bytes   data = pseudo_random(333, 21);
    qel::HashList list;
    list.add_alg(PGP_HASH_SHA512);
    list.add(data.data(), 100);
    // A hash added later sees only what comes after it.
    list.add_alg(PGP_HASH_SHA1);
    list.add(data.data() + 100, data.size() - 100);

    // What SHA-1 saw: the 233 bytes after the first 100, which went to SHA-512 alone.
    bytes tail(data.begin() + 100, data.end());
    // finish() would spend the list's own hash, so an interim digest is taken from a clone.
    EXPECT_EQ(list.get(PGP_HASH_SHA512)->clone()->finish(), digest_of(PGP_HASH_SHA512, data));
    EXPECT_EQ(list.get(PGP_HASH_SHA1)->clone()->finish(), digest_of(PGP_HASH_SHA1, tail));
    // The list's own hashes are still running.
    list.add(nullptr, 0);
    // get() hands out the running hash and not a copy, so this finishes the list's own SHA-512,
    // and that entry is spent from here on.
    EXPECT_EQ(list.get(PGP_HASH_SHA512)->finish(), digest_of(PGP_HASH_SHA512, data));
}
