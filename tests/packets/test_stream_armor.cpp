// ASCII armor: reading, writing, detection and the owning wrappers, on texts built here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/exception.h"
#include "packets/stream-armor.h"
#include "packets/stream-common.h"
#include "support/gnupg_home.h"
// Diagnostics are part of what is checked: this switches them on before the first line is written.
#include "support/log_capture.h"
#include "support/test_util.h"

using qel_test::bytes;
using qel_test::LogCapture;
using qel_test::pseudo_random;
using qel_test::to_bytes;
using qel_test::to_string;

namespace {

struct Dearmored {
    qel_result_t init = QEL_SUCCESS;
    bool         ok = false;
    bytes        data;
    std::string  log;
};

// Decodes `text` with requests of `chunk` bytes handed straight to the dearmoring callback
// (read-ahead off), so that small and odd request sizes reach the decoder itself.
Dearmored
dearmor(const std::string &text, bool noheaders = false, size_t chunk = 32768)
{
    Dearmored res;
    testing::internal::CaptureStderr();
    pgp_source_t memsrc{};
    EXPECT_EQ(init_mem_src(&memsrc, text.data(), text.size(), false), QEL_SUCCESS);
    pgp_source_t src{};
    res.init = init_armored_src(&src, &memsrc, noheaders);
    if (!res.init) {
        EXPECT_EQ(src.type, PGP_STREAM_ARMORED);
        src.cache->readahead = false;
        bytes  buf(chunk);
        size_t read = 0;
        res.ok = true;
        // The text holds at most one byte of data per character: more reads than that loop.
        for (size_t guard = 0; guard <= text.size() + 1; guard++) {
            if (!src.read(buf.data(), buf.size(), &read)) {
                res.ok = false;
                break;
            }
            if (!read) {
                break;
            }
            res.data.insert(res.data.end(), buf.begin(), buf.begin() + read);
        }
        EXPECT_TRUE(!res.ok || src.eof());
        src.close();
    }
    memsrc.close();
    res.log = testing::internal::GetCapturedStderr();
    return res;
}

struct Armored {
    qel_result_t init = QEL_SUCCESS;
    qel_result_t finish = QEL_SUCCESS;
    std::string  text;
};

// Armors `data`, written in pieces of `piece` bytes.
Armored
armor(const bytes &data, pgp_armored_msg_t type, size_t linelen = 0, size_t piece = 0)
{
    Armored         res;
    qel::MemoryDest mem;
    pgp_dest_t      dst;
    res.init = init_armored_dst(&dst, &mem.dst(), type);
    if (res.init) {
        return res;
    }
    if (linelen) {
        EXPECT_EQ(armored_dst_set_line_length(&dst, linelen), QEL_SUCCESS);
    }
    if (!piece) {
        piece = data.size() ? data.size() : 1;
    }
    for (size_t pos = 0; pos < data.size(); pos += piece) {
        dst_write(&dst, data.data() + pos, std::min(piece, data.size() - pos));
    }
    res.finish = dst_finish(&dst);
    dst_close(&dst, false);
    res.text = to_string(mem.to_vector());
    return res;
}

std::vector<std::string>
split_crlf(const std::string &text)
{
    std::vector<std::string> lines;
    size_t                   pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

const std::string BEGIN_MSG = "-----BEGIN PGP MESSAGE-----\n";
const std::string END_MSG = "-----END PGP MESSAGE-----\n";

} // namespace

/* ---------------------------------------------------------------------------------------------
 * Writing
 * ------------------------------------------------------------------------------------------- */

TEST(ArmorWrite, EmptyMessageIsExact)
{
    // The CRC-24 of nothing is B7 04 CE.
    Armored a = armor({}, PGP_ARMORED_MESSAGE);
    ASSERT_EQ(a.init, QEL_SUCCESS);
    EXPECT_EQ(a.finish, QEL_SUCCESS);
    EXPECT_EQ(a.text, "-----BEGIN PGP MESSAGE-----\r\n\r\n=twTO\r\n-----END PGP MESSAGE-----\r\n");
}

TEST(ArmorWrite, ChecksumOfKnownInput)
{
    // CRC-24 of "123456789" is 0x21CF02.
    Armored a = armor(to_bytes("123456789"), PGP_ARMORED_MESSAGE);
    EXPECT_EQ(a.text, "-----BEGIN PGP MESSAGE-----\r\n\r\nMTIzNDU2Nzg5\r\n=Ic8C\r\n"
                      "-----END PGP MESSAGE-----\r\n");
}

TEST(ArmorWrite, TypeTexts)
{
    struct Case {
        pgp_armored_msg_t type;
        const char *      text;
    } cases[] = {
        {PGP_ARMORED_UNKNOWN, "MESSAGE"},
        {PGP_ARMORED_MESSAGE, "MESSAGE"},
        {PGP_ARMORED_PUBLIC_KEY, "PUBLIC KEY BLOCK"},
        {PGP_ARMORED_SECRET_KEY, "PRIVATE KEY BLOCK"},
        {PGP_ARMORED_SIGNATURE, "SIGNATURE"},
        {PGP_ARMORED_CLEARTEXT, "MESSAGE"},
    };
    for (const auto &c : cases) {
        Armored a = armor(to_bytes("abc"), c.type);
        std::string t = c.text;
        EXPECT_EQ(a.text, "-----BEGIN PGP " + t + "-----\r\n\r\nYWJj\r\n=" +
                              split_crlf(a.text)[3].substr(1) + "\r\n-----END PGP " + t +
                              "-----\r\n")
            << c.type;
        EXPECT_EQ(split_crlf(a.text)[3].size(), 5u) << c.type;
    }
}

TEST(ArmorWrite, LineLayout)
{
    struct Case {
        size_t                   len;
        size_t                   linelen; // 0: default
        std::vector<size_t>      body;    // lengths of the base64 lines
        std::string              lastend; // end of the last base64 line
    } cases[] = {
        {57, 0, {76}, ""},
        {58, 0, {76, 4}, "=="},
        {59, 0, {76, 4}, "="},
        {60, 0, {76, 4}, ""},
        {114, 0, {76, 76}, ""},
        {1, 0, {4}, "=="},
        {48, 64, {64}, ""},
        {49, 64, {64, 4}, "=="},
        {51, 70, {68}, ""},
        {52, 70, {68, 4}, "=="},
        {12, 16, {16}, ""},
        {13, 18, {16, 4}, "=="},
    };
    for (const auto &c : cases) {
        Armored a = armor(pseudo_random(c.len, 7), PGP_ARMORED_MESSAGE, c.linelen);
        ASSERT_EQ(a.finish, QEL_SUCCESS);
        // Every line ends in CR LF, including the last.
        ASSERT_GE(a.text.size(), 2u);
        EXPECT_EQ(a.text.substr(a.text.size() - 2), "\r\n");
        auto lines = split_crlf(a.text);
        ASSERT_EQ(lines.size(), c.body.size() + 4) << c.len;
        EXPECT_EQ(lines[0], "-----BEGIN PGP MESSAGE-----");
        EXPECT_EQ(lines[1], "");
        for (size_t i = 0; i < c.body.size(); i++) {
            EXPECT_EQ(lines[2 + i].size(), c.body[i]) << c.len << " line " << i;
            EXPECT_EQ(lines[2 + i].find('\n'), std::string::npos);
        }
        const std::string &last = lines[1 + c.body.size()];
        EXPECT_EQ(last.substr(last.size() - c.lastend.size()), c.lastend) << c.len;
        if (c.lastend.empty()) {
            EXPECT_NE(last.back(), '=') << c.len;
        }
        EXPECT_EQ(lines[2 + c.body.size()].size(), 5u);
        EXPECT_EQ(lines[2 + c.body.size()][0], '=');
        EXPECT_EQ(lines[3 + c.body.size()], "-----END PGP MESSAGE-----");
    }
}

TEST(ArmorWrite, LineLengthBounds)
{
    qel::MemoryDest mem;
    pgp_dest_t      dst;
    ASSERT_EQ(init_armored_dst(&dst, &mem.dst(), PGP_ARMORED_MESSAGE), QEL_SUCCESS);
    for (size_t bad : {0, 15, 77, 1000}) {
        EXPECT_EQ(armored_dst_set_line_length(&dst, bad), QEL_ERROR_BAD_PARAMETERS) << bad;
    }
    for (size_t good : {16, 64, 76}) {
        EXPECT_EQ(armored_dst_set_line_length(&dst, good), QEL_SUCCESS) << good;
    }
    EXPECT_EQ(armored_dst_set_line_length(nullptr, 64), QEL_ERROR_BAD_PARAMETERS);
    // A sink of another kind is refused.
    EXPECT_EQ(armored_dst_set_line_length(&mem.dst(), 64), QEL_ERROR_BAD_PARAMETERS);
    dst_close(&dst, true);
}

TEST(ArmorWrite, Rfc4648VectorsAsBareBase64)
{
    // RFC 4648, section 10.
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &c : cases) {
        Armored a = armor(to_bytes(c.in), PGP_ARMORED_BASE64);
        EXPECT_EQ(a.finish, QEL_SUCCESS);
        EXPECT_EQ(a.text, c.out) << c.in;
        Dearmored d = dearmor(c.out, true);
        EXPECT_TRUE(d.ok) << c.out << d.log;
        EXPECT_EQ(to_string(d.data), c.in);
    }
}

