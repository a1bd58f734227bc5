/*
 * Turns OpenPGP byte strings into tagged bodies and fields, and builds such strings from their
 * parts, keeping no state between calls. On the way in, read_packets strips the framing and a
 * Reader walks one body front to back, so its fields must be read in their wire order. On the way
 * out, the bytes of v4_sig_start are hashed by sig_digest, and v4_sig_packet must get the same
 * bytes with that digest, or the packet would not match what was signed. Bad framing is reported
 * as a test failure along with the packets read so far, while fields cut short throw.
 */
#include "pgp_packets.h"
#include "hash_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <botan/cipher_mode.h>
#include <botan/hash.h>

namespace qel_test {

// GoogleTest finds this by argument-dependent lookup when it prints a Packet, so it must stay in
// the namespace of Packet. The min keeps a body under 12 bytes from being read past its end.
void
PrintTo(const Packet &p, std::ostream *os)
{
    *os << "tag " << p.tag << " (" << p.body.size() << " bytes "
        << qel::bin_to_hex(p.body.data(), std::min<std::size_t>(p.body.size(), 12)) << "...)";
}

std::vector<Packet>
read_packets(const bytes &data, Framing framing)
{
    std::vector<Packet> out;
    std::size_t         pos = 0;
    // False when the reading ends at a length that is not definite.
    auto go_on = [&](const char *what) {
        // Both stopping modes return false and keep the packets already complete; only `definite`
        // also records a failure. The packet being read is dropped, since it is pushed only once
        // whole.
        if (framing == Framing::definite) {
            ADD_FAILURE() << what;
        }
        return framing == Framing::any;
    };
    auto take_body = [&](Packet &pkt, std::size_t len) {
        // `pos` is at most data.size() here, so the subtraction cannot wrap, and comparing with
        // what is left avoids an overflow in pos + len.
        if (len > data.size() - pos) {
            ADD_FAILURE() << "truncated packet";
            return false;
        }
        // Appends instead of assigning, because a body in partial lengths arrives in several
        // calls.
        pkt.body.insert(pkt.body.end(), data.begin() + pos, data.begin() + pos + len);
        pos += len;
        return true;
    };
    while (pos < data.size()) {
        const uint8_t hdr = data[pos++];
        if (!(hdr & 0x80)) {
            ADD_FAILURE() << "not a packet header";
            return out;
        }
        Packet pkt;
        // Bit 6 marks the new format, with the tag in the low six bits: 0xCB is tag 11. In the old
        // format 0x99 is tag 6 with length type 1, so two length bytes follow.
        if (hdr & 0x40) {
            pkt.tag = hdr & 0x3F;
            for (bool partial = true; partial;) {
                const uint8_t b0 = data.at(pos++);
                std::size_t   len = 0;
                partial = false;
                if (b0 < 192) {
                    len = b0;
                } else if (b0 < 224) {
                    // Two-byte lengths start where one byte ends: 0xC1 0x00 gives 256 + 0 + 192 =
                    // 448.
                    len = ((b0 - 192) << 8) + data.at(pos++) + 192;
                } else if (b0 == 255) {
                    for (int i = 0; i < 4; i++) {
                        len = (len << 8) | data.at(pos++);
                    }
                } else {
                    if (!go_on("partial length")) {
                        return out;
                    }
                    // A partial length is a power of two, so 0xEA announces 1024 bytes. Another
                    // length follows that chunk, and the loop ends only after a definite one.
                    len = std::size_t(1) << (b0 & 0x1F);
                    partial = true;
                }
                if (!take_body(pkt, len)) {
                    return out;
                }
            }
        } else {
            pkt.tag = (hdr >> 2) & 0x0F;
            const int   lt = hdr & 3;
            std::size_t len = 0;
            if (lt == 3) {
                if (!go_on("indefinite length")) {
                    return out;
                }
                len = data.size() - pos;
            } else {
                // Length types 0, 1 and 2 stand for 1, 2 and 4 big-endian bytes.
                for (int i = 0; i < (1 << lt); i++) {
                    len = (len << 8) | data.at(pos++);
                }
            }
            if (!take_body(pkt, len)) {
                return out;
            }
        }
        out.push_back(std::move(pkt));
    }
    return out;
}

std::vector<Packet>
key_packets(const bytes &exported)
{
    std::vector<Packet> keys;
    // Uses the default framing, so a partial or indeterminate length in the export fails the test.
    for (auto &pkt : read_packets(exported)) {
        if (pkt.tag == 5 || pkt.tag == 6 || pkt.tag == 7 || pkt.tag == 14) {
            keys.push_back(std::move(pkt));
        }
    }
    return keys;
}

bytes
packet(int tag, const bytes &body)
{
    // `tag` must be below 64 to leave the two format bits alone. 0xFF announces the four
    // big-endian length bytes that the loop writes.
    bytes out = {static_cast<uint8_t>(0xC0 | tag), 0xFF};
    for (int i = 3; i >= 0; i--) {
        out.push_back(static_cast<uint8_t>(body.size() >> (8 * i)));
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bytes
new_length(std::size_t len)
{
    if (len < 192) {
        return {static_cast<uint8_t>(len)};
    }
    // 8383 is the largest two-byte length: (223 - 192) * 256 + 255 + 192. For 1000, 808 is left
    // after subtracting 192, giving the bytes 195 and 40, which read_packets turns back into 768 +
    // 40 + 192.
    if (len < 8384) {
        return {static_cast<uint8_t>(((len - 192) >> 8) + 192), static_cast<uint8_t>(len - 192)};
    }
    return {0xFF, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
            static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
}

bytes
new_packet(int tag, const bytes &body)
{
    bytes out = {static_cast<uint8_t>(0xC0 | tag)};
    bytes len = new_length(body.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bytes
Reader::take(std::size_t n)
{
    // Checked before anything moves, so a failed take leaves the position as it was. The result is
    // a copy and may outlive the body, which Reader only refers to.
    if (n > b_.size() - pos_) {
        throw std::out_of_range("short packet");
    }
    bytes out(b_.begin() + pos_, b_.begin() + pos_ + n);
    pos_ += n;
    return out;
}

std::size_t
Reader::u16()
{
    // Two statements, because the operands of | may be evaluated in either order and the high byte
    // has to be read first.
    std::size_t v = byte() << 8;
    return v | byte();
}

pgp::mpi
Reader::mpi()
{
    // Rounds bits up to whole bytes: 9 bits take 2 bytes, and 0 bits take none.
    std::size_t bits = u16();
    return pgp::mpi(take((bits + 7) / 8));
}

void
put_mpi(bytes &out, const pgp::mpi &m)
{
    std::size_t i = 0;
    // Leading zeros must go, as the reader derives the byte count from the bit count: 00 01 FF is
    // written as 00 09 01 FF.
    while (i < m.size() && !m[i]) {
        i++;
    }
    const std::size_t bits = pgp::mpi(m.data() + i, m.size() - i).bits();
    out.push_back(static_cast<uint8_t>(bits >> 8));
    out.push_back(static_cast<uint8_t>(bits));
    out.insert(out.end(), m.data() + i, m.data() + m.size());
}

bytes
key_id(const bytes &fp)
{
    // `fp` must hold at least eight bytes.
    return bytes(fp.end() - 8, fp.end());
}

bytes
v4_fingerprint(const bytes &body, std::size_t pub_len)
{
    // Stopping at `pub_len` leaves out the secret fields, so a secret key packet gets the
    // fingerprint of its public one. `pub_len` must fit in 16 bits and not exceed the body.
    auto          h = Botan::HashFunction::create_or_throw("SHA-1");
    const uint8_t hdr[3] = {0x99, static_cast<uint8_t>(pub_len >> 8),
                            static_cast<uint8_t>(pub_len)};
    h->update(hdr, sizeof(hdr));
    h->update(body.data(), pub_len);
    auto fp = h->final();
    return bytes(fp.begin(), fp.end());
}

qel::secure_bytes
sig_digest(const std::string &hash, const bytes &data, const bytes &sig_start)
{
    auto h = Botan::HashFunction::create_or_throw(hash);
    h->update(data);
    h->update(sig_start);
    // Counts `sig_start` alone, neither the document nor the trailer itself.
    const uint32_t len = static_cast<uint32_t>(sig_start.size());
    const uint8_t  trailer[6] = {0x04,           0xFF,          uint8_t(len >> 24),
                                uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)};
    h->update(trailer, sizeof(trailer));
    return h->final();
}

qel::secure_bytes
sig_digest(pgp_hash_alg_t hash, const bytes &data, const bytes &sig_start)
{
    return sig_digest(botan_hash_name(hash), data, sig_start);
}

bytes
v4_sig_start(uint8_t pk_alg, uint8_t hash_alg, uint32_t created, const bytes &fp)
{
    // Each subpacket length counts the type byte but not itself: 5 for type and time, and 22 for
    // type, key version and a 20-byte fingerprint. Together they fill 6 + 23 = 29 bytes, the count
    // put into `start`.
    bytes sub = {5, 2, uint8_t(created >> 24), uint8_t(created >> 16), uint8_t(created >> 8),
                 uint8_t(created), static_cast<uint8_t>(2 + fp.size()), 33, 4};
    sub.insert(sub.end(), fp.begin(), fp.end());
    bytes start = {4, 0x00, pk_alg, hash_alg, static_cast<uint8_t>(sub.size() >> 8),
                   static_cast<uint8_t>(sub.size())};
    start.insert(start.end(), sub.begin(), sub.end());
    return start;
}

bytes
v4_sig_packet(const bytes &                   start,
              const bytes &                   fp,
              const qel::secure_bytes &       digest,
              std::initializer_list<pgp::mpi> values)
{
    // `start` goes in unchanged because the digest covers it; what follows is outside the digest.
    bytes body = start;
    // The issuer key id, unhashed.
    bytes unhashed = {0, 10, 9, 16};
    // With the length byte 9 and the type byte 16, the eight id bytes make up the 10 bytes
    // announced for the area.
    auto  kid = key_id(fp);
    unhashed.insert(unhashed.end(), kid.begin(), kid.end());
    body.insert(body.end(), unhashed.begin(), unhashed.end());
    body.push_back(digest.at(0));
    body.push_back(digest.at(1));
    for (const auto &v : values) {
        put_mpi(body, v);
    }
    return packet(2, body);
}

V4SigHead
read_v4_sig_head(const bytes &body)
{
    V4SigHead head;
    Reader    rd(body);
    head.version = rd.byte();
    head.type = rd.byte();
    head.pk_alg = rd.byte();
    head.hash_alg = rd.byte();
    rd.take(rd.u16());
    // Must be taken between the two skips, while the position is at the end of the hashed area;
    // this is what sig_digest expects as `sig_start`. The version is recorded without being
    // checked.
    head.start.assign(body.begin(), body.begin() + rd.pos());
    rd.take(rd.u16());
    head.left16 = rd.take(2);
    head.values_at = rd.pos();
    return head;
}

bytes
pkesk_head(const bytes &fp, uint8_t pk_alg)
{
    bytes head = {3};
    auto  kid = key_id(fp);
    head.insert(head.end(), kid.begin(), kid.end());
    head.push_back(pk_alg);
    return head;
}

qel::secure_bytes
session_key_block(uint8_t alg, const qel::secure_bytes &key)
{
    qel::secure_bytes block = {alg};
    block.insert(block.end(), key.begin(), key.end());
    // The sum leaves out the cipher byte: key bytes FF FF 02 add up to 512 and are stored as 02
    // 00.
    const unsigned sum = key_checksum(key.data(), key.size());
    block.push_back(uint8_t(sum >> 8));
    block.push_back(uint8_t(sum));
    return block;
}

unsigned
key_checksum(const uint8_t *key, std::size_t len)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < len; i++) {
        sum += key[i];
    }
    return sum & 0xFFFF;
}

std::string
reported_session_key(const std::string &gpg_err)
{
    const std::string mark = "session key: '";
    auto              pos = gpg_err.find(mark);
    // The text between the quotes is returned. Without a closing quote, substr is clamped and
    // gives the rest of the string.
    if (pos == std::string::npos) {
        return "";
    }
    pos += mark.size();
    return gpg_err.substr(pos, gpg_err.find('\'', pos) - pos);
}

bytes
literal_body(const bytes &text)
{
    bytes lit = {'b', 0, 0, 0, 0, 0};
    lit.insert(lit.end(), text.begin(), text.end());
    return lit;
}

bytes
literal_data(const bytes &packets, Framing framing)
{
    auto pkts = read_packets(packets, framing);
    if (pkts.size() != 1 || pkts[0].tag != 11) {
        ADD_FAILURE() << "expected one literal data packet, got " << pkts.size() << " packets";
        return {};
    }
    const bytes &b = pkts[0].body;
    // The size is tested first so that b[1], the file name length, can be read. Format, name
    // length and date take six bytes, so a five-byte name puts the text at offset 11.
    if (b.size() < 6 || b.size() < std::size_t(6) + b[1]) {
        ADD_FAILURE() << "short literal data packet";
        return {};
    }
    return bytes(b.begin() + 6 + b[1], b.end());
}

bytes
seipd_body(const std::string &       cipher,
           std::span<const uint8_t> key,
           const bytes &            prefix,
           const bytes &            inner)
{
    // `prefix` needs at least two bytes, else at() throws. The repeated pair lets a decryptor
    // notice a wrong key early.
    bytes plain = prefix;
    plain.push_back(prefix.at(prefix.size() - 2));
    plain.push_back(prefix.at(prefix.size() - 1));
    plain.insert(plain.end(), inner.begin(), inner.end());
    // Header of the detection code packet, tag 19 with length 20. It is appended before hashing
    // because the SHA-1 covers it too.
    plain.push_back(0xD3);
    plain.push_back(0x14);
    auto sha1 = Botan::HashFunction::create_or_throw("SHA-1");
    auto mdc = sha1->process(plain);
    plain.insert(plain.end(), mdc.begin(), mdc.end());

    auto mode = Botan::Cipher_Mode::create_or_throw(cipher + "/CFB", Botan::Cipher_Dir::Encryption);
    mode->set_key(key);
    mode->start(bytes(mode->default_nonce_length(), 0));
    // finish encrypts this copy in place; the version byte is put in front afterwards and stays in
    // the clear.
    qel::secure_bytes ct(plain.begin(), plain.end());
    mode->finish(ct);
    bytes body = {1};
    body.insert(body.end(), ct.begin(), ct.end());
    return body;
}

} // namespace qel_test
