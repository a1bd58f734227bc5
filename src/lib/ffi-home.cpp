// Where keys live: the default home directory, the key-store layout found in a home directory
// and the format that key data looks like. Exported functions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/file-utils.h"
#include "lib/ffi-types.h"

namespace {

constexpr const char *FORMAT_GPG = "GPG";
constexpr const char *FORMAT_KBX = "KBX";
constexpr const char *FORMAT_G10 = "G10";

// Layouts in the order probed: the newer GnuPG one first, since a home that moved to it may
// still hold the old files.
struct HomeLayout {
    const char *pub_format;
    const char *pub_name;
    const char *sec_format;
    const char *sec_name;
    bool        sec_is_dir;
};

const HomeLayout home_layouts[] = {
  {FORMAT_KBX, "pubring.kbx", FORMAT_G10, "private-keys-v1.d", true},
  {FORMAT_GPG, "pubring.gpg", FORMAT_GPG, "secring.gpg", false},
};

// The data starts with a field name and its colon, as GnuPG's extended key files do ("Created:",
// "Key:"): the format GnuPG 2.2 writes into private-keys-v1.d, which the G10 store reads.
bool
starts_with_key_field(const uint8_t *buf, size_t len)
{
    auto is_alpha = [](uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!is_alpha(buf[0])) {
        return false;
    }
    for (size_t i = 1; i < len; i++) {
        uint8_t c = buf[i];
        if (c == ':') {
            return true;
        }
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '-') {
            return false;
        }
    }
    return false;
}

} // namespace

extern "C" QEL_API qel_result_t
qel_get_default_homedir(char **homedir)
try {
    if (!homedir) {
        return QEL_ERROR_NULL_POINTER;
    }
    std::string path = qel::path::HOME(".qel");
    char *      copy = strdup(path.c_str());
    if (!copy) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    *homedir = copy;
    return QEL_SUCCESS;
}
FFI_GUARD

extern "C" QEL_API qel_result_t
qel_detect_homedir_info(const char *homedir,
                        char **     pub_format,
                        char **     pub_path,
                        char **     sec_format,
                        char **     sec_path)
try {
    if (!homedir || !pub_format || !pub_path || !sec_format || !sec_path) {
        return QEL_ERROR_NULL_POINTER;
    }
    *pub_format = nullptr;
    *pub_path = nullptr;
    *sec_format = nullptr;
    *sec_path = nullptr;

    const std::string home(homedir);
    for (const auto &layout : home_layouts) {
        std::string pub = qel::path::append(home, layout.pub_name);
        if (!qel::path::exists(pub, false)) {
            continue;
        }
        std::string sec = qel::path::append(home, layout.sec_name);
        if (!qel::path::exists(sec, layout.sec_is_dir)) {
            continue;
        }
        char *pf = strdup(layout.pub_format);
        char *pp = strdup(pub.c_str());
        char *sf = strdup(layout.sec_format);
        char *sp = strdup(sec.c_str());
        if (!pf || !pp || !sf || !sp) {
            std::free(pf);
            std::free(pp);
            std::free(sf);
            std::free(sp);
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        *pub_format = pf;
        *pub_path = pp;
        *sec_format = sf;
        *sec_path = sp;
        return QEL_SUCCESS;
    }
    // No known layout: success with nothing found.
    return QEL_SUCCESS;
}
FFI_GUARD

extern "C" QEL_API qel_result_t
qel_detect_key_format(const uint8_t *buf, size_t buf_len, char **format)
{
    if (!buf || !format) {
        return QEL_ERROR_NULL_POINTER;
    }
    if (!buf_len) {
        return QEL_ERROR_BUFFER_TOO_SHORT;
    }
    const char *guess = nullptr;
    if (buf_len >= 12 && !std::memcmp(buf + 8, "KBXf", 4)) {
        // The keybox header blob's magic.
        guess = FORMAT_KBX;
    } else if (buf_len >= 5 && !std::memcmp(buf, "-----", 5)) {
        // An armor line.
        guess = FORMAT_GPG;
    } else if (buf[0] == '(' || starts_with_key_field(buf, buf_len)) {
        // A bare S-expression, or a key file in GnuPG's extended format.
        guess = FORMAT_G10;
    } else if (buf[0] & 0x80) {
        // An OpenPGP packet tag.
        guess = FORMAT_GPG;
    }
    if (!guess) {
        *format = nullptr;
        return QEL_SUCCESS;
    }
    char *copy = strdup(guess);
    if (!copy) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    *format = copy;
    return QEL_SUCCESS;
}