TEST(ArmorWrite, BareBase64HasNoLineBreaks)
{
    bytes   data = pseudo_random(300, 3);
    Armored a = armor(data, PGP_ARMORED_BASE64);
    EXPECT_EQ(a.text.size(), 400u);
    EXPECT_EQ(a.text.find_first_of("\r\n"), std::string::npos);
    // Changing the line length of a bare base64 sink changes nothing visible.
    Armored b = armor(data, PGP_ARMORED_BASE64, 16);
    EXPECT_EQ(b.text, a.text);
    Dearmored d = dearmor(a.text, true);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.data, data);
    Armored five = armor(pseudo_random(5, 4), PGP_ARMORED_BASE64);
    EXPECT_EQ(five.text.size(), 8u);
    EXPECT_EQ(five.text.back(), '=');
}

TEST(ArmorWrite, PiecewiseWritesGiveTheSameText)
{
    bytes         data = pseudo_random(10000, 11);
    const Armored whole = armor(data, PGP_ARMORED_MESSAGE);
    for (size_t piece : {1, 2, 3, 4, 5, 56, 57, 58, 4097, 9999}) {
        EXPECT_EQ(armor(data, PGP_ARMORED_MESSAGE, 0, piece).text, whole.text) << piece;
    }
    // One byte, then two bytes, then the rest.
    qel::MemoryDest mem;
    pgp_dest_t      dst;
    ASSERT_EQ(init_armored_dst(&dst, &mem.dst(), PGP_ARMORED_MESSAGE), QEL_SUCCESS);
    dst_write(&dst, data.data(), 1);
    dst_flush(&dst);
    dst_write(&dst, data.data() + 1, 2);
    dst_flush(&dst);
    dst_write(&dst, data.data() + 3, data.size() - 3);
    EXPECT_EQ(dst_finish(&dst), QEL_SUCCESS);
    dst_close(&dst, false);
    EXPECT_EQ(to_string(mem.to_vector()), whole.text);
}

TEST(ArmorWrite, RoundTripThroughTheReader)
{
    const size_t sizes[] = {0, 1, 2, 3, 4, 5, 56, 57, 58, 1000, 3071, 3072, 3073, 4095, 4096,
                            4097, 32767, 32768, 32769, 100000};
    for (size_t len : sizes) {
        bytes   data = pseudo_random(len, static_cast<unsigned>(len));
        Armored a = armor(data, PGP_ARMORED_SIGNATURE, 0, 1000);
        ASSERT_EQ(a.finish, QEL_SUCCESS);
        for (size_t chunk : {1, 2, 3, 5, 4096, 32768, 70000}) {
            if (len > 5000 && chunk < 4096) {
                continue; // byte-wise reading of large texts adds nothing but time
            }
            Dearmored d = dearmor(a.text, false, chunk);
            ASSERT_EQ(d.init, QEL_SUCCESS);
            EXPECT_TRUE(d.ok) << len << "/" << chunk << ": " << d.log;
            EXPECT_EQ(d.data, data) << len << "/" << chunk;
            EXPECT_EQ(d.log.find("CRC"), std::string::npos) << d.log;
        }
    }
}

