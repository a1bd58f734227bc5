// The exact printed layout of a few JSON dumps, pinned by files in tests/data/dump/: the published
// version 5 sample key with grips, a signature with subpackets of many types and an embedded
// signature with raw bytes and integers, and session-key, one-pass and user ID packets.
// QEL_UPDATE_GOLDEN=1 rewrites the files from the current output (then review the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "packets/stream_dump_frame_util.h"
#include "test_stream_dump_json_util.h"

using namespace dump_json_test;
using qel_test::be16;
using qel_test::be32;
using qel_test::cat;
using qel_test::new_packet;
using qel_test::to_bytes;

namespace {

// Feeds fixed packet bytes to the JSON dumper and holds the printed text against stored files
// under DIR. Each test builds or reads its input and passes it to check_golden, which dumps,
// prints, may rewrite the file, and then compares. The comparison is on text, so member order and
// indentation count as much as the values do.
const std::string DIR = std::string(QEL_TEST_DATA_DIR) + "/dump/";

void
check_golden(const std::string &name, const bytes &data, dump_test::DumpOptions opts)
{
    auto js = dump_test::json_dump(data, opts);
    // This check returns before the write below, so a failed dump cannot replace a stored file.
    ASSERT_EQ(js.ret, QEL_SUCCESS) << js.log;
    std::string text = qel::json::dump_pretty(js.json) + "\n";
    // Just the exact value "1" turns on rewriting. The file is then read back and compared with
    // the text written to it, so such a run says nothing about whether the layout changed.
    if (const char *upd = std::getenv("QEL_UPDATE_GOLDEN"); upd && std::string(upd) == "1") {
        qel_test::write_file(DIR + name, text);
    }
    EXPECT_EQ(qel_test::to_string(qel_test::read_file(DIR + name)), text) << name;
}

} // namespace

TEST(DumpJsonGolden, VersionFiveSampleKey)
{
    check_golden("v5-sample-sk.json",
                 qel_test::read_file(std::string(QEL_TEST_DATA_DIR) +
                                     "/vectors/rfc4880bis-10/v5-sample-sk.asc"),
                 {false, false, true});
}

TEST(DumpJsonGolden, SignatureWithSubpackets)
{
    bytes fp = qel_test::unhex("00112233445566778899aabbccddeeff01234567");
    bytes name = to_bytes("note@example.org");
    // The notation (20) carries four flag octets, then the two lengths, here 16 and 3, and then
    // name and value. The lengths must agree with the bytes after them.
    bytes hashed = cat({subpacket(2, be32(1700000000)), subpacket(9, be32(86400), true),
                        subpacket(11, {9, 8}), subpacket(27, {0}),
                        subpacket(20, cat({bytes{0x80, 0, 0, 0}, be16(name.size()), be16(3),
                                           name, to_bytes("yes")})),
                        subpacket(29, cat({bytes{1}, to_bytes("superseded")})),
                        subpacket(30, {0x01}), subpacket(31, {22, 8, 1, 2}),
                        subpacket(33, cat({bytes{4}, fp}))});
    // The embedded signature goes into subpacket 32 as a bare body, while the outer one gets a
    // packet header from new_packet.
    bytes inner = v4_sig_body(0x19, 22, 10, subpacket(2, be32(1600000000)), {}, eddsa_values());
    bytes unhashed =
      cat({subpacket(16, qel_test::unhex("0807060504030201")), subpacket(32, inner)});
    check_golden("signature-subpackets.json",
                 new_packet(2, v4_sig_body(0x18, 22, 8, hashed, unhashed, eddsa_values())),
                 {true, true, false});
}

TEST(DumpJsonGolden, SessionKeyPackets)
{
    bytes keyid = qel_test::unhex("0102030405060708");
    bytes salt = qel_test::unhex("0011223344556677");
    // Count octet 0x60 stands for (16 + 0) << (6 + 6) = 65536 octets hashed. The point 0x40 plus
    // 32 octets is a 263-bit integer, because the top bit of 0x40 is clear.
    bytes data = cat({
      new_packet(1, cat({bytes{3}, keyid, bytes{1}, mpi_bytes({0x01, 0xff, 0x03})})),
      new_packet(1, cat({bytes{3}, keyid, bytes{18}, mpi_bytes(cat({bytes{0x40}, bytes(32, 0x11)})),
                         bytes{8}, bytes(8, 0x22)})),
      new_packet(3, cat({bytes{4, 9, 3, 8}, salt, bytes{0x60}})),
      new_packet(3, cat({bytes{5, 9, 2, 3, 8}, salt, bytes{0x60}, bytes(15, 0xee), bytes(32, 0x55)})),
      new_packet(4, cat({bytes{3, 0x00, 8, 22}, qel_test::unhex("a1a2a3a4a5a6a7a8"), bytes{1}})),
      new_packet(13, to_bytes("Carol <carol@example.org>")),
    });
    check_golden("session-keys.json", data, {true, false, false});
}
