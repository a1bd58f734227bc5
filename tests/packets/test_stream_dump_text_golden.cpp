// Whole text dumps pinned byte for byte: small fixed inputs in tests/data/dump (a hand-made
// packet stream of every kind the dumper shows, a gpg key and its protected secret key) and the
// exact text expected for each set of options. QEL_WRITE_GOLDEN=1 rewrites the expected files
// from the current output instead of comparing (read the diff before committing them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "packets/stream-dump.h"
#include "packets/test_stream_dump_text_util.h"
#include "support/framed_packets.h"
#include "support/test_util.h"

using namespace dump_text_test;

namespace {

const std::string DIR = std::string(QEL_TEST_DATA_DIR) + "/dump/";

TextDump
whole_dump(const bytes &data, const Options &opts)
{
    qel::MemorySource src(data);
    qel::MemoryDest   out;
    TextDump          res;
    {
        qel::DumpContextDst ctx(src.src(), out.dst());
        ctx.dump_mpi = opts.mpi;
        ctx.dump_packets = opts.packets;
        ctx.dump_grips = opts.grips;
        res.ret = ctx.dump(false);
    }
    auto vec = out.to_vector();
    res.text.assign(vec.begin(), vec.end());
    return res;
}

TEST(DumpTextGolden, Files)
{
    use_utc();
    struct Case {
        const char *input;
        Options     opts;
        const char *expected;
    };
    std::vector<Case> cases = {
      {"text-message.pgp", {}, "text-message.txt"},
      {"text-message.pgp", {true, true, true}, "text-message-all.txt"},
      {"text-key.pgp", {true, false, true}, "text-key-mpi-grips.txt"},
      {"text-seckey.pgp", {}, "text-seckey.txt"},
    };
    bool write = std::getenv("QEL_WRITE_GOLDEN") != nullptr;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        auto res = whole_dump(qel_test::read_file(DIR + c.input), c.opts);
        ASSERT_EQ(res.ret, QEL_SUCCESS) << res.text;
        if (write) {
            qel_test::write_file(DIR + c.expected, res.text);
            continue;
        }
        EXPECT_EQ(res.text, qel_test::to_string(qel_test::read_file(DIR + c.expected)));
    }
    if (write) {
        GTEST_SKIP() << "expected files written";
    }
}

// The same packets armored give the same lines under ":armored input".
TEST(DumpTextGolden, ArmoredKey)
{
    use_utc();
    bytes key = qel_test::read_file(DIR + "text-key.pgp");
    auto  plain = whole_dump(key, {});
    ASSERT_EQ(plain.ret, QEL_SUCCESS);
    auto res = whole_dump(qel_test::armored(key, PGP_ARMORED_PUBLIC_KEY), {});
    ASSERT_EQ(res.ret, QEL_SUCCESS);
    EXPECT_EQ(res.text, ":armored input\n" + plain.text);
}

// What a crafted packet holds never reaches the terminal raw: over every truncation and every
// single-byte change of the hand-made stream, the dump holds no control byte but line feeds
// and ends each line it starts.
TEST(DumpTextGolden, DamagedInputsPrintNoControlBytes)
{
    use_utc();
    bytes msg = qel_test::read_file(DIR + "text-message.pgp");
    std::vector<bytes> inputs;
    for (size_t len = 0; len < msg.size(); len++) {
        inputs.emplace_back(msg.begin(), msg.begin() + len);
    }
    for (size_t i = 0; i < msg.size(); i++) {
        for (int v : {0x00, 0x1b, 0x7f, 0xff, msg[i] ^ 0x01, msg[i] ^ 0x80}) {
            bytes m = msg;
            m[i] = static_cast<uint8_t>(v);
            inputs.push_back(m);
        }
    }
    size_t failed = 0;
    for (size_t k = 0; k < inputs.size(); k++) {
        TextDump res;
        try {
            res = whole_dump(inputs[k], {true, true, true});
        } catch (const std::exception &) {
            // Parser exceptions leave the dump by design; what was printed is not kept here.
            continue;
        }
        failed += res.ret != QEL_SUCCESS;
        const std::string &t = res.text;
        ASSERT_TRUE(t.empty() || t.back() == '\n') << "input " << k;
        size_t pos = 0;
        while (pos < t.size()) {
            size_t      end = t.find('\n', pos);
            std::string line = t.substr(pos, end - pos);
            pos = end + 1;
            for (unsigned char c : line) {
                ASSERT_TRUE(c >= 0x20 && c != 0x7f) << "input " << k << ": " << line;
            }
        }
    }
    // The walk goes on past damaged packets: most inputs end well.
    EXPECT_LT(failed, inputs.size() / 2);
}

} // namespace
