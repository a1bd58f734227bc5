// Text dump of single packets: the print helpers (hex text, hex dumps, times, S2K fields,
// algorithm lists, escaped text), the layouts of session-key, one-pass, key and user ID
// packets, long values written whole, and damaged packets that print nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/enc_material.h"
#include "lib/key_material.h"
#include "lib/sec_profile.h"
#include "packets/stream-dump.h"
#include "packets/stream-key.h"
#include "packets/stream-sesskey.h"
#include "packets/test_stream_dump_text_util.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

using namespace dump_text_test;
using qel_test::cat;
using qel_test::new_packet;
using qel_test::unhex;

namespace {

// What a print helper writes into a plain memory sink.
std::string
printed(const std::function<void(pgp_dest_t *)> &print)
{
    // The bytes are collected only after the helper returns, and NUL and high bytes stay in the
    // result, so a comparison covers everything that was written and not just the part up to a
    // first NUL.
    qel::MemoryDest out;
    print(&out.dst());
    auto vec = out.to_vector();
    return std::string(vec.begin(), vec.end());
}

// Lower-case digits, two per byte, with no prefix or separator. The tests build their expected
// text with this instead of the library's own hex helpers, so an error there can't hide in both
// sides of a comparison.
std::string
hex(const bytes &data)
{
    static const char digits[] = "0123456789abcdef";
    std::string       res;
    for (auto b : data) {
        // The high half comes first: 0xab gives index 10 and then 11, which is "ab".
        res += digits[b >> 4];
        res += digits[b & 15];
    }
    return res;
}

// Takes a pointer and a length so that a test can spell out just the front of a longer value, such
// as the first 255 of 300 bytes. At least `len` bytes must be readable at `data`.
std::string
hex(const uint8_t *data, size_t len)
{
    return hex(bytes(data, data + len));
}

// Counts up from `first` and wraps after 0xff: seq(300) runs from 0x00 to 0xff and then from 0x00
// to 0x2b. Neighbouring bytes differ, so a byte that is dropped, doubled or swapped in a dump
// shows up in the comparison.
bytes
seq(size_t len, uint8_t first = 0)
{
    bytes res(len);
    for (size_t i = 0; i < len; i++) {
        res[i] = static_cast<uint8_t>(first + i);
    }
    return res;
}

// Fixture for the tests that need real keys. The context and one EdDSA primary key, created at
// time 1000, are made once and shared by all its tests, so a test that wants other fields works on
// a copy and leaves `ed_` as it is.
class DumpTextTest : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // The dumps write times as calendar text, and the expected strings are in UTC.
        use_utc();
        // The context has to exist before the key, because make_key works with it.
        // TearDownTestSuite releases the two in the opposite order.
        ctx_ = new qel::SecurityContext();
        ed_ = new key_fixtures::KeyPair(key_fixtures::make_key(*ctx_, false, 1000));
    }
    static void TearDownTestSuite()
    {
        delete ed_;
        delete ctx_;
    }

    // Static, because googletest builds a new fixture object for each test while the suite setup
    // runs once, without any object.
    static qel::SecurityContext *  ctx_;
    static key_fixtures::KeyPair *ed_;
};

qel::SecurityContext * DumpTextTest::ctx_ = nullptr;
key_fixtures::KeyPair *DumpTextTest::ed_ = nullptr;

/* Print helpers */

TEST(DumpTextPrint, HexdumpLines)
{
    struct Case {
        const char *name;
        bytes       data;
        std::string text;
    };
    // Each missing byte of a short line still takes three columns (two digits and a space), so
    // that the text part stays aligned: 3 bytes present and 13 missing make 9 + 39 = 48 columns,
    // the same as 16 bytes.
    std::string pad13(13 * 3, ' ');
    // The text column is 16 wide as well and filled with spaces. Bytes outside printable ASCII
    // appear as dots: 00 0a 7f 80 ff become five dots, while 0x20 stays a space. Empty input gives
    // no line at all, not even an offset.
    std::vector<Case> cases = {
      {"empty", {}, ""},
      {"three letters",
       {0x61, 0x62, 0x63},
       "00000 | 61 62 63 " + pad13 + " | abc             \n"},
      {"one full line",
       cat({qel_test::to_bytes("0123456789"), {0x00, 0x0a, 0x7f, 0x80, 0xff, 0x20}}),
       "00000 | 30 31 32 33 34 35 36 37 38 39 00 0a 7f 80 ff 20  | 0123456789..... \n"},
      {"second line starts at 16",
       seq(17, 0x41),
       "00000 | 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  | ABCDEFGHIJKLMNOP\n"
       "00016 | 51 " +
         std::string(15 * 3, ' ') + " | Q               \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_hexdump(d, c.data.data(), c.data.size()); }),
                  c.text);
    }
    // Offsets keep five digits at least and grow past them.
    bytes big(100000 + 16, 0x2e);
    // 100016 bytes make 6251 lines, and the last of them starts at offset 100000, the first offset
    // with six digits.
    std::string text =
      printed([&](pgp_dest_t *d) { qel::dst_hexdump(d, big.data(), big.size()); });
    // The newline in front of the offset matters: it proves that the number starts its line and
    // that no digit was cut off or added before it.
    EXPECT_EQ(text.rfind("\n100000 | 2e ", std::string::npos) != std::string::npos, true);
    EXPECT_NE(text.find("\n00016 | "), std::string::npos);
}

