// Exported: the key-generation operation (creation, execution, the new key's handle) and the
// one-call generators built on it; and the step, shared with generation from JSON, that files a
// generated key in the library object's stores.
#include <cstring>
#include <memory>

#include "lib/ffi-generate.h"
#include "lib/ffi-key.h"
#include "lib/ffi-locate.h"
#include "lib/logging.h"

// Key generation runs through an operation record. A create call makes it, setters fill it, and
// execute generates both halves into local keys, which ffi_gen_store files in the public and
// secret stores, the state shared by all of this. The record then holds pointers to the stored
// keys and their fingerprint, and qel_op_generate_get_key turns these into a handle. The one-call
// generators drive that same sequence for a primary key and, if asked, a subkey. They protect the
// primary last and take both keys out again when a later step fails.
qel_result_t
ffi_gen_store(qel_ffi_st *                       ffi,
              qel::Key &                         sec,
              qel::Key &                         pub,
              const pgp_password_provider_t *    provider,
              const qel_key_protection_params_t &protection,
              qel::Key *                         primary_pub,
              qel::Key *                         primary_sec,
              qel::Key *&                        stored_pub,
              qel::Key *&                        stored_sec,
              bool                               log_protect)
{
    stored_pub = nullptr;
    stored_sec = nullptr;
    // A copy taken before `pub` is moved into its store, because the moved-from key can no longer
    // be asked. It must stay declared above `undo`, which refers to it in its destructor.
    const pgp::Fingerprint fp = pub.fp();

    // Takes out what this call filed unless it got to the end, exceptions included. The key
    // model listed a new subkey with its primary halves already; those lists are mended too.
    struct Undo {
        // The first four members are filled by position in the braces that create `undo`. The two
        // primary pointers share a type, so swapping them here would compile silently and mix up
        // the lists.
        qel_ffi_st *            ffi;
        const pgp::Fingerprint &fp;
        qel::Key *              primary_pub;
        qel::Key *              primary_sec;
        qel::Key *              added_pub = nullptr;
        bool                    done = false;
        ~Undo()
        {
            if (done) {
                return;
            }
            // Null when the public store refused the key or threw, and then only the lists need
            // mending. The secret half has no step here, since nothing can fail between filing it
            // and setting `done`.
            if (added_pub) {
                ffi->public_store->remove_key(*added_pub);
            }
            // Both primary pointers are null when the new key is itself a primary key, so this
            // mending applies to subkeys alone.
            if (primary_pub) {
                primary_pub->remove_subkey_fp(fp);
            }
            if (primary_sec) {
                primary_sec->remove_subkey_fp(fp);
            }
        }
    } undo{ffi, fp, primary_pub, primary_sec};

    // Written straight into `undo`, so that any return or exception from here on takes the public
    // half out again.
    undo.added_pub = ffi->public_store->add_key(std::move(pub));
    if (!undo.added_pub) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    // Protection comes before the secret half is filed, so a failure here leaves the secret store
    // untouched. With a null provider the test stops at once and the key is filed as generated.
    if (provider && !sec.protect(protection, *provider, ffi->security_ctx)) {
        if (log_protect) {
            QEL_LOG_FD(ffi->log(), "failed to encrypt the key");
        }
        return QEL_ERROR_BAD_PARAMETERS;
    }
    qel::Key *added_sec = ffi->secret_store->add_key(std::move(sec));
    if (!added_sec) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    // Only plain pointer assignments follow, and they cannot fail. On every earlier return the two
    // outputs keep the null they were given at the top.
    undo.done = true;
    stored_pub = undo.added_pub;
    stored_sec = added_sec;
    return QEL_SUCCESS;
}

