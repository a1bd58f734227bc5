// Helpers of the JSON dump tests: one handler of the JSON dumper run over the bytes of one
// packet, the member names of an object in order, and signature packets put together by hand
// from their subpackets.
#ifndef QEL_TESTS_PACKETS_TEST_STREAM_DUMP_JSON_UTIL_H
#define QEL_TESTS_PACKETS_TEST_STREAM_DUMP_JSON_UTIL_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/json-utils.h"
#include "packets/stream-common.h"
#include "packets/stream-dump.h"
#include "support/gnupg_home.h"
#include "support/pgp_packets.h"
#include "support/test_util.h"

namespace dump_json_test {

using qel::json::Value;
using qel_test::bytes;

// Option bits as the C interface takes them.
constexpr unsigned MPI = 1;
constexpr unsigned PACKETS = 2;
constexpr unsigned GRIPS = 4;

using Handler = std::function<qel_result_t(qel::DumpContextJson &, Value &)>;

// Runs `handler` of a JSON dumper over `data` with the options `flags`; the packet's object
// goes to `out`.
inline qel_result_t
run_handler(const bytes &data, unsigned flags, const Handler &handler, Value &out)
{
    qel::MemorySource    src(data);
    Value                arr;
    qel::DumpContextJson ctx(src.src(), &arr);
    ctx.dump_mpi = flags & MPI;
    ctx.dump_packets = flags & PACKETS;
    ctx.dump_grips = flags & GRIPS;
    out = Value::object();
    return handler(ctx, out);
}

// The object that `handler` makes of `data`; a failure of the handler fails the test.
inline Value
packet_object(const bytes &data, unsigned flags, const Handler &handler)
{
    Value out;
    EXPECT_EQ(run_handler(data, flags, handler, out), QEL_SUCCESS);
    return out;
}

inline const Handler KEY = [](qel::DumpContextJson &c, Value &v) { return c.dump_key(v); };
inline const Handler SIG = [](qel::DumpContextJson &c, Value &v) { return c.dump_signature(v); };
inline const Handler PKESK = [](qel::DumpContextJson &c, Value &v) {
    return c.dump_pk_session_key(v);
};
inline const Handler SKESK = [](qel::DumpContextJson &c, Value &v) {
    return c.dump_sk_session_key(v);
};
inline const Handler ONEPASS = [](qel::DumpContextJson &c, Value &v) { return c.dump_one_pass(v); };
inline const Handler UID = [](qel::DumpContextJson &c, Value &v) { return c.dump_user_id(v); };

// Member names of `obj` in their order.
inline std::vector<std::string>
members(const Value &obj)
{
    std::vector<std::string> names;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        names.push_back(it.key());
    }
    return names;
}

// One subpacket: length, type octet (with the critical bit when asked) and body.
inline bytes
subpacket(uint8_t type, const bytes &body, bool critical = false)
{
    return qel_test::cat({qel_test::new_length(body.size() + 1),
                          bytes{static_cast<uint8_t>(type | (critical ? 0x80 : 0))}, body});
}

// An OpenPGP MPI of the given bytes (no leading zero byte).
inline bytes
mpi_bytes(const bytes &val)
{
    bytes out;
    qel_test::put_mpi(out, pgp::mpi(val));
    return out;
}

// The body of a version 4 signature with the given areas and the two values r and s (EdDSA and
// the other two-value algorithms) or the one value s (RSA).
inline bytes
v4_sig_body(uint8_t type, uint8_t palg, uint8_t halg, const bytes &hashed, const bytes &unhashed,
            const bytes &values)
{
    return qel_test::cat({bytes{4, type, palg, halg}, qel_test::be16(hashed.size()), hashed,
                          qel_test::be16(unhashed.size()), unhashed, bytes{0xab, 0xcd}, values});
}

// Two small EdDSA signature values.
inline bytes
eddsa_values()
{
    return qel_test::cat({mpi_bytes({0x7f, 0x01}), mpi_bytes({0x01, 0x02, 0x03})});
}

} // namespace dump_json_test

#endif
