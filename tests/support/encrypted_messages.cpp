/*
 * Produces encrypted messages in memory, through the bare encryption layer or the whole library
 * call, and opens them again with Botan ciphers. Reading goes from packets_of to parse_skesk and
 * open_skesk, whose cipher and key then feed open_seipd or open_aead. Most problems are recorded
 * as gtest failures while the function still returns, often with an empty or partial result, so
 * callers keep running after a failure.
 */
#include "support/encrypted_messages.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <botan/aead.h>
#include <botan/cipher_mode.h>
#include <botan/exceptn.h>
#include <botan/hash.h>

#include "lib/crypto/rng.h"
#include "lib/crypto/s2k.h"
#include "packets/stream-common.h"
#include "packets/stream-write.h"
#include "support/framed_packets.h"
#include "support/log_capture.h"
#include "support/test_util.h"

namespace enc_test {

namespace {

// Lengths are in bytes. blocklen also sets the size of the zero IV and of the random prefix in
// open_seipd.
struct CipherName {
    pgp_symm_alg_t alg;
    const char *   name;
    size_t         keylen;
    size_t         blocklen;
};

const CipherName CIPHERS[] = {
  {PGP_SA_TRIPLEDES, "TripleDES", 24, 8},     {PGP_SA_CAST5, "CAST-128", 16, 8},
  {PGP_SA_BLOWFISH, "Blowfish", 16, 8},       {PGP_SA_AES_128, "AES-128", 16, 16},
  {PGP_SA_AES_192, "AES-192", 24, 16},        {PGP_SA_AES_256, "AES-256", 32, 16},
  {PGP_SA_TWOFISH, "Twofish", 32, 16},        {PGP_SA_CAMELLIA_128, "Camellia-128", 16, 16},
  {PGP_SA_CAMELLIA_192, "Camellia-192", 24, 16}, {PGP_SA_CAMELLIA_256, "Camellia-256", 32, 16},
};

// The result points into the static table and is not owned by the caller. An algorithm outside the
// table fails the test and gives null, which each caller checks before use.
const CipherName *
cipher(pgp_symm_alg_t alg)
{
    for (const auto &c : CIPHERS) {
        if (c.alg == alg) {
            return &c;
        }
    }
    ADD_FAILURE() << "no Botan name for cipher " << int(alg);
    return nullptr;
}

// CFB with a zero IV, as password packets and integrity-protected data use it.
bytes
cfb_decrypt(pgp_symm_alg_t alg, const uint8_t *key, const bytes &in)
{
    const CipherName *c = cipher(alg);
    if (!c) {
        return {};
    }
    auto mode = Botan::Cipher_Mode::create_or_throw(std::string(c->name) + "/CFB",
                                                    Botan::Cipher_Dir::Decryption);
    mode->set_key(key, c->keylen);
    // The IV can be all zeros because the random data at the start of integrity-protected
    // plaintext does its job; a password packet relies on its salted key instead.
    mode->start(std::vector<uint8_t>(c->blocklen, 0));
    Botan::secure_vector<uint8_t> buf(in.begin(), in.end());
    mode->finish(buf);
    return bytes(buf.begin(), buf.end());
}

const char *
aead_name(uint8_t aalg)
{
    return aalg == PGP_AEAD_EAX ? "EAX" : aalg == PGP_AEAD_OCB ? "OCB" : nullptr;
}

// XORs the chunk index, big-endian, into the last eight bytes of the IV, so each chunk gets its
// own nonce. With EAX, index 1 changes only byte 15 and index 256 only byte 14; with OCB the last
// byte is 14.
bytes
nonce_of(uint8_t aalg, const bytes &iv, uint64_t idx)
{
    bytes  nonce(iv);
    size_t end = (aalg == PGP_AEAD_EAX) ? 16 : 15;
    for (size_t i = 0; i < 8; i++) {
        nonce[end - 1 - i] ^= static_cast<uint8_t>(idx >> (8 * i));
    }
    return nonce;
}

// Decrypts `ct` (with its tag); false when the tag does not verify.
bool
aead_open(pgp_symm_alg_t alg,
          uint8_t        aalg,
          const uint8_t *key,
          const bytes &  ad,
          const bytes &  nonce,
          const bytes &  ct,
          bytes &        out)
{
    const CipherName *c = cipher(alg);
    if (!c || !aead_name(aalg)) {
        return false;
    }
    auto mode = Botan::AEAD_Mode::create_or_throw(std::string(c->name) + "/" + aead_name(aalg),
                                                  Botan::Cipher_Dir::Decryption);
    mode->set_key(key, c->keylen);
    // Botan wants the associated data after the key and before start.
    mode->set_associated_data(ad);
    mode->start(nonce);
    Botan::secure_vector<uint8_t> buf(ct.begin(), ct.end());
    // Only a wrong tag becomes false, with `out` left untouched; other Botan exceptions pass
    // through to the test.
    try {
        mode->finish(buf);
    } catch (const Botan::Invalid_Authentication_Tag &) {
        return false;
    }
    out.assign(buf.begin(), buf.end());
    return true;
}

bytes
be64(uint64_t v)
{
    bytes out(8);
    for (int i = 7; i >= 0; i--) {
        out[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
    return out;
}

} // namespace

Written
encrypt_by_hand(qel_ctx_t &ctx, const bytes &data, size_t piece)
{
    Written         res;
    qel::MemoryDest mem;
    pgp_dest_t      layer;
    res.log = qel_test::logged([&]() {
        // When setup fails, the layer is neither written nor closed, and the code goes back to the
        // caller.
        res.ret = init_encrypted_dst(ctx, layer, mem.dst());
        if (res.ret) {
            return;
        }
        // `piece` must not be 0, or pos would never advance. The default SIZE_MAX gives a single
        // write of everything, and empty data gives no write at all, though the layer is still
        // finished.
        for (size_t pos = 0; pos < data.size(); pos += piece) {
            dst_write(&layer, data.data() + pos, std::min(piece, data.size() - pos));
        }
        // Write errors collect in the layer, so one look after the loop covers all pieces;
        // finishing is skipped once a write has failed.
        res.ret = layer.write_error;
        if (!res.ret) {
            res.ret = dst_finish(&layer);
        }
        dst_close(&layer, res.ret != QEL_SUCCESS);
    });
    res.out = mem.to_vector();
    return res;
}

Written
encrypt_message(qel_ctx_t &ctx, const bytes &data)
{
    Written         res;
    qel::MemoryDest mem;
    pgp_source_t    src{};
    EXPECT_EQ(init_mem_src(&src, data.data(), data.size(), false), QEL_SUCCESS);
    res.log = qel_test::logged([&]() { res.ret = qel_encrypt_sign_src(ctx, src, mem.dst()); });
    src.close();
    res.out = mem.to_vector();
    return res;
}

qel_symmetric_pass_info_t
pass_entry(const std::string &password, pgp_symm_alg_t cipher, pgp_hash_alg_t halg, uint8_t coded)
{
    qel_symmetric_pass_info_t info;
    info.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
    info.s2k.specifier = PGP_S2KS_ITERATED_AND_SALTED;
    info.s2k.hash_alg = halg;
    qel::RNG rng;
    rng.get(info.s2k.salt, sizeof(info.s2k.salt));
    // This is the coded octet of the S2K specifier, not the count itself: 96 (0x60) means (16 + 0)
    // << (6 + 6) = 65536 bytes hashed.
    info.s2k.iterations = coded;
    info.s2k_cipher = cipher;
    // Fills the whole key buffer whatever the cipher; open_skesk uses just the leading bytes that
    // the packet's cipher needs.
    EXPECT_TRUE(pgp_s2k_derive_key(&info.s2k, password.c_str(), info.key, sizeof(info.key)));
    return info;
}

std::vector<qel_test::Packet>
packets_of(const bytes &msg)
{
    return qel_test::read_packets(msg, qel_test::Framing::any);
}

// Wraps the joined body in a fresh packet header, so the library's parser gets one plain packet
// however the message framed it. A wrong tag is recorded, but parsing is still tried.
pgp_sk_sesskey_t
parse_skesk(const qel_test::Packet &pkt)
{
    pgp_sk_sesskey_t skey;
    EXPECT_EQ(pkt.tag, PGP_PKT_SK_SESSION_KEY);
    EXPECT_EQ(qel_test::parse_packet(skey, qel_test::new_packet(pkt.tag, pkt.body)), QEL_SUCCESS);
    return skey;
}

pgp_pk_sesskey_t
parse_pkesk(const qel_test::Packet &pkt)
{
    pgp_pk_sesskey_t pkey;
    EXPECT_EQ(pkt.tag, PGP_PKT_PK_SESSION_KEY);
    EXPECT_EQ(qel_test::parse_packet(pkey, qel_test::new_packet(pkt.tag, pkt.body)), QEL_SUCCESS);
    return pkey;
}

// On failure the result keeps its defaults, an unknown cipher and an empty key.
SessionKey
open_skesk(const pgp_sk_sesskey_t &skey, const qel_symmetric_pass_info_t &pass, pgp_symm_alg_t data_alg)
{
    SessionKey        sk;
    const CipherName *c = cipher(skey.alg);
    if (!c) {
        return sk;
    }
    // Without an encrypted key, the password-derived bytes are the session key: for AES-128 the
    // first 16 of them, and the packet's cipher is also the data cipher.
    if (skey.version == PGP_V4 && !skey.enckeylen) {
        sk.alg = skey.alg;
        sk.key.assign(pass.key, pass.key + c->keylen);
        return sk;
    }
    bytes enc(skey.enckey, skey.enckey + skey.enckeylen);
    if (skey.version == PGP_V4) {
        bytes dec = cfb_decrypt(skey.alg, pass.key, enc);
        if (dec.empty()) {
            ADD_FAILURE() << "empty encrypted key";
            return sk;
        }
        // The first decrypted byte names the data cipher, which may differ from the one protecting
        // the key; 33 bytes thus hold a 32-byte key.
        sk.alg = static_cast<pgp_symm_alg_t>(dec[0]);
        sk.key.assign(dec.begin() + 1, dec.end());
        return sk;
    }
    // The tag also covers the packet's header fields: 0xC3 is the new-format header byte of tag 3
    // (0xC0 | 3), followed by the version, cipher and AEAD algorithm.
    const bytes ad = {0xC3, 5, static_cast<uint8_t>(skey.alg), static_cast<uint8_t>(skey.aalg)};
    const bytes iv(skey.iv, skey.iv + skey.ivlen);
    bytes       key;
    if (!aead_open(skey.alg, skey.aalg, pass.key, ad, iv, enc, key)) {
        ADD_FAILURE() << "the tag of the version 5 password packet does not verify";
        return sk;
    }
    // A version 5 packet encrypts the key alone, with no cipher byte, so the caller has to name
    // the data cipher.
    sk.alg = data_alg;
    sk.key = key;
    return sk;
}

bytes
open_seipd(const bytes &body, pgp_symm_alg_t alg, const bytes &key)
{
    const CipherName *c = cipher(alg);
    // The smallest body has the version byte, the prefix of one block plus 2 bytes, and the
    // 22-byte trailer: 41 bytes for AES, which then yields empty data.
    if (!c || body.size() < 1 + c->blocklen + 2 + 22) {
        ADD_FAILURE() << "integrity-protected packet too short: " << body.size();
        return {};
    }
    EXPECT_EQ(body[0], 1) << "version";
    EXPECT_EQ(key.size(), c->keylen);
    bytes dec = cfb_decrypt(alg, key.data(), bytes(body.begin() + 1, body.end()));
    const size_t bs = c->blocklen;
    // The prefix ends by repeating its last two random bytes: with a 16-byte block, bytes 16 and
    // 17 must equal 14 and 15.
    EXPECT_EQ(dec[bs], dec[bs - 2]) << "repeated prefix byte";
    EXPECT_EQ(dec[bs + 1], dec[bs - 1]) << "repeated prefix byte";

    // The trailer is a packet of its own: 0xD3 for tag 19, 0x14 for a length of 20, then the SHA-1
    // digest.
    const size_t mdc_at = dec.size() - 22;
    EXPECT_EQ(dec[mdc_at], 0xD3);
    EXPECT_EQ(dec[mdc_at + 1], 0x14);
    auto sha1 = Botan::HashFunction::create_or_throw("SHA-1");
    // The digest covers the random prefix, the data and the trailer's two header bytes, hence the
    // + 2.
    sha1->update(dec.data(), mdc_at + 2);
    auto digest = sha1->final();
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), dec.begin() + mdc_at + 2))
      << "modification detection code";
    return bytes(dec.begin() + bs + 2, dec.begin() + mdc_at);
}

