// Writing keys out: the stored packets in transferable-key order, a primary key with its
// subkeys, and the minimal form carried in mail headers.
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "lib/exception.h"
#include "lib/key.h"
#include "lib/logging.h"
#include "packets/stream-common.h"

namespace qel {

void
Key::write(pgp_dest_t &dst) const
{
    rawpkt().write(dst);
    if (format == KeyFormat::G10) {
        // The S-expression file holds the whole secret key; signatures stay with the public key.
        return;
    }
    // get_sig() throws for an ID that is listed but not stored.
    for (size_t i = 0; i < keysig_count(); i++) {
        get_keysig(i).rawpkt.write(dst);
    }
    for (size_t u = 0; u < uid_count(); u++) {
        const UserID &uid = get_uid(u);
        uid.rawpkt.write(dst);
        for (size_t i = 0; i < uid.sig_count(); i++) {
            get_sig(uid.get_sig(i)).rawpkt.write(dst);
        }
    }
}

void
Key::write_xfer(pgp_dest_t &dst, const KeyStore *keyring) const
{
    write(dst);
    if (dst.write_error) {
        QEL_LOG("Failed to export primary key");
        return;
    }
    if (!keyring) {
        return;
    }
    for (const auto &fp : subkey_fps()) {
        const Key *subkey = keyring->get_key(fp);
        if (!subkey) {
            std::string hex = bin_to_hex(fp.data(), fp.size(), HexFormat::Lowercase);
            QEL_LOG("Warning! Subkey %s not found.", hex.c_str());
            continue;
        }
        subkey->write(dst);
        if (dst.write_error) {
            QEL_LOG("Error occurred when exporting a subkey");
            return;
        }
    }
}

std::vector<uint8_t>
Key::write_vec() const
{
    MemoryDest dst;
    write(dst.dst());
    return dst.to_vector();
}

Signature *
Key::latest_uid_selfcert(uint32_t uid)
{
    if (uid >= uid_count()) {
        return nullptr;
    }
    Signature *   latest = nullptr;
    const UserID &userid = get_uid(uid);
    for (size_t i = 0; i < userid.sig_count(); i++) {
        Signature &sig = get_sig(userid.get_sig(i));
        if (!sig.validity.valid() || (sig.uid != uid) || !sig.is_cert() || !is_primary() ||
            !is_signer(sig)) {
            continue;
        }
        if (!latest || (sig.sig.creation() >= latest->sig.creation())) {
            latest = &sig;
        }
    }
    return latest;
}

bool
Key::write_autocrypt(pgp_dest_t &dst, Key &sub, uint32_t uid, Key *pqc_sub)
{
    Signature *cert = latest_uid_selfcert(uid);
    if (!cert) {
        QEL_LOG("No valid uid certification");
        return false;
    }
    Signature *binding = sub.latest_binding(true);
    if (!binding) {
        QEL_LOG("No valid binding for subkey");
        return false;
    }
    if (is_secret() || sub.is_secret()) {
        QEL_LOG("Public key required");
        return false;
    }
    Signature *pqc_binding = nullptr;
    if (pqc_sub) {
        if (pqc_sub->is_secret()) {
            QEL_LOG("Public key required for PQC subkey");
            return false;
        }
        pqc_binding = pqc_sub->latest_binding(true);
        if (!pqc_binding) {
            QEL_LOG("No valid binding for PQC subkey");
            return false;
        }
    }

    try {
        // Serialized afresh, so that the headers are all of the new format; nothing reaches the
        // destination unless all of it was made.
        MemoryDest mem;
        pkt().write(mem.dst());
        get_uid(uid).pkt.write(mem.dst());
        cert->sig.write(mem.dst());
        sub.pkt().write(mem.dst());
        binding->sig.write(mem.dst());
        if (pqc_sub) {
            pqc_sub->pkt().write(mem.dst());
            pqc_binding->sig.write(mem.dst());
        }
        if (mem.werr()) {
            return false;
        }
        dst_write(&dst, mem.memory(), mem.held());
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
    return !dst.write_error;
}

} // namespace qel
