// The packet dumper's walk against what GnuPG (`gpg --list-packets`) and Sequoia (`sq packet
// dump`) list for messages that they and OpenPGP.js write, and for packets made here: offsets,
// tags, header forms and lengths of every packet at every depth, and the AEAD header fields.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "packets/stream-dump.h"
#include "packets/stream_dump_frame_util.h"
#include "packets/stream_parse_util.h"
#include "support/gnupg_home.h"
#include "support/log_capture.h"
#include "support/openpgpjs.h"

namespace {

using dump_test::json_dump;
using dump_test::text_dump;
using qel_test::bytes;
using qel_test::cat;
using qel_test::GnupgHome;
using qel_test::new_packet;
using qel_test::to_bytes;

// One packet as a dumper or a peer lists it.
struct Listed {
    int         depth;
    uint64_t    off;
    // A packet name that sq_tag() does not know leaves -1 here until the line after it supplies
    // the number.
    int         tag;
    size_t      hlen;
    std::string len; // "N", "partial" or "indeterminate"
    bool        new_format;
    // Bytes of the first part of a partial-length body (from the header), else 0.
    size_t first_part;

    // Gives, for example, "0/15/18/2/partial/new": depth, offset, tag, header length, body length
    // and format. first_part is not in it, because gpg's lines do not give that number;
    // first_parts() compares it separately.
    std::string
    str() const
    {
        return std::to_string(depth) + "/" + std::to_string(off) + "/" + std::to_string(tag) + "/" +
               std::to_string(hlen) + "/" + len + (new_format ? "/new" : "/old");
    }
};

// Joins a whole listing into one string, so that two listings are compared in one step and a
// mismatch prints both in full. Passing false for offsets clears the header length as well as the
// offset, since sq shows neither.
std::string
str(const std::vector<Listed> &list, bool offsets = true, bool depths = true)
{
    std::string out;
    for (auto &p : list) {
        Listed q = p;
        if (!offsets) {
            q.off = 0;
            q.hlen = 0;
        }
        if (!depths) {
            q.depth = 0;
        }
        out += q.str() + " ";
    }
    return out;
}

// Walks the tree in the order of the stream: a compressed packet goes into the list before its
// contents, which follow at the next depth. The line-based listings name packets in this order
// too, so the lists can be compared entry by entry.
void
flatten_json(const qel::json::Value &arr, int depth, std::vector<Listed> &out)
{
    for (auto &pkt : arr) {
        auto       &hdr = pkt["header"];
        // The header's own bytes yield both its length and its form: bit 0x40 of the first octet
        // is set in a new-format header and clear in an old one, as in 0xAC.
        bytes       raw = qel_test::unhex(hdr["raw"].get<std::string>());
        Listed      p{depth, hdr["offset"].get<uint64_t>(), hdr["tag"].get<int>(), raw.size(), "",
                 (raw[0] & 0x40) != 0, 0};
        if (hdr["partial"].get<bool>()) {
            p.len = "partial";
            // A partial-length octet holds a power of two in its low five bits: 0xED gives 1 <<
            // 13, a first part of 8192 bytes.
            p.first_part = size_t(1) << (raw[1] & 0x1f);
        } else if (hdr["indeterminate"].get<bool>()) {
            p.len = "indeterminate";
        } else {
            p.len = std::to_string(hdr["length"].get<uint64_t>());
        }
        out.push_back(p);
        if ((p.tag == PGP_PKT_COMPRESSED) && pkt.contains("contents")) {
            flatten_json(pkt["contents"], depth + 1, out);
        }
    }
}

// Our JSON listing, which must be complete.
std::vector<Listed>
ours_json(const bytes &msg)
{
    auto js = json_dump(msg);
    EXPECT_EQ(js.ret, QEL_SUCCESS) << js.log;
    std::vector<Listed> out;
    // A failed dump is recorded by the check above; the list then stays empty and the missing tree
    // is not read.
    if (!js.ret) {
        flatten_json(js.json, 0, out);
    }
    return out;
}

// Our text listing: the header lines, their depth from their indentation.
std::vector<Listed>
ours_text(const bytes &msg)
{
    auto td = text_dump(msg);
    EXPECT_EQ(td.ret, QEL_SUCCESS) << td.log;
    // Groups: 1 the indentation, 2 the offset, 3 the header bytes in hex, 4 the tag, 5 the wording
    // of the length and 6 its digits, which match only for a known length. Lines that describe
    // packet fields do not match and are skipped.
    static const std::regex line(
      R"(^( *):off (\d+): packet header 0x([0-9a-f]+) \(tag (\d+), (len (\d+)|partial len|indeterminate len)\)$)");
    std::vector<Listed> out;
    for (auto &l : dump_test::lines_of(td.out)) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) {
            continue;
        }
        bytes  raw = qel_test::unhex(m[3]);
        Listed p{int(m[1].length() / 4), std::stoull(m[2]), std::stoi(m[4]), raw.size(), "",
                 (raw[0] & 0x40) != 0, 0};
        if (m[5] == "partial len") {
            p.len = "partial";
            p.first_part = size_t(1) << (raw[1] & 0x1f);
        } else if (m[5] == "indeterminate len") {
            p.len = "indeterminate";
        } else {
            p.len = m[6];
        }
        out.push_back(p);
    }
    return out;
}

