// Packet framing against GnuPG: what gpg writes (old-format key headers, indeterminate
// compressed data, partial-length literal data from a pipe) is measured as `gpg --list-packets`
// measures it, and what we frame is read back by gpg.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "packets/stream-packet.h"
#include "packets/stream_test_util.h"
#include "support/gnupg_home.h"

using namespace stream_test;
using qel_test::GnupgHome;

namespace {

// Puts the same packets through two readers and compares them field by field: list_packets scrapes
// gpg's listing into Listed records, while walk steps through the bytes with our own header peek
// and body reader to give Walked records. Both lists keep the order of the input, so once their
// sizes agree, index i names the same packet in each. The tests share one GnuPG home and key, made
// once for the suite. Some go the other way and write packets or copies that gpg then lists,
// imports or verifies.
struct Listed {
    uint64_t off;
    // First header byte. Bit 0x80 is set in it, 0x40 marks the new format, and the rest holds the
    // tag and, in the old format, a two-bit length type.
    unsigned ctb;
    int      tag;
    uint64_t hlen;
    uint64_t plen;
    bool     partial;
    bool     indeterminate;
};

// The "# off=N ctb=XX tag=T hlen=H plen=P ..." lines of gpg --list-packets.
std::vector<Listed>
list_packets(const GnupgHome &home, const std::string &path)
{
    // The exit status of gpg is not looked at: a failed run shows as a missing or short list, so
    // the callers check the number of entries before they index into it.
    auto                res = home.gpg({"--list-packets", path});
    std::vector<Listed> out;
    // regex_match wants the whole line, so the last group takes whatever follows plen, including
    // nothing. Lines of packet details do not match and are passed over.
    std::regex          re("^# off=(\\d+) ctb=([0-9a-f]{2}) tag=(\\d+) hlen=(\\d+) plen=(\\d+)(.*)$");
    std::istringstream  in(res.text());
    std::string         line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, re)) {
            continue;
        }
        std::string rest = m[6];
        // The ctb is printed in hexadecimal without a prefix, hence base 16; the other numbers are
        // decimal.
        out.push_back({std::stoull(m[1]), static_cast<unsigned>(std::stoul(m[2], nullptr, 16)),
                       std::stoi(m[3]), std::stoull(m[4]), std::stoull(m[5]),
                       rest.find("partial") != std::string::npos,
                       rest.find("indeterminate") != std::string::npos});
    }
    return out;
}

struct Walked {
    uint64_t off;
    pgp_packet_hdr_t hdr;
    bytes            body;
};

// Walks a run of ordinary packets with our framing.
std::vector<Walked>
walk(const bytes &data)
{
    std::vector<Walked> out;
    pgp_source_t        src{};
    EXPECT_EQ(init_mem_src(&src, data.data(), data.size(), false), QEL_SUCCESS);
    while (!src.eof()) {
        // The offset has to be taken before body.read moves the source on to the next packet.
        Walked w{src.bytes_read, {}, {}};
        // Peeking leaves the header in the source, because body.read below reads header and body
        // itself.
        if (stream_peek_packet_hdr(src, w.hdr)) {
            // ASSERT macros cannot be used in a function that returns a value. The failure is
            // recorded, the loop ends, and the source is still closed; the caller gets the packets
            // read so far.
            ADD_FAILURE() << "bad header at " << w.off;
            break;
        }
        pgp_packet_body_t body(PGP_PKT_RESERVED);
        if (body.read(src)) {
            ADD_FAILURE() << "bad body at " << w.off;
            break;
        }
        w.body.assign(body.data(), body.data() + body.size());
        out.push_back(std::move(w));
    }
    src.close();
    return out;
}

// Holds one home and one RSA key for all tests of the suite, since key generation is slow. Tests
// may add files to the home but should use names of their own. Without gpg both pointers stay null
// and SetUp skips the test before its body can use them.
class StreamGnupg : public testing::Test {
  protected:
    static void
    SetUpTestSuite()
    {
        if (!qel_test::have_gpg()) {
            return;
        }
        home_ = new GnupgHome();
        // RSA: its public key packet needs the two-byte old-format length (0x99).
        fpr_ = new std::string(home_->gen_key("Stream Test <stream@example.org>", "rsa2048"));
    }
    static void
    TearDownTestSuite()
    {
        delete home_;
        delete fpr_;
        home_ = nullptr;
        fpr_ = nullptr;
    }
    void
    SetUp() override
    {
        if (!home_) {
            GTEST_SKIP() << "gpg is not installed";
        }
        // An empty fingerprint means that the key was not made; failing here keeps the test body
        // from running gpg without a key.
        ASSERT_FALSE(fpr_->empty());
    }

    static GnupgHome *  home_;
    static std::string *fpr_;
};

