// Helpers of the encrypted-layer reading tests: messages of the library's own writer for a
// password or recipients, their packets rewritten with definite lengths (so that a byte of the
// data packet's body has a known offset), and password packets built by hand.
#ifndef QEL_TESTS_PACKETS_ENCRYPTED_READ_UTIL_H
#define QEL_TESTS_PACKETS_ENCRYPTED_READ_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/crypto/s2k.h"
#include "lib/crypto/symmetric.h"
#include "packets/stream-common.h"
#include "packets/stream-sesskey.h"
#include "packets/stream-write.h"
#include "support/encrypted_messages.h"
#include "support/pgp_packets.h"
#include "support/read_messages.h"

namespace enc_read_test {

using qel_test::bytes;
using qel_test::Packet;

// Message passwords derive with the smallest count: the tests try many of them.
inline qel_symmetric_pass_info_t
fast_pass(const std::string &password, pgp_symm_alg_t cipher = PGP_SA_AES_256)
{
    return enc_test::pass_entry(password, cipher, PGP_HASH_SHA256, 0);
}

// The writer's whole message (literal packet inside) for `ctx`; a failure fails the test.
inline bytes
write_message(qel_ctx_t &ctx, const bytes &data)
{
    auto res = enc_test::encrypt_message(ctx, data);
    EXPECT_EQ(res.ret, QEL_SUCCESS) << res.log;
    return res.out;
}

// The packets of a message with partial lengths joined.
inline std::vector<Packet>
packets(const bytes &msg)
{
    return qel_test::read_packets(msg, qel_test::Framing::any);
}

// The packets again, each with a definite five-byte length (the header is 6 bytes).
inline bytes
definite(const std::vector<Packet> &pkts)
{
    bytes out;
    for (const auto &p : pkts) {
        bytes one = qel_test::packet(p.tag, p.body);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

// Offset of the last packet's body in definite(pkts).
inline size_t
last_body_offset(const std::vector<Packet> &pkts)
{
    size_t off = 0;
    for (size_t i = 0; i + 1 < pkts.size(); i++) {
        off += 6 + pkts[i].body.size();
    }
    return off + 6;
}

// A session-key packet record as it goes on the wire.
template <typename T>
Packet
packet_of(const T &record)
{
    pgp_dest_t dst;
    EXPECT_EQ(init_mem_dest(&dst, nullptr, 0), QEL_SUCCESS);
    record.write(dst);
    dst_finish(&dst);
    auto *mem = static_cast<const uint8_t *>(mem_dest_get_memory(&dst));
    bytes raw(mem, mem + mem_dest_held(&dst));
    dst_close(&dst, true);
    auto pkts = qel_test::read_packets(raw);
    EXPECT_EQ(pkts.size(), 1u);
    return pkts.empty() ? Packet{} : pkts[0];
}

inline Packet
skesk_packet(const pgp_sk_sesskey_t &skey)
{
    return packet_of(skey);
}

// A version 4 password packet with a salted S2K of SHA-256 over `salt` for `cipher`.
inline pgp_sk_sesskey_t
salted_skesk(pgp_symm_alg_t cipher, const uint8_t salt[PGP_S2K_SALT_SIZE])
{
    pgp_sk_sesskey_t skey;
    skey.version = PGP_V4;
    skey.alg = cipher;
    skey.s2k.specifier = PGP_S2KS_SALTED;
    skey.s2k.hash_alg = PGP_HASH_SHA256;
    std::memcpy(skey.s2k.salt, salt, PGP_S2K_SALT_SIZE);
    return skey;
}

// `skey` carrying `sesskey` of `alg` under `password` (version 4, CFB with a zero IV).
inline void
put_session_key(pgp_sk_sesskey_t &skey,
                const char *      password,
                pgp_symm_alg_t    alg,
                const bytes &     sesskey)
{
    uint8_t derived[PGP_MAX_KEY_SIZE] = {};
    ASSERT_TRUE(pgp_s2k_derive_key(&skey.s2k, password, derived, pgp_key_size(skey.alg)));
    uint8_t plain[PGP_SKESK_V4_MAX_ENCKEY] = {};
    plain[0] = alg;
    std::memcpy(plain + 1, sesskey.data(), sesskey.size());
    pgp_crypt_t crypt{};
    ASSERT_TRUE(pgp_cipher_cfb_start(&crypt, skey.alg, derived, nullptr));
    pgp_cipher_cfb_encrypt(&crypt, skey.enckey, plain, sesskey.size() + 1);
    pgp_cipher_cfb_finish(&crypt);
    skey.enckeylen = static_cast<uint32_t>(sesskey.size() + 1);
}

// Whether `part` is the start of `whole`.
inline bool
is_prefix(const bytes &part, const bytes &whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

} // namespace enc_read_test

#endif
