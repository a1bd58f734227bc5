// The file operations of the message program, run once per input.
#ifndef QEL_CLI_QEL_OPS_H
#define QEL_CLI_QEL_OPS_H

#include <string>
#include <vector>

#include "fficli.h"

bool cli_qel_protect_file(cli_qel_t *qel);
bool cli_qel_process_file(cli_qel_t *qel);
bool cli_qel_armor_file(cli_qel_t *qel);
bool cli_qel_dearmor_file(cli_qel_t *qel);
bool cli_qel_dump_file(cli_qel_t *qel);

// The notice for a hidden recipient that was not tried.
void cli_qel_inform_of_hidden_recipient(qel_op_verify_t op);
// The report of verified signatures (never an empty list) and its summary.
void cli_qel_print_signatures(cli_qel_t *qel, const std::vector<qel_op_verify_signature_t> &sigs);

// The path ends with exactly these bytes.
bool        has_extension(const std::string &path, const std::string &ext);
// Everything from the last "." on removed, when there is one.
std::string strip_extension(const std::string &path);
// The part after the last "/" or "\".
std::string extract_filename(const std::string &path);

#endif
