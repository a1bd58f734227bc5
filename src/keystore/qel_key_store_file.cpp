// Loading a key store from its file or a source and saving it, handed to the reader and writer
// of the store's format. A save goes to a temporary file that replaces the old one only once it
// is complete, so a failed or killed save leaves the old file as it was.
#include <cstdio>
#include <string>

#include "keystore/qel_key_store.h"
#include "lib/logging.h"
#include "packets/stream-common.h"

// Part of the key store's unit.
#undef QEL_LOG_SOURCE
#define QEL_LOG_SOURCE "src/keystore/qel_key_store"

namespace qel {

bool
KeyStore::load(const KeyProvider *provider)
{
    if (format == KeyFormat::G10) {
        // Directories of S-expression key files have no reader yet.
        QEL_LOG("Unsupported load from a key directory for key-store format: %d",
                static_cast<int>(format));
        return false;
    }
    pgp_source_t src{};
    if (init_file_src(&src, path.c_str())) {
        QEL_LOG("failed to read file %s", path.c_str());
        return false;
    }
    bool ok = load(src, provider);
    src.close();
    return ok;
}

bool
KeyStore::load(pgp_source_t &src, const KeyProvider *provider)
{
    switch (format) {
    case KeyFormat::KBX:
        return load_kbx(src, provider);
    case KeyFormat::GPG:
        return load_pgp(src, false) == QEL_SUCCESS;
    default:
        QEL_LOG("Unsupported load from memory for key-store format: %d", static_cast<int>(format));
        return false;
    }
}

bool
KeyStore::write()
{
    if (format == KeyFormat::G10) {
        QEL_LOG("Unsupported write to a key directory for key-store format: %d",
                static_cast<int>(format));
        return false;
    }
    pgp_dest_t dst;
    if (init_tmpfile_dest(&dst, path.c_str(), true)) {
        QEL_LOG("failed to create keystore file");
        return false;
    }
    if (!write(dst)) {
        QEL_LOG("failed to write keys to file");
        dst_close(&dst, true);
        return false;
    }
    bool ok = dst_finish(&dst) == QEL_SUCCESS;
    dst_close(&dst, !ok);
    return ok;
}

bool
KeyStore::write(pgp_dest_t &dst)
{
    switch (format) {
    case KeyFormat::KBX:
        return write_kbx(dst);
    case KeyFormat::GPG:
        return write_pgp(dst);
    default:
        QEL_LOG("Unsupported write to memory for key-store format: %d", static_cast<int>(format));
        return false;
    }
}

} // namespace qel
