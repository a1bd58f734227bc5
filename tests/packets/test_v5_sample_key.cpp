// The published sample version 5 secret key (tests/data/vectors/rfc4880bis-10): read whole in
// strict and skip-errors mode, secret values included, its self-signatures valid and every packet
// written back as it came. Its unprotected secret keys count only the secret values, not the
// two-byte sum that follows them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/crypto/hash.h"
#include "lib/crypto/signatures.h"
#include "lib/fingerprint.h"
#include "lib/key_material.h"
#include "lib/sec_profile.h"
#include "packets/stream-sig-hash.h"
#include "packets/stream-transferable.h"
#include "support/framed_packets.h"
#include "support/log_capture.h"
#include "transferable_test_util.h"

using namespace tkey_test;

namespace {

const std::string SAMPLE = std::string(QEL_TEST_DATA_DIR) + "/vectors/rfc4880bis-10/v5-sample-sk.asc";
const char *const PRIMARY_FP = "19347bc9872464025f99df3ec2e0000ed9884892e1f7b3ea4c94009159569b54";

std::string
hex(const pgp::Fingerprint &fp)
{
    return qel::bin_to_hex(fp.data(), fp.size(), qel::HexFormat::Lowercase);
}

// The four-byte secret count of a version 5 unprotected key packet body, read by hand: it
// follows the public part, the protection byte and the protection count byte.
uint32_t
secret_count(const bytes &body, size_t pub_len)
{
    size_t at = pub_len + 2;
    return (uint32_t(body.at(at)) << 24) | (uint32_t(body.at(at + 1)) << 16) |
           (uint32_t(body.at(at + 2)) << 8) | body.at(at + 3);
}

} // namespace

TEST(V5SampleKey, ReadsWholeWithItsSecrets)
{
    const bytes                     data = qel_test::read_file(SAMPLE);
    const std::vector<qel_test::FramedPacket> pkts = qel_test::framed_packets(data);
    ASSERT_EQ(pkts.size(), 5u);

    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip ? "skip errors" : "strict");
        pgp_key_sequence_t seq;
        qel_test::LogCapture log;
        ASSERT_EQ(read_keys(data, seq, skip), QEL_SUCCESS) << log.text();
        ASSERT_EQ(seq.keys.size(), 1u);
        pgp_transferable_key_t &key = seq.keys[0];
        ASSERT_EQ(key.userids.size(), 1u);
        ASSERT_EQ(key.subkeys.size(), 1u);
        ASSERT_EQ(key.userids[0].signatures.size(), 1u);
        ASSERT_EQ(key.subkeys[0].signatures.size(), 1u);
        EXPECT_EQ(qel_test::to_string(key.userids[0].uid.uid), "emma.goldman@example.net");

        pgp_key_pkt_t &primary = key.key;
        pgp_key_pkt_t &subkey = key.subkeys[0].subkey;
        EXPECT_EQ(hex(pgp::Fingerprint(primary)), PRIMARY_FP);

        qel::SecurityContext ctx;
        for (pgp_key_pkt_t *k : {&primary, &subkey}) {
            SCOPED_TRACE(k->tag);
            EXPECT_EQ(k->version, PGP_V5);
            EXPECT_EQ(k->sec_protection.s2k.usage, PGP_S2KU_NONE);
            // The sample counts the secret values only.
            EXPECT_TRUE(k->v5_sec_len_values_only);
            EXPECT_EQ(k->v5_sec_len + 2, k->sec_data.size());
            ASSERT_EQ(decrypt_secret_key(k, nullptr), QEL_SUCCESS);
            ASSERT_TRUE(k->material->secret());
            // The secret values belong to the public ones.
            k->material->validate(ctx);
            EXPECT_TRUE(k->material->valid());
        }
        EXPECT_EQ(primary.alg, PGP_PKA_EDDSA);
        EXPECT_EQ(subkey.alg, PGP_PKA_ECDH);

        // Both self-signatures are version 5, name the primary key by its 32-byte fingerprint and
        // check out.
        const pgp::pkt::Signature &cert = key.userids[0].signatures[0];
        const pgp::pkt::Signature &binding = key.subkeys[0].signatures[0];
        for (const pgp::pkt::Signature *s : {&cert, &binding}) {
            EXPECT_EQ(s->version, PGP_V5);
            EXPECT_EQ(hex(s->keyfp()), PRIMARY_FP);
        }
        auto cert_hash = signature_hash_certification(cert, primary, key.userids[0].uid);
        EXPECT_TRUE(signature_validate(cert, *primary.material, *cert_hash, ctx).errors().empty());
        auto bind_hash = signature_hash_binding(binding, primary, subkey);
        EXPECT_TRUE(
          signature_validate(binding, *primary.material, *bind_hash, ctx).errors().empty());

        // Written back, every packet body is the one read, the secret counts included.
        std::vector<Packet> written = read_packets(write_keys(seq));
        ASSERT_EQ(written.size(), pkts.size());
        for (size_t i = 0; i < pkts.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(written[i].tag, pkts[i].tag);
            EXPECT_EQ(written[i].body, pkts[i].body);
        }
        EXPECT_EQ(secret_count(written[0].body, primary.pub_data.size()), 34u);
        EXPECT_EQ(secret_count(written[3].body, subkey.pub_data.size()), 34u);
    }
}
