// Exported: writing a key out of the stores as a transferable key, and the minimal key set that
// Autocrypt mail headers carry.
#include <cstring>
#include <optional>

#include "lib/crypto/s2k.h"
#include "lib/ffi-io.h"
#include "lib/ffi-key.h"
#include "lib/key-provider.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"

namespace {

const uint32_t EXPORT_ARMORED = QEL_KEY_EXPORT_ARMORED;
const uint32_t EXPORT_PUBLIC = QEL_KEY_EXPORT_PUBLIC;
const uint32_t EXPORT_SECRET = QEL_KEY_EXPORT_SECRET;
const uint32_t EXPORT_SUBKEYS = QEL_KEY_EXPORT_SUBKEYS;
const uint32_t EXPORT_BASE64 = QEL_KEY_EXPORT_BASE64;

// Writes the primary key of a secret subkey's export: its public values in a secret-key packet
// that holds no secret (the GnuPG "no secret" stub), then its user IDs and signatures. The
// caller asked for the subkey's secret, not for the primary key's.
void
write_primary_stub(const qel::Key &primary, pgp_dest_t &dst)
{
    pgp_key_pkt_t stub(primary.pkt(), true);
    stub.tag = PGP_PKT_SECRET_KEY;
    // The protection is reset as a whole before the stub's fields are set, so that nothing of the
    // real key's protection parameters is carried into the export.
    stub.sec_protection = pgp_key_protection_t{};
    stub.sec_protection.s2k.usage = PGP_S2KU_ENCRYPTED_AND_HASHED;
    stub.sec_protection.s2k.specifier = PGP_S2KS_EXPERIMENTAL;
    stub.sec_protection.s2k.hash_alg = PGP_HASH_SHA1;
    stub.sec_protection.s2k.gpg_ext_num = PGP_S2K_GPG_NO_SECRET;
    stub.sec_protection.symm_alg = PGP_SA_PLAINTEXT;
    // Cipher, specifier, hash, "GNU" and the mode byte.
    stub.v5_s2k_len = 7;
    stub.sec_data.clear();
    stub.write(dst);
    // Packets go out in the order a transferable key needs: signatures on the key itself first,
    // then each user ID directly followed by its own signatures. A reader assigns a signature to
    // the packet it follows, so the loops can't be swapped. The subkey is not written here;
    // write_key appends it.
    for (size_t i = 0; i < primary.keysig_count(); i++) {
        primary.get_keysig(i).rawpkt.write(dst);
    }
    for (size_t u = 0; u < primary.uid_count(); u++) {
        const qel::UserID &uid = primary.get_uid(u);
        uid.rawpkt.write(dst);
        // The user ID holds just the identifiers of its signatures; the signatures themselves are
        // looked up in the primary key.
        for (size_t i = 0; i < uid.sig_count(); i++) {
            primary.get_sig(uid.get_sig(i)).rawpkt.write(dst);
        }
    }
}

// The key's packets (for a subkey: its primary key's first) into `dst`; a result code.
qel_result_t
write_key(qel_ffi_st *ffi, qel::Key &key, qel::KeyStore &store, bool secret, bool subkeys,
          pgp_dest_t &dst)
{
    if (key.is_primary()) {
        // The store is handed over when subkeys are wanted and is null otherwise. The call returns
        // nothing, so a failure shows in the sink's write error.
        key.write_xfer(dst, subkeys ? &store : nullptr);
        return dst.write_error ? QEL_ERROR_FILE_WRITE : QEL_SUCCESS;
    }
    if (subkeys) {
        QEL_LOG_FD(ffi->log(), "export with subkeys requested but key is not primary");
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // A subkey can't stand alone in a transferable key. When its primary key is not in the chosen
    // store, the export fails before a packet is written.
    qel::Key *primary = store.primary_key(key);
    if (!primary) {
        return QEL_ERROR_UNKNOWN;
    }
    // The stub is for a primary key that has a secret to hold back. Otherwise it is written by the
    // normal route, without a store, so that its other subkeys are not asked for.
    if (secret && primary->is_secret()) {
        write_primary_stub(*primary, dst);
    } else {
        primary->write_xfer(dst);
    }
    if (dst.write_error) {
        return QEL_ERROR_FILE_WRITE;
    }
    key.write(dst);
    return dst.write_error ? QEL_ERROR_FILE_WRITE : QEL_SUCCESS;
}

// The output's cache pushed on to its sink: a failure there fails the export too.
qel_result_t
flush_output(qel_output_st *output)
{
    // A short export can sit wholly in the output's 32 KiB cache: 2 KiB of packets may reach the
    // sink for the first time here, so the write error says little before this call.
    dst_flush(&output->dest);
    return output->dest.write_error;
}

} // namespace

extern "C" QEL_API qel_result_t
qel_key_export(qel_key_handle_t handle, qel_output_t output, uint32_t flags)
{
    if (!handle || !output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_ffi_st *ffi = handle->ffi;
        // Cleared before the checks, so that each early return, and an exception too, leaves the
        // output marked for discarding even if an earlier write had set it. It is set again after
        // a successful flush.
        output->keep = false;
        if (qel_result_t res = ffi_key_handle_check(handle)) {
            return res;
        }
        if ((flags & EXPORT_PUBLIC) && (flags & EXPORT_SECRET)) {
            QEL_LOG_FD(ffi->log(), "Invalid export flags, select only public or secret, not both.");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (!(flags & (EXPORT_PUBLIC | EXPORT_SECRET))) {
            QEL_LOG_FD(ffi->log(), "must specify public or secret key for export");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        if (uint32_t rest =
              flags & ~(EXPORT_ARMORED | EXPORT_PUBLIC | EXPORT_SECRET | EXPORT_SUBKEYS)) {
            QEL_LOG_FD(ffi->log(), "unrecognized flags remaining: 0x%X", rest);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        bool           secret = flags & EXPORT_SECRET;
        // Key and store are chosen by the same flag, so the primary key or subkeys that write_key
        // takes from the store are of the same kind as the key asked for.
        qel::Key *     key = secret ? get_key_require_secret(handle) : get_key_require_public(handle);
        qel::KeyStore &store = secret ? *ffi->secret_store : *ffi->public_store;
        if (!key) {
            QEL_LOG_FD(ffi->log(), "no suitable key found");
            return QEL_ERROR_NO_SUITABLE_KEY;
        }
        if (key->format != qel::KeyFormat::GPG && key->format != qel::KeyFormat::KBX) {
            return QEL_ERROR_NOT_IMPLEMENTED;
        }
        bool subkeys = flags & EXPORT_SUBKEYS;
        if (!(flags & EXPORT_ARMORED)) {
            qel_result_t res = write_key(ffi, *key, store, secret, subkeys, output->dest);
            if (!res) {
                res = flush_output(output) ? QEL_ERROR_FILE_WRITE : QEL_SUCCESS;
            }
            output->keep = !res;
            return res;
        }
        // Held in an optional so that the armor layer can be ended by hand, before the output
        // beneath it is flushed.
        std::optional<qel::ArmoredDest> armor;
        try {
            armor.emplace(output->dest,
                          key->is_secret() ? PGP_ARMORED_SECRET_KEY : PGP_ARMORED_PUBLIC_KEY);
        } catch (const qel::qel_exception &e) {
            return e.code();
        }
        qel_result_t res = write_key(ffi, *key, store, secret, subkeys, armor->dst());
        // The layer is told to discard before the return destroys it; keep is still false, so the
        // output goes the same way.
        if (res) {
            armor->set_discard(true);
            return res;
        }
        if (armor->finish() || armor->werr()) {
            armor->set_discard(true);
            return QEL_ERROR_FILE_WRITE;
        }
        // The order matters: finish the armor, remove the layer, then flush. The armor writes into
        // the output's cache, and a flush made earlier would miss its last part.
        armor.reset();
        res = flush_output(output) ? QEL_ERROR_FILE_WRITE : QEL_SUCCESS;
        output->keep = !res;
        return res;
    }
    FFI_GUARD
}

namespace {

// The subkey to write for an Autocrypt export of `primary` when the caller names none: the
// newest subkey usable for encryption of another algorithm than ML-KEM-768+X25519, with the
// newest usable ML-KEM-768+X25519 subkey as `extra`; or that one alone.
qel::Key *
autocrypt_subkey(qel_ffi_st *ffi, const qel::Key &primary, qel::Key *&extra)
{
    // The found flag tells an empty pick from a subkey whose creation time is 0, which the
    // comparison of times alone would pass over.
    struct Pick {
        bool             found = false;
        pgp::Fingerprint fp{};
        uint32_t         created = 0;
    };
    Pick other, pqc;
    // The provider may call the application, which may load or unload keys: the subkeys are
    // kept by fingerprint and taken from the store once the walk is over.
    const std::vector<pgp::Fingerprint> fps = primary.subkey_fps();
    for (const auto &fp : fps) {
        qel::KeyFingerprintSearch search(fp);
        qel::Key *sub = ffi->key_provider.request_key(search, PGP_OP_ENCRYPT, false);
        if (!sub || !sub->usable_for(PGP_OP_ENCRYPT)) {
            continue;
        }
        // Each of the two kinds keeps its own newest subkey. With creation times 100, 300 and 300
        // in one slot, the second replaces the first and the third is ignored, since an equal time
        // is not newer.
        Pick &slot = sub->alg() == PGP_PKA_KYBER768_X25519 ? pqc : other;
        if (!slot.found || sub->creation() > slot.created) {
            slot = {true, sub->fp(), sub->creation()};
        }
    }
    // Gives null also when the picked subkey has left the public store since the walk. The caller
    // then reports that there is no encrypting subkey; no second choice is tried.
    auto stored = [&](const Pick &pick) {
        return pick.found ? ffi->public_store->get_key(pick.fp) : nullptr;
    };
    extra = nullptr;
    // With both kinds found, the other algorithm's subkey is returned and the ML-KEM one becomes
    // the extra. With the ML-KEM one alone, it is returned and the extra stays null. With neither,
    // both are null.
    if (other.found) {
        extra = stored(pqc);
        return stored(other);
    }
    return stored(pqc);
}

} // namespace

extern "C" QEL_API qel_result_t
qel_key_export_autocrypt(qel_key_handle_t handle,
                         qel_key_handle_t subkey,
                         const char *     uid,
                         qel_output_t     output,
                         uint32_t         flags)
{
    if (!handle || !output) {
        return QEL_ERROR_NULL_POINTER;
    }
    try {
        qel_ffi_st *ffi = handle->ffi;
        output->keep = false;
        if (qel_result_t res = ffi_key_handle_check(handle)) {
            return res;
        }
        if (uint32_t rest = flags & ~EXPORT_BASE64) {
            QEL_LOG_FD(ffi->log(), "Unknown flags remaining: 0x%X", rest);
            return QEL_ERROR_BAD_PARAMETERS;
        }
        qel::Key *primary = get_key_require_public(handle);
        if (!primary) {
            primary = get_key_require_secret(handle);
        }
        if (!primary || !primary->is_primary() || !primary->usable_for(PGP_OP_VERIFY)) {
            QEL_LOG_FD(ffi->log(), "No valid signing primary key");
            return QEL_ERROR_BAD_PARAMETERS;
        }
        qel::Key *sub = nullptr;
        qel::Key *extra = nullptr;
        // A subkey named by the caller is used or refused, never replaced by an automatic choice.
        // A bad handle, a primary key and a subkey that can't encrypt end alike in the error
        // below, and no extra subkey is added.
        if (subkey) {
            if (ffi_key_handle_check(subkey) == QEL_SUCCESS) {
                sub = get_key_prefer_public(subkey);
            }
            if (sub && (sub->is_primary() || !sub->usable_for(PGP_OP_ENCRYPT))) {
                sub = nullptr;
            }
        } else {
            sub = autocrypt_subkey(ffi, *primary, extra);
        }
        if (!sub) {
            QEL_LOG_FD(ffi->log(), "No encrypting subkey");
            return QEL_ERROR_KEY_NOT_FOUND;
        }
        // The key provider may have called the application: the primary is taken again.
        if (qel_result_t res = ffi_key_handle_check(handle)) {
            return res;
        }
        primary = handle->public_key ? handle->public_key : handle->secret_key;

        // Stays at this value until a user ID is settled on. Without a name, a single user ID is
        // taken as index 0, two or more are ambiguous, and none falls through to the not-found
        // error.
        uint32_t uididx = qel::PGP_UID_NONE;
        if (uid) {
            size_t len = std::strlen(uid);
            for (size_t i = 0; i < primary->uid_count(); i++) {
                const std::string &text = primary->get_uid(i).str;
                // The whole text must match byte for byte: "Al" does not select "Alice", nor does
                // "alice". Among equal user IDs the first wins.
                if (text.size() == len && !std::memcmp(text.data(), uid, len)) {
                    uididx = static_cast<uint32_t>(i);
                    break;
                }
            }
        } else if (primary->uid_count() > 1) {
            QEL_LOG_FD(ffi->log(), "Ambiguous userid");
            return QEL_ERROR_BAD_PARAMETERS;
        } else if (primary->uid_count() == 1) {
            uididx = 0;
        }
        if (uididx == qel::PGP_UID_NONE) {
            QEL_LOG_FD(ffi->log(), "Userid not found");
            return QEL_ERROR_BAD_PARAMETERS;
        }

        bool ok = false;
        if (flags & EXPORT_BASE64) {
            // The layer lives in this block alone, so it is gone before the output is flushed
            // below.
            qel::ArmoredDest armor(output->dest, PGP_ARMORED_BASE64);
            ok = primary->write_autocrypt(armor.dst(), *sub, uididx, extra);
            // Finishing is tried just when the key was written. A failure of any of the three
            // discards the layer and clears the result, which keeps the flush below from running.
            if (!ok || armor.finish() || armor.werr()) {
                armor.set_discard(true);
                ok = false;
            }
        } else {
            ok = primary->write_autocrypt(output->dest, *sub, uididx, extra);
        }
        if (!ok || flush_output(output)) {
            return QEL_ERROR_BAD_PARAMETERS;
        }
        output->keep = true;
        return QEL_SUCCESS;
    }
    FFI_GUARD
}