TEST(DumpTextPrint, HexHelpers)
{
    uint8_t data[] = {0x00, 0x01, 0xab, 0xff};
    // Filled with 'x' so that the terminator the comparison relies on has to come from the helper
    // and not from a zeroed buffer.
    char    buf[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
    // Room for two bytes and the terminator only.
    EXPECT_STREQ(qel::vsnprinthex(buf, 6, data, 4), "0001");
    // A size of 1 holds the terminator alone, so the result is an empty string and no digit is
    // written.
    EXPECT_STREQ(qel::vsnprinthex(buf, 1, data, 4), "");
    char big[16];
    EXPECT_STREQ(qel::vsnprinthex(big, sizeof(big), data, 4), "0001abff");

    EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_print_hex(d, "lbl", data, 4, false); }),
              "lbl: 0x0001abff\n");
    EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_print_hex(d, "lbl", data, 4, true); }),
              "lbl: 0x0001abff (4 bytes)\n");
    // A null pointer is fine as long as the length is 0; the "0x" prefix is still written.
    EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_print_hex(d, "lbl", nullptr, 0, true); }),
              "lbl: 0x (0 bytes)\n");
    // At most 255 bytes in hex, the full count after them.
    bytes long_val = seq(300);
    // The cap applies to the digits alone. The number in brackets stays the real length, so a
    // reader can tell that the value was shortened.
    EXPECT_EQ(printed([&](pgp_dest_t *d) {
                  qel::dst_print_hex(d, "lbl", long_val.data(), long_val.size(), true);
              }),
              "lbl: 0x" + hex(long_val.data(), 255) + " (300 bytes)\n");

    pgp::KeyID id = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_print_keyid(d, "key id", id); }),
              "key id: 0xdeadbeef01020304\n");
}

TEST(DumpTextPrint, MpiAndVectorLinesComeOutWhole)
{
    // 21 bytes whose first is 0x01, which counts for one bit: 1 + 20 * 8 = 161. The bit count
    // leaves out the leading zero bits of the first byte, while the hex text shows whole bytes.
    bytes    val = cat({{0x01}, seq(20)});
    pgp::mpi m(val);
    EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_print_mpi(d, "rsa n", m, false); }),
              "rsa n: 161 bits\n");
    EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_print_mpi(d, "rsa n", m, true); }),
              "rsa n: 161 bits, " + hex(val) + "\n");

    // Far beyond one formatted line of 2047 bytes: still one whole line.
    bytes    big = cat({{0x80}, seq(1999)});
    // A first byte of 0x80 makes all 2000 bytes count in full, 16000 bits, and the value takes
    // 4000 hex digits.
    pgp::mpi bm(big);
    EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_print_mpi(d, "eg p", bm, true); }),
              "eg p: 16000 bits, " + hex(big) + "\n");
    // Values past 2499 bytes show their first 2499.
    bytes    huge = cat({{0x80}, seq(2999)});
    pgp::mpi hm(huge);
    // The bit count is still that of all 3000 bytes, although the digits stop after 2499 of them.
    EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_print_mpi(d, "eg p", hm, true); }),
              "eg p: 24000 bits, " + hex(huge.data(), 2499) + "\n");

    // The size of an ML-KEM-768 + X25519 public key.
    bytes vec = seq(1216, 7);
    // Unlike an MPI line, a vector line has no bit count and no "0x" prefix. 1216 bytes give 2432
    // digits, which is also more than one formatted line of 2047 bytes could hold.
    EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_print_vec(d, "pub", vec, true); }),
              "pub, " + hex(vec) + "\n");
    EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_print_vec(d, "pub", vec, false); }),
              "pub\n");
    // An empty vector keeps the comma and the space after the label; only the digits are missing.
    EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_print_vec(d, "pub", {}, true); }), "pub, \n");
}

TEST(DumpTextPrint, TimeAndAlgorithmLines)
{
    use_utc();
    EXPECT_EQ(printed([](pgp_dest_t *d) { qel::dst_print_time(d, "creation time", 0); }),
              "creation time: 0 (Thu Jan  1 00:00:00 1970)\n");
    // The largest 32-bit time has to be handled as an unsigned number: taken as a signed 32-bit
    // value it would be -1 and land in 1969.
    EXPECT_EQ(printed([](pgp_dest_t *d) { qel::dst_print_time(d, "t", 0xFFFFFFFF); }),
              "t: 4294967295 (Sun Feb  7 06:28:15 2106)\n");

    struct Case {
        std::vector<uint8_t> algs;
        const id_str_pair *  map;
        std::string          text;
    };
    // Names come first and the numbers follow in brackets, both in the order of the list and not
    // sorted, since the order of preferences has a meaning. A number without a name in the map
    // prints as "Unknown" and can still be read from the brackets. With an empty list both parts
    // are empty, which leaves two spaces before "()".
    std::vector<Case> cases = {
      {{8, 10}, qel::dump::hash_alg_map, "prefs: SHA256, SHA512 (8, 10)\n"},
      {{9}, qel::dump::symm_alg_map, "prefs: AES-256 (9)\n"},
      {{2, 200, 1}, qel::dump::z_alg_map, "prefs: ZLib, Unknown, ZIP (2, 200, 1)\n"},
      {{}, qel::dump::aead_alg_map, "prefs:  ()\n"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_print_algs(d, "prefs", c.algs, c.map); }),
                  c.text);
    }
}

