// Data for the stream benchmarks that is made as it is read, so that a message of any size is
// never held whole: a pseudo-random MiB repeated, and the rate counters the benchmarks print.
#ifndef QEL_BENCH_GENERATED_SOURCE_H
#define QEL_BENCH_GENERATED_SOURCE_H

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "packets/stream-common.h"

namespace bench {

constexpr uint64_t MiB = 1024 * 1024;

// The MiB of pseudo-random bytes that the generated source repeats.
const std::vector<uint8_t> &pattern();

// `size` bytes of the pattern, made as they are read.
bool init_generated_src(pgp_source_t &src, uint64_t size);

// bytes_per_second and MiB/s for `per_iteration` bytes each iteration.
void rates(benchmark::State &state, uint64_t per_iteration);

} // namespace bench

#endif
