/*
 * Input is only collected as it arrives; the digest is computed in one go at the finish.
 */
#include "recording_hash.h"
#include "hash_names.h"

#include <cstring>

namespace qel_test {

std::unique_ptr<qel::Hash>
RecordingHash::clone() const
{
    return std::make_unique<RecordingHash>(*this);
}

void
RecordingHash::add(const void *buf, std::size_t len)
{
    auto p = static_cast<const uint8_t *>(buf);
    fed.insert(fed.end(), p, p + len);
}

void
RecordingHash::finish(uint8_t *out)
{
    // `fed` is kept after finishing, and a null `out` skips the digest.
    if (out) {
        auto d = digest(alg(), fed);
        std::memcpy(out, d.data(), d.size());
    }
}

} // namespace qel_test