AeadOpened
open_aead(const bytes &body, const bytes &key)
{
    AeadOpened res;
    if (body.size() < 4) {
        ADD_FAILURE() << "AEAD packet too short";
        return res;
    }
    const uint8_t        ver = body[0];
    const pgp_symm_alg_t alg = static_cast<pgp_symm_alg_t>(body[1]);
    const uint8_t        aalg = body[2];
    const uint8_t        cbits = body[3];
    EXPECT_EQ(ver, 1);
    const size_t ivlen = (aalg == PGP_AEAD_EAX) ? 16 : 15;
    // The size byte is an exponent: 0 means 64 bytes of plaintext per chunk, 12 means 262144.
    const size_t chunk = size_t(64) << cbits;
    if (body.size() < 4 + ivlen + 16) {
        ADD_FAILURE() << "AEAD packet too short";
        return res;
    }
    const bytes iv(body.begin() + 4, body.begin() + 4 + ivlen);
    bytes       adbase = {0xD4, ver, static_cast<uint8_t>(alg), aalg, cbits};

    size_t       pos = 4 + ivlen;
    const size_t end = body.size() - 16; // the final tag
    uint64_t     idx = 0;
    res.ok = true;
    while (pos < end) {
        // Every chunk carries its own 16-byte tag and the last may be short. With 64-byte chunks,
        // 100 bytes of data are read as 80 and then 52 bytes.
        size_t take = std::min(chunk + 16, end - pos);
        if (take <= 16) {
            ADD_FAILURE() << "chunk " << idx << " without data";
            res.ok = false;
            return res;
        }
        bytes ct(body.begin() + pos, body.begin() + pos + take);
        bytes plain;
        // The index enters both the associated data and the nonce, so a chunk moved to another
        // position does not verify.
        if (!aead_open(alg, aalg, key.data(), qel_test::cat(adbase, be64(idx)),
                       nonce_of(aalg, iv, idx), ct, plain)) {
            ADD_FAILURE() << "tag of chunk " << idx;
            res.ok = false;
            return res;
        }
        // Data from chunks already verified stays in the result even if a later tag fails, so
        // callers must look at `ok`.
        res.data.insert(res.data.end(), plain.begin(), plain.end());
        pos += take;
        idx++;
    }
    res.chunks = idx;
    // The final tag uses the next unused index and adds the total plaintext length, which exposes
    // a message cut at a chunk boundary. For the 100 bytes above that is index 2 and total 100.
    bytes ad = qel_test::cat({adbase, be64(idx), be64(res.data.size())});
    bytes empty;
    if (!aead_open(alg, aalg, key.data(), ad, nonce_of(aalg, iv, idx),
                   bytes(body.begin() + end, body.end()), empty)) {
        ADD_FAILURE() << "final tag (index " << idx << ", total " << res.data.size() << ")";
        res.ok = false;
    }
    return res;
}

} // namespace enc_test