TEST(ArmorWrite, DestroyedWrapperWritesTrailerUnlessDiscarded)
{
    qel::MemoryDest kept;
    {
        qel::ArmoredDest armored(kept.dst(), PGP_ARMORED_PUBLIC_KEY);
        armored.write(to_bytes("abc"));
    }
    std::string text = to_string(kept.to_vector());
    EXPECT_EQ(text.substr(0, 38), "-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n");
    EXPECT_NE(text.find("YWJj\r\n="), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 36), "-----END PGP PUBLIC KEY BLOCK-----\r\n");
    EXPECT_EQ(to_string(dearmor(text).data), "abc");

    qel::MemoryDest dropped;
    {
        qel::ArmoredDest armored(dropped.dst(), PGP_ARMORED_PUBLIC_KEY);
        armored.write(to_bytes("abc"));
        armored.set_discard(true);
    }
    text = to_string(dropped.to_vector());
    EXPECT_EQ(text, "-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n\r\n");
}

TEST(ArmorWrite, FailedTrailerIsReported)
{
    // A base with room for the BEGIN line and the data line, but not for the trailer.
    const std::string head = "-----BEGIN PGP MESSAGE-----\r\n\r\nYWJj\r\n";
    bytes             data = to_bytes("abc");
    {
        std::vector<uint8_t> room(head.size());
        qel::MemoryDest      mem(room.data(), static_cast<unsigned>(room.size()));
        pgp_source_t         src{};
        ASSERT_EQ(init_mem_src(&src, data.data(), data.size(), false), QEL_SUCCESS);
        testing::internal::CaptureStderr();
        EXPECT_NE(qel_armor_source(&src, &mem.dst(), PGP_ARMORED_MESSAGE), QEL_SUCCESS);
        testing::internal::GetCapturedStderr();
        src.close();
        EXPECT_EQ(to_string(bytes(room.begin(), room.end())), head);
    }
    {
        std::vector<uint8_t> room(head.size());
        qel::MemoryDest      mem(room.data(), static_cast<unsigned>(room.size()));
        qel::ArmoredDest     armored(mem.dst(), PGP_ARMORED_MESSAGE);
        armored.write(data);
        testing::internal::CaptureStderr();
        EXPECT_NE(armored.finish(), QEL_SUCCESS);
        testing::internal::GetCapturedStderr();
    }
    // With enough room the same calls succeed.
    qel::MemoryDest mem;
    pgp_source_t    src{};
    ASSERT_EQ(init_mem_src(&src, data.data(), data.size(), false), QEL_SUCCESS);
    EXPECT_EQ(qel_armor_source(&src, &mem.dst(), PGP_ARMORED_MESSAGE), QEL_SUCCESS);
    src.close();
    EXPECT_EQ(to_string(mem.to_vector()).substr(0, head.size()), head);
}

TEST(ArmorWrite, FailedBeginLineFailsTheSetup)
{
    // The BEGIN line and the empty line after it take 31 bytes for a message.
    struct Case {
        const char *      name;
        size_t            room; // 0: a growing sink with a sticky write error
        pgp_armored_msg_t type;
    } cases[] = {
        {"sticky write error", 0, PGP_ARMORED_MESSAGE},
        {"room for part of the BEGIN line", 10, PGP_ARMORED_MESSAGE},
        {"no room for the empty line", 30, PGP_ARMORED_MESSAGE},
        {"room for a message header only", 31, PGP_ARMORED_PUBLIC_KEY},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> room(c.room);
        auto make_base = [&]() {
            auto mem = c.room ? std::make_unique<qel::MemoryDest>(room.data(), room.size())
                              : std::make_unique<qel::MemoryDest>();
            if (!c.room) {
                mem->dst().write_error = QEL_ERROR_FILE_WRITE;
            }
            return mem;
        };
        {
            auto         base = make_base();
            pgp_dest_t   dst;
            LogCapture   log;
            qel_result_t ret = init_armored_dst(&dst, &base->dst(), c.type);
            EXPECT_NE(ret, QEL_SUCCESS);
            EXPECT_EQ(ret, base->werr());
            // Nothing is left to write a trailer or to release twice.
            size_t held = base->held();
            dst_close(&dst, false);
            EXPECT_EQ(base->held(), held);
        }
        {
            auto base = make_base();
            LogCapture log;
            qel_result_t thrown =
              qel_test::thrown_code([&] { qel::ArmoredDest armored(base->dst(), c.type); });
            EXPECT_NE(thrown, QEL_SUCCESS);
            EXPECT_EQ(thrown, base->werr());
        }
        {
            auto         base = make_base();
            bytes        data = to_bytes("abc");
            pgp_source_t src{};
            ASSERT_EQ(init_mem_src(&src, data.data(), data.size(), false), QEL_SUCCESS);
            LogCapture log;
            qel_result_t ret = qel_armor_source(&src, &base->dst(), c.type);
            EXPECT_NE(ret, QEL_SUCCESS);
            EXPECT_EQ(ret, base->werr());
            EXPECT_EQ(src.bytes_read, 0u);
            src.close();
        }
    }
}

TEST(ArmorWrite, FailingBaseFailsTheDataWrites)
{
    // Room for the BEGIN line only: the first data flush must not read as success.
    std::vector<uint8_t> room(31);
    qel::MemoryDest      mem(room.data(), static_cast<unsigned>(room.size()));
    pgp_dest_t           dst;
    ASSERT_EQ(init_armored_dst(&dst, &mem.dst(), PGP_ARMORED_MESSAGE), QEL_SUCCESS);
    bytes data = pseudo_random(1000, 5);
    testing::internal::CaptureStderr();
    dst_write(&dst, data.data(), data.size());
    dst_flush(&dst);
    EXPECT_NE(dst.write_error, QEL_SUCCESS);
    EXPECT_NE(dst_finish(&dst), QEL_SUCCESS);
    testing::internal::GetCapturedStderr();
    dst_close(&dst, false);
}

