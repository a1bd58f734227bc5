// The packet dumper's common part: its name tables, the source that holds decompression to one
// budget per dump, and the base's helpers for cleartext-signed input and AEAD headers.
#include <algorithm>
#include <cstring>

#include "lib/logging.h"
#include "packets/stream-dump.h"

namespace qel {

namespace dump {

// The tables are lists of pairs closed by an entry with a null name. An id of 0 can be a real
// entry, as it is here, so the null name and not the id sets the closing entry apart.
const id_str_pair packet_tag_map[] = {
  {0, "Reserved"},
  {1, "Public-Key Encrypted Session Key"},
  {2, "Signature"},
  {3, "Symmetric-Key Encrypted Session Key"},
  {4, "One-Pass Signature"},
  {5, "Secret Key"},
  {6, "Public Key"},
  {7, "Secret Subkey"},
  {8, "Compressed Data"},
  {9, "Symmetrically Encrypted Data"},
  {10, "Marker"},
  {11, "Literal Data"},
  {12, "Trust"},
  {13, "User ID"},
  {14, "Public Subkey"},
  {15, "reserved2"},
  {16, "reserved3"},
  {17, "User Attribute"},
  {18, "Symmetric Encrypted and Integrity Protected Data"},
  {19, "Modification Detection Code"},
  {20, "AEAD Encrypted Data Packet"},
  {0, nullptr},
};

// The ids have gaps, such as the one from 2 to 16, so they cannot serve as array indexes.
const id_str_pair sig_type_map[] = {
  {0, "Signature of a binary document"},
  {1, "Signature of a canonical text document"},
  {2, "Standalone signature"},
  {16, "Generic User ID certification"},
  {17, "Personal User ID certification"},
  {18, "Casual User ID certification"},
  {19, "Positive User ID certification"},
  {24, "Subkey Binding Signature"},
  {25, "Primary Key Binding Signature"},
  {31, "Direct-key signature"},
  {32, "Key revocation signature"},
  {40, "Subkey revocation signature"},
  {48, "Certification revocation signature"},
  {64, "Timestamp signature"},
  {80, "Third-Party Confirmation signature"},
  {0, nullptr},
};

// The entries are not sorted by id, as 99 stands before 35, so a lookup must not count on order.
const id_str_pair pubkey_alg_map[] = {
  {1, "RSA (Encrypt or Sign)"},
  {2, "RSA (Encrypt-Only)"},
  {3, "RSA (Sign-Only)"},
  {16, "Elgamal (Encrypt-Only)"},
  {17, "DSA"},
  {18, "ECDH"},
  {19, "ECDSA"},
  {20, "Elgamal"},
  {21, "Reserved for DH (X9.42)"},
  {22, "EdDSA"},
  {99, "SM2"},
  {35, "ML-KEM-768 + X25519"},
  {0, nullptr},
};

// An id without an entry, such as 5 or 6, is shown as "Unknown" by dump_name.
const id_str_pair symm_alg_map[] = {
  {0, "Plaintext"},
  {1, "IDEA"},
  {2, "TripleDES"},
  {3, "CAST5"},
  {4, "Blowfish"},
  {7, "AES-128"},
  {8, "AES-192"},
  {9, "AES-256"},
  {10, "Twofish"},
  {11, "Camellia-128"},
  {12, "Camellia-192"},
  {13, "Camellia-256"},
  {105, "SM4"},
  {0, nullptr},
};

const id_str_pair hash_alg_map[] = {
  {1, "MD5"},
  {2, "SHA1"},
  {3, "RIPEMD160"},
  {8, "SHA256"},
  {9, "SHA384"},
  {10, "SHA512"},
  {11, "SHA224"},
  {105, "SM3"},
  {12, "SHA3-256"},
  {14, "SHA3-512"},
  {0, nullptr},
};

const id_str_pair aead_alg_map[] = {
  {0, "None"},
  {1, "EAX"},
  {2, "OCB"},
  {0, nullptr},
};

const id_str_pair z_alg_map[] = {
  {0, "Uncompressed"},
  {1, "ZIP"},
  {2, "ZLib"},
  {3, "BZip2"},
  {0, nullptr},
};

// The ids are packet tags, with the same numbers as in packet_tag_map, limited to the four key
// packets.
const id_str_pair key_type_map[] = {
  {5, "Secret key"},
  {6, "Public key"},
  {7, "Secret subkey"},
  {14, "Public subkey"},
  {0, nullptr},
};

const id_str_pair revoc_reason_map[] = {
  {0, "No reason"},
  {1, "Superseded"},
  {2, "Compromised"},
  {3, "Retired"},
  {32, "No longer valid"},
  {0, nullptr},
};

const id_str_pair sig_subpkt_type_map[] = {
  {2, "signature creation time"},
  {3, "signature expiration time"},
  {4, "exportable certification"},
  {5, "trust signature"},
  {6, "regular expression"},
  {7, "revocable"},
  {9, "key expiration time"},
  {11, "preferred symmetric algorithms"},
  {12, "revocation key"},
  {16, "issuer key ID"},
  {20, "notation data"},
  {21, "preferred hash algorithms"},
  {22, "preferred compression algorithms"},
  {23, "key server preferences"},
  {24, "preferred key server"},
  {25, "primary user ID"},
  {26, "policy URI"},
  {27, "key flags"},
  {28, "signer's user ID"},
  {29, "reason for revocation"},
  {30, "features"},
  {31, "signature target"},
  {32, "embedded signature"},
  {33, "issuer fingerprint"},
  {34, "preferred AEAD algorithms"},
  {0, nullptr},
};

} // namespace dump

// Passes "Unknown" as the fallback, so an id read from a packet needs no check before its name is
// printed.
const char *
dump_name(const id_str_pair map[], int id)
{
    return id_str_pair::lookup(map, id, "Unknown");
}

namespace {

// The budget itself is held by the dumpers that read through the source; the parameter block
// only points at it.
struct DumpLimitedParam {
    // Not closed by this layer: whoever opened it closes it, after this one.
    pgp_source_t *wrapped;
    // A plain pointer because the block is released with free(), which runs no destructor. A
    // shared_ptr kept here would never give up its share.
    DumpBudget *  budget;
};
// Holds where pointers are 8 bytes wide, so a build with narrower ones stops here.
static_assert(sizeof(DumpLimitedParam) == 16, "two pointers");

} // namespace

// The `budget` argument keeps its share only until this returns. A dumper must hold the same
// budget for as long as the source is read, as dump_compressed does through its own member.
bool
init_dump_limited_src(pgp_source_t *src, pgp_source_t *wrapped, std::shared_ptr<DumpBudget> budget)
{
    // The arguments are tested before init_src_common, so a null one fails before anything is set
    // up.
    if (!src || !wrapped || !budget || !init_src_common(src, sizeof(DumpLimitedParam))) {
        return false;
    }
    auto *param = static_cast<DumpLimitedParam *>(src->param);
    param->wrapped = wrapped;
    param->budget = budget.get();
    src->read_fn = dump_limited_src_read;
    src->close_fn = dump_limited_src_close;
    src->type = wrapped->type;
    return true;
}

// Passes reads through until the budget is spent and then fails them. To a caller that looks like
// any read error, so the dumpers test `exhausted` to tell the two apart.
bool
dump_limited_src_read(pgp_source_t *src, void *buf, size_t len, size_t *read)
{
    auto *param = static_cast<DumpLimitedParam *>(src->param);
    if (!param) {
        return false;
    }
    DumpBudget &budget = *param->budget;
    if (budget.left > 0) {
        // With 100 bytes left, a request for 4096 is cut to 100. If the wrapped source then gives
        // 60, only those are charged and 40 remain.
        size_t want = static_cast<size_t>(std::min<uint64_t>(budget.left, len));
        if (!param->wrapped->read(buf, want, read)) {
            return false;
        }
        budget.left -= *read;
        return true;
    }
    // Set by a read that finds nothing left, not by the one that brings `left` to 0. As nested
    // sources share the flag, the message is logged once per budget.
    if (!budget.exhausted) {
        QEL_LOG("too much decompressed data during the dump, stopping.");
        budget.exhausted = true;
    }
    return false;
}

void
dump_limited_src_close(pgp_source_t *src)
{
    free(src->param);
    // A read after closing finds no block and returns false, and a second close frees a null
    // pointer, which does nothing.
    src->param = nullptr;
}

// Each context starts with a budget of its own. For a child it is replaced by copy_params, which
// is why that call comes before any reading.
DumpContext::DumpContext(pgp_source_t &source)
    : budget(std::make_shared<DumpBudget>()), src(source)
{
}

DumpContext::~DumpContext() = default;

bool
DumpContext::skip_cleartext()
{
    // The leading newline makes the marker match only at the start of a line. mlen leaves out the
    // terminating zero and comes to 30.
    static const char   marker[] = "\n-----BEGIN PGP SIGNATURE-----";
    const size_t        mlen = sizeof(marker) - 1;
    uint8_t             buf[4095];
    while (!src.eof()) {
        size_t got = 0;
        // Fewer bytes than the marker needs means that it cannot follow any more, so the input is
        // malformed.
        if (!src.peek(buf, sizeof(buf), &got) || (got < mlen)) {
            return false;
        }
        const uint8_t *found = std::search(buf, buf + got, marker, marker + mlen);
        if (found != buf + got) {
            // The extra 1 skips the newline as well, so the source stops at the first dash. A
            // match at offset 200 skips 201 bytes.
            src.skip(found - buf + 1);
            return !src.error();
        }
        // Keep one byte less than the marker, so that a marker cut by the end of this look is
        // whole in the next one.
        src.skip(got - (mlen - 1));
        if (src.error()) {
            return false;
        }
    }
    return false;
}

bool
DumpContext::get_aead_hdr(pgp_aead_hdr_t &hdr)
{
    // Only the header and the nonce are shown: the rest of the body is read and dropped.
    uint8_t    head[64];
    MemoryDest mem(head, sizeof(head));
    // With the overflow dropped rather than refused, stream_read_packet can run through a body of
    // any size, which leaves the input at the next packet.
    mem_dest_discard_overflow(&mem.dst(), true);
    if (stream_read_packet(src, &mem.dst())) {
        return false;
    }
    // The bound keeps the view inside `head` whether or not held() includes the dropped bytes.
    MemorySource body(head, std::min<size_t>(mem.held(), sizeof(head)));
    return get_aead_src_hdr(&body.src(), &hdr);
}

// Used in both directions: to set up a child, and to bring the counters back from one after
// compressed contents. The budget is shared rather than copied, so both sides draw on the same
// bytes. A new counter has to be added here and in take_counts.
void
DumpContext::copy_params(const DumpContext &from)
{
    dump_mpi = from.dump_mpi;
    dump_packets = from.dump_packets;
    dump_grips = from.dump_grips;
    layers = from.layers;
    stream_packets = from.stream_packets;
    failures = from.failures;
    packets = from.packets;
    budget = from.budget;
}

// Takes back only the counters, since the child already shares the budget. The armored loops pass
// false, so that blocks side by side do not add up as layers.
void
DumpContext::take_counts(const DumpContext &child, bool with_layers)
{
    if (with_layers) {
        layers = child.layers;
    }
    stream_packets = child.stream_packets;
    failures = child.failures;
    packets = child.packets;
}

} // namespace qel
