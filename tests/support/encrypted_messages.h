// Helpers of the encryption-layer tests: the layer stacked by hand over a memory sink, password
// entries derived here, and the readers that take an encrypted message apart with Botan alone
// (session keys out of password packets, integrity-protected CFB data, chunked EAX/OCB data), so
// that the checks do not lean on the code under test.
#ifndef QEL_TESTS_SUPPORT_ENCRYPTED_MESSAGES_H
#define QEL_TESTS_SUPPORT_ENCRYPTED_MESSAGES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/types.h"
#include "packets/stream-ctx.h"
#include "packets/stream-sesskey.h"
#include "support/gnupg_home.h"
#include "support/pgp_packets.h"

namespace enc_test {

using qel_test::bytes;

// What one run of the layer gave.
struct Written {
    qel_result_t ret = QEL_SUCCESS;
    bytes        out; // everything the sink below received
    std::string  log; // the diagnostics of the run
};

// Stacks init_encrypted_dst over a memory sink, writes `data` in pieces of `piece` bytes,
// finishes and closes the layer (with discard when something failed).
Written encrypt_by_hand(qel_ctx_t &ctx, const bytes &data, size_t piece = SIZE_MAX);

// The whole message through qel_encrypt_sign_src: `data` from a memory source into a memory sink.
Written encrypt_message(qel_ctx_t &ctx, const bytes &data);

// A password entry as the context keeps it: iterated and salted S2K of `halg` with a random salt
// and the coded count `coded`, 32 derived bytes, protecting the session key with `cipher`.
qel_symmetric_pass_info_t pass_entry(const std::string &password,
                                     pgp_symm_alg_t     cipher,
                                     pgp_hash_alg_t     halg = PGP_HASH_SHA256,
                                     uint8_t            coded = 96);

// The packets of a message, partial lengths joined.
std::vector<qel_test::Packet> packets_of(const bytes &msg);

pgp_sk_sesskey_t parse_skesk(const qel_test::Packet &pkt);
pgp_pk_sesskey_t parse_pkesk(const qel_test::Packet &pkt);

struct SessionKey {
    pgp_symm_alg_t alg = PGP_SA_UNKNOWN;
    bytes          key;
};

// What the password entry opens of a password packet: the derived key itself for a version 4
// packet without encrypted key; else the decrypted cipher byte and key (version 4, CFB) or the
// key with the data cipher `data_alg` (version 5, AEAD; a wrong tag fails the test).
SessionKey open_skesk(const pgp_sk_sesskey_t &         skey,
                      const qel_symmetric_pass_info_t &pass,
                      pgp_symm_alg_t                   data_alg);

// The plain data of a version 1 integrity-protected packet body (tag 18) under `key`; checks the
// repeated prefix bytes and the modification detection code (failures fail the test).
bytes open_seipd(const bytes &body, pgp_symm_alg_t alg, const bytes &key);

struct AeadOpened {
    bytes    data;
    uint64_t chunks = 0; // chunks with data
    bool     ok = false; // every tag and the final tag verified
};

// The plain data of a version 1 AEAD packet body (tag 20) under `key`, verifying every chunk's
// tag and the final tag over the total length.
AeadOpened open_aead(const bytes &body, const bytes &key);

} // namespace enc_test

#endif
