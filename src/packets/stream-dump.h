// The packet dumper: lists the packets of a byte stream for inspection, in indented text or as a
// JSON array, without keys or passwords and without decrypting anything. One base walks the
// packets (cleartext-signed and armored input, nested compressed data) under limits that keep a
// hostile input from exhausting time and memory; each dumper shows what a packet holds.
#ifndef QEL_PACKETS_STREAM_DUMP_H
#define QEL_PACKETS_STREAM_DUMP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/crypto/mpi.h"
#include "lib/crypto/s2k.h"
#include "lib/id_str_pair.h"
#include "lib/json-utils.h"
#include "lib/signature.h"
#include "lib/types.h"
#include "packets/stream-common.h"
#include "packets/stream-key.h"
#include "packets/stream-packet.h"
#include "packets/stream-parse.h"
#include "packets/stream-sesskey.h"

namespace qel {

// Name tables of the dumpers: they differ from the C interface's tables of the same names,
// hence a namespace of their own.
namespace dump {
extern const id_str_pair packet_tag_map[];
extern const id_str_pair sig_type_map[];
extern const id_str_pair pubkey_alg_map[];
extern const id_str_pair symm_alg_map[];
extern const id_str_pair hash_alg_map[];
extern const id_str_pair aead_alg_map[];
extern const id_str_pair z_alg_map[];
extern const id_str_pair key_type_map[];
extern const id_str_pair revoc_reason_map[];
extern const id_str_pair sig_subpkt_type_map[];
} // namespace dump

// Name of `id` in `map`, "Unknown" when no row holds it.
const char *dump_name(const id_str_pair map[], int id);

// Limits of one dump.
constexpr uint64_t DUMP_MAX_LAYERS = 32;
constexpr uint64_t DUMP_MAX_PACKETS = 32768;
constexpr uint64_t DUMP_MAX_STREAM_PACKETS = 16;
constexpr uint64_t DUMP_MAX_FAILURES = 64;
constexpr uint64_t DUMP_BUDGET_BYTES = 0x10000000;
// Literal data is read and dropped in pieces of this size.
constexpr size_t DUMP_LITERAL_PIECE = 16384;
// Raw views show at most this many body bytes.
constexpr size_t DUMP_RAW_TEXT_MAX = 1024;
constexpr size_t DUMP_RAW_JSON_MAX = 2048;

// Decompressed bytes that may still be read in the whole dump; shared by a dumper and every child
// dumper made from it.
struct DumpBudget {
    uint64_t left = DUMP_BUDGET_BYTES;
    bool     exhausted = false;
};

// A source that reads through `wrapped` while the budget lasts: the first read past it logs
// once, sets `exhausted` and fails, as does every read after it. Closing it leaves `wrapped`
// open.
bool init_dump_limited_src(pgp_source_t *src,
                           pgp_source_t *wrapped,
                           std::shared_ptr<DumpBudget> budget);
bool dump_limited_src_read(pgp_source_t *src, void *buf, size_t len, size_t *read);
void dump_limited_src_close(pgp_source_t *src);

class DumpContext {
  public:
    bool     dump_mpi{};
    bool     dump_packets{};
    bool     dump_grips{};
    uint64_t layers{};
    uint64_t stream_packets{};
    uint64_t failures{};
    uint64_t packets{};

  protected:
    std::shared_ptr<DumpBudget> budget;
    pgp_source_t &              src;

  public:
    explicit DumpContext(pgp_source_t &src);
    DumpContext(const DumpContext &) = delete;
    DumpContext &operator=(const DumpContext &) = delete;

    // Walks one packet sequence of `src`.
    virtual qel_result_t dump_raw_packets() = 0;
    virtual ~DumpContext();
    // Entry point; `nested` skips the detection of cleartext-signed and armored input (for
    // decompressed contents). Callers pass false.
    virtual qel_result_t dump(bool nested) = 0;

    // Consumes a cleartext-signed text up to and including the line feed after the signature's
    // armor line "-----BEGIN PGP SIGNATURE-----"; false when there is none.
    bool skip_cleartext();
    // Consumes an AEAD encrypted data packet (tag 20), keeping at most its first 64 body bytes,
    // and reads its header from them.
    bool get_aead_hdr(pgp_aead_hdr_t &hdr);

    const std::shared_ptr<DumpBudget> &shared_budget() const { return budget; }

  protected:
    // A child dumper starts from its parent: the three options, the four counters and the
    // budget.
    void copy_params(const DumpContext &from);
    // The parent takes back what a child counted.
    void take_counts(const DumpContext &child, bool with_layers);
    // The walk of one packet sequence that both dumpers share; `show` gives what each shows.
    template <class Show> qel_result_t walk_packets(Show &show);
};

// The text dumper: indented lines into a destination, four spaces per level.
class DumpContextDst : public DumpContext {
  private:
    pgp_dest_t dst;

  public:
    // Throws qel::qel_exception(QEL_ERROR_OUT_OF_MEMORY) after "failed to init indent dest" when
    // the indenting destination cannot be made. `target` stays the caller's.
    DumpContextDst(pgp_source_t &src, pgp_dest_t &target);

