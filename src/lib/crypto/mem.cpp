/*
 * Scrubs memory and converts between bytes and hex through Botan; the string and vector functions
 * size a buffer and call the raw-pointer ones, which turn Botan's exceptions into false or 0.
 */
#include "lib/crypto/mem.h"
#include "lib/logging.h"
#include "common/str-utils.h"

#include <cstring>
#include <botan/hex.h>
#include <botan/mem_ops.h>

void
secure_clear(void *vp, std::size_t size)
{
    Botan::secure_scrub_memory(vp, size);
}

namespace qel {

void
secure_wipe(void *ptr, std::size_t size)
{
    // Writes through a volatile pointer count as side effects, so the compiler keeps them even
    // when the buffer is never read again.
    volatile uint8_t *p = static_cast<volatile uint8_t *>(ptr);
    for (std::size_t i = 0; i < size; i++) {
        p[i] = 0;
    }
}

bool
hex_encode(const uint8_t *buf, std::size_t buf_len, char *hex, std::size_t hex_len, HexFormat format)
{
    // The first test keeps buf_len * 2 from wrapping; the second leaves room for the NUL, so 4
    // bytes need a hex_len of at least 9.
    if (buf_len > (SIZE_MAX - 1) / 2 || buf_len * 2 >= hex_len) {
        return false;
    }
    hex[buf_len * 2] = '\0';
    try {
        // Botan's flag asks for upper case when true.
        Botan::hex_encode(hex, buf, buf_len, format == HexFormat::Uppercase);
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::size_t
hex_decode(const char *hex, uint8_t *buf, std::size_t buf_len)
{
    std::size_t hexlen = std::strlen(hex);
    // A bare 0x leaves no digits and yields 0, the same result as a failure.
    if (hexlen > 1 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) {
        hex += 2;
        hexlen -= 2;
    }
    try {
        // Decode into scratch first: Botan checks the output size only after writing.
        std::vector<uint8_t> out = Botan::hex_decode(hex, hexlen, true);
        if (out.size() > buf_len) {
            throw std::length_error("hex output too long");
        }
        if (!out.empty()) {
            std::memcpy(buf, out.data(), out.size());
        }
        return out.size();
    } catch (const std::exception &) {
        QEL_LOG("Hex decode failed on string: %s", hex);
        return 0;
    }
}

std::string
bin_to_hex(const uint8_t *data, std::size_t len, HexFormat format)
{
    std::string res(len * 2 + 1, '\0');
    if (!hex_encode(data, len, &res.front(), res.size(), format)) {
        return "";
    }
    res.resize(len * 2);
    return res;
}

std::vector<uint8_t>
hex_to_bin(const std::string &str)
{
    if (str.empty() || !is_hex(str)) {
        return {};
    }
    // Two digits make one byte, so this always exceeds the decoded length; a failed decode then
    // shrinks it to empty.
    std::vector<uint8_t> res(str.size() / 2 + 2, 0);
    std::size_t len = hex_decode(str.c_str(), res.data(), res.size());
    res.resize(len);
    return res;
}

} // namespace qel