TEST(ArmorWrite, ArmorAndDearmorWholeSources)
{
    bytes        data = pseudo_random(5000, 9);
    pgp_source_t src{};
    ASSERT_EQ(init_mem_src(&src, data.data(), data.size(), false), QEL_SUCCESS);
    qel::MemoryDest armored;
    ASSERT_EQ(qel_armor_source(&src, &armored.dst(), PGP_ARMORED_SECRET_KEY), QEL_SUCCESS);
    src.close();
    bytes text = armored.to_vector();
    EXPECT_EQ(to_string(text).substr(0, 37), "-----BEGIN PGP PRIVATE KEY BLOCK-----");

    ASSERT_EQ(init_mem_src(&src, text.data(), text.size(), false), QEL_SUCCESS);
    qel::MemoryDest plain;
    EXPECT_EQ(qel_dearmor_source(&src, &plain.dst()), QEL_SUCCESS);
    EXPECT_TRUE(src.eof());
    src.close();
    EXPECT_EQ(plain.to_vector(), data);

    // Without a BEGIN line there is nothing to dearmor.
    ASSERT_EQ(init_mem_src(&src, data.data(), data.size(), false), QEL_SUCCESS);
    qel::MemoryDest none;
    testing::internal::CaptureStderr();
    EXPECT_EQ(qel_dearmor_source(&src, &none.dst()), QEL_ERROR_BAD_FORMAT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no armor header"), std::string::npos);
    src.close();
}

/* ---------------------------------------------------------------------------------------------
 * Reading
 * ------------------------------------------------------------------------------------------- */

TEST(ArmorRead, AcceptedTexts)
{
    // "hello" is aGVsbG8= with the CRC-24 line =R/WK (as GnuPG writes it).
    const std::string body = "aGVsbG8=\n=R/WK\n";
    struct Case {
        const char *name;
        std::string text;
        const char *warning; // expected diagnostic, or nullptr for none at all
    } cases[] = {
        {"plain", BEGIN_MSG + "\n" + body + END_MSG, nullptr},
        {"crlf", "-----BEGIN PGP MESSAGE-----\r\n\r\naGVsbG8=\r\n=R/WK\r\n-----END PGP "
                 "MESSAGE-----\r\n",
         nullptr},
        {"known headers", BEGIN_MSG + "Version: 1\nComment: a: b\nCharset: utf-8\nHash: SHA256\n\n" +
                              body + END_MSG,
         nullptr},
        {"blanks after BEGIN", "-----BEGIN PGP MESSAGE-----  \t\n\n" + body + END_MSG, nullptr},
        {"armored file", "-----BEGIN PGP ARMORED FILE-----\n\n" + body +
                             "-----END PGP ARMORED FILE-----\n",
         nullptr},
        {"no final line end", BEGIN_MSG + "\n" + body + "-----END PGP MESSAGE-----", nullptr},
        {"blank lines before END", BEGIN_MSG + "\n" + body + "\n \n" + END_MSG, nullptr},
        {"padding on its own line", BEGIN_MSG + "\naGVsbG8\n=\n=R/WK\n" + END_MSG, nullptr},
        {"no checksum line", BEGIN_MSG + "\naGVsbG8=\n" + END_MSG,
         "Warning: missing or malformed CRC line"},
        {"no checksum, no final line end", BEGIN_MSG + "\naGVsbG8=\n-----END PGP MESSAGE-----",
         "Warning: missing or malformed CRC line"},
        {"wrong checksum", BEGIN_MSG + "\naGVsbG8=\n=AAAA\n" + END_MSG, "Warning: CRC mismatch"},
        {"unknown header", BEGIN_MSG + "Foo: bar\n\n" + body + END_MSG, "unknown header 'Foo: bar'"},
        {"header without separator", BEGIN_MSG + "Version:1\n\n" + body + END_MSG,
         "unknown header 'Version:1'"},
        {"no empty line", BEGIN_MSG + body + END_MSG,
         "Warning: no empty line after the base64 headers"},
        {"text before BEGIN", "garbage\n" + BEGIN_MSG + "\n" + body + END_MSG,
         "extra data before the header line"},
        {"overlong header", BEGIN_MSG + "Comment: " + std::string(3000, 'x') + "\n\n" + body + END_MSG,
         "Too long armor header - truncated."},
    };
    for (const auto &c : cases) {
        Dearmored d = dearmor(c.text);
        EXPECT_EQ(d.init, QEL_SUCCESS) << c.name << "\n" << d.log;
        EXPECT_TRUE(d.ok) << c.name << "\n" << d.log;
        EXPECT_EQ(to_string(d.data), "hello") << c.name;
        if (c.warning) {
            EXPECT_NE(d.log.find(c.warning), std::string::npos) << c.name << "\n" << d.log;
        } else {
            EXPECT_EQ(d.log, "") << c.name;
        }
    }
}

TEST(ArmorRead, RefusedTexts)
{
    const std::string body = "aGVsbG8=\n=R/WK\n";
    struct Case {
        const char * name;
        std::string  text;
        qel_result_t init; // result of the set-up
        const char * log;
    } cases[] = {
        {"no BEGIN line", "aGVsbG8=\n=R/WK\n" + END_MSG, QEL_ERROR_BAD_FORMAT, "no armor header"},
        {"unknown type", "-----BEGIN PGP FOO-----\n\n" + body + "-----END PGP FOO-----\n",
         QEL_ERROR_BAD_FORMAT, "unknown armor header"},
        {"lower-case type", "-----BEGIN PGP message-----\n\n" + body + "-----END PGP message-----\n",
         QEL_ERROR_BAD_FORMAT, "unknown armor header"},
        {"cleartext", "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\ntext\n",
         QEL_ERROR_BAD_FORMAT, "unknown armor header"},
        {"text after BEGIN", "-----BEGIN PGP MESSAGE----- x\n\n" + body + END_MSG,
         QEL_ERROR_BAD_FORMAT, "no eol after the armor header"},
        {"ends in headers", BEGIN_MSG + "Version: 1", QEL_ERROR_BAD_FORMAT,
         "failed to peek line: unexpected end of data"},
        {"overlong header at the end", BEGIN_MSG + "Comment: " + std::string(3000, 'x'),
         QEL_ERROR_BAD_FORMAT, "failed to peek line: unexpected end of data"},
        {"END of another type", BEGIN_MSG + "\n" + body + "-----END PGP SIGNATURE-----\n",
         QEL_SUCCESS, "wrong armor trailer"},
        {"no END line", BEGIN_MSG + "\n" + body, QEL_SUCCESS, "wrong armor trailer"},
        {"text ends in base64", BEGIN_MSG + "\naGVsbG8", QEL_SUCCESS,
         "premature end of armored input"},
        {"asterisk", BEGIN_MSG + "\naGVs*bG8=\n=R/WK\n" + END_MSG, QEL_SUCCESS,
         "wrong base64 character 0x2A"},
        {"control byte", BEGIN_MSG + "\naGVs\x01" "bG8=\n=R/WK\n" + END_MSG, QEL_SUCCESS,
         "wrong base64 character 0x01"},
        {"three padding characters", BEGIN_MSG + "\naGVsbA===\n=R/WK\n" + END_MSG, QEL_SUCCESS,
         "wrong padding"},
        {"padding without line end", BEGIN_MSG + "\naGVsbG8=", QEL_SUCCESS, "wrong padding"},
        {"missing padding", BEGIN_MSG + "\naGVsbG8\n=R/WK\n" + END_MSG, QEL_SUCCESS,
         "wrong b64 padding"},
        {"stray value", BEGIN_MSG + "\naGVsb\n" + END_MSG, QEL_SUCCESS, "wrong b64 padding"},
        {"broken checksum line", BEGIN_MSG + "\naGVsbG8=\n=j8*n\n" + END_MSG, QEL_SUCCESS,
         "wrong armor trailer"},
    };
    for (const auto &c : cases) {
        Dearmored d = dearmor(c.text);
        EXPECT_EQ(d.init, c.init) << c.name << "\n" << d.log;
        if (!c.init) {
            EXPECT_FALSE(d.ok) << c.name;
        }
        EXPECT_NE(d.log.find(c.log), std::string::npos) << c.name << "\n" << d.log;
    }
}

TEST(ArmorRead, LongWhitespaceRunsInsideTheText)
{
    // Runs of whitespace longer than a read window must not read as the end of the data, for
    // any request size.
    bytes       data = pseudo_random(300, 21);
    std::string text = armor(data, PGP_ARMORED_MESSAGE).text;
    size_t      cut = text.find("\r\n\r\n") + 4 + 40;
    text.insert(cut, std::string(5000, ' ') + "\n" + std::string(9000, '\n'));
    text.insert(cut + 7, std::string(4093, '\t'));
    for (size_t chunk : {1, 2, 3, 4, 32768}) {
        Dearmored d = dearmor(text, false, chunk);
        EXPECT_TRUE(d.ok) << chunk << "\n" << d.log;
        EXPECT_EQ(d.data, data) << chunk;
        EXPECT_EQ(d.log, "") << chunk;
    }
}

TEST(ArmorRead, EndLineWithoutLineEndAndNoChecksum)
{
    // Data of a multiple of 3 bytes: the text ends at the END line itself.
    Dearmored d = dearmor(BEGIN_MSG + "\naGVsbG8h\n-----END PGP MESSAGE-----");
    EXPECT_TRUE(d.ok) << d.log;
    EXPECT_EQ(to_string(d.data), "hello!");
    EXPECT_NE(d.log.find("Warning: missing or malformed CRC line"), std::string::npos);
    // Blanks after it, still without a line end.
    d = dearmor(BEGIN_MSG + "\naGVsbG8h\n-----END PGP MESSAGE----- \t ");
    EXPECT_TRUE(d.ok) << d.log;
    EXPECT_EQ(to_string(d.data), "hello!");
}

TEST(ArmorRead, BareBase64)
{
    struct Case {
        std::string text;
        bool        ok;
        bytes       data;
        const char *log;
    } cases[] = {
        {"AAECAwQ=", true, {0, 1, 2, 3, 4}, nullptr},
        {"AAEC\nAwQ=\r\n", true, {0, 1, 2, 3, 4}, nullptr},
        {"AAECAw==  \n", true, {0, 1, 2, 3}, nullptr},
        {"AAECAwQF", true, {0, 1, 2, 3, 4, 5}, nullptr},
        {"AAECAwQ", false, {}, "wrong b64 padding"},
        {"AAECAw===", false, {}, "wrong base64 padding length 3."},
        {"AAECAw==xy", false, {}, "wrong base64 padding: ==xy"},
        {"AAECAw==" + std::string(20, ' '), true, {0, 1, 2, 3},
         "warning: extra data after the base64 stream."},
        {"AAEC-AwQ=", false, {}, "wrong base64 character 0x2D"},
    };
    for (const auto &c : cases) {
        Dearmored d = dearmor(c.text, true);
        ASSERT_EQ(d.init, QEL_SUCCESS);
        EXPECT_EQ(d.ok, c.ok) << c.text << "\n" << d.log;
        if (c.ok) {
            EXPECT_EQ(d.data, c.data) << c.text;
        }
        if (c.log) {
            EXPECT_NE(d.log.find(c.log), std::string::npos) << c.text << "\n" << d.log;
        } else {
            EXPECT_EQ(d.log, "") << c.text;
        }
    }
}

TEST(ArmorRead, BaseIsLeftAfterTheEndLine)
{
    Armored     first = armor(to_bytes("first"), PGP_ARMORED_MESSAGE);
    std::string text = first.text + "after";
    pgp_source_t memsrc{};
    ASSERT_EQ(init_mem_src(&memsrc, text.data(), text.size(), false), QEL_SUCCESS);
    pgp_source_t src{};
    ASSERT_EQ(init_armored_src(&src, &memsrc, false), QEL_SUCCESS);
    char   buf[100];
    size_t read = 0;
    ASSERT_TRUE(src.read(buf, sizeof(buf), &read));
    EXPECT_EQ(std::string(buf, read), "first");
    EXPECT_TRUE(src.read(buf, sizeof(buf), &read));
    EXPECT_EQ(read, 0u);
    src.close();
    ASSERT_TRUE(memsrc.read(buf, sizeof(buf), &read));
    EXPECT_EQ(std::string(buf, read), "after");
    memsrc.close();
}

/* ---------------------------------------------------------------------------------------------
 * Detection and kinds
 * ------------------------------------------------------------------------------------------- */

TEST(ArmorDetect, Tests)
{
    const std::string armored = BEGIN_MSG + "\naGVsbG8=\n" + END_MSG;
    const std::string clear = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\ntext\n";
    struct Case {
        const char *name;
        std::string data;
        bool        armored, cleartext, base64;
    } cases[] = {
        {"armored", armored, true, false, false},
        {"cleartext", clear, false, true, false},
        // The letters in front are base64 as far as the first 128 bytes go.
        {"BEGIN at offset 1008", std::string(1008, 'x') + armored, true, false, true},
        {"BEGIN at offset 1009", std::string(1009, 'x') + armored, false, false, true},
        {"zero before BEGIN", std::string("ab\0c", 4) + armored, false, false, true},
        {"zero after BEGIN", armored + std::string("\0", 1), true, false, false},
        {"short", "-----BEGIN PGP ", false, false, false},
        {"base64", "aGVsbG8gd29ybGQ=\r\n", false, false, true},
        {"base64 of 4", "aGVs", false, false, true},
        {"base64 of 3", "aGV", false, false, false},
        {"base64 up to a zero", std::string("aGVs\0*", 6), false, false, true},
        {"binary", "\x99\x01\x0d\x04\x5f\x00\x00\x01", false, false, false},
        {"empty", "", false, false, false},
    };
    for (const auto &c : cases) {
        pgp_source_t src{};
        ASSERT_EQ(init_mem_src(&src, c.data.data(), c.data.size(), false), QEL_SUCCESS);
        EXPECT_EQ(src.is_armored(), c.armored) << c.name;
        EXPECT_EQ(src.is_cleartext(), c.cleartext) << c.name;
        EXPECT_EQ(src.is_base64(), c.base64) << c.name;
        EXPECT_EQ(src.bytes_read, 0u) << c.name;
        src.close();
    }
}

TEST(ArmorDetect, GuessTypeByFirstPacket)
{
    struct Case {
        bytes             data;
        pgp_armored_msg_t type;
    } cases[] = {
        {{0xC6, 0x01}, PGP_ARMORED_PUBLIC_KEY},  {{0x99, 0x01}, PGP_ARMORED_PUBLIC_KEY},
        {{0xCE, 0x01}, PGP_ARMORED_PUBLIC_KEY},  {{0xC5, 0x01}, PGP_ARMORED_SECRET_KEY},
        {{0x95, 0x01}, PGP_ARMORED_SECRET_KEY},  {{0xC7, 0x01}, PGP_ARMORED_SECRET_KEY},
        {{0x8C, 0x01}, PGP_ARMORED_MESSAGE},     {{0xC1, 0x01}, PGP_ARMORED_MESSAGE},
        {{0xC4, 0x01}, PGP_ARMORED_MESSAGE},     {{0xA3, 0x01}, PGP_ARMORED_MESSAGE},
        {{0xC9, 0x01}, PGP_ARMORED_MESSAGE},     {{0xCA, 0x01}, PGP_ARMORED_MESSAGE},
        {{0xCB, 0x01}, PGP_ARMORED_MESSAGE},     {{0xD2, 0x01}, PGP_ARMORED_MESSAGE},
        {{0xC2, 0x01}, PGP_ARMORED_SIGNATURE},   {{0x89, 0x01}, PGP_ARMORED_SIGNATURE},
        {{0xCD, 0x01}, PGP_ARMORED_UNKNOWN},     {{0xCC, 0x01}, PGP_ARMORED_UNKNOWN},
        {{0xD1, 0x01}, PGP_ARMORED_UNKNOWN},     {{0xD3, 0x01}, PGP_ARMORED_UNKNOWN},
        {{0xC0, 0x01}, PGP_ARMORED_UNKNOWN},     {{0x42, 0x01}, PGP_ARMORED_UNKNOWN},
        {{}, PGP_ARMORED_UNKNOWN},
    };
    for (const auto &c : cases) {
        pgp_source_t src{};
        ASSERT_EQ(init_mem_src(&src, c.data.data(), c.data.size(), false), QEL_SUCCESS);
        EXPECT_EQ(qel_armor_guess_type(&src), c.type)
            << (c.data.empty() ? -1 : static_cast<int>(c.data[0]));
        EXPECT_EQ(src.bytes_read, 0u);
        src.close();
    }
}

TEST(ArmorDetect, TypeTexts)
{
    struct Case {
        const char *      text;
        pgp_armored_msg_t type;
    } cases[] = {
        {"MESSAGE", PGP_ARMORED_MESSAGE},
        {"ARMORED FILE", PGP_ARMORED_MESSAGE},
        {"PUBLIC KEY BLOCK", PGP_ARMORED_PUBLIC_KEY},
        {"PUBLIC KEY", PGP_ARMORED_PUBLIC_KEY},
        {"SECRET KEY BLOCK", PGP_ARMORED_SECRET_KEY},
        {"SECRET KEY", PGP_ARMORED_SECRET_KEY},
        {"PRIVATE KEY BLOCK", PGP_ARMORED_SECRET_KEY},
        {"PRIVATE KEY", PGP_ARMORED_SECRET_KEY},
        {"SIGNATURE", PGP_ARMORED_SIGNATURE},
        {"public key block", PGP_ARMORED_UNKNOWN},
        {"SIGNED MESSAGE", PGP_ARMORED_UNKNOWN},
        {"MESSAGE ", PGP_ARMORED_UNKNOWN},
        {"", PGP_ARMORED_UNKNOWN},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(armor_str_to_data_type(c.text), c.type) << c.text;
    }
    EXPECT_EQ(armor_str_to_data_type(nullptr, 0), PGP_ARMORED_UNKNOWN);
}

TEST(ArmorDetect, HeaderLine)
{
    struct Case {
        std::string text;
        std::string type;
        size_t      hdrlen;
        bool        leading; // "extra data" expected with the leading check
    } cases[] = {
        {"-----BEGIN PGP MESSAGE-----\n", "MESSAGE", 27, false},
        {" \t\r\n-----BEGIN PGP SIGNATURE-----\n", "SIGNATURE", 33, false},
        {"junk-----BEGIN PGP MESSAGE-----\n", "MESSAGE", 31, true},
        {"-----BEGIN PGP MESSAGE----", "", 0, false},
        {"-----BEGIN PGP -----", "", 20, false},
        {"-----BEGIN PGP ----", "", 0, false},
        {"no header here at all, none", "", 0, false},
    };
    for (const auto &c : cases) {
        pgp_source_t src{};
        ASSERT_EQ(init_mem_src(&src, c.text.data(), c.text.size(), false), QEL_SUCCESS);
        size_t hdrlen = 99;
        testing::internal::CaptureStderr();
        EXPECT_EQ(peek_armor_header(&src, &hdrlen, true), c.type) << c.text;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.find("extra data before the header line") != std::string::npos, c.leading)
            << c.text;
        if (!c.type.empty()) {
            EXPECT_EQ(hdrlen, c.hdrlen) << c.text;
        }
        EXPECT_EQ(src.bytes_read, 0u);
        src.close();
    }
}