namespace {

// Both stores are needed: a generated key goes into each.
bool
has_stores(const qel_ffi_st *ffi) noexcept
{
    // The create functions check this once; execute and remove_generated then use both stores
    // without a test of their own.
    return ffi->public_store && ffi->secret_store;
}

// Wipes and drops the operation's password on every way out of an execute that went past
// generation, and remembers that it was spent.
struct SpendPassword {
    qel_op_generate_st &op;
    // False when the execute had no password: nothing is then marked as spent, and an operation
    // that never had one can generate unprotected keys again and again.
    bool                active;
    ~SpendPassword()
    {
        if (active) {
            op.clear_password();
            op.password_spent = true;
        }
    }
};

// A failure up to and including generation returns before anything in the record changes: the
// password stays for another try and the result of an earlier execute still stands. Once
// generation has succeeded, the password is spent even if storing fails.
qel_result_t
execute(qel_op_generate_st &op)
{
    qel_ffi_st *ffi = op.ffi;
    const bool  have_password = !op.password.empty();
    // Example: set a password, execute, execute again. The second call finds `password` empty and
    // `password_spent` true and stops here. With `request_password` set it goes on, because the
    // library's provider can supply a password.
    if (!have_password && !op.request_password && op.password_spent) {
        // The key would be stored unprotected although the caller asked for protection.
        QEL_LOG_FD(ffi->log(), "The protection password was used up: set it again");
        return QEL_ERROR_BAD_PARAMETERS;
    }

    // Generation completes its parameters with defaults: it works on copies, so that the
    // record stays as the caller left it.
    std::unique_ptr<qel::KeygenParams> params = ffi_gen_copy_params(op.keygen);
    qel::Key                           sec;
    qel::Key                           pub;
    qel::Key *                         psec = nullptr;
    qel::Key *                         ppub = nullptr;
    const qel::KeyFormat               format = ffi->secret_store->format;
    if (op.primary) {
        qel::CertParams cert = op.cert;
        if (!params->generate(cert, sec, pub, format)) {
            return QEL_ERROR_KEY_GENERATION;
        }
    } else {
        // Found again rather than followed: the keys may have left their stores meanwhile.
        psec = op.primary_sec ? ffi->secret_store->get_key(op.primary_fp) : nullptr;
        // A half that the handle lacked at creation stays null here, even if the store holds it by
        // now, and the check below refuses it.
        ppub = op.primary_pub ? ffi->public_store->get_key(op.primary_fp) : nullptr;
        if (!psec || !ppub) {
            // Names one half only: "public" when the secret one was found, otherwise "secret",
            // which also covers the case where both are gone.
            QEL_LOG_FD(ffi->log(), "The primary key's %s half is not at hand.",
                       psec ? "public" : "secret");
            return QEL_ERROR_KEY_GENERATION;
        }
        qel::BindingParams binding = op.binding;
        // The library's provider goes along with the primary key here. The operation's own
        // password serves the new subkey alone, further down.
        if (!params->generate(binding, *psec, *ppub, sec, pub, ffi->password_provider, format)) {
            return QEL_ERROR_KEY_GENERATION;
        }
    }

    // Placed after generation so that a failed generation keeps the password, and before `given`
    // so that it is destroyed after it: `given` points into the password bytes that this wipes.
    SpendPassword           spend{op, have_password};
    pgp_password_provider_t given(qel_password_provider_string,
                                  have_password ? reinterpret_cast<char *>(op.password.data()) :
                                                  nullptr);
    // A password set on the operation wins over `request_password`, which wins over no protection.
    // With neither, the null provider makes ffi_gen_store file the secret half unprotected.
    const pgp_password_provider_t *provider = have_password        ? &given :
                                              op.request_password ? &ffi->password_provider :
                                                                    nullptr;
    qel::Key *   stored_pub = nullptr;
    qel::Key *   stored_sec = nullptr;
    qel_result_t res = ffi_gen_store(
      ffi, sec, pub, provider, op.protection, ppub, psec, stored_pub, stored_sec, true);
    // `gen_fp` may keep an older value, which does no harm: qel_op_generate_get_key tests the two
    // pointers before it reads the fingerprint.
    if (res) {
        // The key of an earlier execute is no longer the operation's result either.
        op.gen_pub = nullptr;
        op.gen_sec = nullptr;
        return res;
    }
    op.gen_pub = stored_pub;
    op.gen_sec = stored_sec;
    // Read from the stored key, since `pub` was moved from.
    op.gen_fp = stored_pub->fp();
    return QEL_SUCCESS;
}

// Owns an operation or a key handle made on the way of a one-call generation.
struct OpGuard {
    // Starts null, so a create that fails leaves the destructor nothing to free: deleting null
    // does nothing.
    qel_op_generate_t op = nullptr;
    ~OpGuard() { qel_op_generate_destroy(op); }
};
// Setting `h` to null passes the handle on to someone else, as the end of generate_key_ex does.
struct HandleGuard {
    qel_key_handle_t h = nullptr;
    ~HandleGuard() { qel_key_handle_destroy(h); }
};

// Takes the key with fingerprint `fp` out of both stores.
void
remove_generated(qel_ffi_st *ffi, const pgp::Fingerprint &fp)
{
    // A store that no longer has the key is passed over, so this also works when only one half is
    // left.
    for (qel::KeyStore *store : {ffi->public_store.get(), ffi->secret_store.get()}) {
        if (qel::Key *key = store->get_key(fp)) {
            store->remove_key(*key);
        }
    }
}

// With the defaults of key protection: AES-256, CFB, SHA-256 and a calibrated count.
qel_result_t
protect_primary(qel_key_handle_t primary, const char *password)
{
    return qel_key_protect(primary, password, nullptr, nullptr, nullptr, 0);
}

// Has two phases. Until the primary key's execute succeeds, a failure can simply return, because
// no key was kept. After that the keys are in the stores, so the remaining steps run in a lambda
// whose single result decides whether they are taken out.
qel_result_t
generate_key_ex(qel_ffi_t         ffi,
                const char *      key_alg,
                const char *      sub_alg,
                uint32_t          key_bits,
                uint32_t          sub_bits,
                const char *      key_curve,
                const char *      sub_curve,
                const char *      userid,
                const char *      password,
                qel_key_handle_t *key)
{
    OpGuard      primary_op;
    qel_result_t res = qel_op_generate_create(&primary_op.op, ffi, key_alg);
    if (res) {
        return res;
    }
    // Zero bits or a null curve skips the setter, and the algorithm keeps its own default. The
    // assignment inside the condition runs only when there is a value to set.
    if (key_bits && (res = qel_op_generate_set_bits(primary_op.op, key_bits))) {
        return res;
    }
    if (key_curve && (res = qel_op_generate_set_curve(primary_op.op, key_curve))) {
        return res;
    }
    // The first step that fails ends the chain and leaves its code in `res`. No password is set on
    // this operation: the primary key is filed open for the subkey binding, and protect_primary
    // handles it at the end.
    if ((res = qel_op_generate_set_userid(primary_op.op, userid)) ||
        (res = qel_op_generate_add_usage(primary_op.op, "sign")) ||
        (res = qel_op_generate_add_usage(primary_op.op, "certify")) ||
        (res = qel_op_generate_execute(primary_op.op))) {
        return res;
    }
    const pgp::Fingerprint primary_fp = primary_op.op->gen_fp;
    HandleGuard            primary;
    HandleGuard            sub;
    // Kept outside the lambda because `sub_op`, which holds the subkey's fingerprint, is gone by
    // the time the cleanup runs.
    pgp::Fingerprint       sub_fp{};
    bool                   have_sub = false;

    // Every failure from here on takes out what the call made.
    res = [&]() -> qel_result_t {
        qel_result_t ret = qel_op_generate_get_key(primary_op.op, &primary.h);
        if (ret) {
            return ret;
        }
        if (!sub_alg) {
            return password ? protect_primary(primary.h, password) : QEL_SUCCESS;
        }
        OpGuard sub_op;
        if ((ret = qel_op_generate_subkey_create(&sub_op.op, ffi, primary.h, sub_alg))) {
            return ret;
        }
        if (sub_bits && (ret = qel_op_generate_set_bits(sub_op.op, sub_bits))) {
            return ret;
        }
        if (sub_curve && (ret = qel_op_generate_set_curve(sub_op.op, sub_curve))) {
            return ret;
        }
        // Unlike the primary key, the subkey gets its password before execute and is therefore
        // protected as it is filed.
        if (password && (ret = qel_op_generate_set_protection_password(sub_op.op, password))) {
            return ret;
        }
        // An algorithm that can both encrypt and sign gets "encrypt" here, since the encryption
        // bit is tested first.
        const char *usage =
          (ffi_gen_alg_usage(sub_op.op->keygen.alg()) & PGP_KF_ENCRYPT) ? "encrypt" : "sign";
        if ((ret = qel_op_generate_add_usage(sub_op.op, usage)) ||
            (ret = qel_op_generate_execute(sub_op.op))) {
            return ret;
        }
        // Recorded before the handle is asked for, because the subkey is already in both stores
        // and a failure in the remaining steps must remove it.
        sub_fp = sub_op.op->gen_fp;
        have_sub = true;
        if ((ret = qel_op_generate_get_key(sub_op.op, &sub.h))) {
            return ret;
        }
        // Only now: binding the subkey needed the primary key's secret.
        return password ? protect_primary(primary.h, password) : QEL_SUCCESS;
    }();
    if (res) {
        if (have_sub) {
            remove_generated(ffi, sub_fp);
        }
        remove_generated(ffi, primary_fp);
        return res;
    }
    // A caller may pass null to have the keys in the stores only, and the guard then destroys the
    // handle. Otherwise the caller owns it, and the guard must forget it or it would be freed
    // twice.
    if (key) {
        *key = primary.h;
        primary.h = nullptr;
    }
    return QEL_SUCCESS;
}

} // namespace

