// The signature packet (tag 2) of versions 2 to 5: the bytes that enter the signature hash as
// they were read or built, the encoded signature values, the subpacket list with accessors for
// the subpackets the library uses, and the signature ID.
#ifndef QEL_PACKETS_STREAM_SIG_H
#define QEL_PACKETS_STREAM_SIG_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/fingerprint.h"
#include "lib/sig_material.h"
#include "lib/sig_subpacket.h"
#include "lib/types.h"
#include "packets/stream-common.h"
#include "qel/qel.h"

struct pgp_packet_body_t;
struct pgp_one_pass_sig_t;

namespace qel {
class Key;
}

#define PGP_SIG_ID_SIZE 20
// What a signature may hold, as the reader accepts it and so as the writer builds it: at most
// this many subpackets, both areas together ...
#define PGP_MAX_SIG_SUBPKTS 64
// ... and per area at most this many bytes, which its 16-bit length can state.
#define PGP_MAX_SIG_AREA_SIZE 0xFFFF

namespace pgp {

// SHA-1 (collision-detecting) of a signature's hashed data followed by its material.
using SigID = std::array<uint8_t, PGP_SIG_ID_SIZE>;

namespace pkt {

class Signature {
  public:
    pgp_sig_type_t   type{};
    pgp_version_t    version{};
    pgp_pubkey_alg_t palg{};
    pgp_hash_alg_t   halg{};
    // Left 16 bits of the signed digest, as stored.
    std::array<uint8_t, 2> lbits{};
    // What enters the hash ahead of the trailer. Versions 4 and 5: version, type, palg, halg,
    // 16-bit hashed-area length and the area; versions 2 and 3: type and creation time. Kept as
    // read: changes to hashed subpackets show here only after fill_hashed_data().
    std::vector<uint8_t> hashed_data;
    // The algorithm-specific values as they follow lbits in the packet.
    std::vector<uint8_t> material_buf;
    // Versions 2 and 3 only.
    uint32_t   creation_time{};
    pgp::KeyID signer{};
    // Versions 4 and 5: hashed subpackets first, then unhashed ones, in packet order.
    sigsub::List subpkts;

    // Index that find_subpkt() gives when nothing matches.
    static constexpr size_t npos = static_cast<size_t>(-1);

    /* Parsing and writing */

    // Reads the next packet, which must have tag 2, and parses it.
    qel_result_t parse(pgp_source_t &src);
    // QEL_SUCCESS or QEL_ERROR_BAD_FORMAT.
    qel_result_t parse(pgp_packet_body_t &pkt);
    // As parse(pkt) for a signature at nesting level `depth` (embedded signatures).
    qel_result_t parse(pgp_packet_body_t &pkt, unsigned depth);

    // Values of palg/halg read from material_buf; null when the algorithm is unknown, the values
    // do not parse or bytes remain after them.
    std::unique_ptr<pgp::SigMaterial> parse_material() const;
    // material_buf becomes the encoding of `material`.
    void write_material(const pgp::SigMaterial &material);

    // The packet, with a new-format header when `hdr` is set. Throws qel::qel_exception
    // (QEL_ERROR_BAD_PARAMETERS) for a version outside 2..5.
    void                 write(pgp_dest_t &dst, bool hdr = true) const;
    std::vector<uint8_t> write(bool hdr = true) const;
    // The packet with a new-format header into `out` (replacing what it held), which keeps its
    // storage kind.
    void write(qel::maybe_secure_bytes &out) const;

    // Rebuilds hashed_data from the fields and the hashed subpackets. Throws
    // qel::qel_exception(QEL_ERROR_BAD_PARAMETERS) for a version outside 2..5, a hashed area
    // over PGP_MAX_SIG_AREA_SIZE bytes or more than PGP_MAX_SIG_SUBPKTS subpackets (write()
    // refuses the same for either area).
    void fill_hashed_data();

    pgp::SigID get_id() const;

    /* Subpacket access; nothing is found below version 4 */

    // Index of the match after skipping `skip` earlier matches, or npos. With `hashed` set only
    // hashed subpackets count.
    size_t find_subpkt(uint8_t type, bool hashed = true, size_t skip = 0) const;
    size_t find_subpkt(sigsub::Type type, bool hashed = true, size_t skip = 0) const;
    sigsub::Raw *      get_subpkt(sigsub::Type type, bool hashed = true);
    const sigsub::Raw *get_subpkt(sigsub::Type type, bool hashed = true) const;
    bool               has_subpkt(uint8_t type, bool hashed = true) const;
    // Serializes `sub` and stores it: with `replace`, in place of the first subpacket of its raw
    // type (among hashed ones when `sub` is hashed, among all otherwise), else at the end.
    // Throws std::invalid_argument("version") below version 4, and
    // qel::qel_exception(QEL_ERROR_BAD_PARAMETERS), leaving the list as it was, when the
    // signature would no longer parse: more than PGP_MAX_SIG_SUBPKTS subpackets or an area over
    // PGP_MAX_SIG_AREA_SIZE bytes. Every typed setter below goes through here.
    void add_subpkt(std::unique_ptr<sigsub::Raw> &&sub, bool replace = true);
    // An index at or past the end does nothing.
    void remove_subpkt(size_t idx);