TEST(ArmorDetect, ArmoredTypeFromFirstPacketThenFromBeginLine)
{
    struct Case {
        bytes             data;
        pgp_armored_msg_t armor;
        pgp_armored_msg_t expect;
    } cases[] = {
        // The decoded packet wins over the BEGIN line.
        {{0xC5, 0x01, 0x02}, PGP_ARMORED_MESSAGE, PGP_ARMORED_SECRET_KEY},
        {{0x99, 0x01, 0x02}, PGP_ARMORED_SIGNATURE, PGP_ARMORED_PUBLIC_KEY},
        // A packet that names no kind leaves the BEGIN line to decide.
        {{0xCD, 0x01, 0x02}, PGP_ARMORED_PUBLIC_KEY, PGP_ARMORED_PUBLIC_KEY},
        {{0x00, 0x01, 0x02}, PGP_ARMORED_SIGNATURE, PGP_ARMORED_SIGNATURE},
        // Text longer than the read-ahead cache.
        {pseudo_random(60000, 1), PGP_ARMORED_MESSAGE, PGP_ARMORED_SECRET_KEY},
    };
    cases[4].data[0] = 0xC5;
    for (const auto &c : cases) {
        std::string text = armor(c.data, c.armor).text;
        pgp_source_t src{};
        ASSERT_EQ(init_mem_src(&src, text.data(), text.size(), false), QEL_SUCCESS);
        EXPECT_EQ(qel_armored_get_type(&src), c.expect) << static_cast<int>(c.data[0]);
        EXPECT_EQ(src.bytes_read, 0u);
        // Nothing was consumed: the text still dearmors whole.
        qel::MemoryDest out;
        EXPECT_EQ(qel_dearmor_source(&src, &out.dst()), QEL_SUCCESS);
        EXPECT_EQ(out.to_vector(), c.data);
        src.close();
    }
    // A BEGIN line of an unknown kind over undecodable text.
    std::string  bad = "-----BEGIN PGP FOO-----\n\n*\n-----END PGP FOO-----\n";
    pgp_source_t src{};
    ASSERT_EQ(init_mem_src(&src, bad.data(), bad.size(), false), QEL_SUCCESS);
    testing::internal::CaptureStderr();
    EXPECT_EQ(qel_armored_get_type(&src), PGP_ARMORED_UNKNOWN);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to parse armored data"),
              std::string::npos);
    src.close();
}