// gpg's "# off=" lines; gpg shows no depth. A message it cannot decrypt still lists the outer
// packets, so its exit status is not looked at.
std::vector<Listed>
gpg_listed(const GnupgHome &home, const bytes &msg)
{
    auto res = home.gpg({"--list-packets"}, msg);
    static const std::regex line(
      R"(^# off=(\d+) ctb=([0-9a-f]+) tag=(\d+) hlen=(\d+) plen=(\d+)( partial)?( indeterminate)?( new-ctb)?$)");
    std::vector<Listed> out;
    for (auto &l : dump_test::lines_of(res.text())) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) {
            continue;
        }
        // The plen number serves as the length only until the checks below replace it for partial
        // and indeterminate bodies.
        Listed p{0, std::stoull(m[1]), std::stoi(m[3]), size_t(std::stoul(m[4])), m[5],
                 m[8].matched, 0};
        if (m[6].matched) {
            p.len = "partial";
        } else if (m[7].matched) {
            p.len = "indeterminate";
        }
        out.push_back(p);
    }
    EXPECT_FALSE(out.empty()) << res.err;
    return out;
}

// Looks up the words sq prints before " Packet" and gives the packet tag, or -1, which sq_listed()
// reads as a sign that a following line may hold the number.
int
sq_tag(const std::string &name)
{
    static const std::pair<const char *, int> names[] = {
      {"Public-Key Encrypted Session Key", 1},
      {"Signature", 2},
      {"Symmetric-Key Encrypted Session Key", 3},
      {"One-Pass Signature", 4},
      {"Secret-Key", 5},
      {"Public-Key", 6},
      {"Secret-Subkey", 7},
      {"Compressed Data", 8},
      {"Symmetrically Encrypted Data", 9},
      {"Marker", 10},
      {"Literal Data", 11},
      {"Trust", 12},
      {"User ID", 13},
      {"Public-Subkey", 14},
      {"User Attribute", 17},
      {"Sym. Encrypted and Integrity Protected Data", 18},
      {"Modification Detection Code", 19},
      {"AEAD Encrypted Data", 20},
    };
    for (auto &n : names) {
        if (name == n.first) {
            return n.second;
        }
    }
    return -1;
}

