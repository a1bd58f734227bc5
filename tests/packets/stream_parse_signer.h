// A suite base for reader tests that need signed messages: one generated signing key in a key
// store that serves as the reader's key provider, messages signed by the library's writer, and
// their packets taken apart and put together again in other framings.
#ifndef QEL_TESTS_PACKETS_STREAM_PARSE_SIGNER_H
#define QEL_TESTS_PACKETS_STREAM_PARSE_SIGNER_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/sec_profile.h"
#include "packets/stream-ctx.h"
#include "packets/stream-write.h"
#include "support/key_fixtures.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"
#include "support/read_messages.h"
#include "support/stored_keys.h"

namespace parse_test {

class SignerSuite : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        sec_ = new qel::SecurityContext();
        sec_->set_time(1700000000);
        store_ = new qel::KeyStore("", *sec_);
        signer_ = key_fixtures::store_tkey(*store_, key_fixtures::make_tkey(*sec_, {}));
        provider_ = new qel::KeyProvider(qel_key_provider_store, store_);
    }
    static void TearDownTestSuite()
    {
        delete provider_;
        delete store_;
        delete sec_;
        provider_ = nullptr;
        store_ = nullptr;
        sec_ = nullptr;
        signer_ = nullptr;
    }

    enum class Mode { attached, detached, cleartext };
    // The writer's signature of `data`: one-pass, literal and signature packets when attached.
    static qel_test::bytes sign(const qel_test::bytes &data,
                                Mode                   mode = Mode::attached,
                                pgp_hash_alg_t         halg = PGP_HASH_SHA256)
    {
        EXPECT_NE(signer_, nullptr);
        qel_ctx_t ctx;
        ctx.ctx = sec_;
        ctx.filename = "signed.txt";
        ctx.filemtime = 1600000000;
        ctx.detached = mode == Mode::detached;
        ctx.clearsign = mode == Mode::cleartext;
        ctx.signers.push_back({signer_, halg, 0, 0});
        qel::MemoryDest   out;
        qel::MemorySource src(data);
        qel_result_t      ret = qel_sign_src(ctx, src.src(), out.dst());
        EXPECT_EQ(ret, QEL_SUCCESS);
        return out.to_vector();
    }

    // `data` signed `signers` times by the signer and encrypted to `password` (CFB with
    // modification detection, a small S2K count).
    static qel_test::bytes encrypt_sign(const qel_test::bytes &data,
                                        size_t                 signers,
                                        const std::string &    password)
    {
        qel_ctx_t ctx;
        ctx.ctx = sec_;
        ctx.filename = "signed.txt";
        ctx.zalg = 0;
        for (size_t i = 0; i < signers; i++) {
            ctx.signers.push_back({signer_, PGP_HASH_SHA256, 0, 0});
        }
        EXPECT_EQ(ctx.add_encryption_password(password, PGP_HASH_SHA256, PGP_SA_AES_128, 1024),
                  QEL_SUCCESS);
        qel::MemoryDest   out;
        qel::MemorySource src(data);
        EXPECT_EQ(qel_encrypt_sign_src(ctx, src.src(), out.dst()), QEL_SUCCESS);
        return out.to_vector();
    }

    // Reader options with the signer's store as key provider.
    static read_test::ReadOptions opts()
    {
        read_test::ReadOptions o;
        o.keys = provider_;
        o.sec_ctx = sec_;
        return o;
    }

    // The packets of a message, partial lengths joined.
    static std::vector<qel_test::Packet> packets(const qel_test::bytes &msg)
    {
        return qel_test::read_packets(msg, qel_test::Framing::any);
    }

    inline static qel::SecurityContext *sec_ = nullptr;
    inline static qel::KeyStore *       store_ = nullptr;
    inline static qel::Key *            signer_ = nullptr;
    inline static qel::KeyProvider *    provider_ = nullptr;
};

} // namespace parse_test

#endif
