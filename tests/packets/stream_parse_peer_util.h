// Helpers of the reader tests over peers' messages: the tests' own location of top-level
// packets in a binary message (each part of a partial-length body, so that a chosen body byte is
// found past the length octets), what counts as a refusal, and a key provider for hidden
// recipients.
#ifndef QEL_TESTS_PACKETS_STREAM_PARSE_PEER_UTIL_H
#define QEL_TESTS_PACKETS_STREAM_PARSE_PEER_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/key-provider.h"
#include "lib/key.h"
#include "support/gnupg_home.h"
#include "support/read_messages.h"

namespace peer_read_test {

using qel_test::bytes;

// Top-level packets located in a binary message: where each part of the body stands, so that a
// byte of the body can be found past partial-length headers.
struct Part {
    size_t hdr;  // offset of this part's length octets (the packet header for the first part)
    size_t body; // offset of its body bytes
    size_t len;
};
struct Located {
    int               tag = 0;
    size_t            start = 0;
    size_t            end = 0;
    std::vector<Part> parts;
    bool              indeterminate = false; // old format, running to the end

    size_t
    body_len() const
    {
        size_t n = 0;
        for (const auto &p : parts) {
            n += p.len;
        }
        return n;
    }
    // The offset in the message of body byte `i`; negative counts from the end of the body.
    size_t
    at(long i) const
    {
        size_t k = i < 0 ? body_len() - static_cast<size_t>(-i) : static_cast<size_t>(i);
        for (const auto &p : parts) {
            if (k < p.len) {
                return p.body + k;
            }
            k -= p.len;
        }
        ADD_FAILURE() << "body byte " << i << " is past the packet of " << body_len();
        return start;
    }
};

inline std::vector<Located>
top_packets(const bytes &m)
{
    std::vector<Located> res;
    size_t               p = 0;
    auto                 need = [&](size_t n) { return p + n <= m.size(); };
    while (p < m.size()) {
        Located pk;
        pk.start = p;
        uint8_t b = m[p++];
        if (!(b & 0x80)) {
            ADD_FAILURE() << "no packet at " << pk.start;
            return res;
        }
        if (b & 0x40) {
            pk.tag = b & 0x3f;
            for (;;) {
                size_t hdr = p;
                if (!need(1)) {
                    return res;
                }
                uint8_t l = m[p++];
                size_t  len;
                bool    partial = false;
                if (l < 192) {
                    len = l;
                } else if (l < 224) {
                    if (!need(1)) {
                        return res;
                    }
                    len = ((l - 192) << 8) + m[p++] + 192;
                } else if (l == 255) {
                    if (!need(4)) {
                        return res;
                    }
                    len = (size_t(m[p]) << 24) | (size_t(m[p + 1]) << 16) | (size_t(m[p + 2]) << 8) |
                          m[p + 3];
                    p += 4;
                } else {
                    len = size_t(1) << (l & 0x1f);
                    partial = true;
                }
                len = std::min(len, m.size() - p);
                pk.parts.push_back({pk.parts.empty() ? pk.start : hdr, p, len});
                p += len;
                if (!partial) {
                    break;
                }
            }
        } else {
            pk.tag = (b >> 2) & 0xf;
            size_t len = 0;
            switch (b & 3) {
            case 0:
                len = need(1) ? m[p] : 0;
                p += 1;
                break;
            case 1:
                len = need(2) ? (size_t(m[p]) << 8) | m[p + 1] : 0;
                p += 2;
                break;
            case 2:
                len = need(4) ? (size_t(m[p]) << 24) | (size_t(m[p + 1]) << 16) |
                                  (size_t(m[p + 2]) << 8) | m[p + 3] :
                                0;
                p += 4;
                break;
            default:
                len = m.size() - p;
                pk.indeterminate = true;
            }
            len = std::min(len, m.size() > p ? m.size() - p : 0);
            pk.parts.push_back({pk.start, p, len});
            p += len;
        }
        pk.end = p;
        res.push_back(pk);
    }
    return res;
}

// The first top-level packet of `tag`; fails the test when there is none.
inline Located
packet_of(const bytes &m, int tag)
{
    for (const auto &pk : top_packets(m)) {
        if (pk.tag == tag) {
            return pk;
        }
    }
    ADD_FAILURE() << "no packet of tag " << tag;
    return Located{};
}

inline std::vector<int>
tags_of(const bytes &m)
{
    std::vector<int> res;
    for (const auto &pk : top_packets(m)) {
        res.push_back(pk.tag);
    }
    return res;
}

// Body offset of the two bytes of the hash's left 16 bits in a version 4 signature body.
inline long
sig_left16(const bytes &m, const Located &sig)
{
    size_t hashed = (size_t(m[sig.at(4)]) << 8) | m[sig.at(5)];
    size_t unhashed = (size_t(m[sig.at(6 + hashed)]) << 8) | m[sig.at(7 + hashed)];
    return static_cast<long>(8 + hashed + unhashed);
}

// What a caller must take as a refusal: a failed read, or a record for every signature the
// message announced with at least one of them bad. A read that passes with fewer records than
// signatures is no refusal: a stripped signature must never vanish from the results.
inline bool
refused(const read_test::ReadReport &r, size_t nsigs)
{
    if (r.ret != QEL_SUCCESS) {
        return true;
    }
    return r.sigs.size() == nsigs &&
           std::any_of(r.sigs.begin(), r.sigs.end(), [](const auto &s) { return !s.valid; });
}

// A key provider over a list of keys that hands out, for a hidden recipient, the next
// encryption key of the list on each request, as a caller's provider does so that the reader
// can try them in turn.
struct CyclingKeys {
    std::vector<qel::Key *> keys;
    std::vector<qel::Key *> hidden_candidates;
    size_t                  next = 0;

    static qel::Key *
    provide(const pgp_key_request_ctx_t *ctx, void *userdata)
    {
        auto *self = static_cast<CyclingKeys *>(userdata);
        auto *byid = dynamic_cast<const qel::KeyIDSearch *>(&ctx->search);
        if (byid && byid->hidden() && ctx->secret) {
            if (self->hidden_candidates.empty()) {
                return nullptr;
            }
            return self->hidden_candidates[self->next++ % self->hidden_candidates.size()];
        }
        return qel_key_provider_key_ptr_list(ctx, &self->keys);
    }
};

} // namespace peer_read_test

#endif
