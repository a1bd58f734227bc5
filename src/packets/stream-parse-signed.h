// The signed layer of the message reader: its state, and the pieces that the packet form (one-pass
// and signature packets around the data, or detached signatures) shares with the cleartext form
// (a dash-escaped text followed by an armored block of signatures).
#ifndef QEL_PACKETS_STREAM_PARSE_SIGNED_H
#define QEL_PACKETS_STREAM_PARSE_SIGNED_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "lib/crypto/hash.h"
#include "lib/signature_info.h"
#include "packets/literal_hdr.h"
#include "packets/stream-common.h"
#include "packets/stream-parse.h"
#include "packets/stream-sesskey.h"
#include "packets/stream-sig.h"

// Bytes of the cleartext input looked at per step.
#define PGP_CLEARTEXT_WINDOW 4096
// Blanks inside a long cleartext line held back until it is known whether they trail the line.
// A longer run is taken as data (and logged): nothing the input says makes us hold more.
#define PGP_CLEARTEXT_MAX_HELD_BLANKS 65536
// Text lines longer than this are warned about once: other implementations may cut them.
#define PGP_TEXT_LINE_WARN 19994

typedef struct pgp_source_signed_param_t {
    pgp_processing_ctx_t *handler{};
    pgp_source_t *        readsrc{};
    bool                  detached{};
    bool                  cleartext{};

    /* Cleartext form */
    // The text has ended: the line that starts the signature block was met.
    bool clr_eod{};
    // The next line is the first of the text: no line break is hashed before it.
    bool clr_fline{};
    // Inside a line longer than the window.
    bool clr_mline{};
    // Text ready for the caller, from out_pos on.
    std::vector<uint8_t> out;
    size_t               out_pos{};
    // Blanks that ended the last piece of a long line: dropped when the line ends after them,
    // hashed and handed out when it goes on with something else.
    std::string held_blanks;

    /* Text hashing of packet data */
    bool     long_line_warned{};
    uint64_t text_line_len{};
    uint64_t held_cr{};

    // Enters version 5 signatures' hashes; only an attached message has one.
    pgp_literal_hdr_t literal_hdr{};
    bool              has_literal_hdr{};

    std::vector<pgp_one_pass_sig_t> onepasses;
    // A node list: the records point into it.
    std::list<pgp::pkt::Signature> sigs;
    std::vector<qel::SignatureInfo> siginfos;
    qel::HashList                   hashes;
    // The data in canonical text form (line ends CR LF), for text signatures of packet data.
    qel::HashList text_hashes;
} pgp_source_signed_param_t;

// Reads one signature packet from `readsrc` into a new record; a packet that does not parse is
// consumed and recorded as a parse error (success all the same). `sig`, when given, gets the
// parsed signature or null.
qel_result_t signed_read_single_signature(pgp_source_signed_param_t *param,
                                          pgp_source_t *             readsrc,
                                          pgp::pkt::Signature **     sig = nullptr);

// Adds the hash of a signature or one-pass packet: to `hashes`, and to `text_hashes` as well for
// a text signature of packet data. Throws as qel::Hash::create.
void signed_add_hash(pgp_source_signed_param_t &param, pgp_hash_alg_t halg, pgp_sig_type_t type);

/* Cleartext form, stream-parse-cleartext.cpp */

// Reads the armor line and the header lines up to the empty line that starts the text.
qel_result_t cleartext_parse_headers(pgp_source_t *src);
bool         cleartext_src_read(pgp_source_t *src, void *buf, size_t len, size_t *read);
// One line, or one piece of a long line (`ends` false), without its line ending.
void cleartext_process_line(pgp_source_t *src, const uint8_t *buf, size_t len, bool ends);
// The armored block of signatures after the text.
qel_result_t cleartext_read_signatures(pgp_source_signed_param_t &param);

#endif
