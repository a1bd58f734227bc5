// Packet framing and body getters on hostile input: headers, whole packets (ordinary, partial
// and indeterminate), and the typed getters run over every body read.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/crypto/s2k.h"
#include "lib/logging.h"
#include "packets/stream-common.h"
#include "packets/stream-packet.h"

namespace {

// The value without its leading zero bytes.
std::vector<uint8_t>
magnitude(const pgp::mpi &m)
{
    size_t i = 0;
    while (i < m.size() && !m.data()[i]) {
        i++;
    }
    return std::vector<uint8_t>(m.data() + i, m.data() + m.size());
}

// Runs the getters in an order chosen by the body's own bytes, as record parsers do.
void
parse_body(pgp_packet_body_t &body)
{
    uint8_t sel = 0;
    while (body.left() && body.get(sel)) {
        size_t before = body.left();
        switch (sel % 8) {
        case 0: {
            pgp::mpi m;
            if (body.get(m)) {
                // What was read must be writable again, and read back as the same value.
                pgp_packet_body_t out(PGP_PKT_RESERVED);
                try {
                    out.add(m);
                } catch (...) {
                    std::abort();
                }
                pgp_packet_body_t again(out.data(), out.size());
                pgp::mpi          back;
                if (!again.get(back) || again.left() || magnitude(back) != magnitude(m)) {
                    std::abort();
                }
            }
            break;
        }
        case 1: {
            pgp_curve_t c{};
            body.get(c);
            break;
        }
        case 2: {
            pgp_s2k_t s2k;
            if (body.get(s2k)) {
                // What was read must be writable again.
                pgp_packet_body_t out(PGP_PKT_RESERVED);
                try {
                    out.add(s2k);
                } catch (...) {
                    std::abort();
                }
            }
            break;
        }
        case 3: {
            uint32_t v;
            body.get(v);
            break;
        }
        case 4: {
            std::vector<uint8_t> v;
            body.get(v, sel);
            break;
        }
        case 5:
            body.skip_back(sel);
            // Moving back must not loop forever: step over what was rewound.
            body.skip(std::min<size_t>(body.left(), static_cast<size_t>(sel) + 1));
            break;
        default: {
            uint16_t v;
            body.get(v);
            break;
        }
        }
        if (body.left() > before && sel % 8 != 5) {
            std::abort(); // getters only move forward
        }
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;

    // Walk the input packet by packet with the header and body readers.
    pgp_source_t src{};
    if (init_mem_src(&src, data, size, false)) {
        return 0;
    }
    for (int i = 0; i < 1000 && !src.eof(); i++) {
        pgp_packet_hdr_t hdr;
        if (stream_peek_packet_hdr(src, hdr)) {
            break;
        }
        if (hdr.header_len > PGP_MAX_HEADER_SIZE) {
            std::abort();
        }
        if (hdr.partial || hdr.indeterminate) {
            qel::MemoryDest out;
            uint64_t        start = src.bytes_read;
            if (stream_read_packet(src, &out.dst())) {
                break;
            }
            if (out.writeb() > src.bytes_read - start) {
                std::abort(); // a body can never be longer than what was consumed
            }
            continue;
        }
        pgp_packet_body_t body(PGP_PKT_RESERVED);
        if (body.read(src)) {
            break;
        }
        if (body.size() != hdr.body_len) {
            std::abort();
        }
        parse_body(body);
    }
    src.close();

    // The same input skipped without a sink, and as a marker.
    if (!init_mem_src(&src, data, size, false)) {
        for (int i = 0; i < 1000 && !src.eof(); i++) {
            if (stream_skip_packet(src)) {
                break;
            }
        }
        src.close();
    }
    if (!init_mem_src(&src, data, size, false)) {
        stream_parse_marker(src);
        src.close();
    }

    // And as one body.
    pgp_packet_body_t whole(data, size);
    parse_body(whole);
    return 0;
}
