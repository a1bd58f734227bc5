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

} // namespace
