#include "packets/stream-transferable.h"

#include <exception>
#include <initializer_list>
#include <utility>

#include "lib/crypto/mem.h"
#include "lib/exception.h"
#include "lib/fingerprint.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"
#include "packets/stream-packet.h"

// These readers carry on the diagnostics of the key-packet unit.
#undef QEL_LOG_SOURCE
#define QEL_LOG_SOURCE "src/packets/stream-key"

namespace {

using tag_set = std::initializer_list<int>;

// Trust packets follow keys, user IDs and signatures in keyrings and carry nothing we keep.
const tag_set TRUST_ONLY = {PGP_PKT_TRUST};
// What may follow a user ID or subkey: dropped along with a damaged one.
const tag_set TRUST_AND_SIGS = {PGP_PKT_TRUST, PGP_PKT_SIGNATURE};
// Everything of a transferable key after its primary key packet.
const tag_set KEY_BODY = {PGP_PKT_TRUST,
                          PGP_PKT_SIGNATURE,
                          PGP_PKT_USER_ID,
                          PGP_PKT_USER_ATTR,
                          PGP_PKT_PUBLIC_SUBKEY,
                          PGP_PKT_SECRET_SUBKEY};

// Binary data, or one or more armored blocks.
const uint32_t KEY_INPUT = qel::ArmoredSource::AllowBinary | qel::ArmoredSource::AllowMultiple;

unsigned long long
pos_of(const pgp_source_t &src)
{
    return static_cast<unsigned long long>(src.bytes_read);
}

bool
in_set(int tag, const tag_set &tags)
{
    for (int t : tags) {
        if (t == tag) {
            return true;
        }
    }
    return false;
}

bool
is_userid_tag(int tag)
{
    return (tag == PGP_PKT_USER_ID) || (tag == PGP_PKT_USER_ATTR);
}

bool
is_experimental_tag(int tag)
{
    return (tag >= 60) && (tag <= 63);
}

// Skips whole packets while their tag is in `tags`. False when a header cannot be read or a
// packet cannot be skipped.
bool
skip_pgp_packets(pgp_source_t &src, const tag_set &tags)
{
    while (true) {
        if (src.eof()) {
            return true;
        }
        int tag = stream_pkt_type(src);
        if (tag < 0) {
            return false;
        }
        if (!in_set(tag, tags)) {
            return true;
        }
        unsigned long long pos = pos_of(src);
        if (stream_skip_packet(src)) {
            QEL_LOG("failed to skip packet at %llu", pos);
            return false;
        }
    }
}

qel_result_t
process_pgp_key_signatures(pgp_source_t &                    src,
                           std::vector<pgp::pkt::Signature> &sigs,
                           bool                              skip_errors)
{
    int tag = 0;
    while ((tag = stream_pkt_type(src)) == PGP_PKT_SIGNATURE) {
        uint64_t start = src.bytes_read;
        try {
            pgp::pkt::Signature sig;
            qel_result_t        ret = sig.parse(src);
            if (ret) {
                QEL_LOG("failed to parse signature at %llu",
                        static_cast<unsigned long long>(start));
                // A failure that consumed nothing would be met again on the next round.
                if (!skip_errors || (src.bytes_read == start)) {
                    return ret;
                }
            } else {
                sigs.push_back(std::move(sig));
            }
        } catch (const std::exception &e) {
            QEL_LOG("%s", e.what());
            return QEL_ERROR_OUT_OF_MEMORY;
        }
        if (!skip_pgp_packets(src, TRUST_ONLY)) {
            return QEL_ERROR_FILE_READ;
        }
    }
    return tag < 0 ? QEL_ERROR_BAD_FORMAT : QEL_SUCCESS;
}

// One user ID with its signatures. `dropped` tells that it was passed over whole, with its
// signatures, because it is too large to hold.
qel_result_t
process_pgp_userid(pgp_source_t &              src,
                   pgp_transferable_userid_t &uid,
                   bool                        skip_errors,
                   bool &                      dropped)
{
    uint64_t start = src.bytes_read;
    dropped = false;
    // GnuPG makes and imports photo IDs of any size, so one too large to hold is no damage: it
    // is dropped whole, in either mode.
    if (stream_oversized_packet(src)) {
        QEL_LOG("skipping too large %s packet at %llu",
                stream_pkt_type(src) == PGP_PKT_USER_ATTR ? "user attribute" : "userid",
                static_cast<unsigned long long>(start));
        if (stream_skip_packet(src) || !skip_pgp_packets(src, TRUST_AND_SIGS)) {
            QEL_LOG("failed to skip packet at %llu", static_cast<unsigned long long>(start));
            return QEL_ERROR_FILE_READ;
        }
        dropped = true;
        return QEL_SUCCESS;
    }
    qel_result_t ret = QEL_ERROR_BAD_FORMAT;
    try {
        ret = uid.uid.parse(src);
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        ret = QEL_ERROR_UNKNOWN;
    }
    if (ret) {
        QEL_LOG("failed to parse userid at %llu", static_cast<unsigned long long>(start));
        return ret;
    }
    if (!skip_pgp_packets(src, TRUST_ONLY)) {
        return QEL_ERROR_FILE_READ;
    }
    return process_pgp_key_signatures(src, uid.signatures, skip_errors);
}

} // namespace