/* ---------------------------------------------------------------------------------------------
 * qel::ArmoredSource
 * ------------------------------------------------------------------------------------------- */

namespace {

// Reads everything of `src` (which may be the base itself).
bytes
read_all(pgp_source_t &src)
{
    bytes  out;
    char   buf[1000];
    size_t read = 0;
    while (src.read(buf, sizeof(buf), &read) && read) {
        out.insert(out.end(), buf, buf + read);
    }
    EXPECT_FALSE(src.error());
    return out;
}

} // namespace

TEST(ArmoredSourceWrapper, ChoosesByInputAndFlags)
{
    using AS = qel::ArmoredSource;
    const bytes       data = {0x99, 0x00, 0x03, 'a', 'b', 'c'};
    const std::string armored = armor(data, PGP_ARMORED_PUBLIC_KEY).text;
    const std::string base64 = armor(data, PGP_ARMORED_BASE64).text;
    const std::string binary(data.begin(), data.end());
    struct Case {
        const char * name;
        std::string  input;
        uint32_t     flags;
        qel_result_t thrown; // QEL_SUCCESS when nothing is thrown
        bool         armored;
    } cases[] = {
        {"armored, no flags", armored, 0, QEL_SUCCESS, true},
        {"armored, all flags", armored, AS::AllowBinary | AS::AllowBase64 | AS::AllowMultiple,
         QEL_SUCCESS, true},
        {"binary refused", binary, 0, QEL_ERROR_BAD_PARAMETERS, false},
        {"binary refused with base64 only", binary, AS::AllowBase64, QEL_ERROR_BAD_PARAMETERS,
         false},
        {"binary allowed", binary, AS::AllowBinary, QEL_SUCCESS, false},
        {"base64 allowed", base64, AS::AllowBase64, QEL_SUCCESS, true},
        {"base64 read as binary", base64, AS::AllowBinary, QEL_SUCCESS, false},
        {"base64 refused", base64, 0, QEL_ERROR_BAD_PARAMETERS, false},
        {"broken armor", "-----BEGIN PGP FOO-----\n\nYWJj\n-----END PGP FOO-----\n",
         AS::AllowBinary, QEL_ERROR_BAD_FORMAT, false},
    };
    for (const auto &c : cases) {
        pgp_source_t base{};
        ASSERT_EQ(init_mem_src(&base, c.input.data(), c.input.size(), false), QEL_SUCCESS);
        testing::internal::CaptureStderr();
        try {
            AS src(base, c.flags);
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(c.thrown, QEL_SUCCESS) << c.name;
            EXPECT_EQ(src.armored(), c.armored) << c.name;
            EXPECT_EQ(&src.src() == &base, !c.armored) << c.name;
            EXPECT_EQ(src.multiple(), c.armored && (c.flags & AS::AllowMultiple)) << c.name;
            bytes got = read_all(src.src());
            if (c.armored) {
                EXPECT_EQ(got, data) << c.name;
            } else {
                EXPECT_EQ(to_string(got), c.input) << c.name;
            }
        } catch (const qel::qel_exception &e) {
            std::string log = testing::internal::GetCapturedStderr();
            EXPECT_EQ(e.code(), c.thrown) << c.name;
            if (c.thrown == QEL_ERROR_BAD_PARAMETERS) {
                EXPECT_NE(log.find("Non-armored data is not allowed here."), std::string::npos);
            } else {
                EXPECT_NE(log.find("Failed to parse armored data."), std::string::npos);
            }
        }
        base.close();
    }
}