// sq's packet lines with their depth (one tree prefix per level); an unknown packet takes its
// tag from the line after it. Offsets are not shown.
std::vector<Listed>
sq_listed(const bytes &msg)
{
    qel_test::TempDir dir("qel-dump-sq");
    qel_test::write_file(dir.file("msg"), msg);
    auto res = qel_test::run({"sq", "packet", "dump", dir.file("msg")});
    EXPECT_EQ(res.status, 0) << res.err;
    // Groups: 1 the tree prefix, 2 the packet's name, 3 the format, 4 the wording of the length, 5
    // the size of the first chunk, which matches only for a partial length.
    static const std::regex line(
      R"(^((?:│   |    |└── |├── )*)(.+) Packet, (new|old) CTB, (\d+ bytes|indeterminate length|partial length, (\d+) bytes in first chunk)$)");
    static const std::regex unknown(R"(^[│ ]*\s*Tag: Unknown Packet (\d+)$)");
    std::vector<Listed> out;
    for (auto &l : dump_test::lines_of(res.text())) {
        std::smatch m;
        // The number is taken only while the last packet has no tag, so a line of this kind cannot
        // change a packet whose name was known.
        if (std::regex_match(l, m, unknown) && !out.empty() && (out.back().tag == -1)) {
            out.back().tag = std::stoi(m[1]);
            continue;
        }
        if (!std::regex_match(l, m, line)) {
            continue;
        }
        // Each prefix is four columns wide; the box characters take three bytes each.
        std::string prefix = m[1];
        int         depth = 0;
        for (size_t i = 0; i < prefix.size();) {
            // In bytes, four spaces take 4, a bar with three spaces 3 + 3 = 6, and a branch with
            // two dashes and a space 3 * 3 + 1 = 10. A bar followed by a branch is therefore 16
            // bytes and depth 2. All three bytes of the bar are compared because the box
            // characters share their first byte.
            i += (prefix[i] == ' ') ? 4 : (prefix.compare(i, 3, "│") == 0 ? 6 : 10);
            depth++;
        }
        Listed p{depth, 0, sq_tag(m[2]), 0, "", m[3] == "new", 0};
        std::string len = m[4];
        if (len == "indeterminate length") {
            p.len = "indeterminate";
        } else if (m[5].matched) {
            p.len = "partial";
            p.first_part = std::stoul(m[5]);
        } else {
            p.len = len.substr(0, len.find(' '));
        }
        out.push_back(p);
    }
    EXPECT_FALSE(out.empty()) << res.text();
    return out;
}

// Our listing with offsets as gpg counts them: a packet inside compressed data stands at its
// offset in the decompressed data plus where that data began in the enclosing stream (after the
// algorithm octet).
std::vector<Listed>
gpg_offsets(const std::vector<Listed> &list)
{
    // Entry d holds where the data of depth d begins in gpg's counting; the outermost stream
    // begins at 0.
    std::vector<uint64_t> bases{0};
    std::vector<Listed>   out;
    for (size_t i = 0; i < list.size(); i++) {
        Listed p = list[i];
        // Drops the bases of deeper levels once the list has come back up, so a later compressed
        // packet starts from its own base. Going down, the size already fits, since the previous
        // packet pushed the entry.
        bases.resize(p.depth + 1);
        p.off += bases[p.depth];
        // A deeper next entry means that this packet is the container. With a header of 1 byte at
        // offset 0, the inner data begins at 0 + 1 + 1 = 2, so an inner packet at its own offset 0
        // is listed at 2. The offset already includes the outer base, which makes deeper nesting
        // add up.
        if ((i + 1 < list.size()) && (list[i + 1].depth > p.depth)) {
            bases.push_back(p.off + p.hlen + 1);
        }
        out.push_back(p);
    }
    return out;
}

std::string
first_parts(const std::vector<Listed> &list)
{
    std::string out;
    for (auto &p : list) {
        out += std::to_string(p.first_part) + " ";
    }
    return out;
}

// The GnuPG home and both keys are made once and shared by the tests. gpg_messages() alters the
// passphrase of the shared home while it runs and puts it back before it returns.
class StreamDumpFramePeers : public testing::Test {
  protected:
    static void
    SetUpTestSuite()
    {
        home_ = new GnupgHome();
        home_->passphrase = "";
        fpr_ = home_->gen_key("Dump Peer <dump@peer.test>", "ed25519", "sign", "never");
        sq_dir_ = new qel_test::TempDir("qel-dump-sq-key");
        auto res = qel_test::run(
          {"sq", "key", "generate", "--userid", "sq@peer.test", "--export", sq_dir_->file("key")});
        EXPECT_EQ(res.status, 0) << res.err;
    }

    static void
    TearDownTestSuite()
    {
        delete sq_dir_;
        sq_dir_ = nullptr;
        delete home_;
        home_ = nullptr;
    }