/* ---------------------------------------------------------------------------------------------
 * User ID packets
 * ------------------------------------------------------------------------------------------- */

qel_result_t
pgp_userid_pkt_t::parse(pgp_source_t &src)
{
    int stag = stream_pkt_type(src);
    if (!is_userid_tag(stag)) {
        QEL_LOG("wrong userid tag: %d", stag);
        return QEL_ERROR_BAD_FORMAT;
    }
    pgp_packet_body_t pkt(PGP_PKT_RESERVED);
    qel_result_t      ret = pkt.read(src);
    if (ret) {
        return ret;
    }
    uid.assign(pkt.data(), pkt.data() + pkt.size());
    tag = static_cast<pgp_pkt_type_t>(stag);
    return QEL_SUCCESS;
}

void
pgp_userid_pkt_t::write(pgp_dest_t &dst) const
{
    if (!is_userid_tag(tag)) {
        QEL_LOG("wrong userid tag");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    pgp_packet_body_t pktbody(tag);
    if (!uid.empty()) {
        pktbody.add(uid.data(), uid.size());
    }
    pktbody.write(dst);
}

bool
pgp_userid_pkt_t::operator==(const pgp_userid_pkt_t &src) const
{
    return (tag == src.tag) && (uid == src.uid);
}

/* ---------------------------------------------------------------------------------------------
 * Transferable keys
 * ------------------------------------------------------------------------------------------- */

pgp_transferable_subkey_t::pgp_transferable_subkey_t(const pgp_transferable_subkey_t &src,
                                                     bool                             pubonly)
    : subkey(src.subkey, pubonly), signatures(src.signatures)
{
}

pgp_transferable_key_t::pgp_transferable_key_t(const pgp_transferable_key_t &src, bool pubonly)
    : key(src.key, pubonly), userids(src.userids), subkeys(src.subkeys),
      signatures(src.signatures)
{
}

qel_result_t
process_pgp_subkey(pgp_source_t &src, pgp_transferable_subkey_t &subkey, bool skip_errors)
{
    subkey = pgp_transferable_subkey_t();
    uint64_t start = src.bytes_read;
    int      tag = stream_pkt_type(src);
    if (!is_subkey_pkt(tag)) {
        QEL_LOG("wrong subkey ptag: %d at %llu", tag, static_cast<unsigned long long>(start));
        return QEL_ERROR_BAD_FORMAT;
    }

    qel_result_t ret = QEL_ERROR_BAD_FORMAT;
    try {
        ret = subkey.subkey.parse(src);
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        ret = QEL_ERROR_UNKNOWN;
    }
    if (ret) {
        QEL_LOG("failed to parse subkey at %llu", static_cast<unsigned long long>(start));
        subkey.subkey = pgp_key_pkt_t();
        return ret;
    }

    if (!skip_pgp_packets(src, TRUST_ONLY)) {
        return QEL_ERROR_FILE_READ;
    }
    return process_pgp_key_signatures(src, subkey.signatures, skip_errors);
}

qel_result_t
process_pgp_key(pgp_source_t &src, pgp_transferable_key_t &key, bool skip_errors)
{
    key = pgp_transferable_key_t();
    // Closed on every way out.
    qel::ArmoredSource armor(src, KEY_INPUT);
    pgp_source_t &     asrc = armor.src();

    uint64_t start = asrc.bytes_read;
    int      tag = stream_pkt_type(asrc);
    if (!is_primary_key_pkt(tag)) {
        QEL_LOG("wrong key packet tag: %d at %llu", tag, static_cast<unsigned long long>(start));
        return QEL_ERROR_BAD_FORMAT;
    }

    qel_result_t ret = key.key.parse(asrc);
    if (ret) {
        QEL_LOG("failed to parse key pkt at %llu", static_cast<unsigned long long>(start));
        key.key = pgp_key_pkt_t();
        return ret;
    }

    if (!skip_pgp_packets(asrc, TRUST_ONLY)) {
        return QEL_ERROR_FILE_READ;
    }
    ret = process_pgp_key_signatures(asrc, key.signatures, skip_errors);
    if (ret) {
        return ret;
    }

    while (is_userid_tag(tag = stream_pkt_type(asrc))) {
        uint64_t                  uidpos = asrc.bytes_read;
        pgp_transferable_userid_t uid;
        bool                      dropped = false;
        ret = process_pgp_userid(asrc, uid, skip_errors, dropped);
        if ((ret == QEL_ERROR_BAD_FORMAT) && skip_errors) {
            // The user ID goes with whatever belongs to it; a packet that nothing consumed
            // cannot be dropped, and meeting it again would never end.
            if (!skip_pgp_packets(asrc, TRUST_AND_SIGS) || (asrc.bytes_read == uidpos)) {
                return QEL_ERROR_BAD_FORMAT;
            }
            continue;
        }
        if (ret) {
            return ret;
        }
        if (!dropped) {
            key.userids.push_back(std::move(uid));
        }
    }

    while (is_subkey_pkt(tag = stream_pkt_type(asrc))) {
        uint64_t                  subpos = asrc.bytes_read;
        pgp_transferable_subkey_t subkey;
        ret = process_pgp_subkey(asrc, subkey, skip_errors);
        if ((ret == QEL_ERROR_BAD_FORMAT) && skip_errors) {
            if (!skip_pgp_packets(asrc, TRUST_AND_SIGS) || (asrc.bytes_read == subpos)) {
                return QEL_ERROR_BAD_FORMAT;
            }
            continue;
        }
        if (ret) {
            return ret;
        }
        key.subkeys.push_back(std::move(subkey));
    }

    return tag < 0 ? QEL_ERROR_BAD_FORMAT : QEL_SUCCESS;
}

qel_result_t
process_pgp_key_auto(pgp_source_t &          src,
                     pgp_transferable_key_t &key,
                     bool                    allow_sub,
                     bool                    skip_errors)
{
    key = pgp_transferable_key_t();
    uint64_t     start = src.bytes_read;
    int          tag = stream_pkt_type(src);
    qel_result_t ret = QEL_ERROR_BAD_FORMAT;
    // An item that consumed nothing would be met again by the caller. Only a strict-mode
    // format error needs no guard: the caller stops on it anyway, and it names the fault.
    auto progress = [&](qel_result_t res) {
        bool stops = !skip_errors && (res == QEL_ERROR_BAD_FORMAT);
        return ((src.bytes_read == start) && !stops) ? QEL_ERROR_BAD_STATE : res;
    };

    if (allow_sub && is_subkey_pkt(tag)) {
        pgp_transferable_subkey_t subkey;
        ret = process_pgp_subkey(src, subkey, skip_errors);
        if (subkey.subkey.tag != PGP_PKT_RESERVED) {
            key.subkeys.push_back(std::move(subkey));
        }
        return progress(ret);
    }

    if (skip_errors && is_experimental_tag(tag)) {
        QEL_LOG("skipping experimental packet tag %d at pos %llu", tag,
                static_cast<unsigned long long>(start));
        ret = stream_skip_packet(src) ? QEL_ERROR_FILE_READ : QEL_ERROR_BAD_FORMAT;
        return progress(ret);
    }

    if (is_primary_key_pkt(tag)) {
        try {
            ret = process_pgp_key(src, key, skip_errors);
        } catch (const qel::qel_exception &e) {
            QEL_LOG("%s", e.what());
            ret = e.code();
        } catch (const std::exception &e) {
            QEL_LOG("%s", e.what());
            return progress(QEL_ERROR_UNKNOWN);
        }
    } else {
        QEL_LOG("wrong key tag: %d at pos %llu", tag, static_cast<unsigned long long>(start));
        ret = QEL_ERROR_BAD_FORMAT;
        // A stray packet between keys (a marker, say) is dropped on its own: the set below does
        // not name it, and leaving it in place would stop the whole read.
        if (skip_errors && (tag >= 0) && !src.eof() && !in_set(tag, KEY_BODY)) {
            if (stream_skip_packet(src)) {
                QEL_LOG("failed to skip packet at %llu", static_cast<unsigned long long>(start));
                return progress(QEL_ERROR_FILE_READ);
            }
        }
    }

    if ((ret == QEL_ERROR_BAD_FORMAT) && skip_errors) {
        if (!skip_pgp_packets(src, KEY_BODY)) {
            ret = QEL_ERROR_FILE_READ;
        } else if ((key.key.tag == PGP_PKT_RESERVED) && (src.bytes_read > start)) {
            // Whatever went is named, so that a dropped key never passes unnoticed.
            QEL_LOG("skipped %llu bytes at %llu: no key could be read from them",
                    static_cast<unsigned long long>(src.bytes_read - start),
                    static_cast<unsigned long long>(start));
        }
    }
    return progress(ret);
}

namespace {

// A subkey with no primary key before it belongs to nothing in this input.
qel_result_t
skip_stray_subkey(pgp_source_t &src, bool skip_errors)
{
    auto                      start = static_cast<unsigned long long>(src.bytes_read);
    pgp_transferable_subkey_t subkey;
    qel_result_t              ret = process_pgp_subkey(src, subkey, skip_errors);
    if (ret) {
        return ret;
    }
    std::string keyid = "(unknown)";
    try {
        pgp::Fingerprint fp(subkey.subkey);
        keyid = qel::bin_to_hex(fp.keyid().data(), fp.keyid().size(), qel::HexFormat::Lowercase);
    } catch (const std::exception &) {
        // The packet parsed, so only an unsupported version ends here; it is named as unknown.
    }
    QEL_LOG("Skipped subkey %s without a primary key at offset %llu", keyid.c_str(), start);
    return QEL_SUCCESS;
}

} // namespace

qel_result_t
process_pgp_keys(pgp_source_t &src, pgp_key_sequence_t &keys, bool skip_errors, bool skip_stray_subkeys)
{
    keys.keys.clear();
    qel::ArmoredSource armor(src, KEY_INPUT);

    bool has_secret = false;
    bool has_public = false;
    try {
        while (!armor.src().error()) {
            if (armor.src().eof() && armor.multiple()) {
                armor.restart();
            }
            if (armor.src().eof()) {
                break;
            }
            if (skip_stray_subkeys && is_subkey_pkt(stream_pkt_type(armor.src()))) {
                qel_result_t ret = skip_stray_subkey(armor.src(), skip_errors);
                if (ret) {
                    keys.keys.clear();
                    return ret;
                }
                continue;
            }
            pgp_transferable_key_t curkey;
            qel_result_t ret = process_pgp_key_auto(armor.src(), curkey, false, skip_errors);
            if (ret && (!skip_errors || (ret != QEL_ERROR_BAD_FORMAT))) {
                keys.keys.clear();
                return ret;
            }
            // A key whose rest was dropped is kept with what could be read.
            if (curkey.key.tag == PGP_PKT_RESERVED) {
                continue;
            }
            if (is_secret_key_pkt(curkey.key.tag)) {
                has_secret = true;
            } else {
                has_public = true;
            }
            keys.keys.push_back(std::move(curkey));
        }
    } catch (...) {
        // A broken armored block after good ones fails the whole read, like any other fault.
        keys.keys.clear();
        throw;
    }

    if (has_secret && has_public) {
        QEL_LOG("warning! public keys are mixed together with secret ones!");
    }
    // The base may fail between blocks, where the decoded source cannot see it.
    if (armor.src().error() || src.error()) {
        keys.keys.clear();
        return QEL_ERROR_FILE_READ;
    }
    return QEL_SUCCESS;
}