    /* Typed accessors: getters read the first hashed subpacket of their type; setters add a
     * hashed, non-critical one (replacing the first of its type) unless noted. */

    // Versions 2 and 3 use creation_time.
    uint32_t creation() const;
    void     set_creation(uint32_t ctime);
    // Signature lifetime in seconds.
    uint32_t expiration() const;
    void     set_expiration(uint32_t etime);
    // Key lifetime in seconds.
    uint32_t key_expiration() const;
    void     set_key_expiration(uint32_t etime);
    uint8_t  key_flags() const;
    void     set_key_flags(uint8_t flags);
    bool     primary_uid() const;
    void     set_primary_uid(bool primary);

    // Preference list of type 11, 21, 22 or 34. An empty list removes the subpacket instead
    // (the first hashed one of the type, else the first one of either kind); a type that is not
    // a preference list does nothing.
    std::vector<uint8_t> preferred(sigsub::Type type) const;
    void                 set_preferred(const std::vector<uint8_t> &algs, sigsub::Type type);
    std::vector<uint8_t> preferred_symm_algs() const;
    void                 set_preferred_symm_algs(const std::vector<uint8_t> &algs);
    std::vector<uint8_t> preferred_hash_algs() const;
    void                 set_preferred_hash_algs(const std::vector<uint8_t> &algs);
    std::vector<uint8_t> preferred_z_algs() const;
    void                 set_preferred_z_algs(const std::vector<uint8_t> &algs);

    uint8_t key_server_prefs() const;
    void    set_key_server_prefs(uint8_t prefs);
    // An empty text removes the subpacket as an empty preference list does.
    std::string key_server() const;
    void        set_key_server(const std::string &uri);

    uint8_t trust_level() const;
    uint8_t trust_amount() const;
    void    set_trust(uint8_t level, uint8_t amount);

    uint8_t     revocation_code() const;
    std::string revocation_reason() const;
    bool        has_revocation_reason() const;
    void        set_revocation_reason(pgp_revocation_type_t code, const std::string &reason);

    // Only the low 8 bits are stored.
    uint8_t key_get_features() const;
    void    set_key_features(uint32_t features);

    bool             has_revoker() const;
    pgp::Fingerprint revoker() const;
    // Class 0x80, or 0xC0 when sensitive, with the revoker key's algorithm and fingerprint.
    void set_revoker(pgp_pubkey_alg_t alg, const pgp::Fingerprint &fp, bool sensitive = false);
    // Takes qel::Key::alg() and qel::Key::fp(). Defined with the key record, which forwards to
    // the overload above.
    void set_revoker(const qel::Key &revoker, bool sensitive = false);

    // Unhashed; replaces the first embedded signature of either kind.
    void set_embedded_sig(const Signature &esig);

    bool       has_keyid() const;
    pgp::KeyID keyid() const;
    // Versions 2 and 3 write signer; later versions an unhashed issuer key ID that replaces the
    // first one of either kind.
    void set_keyid(const pgp::KeyID &id);

    // The hashed issuer fingerprint has the size of the signature's version (20 or 32 bytes).
    bool             has_keyfp() const;
    // That subpacket when has_keyfp() holds, else null: one look instead of two.
    const sigsub::IssuerFingerprint *issuer_fp() const;
    // Of the first hashed issuer fingerprint, whatever its size; empty without one.
    pgp::Fingerprint keyfp() const;
    void             set_keyfp(const pgp::Fingerprint &fp);

    // Whether this is the signature that `onepass` announced.
    bool matches_onepass(const pgp_one_pass_sig_t &onepass) const;

  private:
    // The packet body as write() puts it out, into an empty `pktbody`.
    void build_body(pgp_packet_body_t &pktbody) const;
    bool parse_subpackets(const uint8_t *buf, size_t len, bool hashed, unsigned depth);
    // Removes the first hashed subpacket of the raw type, else the first of either kind.
    void remove_first(uint8_t type);
    // Throws as add_subpkt() documents unless the list, with `sub` in place of the subpacket at
    // `replaced` (or appended when that is npos), stays within what parse() accepts.
    void check_room(const sigsub::Raw &sub, size_t replaced) const;
    template <typename T> const T *get_typed(sigsub::Type type) const;
};

} // namespace pkt
} // namespace pgp

// Reads every signature packet of `src` (binary, or one or more armored blocks) into `sigs`.
// Text after the last armored block is ignored. On failure `sigs` is emptied and the code
// returned; an armored block that cannot be set up throws qel::qel_exception, `sigs` emptied.
qel_result_t process_pgp_signatures(pgp_source_t &src, std::vector<pgp::pkt::Signature> &sigs);

#endif