TEST(ArmoredSourceWrapper, DoesNotDearmorTwice)
{
    const std::string inner = armor(to_bytes("abc"), PGP_ARMORED_MESSAGE).text;
    const std::string outer = armor(to_bytes(inner), PGP_ARMORED_MESSAGE).text;
    pgp_source_t      base{};
    ASSERT_EQ(init_mem_src(&base, outer.data(), outer.size(), false), QEL_SUCCESS);
    qel::ArmoredSource first(base, 0);
    ASSERT_TRUE(first.armored());
    // The decoded text is armored again, but a dearmoring source is read as it is.
    qel::ArmoredSource second(first.src(), qel::ArmoredSource::AllowBinary);
    EXPECT_FALSE(second.armored());
    EXPECT_EQ(to_string(read_all(second.src())), inner);
    base.close();
}

TEST(ArmoredSourceWrapper, MultipleBlocksWithRestart)
{
    const bytes a = pseudo_random(100, 1), b = pseudo_random(5000, 2), c = pseudo_random(1, 3);
    struct Case {
        const char *name;
        std::string input;
    } cases[] = {
        {"back to back", armor(a, PGP_ARMORED_PUBLIC_KEY).text + armor(b, PGP_ARMORED_SECRET_KEY).text +
                             armor(c, PGP_ARMORED_PUBLIC_KEY).text},
        {"text between and after",
         armor(a, PGP_ARMORED_PUBLIC_KEY).text + "\n\nsome text\n" +
             armor(b, PGP_ARMORED_SECRET_KEY).text + "more\n" + armor(c, PGP_ARMORED_PUBLIC_KEY).text +
             "\r\n\n  \n"},
        // Text no peek covers at once, and text that is no block at all after the last one.
        {"long text between, e-mail signature after",
         armor(a, PGP_ARMORED_PUBLIC_KEY).text + std::string(5000, 'x') + "\n" +
             armor(b, PGP_ARMORED_SECRET_KEY).text + "  " + armor(c, PGP_ARMORED_PUBLIC_KEY).text +
             "-- \nAlice\n> -----BEGIN PGP MESSAGE-----\n"},
    };
    for (const auto &cs : cases) {
        pgp_source_t base{};
        ASSERT_EQ(init_mem_src(&base, cs.input.data(), cs.input.size(), false), QEL_SUCCESS);
        testing::internal::CaptureStderr();
        qel::ArmoredSource src(base, qel::ArmoredSource::AllowMultiple);
        ASSERT_TRUE(src.multiple());
        std::vector<bytes> blocks;
        for (int guard = 0; guard < 10; guard++) {
            if (src.src().eof()) {
                src.restart();
                if (src.src().eof()) {
                    break;
                }
            }
            blocks.push_back(read_all(src.src()));
        }
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(blocks.size(), 3u) << cs.name;
        EXPECT_EQ(blocks[0], a) << cs.name;
        EXPECT_EQ(blocks[1], b) << cs.name;
        EXPECT_EQ(blocks[2], c) << cs.name;
        EXPECT_TRUE(base.eof());
        base.close();
    }
}

