// Helpers of the signed-layer and cleartext-reader tests: signing keys of every kind made once
// per test program (with their public halves in a store that the reader's key provider answers
// from), messages signed by the library's own writer, a signed layer stacked by hand over a memory
// source with its state in reach, and the packets of a message taken apart and put together.
#ifndef QEL_TESTS_PACKETS_STREAM_PARSE_SIGNED_UTIL_H
#define QEL_TESTS_PACKETS_STREAM_PARSE_SIGNED_UTIL_H

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/hash.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/key_params.h"
#include "lib/keygen.h"
#include "lib/sec_profile.h"
#include "packets/stream-parse-signed.h"
#include "packets/stream-parse.h"
#include "packets/stream-write.h"
#include "packets/stream_write_util.h"
#include "support/key_io.h"
#include "support/log_capture.h"
#include "support/pgp_packets.h"
#include "support/read_messages.h"
#include "support/stored_keys.h"
#include "support/test_util.h"

namespace signed_read_test {

using qel_test::bytes;

// Time of the tests' clock; keys are made before it.
constexpr uint64_t NOW = 1700000000;

struct KindSpec {
    const char *     name;
    pgp_pubkey_alg_t alg;
    size_t           bits = 0;
    pgp_curve_t      curve = PGP_CURVE_UNKNOWN;
};

// One signing key: the secret record signs, the public one sits in the verification store.
struct SignKey {
    std::string name;
    qel::Key *  sec = nullptr;
    qel::Key *  pub = nullptr;
    std::string keyid; // upper-case hex
};

enum class Form { Attached, Detached, Cleartext };

class SignedReadSuite : public testing::Test {
  protected:
    // The keys of `kinds`, then the version 5 sample key (named "v5 EdDSA").
    static void make_keys(const std::vector<KindSpec> &kinds)
    {
        sec_ = new qel::SecurityContext();
        sec_->set_time(NOW);
        pubs_ = new qel::KeyStore("", *sec_);
        secs_ = new qel::KeyStore("", *sec_);
        provider_ = new qel::KeyProvider(qel_key_provider_store, pubs_);
        keys_ = new std::vector<SignKey>();
        sec_->set_time(NOW - 86400);
        for (const auto &kind : kinds) {
            qel::KeygenParams params(kind.alg, *sec_);
            if (kind.bits) {
                dynamic_cast<pgp::BitsKeyParams &>(params.key_params()).set_bits(kind.bits);
            }
            if (kind.curve != PGP_CURVE_UNKNOWN) {
                dynamic_cast<pgp::ECCKeyParams &>(params.key_params()).set_curve(kind.curve);
            }
            qel::CertParams cert;
            cert.userid = std::string(kind.name) + " <signer@example.org>";
            qel::Key sec, pub;
            if (!params.generate(cert, sec, pub, qel::KeyFormat::GPG)) {
                ADD_FAILURE() << "no key of kind " << kind.name;
                continue;
            }
            add(kind.name, sec, pub);
        }
        sec_->set_time(NOW);
        auto tkey = qel_test::read_tkey(qel_test::read_file(
          std::string(QEL_TEST_DATA_DIR) + "/vectors/rfc4880bis-10/v5-sample-sk.asc"));
        SignKey k;
        k.name = "v5 EdDSA";
        k.sec = key_fixtures::store_tkey(*secs_, tkey);
        k.pub = key_fixtures::store_tkey(*pubs_, tkey, true);
        if (k.sec && k.pub) {
            k.keyid = hex(k.pub->keyid());
            keys_->push_back(k);
        }
    }
    static void drop_keys()
    {
        delete keys_;
        delete provider_;
        delete secs_;
        delete pubs_;
        delete sec_;
        keys_ = nullptr;
        provider_ = nullptr;
        secs_ = pubs_ = nullptr;
        sec_ = nullptr;
    }

    static std::string hex(const pgp::KeyID &id)
    {
        return qel::bin_to_hex(id.data(), id.size(), qel::HexFormat::Uppercase);
    }

    static const SignKey &key(const std::string &name)
    {
        for (const auto &k : *keys_) {
            if (k.name == name) {
                return k;
            }
        }
        throw std::runtime_error("no key " + name);
    }

    struct Signed {
        qel_result_t ret = QEL_ERROR_UNKNOWN;
        bytes        msg;
        std::string  log;
    };