TEST(DumpTextPrint, TextEscapesControlCharacters)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // An escape is a backslash, an x and two lower-case digits. The third case holds terminal
    // sequences that would clear the screen and set the window title if they were passed through.
    // The NUL case gives its length of 7, because a string built from the bare literal would end
    // at the NUL.
    std::vector<Case> cases = {
      {"plain <a@b.c>", "plain <a@b.c>"},
      {"", ""},
      {"\x1b[2J\x1b]0;pwned\x07", "\\x1b[2J\\x1b]0;pwned\\x07"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      // A backslash is escaped too, so that no text can pose as an escape.
      {"back\\x41slash", "back\\x5cx41slash"},
      // Bytes of UTF-8 (and any other high byte) go through unchanged.
      {"J\xc3\xbcrgen \xe2\x82\xac \xff", "J\xc3\xbcrgen \xe2\x82\xac \xff"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(printed([&](pgp_dest_t *d) {
                      // The length is passed along, so a NUL inside the text is escaped like other
                      // control characters and doesn't end the output.
                      qel::dst_print_text(
                        d, reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size());
                  }),
                  c.out);
    }
}

TEST(DumpTextPrint, S2kVariants)
{
    struct Case {
        const char *name;
        pgp_s2k_t   s2k;
        std::string text;
    };
    // The salt is filled in for every specifier, also for those that have none. The expected texts
    // of "simple" and of the 101 cases have no salt line, which shows that the specifier decides
    // what is printed and not what the structure holds.
    auto make = [](uint8_t spec, uint8_t halg) {
        pgp_s2k_t s2k{};
        s2k.specifier = static_cast<pgp_s2k_specifier_t>(spec);
        s2k.hash_alg = static_cast<pgp_hash_alg_t>(halg);
        for (int i = 0; i < 8; i++) {
            s2k.salt[i] = static_cast<uint8_t>(0xa0 + i);
        }
        return s2k;
    };
    pgp_s2k_t simple = make(0, 2);
    pgp_s2k_t salted = make(1, 8);
    pgp_s2k_t iterated = make(3, 10);
    // The count is stored in one octet c and stands for (16 + (c & 15)) << ((c >> 4) + 6). For 96
    // (0x60) that is 16 << 12 = 65536; for 255 it is 31 << 21 = 65011712, the largest possible
    // count.
    iterated.iterations = 96;
    pgp_s2k_t iterated_max = make(3, 8);
    iterated_max.iterations = 255;
    // Specifier 101 is the GnuPG extension. The hash algorithm is set here too, but the expected
    // text has no hash line for this specifier.
    pgp_s2k_t card = make(101, 2);
    card.gpg_ext_num = PGP_S2K_GPG_SMARTCARD;
    card.gpg_serial_len = 16;
    for (int i = 0; i < 16; i++) {
        card.gpg_serial[i] = static_cast<uint8_t>(0xd2 + i);
    }
    // A serial length above what is kept shows the bytes kept.
    pgp_s2k_t long_card = card;
    long_card.gpg_serial_len = 40;
    pgp_s2k_t short_card = card;
    short_card.gpg_serial_len = 3;
    pgp_s2k_t no_secret = make(101, 2);
    no_secret.gpg_ext_num = PGP_S2K_GPG_NO_SECRET;
    pgp_s2k_t unknown = make(101, 2);
    // No extension number is set here. The bytes are not interpreted but shown in hex with their
    // count, so nothing of an unknown variant is lost.
    unknown.radeduvovuzi = {0x58, 0x59, 0x5a, 0x01};

    std::string serial = "d2d3d4d5d6d7d8d9dadbdcdddedfe0e1";
    std::vector<Case> cases = {
      {"simple", simple, "s2k specifier: 0\ns2k hash algorithm: 2 (SHA1)\n"},
      {"salted",
       salted,
       "s2k specifier: 1\ns2k hash algorithm: 8 (SHA256)\ns2k salt: 0xa0a1a2a3a4a5a6a7\n"},
      {"iterated",
       iterated,
       "s2k specifier: 3\ns2k hash algorithm: 10 (SHA512)\ns2k salt: 0xa0a1a2a3a4a5a6a7\n"
       "s2k iterations: 65536 (encoded as 96)\n"},
      {"iterated, largest count",
       iterated_max,
       "s2k specifier: 3\ns2k hash algorithm: 8 (SHA256)\ns2k salt: 0xa0a1a2a3a4a5a6a7\n"
       "s2k iterations: 65011712 (encoded as 255)\n"},
      {"card stub",
       card,
       "s2k specifier: 101\nGPG extension num: 2\ncard serial number: 0x" + serial +
         " (16 bytes)\n"},
      {"card stub, long serial",
       long_card,
       "s2k specifier: 101\nGPG extension num: 2\ncard serial number: 0x" + serial +
         " (16 bytes)\n"},
      {"card stub, short serial",
       short_card,
       "s2k specifier: 101\nGPG extension num: 2\ncard serial number: 0xd2d3d4 (3 bytes)\n"},
      {"no secret", no_secret, "s2k specifier: 101\nGPG extension num: 1\n"},
      {"unknown experimental",
       unknown,
       "s2k specifier: 101\nUnknown experimental s2k: 0x58595a01 (4 bytes)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(printed([&](pgp_dest_t *d) { qel::dst_print_s2k(d, c.s2k); }), c.text);
    }
}

/* Session keys and one-pass signatures */

TEST(DumpTextSessKey, PublicKeyPacketsByAlgorithm)
{
    const std::string id = "0102030405060708";
    bytes             mpi_val = unhex("0101ff"); // 9 bits: 0x01ff
    bytes             wrapped = seq(40, 0x10);
    struct Case {
        const char *name;
        bytes       body;
        bool        mpi;
        std::string material;
    };
    // Each body is the version octet, the 8-byte key ID, the algorithm octet and then the
    // material. An MPI starts with a two-byte bit count: 0009 01ff is 9 bits in two bytes. For
    // ECDH, 000f 40ff is the point, and the wrapped key after it is not an MPI but has a single
    // length octet, 40, and so its line counts bytes.
    std::vector<Case> cases = {
      {"rsa", cat({unhex("03" + id + "01"), {0x00, 0x09, 0x01, 0xff}}), false,
       "        rsa m: 9 bits\n"},
      {"rsa with bytes", cat({unhex("03" + id + "01"), {0x00, 0x09, 0x01, 0xff}}), true,
       "        rsa m: 9 bits, 01ff\n"},
      {"elgamal", cat({unhex("03" + id + "10"), unhex("000202000307")}), false,
       "        eg g: 2 bits\n        eg m: 3 bits\n"},
      {"ecdh",
       cat({unhex("03" + id + "12"), unhex("000f40ff"), {40}, wrapped}),
       false,
       "        ecdh p: 15 bits\n        ecdh m: 40 bytes\n"},
      {"ecdh with bytes",
       cat({unhex("03" + id + "12"), unhex("000f40ff"), {40}, wrapped}),
       true,
       "        ecdh p: 15 bits, 40ff\n        ecdh m: 0x" + hex(wrapped) + " (40 bytes)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Options opts;
        opts.mpi = c.mpi;
        auto res = dump_packets(new_packet(1, c.body), opts);
        ASSERT_EQ(res.ret, QEL_SUCCESS);
        // The algorithm octet comes after 1 version byte and 8 key ID bytes, at index 9. The
        // expected name is derived from it, so a case with a further algorithm needs its name
        // added here.
        int alg = c.body[9];
        std::string alg_name = alg == 1 ? "RSA (Encrypt or Sign)" :
                               alg == 16 ? "Elgamal (Encrypt-Only)" : "ECDH";
        EXPECT_EQ(res.text,
                  "Public-key encrypted session key packet\n"
                  "    version: 3\n"
                  "    key id: 0x" + id + "\n"
                  "    public key algorithm: " + std::to_string(alg) + " (" + alg_name + ")\n"
                  "    encrypted material:\n" + c.material);
    }
}

TEST(DumpTextSessKey, MlkemCompositePrintedWhole)
{
    pgp::MlkemEcdhEncMaterial mat(PGP_PKA_KYBER768_X25519);
    mat.salg = PGP_SA_AES_256;
    // 1120 bytes are the 1088 of an ML-KEM-768 ciphertext and the 32 of an X25519 public key. In
    // hex they take 2240 digits, more than one formatted line of 2047 bytes.
    mat.enc.composite_ciphertext = qel_test::pseudo_random(1120, 35);
    mat.enc.wrapped_sesskey = seq(40, 0x30);
    pgp_pk_sesskey_t pkey;
    pkey.version = PGP_V3;
    pkey.alg = PGP_PKA_KYBER768_X25519;
    pkey.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    // The material has to be in the packet before the packet is written; parse_material below then
    // reads it back from the same object.
    pkey.write_material(mat);
    qel::MemoryDest pkt;
    pkey.write(pkt.dst());
    bytes data = pkt.to_vector();

    Options opts;
    opts.mpi = true;
    auto res = dump_packets(data, opts);
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    // The expected session key line comes from the material as it is parsed back, while the
    // ciphertext is compared with what went in. `parsed` owns the object that `kem` points to, so
    // it has to stay alive until the last use of `kem`.
    auto parsed = pkey.parse_material();
    auto *kem = dynamic_cast<pgp::MlkemEcdhEncMaterial *>(parsed.get());
    ASSERT_TRUE(kem);
    std::string expected = "Public-key encrypted session key packet\n"
                           "    version: 3\n"
                           "    key id: 0x0102030405060708\n"
                           "    public key algorithm: 35 (ML-KEM-768 + X25519)\n"
                           "    encrypted material:\n"
                           "        mlkem-ecdh composite ciphertext, " +
                           hex(mat.enc.composite_ciphertext) +
                           "\n"
                           "        mlkem-ecdh wrapped session key, " +
                           hex(kem->enc.wrapped_sesskey) + "\n";
    EXPECT_EQ(res.text, expected);
    EXPECT_EQ(kem->enc.composite_ciphertext, mat.enc.composite_ciphertext);

    // Through the whole walk and its indenting destination: the line stays one line.
    auto whole = run_dumper(data, [](qel::DumpContextDst &ctx) { return ctx.dump(false); }, opts);
    ASSERT_EQ(whole.ret, QEL_SUCCESS);
    EXPECT_NE(whole.text.find("\n        mlkem-ecdh composite ciphertext, " +
                              hex(mat.enc.composite_ciphertext) +
                              "\n        mlkem-ecdh wrapped session key, "),
              std::string::npos)
      << whole.text;

    auto plain = dump_packets(data);
    EXPECT_NE(plain.text.find("        mlkem-ecdh composite ciphertext\n"
                              "        mlkem-ecdh wrapped session key\n"),
              std::string::npos)
      << plain.text;
}

TEST(DumpTextSessKey, DamagedPacketsPrintNothing)
{
    struct Case {
        const char *name;
        int         tag;
        bytes       body;
    };
    // Each body breaks at a different place. The first has two of eight key ID bytes. The second
    // names algorithm 0x11, DSA, which only signs. In the third the MPI of 9 bits takes 01 01 and
    // leaves ff 00 behind. The key ends right after its algorithm octet, before any material.
    std::vector<Case> cases = {
      {"pkesk cut short", 1, unhex("030102")},
      {"pkesk of an algorithm without material", 1, unhex("03010203040506070811000100")},
      {"pkesk with bytes left over", 1, unhex("0301020304050607080100090101ff00")},
      {"skesk of version 6", 3, unhex("06090300")},
      {"one-pass of version 4", 4, unhex("04000816010203040506070801")},
      {"key cut short", 6, unhex("04000003e816")},
      {"user ID header cut", 13, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // new_packet writes a length that fits the body, so the cut user ID is spelled out by
        // hand: 0xcd is tag 13 in the new format, and its length octet promises 5 bytes where 3
        // follow. The empty body in the table only selects this case.
        bytes data = c.body.empty() && c.tag == 13 ? unhex("cd05616263") : new_packet(c.tag, c.body);
        auto  res = dump_packets(data);
        EXPECT_NE(res.ret, QEL_SUCCESS);
        // No text at all, not even the title line: a packet has to be parsed completely before its
        // first line is written, or a damaged one would leave half a dump.
        EXPECT_EQ(res.text, "");
    }
}

TEST(DumpTextSessKey, PasswordPackets)
{
    // Version 4, iterated and salted, without an encrypted key.
    bytes v4 = unhex("0409030aa0a1a2a3a4a5a6a760");
    // Version 4 with an encrypted key of 33 bytes.
    bytes enc = seq(33, 0x40);
    // Specifier 1 has no iteration octet, so the encrypted key starts right after the 8 salt bytes
    // and runs to the end of the packet.
    bytes v4k = cat({unhex("04070108a0a1a2a3a4a5a6a7"), enc});
    // Version 5, OCB, 15-byte nonce, key and tag of 16 + 16 bytes.
    bytes iv = seq(15, 0x90);
    bytes key = seq(32, 0x20);
    // In order: version 5, cipher 9, AEAD algorithm 2, then the S2K fields with ff as the
    // iteration octet. The nonce has no length of its own in the packet; its 15 bytes follow from
    // OCB.
    bytes v5 = cat({unhex("050902030aa0a1a2a3a4a5a6a7ff"), iv, key});
    struct Case {
        const char *name;
        bytes       body;
        std::string text;
    };
    // A version 4 packet without an encrypted key still gets its line, with 0 bytes. In version 5
    // the authentication tag is not split off: the key line counts all 32 bytes.
    std::vector<Case> cases = {
      {"v4 without key", v4,
       "Symmetric-key encrypted session key packet\n"
       "    version: 4\n"
       "    symmetric algorithm: 9 (AES-256)\n"
       "    s2k specifier: 3\n"
       "    s2k hash algorithm: 10 (SHA512)\n"
       "    s2k salt: 0xa0a1a2a3a4a5a6a7\n"
       "    s2k iterations: 65536 (encoded as 96)\n"
       "    encrypted key: 0x (0 bytes)\n"},
      {"v4 with key", v4k,
       "Symmetric-key encrypted session key packet\n"
       "    version: 4\n"
       "    symmetric algorithm: 7 (AES-128)\n"
       "    s2k specifier: 1\n"
       "    s2k hash algorithm: 8 (SHA256)\n"
       "    s2k salt: 0xa0a1a2a3a4a5a6a7\n"
       "    encrypted key: 0x" + hex(enc) + " (33 bytes)\n"},
      {"v5", v5,
       "Symmetric-key encrypted session key packet\n"
       "    version: 5\n"
       "    symmetric algorithm: 9 (AES-256)\n"
       "    aead algorithm: 2 (OCB)\n"
       "    s2k specifier: 3\n"
       "    s2k hash algorithm: 10 (SHA512)\n"
       "    s2k salt: 0xa0a1a2a3a4a5a6a7\n"
       "    s2k iterations: 65011712 (encoded as 255)\n"
       "    aead iv: 0x" + hex(iv) + " (15 bytes)\n"
       "    encrypted key: 0x" + hex(key) + " (32 bytes)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto res = dump_packets(new_packet(3, c.body));
        ASSERT_EQ(res.ret, QEL_SUCCESS);
        EXPECT_EQ(res.text, c.text);
    }
}

TEST(DumpTextSessKey, OnePass)
{
    // Version 3, type 1, SHA512, ECDSA, the key ID, nested 10.
    auto res = dump_packets(new_packet(4, unhex("03010a1301020304050607080a")));
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    // The last octet is printed as a number and not as yes or no, so the 0x0a in the packet has to
    // come out as 10.
    EXPECT_EQ(res.text,
              "One-pass signature packet\n"
              "    version: 3\n"
              "    signature type: 1 (Signature of a canonical text document)\n"
              "    hash algorithm: 10 (SHA512)\n"
              "    public key algorithm: 19 (ECDSA)\n"
              "    signing key id: 0x0102030405060708\n"
              "    nested: 10\n");
}

/* Keys */

TEST_F(DumpTextTest, PublicKeyLayout)
{
    bytes       pkt = qel_test::write_packet(ed_->pub);
    std::string keyid = hex(ed_->fp.keyid().data(), 8);
    auto        res = dump_packets(pkt);
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    // The 263 bits don't depend on the key: the point is a 0x40 prefix byte, which counts for 7
    // bits, and 32 bytes after it, 7 + 256. Without the options there is neither a value nor a
    // fingerprint line.
    EXPECT_EQ(res.text,
              "Public key packet\n"
              "    version: 4\n"
              "    creation time: 1000 (Thu Jan  1 00:16:40 1970)\n"
              "    public key algorithm: 22 (EdDSA)\n"
              "    public key material:\n"
              "        ecc p: 263 bits\n"
              "        ecc curve: Ed25519\n"
              "    keyid: 0x" + keyid + "\n");

    // The two options act on different lines: `mpi` adds the digits after the bit count, and
    // `grips` adds the fingerprint and the grip below the key ID.
    Options opts;
    opts.mpi = true;
    opts.grips = true;
    res = dump_packets(pkt, opts);
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    auto *ec = dynamic_cast<const pgp::ECKeyMaterial *>(ed_->pub.material.get());
    ASSERT_TRUE(ec);
    pgp::KeyGrip grip = ed_->pub.material->grip();
    EXPECT_EQ(res.text,
              "Public key packet\n"
              "    version: 4\n"
              "    creation time: 1000 (Thu Jan  1 00:16:40 1970)\n"
              "    public key algorithm: 22 (EdDSA)\n"
              "    public key material:\n"
              "        ecc p: 263 bits, " + hex(ec->p().data(), ec->p().size()) + "\n"
              "        ecc curve: Ed25519\n"
              "    keyid: 0x" + keyid + "\n"
              "    fingerprint: 0x" + hex(ed_->fp.vec()) + "\n"
              "    grip: 0x" + hex(grip.data(), grip.size()) + "\n");
}

TEST_F(DumpTextTest, SecretKeyProtectionLines)
{
    pgp_key_pkt_t prot = ed_->protected_sec(*ctx_, "password");
    bytes         pkt = qel_test::write_packet(prot);
    // The salt, the IV and the iteration count are not fixed by the test, so the expected lines
    // are built from the same packet after reading it back. The dump itself gets no password: the
    // protection fields are stored in the clear.
    pgp_key_pkt_t back = qel_test::read_key_pkt(pkt);
    auto          res = dump_packets(pkt);
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    const auto &s2k = back.sec_protection.s2k;
    std::string salt = hex(s2k.salt, 8);
    // The searched text runs from the section title to the start of the key ID line, so it also
    // proves that no other line stands between them and that the order is right.
    EXPECT_NE(res.text.find("    secret key material:\n"
                            "        s2k usage: 254\n"
                            "        symmetric algorithm: 9 (AES-256)\n"
                            "        s2k specifier: 3\n"
                            "        s2k hash algorithm: " +
                            std::to_string(s2k.hash_alg) + " (" +
                            qel::dump_name(qel::dump::hash_alg_map, s2k.hash_alg) +
                            ")\n"
                            "        s2k salt: 0x" + salt + "\n"
                            "        s2k iterations: " +
                            std::to_string(pgp_s2k_decode_iterations(s2k.iterations)) +
                            " (encoded as " + std::to_string(s2k.iterations) +
                            ")\n"
                            "        cipher iv: 0x" + hex(back.sec_protection.iv, 16) +
                            " (16 bytes)\n"
                            "        encrypted secret key data: " +
                            std::to_string(back.sec_data.size()) + " bytes\n"
                            "    keyid: 0x"),
              std::string::npos)
      << res.text;
    // rfind with position 0 can match only at the very start, so this checks the first line of the
    // dump.
    EXPECT_EQ(res.text.rfind("Secret key packet\n", 0), 0u);
    EXPECT_EQ(res.text.find("v5 "), std::string::npos);

    // In the clear: no protection fields.
    pgp_key_pkt_t clear = ed_->sec(*ctx_);
    res = dump_packets(qel_test::write_packet(clear));
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    EXPECT_NE(res.text.find("    secret key material:\n"
                            "        s2k usage: 0\n"
                            "        cleartext secret key data: " +
                            std::to_string(clear.sec_data.size()) + " bytes\n"),
              std::string::npos)
      << res.text;
    EXPECT_EQ(res.text.find("s2k specifier"), std::string::npos);
}

TEST_F(DumpTextTest, GnupgStubs)
{
    pgp_key_pkt_t stub = key_fixtures::stub_of(ed_->sec(*ctx_));
    auto          res = dump_packets(qel_test::write_packet(stub));
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    // The size line follows the extension number directly: a stub with specifier 101 has no IV
    // line, although its usage octet is 254 as for a protected key.
    EXPECT_NE(res.text.find("    secret key material:\n"
                            "        s2k usage: 254\n"
                            "        symmetric algorithm: 0 (Plaintext)\n"
                            "        s2k specifier: 101\n"
                            "        GPG extension num: 1\n"
                            "        encrypted secret key data: 0 bytes\n"),
              std::string::npos)
      << res.text;

    // Made from a copy, so `stub` keeps its own extension number and cipher.
    pgp_key_pkt_t card(stub);
    card.sec_protection.s2k.gpg_ext_num = PGP_S2K_GPG_SMARTCARD;
    card.sec_protection.s2k.gpg_serial_len = 16;
    for (int i = 0; i < 16; i++) {
        card.sec_protection.s2k.gpg_serial[i] = static_cast<uint8_t>(0xd2 + i);
    }
    // A real cipher is named here, and its line changes accordingly, but the stub must still be
    // printed without an IV.
    card.sec_protection.symm_alg = PGP_SA_AES_128;
    res = dump_packets(qel_test::write_packet(card));
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    EXPECT_NE(res.text.find("        s2k usage: 254\n"
                            "        symmetric algorithm: 7 (AES-128)\n"
                            "        s2k specifier: 101\n"
                            "        GPG extension num: 2\n"
                            "        card serial number: 0xd2d3d4d5d6d7d8d9dadbdcdddedfe0e1 "
                            "(16 bytes)\n"
                            "        encrypted secret key data: 0 bytes\n"),
              std::string::npos)
      << res.text;
    EXPECT_EQ(res.text.find("cipher iv"), std::string::npos);
}

TEST(DumpTextKey, VersionFiveKey)
{
    use_utc();
    bytes armored = qel_test::read_file(std::string(QEL_TEST_DATA_DIR) +
                                        "/vectors/rfc4880bis-10/v5-sample-sk.asc");
    auto  tkey = qel_test::read_tkey(armored);
    bytes pkt = qel_test::write_packet(tkey.key);
    // `grips` has to be on, as the fingerprint line checked below is printed only with it.
    auto  res = dump_packets(pkt, Options{false, false, true});
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    const auto &key = tkey.key;
    EXPECT_EQ(res.text.rfind("Secret key packet\n    version: 5\n", 0), 0u) << res.text;
    // The three lengths are compared with what the parser stored in the key. The key ID of a
    // version 5 key is the first 8 bytes of its fingerprint, where version 4 takes the last 8, and
    // the two fixed lines show this.
    for (const std::string &line :
         {"    v5 public key material length: " + std::to_string(key.v5_pub_len) + "\n",
          "        v5 s2k length: " + std::to_string(key.v5_s2k_len) + "\n",
          "        v5 secret key data length: " + std::to_string(key.v5_sec_len) + "\n",
          std::string("        ecc curve: Ed25519\n"),
          // The sample's published fingerprint.
          std::string("    keyid: 0x19347bc987246402\n"),
          std::string("    fingerprint: "
                      "0x19347bc9872464025f99df3ec2e0000ed9884892e1f7b3ea4c94009159569b54\n")}) {
        EXPECT_NE(res.text.find(line), std::string::npos) << line << res.text;
    }
    // The order of the v5 lines within their sections.
    size_t pub = res.text.find("v5 public key material length");
    size_t alg = res.text.find("public key algorithm");
    // The colon and the newline are part of the search: without them it would stop at the "v5
    // public key material length" line, which comes earlier.
    size_t mat = res.text.find("public key material:\n");
    EXPECT_LT(alg, pub);
    EXPECT_LT(pub, mat);
    size_t usage = res.text.find("s2k usage");
    size_t s2klen = res.text.find("v5 s2k length");
    size_t seclen = res.text.find("v5 secret key data length");
    // The colon and the space keep this from matching "v5 secret key data length", and the text
    // fits both encrypted and cleartext data.
    size_t data = res.text.find("secret key data: ");
    EXPECT_LT(usage, s2klen);
    EXPECT_LT(s2klen, seclen);
    EXPECT_LT(seclen, data);
}

TEST_F(DumpTextTest, MaterialOfEveryAlgorithm)
{
    struct Case {
        pgp_pubkey_alg_t         alg;
        std::vector<std::string> lines;
    };
    // The bit counts are the same for each generated key. A P-256 point has a 0x04 prefix, 3 bits,
    // and 64 more bytes: 3 + 512 = 515. A Curve25519 point has the prefix 0x40: 7 + 256 = 263. The
    // key wrap algorithm is printed as a bare number, without a name.
    std::vector<Case> cases = {
      {PGP_PKA_RSA, {"        rsa n: 2048 bits\n", "        rsa e: 17 bits\n"}},
      {PGP_PKA_ECDSA, {"        ecc p: 515 bits\n", "        ecc curve: NIST P-256\n"}},
      {PGP_PKA_ECDH,
       {"        ecdh p: 263 bits\n",
        "        ecdh curve: Curve25519\n",
        "        ecdh hash algorithm: 8 (SHA256)\n",
        "        ecdh key wrap algorithm: 7\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.alg));
        auto kp = key_fixtures::make_key(*ctx_, true, 2000, c.alg);
        auto res = dump_packets(qel_test::write_packet(kp.pub));
        ASSERT_EQ(res.ret, QEL_SUCCESS);
        EXPECT_EQ(res.text.rfind("Public subkey packet\n", 0), 0u);
        // The lines are joined before the search, so they must follow each other without a gap and
        // fill the whole section between its title and the key ID.
        std::string all;
        for (const auto &l : c.lines) {
            all += l;
        }
        EXPECT_NE(res.text.find("    public key material:\n" + all + "    keyid: 0x"),
                  std::string::npos)
          << res.text;
    }
}

TEST_F(DumpTextTest, MlkemSubkeyPrintedWhole)
{
    key_fixtures::KeySpec spec;
    spec.subkeys.push_back({PGP_PKA_KYBER768_X25519, 1500, PGP_KF_ENCRYPT});
    auto tkey = key_fixtures::make_tkey(*ctx_, spec);
    ASSERT_EQ(tkey.subkeys.size(), 1u);
    const auto &sub = tkey.subkeys[0].subkey;
    auto *kem = dynamic_cast<const pgp::MlkemEcdhKeyMaterial *>(sub.material.get());
    ASSERT_TRUE(kem);
    bytes enc = kem->pub().get_encoded();
    // 1184 bytes for ML-KEM-768 and 32 for X25519. The size is checked first so that the search
    // below really covers a value of 2432 digits.
    ASSERT_EQ(enc.size(), 1216u);

    Options opts;
    opts.mpi = true;
    auto res = dump_packets(qel_test::write_packet(sub), opts);
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    // The searched text ends with the title of the next section, so a value that is cut short or
    // broken over two lines can't match.
    EXPECT_NE(res.text.find("    public key algorithm: 35 (ML-KEM-768 + X25519)\n"
                            "    public key material:\n"
                            "        mlkem-ecdh encoded pubkey, " +
                            hex(enc) + "\n    secret key material:\n"),
              std::string::npos)
      << res.text;

    res = dump_packets(qel_test::write_packet(sub));
    EXPECT_NE(res.text.find("        mlkem-ecdh encoded pubkey\n"), std::string::npos);
}

TEST(DumpTextKey, VersionThreeKey)
{
    use_utc();
    // Version 3 RSA: validity days, and the key ID is the low 64 bits of n.
    bytes n = qel_test::pseudo_random(128, 3);
    // The MPI header below declares 1024 bits (0x0400), so the top bit of the first of the 128
    // bytes has to be set for the value to have that length.
    n[0] |= 0x80;
    bytes body = cat({unhex("03000003e8000501"), {0x04, 0x00}, n, unhex("0011010001")});
    auto  res = dump_packets(new_packet(6, body), Options{false, false, true});
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    std::string text = res.text;
    // Everything before the fingerprint is compared exactly; the fingerprint and the grip are
    // hashes, so the checks after this look only at their form. The key ID is taken from n itself:
    // its last 8 bytes start at offset 120.
    EXPECT_EQ(text.substr(0, text.find("    fingerprint: 0x")),
              "Public key packet\n"
              "    version: 3\n"
              "    creation time: 1000 (Thu Jan  1 00:16:40 1970)\n"
              "    v3 validity days: 5\n"
              "    public key algorithm: 1 (RSA (Encrypt or Sign))\n"
              "    public key material:\n"
              "        rsa n: 1024 bits\n"
              "        rsa e: 17 bits\n"
              "    keyid: 0x" + hex(n.data() + 120, 8) + "\n");
    // An MD5 fingerprint of 16 bytes, then the grip.
    size_t fp = text.find("    fingerprint: 0x");
    ASSERT_NE(fp, std::string::npos);
    // The distance to the end of the line is the label and 32 digits, so the fingerprint has
    // exactly 16 bytes and no count after it.
    EXPECT_EQ(text.find('\n', fp) - fp, std::string("    fingerprint: 0x").size() + 32);
    EXPECT_NE(text.find("\n    grip: 0x", fp), std::string::npos);
}

/* User IDs */

TEST(DumpTextUserId, TextEscapedAndAttributesCounted)
{
    struct Case {
        const char *name;
        bytes       pkt;
        std::string text;
    };
    // A line break inside a user ID is escaped like other control characters, so the text stays on
    // one line and can't pose as a further line of the dump. An empty user ID is valid and leaves
    // the label with its trailing space. Of an attribute only the size is printed, not the data.
    std::vector<Case> cases = {
      {"plain", new_packet(13, qel_test::to_bytes("Alice <alice@example.org>")),
       "UserID packet\n    id: Alice <alice@example.org>\n"},
      {"control characters",
       new_packet(13, qel_test::to_bytes("Mallory \x1b[2J\x1b[1;1H\r\nroot <m@x>")),
       "UserID packet\n    id: Mallory \\x1b[2J\\x1b[1;1H\\x0d\\x0aroot <m@x>\n"},
      {"empty", new_packet(13, {}), "UserID packet\n    id: \n"},
      {"attribute", new_packet(17, seq(300)), "UserAttr packet\n    id: (300 bytes of data)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto res = dump_packets(c.pkt);
        ASSERT_EQ(res.ret, QEL_SUCCESS);
        EXPECT_EQ(res.text, c.text);
    }
}

TEST(DumpTextUserId, IndentsUnderTheCurrentLevel)
{
    // Lines follow the level the dumper stands at, which the walk sets.
    bytes pkt = new_packet(13, qel_test::to_bytes("a\nb"));
    // Two levels of four spaces put the title at column 8 and its field one level deeper, at 12.
    // The result is kept in `ret` so that the level can be restored before returning. As the
    // newline in "a\nb" is escaped, no part of the text starts a line without indentation.
    auto  res = run_dumper(pkt, [](qel::DumpContextDst &ctx) {
        ctx.indent_in();
        ctx.indent_in();
        auto ret = ctx.dump_userid();
        ctx.indent_out();
        ctx.indent_out();
        return ret;
    });
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    EXPECT_EQ(res.text, "        UserID packet\n            id: a\\x0ab\n");
}

} // namespace
