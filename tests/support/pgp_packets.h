// A small OpenPGP packet reader and writer of the tests' own, independent of the library: enough
// to take apart what gpg writes (keys, signatures, encrypted messages) and to build what gpg is
// given to read, so that interoperability tests check the library's primitives against gpg.
#ifndef QEL_TESTS_SUPPORT_PGP_PACKETS_H
#define QEL_TESTS_SUPPORT_PGP_PACKETS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "lib/crypto/mem.h"
#include "lib/crypto/mpi.h"
#include "lib/types.h"
#include "support/gnupg_home.h"

namespace qel_test {

struct Packet {
    int   tag;
    bytes body;
    bool  operator==(const Packet &) const = default;
};
// Names the tag and the first body bytes in test messages.
void PrintTo(const Packet &p, std::ostream *os);

// What read_packets does with a length that is not definite.
enum class Framing {
    definite,           // a partial or indeterminate length fails the test and ends the reading
    stop_at_indefinite, // reading ends quietly at the first partial or indeterminate length
    any,                // partial lengths are joined; an old indeterminate length runs to the end
};

// Splits a packet stream. Anything that is not a packet header, and a packet longer than what is
// left, fail the test and end the reading; a header cut short throws std::out_of_range.
std::vector<Packet> read_packets(const bytes &data, Framing framing = Framing::definite);
// The key packets (public or secret, primary or subkey) of an export, in their order.
std::vector<Packet> key_packets(const bytes &exported);

// A new-format packet with a five-byte length.
bytes packet(int tag, const bytes &body);
// The length octets of a new-format packet header (or of a signature subpacket) in their
// shortest form; `len` must fit in 32 bits.
bytes new_length(std::size_t len);
// A new-format packet with its length in the shortest form.
bytes new_packet(int tag, const bytes &body);

// Reads the fields of a packet body; reading past its end throws std::out_of_range.
class Reader {
  public:
    explicit Reader(const bytes &b, std::size_t pos = 0) : b_(b), pos_(pos) {}
    uint8_t     byte() { return b_.at(pos_++); }
    bytes       take(std::size_t n);
    std::size_t u16();
    pgp::mpi    mpi();
    std::size_t pos() const { return pos_; }

  private:
    const bytes &b_;
    std::size_t  pos_;
};

// Appends `m` as an OpenPGP MPI: the bit count, then the value without leading zero bytes.
void put_mpi(bytes &out, const pgp::mpi &m);

// The key id of a version 4 fingerprint: its last eight bytes.
bytes key_id(const bytes &fp);
// The version 4 fingerprint of a key packet whose public part is the first `pub_len` bytes of
// `body`: SHA-1 over 0x99, the two-byte length and those bytes.
bytes v4_fingerprint(const bytes &body, std::size_t pub_len);

// Digest, by the Botan hash `hash` ("SHA-256" or its OpenPGP id), of a version 4 binary document
// signature over `data`; `sig_start` holds the packet body from the version byte to the end of
// the hashed subpackets.
qel::secure_bytes sig_digest(const std::string &hash, const bytes &data, const bytes &sig_start);
qel::secure_bytes sig_digest(pgp_hash_alg_t hash, const bytes &data, const bytes &sig_start);
// The start of a version 4 binary document signature of the key with fingerprint `fp`: from the
// version byte to the end of the hashed subpackets, which are the creation time `created` and
// the issuer fingerprint.
bytes v4_sig_start(uint8_t pk_alg, uint8_t hash_alg, uint32_t created, const bytes &fp);
// The whole signature packet: `start`, the issuer key id as the one unhashed subpacket, the
// first two bytes of `digest` and then `values` as MPIs.
bytes v4_sig_packet(const bytes &                   start,
                    const bytes &                   fp,
                    const qel::secure_bytes &       digest,
                    std::initializer_list<pgp::mpi> values);

// The parts of a version 4 signature packet body before its values.
struct V4SigHead {
    uint8_t     version = 0;
    uint8_t     type = 0;
    uint8_t     pk_alg = 0;
    uint8_t     hash_alg = 0;
    bytes       start;     // the version byte to the end of the hashed subpackets
    bytes       left16;    // the first two bytes of the digest
    std::size_t values_at; // where the signature values begin
};
V4SigHead read_v4_sig_head(const bytes &body);

// The start of a version 3 public-key encrypted session-key packet body for the key with
// fingerprint `fp`: the version, the key id and the algorithm.
bytes pkesk_head(const bytes &fp, uint8_t pk_alg);
// The session-key block of public-key encryption: the cipher byte, the key and the 16-bit sum
// of the key bytes.
qel::secure_bytes session_key_block(uint8_t alg, const qel::secure_bytes &key);
// The 16-bit sum of `len` key bytes, as such a block carries it.
unsigned key_checksum(const uint8_t *key, std::size_t len);
// The session key that `gpg --show-session-key` reported in its standard error ("9:HEX"); ""
// when it reported none.
std::string reported_session_key(const std::string &gpg_err);

// The body of a binary literal data packet of `text`, without file name and date.
bytes literal_body(const bytes &text);
// The text of the one literal data packet that `packets` holds; anything else fails the test
// and gives nothing.
bytes literal_data(const bytes &packets, Framing framing = Framing::definite);
// The body of an integrity-protected data packet (version 1) around the packets `inner`:
// `prefix` (one cipher block) with its last two bytes repeated, `inner` and the modification
// detection code, encrypted by Botan's "<cipher>/CFB" with `key` and a zero IV.
bytes seipd_body(const std::string &       cipher,
                 std::span<const uint8_t> key,
                 const bytes &            prefix,
                 const bytes &            inner);

} // namespace qel_test

#endif