    // Messages that gpg writes (data from a pipe, so that literal data gets partial lengths).
    static std::vector<std::pair<std::string, bytes>>
    gpg_messages()
    {
        bytes                                      data = qel_test::pseudo_random(100000, 9);
        bytes                                      small = to_bytes("hello\n");
        std::vector<std::pair<std::string, bytes>> out;
        out.push_back({"store small", home_->gpg_ok({"-z", "6", "--store"}, small)});
        out.push_back({"store pipe", home_->gpg_ok({"--compress-algo", "none", "--store"}, data)});
        for (const char *alg : {"zip", "zlib", "bzip2"}) {
            out.push_back({std::string("store ") + alg,
                           home_->gpg_ok({"--compress-algo", alg, "--store"}, data)});
        }
        out.push_back({"signed", home_->gpg_ok({"-u", fpr_, "--sign"}, data)});
        out.push_back({"signed uncompressed",
                       home_->gpg_ok({"-u", fpr_, "--compress-algo", "none", "--sign"}, data)});
        out.push_back({"key", home_->gpg_ok({"--export", fpr_})});
        home_->passphrase = "secret of the message";
        out.push_back({"symmetric", home_->gpg_ok({"--symmetric"}, data)});
        // Without this reset the later gpg runs on the shared home would use the message's
        // passphrase, while the offsets test expects that gpg cannot open the symmetric message.
        home_->passphrase = "";
        return out;
    }

    // Packets made here: a marker, trust, unknown tags, old-format headers of each length size,
    // a modification detection code.
    static bytes
    crafted()
    {
        // The body has to stay below 256 bytes: its size is cast to a single octet in the three
        // old-format headers with a known length.
        bytes lit = parse_test::literal_body(to_bytes("old format"));
        // An old-format first octet is 0x80 plus the tag times 4 plus the length type: 0x80 + 11 *
        // 4 = 0xAC for one length octet, 0xAD for two and 0xAE for four. The body of 300 bytes
        // exceeds the 191 that one new-format length octet can hold. The packet of indeterminate
        // length has to come last, because its body runs to the end of the data.
        return cat({parse_test::marker_packet(), new_packet(12, bytes{0, 1}),
                    new_packet(15, bytes{1, 2, 3}), new_packet(16, bytes(300, 4)),
                    new_packet(19, bytes(20, 5)), cat(bytes{0xAC, uint8_t(lit.size())}, lit),
                    cat({bytes{0xAD, 0x00, uint8_t(lit.size())}, lit}),
                    cat({bytes{0xAE, 0, 0, 0, uint8_t(lit.size())}, lit}),
                    parse_test::old_indeterminate(11, lit)});
    }

    static GnupgHome *        home_;
    static std::string        fpr_;
    static qel_test::TempDir *sq_dir_;
};

GnupgHome *        StreamDumpFramePeers::home_ = nullptr;
std::string        StreamDumpFramePeers::fpr_;
qel_test::TempDir *StreamDumpFramePeers::sq_dir_ = nullptr;

// Ties three listings together: text against JSON with offsets and depths, then JSON, its offsets
// recounted, against gpg without depths.
TEST_F(StreamDumpFramePeers, OffsetsTagsAndLengthsAsGpgListsThem)
{
    auto msgs = gpg_messages();
    msgs.push_back({"crafted", crafted()});
    msgs.push_back({"sq signed", qel_test::run({"sq", "sign", "--binary", "--signer-key",
                                                sq_dir_->file("key")},
                                               qel_test::pseudo_random(70000, 4))
                                   .out});
    for (auto &[name, msg] : msgs) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(msg.empty());
        auto peer = gpg_listed(*home_, msg);
        auto json = ours_json(msg);
        auto text = ours_text(msg);
        EXPECT_EQ(str(text), str(json));
        EXPECT_EQ(first_parts(text), first_parts(json));
        // gpg does not read literal data of unknown length when it lists packets, so it ends
        // there; we go on.
        auto ours = gpg_offsets(json);
        // A longer list from gpg fails at once. A shorter one passes only when its last packet is
        // literal data of partial length; ours is then cut to the same count and the rest
        // compared.
        ASSERT_LE(peer.size(), ours.size());
        if (peer.size() < ours.size()) {
            EXPECT_EQ(peer.back().tag, PGP_PKT_LITDATA);
            EXPECT_EQ(peer.back().len, "partial");
            ours.resize(peer.size());
        }
        // gpg shows no depth.
        EXPECT_EQ(str(ours, true, false), str(peer, true, false));
        if (name == "symmetric") {
            // gpg cannot decrypt it, so it shows only the two outer packets, as we do.
            EXPECT_EQ(str(json), "0/0/3/2/13/old 0/15/18/2/partial/new ");
        }
    }
}