GnupgHome *  StreamGnupg::home_ = nullptr;
std::string *StreamGnupg::fpr_ = nullptr;

} // namespace

TEST_F(StreamGnupg, ExportedKeyFramingMatchesGpg)
{
    bytes key = home_->gpg_ok({"--export", *fpr_});
    ASSERT_FALSE(key.empty());
    std::string path = home_->file("export.gpg");
    qel_test::write_file(path, key);

    auto listed = list_packets(*home_, path);
    auto walked = walk(key);
    ASSERT_FALSE(listed.empty());
    ASSERT_EQ(walked.size(), listed.size());
    // The first bytes are gathered to prove that the old format was really exercised. They split
    // as 0x80, the tag shifted left by two, and the length type: 0x99 is tag 6 with a two-byte
    // length, 0xB4 tag 13 with one byte, 0x89 tag 2 with two bytes.
    std::vector<unsigned> ctbs;
    for (size_t i = 0; i < listed.size(); i++) {
        SCOPED_TRACE(i);
        const auto &l = listed[i];
        const auto &w = walked[i];
        EXPECT_EQ(w.off, l.off);
        EXPECT_EQ(w.hdr.header[0], l.ctb);
        EXPECT_EQ(w.hdr.tag, l.tag);
        EXPECT_EQ(w.hdr.header_len, l.hlen);
        EXPECT_EQ(w.hdr.body_len, l.plen);
        EXPECT_EQ(w.body.size(), l.plen);
        ctbs.push_back(l.ctb);
    }
    // gpg frames keys with old-format headers: public key, user ID, signature.
    EXPECT_EQ(ctbs[0], 0x99u);
    EXPECT_NE(std::find(ctbs.begin(), ctbs.end(), 0xB4u), ctbs.end());
    EXPECT_NE(std::find(ctbs.begin(), ctbs.end(), 0x89u), ctbs.end());

    // Skipping packet by packet ends exactly at the end of the data.
    pgp_source_t src{};
    ASSERT_EQ(init_mem_src(&src, key.data(), key.size(), false), QEL_SUCCESS);
    for (size_t i = 0; i < listed.size(); i++) {
        EXPECT_EQ(stream_pkt_type(src), listed[i].tag);
        ASSERT_EQ(stream_skip_packet(src), QEL_SUCCESS);
    }
    EXPECT_TRUE(src.eof());
    // At the end of the data the type is 0, which is distinct from a tag and from the negative
    // value for a bad header.
    EXPECT_EQ(stream_pkt_type(src), 0);
    src.close();
}

TEST_F(StreamGnupg, GpgReadsOurNewFormatFraming)
{
    // Re-frame gpg's export with our new-format headers: gpg lists the same packets and imports
    // the same key from it.
    bytes key = home_->gpg_ok({"--export", *fpr_});
    auto  walked = walk(key);
    ASSERT_FALSE(walked.empty());
    qel::MemoryDest out;
    for (const auto &w : walked) {
        // Only tag and body are carried over; the header is built anew by write, so old-format
        // lengths do not survive.
        pgp_packet_body_t body(static_cast<pgp_pkt_type_t>(w.hdr.tag));
        body.add(w.body);
        body.write(out.dst());
    }
    ASSERT_EQ(out.werr(), QEL_SUCCESS);
    std::string path = home_->file("reframed.gpg");
    qel_test::write_file(path, out.to_vector());

    auto listed = list_packets(*home_, path);
    ASSERT_EQ(listed.size(), walked.size());
    for (size_t i = 0; i < listed.size(); i++) {
        SCOPED_TRACE(i);
        // A new-format first byte is 0xC0 with the tag in the low six bits: tag 6 gives 0xC6 and
        // tag 13 gives 0xCD.
        EXPECT_EQ(listed[i].ctb, 0xC0u | walked[i].hdr.tag);
        EXPECT_EQ(listed[i].tag, walked[i].hdr.tag);
        EXPECT_EQ(listed[i].plen, walked[i].body.size());
    }

    // A second, empty home, so that the key found in it can only have come from the reframed file.
    GnupgHome other;
    other.gpg_ok({"--import", path});
    EXPECT_EQ(other.fingerprints(*fpr_), home_->fingerprints(*fpr_));
}

