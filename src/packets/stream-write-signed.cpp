#include "packets/stream-write-signed.h"

#include <cstdint>
#include <new>
#include <stdexcept>

#include "lib/crypto/signatures.h"
#include "lib/exception.h"
#include "lib/key.h"
#include "lib/key_material.h"
#include "lib/logging.h"
#include "lib/pass-provider.h"
#include "lib/sec_profile.h"
#include "packets/stream-sig.h"
#include "packets/stream-write.h"

namespace {

// Asks nobody: a context without a password provider signs with unlocked keys only.
const pgp_password_provider_t no_password_provider;

pgp_dest_signed_param_t &
signed_param(pgp_dest_t &dst)
{
    return *static_cast<pgp_dest_signed_param_t *>(dst.param);
}

qel_result_t
signed_dst_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    // The pump has hashed these bytes already. A failure beneath stops the pump at this piece.
    pgp_dest_t *writedst = signed_param(*dst).writedst;
    dst_write(writedst, buf, len);
    return writedst->write_error;
}

qel_result_t
signed_write_all(pgp_dest_t &dst, const char *failure)
{
    auto &param = signed_param(dst);
    for (const auto &signer : param.siginfos) {
        qel_result_t ret = signed_write_signature(param, signer, *param.writedst);
        if (ret) {
            QEL_LOG("%s", failure);
            return ret;
        }
    }
    return QEL_SUCCESS;
}

qel_result_t
signed_dst_finish(pgp_dest_t *dst)
{
    return signed_write_all(*dst, "failed to calculate signature");
}

qel_result_t
signed_detached_dst_finish(pgp_dest_t *dst)
{
    return signed_write_all(*dst, "failed to calculate detached signature");
}

// Locks a key that was locked before the signature again on every way out, exceptions included.
class RelockGuard {
    qel::Key &key_;
    bool      was_locked_;

  public:
    explicit RelockGuard(qel::Key &key) : key_(key), was_locked_(key.is_locked()) {}
    ~RelockGuard()
    {
        if (was_locked_ && !key_.is_locked()) {
            key_.lock();
        }
    }
    RelockGuard(const RelockGuard &) = delete;
    RelockGuard &operator=(const RelockGuard &) = delete;
};

