// Helpers of the message writer tests: the tests' own reading of streamed packets (partial body
// lengths split into their parts, independent of the library's reader) and layer stacks set up
// by hand over a memory sink.
#ifndef QEL_TESTS_PACKETS_STREAM_WRITE_UTIL_H
#define QEL_TESTS_PACKETS_STREAM_WRITE_UTIL_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "packets/stream-write.h"
#include "support/gnupg_home.h"

namespace stream_write_test {

using qel_test::bytes;

// One part of a packet body: a partial part (its length is a power of two given by the octet)
// or the definite final one.
struct BodyPart {
    size_t len;
    bool   partial;
    size_t octets; // length octets in front of it
};

// One new-format packet as framed on the wire.
struct Streamed {
    int                   tag = -1;
    std::vector<BodyPart> parts;
    bytes                 body;     // the parts joined
    bool                  complete; // a definite final part was seen
    size_t                size;     // bytes of the packet, header included
};

// Reads one new-format packet at `pos` of `data`. A part longer than what is left throws.
inline Streamed
read_streamed(const bytes &data, size_t pos = 0)
{
    Streamed out{};
    size_t   start = pos;
    auto     at = [&](size_t i) -> uint8_t {
        if (i >= data.size()) {
            throw std::out_of_range("packet cut short");
        }
        return data[i];
    };
    uint8_t first = at(pos++);
    if ((first & 0xC0) != 0xC0) {
        throw std::runtime_error("not a new-format packet header");
    }
    out.tag = first & 0x3F;
    out.complete = false;
    while (pos < data.size()) {
        uint8_t  o = at(pos);
        BodyPart part{};
        if (o < 192) {
            part = {o, false, 1};
        } else if (o < 224) {
            part = {static_cast<size_t>(((o - 192) << 8) + at(pos + 1) + 192), false, 2};
        } else if (o == 255) {
            part = {(static_cast<size_t>(at(pos + 1)) << 24) | (at(pos + 2) << 16) |
                      (at(pos + 3) << 8) | at(pos + 4),
                    false, 5};
        } else {
            part = {static_cast<size_t>(1) << (o & 0x1F), true, 1};
        }
        pos += part.octets;
        if (part.len > data.size() - pos) {
            throw std::out_of_range("part longer than the data");
        }
        out.body.insert(out.body.end(), data.begin() + pos, data.begin() + pos + part.len);
        pos += part.len;
        out.parts.push_back(part);
        if (!part.partial) {
            out.complete = true;
            break;
        }
    }
    out.size = pos - start;
    return out;
}

// The literal data packet body split into its fields.
struct Literal {
    uint8_t     format;
    std::string name;
    uint32_t    mtime;
    bytes       data;
};

inline Literal
split_literal(const bytes &body)
{
    if (body.size() < 6 || body.size() < 6u + body[1]) {
        throw std::out_of_range("literal body too short");
    }
    Literal lit{};
    lit.format = body[0];
    size_t nlen = body[1];
    lit.name.assign(body.begin() + 2, body.begin() + 2 + nlen);
    size_t t = 2 + nlen;
    lit.mtime = (static_cast<uint32_t>(body[t]) << 24) | (body[t + 1] << 16) | (body[t + 2] << 8) |
                body[t + 3];
    lit.data.assign(body.begin() + t + 4, body.end());
    return lit;
}

} // namespace stream_write_test

#endif
