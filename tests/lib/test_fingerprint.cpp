// Fingerprints and key IDs of every key version, and fingerprints made from bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/gnupg_home.h"
#include "lib/crypto/mem.h"
#include "lib/exception.h"
#include "lib/fingerprint.h"
#include "lib/key_material.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"
#include "packets/stream-key.h"
#include "packets/stream_key_util.h"
#include "support/hash_names.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace keypkt_test;

namespace {

std::string
hex(const uint8_t *data, size_t len)
{
    return qel::bin_to_hex(data, len, qel::HexFormat::Lowercase);
}

std::string
hex(const std::vector<uint8_t> &v)
{
    return hex(v.data(), v.size());
}

std::string
hex(const pgp::KeyID &id)
{
    return hex(id.data(), id.size());
}

// Digest by Botan's own implementation, to check ours against.
bytes
botan_digest(const char *name, const bytes &data)
{
    return qel_test::to_bytes(qel_test::digest(name, data));
}

// Key packets of an armored file, in order; packets that are not key packets are skipped, and
// so are key packets of algorithms we do not know.
std::vector<pgp_key_pkt_t>
key_packets(const std::string &path)
{
    bytes                      data = qel_test::read_file(path);
    qel::MemorySource          mem(data);
    qel::ArmoredSource         armored(mem.src(), qel::ArmoredSource::AllowBinary);
    pgp_source_t &             src = armored.src();
    std::vector<pgp_key_pkt_t> keys;
    qel::LogStop               quiet;
    for (int tag = stream_pkt_type(src); tag > 0; tag = stream_pkt_type(src)) {
        if (!is_key_pkt(tag)) {
            EXPECT_EQ(stream_skip_packet(src), QEL_SUCCESS);
            continue;
        }
        pgp_key_pkt_t key;
        if (key.parse(src) == QEL_SUCCESS) {
            keys.push_back(std::move(key));
        }
    }
    return keys;
}

} // namespace