    qel_result_t dump_raw_packets() override;
    ~DumpContextDst() override;
    qel_result_t dump(bool nested) override;

    // The indenting destination every line of this dumper goes through.
    pgp_dest_t &out() { return dst; }
    void        indent_in();
    void        indent_out();

    // Per-packet output; each consumes its whole packet.
    qel_result_t dump_pk_session_key();
    qel_result_t dump_sk_session_key();
    qel_result_t dump_one_pass();
    qel_result_t dump_key();
    void         dump_key_material(const pgp::KeyMaterial *material);
    qel_result_t dump_compressed();
    qel_result_t dump_encrypted(int tag);
    qel_result_t dump_aead_encrypted();
    qel_result_t dump_marker();
    qel_result_t dump_literal();
    qel_result_t dump_userid();
    qel_result_t dump_skipped(int tag);
    qel_result_t dump_signature();
    void         dump_signature_pkt(const pgp::pkt::Signature &sig);
    void         dump_signature_subpackets(const pgp::pkt::Signature &sig, bool hashed);
    void         dump_signature_subpacket(const pgp::pkt::sigsub::Raw &subpkt);
};

// The indenting destination of a text dumper: writes into `target`, starting every line with
// four spaces per level.
struct IndentState {
    int32_t     level;
    bool        at_line_start;
    pgp_dest_t *target;
};
bool         init_indent_dest(pgp_dest_t &dst, pgp_dest_t *target);
qel_result_t indent_dst_write(pgp_dest_t *dst, const void *buf, size_t len);
void         indent_dst_close(pgp_dest_t *dst, bool discard);
void         indent_dest_increase(pgp_dest_t &dst);
void         indent_dest_decrease(pgp_dest_t &dst);

// Print helpers of the text dump.
char *vsnprinthex(char *str, size_t slen, const uint8_t *buf, size_t buflen);
void  dst_print_hex(pgp_dest_t *dst, const char *name, const uint8_t *data, size_t len, bool bytes);
void  dst_print_keyid(pgp_dest_t *dst, const char *name, const pgp::KeyID &keyid);
void  dst_print_mpi(pgp_dest_t *dst, const char *name, const pgp::mpi &mpi, bool dumpbin);
void  dst_print_vec(pgp_dest_t *dst, const char *name, const std::vector<uint8_t> &data, bool dumpbin);
void  dst_print_time(pgp_dest_t *dst, const char *name, uint32_t time);
void  dst_print_s2k(pgp_dest_t *dst, const pgp_s2k_t &s2k);
void  dst_print_algs(pgp_dest_t *dst, const char *name, const std::vector<uint8_t> &algs,
                     const id_str_pair map[]);
void  dst_hexdump(pgp_dest_t *dst, const uint8_t *src, size_t length);
// Text taken from a packet, with control characters escaped so that it cannot drive a terminal.
void dst_print_text(pgp_dest_t *dst, const uint8_t *data, size_t len);

// The JSON dumper: one object per packet in the array that `json` receives.
class DumpContextJson : public DumpContext {
  private:
    json::Value *json;

  public:
    DumpContextJson(pgp_source_t &src, json::Value *json);

    qel_result_t dump_raw_packets() override;
    ~DumpContextJson() override;
    qel_result_t dump(bool nested) override;

    // The packet's "header" object; false when the header cannot be read (`ret` says why).
    bool dump_pkt_hdr(pgp_packet_hdr_t &hdr, json::Value &pkt, qel_result_t &ret);

    // Per-packet members added to `pkt`; each consumes its whole packet.
    qel_result_t dump_pk_session_key(json::Value &pkt);
    qel_result_t dump_sk_session_key(json::Value &pkt);
    qel_result_t dump_one_pass(json::Value &pkt);
    qel_result_t dump_key(json::Value &pkt);
    bool         dump_key_material(json::Value &material, const pgp::KeyMaterial *key);
    qel_result_t dump_compressed(json::Value &pkt);
    qel_result_t dump_encrypted(json::Value &pkt, int tag);
    qel_result_t dump_marker(json::Value &pkt);
    qel_result_t dump_literal(json::Value &pkt);
    qel_result_t dump_user_id(json::Value &pkt);
    qel_result_t dump_signature(json::Value &pkt);
    qel_result_t dump_signature_pkt(const pgp::pkt::Signature &sig, json::Value &pkt);
    json::Value  dump_signature_subpackets(const pgp::pkt::Signature &sig);
    bool         dump_signature_subpacket(const pgp::pkt::sigsub::Raw &subpkt, json::Value &obj);
};

// JSON object builders: a number with its ".str" partner, an MPI's ".bits" (and ".raw" with
// `dumpbin`), the S2K object, an algorithm preference array with its ".str" partner.
bool obj_add_intstr_json(json::Value &obj, const char *name, int val, const id_str_pair map[]);
bool obj_add_mpi_json(json::Value &obj, const char *name, const pgp::mpi &mpi, bool dumpbin);
bool obj_add_s2k_json(json::Value &obj, const pgp_s2k_t &s2k);
bool subpacket_obj_add_algs(json::Value &obj, const char *name, const std::vector<uint8_t> &algs,
                            const id_str_pair map[]);

} // namespace qel

#endif
