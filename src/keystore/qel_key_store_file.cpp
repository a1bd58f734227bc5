// Loading a key store from its file or a source and saving it, handed to the reader and writer
// of the store's format. A save goes to a temporary file that replaces the old one only once it
// is complete, so a failed or killed save leaves the old file as it was. A G10 store is a
// directory with one S-expression key file per key, each saved the same way.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file-utils.h"
#include "keystore/key_store_g10.h"
#include "keystore/qel_key_store.h"
#include "lib/crypto/mem.h"
#include "lib/logging.h"
#include "packets/stream-common.h"

// Part of the key store's unit.
#undef QEL_LOG_SOURCE
#define QEL_LOG_SOURCE "src/keystore/qel_key_store"

namespace qel {

namespace {

// Longest path of a key file; longer ones are refused rather than cut.
constexpr std::size_t G10_PATH_MAX = 1024;

// "<GRIP>.key": the grip in upper-case hex, as GnuPG names its files. Never taken from input.
std::string
g10_file_name(const pgp::KeyGrip &grip)
{
    return bin_to_hex(grip.data(), grip.size(), HexFormat::Uppercase) + ".key";
}

} // namespace

bool
KeyStore::load_g10_dir(const KeyProvider *provider)
{
    DIR *dir = qel_opendir(path.c_str());
    if (!dir) {
        QEL_LOG("Can't open G10 directory %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    std::unordered_set<std::string> loaded;
    try {
        for (std::string name = qel_readdir_name(dir); !name.empty(); name = qel_readdir_name(dir)) {
            std::string file = qel::path::append(path, name);
            // Only regular files are opened: a FIFO would block the load, a device read forever.
            struct stat st = {};
            pgp_source_t src{};
            if (qel_stat(file.c_str(), &st) || !S_ISREG(st.st_mode) ||
                init_file_src(&src, file.c_str())) {
                QEL_LOG("failed to read file %s", file.c_str());
                continue;
            }
            bool ok = load_g10(src, provider);
            src.close();
            if (!ok) {
                QEL_LOG("Can't parse file: %s", file.c_str());
                continue;
            }
            loaded.insert(name);
        }
    } catch (...) {
        closedir(dir);
        throw;
    }
    closedir(dir);
    // A file counts as the file of a key only under the name that a save would give it.
    auto &files = g10_files_[path];
    for (const auto &key : keys) {
        if ((key.format == KeyFormat::G10) && key.grip_valid() &&
            loaded.count(g10_file_name(key.grip()))) {
            files.insert(key.grip());
        }
    }
    return true;
}

bool
KeyStore::write_g10_dir()
{
    struct stat st = {};
    if (qel_stat(path.c_str(), &st)) {
        if (errno != ENOENT) {
            QEL_LOG("stat(%s): %s", path.c_str(), std::strerror(errno));
            return false;
        }
        if (::mkdir(path.c_str(), S_IRWXU)) {
            QEL_LOG("mkdir(%s, S_IRWXU): %s", path.c_str(), std::strerror(errno));
            return false;
        }
    } else if (!S_ISDIR(st.st_mode)) {
        QEL_LOG("G10 keystore should be a directory: %s", path.c_str());
        return false;
    }

    std::set<pgp::KeyGrip> written;
    bool              ok = true;
    for (auto &key : keys) {
        std::string file = qel::path::append(path, g10_file_name(key.grip()));
        if (file.size() >= G10_PATH_MAX) {
            QEL_LOG("key file path too long: %s", file.c_str());
            ok = false;
            break;
        }
        pgp_dest_t dst;
        if (init_tmpfile_dest(&dst, file.c_str(), true)) {
            QEL_LOG("failed to create file");
            ok = false;
            break;
        }
        // The agent's own mode for key files, whatever the creation mask allows.
        auto *param = static_cast<pgp_dest_file_param_t *>(dst.param);
        if (param && (param->fd >= 0) && ::fchmod(param->fd, S_IRUSR | S_IWUSR)) {
            QEL_LOG("fchmod(%s): %s", file.c_str(), std::strerror(errno));
            dst_close(&dst, true);
            ok = false;
            break;
        }
        if (!qel_key_store_gnupg_sexp_to_dst(key, dst)) {
            QEL_LOG("failed to write key to file");
            dst_close(&dst, true);
            ok = false;
            break;
        }
        bool finished = dst_finish(&dst) == QEL_SUCCESS;
        dst_close(&dst, !finished);
        if (!finished) {
            QEL_LOG("failed to write key to file");
            ok = false;
            break;
        }
        written.insert(key.grip());
    }
    // Only files of this directory: a store loaded from another one has no files here yet.
    auto &files = g10_files_[path];
    if (!ok) {
        // Whatever was written is a file of ours now; nothing is removed after a failed save.
        files.insert(written.begin(), written.end());
        return false;
    }
    // A file that stays would bring its key back at the next load: the save has failed, and
    // the file is tried again by the next one.
    std::set<pgp::KeyGrip> kept;
    for (const auto &grip : files) {
        if (written.count(grip)) {
            continue;
        }
        std::string file = qel::path::append(path, g10_file_name(grip));
        if (qel_unlink(file.c_str()) && (errno != ENOENT)) {
            QEL_LOG("failed to remove %s: %s", file.c_str(), std::strerror(errno));
            kept.insert(grip);
        }
    }
    ok = kept.empty();
    files = std::move(written);
    files.insert(kept.begin(), kept.end());
    return ok;
}

bool
KeyStore::load(const KeyProvider *provider)
{
    if (format == KeyFormat::G10) {
        return load_g10_dir(provider);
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
    case KeyFormat::G10:
        return load_g10(src, provider);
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
        return write_g10_dir();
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
