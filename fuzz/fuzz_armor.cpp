// Armor detection and dearmoring of hostile input, and the writer/reader round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"
#include "packets/stream-common.h"

namespace {

// Reads a source to its end; the decoded text can never be longer than the input.
void
drain(pgp_source_t &src, size_t limit)
{
    uint8_t buf[4096];
    size_t  total = 0;
    size_t  read = 0;
    // A failed read ends the loop just as the end of data does, so a caller that must tell them
    // apart has to ask the source for its error.
    while (src.read(buf, sizeof(buf), &read) && read) {
        total += read;
        if (total > limit) {
            std::abort();
        }
    }
}

// Runs the format probes one after another on a single source, so each probe also depends on the
// earlier ones having left the read position at the start.
void
detect(const uint8_t *data, size_t size)
{
    pgp_source_t src{};
    if (init_mem_src(&src, data, size, false)) {
        return;
    }
    src.is_armored();
    src.is_cleartext();
    src.is_base64();
    qel_armor_guess_type(&src);
    qel_armored_get_type(&src);
    size_t hdrlen = 0;
    peek_armor_header(&src, &hdrlen, true);
    if (src.bytes_read) {
        std::abort(); // detection must not consume
    }
    src.close();
}

void
read_wrapped(const uint8_t *data, size_t size)
{
    pgp_source_t base{};
    if (init_mem_src(&base, data, size, false)) {
        return;
    }
    try {
        // The source is scoped to the try block, so it is destroyed before the base it reads from
        // is closed, whether or not something throws.
        qel::ArmoredSource src(base, qel::ArmoredSource::AllowBinary |
                                         qel::ArmoredSource::AllowBase64 |
                                         qel::ArmoredSource::AllowMultiple);
        // Each block consumes at least its BEGIN line, so this bound is never what stops it.
        for (size_t blocks = 0; blocks <= size / 20 + 1 && !src.src().error(); blocks++) {
            if (src.src().eof()) {
                if (!src.multiple()) {
                    break;
                }
                src.restart();
                // A restart can find nothing after the last block, so the end is tested again
                // before draining. The size limit applies to each block separately, as drain
                // counts from zero on every call.
                if (src.src().eof()) {
                    break;
                }
            }
            drain(src.src(), size);
        }
    } catch (const qel::qel_exception &) {
    }
    base.close();
}

void
read_bare(const uint8_t *data, size_t size)
{
    pgp_source_t base{};
    if (init_mem_src(&base, data, size, false)) {
        return;
    }
    pgp_source_t src{};
    // The last argument is the flag that round_trip sets for base64 text. Only a source that
    // opened is drained and closed, while the base is closed either way.
    if (!init_armored_src(&src, &base, true)) {
        drain(src, size);
        src.close();
    }
    base.close();
}

void
round_trip(const uint8_t *data, size_t size)
{
    pgp_source_t in{};
    if (init_mem_src(&in, data, size, false)) {
        return;
    }
    // The first byte doubles as the type selector: 0x10 gives 16 % 7 = 2. Empty input has no such
    // byte and takes a fixed type.
    pgp_armored_msg_t type = size ? static_cast<pgp_armored_msg_t>(data[0] % 7) : PGP_ARMORED_MESSAGE;
    qel::MemoryDest   armored;
    if (qel_armor_source(&in, &armored.dst(), type)) {
        std::abort();
    }
    in.close();
    std::vector<uint8_t> text = armored.to_vector();

    pgp_source_t tsrc{};
    if (init_mem_src(&tsrc, text.data(), text.size(), false)) {
        return;
    }
    pgp_source_t dec{};
    if (init_armored_src(&dec, &tsrc, type == PGP_ARMORED_BASE64)) {
        std::abort();
    }
    // One byte more than the input, so that surplus output shows: for 10 input bytes an over-long
    // decode brings got to 11, where a 10-byte buffer would hide it.
    std::vector<uint8_t> back(size + 1);
    size_t               got = 0;
    size_t               read = 0;
    while (got < back.size() && dec.read(back.data() + got, back.size() - got, &read) && read) {
        got += read;
    }
    if (dec.error() || got != size || (size && std::memcmp(back.data(), data, size))) {
        std::abort();
    }
    dec.close();
    tsrc.close();
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    detect(data, size);
    read_wrapped(data, size);
    read_bare(data, size);
    round_trip(data, size);
    return 0;
}
