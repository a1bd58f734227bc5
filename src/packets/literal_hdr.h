// The header of a literal data packet: what the message layers read and write, and what
// version 5 document signatures hash.
#ifndef QEL_PACKETS_LITERAL_HDR_H
#define QEL_PACKETS_LITERAL_HDR_H

#include <cstdint>

typedef struct pgp_literal_hdr_t {
    // 'b' binary, 't' text, 'u' UTF-8 text, ...
    uint8_t format{};
    // At most 255 bytes, followed by a zero byte.
    char    fname[256]{};
    uint8_t fname_len{};
    // Modification time, seconds since 1970.
    uint32_t timestamp{};
} pgp_literal_hdr_t;

#endif
