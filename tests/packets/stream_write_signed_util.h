// Helpers of the signing layer tests: the layer stacked by hand over a memory sink, keys made
// in-process or taken from gpg's export, signature checks over data with the library's own
// verifier, and the parts of a cleartext-signed message.
#ifndef QEL_TESTS_PACKETS_STREAM_WRITE_SIGNED_UTIL_H
#define QEL_TESTS_PACKETS_STREAM_WRITE_SIGNED_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/crypto/hash.h"
#include "lib/crypto/signatures.h"
#include "lib/key.h"
#include "lib/key_material.h"
#include "lib/pass-provider.h"
#include "lib/sec_profile.h"
#include "packets/stream-armor.h"
#include "packets/stream-sig.h"
#include "packets/stream-write-signed.h"
#include "packets/stream-write.h"
#include "support/framed_packets.h"
#include "support/gnupg_home.h"
#include "support/test_util.h"

namespace signed_test {

using qel_test::bytes;

// A signing layer over a memory sink, fed as the pump feeds it: every piece hashed first, then
// written into the layer (unless only hashed, as for a detached signature).
struct SignedLayer {
    qel::MemoryDest out;
    pgp_dest_t      layer;
    bool            open = false;
    bool            failed = false;

    qel_result_t init(qel_ctx_t &ctx)
    {
        qel_result_t ret = init_signed_dst(ctx, layer, out.dst());
        open = (ret == QEL_SUCCESS);
        return ret;
    }
    // `through`: every write reaches the layer's write function at once, in the pieces given.
    void feed(const bytes &data, bool write = true, size_t piece = 0, bool through = false)
    {
        layer.write_through = through;
        size_t step = piece ? piece : (data.empty() ? 1 : data.size());
        for (size_t pos = 0; pos < data.size(); pos += step) {
            size_t len = std::min(step, data.size() - pos);
            if (layer.type != PGP_STREAM_CLEARTEXT) {
                signed_dst_update(layer, data.data() + pos, len);
            }
            if (write) {
                dst_write(&layer, data.data() + pos, len);
            }
        }
    }
    // Finishes the layer: its result, or the code of the qel_exception it throws.
    qel_result_t finish()
    {
        qel_result_t ret = QEL_SUCCESS;
        qel_result_t thrown = qel_test::thrown_code([&] { ret = dst_finish(&layer); });
        failed = thrown || ret;
        return thrown ? thrown : ret;
    }
    // Closes the layer (discarding after a failed finish) and answers what the sink holds.
    bytes output()
    {
        close(failed);
        return out.to_vector();
    }
    void close(bool discard)
    {
        if (open) {
            dst_close(&layer, discard);
            open = false;
        }
    }
    ~SignedLayer() { close(true); }
};

// Errors of `sig` by `key` over `data` (canonical text for text signatures); empty when it
// verifies. The hash is made here, independent of the layer's.
inline std::vector<qel_result_t>
sig_errors(const pgp::pkt::Signature &sig,
           const qel::Key &           key,
           const bytes &              data,
           qel::SecurityContext &     ctx,
           const pgp_literal_hdr_t *  hdr = nullptr)
{
    auto hash = qel::Hash::create(sig.halg);
    hash->add(data.data(), data.size());
    return signature_validate(sig, *key.material(), *hash, ctx, hdr).errors();
}

inline pgp::pkt::Signature
parse_sig(const qel_test::FramedPacket &pkt)
{
    pgp::pkt::Signature sig;
    qel::MemorySource   src(pkt.raw);
    EXPECT_EQ(sig.parse(src.src()), QEL_SUCCESS);
    return sig;
}

inline pgp_one_pass_sig_t
parse_onepass(const qel_test::FramedPacket &pkt)
{
    pgp_one_pass_sig_t onepass;
    qel::MemorySource  src(pkt.raw);
    EXPECT_EQ(onepass.parse(src.src()), QEL_SUCCESS);
    return onepass;
}

// Counts password requests and answers `password`, or refuses when it is empty.
struct PasswordAnswer {
    std::string password;
    int         asked = 0;
    int         op = -1;

    static bool callback(const pgp_password_ctx_t *ctx, char *buf, size_t size, void *ud)
    {
        auto *self = static_cast<PasswordAnswer *>(ud);
        self->asked++;
        self->op = ctx->op;
        if (self->password.empty() || self->password.size() + 1 > size) {
            return false;
        }
        std::memcpy(buf, self->password.c_str(), self->password.size() + 1);
        return true;
    }
    pgp_password_provider_t provider() { return pgp_password_provider_t(callback, this); }
};

// The parts of a cleartext-signed message as written.
struct Cleartext {
    std::string header; // up to and including the empty line
    std::string text;   // the (escaped) text, without the line end ahead of the signature block
    std::string block;  // the armored signature block
};

inline Cleartext
split_cleartext(const std::string &msg)
{
    Cleartext   res;
    size_t      hdrend = msg.find("\r\n\r\n");
    const std::string sigline = "\r\n-----BEGIN PGP SIGNATURE-----";
    size_t            sigpos = msg.rfind(sigline);
    if (hdrend == std::string::npos || sigpos == std::string::npos || sigpos < hdrend + 4) {
        ADD_FAILURE() << "not a cleartext-signed message";
        return res;
    }
    res.header = msg.substr(0, hdrend + 4);
    res.text = msg.substr(hdrend + 4, sigpos - hdrend - 4);
    res.block = msg.substr(sigpos + 2);
    return res;
}

// What a reader hashes of cleartext input: each line without its trailing blanks, lines
// joined by CR LF, no line end after the last line.
inline bytes
canonical_text(const bytes &text)
{
    bytes  res;
    size_t start = 0;
    while (true) {
        size_t end = start;
        while (end < text.size() && text[end] != '\n') {
            end++;
        }
        size_t keep = end;
        while (keep > start && (text[keep - 1] == ' ' || text[keep - 1] == '\t' ||
                                text[keep - 1] == '\r')) {
            keep--;
        }
        res.insert(res.end(), text.begin() + start, text.begin() + keep);
        if (end == text.size()) {
            break;
        }
        res.push_back('\r');
        res.push_back('\n');
        start = end + 1;
    }
    return res;
}

// The text as written: "- " ahead of every line that begins with a dash or "From".
inline bytes
escaped_text(const bytes &text)
{
    bytes  res;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = start;
        while (end < text.size() && text[end] != '\n') {
            end++;
        }
        bool dash = end > start && text[start] == '-';
        bool from = end - start >= 4 && !std::memcmp(text.data() + start, "From", 4);
        if (dash || from) {
            res.push_back('-');
            res.push_back(' ');
        }
        res.insert(res.end(), text.begin() + start, text.begin() + std::min(end + 1, text.size()));
        if (end == text.size()) {
            break;
        }
        start = end + 1;
    }
    return res;
}

// The signatures of an armored block, in order.
inline std::vector<pgp::pkt::Signature>
block_sigs(const std::string &block)
{
    std::vector<pgp::pkt::Signature> sigs;
    for (auto &pkt : qel_test::framed_packets(qel_test::to_bytes(block))) {
        EXPECT_EQ(pkt.tag, PGP_PKT_SIGNATURE);
        sigs.push_back(parse_sig(pkt));
    }
    return sigs;
}

} // namespace signed_test

#endif
