/*
 * Makes version 4 OpenPGP key, user ID and signature packets byte by byte, and converts between
 * packet bytes and the library's key records. Each maker fills a body and hands it to tagged,
 * which puts the header in front, so that results can be joined into one stream and given to
 * read_tkeys or read_sigs. The makers use no clock and no random source: equal arguments give
 * equal bytes.
 */
#include "key_fixtures_k3.h"

#include <stdexcept>

#include "packets/stream-common.h"
#include "packets/stream-key.h"

namespace k3_fixtures {

namespace {

// Appends the highest byte first, the order OpenPGP uses for numbers: 0x01020304 becomes 01 02 03
// 04.
void
put32(bytes &out, uint32_t v)
{
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// A small fixed mixer: the same seed always gives the same point.
uint32_t
mix(uint32_t x)
{
    // Each step can be undone modulo 2^32 (the multipliers are odd), so different inputs give
    // different results; 0 stays 0.
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

} // namespace

bytes
tagged(int tag, const bytes &body)
{
    // The tag sits in the low six bits, so tag 6 gives 0xC6. 0xFF says that a four-byte length
    // follows, even for a short body.
    bytes out{static_cast<uint8_t>(0xC0 | tag), 0xFF};
    put32(out, static_cast<uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bytes
eddsa_key_packet(uint32_t seed, uint32_t created, bool subkey, size_t point_len)
{
    bytes body{4};
    put32(body, created);
    body.push_back(22); // EdDSA
    const bytes oid{0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};
    body.push_back(static_cast<uint8_t>(oid.size()));
    body.insert(body.end(), oid.begin(), oid.end());
    // The bit count covers the seven significant bits of the 0x40 prefix and eight for each point
    // byte: 32 bytes give 263, written 01 07. It has to fit 16 bits, so point_len must not exceed
    // 8191.
    size_t bits = point_len ? 8 * point_len + 7 : 7;
    body.push_back(static_cast<uint8_t>(bits >> 8));
    body.push_back(static_cast<uint8_t>(bits));
    body.push_back(0x40);
    // The product wraps modulo 2^32. The added 1 keeps seed 0 from starting at mix(0), which is 0.
    uint32_t state = mix(seed * 2654435761U + 1);
    for (size_t i = 0; i < point_len; i++) {
        state = mix(state + static_cast<uint32_t>(i));
        body.push_back(static_cast<uint8_t>(state));
    }
    // Only the tag depends on subkey; the body is the same for both kinds.
    return tagged(subkey ? 14 : 6, body);
}

bytes
uid_packet(const std::string &uid)
{
    return tagged(13, bytes(uid.begin(), uid.end()));
}

bytes
fake_sig_packet(uint8_t type, const pgp::Fingerprint &issuer, uint32_t created, bool with_fp,
                bool with_keyid)
{
    // A subpacket length counts its type byte: 5 is type 2, the creation time, plus four bytes of
    // time.
    bytes hashed{5, 2};
    put32(hashed, created);
    if (with_fp) {
        // Type 33 is the issuer fingerprint, led by the key version; 20 fingerprint bytes give a
        // length of 22.
        hashed.push_back(static_cast<uint8_t>(issuer.size() + 2));
        hashed.push_back(33);
        hashed.push_back(4);
        hashed.insert(hashed.end(), issuer.vec().begin(), issuer.vec().end());
    }
    bytes unhashed;
    if (with_keyid) {
        // Type 16 is the issuer key ID: the type and eight ID bytes make 9.
        unhashed = {9, 16};
        unhashed.insert(unhashed.end(), issuer.keyid().begin(), issuer.keyid().end());
    }
    bytes body{4, type, 22, 8};
    // Both area lengths are written even when an area is empty. With a 20-byte fingerprint, hashed
    // holds 6 + 23 = 29 bytes, written 00 1D.
    body.push_back(static_cast<uint8_t>(hashed.size() >> 8));
    body.push_back(static_cast<uint8_t>(hashed.size()));
    body.insert(body.end(), hashed.begin(), hashed.end());
    body.push_back(static_cast<uint8_t>(unhashed.size() >> 8));
    body.push_back(static_cast<uint8_t>(unhashed.size()));
    body.insert(body.end(), unhashed.begin(), unhashed.end());
    // These two bytes take the place of the start of the signed hash.
    body.push_back(0x12);
    body.push_back(0x34);
    // r and s: two 256-bit values that no key signed.
    for (int v = 0; v < 2; v++) {
        body.push_back(1);
        body.push_back(0);
        for (int i = 0; i < 32; i++) {
            // The top bit has to be set for the bit count of 256 to hold: r starts with 0x80, s
            // with 0x81.
            body.push_back(static_cast<uint8_t>(0x80 | (i + v)));
        }
    }
    return tagged(2, body);
}

std::vector<pgp_transferable_key_t>
read_tkeys(const bytes &data)
{
    qel::MemorySource  src(data);
    pgp_key_sequence_t seq;
    if (process_pgp_keys(src.src(), seq, false) != QEL_SUCCESS) {
        throw std::runtime_error("keys do not parse");
    }
    // A member of a local is not moved implicitly, so without std::move the whole vector would be
    // copied.
    return std::move(seq.keys);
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

qel::Key
key_from_packet(const bytes &pkt)
{
    qel::MemorySource src(pkt);
    pgp_key_pkt_t     key;
    if (key.parse(src.src()) != QEL_SUCCESS) {
        throw std::runtime_error("key packet does not parse");
    }
    return qel::Key(key);
}

bytes
write_tkey(const pgp_transferable_key_t &key)
{
    qel::MemoryDest dst;
    // Writing goes through a copy, so the caller's key stays untouched.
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
    put(key.rawpkt());
    for (size_t i = 0; i < key.keysig_count(); i++) {
        put(key.get_keysig(i).rawpkt);
    }
    for (size_t u = 0; u < key.uid_count(); u++) {
        const auto &uid = key.get_uid(u);
        put(uid.rawpkt);
        for (size_t i = 0; i < uid.sig_count(); i++) {
            // A user ID holds only signature IDs; the signatures themselves are looked up in the
            // key.
            put(key.get_sig(uid.get_sig(i)).rawpkt);
        }
    }
    return out;
}

} // namespace k3_fixtures