    // The writer's message over `data` by `signers`, in `form`, binary unless `armor`.
    static Signed sign(const bytes &                         data,
                       const std::vector<const SignKey *> &signers,
                       Form                                  form,
                       bool                                  armor = false,
                       pgp_hash_alg_t                        halg = PGP_HASH_SHA256)
    {
        qel_ctx_t ctx;
        ctx.ctx = sec_;
        ctx.filename = "signed.txt";
        ctx.filemtime = NOW - 100;
        ctx.armor = armor;
        ctx.detached = form == Form::Detached;
        ctx.clearsign = form == Form::Cleartext;
        for (const auto *s : signers) {
            ctx.signers.push_back({s->sec, halg, 0, 0});
        }
        qel::MemorySource src(data);
        qel::MemoryDest   out;
        Signed            res;
        res.log = qel_test::logged([&] { res.ret = qel_sign_src(ctx, src.src(), out.dst()); });
        res.msg = out.to_vector();
        return res;
    }

    // The reader over `msg` with the suite's keys (or `keys`), detached when `data` is given.
    static read_test::ReadReport read(const bytes &                msg,
                                      const std::optional<bytes> &data = std::nullopt,
                                      const qel::KeyProvider *     keys = nullptr,
                                      size_t                       piece = SIZE_MAX)
    {
        read_test::ReadOptions opts;
        opts.keys = keys ? keys : provider_;
        opts.sec_ctx = sec_;
        opts.detached_data = data;
        opts.input_piece = piece;
        return read_test::read_message(msg, opts);
    }

    inline static qel::SecurityContext *  sec_ = nullptr;
    inline static qel::KeyStore *         pubs_ = nullptr;
    inline static qel::KeyStore *         secs_ = nullptr;
    inline static qel::KeyProvider *      provider_ = nullptr;
    inline static std::vector<SignKey> *  keys_ = nullptr;

  private:
    static void add(const std::string &name, qel::Key &sec, qel::Key &pub)
    {
        SignKey k;
        k.name = name;
        k.sec = secs_->add_key(sec);
        k.pub = pubs_->add_key(pub);
        if (!k.sec || !k.pub) {
            ADD_FAILURE() << "key " << name << " not stored";
            return;
        }
        k.keyid = hex(k.pub->keyid());
        keys_->push_back(k);
    }
};

// A signed layer stacked by hand over a memory source, with `keys` as key provider.
struct HandLayer {
    pgp_processing_ctx_t ctx;
    qel::MemorySource    input;
    pgp_source_t         layer{};
    qel_result_t         init_ret = QEL_ERROR_UNKNOWN;
    std::string          log;

    HandLayer(const bytes &msg, const qel::KeyProvider *keys) : input(msg)
    {
        ctx.handler.key_provider = keys;
        log = qel_test::logged([&] { init_ret = init_signed_src(&ctx, &layer, &input.src()); });
    }
    ~HandLayer()
    {
        if (init_ret == QEL_SUCCESS) {
            layer.close();
        }
    }
    HandLayer(const HandLayer &) = delete;
    HandLayer &operator=(const HandLayer &) = delete;

    pgp_source_signed_param_t &param()
    {
        return *static_cast<pgp_source_signed_param_t *>(layer.param);
    }
    // What the hash of `alg` in `list` gives at this point, the running state untouched.
    static bytes digest(const qel::HashList &list, pgp_hash_alg_t alg)
    {
        const qel::Hash *hash = list.get(alg);
        if (!hash) {
            ADD_FAILURE() << "no hash " << alg;
            return {};
        }
        return hash->clone()->finish();
    }
    // Everything the layer reads, in reads of `piece` bytes.
    bytes read_all(size_t piece = 32768)
    {
        bytes  out;
        bytes  buf(piece);
        size_t got = 0;
        do {
            if (!layer.read(buf.data(), buf.size(), &got)) {
                ADD_FAILURE() << "layer read failed";
                break;
            }
            out.insert(out.end(), buf.begin(), buf.begin() + got);
        } while (got);
        return out;
    }
};

inline bytes
sha256(const bytes &data)
{
    auto hash = qel::Hash::create(PGP_HASH_SHA256);
    hash->add(data.data(), data.size());
    return hash->finish();
}

// The packets of a binary message as they stand (header included), partial lengths kept.
inline std::vector<bytes>
raw_packets(const bytes &msg)
{
    std::vector<bytes> res;
    for (const auto &pkt : stream_write_test::read_all_streamed(msg)) {
        res.push_back(pkt.raw);
    }
    return res;
}

inline bytes
repeat(const bytes &part, size_t times)
{
    bytes res;
    res.reserve(part.size() * times);
    for (size_t i = 0; i < times; i++) {
        res.insert(res.end(), part.begin(), part.end());
    }
    return res;
}

inline bytes
join(const std::vector<bytes> &pkts)
{
    bytes res;
    for (const auto &p : pkts) {
        res.insert(res.end(), p.begin(), p.end());
    }
    return res;
}

} // namespace signed_read_test

#endif