/* The operation */

extern "C" QEL_API qel_result_t
qel_op_generate_create(qel_op_generate_t *op, qel_ffi_t ffi, const char *alg)
{
    if (!op || !ffi || !alg) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        if (!has_stores(ffi)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        pgp_pubkey_alg_t id = ffi_gen_alg(alg);
        // An unknown name gives 0. A known algorithm that cannot sign is refused too, so it can
        // only be used for subkeys.
        if (!id || !ffi_gen_alg_primary(id)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // Held by a smart pointer until the last step, so an exception in between frees the record
        // and `*op` is written only on success.
        auto rec = std::make_unique<qel_op_generate_st>(ffi, id);
        rec->cert.flags = ffi_gen_default_flags(id, true);
        rec->cert.key_expiration = FFI_GEN_DEFAULT_EXPIRATION;
        *op = rec.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_op_generate_subkey_create(qel_op_generate_t *op,
                              qel_ffi_t          ffi,
                              qel_key_handle_t   primary,
                              const char *       alg)
{
    if (!op || !ffi || !primary || !alg) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        if (!has_stores(ffi)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        // Halves whose keys went away are dropped first, so no dead key is looked at.
        qel_result_t res = ffi_key_handle_check(primary);
        if (res) {
            return res;
        }
        // The handle's own secret half: it is not completed through the key provider.
        if (!primary->secret_key || !primary->secret_key->usable_for(PGP_OP_ADD_SUBKEY)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        pgp_pubkey_alg_t id = ffi_gen_alg(alg);
        // No test for signing here, unlike for a primary key: an algorithm that only encrypts is
        // fine for a subkey.
        if (!id) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        auto rec = std::make_unique<qel_op_generate_st>(ffi, id);
        // Sends execute down the branch that binds to a primary key, where `binding` is used and
        // `cert` is not.
        rec->primary = false;
        rec->primary_sec = primary->secret_key;
        // May be null, as only the secret half was checked above. Execute then refuses to
        // generate.
        rec->primary_pub = primary->public_key;
        rec->primary_fp = primary->secret_key->fp();
        rec->binding.flags = ffi_gen_default_flags(id, false);
        rec->binding.key_expiration = FFI_GEN_DEFAULT_EXPIRATION;
        *op = rec.release();
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_op_generate_execute(qel_op_generate_t op)
{
    if (!op || !op->ffi) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        return execute(*op);
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_op_generate_get_key(qel_op_generate_t op, qel_key_handle_t *handle)
{
    if (!op || !handle) {
        return QEL_ERROR_NULL_POINTER;
    }
    // Null before the first successful execute, and again after one that failed while storing.
    if (!op->gen_sec || !op->gen_pub) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    try {
        // Made by fingerprint, not from the keys: they may have left their stores since, and
        // every use of the handle finds them again first.
        auto *h = new qel_key_handle_st();
        h->ffi = op->ffi;
        h->public_key = op->gen_pub;
        h->secret_key = op->gen_sec;
        h->fp = op->gen_fp;
        *handle = h;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_op_generate_destroy(qel_op_generate_t op)
{
    // The record's destructor wipes a password that is still set. The generated keys belong to the
    // stores and stay there, and handles already made carry their own copies of the pointers and
    // fingerprint.
    delete op;
    return QEL_SUCCESS;
}

/* One call */

extern "C" QEL_API qel_result_t
qel_generate_key_ex(qel_ffi_t         ffi,
                    const char *      key_alg,
                    const char *      sub_alg,
                    uint32_t          key_bits,
                    uint32_t          sub_bits,
                    const char *      key_curve,
                    const char *      sub_curve,
                    const char *      userid,
                    const char *      password,
                    qel_key_handle_t *key)
{
    try {
        return generate_key_ex(ffi, key_alg, sub_alg, key_bits, sub_bits, key_curve, sub_curve,
                               userid, password, key);
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_generate_key_rsa(qel_ffi_t         ffi,
                     uint32_t          bits,
                     uint32_t          subbits,
                     const char *      userid,
                     const char *      password,
                     qel_key_handle_t *key)
{
    try {
        // With `subbits` 0 no subkey is made: bits 3072 and subbits 0 give a lone RSA primary key
        // of 3072 bits. With `bits` 0 the size setter is skipped.
        return generate_key_ex(ffi, "RSA", subbits ? "RSA" : nullptr, bits, subbits, nullptr,
                               nullptr, userid, password, key);
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_generate_key_dsa_eg(qel_ffi_t         ffi,
                        uint32_t          bits,
                        uint32_t          subbits,
                        const char *      userid,
                        const char *      password,
                        qel_key_handle_t *key)
{
    try {
        // DSA can only sign, so encryption needs the separate Elgamal subkey, left out when
        // `subbits` is 0.
        return generate_key_ex(ffi, "DSA", subbits ? "ELGAMAL" : nullptr, bits, subbits, nullptr,
                               nullptr, userid, password, key);
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_generate_key_ec(qel_ffi_t         ffi,
                    const char *      curve,
                    const char *      userid,
                    const char *      password,
                    qel_key_handle_t *key)
{
    // Refused here because generate_key_ex reads a null curve as "leave the curve unset" rather
    // than as an error.
    if (!curve) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        // One curve serves both keys, and the zero sizes skip the size setters, as the curve fixes
        // the size.
        return generate_key_ex(ffi, "ECDSA", "ECDH", 0, 0, curve, curve, userid, password, key);
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_generate_key_25519(qel_ffi_t         ffi,
                       const char *      userid,
                       const char *      password,
                       qel_key_handle_t *key)
{
    try {
        // EDDSA gets no curve setting, whereas ECDH works over several curves and has to be told
        // which.
        return generate_key_ex(ffi, "EDDSA", "ECDH", 0, 0, nullptr, "Curve25519", userid,
                               password, key);
    }
    FFI_GUARD
}

extern "C" QEL_API qel_result_t
qel_generate_key_sm2(qel_ffi_t         ffi,
                     const char *      userid,
                     const char *      password,
                     qel_key_handle_t *key)
{
    try {
        // Both keys use the same algorithm and no size or curve is set; the subkey's usage follows
        // from the algorithm's capabilities.
        return generate_key_ex(ffi, "SM2", "SM2", 0, 0, nullptr, nullptr, userid, password, key);
    }
    FFI_GUARD
}