TEST_F(StreamGnupg, GpgReadsOurLengthForms)
{
    // User ID packets of the sizes where the length coding changes.
    std::vector<size_t> sizes = {10, 191, 192, 8383, 8384, 70000};
    qel::MemoryDest     out;
    for (size_t len : sizes) {
        pgp_packet_body_t body(PGP_PKT_USER_ID);
        body.add(bytes(len, 'u'));
        body.write(out.dst());
    }
    std::string path = home_->file("uids.gpg");
    qel_test::write_file(path, out.to_vector());
    auto listed = list_packets(*home_, path);
    ASSERT_EQ(listed.size(), sizes.size());
    uint64_t off = 0;
    for (size_t i = 0; i < sizes.size(); i++) {
        SCOPED_TRACE(sizes[i]);
        // One byte for the tag plus one, two or five for the length. 191 is the last size with a
        // one-byte length and 8383 the last with two, so the headers take 2, 3 and 6 bytes.
        uint64_t hlen = sizes[i] < 192 ? 2 : sizes[i] < 8384 ? 3 : 6;
        EXPECT_EQ(listed[i].off, off);
        EXPECT_EQ(listed[i].ctb, 0xCDu);
        EXPECT_EQ(listed[i].hlen, hlen);
        EXPECT_EQ(listed[i].plen, sizes[i]);
        // Each packet must start where the one before it ends: the 10-byte body puts the second
        // packet at 12, and the 191-byte one puts the third at 205.
        off += hlen + sizes[i];
    }
}

TEST_F(StreamGnupg, SignedMessageIsIndeterminate)
{
    bytes msg = home_->gpg_ok({"--sign", "-u", *fpr_}, qel_test::to_bytes("signed text\n"));
    std::string path = home_->file("signed.gpg");
    qel_test::write_file(path, msg);
    auto listed = list_packets(*home_, path);
    ASSERT_FALSE(listed.empty());
    // 0xA3 is old-format tag 8, compressed data, with length type 3: no length is given and the
    // packet runs to the end of the data.
    EXPECT_EQ(listed[0].ctb, 0xA3u);
    EXPECT_TRUE(listed[0].indeterminate);

    pgp_source_t src{};
    ASSERT_EQ(init_mem_src(&src, msg.data(), msg.size(), false), QEL_SUCCESS);
    pgp_packet_hdr_t hdr;
    ASSERT_EQ(stream_peek_packet_hdr(src, hdr), QEL_SUCCESS);
    EXPECT_TRUE(hdr.indeterminate);
    EXPECT_EQ(hdr.tag, listed[0].tag);
    EXPECT_EQ(hdr.header_len, listed[0].hlen);
    // The header carries no length, so 0 here does not mean an empty body; indeterminate has to be
    // checked first.
    EXPECT_EQ(hdr.body_len, 0u);

    // Copied whole, header included; the copy still verifies.
    qel::MemoryDest copy;
    ASSERT_EQ(stream_read_packet(src, &copy.dst()), QEL_SUCCESS);
    EXPECT_TRUE(src.eof());
    src.close();
    EXPECT_EQ(copy.to_vector(), msg);
    std::string copy_path = home_->file("signed-copy.gpg");
    qel_test::write_file(copy_path, copy.to_vector());
    EXPECT_EQ(home_->gpg({"--verify", copy_path}).status, 0);
}

TEST_F(StreamGnupg, StoredFromPipeHasPartialLengths)
{
    bytes data = pattern(100000, 9);
    // Without compression the literal data packet is the outermost one, and input from a pipe has
    // no size known in advance, so gpg writes it in chunks.
    bytes msg = home_->gpg_ok({"--store", "--compress-algo", "none"}, data);
    std::string path = home_->file("stored.gpg");
    qel_test::write_file(path, msg);
    auto listed = list_packets(*home_, path);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].partial);
    EXPECT_EQ(listed[0].tag, PGP_PKT_LITDATA);

    pgp_source_t src{};
    ASSERT_EQ(init_mem_src(&src, msg.data(), msg.size(), false), QEL_SUCCESS);
    pgp_packet_hdr_t hdr;
    ASSERT_EQ(stream_peek_packet_hdr(src, hdr), QEL_SUCCESS);
    EXPECT_TRUE(hdr.partial);
    EXPECT_EQ(hdr.tag, PGP_PKT_LITDATA);
    EXPECT_EQ(hdr.header_len, listed[0].hlen);
    EXPECT_EQ(hdr.header[0], listed[0].ctb);

    qel::MemoryDest body;
    // Unlike the indeterminate packet above, this one comes out as its body alone, with the chunk
    // lengths taken out. The size check below would catch a length byte left among the data.
    ASSERT_EQ(stream_read_packet(src, &body.dst()), QEL_SUCCESS);
    EXPECT_TRUE(src.eof());
    src.close();
    // Literal data body: format byte, name length and name, 4-byte date, then the data.
    bytes b = body.to_vector();
    // The name length in b[1] is read next, so the fixed fields must be there. With an empty name
    // the data starts at 6 and the body has 100006 bytes.
    ASSERT_GE(b.size(), 6u);
    EXPECT_EQ(b[0], 'b');
    size_t start = 2 + b[1] + 4;
    ASSERT_EQ(b.size(), start + data.size());
    EXPECT_TRUE(bytes(b.begin() + start, b.end()) == data);
}
