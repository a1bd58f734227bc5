/*
 * Converts between packet bytes and the library's key and signature records. The readers wrap
 * their input in a MemorySource and turn a failed parse into an exception; read_tkey and
 * key_from_packet build on read_tkeys and read_key_pkt. write_packet and write_tkey serialize a
 * record anew, while stored_packets joins the raw packets that a record already holds, so the two
 * kinds of output come by different routes.
 */
#include "support/key_io.h"

#include <stdexcept>

#include "packets/stream-common.h"

namespace qel_test {

std::vector<pgp_transferable_key_t>
read_tkeys(const bytes &data)
{
    qel::MemorySource  src(data);
    pgp_key_sequence_t seq;
    if (process_pgp_keys(src.src(), seq, false) != QEL_SUCCESS) {
        throw std::runtime_error("keys do not parse");
    }
    // Moves the keys out of the local sequence; a plain return of a member would copy them.
    return std::move(seq.keys);
}

pgp_transferable_key_t
read_tkey(const bytes &data)
{
    auto keys = read_tkeys(data);
    // Input that parses but holds no key is refused here too, so keys[0] below exists.
    if (keys.size() != 1) {
        throw std::runtime_error(std::to_string(keys.size()) + " keys where one was expected");
    }
    return std::move(keys[0]);
}

std::vector<pgp::pkt::Signature>
read_sigs(const bytes &data)
{
    qel::MemorySource                src(data);
    std::vector<pgp::pkt::Signature> sigs;
    if (process_pgp_signatures(src.src(), sigs) != QEL_SUCCESS) {
        throw std::runtime_error("signatures do not parse");
    }
    return sigs;
}

pgp_key_pkt_t
read_key_pkt(const bytes &pkt)
{
    qel::MemorySource src(pkt);
    pgp_key_pkt_t     key;
    if (key.parse(src.src()) != QEL_SUCCESS) {
        throw std::runtime_error("key packet does not parse");
    }
    return key;
}

qel::Key
key_from_packet(const bytes &pkt)
{
    return qel::Key(read_key_pkt(pkt));
}

bytes
write_packet(const pgp_key_pkt_t &key)
{
    qel::MemoryDest dst;
    // The argument is const, so a copy is written.
    pgp_key_pkt_t   copy(key);
    copy.write(dst.dst());
    if (dst.werr() != QEL_SUCCESS) {
        throw std::runtime_error("writing failed");
    }
    return dst.to_vector();
}

bytes
write_tkey(const pgp_transferable_key_t &key)
{
    qel::MemoryDest dst;
    pgp_key_pkt_t   pkt(key.key);
    pkt.write(dst.dst());
    for (const auto &sig : key.signatures) {
        sig.write(dst.dst());
    }
    for (const auto &uid : key.userids) {
        uid.uid.write(dst.dst());
        for (const auto &sig : uid.signatures) {
            sig.write(dst.dst());
        }
    }
    for (const auto &sub : key.subkeys) {
        pgp_key_pkt_t subpkt(sub.subkey);
        subpkt.write(dst.dst());
        for (const auto &sig : sub.signatures) {
            sig.write(dst.dst());
        }
    }
    // Individual writes are not checked; the destination's error state is read once, after the
    // last of them.
    if (dst.werr() != QEL_SUCCESS) {
        throw std::runtime_error("writing failed");
    }
    return dst.to_vector();
}

bytes
stored_packets(const qel::Key &key)
{
    bytes out;
    auto  put = [&](const qel::RawPacket &raw) {
        out.insert(out.end(), raw.data().begin(), raw.data().end());
    };
    // The order matters to callers that compare bytes: each user ID is followed directly by its
    // own signatures.
    put(key.rawpkt());
    for (size_t i = 0; i < key.keysig_count(); i++) {
        put(key.get_keysig(i).rawpkt);
    }
    for (size_t u = 0; u < key.uid_count(); u++) {
        const auto &uid = key.get_uid(u);
        put(uid.rawpkt);
        for (size_t i = 0; i < uid.sig_count(); i++) {
            // The user ID gives a signature ID, which the key resolves to the signature record.
            put(key.get_sig(uid.get_sig(i)).rawpkt);
        }
    }
    return out;
}

} // namespace qel_test
