// The records behind the C interface's inputs and outputs, and the one helper on inputs that key
// import uses without exporting it. Internal: the public header only names the records.
#ifndef QEL_LIB_FFI_IO_H
#define QEL_LIB_FFI_IO_H

#include <string>

#include "lib/id_str_pair.h"
#include "packets/stream-common.h"
#include "qel/qel.h"

// An input: allocated with new by its constructor, freed by qel_input_destroy.
struct qel_input_st {
    // What every reader pulls from. A callback input's source has this record as its `param`;
    // a source moved into another record must be pointed at that one (ffi_input_adopt_source).
    pgp_source_t source;
    // The path of an input made from a directory (its source then fails every read); else
    // empty. Key loading reads the directory itself.
    std::string directory_path;
    // The application's reader and closer of a callback input; else null.
    qel_input_reader_t reader = nullptr;
    qel_input_closer_t closer = nullptr;
    // The application context of a callback input. While `source` is a dearmoring layer made by
    // qel_input_dearmor_if_needed: the record (qel_input_st *) that holds the source beneath it.
    void *callback_ctx = nullptr;
};

// An output: allocated with new by its constructor, freed by qel_output_destroy.
struct qel_output_st {
    // What every writer pushes into, with its 32 KiB write cache.
    pgp_dest_t dest;
    // malloc()ed path of an output made for an existing directory (its sink drops every write);
    // else null. Key saving writes files into the directory itself.
    char *directory_path = nullptr;
    // The application's writer and closer of a callback output; else null.
    qel_output_writer_t writer = nullptr;
    qel_output_closer_t closer = nullptr;
    // The application context of a callback output; for an armor output the base output
    // (qel_output_st *) that it writes into.
    void *callback_ctx = nullptr;
    // Whether what was written survives qel_output_destroy: set by every call that produces
    // into the output, to whether it succeeded. False at creation.
    bool keep = false;
};

// Armor kinds by name, looked up without regard to case: 1 "message", 2 "public key",
// 3 "secret key", 4 "signature", 5 "cleartext".
extern const id_str_pair armor_type_map[];

// Makes `input->source` the record's own after it was moved in from another record: a callback
// source then reads and closes through this record.
void ffi_input_adopt_source(qel_input_st *input);

// Prepares an input that may hold several armored blocks one after another for reading the next
// one, by stacking a dearmoring layer over its source (with `noheaders`: bare base64 without
// armor lines) or, after the end of an earlier block, by removing the old layer first.
// QEL_SUCCESS: ready (unarmored data of a fresh input is left as it is); QEL_ERROR_EOF: no data
// left; QEL_ERROR_BAD_FORMAT: unarmored data after an armored block, or a bad armor header;
// QEL_ERROR_BAD_PARAMETERS: a directory input; QEL_ERROR_FILE_READ: the current layer failed.
qel_result_t qel_input_dearmor_if_needed(qel_input_t input, bool noheaders = false);

#endif