TEST(ArmoredSourceWrapper, RestartOnBrokenNextBlockThrows)
{
    std::string input = armor(to_bytes("abc"), PGP_ARMORED_MESSAGE).text + "-----BEGIN PGP FOO-----\n";
    pgp_source_t base{};
    ASSERT_EQ(init_mem_src(&base, input.data(), input.size(), false), QEL_SUCCESS);
    qel::ArmoredSource src(base, qel::ArmoredSource::AllowMultiple);
    EXPECT_EQ(to_string(read_all(src.src())), "abc");
    testing::internal::CaptureStderr();
    try {
        src.restart();
        ADD_FAILURE() << "restart did not throw";
    } catch (const qel::qel_exception &e) {
        EXPECT_EQ(e.code(), QEL_ERROR_BAD_FORMAT);
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown armor header"), std::string::npos);
    base.close();
}

TEST(ArmoredSourceWrapper, RestartOfBinaryInputDoesNothing)
{
    const std::string binary("\x99\x00\x01x", 4);
    pgp_source_t      base{};
    ASSERT_EQ(init_mem_src(&base, binary.data(), binary.size(), false), QEL_SUCCESS);
    qel::ArmoredSource src(base, qel::ArmoredSource::AllowBinary | qel::ArmoredSource::AllowMultiple);
    EXPECT_FALSE(src.multiple());
    src.restart();
    EXPECT_EQ(&src.src(), &base);
    EXPECT_EQ(to_string(read_all(src.src())), binary);
    base.close();
}
