// How long one check of DSA and ElGamal key material takes, public part alone and with the
// secret, for the sizes GnuPG makes, for the largest sizes the checks accept, and for keys past
// those sizes (which must be refused at once).
//
// The keys come from bench/data (made once by GnuPG and Botan, see the comments there) or are
// built at first use on the published groups of RFC 3526, so that the program needs nothing
// but the library.
#include <benchmark/benchmark.h>

#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>
#include <botan/hex.h>

#include "lib/crypto/dsa.h"
#include "lib/crypto/elgamal.h"
#include "lib/crypto/rng.h"
#include "support/dl_keys.h"

namespace {

using Fields = std::map<std::string, std::vector<uint8_t>>;

// Blocks of "NAME = HEX" lines; each block starts with "Name = ...".
std::map<std::string, Fields>
read_keys(const std::string &file)
{
    std::ifstream in(std::string(QEL_BENCH_DATA_DIR) + "/" + file);
    if (!in) {
        throw std::runtime_error("cannot open " + file);
    }
    std::map<std::string, Fields> out;
    std::string                   line, name;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        auto eq = line.find(" = ");
        if (eq == std::string::npos) {
            throw std::runtime_error("bad line in " + file + ": " + line);
        }
        std::string key = line.substr(0, eq), val = line.substr(eq + 3);
        if (key == "Name") {
            name = val;
            out[name];
            continue;
        }
        out.at(name)[key] = Botan::hex_decode(val);
    }
    return out;
}

// The key `name` of `file` in bench/data.
qel_test::KeyField
fields(const std::string &file, const std::string &name)
{
    static std::map<std::string, std::map<std::string, Fields>> files;
    auto it = files.find(file);
    if (it == files.end()) {
        it = files.emplace(file, read_keys(file)).first;
    }
    const Fields &f = it->second.at(name);
    return [&f](const std::string &field) { return f.at(field); };
}

pgp::dsa::Key
dsa_fixture(const std::string &name)
{
    return qel_test::dsa_key(fields("dsa_keys.txt", name));
}

pgp::eg::Key
eg_fixture(const std::string &name)
{
    return qel_test::eg_key(fields("elgamal_keys.txt", name));
}

// The counter "valid" is the answer of the check (1: accepted).
void
bench_dsa(benchmark::State &state, const std::function<pgp::dsa::Key()> &make, bool secret)
{
    const pgp::dsa::Key key = make();
    qel::RNG            rng;
    bool                valid = false;
    for (auto _ : state) {
        valid = key.validate(rng, secret) == QEL_SUCCESS;
        benchmark::DoNotOptimize(valid);
    }
    state.counters["valid"] = valid;
}

void
bench_eg(benchmark::State &state, const std::function<pgp::eg::Key()> &make, bool secret)
{
    const pgp::eg::Key key = make();
    qel::RNG           rng;
    bool               valid = false;
    for (auto _ : state) {
        valid = key.validate(rng, secret);
        benchmark::DoNotOptimize(valid);
    }
    state.counters["valid"] = valid;
}

struct DsaCase {
    const char *                   name;
    std::function<pgp::dsa::Key()> make;
};

struct EgCase {
    const char *                  name;
    std::function<pgp::eg::Key()> make;
};

} // namespace

int
main(int argc, char **argv)
{
    const DsaCase dsa_cases[] = {
      {"dsa1024-gnupg", [] { return dsa_fixture("dsa1024-gnupg"); }},
      {"dsa2048-gnupg", [] { return dsa_fixture("dsa2048-gnupg"); }},
      {"dsa3072-gnupg", [] { return dsa_fixture("dsa3072-gnupg"); }},
      {"dsa4096-botan", [] { return dsa_fixture("dsa4096-botan"); }},
      {"dsa8192-modp", [] { return qel_test::dsa_on_group("modp/ietf/8192"); }},
    };
    const EgCase eg_cases[] = {
      {"elg2048-gnupg", [] { return eg_fixture("elg2048-gnupg"); }},
      {"elg3072-gnupg", [] { return eg_fixture("elg3072-gnupg"); }},
      {"elg4096-gnupg", [] { return eg_fixture("elg4096-gnupg"); }},
      {"elg4096-modp", [] { return qel_test::eg_on_group("modp/ietf/4096"); }},
      {"elg8192-modp", [] { return qel_test::eg_on_group("modp/ietf/8192"); }},
    };
    for (const auto &c : dsa_cases) {
        for (bool secret : {false, true}) {
            std::string name = std::string("validate/") + c.name + (secret ? "/secret" : "/public");
            auto run = [make = c.make, secret](benchmark::State &st) {
                bench_dsa(st, make, secret);
            };
            benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kMillisecond);
        }
    }
    for (const auto &c : eg_cases) {
        for (bool secret : {false, true}) {
            std::string name = std::string("validate/") + c.name + (secret ? "/secret" : "/public");
            auto run = [make = c.make, secret](benchmark::State &st) {
                bench_eg(st, make, secret);
            };
            benchmark::RegisterBenchmark(name.c_str(), run)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