TEST(Fingerprint, FromBytes)
{
    const bytes b = filler(40, 1);
    struct Case {
        size_t size;
        bool   valid;
        bytes  keyid;
    } cases[] = {
      {0, false, bytes(8, 0)},
      {8, false, bytes(8, 0)},
      {16, true, bytes(8, 0)}, // a v3 key ID comes from n, never from the digest
      {20, true, bytes(b.begin() + 12, b.begin() + 20)},
      {21, false, bytes(8, 0)},
      {32, true, bytes(b.begin(), b.begin() + 8)},
      {33, false, bytes(8, 0)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        pgp::Fingerprint fp(b.data(), c.size);
        EXPECT_EQ(fp.size(), c.size);
        EXPECT_EQ(fp.vec(), bytes(b.begin(), b.begin() + c.size));
        EXPECT_EQ(bytes(fp.keyid().begin(), fp.keyid().end()), c.keyid);
        EXPECT_EQ(pgp::Fingerprint::size_valid(c.size), c.valid);
        EXPECT_EQ(pgp::Fingerprint(fp.vec()), fp);
    }
}

TEST(Fingerprint, Equality)
{
    const bytes b = filler(32, 2);
    pgp::Fingerprint empty1, empty2;
    EXPECT_EQ(empty1, empty2);
    EXPECT_EQ(empty1.size(), 0u);
    EXPECT_EQ(bytes(empty1.keyid().begin(), empty1.keyid().end()), bytes(8, 0));

    pgp::Fingerprint fp20(b.data(), 20), fp32(b.data(), 32);
    EXPECT_NE(fp20, fp32); // same first 20 bytes, different length
    EXPECT_NE(empty1, fp20);

    bytes other = b;
    other[19] ^= 1;
    EXPECT_NE(pgp::Fingerprint(other.data(), 20), fp20);
    EXPECT_FALSE(pgp::Fingerprint(other.data(), 20) == fp20);
    EXPECT_TRUE(pgp::Fingerprint(b.data(), 20) == fp20);
}

TEST(Fingerprint, HashUsesTheLeadingBytes)
{
    const bytes            b = filler(32, 3);
    std::hash<pgp::Fingerprint> h;
    bytes                  tail = b;
    tail[15] ^= 0xff;
    bytes head = b;
    head[6] ^= 0xff;
    EXPECT_EQ(h(pgp::Fingerprint(b.data(), 20)), h(pgp::Fingerprint(tail.data(), 20)));
    EXPECT_NE(h(pgp::Fingerprint(b.data(), 20)), h(pgp::Fingerprint(head.data(), 20)));
    // Short values are padded, not read past their end.
    EXPECT_EQ(h(pgp::Fingerprint(b.data(), 3)),
              h(pgp::Fingerprint(cat({bytes(b.begin(), b.begin() + 3), bytes(5, 0)}))));
    EXPECT_EQ(h(pgp::Fingerprint()), h(pgp::Fingerprint(bytes(8, 0))));

    std::unordered_set<pgp::Fingerprint> set;
    set.insert(pgp::Fingerprint(b.data(), 20));
    set.insert(pgp::Fingerprint(tail.data(), 20));
    set.insert(pgp::Fingerprint(b.data(), 20));
    set.insert(pgp::Fingerprint(b.data(), 32));
    EXPECT_EQ(set.size(), 3u);
}

TEST(Fingerprint, PublishedVersion4Subkey)
{
    // ML-KEM-768+X25519 subkey of the post-quantum sample key (tests/data/vectors/pqc-v4).
    const std::string dir = std::string(QEL_TEST_DATA_DIR) + "/vectors/pqc-v4/";
    for (const char *file : {"v4-eddsa-sample-pk.asc", "v4-eddsa-sample-sk.asc"}) {
        SCOPED_TRACE(file);
        auto keys = key_packets(dir + file);
        ASSERT_EQ(keys.size(), 1u); // the algorithm 27 primary key is not read
        EXPECT_EQ(keys[0].alg, PGP_PKA_KYBER768_X25519);
        pgp::Fingerprint fp(keys[0]);
        EXPECT_EQ(hex(fp.vec()), "e51dbfea51936988b5428fffa4f95f985ed61a51");
        EXPECT_EQ(hex(fp.keyid()), "a4f95f985ed61a51");
        // The secret packet names the same key.
        pgp_key_pkt_t pub(keys[0], true);
        EXPECT_EQ(pgp::Fingerprint(pub), fp);
    }
}

TEST(Fingerprint, PublishedVersion5Key)
{
    // Public part of the sample v5 secret key of draft-ietf-openpgp-rfc4880bis-10 (Ed25519).
    const bytes pub = qel_test::unhex(
      "055c91f4e4160000002d092b06010401da470f01010740585995571556dc1ffb6d713503d7f9e70c24904bd0"
      "c3dd7e3ef98aec7e9b2f10");
    pgp_key_pkt_t key = must_parse(packet(6, pub));
    EXPECT_EQ(key.version, PGP_V5);
    pgp::Fingerprint fp(key);
    EXPECT_EQ(hex(fp.vec()), "19347bc9872464025f99df3ec2e0000ed9884892e1f7b3ea4c94009159569b54");
    EXPECT_EQ(hex(fp.keyid()), "19347bc987246402");
    EXPECT_EQ(pgp::Fingerprint(fp.vec()).keyid(), fp.keyid());
}

TEST(Fingerprint, ComputedForEachVersion)
{
    const bytes ed = eddsa_pub(40);
    struct Case {
        const char *name;
        bytes       body;
    } cases[] = {
      {"v4 eddsa", v4_public(22, ed)},
      {"v4 rsa", v4_public(1, rsa_pub(big_value(256, 4)))},
      {"v5 eddsa", v5_public(22, ed)},
      {"v5 rsa", v5_public(1, rsa_pub(big_value(384, 5)))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Hashed as the packet framed by its version: 0x99 and a 16-bit length for version 4,
        // 0x9A and a 32-bit length for version 5.
        bool  v5 = c.body[0] == 5;
        bytes framed = v5 ? cat({{0x9A}, be32(c.body.size()), c.body})
                          : cat({{0x99}, be16(c.body.size()), c.body});
        bytes expect = botan_digest(v5 ? "SHA-256" : "SHA-1", framed);
        bytes id = v5 ? bytes(expect.begin(), expect.begin() + 8)
                      : bytes(expect.end() - 8, expect.end());
        for (int tag : {6, 14}) {
            pgp_key_pkt_t    key = must_parse(packet(tag, c.body));
            pgp::Fingerprint fp(key);
            EXPECT_EQ(fp.vec(), expect);
            EXPECT_EQ(bytes(fp.keyid().begin(), fp.keyid().end()), id);
            EXPECT_TRUE(pgp::Fingerprint::size_valid(fp.size()));
            // The same bytes name the same key and give the same key ID.
            pgp::Fingerprint copy(fp.vec());
            EXPECT_EQ(copy, fp);
            EXPECT_EQ(copy.keyid(), fp.keyid());
        }
    }
}

TEST(Fingerprint, GeneratedVersion4KeyWithoutPublicPart)
{
    const bytes      body = v4_public(22, eddsa_pub(41));
    pgp_key_pkt_t    key = must_parse(packet(6, body));
    pgp::Fingerprint read(key);
    key.pub_data.clear();
    EXPECT_EQ(pgp::Fingerprint(key), read);
}

TEST(Fingerprint, Version3UsesMd5OfModulusAndExponent)
{
    // An MPI whose bit count claims all of its bytes, so that leading zero bytes are kept.
    auto raw_mpi = [](const bytes &v) { return cat({be16(v.size() * 8), v}); };
    const bytes n = big_value(128, 5);
    struct Case {
        const char *name;
        uint8_t     alg;
        bytes       material;
        bytes       md5_input; // magnitudes of n and e
        bytes       keyid;
    } cases[] = {
      {"rsa", 1, rsa_pub(n), cat({n, {0x01, 0x00, 0x01}}), bytes(n.end() - 8, n.end())},
      {"rsa sign only", 3, rsa_pub(n, {0x11}), cat({n, {0x11}}), bytes(n.end() - 8, n.end())},
      {"rsa encrypt only", 2, rsa_pub(n, {0x03}), cat({n, {0x03}}), bytes(n.end() - 8, n.end())},
      {"leading zero bytes", 1, cat({raw_mpi(cat({{0, 0}, n})), raw_mpi({0, 1, 0, 1})}),
       cat({n, {0x01, 0x00, 0x01}}), bytes(n.end() - 8, n.end())},
      {"short modulus", 1, rsa_pub({0xC1, 0x02, 0x03, 0x04, 0x05}, {0x03}),
       {0xC1, 0x02, 0x03, 0x04, 0x05, 0x03}, {0xC1, 0x02, 0x03, 0x04, 0x05, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint8_t ver : {2, 3}) {
            bytes body = cat({{ver}, be32(0x30000000), be16(90), {c.alg}, c.material});
            qel_test::LogCapture log; // the raw MPIs warn about their bit counts
            pgp_key_pkt_t    key = must_parse(packet(6, body));
            pgp::Fingerprint fp(key);
            EXPECT_EQ(fp.size(), 16u);
            EXPECT_EQ(fp.vec(), botan_digest("MD5", c.md5_input));
            EXPECT_EQ(bytes(fp.keyid().begin(), fp.keyid().end()), c.keyid);
            // A fingerprint made from these bytes cannot know the key ID.
            pgp::Fingerprint copy(fp.vec());
            EXPECT_EQ(copy, fp);
            EXPECT_EQ(bytes(copy.keyid().begin(), copy.keyid().end()), bytes(8, 0));
        }
    }
}

TEST(Fingerprint, UnsupportedKeys)
{
    qel_test::LogCapture log;
    // A version 3 record of another algorithm and a version 6 record cannot be named.
    pgp_key_pkt_t v3 = must_parse(packet(6, v3_public(1, rsa_pub(big_value(64, 8)))));
    v3.alg = PGP_PKA_DSA;
    pgp_key_pkt_t v6 = must_parse(packet(6, v4_public(22, eddsa_pub(42))));
    v6.version = PGP_V6;
    pgp_key_pkt_t empty;
    struct Case {
        const char *         name;
        const pgp_key_pkt_t *key;
        const char *         log;
    } cases[] = {
      {"v3 dsa", &v3, "bad algorithm"},
      {"v6", &v6, "unsupported key version"},
      {"empty record", &empty, "unsupported key version"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        try {
            pgp::Fingerprint fp(*c.key);
            ADD_FAILURE() << "no exception";
        } catch (const qel::qel_exception &e) {
            EXPECT_EQ(e.code(), QEL_ERROR_NOT_SUPPORTED);
        }
    }
    std::string text = log.text();
    EXPECT_NE(text.find("bad algorithm"), std::string::npos);
    EXPECT_NE(text.find("unsupported key version"), std::string::npos);
}
