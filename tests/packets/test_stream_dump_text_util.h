// Helpers of the text dump tests: one text dumper over a packet stream in memory, run through a
// chosen per-packet function or through a walk of its own that hands each packet to the function
// of its tag, so that the layouts are checked without the dumper's main walk.
#ifndef QEL_TESTS_PACKETS_STREAM_DUMP_TEXT_UTIL_H
#define QEL_TESTS_PACKETS_STREAM_DUMP_TEXT_UTIL_H

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "packets/stream-common.h"
#include "packets/stream-dump.h"
#include "packets/stream-packet.h"
#include "support/gnupg_home.h"

namespace dump_text_test {

using qel_test::bytes;

struct Options {
    bool mpi = false;
    bool packets = false;
    bool grips = false;
};

struct TextDump {
    qel_result_t ret = QEL_SUCCESS;
    std::string  text;
};

// Times are printed in local time: the tests read them in UTC.
inline void
use_utc()
{
    setenv("TZ", "UTC", 1);
    tzset();
}

// Runs `body` on a text dumper over `data` and gives what it wrote.
inline TextDump
run_dumper(const bytes &data,
           const std::function<qel_result_t(qel::DumpContextDst &)> &body,
           const Options &opts = {})
{
    qel::MemorySource src(data);
    qel::MemoryDest   out;
    TextDump          res;
    {
        qel::DumpContextDst ctx(src.src(), out.dst());
        ctx.dump_mpi = opts.mpi;
        ctx.dump_packets = opts.packets;
        ctx.dump_grips = opts.grips;
        res.ret = body(ctx);
    }
    auto vec = out.to_vector();
    res.text.assign(vec.begin(), vec.end());
    return res;
}

// The per-packet function of `tag`; session keys, one-pass signatures, keys, user IDs and
// signatures only.
inline qel_result_t
dump_one(qel::DumpContextDst &ctx, int tag)
{
    switch (tag) {
    case PGP_PKT_PK_SESSION_KEY:
        return ctx.dump_pk_session_key();
    case PGP_PKT_SIGNATURE:
        return ctx.dump_signature();
    case PGP_PKT_SK_SESSION_KEY:
        return ctx.dump_sk_session_key();
    case PGP_PKT_ONE_PASS_SIG:
        return ctx.dump_one_pass();
    case PGP_PKT_SECRET_KEY:
    case PGP_PKT_PUBLIC_KEY:
    case PGP_PKT_SECRET_SUBKEY:
    case PGP_PKT_PUBLIC_SUBKEY:
        return ctx.dump_key();
    case PGP_PKT_USER_ID:
    case PGP_PKT_USER_ATTR:
        return ctx.dump_userid();
    default:
        return QEL_ERROR_NOT_SUPPORTED;
    }
}

// Every packet of `data` through the function of its tag, skipping packets of other tags
// unseen. Stops at the first failure.
inline TextDump
dump_packets(const bytes &data, const Options &opts = {})
{
    qel::MemorySource src(data);
    qel::MemoryDest   out;
    TextDump          res;
    {
        qel::DumpContextDst ctx(src.src(), out.dst());
        ctx.dump_mpi = opts.mpi;
        ctx.dump_packets = opts.packets;
        ctx.dump_grips = opts.grips;
        while (!res.ret && !src.src().eof()) {
            int tag = stream_pkt_type(src.src());
            if (tag <= 0) {
                res.ret = QEL_ERROR_BAD_FORMAT;
                break;
            }
            res.ret = dump_one(ctx, tag);
            if (res.ret == QEL_ERROR_NOT_SUPPORTED) {
                res.ret = stream_skip_packet(src.src());
            }
        }
    }
    auto vec = out.to_vector();
    res.text.assign(vec.begin(), vec.end());
    return res;
}

} // namespace dump_text_test

#endif