// Depths are compared here, which gpg cannot confirm, and so are the sizes of first parts.
TEST_F(StreamDumpFramePeers, TreeAndLengthsAsSqListsThem)
{
    auto msgs = gpg_messages();
    msgs.push_back({"crafted", crafted()});
    msgs.push_back({"sq key", qel_test::read_file(sq_dir_->file("key"))});
    bytes data = qel_test::pseudo_random(70000, 4);
    msgs.push_back(
      {"sq signed",
       qel_test::run({"sq", "sign", "--binary", "--signer-key", sq_dir_->file("key")}, data).out});
    msgs.push_back({"sq encrypted", qel_test::run({"sq", "encrypt", "--binary", "--recipient-cert",
                                                   sq_dir_->file("key")},
                                                  data)
                                      .out});
    for (auto &[name, msg] : msgs) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(msg.empty());
        auto peer = sq_listed(msg);
        auto json = ours_json(msg);
        // sq shows neither offsets nor header lengths.
        EXPECT_EQ(str(json, false), str(peer, false));
        EXPECT_EQ(first_parts(json), first_parts(peer));
    }
}

TEST_F(StreamDumpFramePeers, AeadHeaderAsSqShowsIt)
{
    ASSERT_EQ(qel_test::openpgpjs_missing(), "");
    qel_test::TempDir dir("qel-dump-aead");
    qel_test::write_file(dir.file("data"), qel_test::pseudo_random(5000, 8));
    for (const char *aead : {"eax", "ocb"}) {
        SCOPED_TRACE(aead);
        std::string out = dir.file(std::string("msg-") + aead);
        ASSERT_TRUE(qel_test::openpgpjs_ok("encrypt-password.mjs",
                                           {dir.file("data"), "password",
                                            "00112233445566778899aabbccddeeff", "aes128", aead,
                                            out}));
        bytes msg = qel_test::read_file(out);

        auto sq = qel_test::run({"sq", "packet", "dump", out});
        ASSERT_EQ(sq.status, 0) << sq.err;
        std::string sqtext = sq.text();
        // Earlier packets in the dump can have fields with the same names, so the search for the
        // values starts at this packet's title.
        size_t      at = sqtext.find("AEAD Encrypted Data Packet");
        ASSERT_NE(at, std::string::npos) << sqtext;
        std::smatch m;
        // Has to be a named string: the match keeps iterators into it, and its groups are read
        // further down in the loop body.
        std::string rest = sqtext.substr(at);
        ASSERT_TRUE(std::regex_search(rest, m,
                                      std::regex(R"(Version: (\d+)\n\s*Symmetric algo: (\S+)\n)"
                                                 R"(\s*AEAD: (\S+)\n\s*Chunk size: (\d+)\n)"
                                                 R"(\s*IV: ([0-9A-F]+)\n)")))
          << rest;

        auto js = json_dump(msg);
        ASSERT_EQ(js.ret, QEL_SUCCESS) << js.log;
        ASSERT_EQ(js.json.size(), 2u);
        auto &pkt = js.json[1];
        EXPECT_EQ(pkt["header"]["tag"], 20);
        EXPECT_EQ(pkt["version"], std::stoi(m[1]));
        EXPECT_EQ(pkt["algorithm.str"], m[2].str());
        EXPECT_EQ(pkt["aead algorithm.str"], m[3].str());
        // Our dump shows the stored octet and sq the size it stands for, 2 to the power of octet +
        // 6: an octet of 12 means 262144 bytes.
        EXPECT_EQ(uint64_t(1) << (pkt["chunk size"].get<int>() + 6), std::stoull(m[4]));
        bytes iv = qel_test::unhex(m[5]);
        EXPECT_EQ(qel_test::unhex(pkt["aead iv"].get<std::string>()), iv);

        auto text = text_dump(msg);
        ASSERT_EQ(text.ret, QEL_SUCCESS) << text.log;
        // The longest line, for a 16-byte vector, is 29 + 32 + 12 = 73 characters and fits.
        char ivline[128];
        std::snprintf(ivline, sizeof(ivline), "    initialization vector: 0x%s (%zu bytes)\n",
                      pkt["aead iv"].get<std::string>().c_str(), iv.size());
        EXPECT_TRUE(qel_test::contains(text.out, ivline)) << text.out;
        EXPECT_TRUE(qel_test::contains(text.out, "    symmetric algorithm: 7 (AES-128)\n"));
    }
}

} // namespace