// One signer's entry; the one-pass record is filled for attached signatures only.
qel_result_t
add_signer(pgp_dest_signed_param_t &param, const qel_ctx_signer_t &signer, bool onepass)
{
    qel::Key *key = signer.key;
    if (!key || !key->material() || !key->is_secret()) {
        QEL_LOG("secret key required for signing");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // The packet holds both times in 32 bits: cut down, an expiration of 2^32 + 5 seconds
    // would become 5 seconds, and a creation time would move to another date.
    if ((signer.sigcreate > UINT32_MAX) || (signer.sigexpire > UINT32_MAX)) {
        QEL_LOG("signature time does not fit 32 bits");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    key->material()->validate(*param.ctx->ctx, false);
    if (!key->material()->valid()) {
        QEL_LOG("attempt to sign to the key with invalid material");
        return QEL_ERROR_NO_SUITABLE_KEY;
    }

    pgp_dest_signer_info_t sinfo;
    sinfo.key = key;
    sinfo.halg = key->material()->adjust_hash(signer.halg);
    sinfo.sigcreate = signer.sigcreate;
    sinfo.sigexpire = signer.sigexpire;
    param.hashes.add_alg(sinfo.halg);

    if (!onepass) {
        sinfo.onepass.version = 0;
        param.siginfos.push_back(sinfo);
        return QEL_SUCCESS;
    }
    sinfo.onepass.version = 3;
    sinfo.onepass.type = PGP_SIG_BINARY;
    sinfo.onepass.halg = sinfo.halg;
    sinfo.onepass.palg = key->alg();
    sinfo.onepass.keyid = key->keyid();
    sinfo.onepass.nested = 0;
    param.siginfos.push_back(sinfo);
    return QEL_SUCCESS;
}

// The one-pass packets go out last signer first, so that the signatures, first signer first,
// close them inside out; the last one written (the first signer's) tells that no more follow.
qel_result_t
write_onepass_packets(pgp_dest_signed_param_t &param)
{
    for (auto it = param.siginfos.rbegin(); it != param.siginfos.rend(); ++it) {
        pgp_one_pass_sig_t onepass = it->onepass;
        onepass.nested = (std::next(it) == param.siginfos.rend()) ? 1 : 0;
        onepass.write(*param.writedst);
    }
    return param.writedst->write_error;
}

} // namespace

void
signed_dst_close(pgp_dest_t *dst, bool)
{
    delete static_cast<pgp_dest_signed_param_t *>(dst->param);
    dst->param = nullptr;
}

void
signed_dst_update(pgp_dest_t &signdst, const void *buf, size_t len)
{
    signed_param(signdst).hashes.add(buf, len);
}

void
signed_dst_set_literal_hdr(pgp_dest_t &signdst, const pgp_literal_hdr_t &hdr)
{
    auto &param = signed_param(signdst);
    if (param.ctx->clearsign) {
        // Version 5 text signatures of cleartext cover six zero bytes in place of a literal
        // header, as detached ones do: that is what OpenPGP.js checks.
        return;
    }
    param.hdr = hdr;
    param.has_lhdr = true;
}

qel_result_t
signed_write_signature(pgp_dest_signed_param_t &     param,
                       const pgp_dest_signer_info_t &signer,
                       pgp_dest_t &                  writedst)
{
    qel::Key &            key = *signer.key;
    qel::SecurityContext &secctx = *param.ctx->ctx;

    pgp::pkt::Signature sig;
    pgp_hash_alg_t halg = signer.onepass.version ? signer.onepass.halg : signer.halg;
    key.sign_init(secctx.rng, sig, halg, secctx.time(), key.version());
    if (signer.onepass.version) {
        sig.type = signer.onepass.type;
        sig.palg = signer.onepass.palg;
    } else {
        sig.type = param.ctx->clearsign ? PGP_SIG_TEXT : PGP_SIG_BINARY;
    }
    if (signer.sigcreate) {
        sig.set_creation(static_cast<uint32_t>(signer.sigcreate));
    }
    sig.set_expiration(static_cast<uint32_t>(signer.sigexpire));
    sig.fill_hashed_data();

    const qel::Hash *hash = param.hashes.get(sig.halg);
    if (!hash) {
        QEL_LOG("failed to obtain hash");
        throw qel::qel_exception(QEL_ERROR_BAD_STATE);
    }

    {
        RelockGuard relock(key);
        if (key.encrypted()) {
            const pgp_password_provider_t &provider =
              param.password_provider ? *param.password_provider : no_password_provider;
            if (!key.unlock(provider, PGP_OP_SIGN)) {
                QEL_LOG("wrong secret key password");
                throw qel::qel_exception(QEL_ERROR_BAD_PASSWORD);
            }
        }
        // A copy: later signers with the same algorithm start from the same state.
        auto running = hash->clone();
        signature_calculate(
          sig, *key.material(), *running, secctx, param.has_lhdr ? &param.hdr : nullptr);
    }

    sig.write(writedst);
    return writedst.write_error;
}

qel_result_t
init_signed_dst(qel_ctx_t &ctx, pgp_dest_t &dst, pgp_dest_t &writedst)
{
    if (!init_dst_common(&dst, 0)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    pgp_dest_signed_param_t *param = nullptr;
    try {
        param = new pgp_dest_signed_param_t();
    } catch (const std::bad_alloc &) {
        QEL_LOG("allocation failed");
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    dst.param = param;
    param->writedst = &writedst;
    param->ctx = &ctx;
    param->password_provider = ctx.pass_provider;
    dst.close_fn = signed_dst_close;
    if (ctx.clearsign) {
        dst.type = PGP_STREAM_CLEARTEXT;
        dst.write_fn = cleartext_dst_write;
        dst.finish_fn = cleartext_dst_finish;
        param->clr_start = true;
    } else {
        dst.type = PGP_STREAM_SIGNED;
        dst.write_fn = signed_dst_write;
        dst.finish_fn = ctx.detached ? signed_detached_dst_finish : signed_dst_finish;
    }
    if (!ctx.ctx) {
        QEL_LOG("no security context");
        dst_close(&dst, true);
        return QEL_ERROR_BAD_PARAMETERS;
    }

    const bool onepass = !ctx.clearsign && !ctx.detached;
    size_t     left = ctx.signers.size();
    for (const auto &signer : ctx.signers) {
        qel_result_t ret = QEL_SUCCESS;
        try {
            ret = add_signer(*param, signer, onepass);
            if (!ret && onepass && !--left) {
                ret = write_onepass_packets(*param);
            }
        } catch (const qel::qel_exception &e) {
            // The failure's own code: a hash the backend lacks is no shortage of memory.
            QEL_LOG("%s", qel_result_to_string(e.code()));
            ret = e.code();
        } catch (const std::bad_alloc &e) {
            QEL_LOG("%s", e.what());
            ret = QEL_ERROR_OUT_OF_MEMORY;
        } catch (const std::exception &e) {
            QEL_LOG("%s", e.what());
            ret = QEL_ERROR_BAD_STATE;
        }
        if (ret) {
            QEL_LOG("failed to add one-pass signature for signer");
            dst_close(&dst, true);
            return ret;
        }
    }

    if (param->siginfos.empty() || param->hashes.empty()) {
        dst_close(&dst, true);
        return QEL_ERROR_BAD_PARAMETERS;
    }
    if (ctx.clearsign) {
        cleartext_dst_write_header(*param);
        if (writedst.write_error) {
            qel_result_t ret = writedst.write_error;
            dst_close(&dst, true);
            return ret;
        }
    }
    return QEL_SUCCESS;
}
