// Session-key and one-pass signature packets on hostile input: every packet of the input is
// parsed by the record of its tag (and by the other two), and whatever parses must write back
// into a packet that parses to the same bytes again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lib/enc_material.h"
#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-common.h"
#include "packets/stream-packet.h"
#include "packets/stream-sesskey.h"

namespace {

template <typename T>
std::vector<uint8_t>
write_rec(const T &rec)
{
    qel::MemoryDest dst;
    rec.write(dst.dst());
    if (dst.werr()) {
        std::abort();
    }
    return dst.to_vector();
}

// Parsed once, written, parsed again and written again: both writes must agree.
template <typename T>
void
round_trip(const T &rec)
{
    std::vector<uint8_t> first = write_rec(rec);
    T                    again;
    pgp_source_t         src{};
    if (init_mem_src(&src, first.data(), first.size(), false)) {
        return;
    }
    qel_result_t res = again.parse(src);
    src.close();
    if (res || (write_rec(again) != first)) {
        std::abort();
    }
}

void
check_pk(const pgp_pk_sesskey_t &pkesk)
{
    round_trip(pkesk);
    auto mat = pkesk.parse_material();
    if (!mat) {
        std::abort(); // parse() succeeds only when the material parses
    }
    pgp_pk_sesskey_t copy = pkesk;
    try {
        copy.write_material(*mat);
    } catch (const qel::qel_exception &) {
        // Values read from a packet always have a wire form.
        std::abort();
    }
    // Not required to read back: an MPI whose stated bits run over zero bytes reads, but its
    // normalised form (no bits) is one the reader refuses.
    (void) copy.parse_material();
}

void
check_sk(const pgp_sk_sesskey_t &skesk)
{
    if (skesk.s2k.specifier == PGP_S2KS_EXPERIMENTAL) {
        // Read but never written: the writer must refuse it with its code.
        try {
            write_rec(skesk);
        } catch (const qel::qel_exception &e) {
            if (e.code() != QEL_ERROR_BAD_PARAMETERS) {
                std::abort();
            }
            return;
        }
        std::abort();
    }
    if ((skesk.enckeylen > sizeof(skesk.enckey)) || (skesk.ivlen > sizeof(skesk.iv))) {
        std::abort();
    }
    round_trip(skesk);
}

// Tries all three parsers on the packet at the current position; returns false at the end.
bool
parse_next(const uint8_t *data, size_t size, size_t &offset)
{
    pgp_source_t src{};
    if (init_mem_src(&src, data + offset, size - offset, false)) {
        return false;
    }
    int tag = stream_pkt_type(src);
    src.close();
    if (tag <= 0) {
        return false;
    }

    size_t consumed = 0;
    for (int kind = 0; kind < 3; kind++) {
        if (init_mem_src(&src, data + offset, size - offset, false)) {
            return false;
        }
        qel_result_t res = QEL_SUCCESS;
        if (kind == 0) {
            pgp_pk_sesskey_t pkesk;
            if (!(res = pkesk.parse(src))) {
                check_pk(pkesk);
            }
        } else if (kind == 1) {
            pgp_sk_sesskey_t skesk;
            if (!(res = skesk.parse(src))) {
                check_sk(skesk);
            }
        } else {
            pgp_one_pass_sig_t ops;
            if (!(res = ops.parse(src))) {
                round_trip(ops);
            }
        }
        if (!res) {
            consumed = src.bytes_read;
        }
        src.close();
    }
    if (!consumed) {
        // Not one of ours: step over it with the framing, if it can.
        if (init_mem_src(&src, data + offset, size - offset, false)) {
            return false;
        }
        qel_result_t res = stream_skip_packet(src);
        consumed = src.bytes_read;
        src.close();
        if (res) {
            return false;
        }
    }
    if (!consumed) {
        return false;
    }
    offset += consumed;
    return offset < size;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    size_t       offset = 0;
    for (int i = 0; i < 64 && parse_next(data, size, offset); i++) {
    }
    return 0;
}
