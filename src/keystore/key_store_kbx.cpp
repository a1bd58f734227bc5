// GnuPG keyboxes: the blobs of a keybox file, a keybox read into a key store (the keys of every
// OpenPGP blob's key block), and a store written back as a keybox (a fresh header, one OpenPGP
// blob per primary key, then the X.509 blobs that were read).
#include "keystore/key_store_kbx.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/mem.h"
#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-common.h"

namespace {

uint16_t
be16(const uint8_t *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t
be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

std::string
keyid_hex(const qel::Key &key)
{
    return qel::bin_to_hex(key.keyid().data(), key.keyid().size(), qel::HexFormat::Lowercase);
}

// The bytes of one OpenPGP blob as they are assembled, with the fields patched in later.
class BlobImage {
    std::vector<uint8_t> data_;

  public:
    size_t size() const noexcept { return data_.size(); }
    std::vector<uint8_t> &data() noexcept { return data_; }

    void u8(uint8_t val) { data_.push_back(val); }
    void u16(uint16_t val)
    {
        data_.push_back(static_cast<uint8_t>(val >> 8));
        data_.push_back(static_cast<uint8_t>(val));
    }
    void u32(uint32_t val)
    {
        u16(static_cast<uint16_t>(val >> 16));
        u16(static_cast<uint16_t>(val));
    }
    void bytes(const void *buf, size_t len)
    {
        auto *p = static_cast<const uint8_t *>(buf);
        data_.insert(data_.end(), p, p + len);
    }
    void patch32(size_t pos, uint32_t val)
    {
        data_[pos] = static_cast<uint8_t>(val >> 24);
        data_[pos + 1] = static_cast<uint8_t>(val >> 16);
        data_[pos + 2] = static_cast<uint8_t>(val >> 8);
        data_[pos + 3] = static_cast<uint8_t>(val);
    }
};

// Fixed positions in an OpenPGP blob.
constexpr size_t PGP_BLOB_LENGTH_POS = 0;
constexpr size_t PGP_BLOB_KEYBLOCK_POS = 8;
constexpr size_t PGP_BLOB_FIXED_SIZE = 20;
// Owner trust, all-validity, 2 reserved bytes, recheck-after, latest timestamp, creation time.
constexpr size_t PGP_BLOB_TRUST_SIZE = 16;
constexpr size_t BLOB_CHECKSUM_SIZE = 20;

} // namespace

/* ---------------------------------------------------------------------------------------------
 * Blobs
 * ------------------------------------------------------------------------------------------- */

kbx_blob_t::kbx_blob_t(std::vector<uint8_t> &&image)
{
    if (image.size() < 5) {
        QEL_LOG("Too small KBX blob.");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    uint32_t len = be32(image.data());
    if (len > BLOB_SIZE_LIMIT) {
        QEL_LOG("Too large KBX blob.");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    if (len != image.size()) {
        QEL_LOG("KBX blob size mismatch.");
        throw qel::qel_exception(QEL_ERROR_BAD_PARAMETERS);
    }
    image_ = std::move(image);
    type_ = static_cast<kbx_blob_type_t>(image_[4]);
}

uint16_t
kbx_blob_t::ru16(size_t idx) const
{
    return be16(image_.data() + idx);
}

uint32_t
kbx_blob_t::ru32(size_t idx) const
{
    return be32(image_.data() + idx);
}

bool
kbx_header_blob_t::parse()
{
    if (length() != BLOB_HEADER_SIZE) {
        QEL_LOG("The first blob has wrong length: %zu but expected %d", length(),
                static_cast<int>(BLOB_HEADER_SIZE));
        return false;
    }
    version_ = ru8(5);
    if (version_ != 1) {
        QEL_LOG("Wrong version, expect 1 but has %u", static_cast<unsigned>(version_));
        return false;
    }
    flags_ = ru16(6);
    if (std::memcmp(image_.data() + 8, "KBXf", 4)) {
        QEL_LOG("The first blob hasn't got a KBXf magic string");
        return false;
    }
    // GnuPG keeps the creation time at 16 and its last maintenance at 20. Keyboxes whose word
    // at 16 is zero carry the creation time at 20.
    last_maint_ = ru32(20);
    created_ = ru32(16);
    if (!created_) {
        created_ = last_maint_;
    }
    return true;
}

bool
kbx_pgp_blob_t::parse()
{
    if (type_ != KBX_PGP_BLOB) {
        return true;
    }
    const size_t size = length();
    if (size < PGP_BLOB_FIXED_SIZE) {
        QEL_LOG("Too few data in the blob.");
        return false;
    }
    version_ = ru8(5);
    if (version_ != 1) {
        QEL_LOG("Wrong version: %u", static_cast<unsigned>(version_));
        return false;
    }
    flags_ = ru16(6);
    keyblock_offset_ = ru32(8);
    keyblock_length_ = ru32(12);
    // In 64 bits the sum cannot wrap.
    if ((keyblock_offset_ > size) ||
        (static_cast<uint64_t>(keyblock_offset_) + keyblock_length_ > UINT32_MAX) ||
        (static_cast<uint64_t>(keyblock_offset_) + keyblock_length_ > size)) {
        QEL_LOG("Wrong keyblock offset/length, blob size: %zu, keyblock offset: %u, length: %u",
                size, static_cast<unsigned>(keyblock_offset_),
                static_cast<unsigned>(keyblock_length_));
        return false;
    }

    size_t nkeys = ru16(16);
    size_t keysize = ru16(18);
    if (!nkeys) {
        QEL_LOG("PGP blob should contain at least 1 key");
        return false;
    }
    if (nkeys > BLOB_COUNT_LIMIT) {
        QEL_LOG("Too many keys in the PGP blob");
        return false;
    }
    if (keysize < BLOB_KEY_SIZE) {
        QEL_LOG("Key record needs %d bytes, but contains: %zu bytes",
                static_cast<int>(BLOB_KEY_SIZE), keysize);
        return false;
    }

    size_t pos = PGP_BLOB_FIXED_SIZE;
    // Records are counted in the blob, never trusted: each is checked against what is left.
    keys_.clear();
    keys_.reserve(std::min(nkeys, (size - pos) / keysize));
    for (size_t i = 0; i < nkeys; i++) {
        if (size - pos < keysize) {
            QEL_LOG("Too few bytes left for key blob");
            return false;
        }
        kbx_pgp_key_t key;
        std::memcpy(key.fp.data(), image_.data() + pos, 20);
        key.keyid_offset = ru32(pos + 20);
        key.flags = ru16(pos + 24);
        keys_.push_back(key);
        pos += keysize;
    }

    if (size - pos < 2) {
        QEL_LOG("No data for sn_size");
        return false;
    }
    size_t snsize = ru16(pos);
    pos += 2;
    if (snsize > size - pos) {
        QEL_LOG("SN is %zu, while bytes left are %zu", snsize, size - pos);
        return false;
    }
    serial_.assign(image_.data() + pos, image_.data() + pos + snsize);
    pos += snsize;

    if (size - pos < 4) {
        QEL_LOG("Too few data for uids");
        return false;
    }
    size_t nuids = ru16(pos);
    size_t uidsize = ru16(pos + 2);
    pos += 4;
    if (nuids > BLOB_COUNT_LIMIT) {
        QEL_LOG("Too many uids in the PGP blob");
        return false;
    }
    if (uidsize < BLOB_UID_SIZE) {
        QEL_LOG("Too few bytes for uid struct: %zu", uidsize);
        return false;
    }
    uids_.clear();
    uids_.reserve(std::min(nuids, (size - pos) / uidsize));
    for (size_t i = 0; i < nuids; i++) {
        if (size - pos < uidsize) {
            QEL_LOG("Too few bytes to read uid struct.");
            return false;
        }
        kbx_pgp_uid_t uid;
        uid.offset = ru32(pos);
        uid.length = ru32(pos + 4);
        uid.flags = ru16(pos + 8);
        uid.validity = ru8(pos + 10);
        uids_.push_back(uid);
        pos += uidsize;
    }

    if (size - pos < 4) {
        QEL_LOG("No data left for sigs");
        return false;
    }
    size_t nsigs = ru16(pos);
    size_t sigsize = ru16(pos + 2);
    pos += 4;
    if (nsigs > BLOB_COUNT_LIMIT) {
        QEL_LOG("Too many sigs in the PGP blob");
        return false;
    }
    if (sigsize < BLOB_SIG_SIZE) {
        QEL_LOG("Too small SIGN structure: %zu", sigsize);
        return false;
    }
    sigs_.clear();
    sigs_.reserve(std::min(nsigs, (size - pos) / sigsize));
    for (size_t i = 0; i < nsigs; i++) {
        if (size - pos < sigsize) {
            QEL_LOG("Too few data for sig");
            return false;
        }
        sigs_.push_back(kbx_pgp_sig_t{ru32(pos)});
        pos += sigsize;
    }

    if (size - pos < PGP_BLOB_TRUST_SIZE) {
        QEL_LOG("Too few data for trust/validities");
        return false;
    }
    ownertrust_ = ru8(pos);
    validity_ = ru8(pos + 1);
    recheck_after_ = ru32(pos + 4);
    latest_ = ru32(pos + 8);
    created_ = ru32(pos + 12);
    return true;
}

bool
kbx_pgp_blob_t::uid_text(size_t idx, std::string &text) const
{
    if (idx >= uids_.size()) {
        return false;
    }
    const kbx_pgp_uid_t &uid = uids_[idx];
    if ((uid.offset > length()) || (uid.length > length() - uid.offset)) {
        return false;
    }
    text.assign(reinterpret_cast<const char *>(image_.data()) + uid.offset, uid.length);
    return true;
}

bool
kbx_pgp_blob_t::checksum_ok() const
{
    if (length() < BLOB_CHECKSUM_SIZE) {
        return false;
    }
    auto hash = qel::Hash::create(PGP_HASH_SHA1);
    hash->add(image_.data(), length() - BLOB_CHECKSUM_SIZE);
    std::vector<uint8_t> digest = hash->finish();
    return !std::memcmp(digest.data(), image_.data() + length() - BLOB_CHECKSUM_SIZE,
                        BLOB_CHECKSUM_SIZE);
}

/* ---------------------------------------------------------------------------------------------
 * Reading a keybox
 * ------------------------------------------------------------------------------------------- */

namespace qel {

namespace {

// The blob object for a framed image, parsed; null (after a diagnostic) when it is refused.
std::unique_ptr<kbx_blob_t>
make_blob(const uint8_t *data, size_t len)
{
    std::unique_ptr<kbx_blob_t> blob;
    uint8_t                     type = data[4];
    try {
        std::vector<uint8_t> image(data, data + len);
        switch (type) {
        case KBX_EMPTY_BLOB:
        case KBX_X509_BLOB:
            blob = std::make_unique<kbx_blob_t>(std::move(image));
            break;
        case KBX_HEADER_BLOB:
            blob = std::make_unique<kbx_header_blob_t>(std::move(image));
            break;
        case KBX_PGP_BLOB:
            blob = std::make_unique<kbx_pgp_blob_t>(std::move(image));
            break;
        default:
            QEL_LOG("Unsupported blob type: %d", static_cast<int>(type));
            break;
        }
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        blob.reset();
    }
    if (blob && !blob->parse()) {
        blob.reset();
    }
    if (!blob) {
        QEL_LOG("Failed to parse blob");
    }
    return blob;
}

} // namespace

// Two passes: the first frames and reads every blob without touching the store, its diagnostics
// kept per blob; the keys of all blobs are then prepared together (see prepare_keys), and the
// second pass adds them blob by blob, each blob's diagnostics written where it is added.
bool
KeyStore::load_kbx(pgp_source_t &src, const KeyProvider *provider)
{
    struct Entry {
        size_t                        pos{};
        size_t                        blen{};
        int                           type{};
        std::unique_ptr<kbx_blob_t>   blob;
        std::vector<LogCapture::Line> log;
        bool                          keyblock{};
        qel_result_t                  parsed{QEL_SUCCESS};
        size_t                        first{};
        size_t                        count{};
    };
    try {
        MemorySource   mem(src);
        const uint8_t *buf = static_cast<const uint8_t *>(mem_src_get_memory(&mem.src()));
        const size_t   len = static_cast<size_t>(mem.src().size);
        if (len < BLOB_HEADER_SIZE) {
            QEL_LOG("Too few bytes for valid KBX");
            return false;
        }

        std::vector<Entry>                  entries;
        std::vector<pgp_transferable_key_t> tkeys;
        std::vector<LogCapture::Line>       tail;
        bool                                broken = false;
        // What a failure in the first pass said: reported after the blobs before it are added.
        std::string failure;
        bool        failed = false;
        size_t      pos = 0;
        while (len - pos >= 5) try {
            // The framing is all there is to find the next blob: when it is broken, nothing
            // after it can be read.
            LogCapture capture(tail);
            size_t     blen = be32(buf + pos);
            if (blen > BLOB_SIZE_LIMIT) {
                QEL_LOG("Blob size is %zu bytes but limit is %d bytes", blen,
                        static_cast<int>(BLOB_SIZE_LIMIT));
                broken = true;
                break;
            }
            if (blen < 5) {
                QEL_LOG("Too small blob header size");
                broken = true;
                break;
            }
            if (blen > len - pos) {
                QEL_LOG("Blob have size %zu bytes but file contains only %zu bytes", blen,
                        len - pos);
                broken = true;
                break;
            }
            entries.emplace_back();
            Entry &entry = entries.back();
            entry.pos = pos;
            entry.blen = blen;
            entry.type = buf[pos + 4];
            LogCapture blobcapture(entry.log);
            entry.blob = make_blob(buf + pos, blen);
            if (entry.blob && (entry.blob->type() == KBX_PGP_BLOB)) {
                auto &pgp = static_cast<kbx_pgp_blob_t &>(*entry.blob);
                if (!pgp.keyblock_length()) {
                    QEL_LOG("PGP blob have zero size");
                } else {
                    MemorySource       keyblock(pgp.keyblock(), pgp.keyblock_length());
                    pgp_key_sequence_t keys;
                    entry.keyblock = true;
                    entry.parsed = load_pgp(keyblock.src(), false, &keys);
                    if (!entry.parsed) {
                        entry.first = tkeys.size();
                        entry.count = keys.keys.size();
                        for (auto &key : keys.keys) {
                            tkeys.push_back(std::move(key));
                        }
                    }
                }
            }
            pos += blen;
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &e) {
            // The blob being read counts for nothing; what it reported comes before the failure.
            if (!entries.empty() && (entries.back().pos == pos)) {
                for (auto &line : entries.back().log) {
                    tail.push_back(std::move(line));
                }
                entries.pop_back();
            }
            failure = e.what();
            failed = true;
            break;
        }

        std::vector<PreparedKey> prepared = prepare_keys(tkeys);
        size_t                   skipped = 0;
        for (size_t idx = 0; idx < entries.size(); idx++) {
            // A blob that is framed right but cannot be used is dropped alone.
            Entry &entry = entries[idx];
            log_replay(entry.log);
            bool usable = false;
            if (entry.keyblock) {
                usable = !entry.parsed;
                for (size_t i = 0; usable && (i < entry.count); i++) {
                    size_t       at = entry.first + i;
                    PreparedKey *prep =
                      (at < prepared.size()) && prepared[at].ready ? &prepared[at] : nullptr;
                    usable = add_ts_key(tkeys[at], prep);
                }
            } else if (!entry.blob || (entry.blob->type() != KBX_PGP_BLOB)) {
                usable = static_cast<bool>(entry.blob);
            }
            if (usable) {
                blobs.push_back(std::move(entry.blob));
            } else {
                QEL_LOG("Skipped blob #%zu (type %d, %zu bytes at offset %zu)", idx, entry.type,
                        entry.blen, entry.pos);
                skipped++;
            }
        }
        log_replay(tail);
        if (failed) {
            QEL_LOG("%s", failure.c_str());
            return false;
        }
        if (broken) {
            return false;
        }
        if (pos < len) {
            QEL_LOG("KBX source has excess trailing bytes");
        }
        if (skipped) {
            QEL_LOG("%zu of %zu blobs skipped", skipped, entries.size());
        }
        return true;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        QEL_LOG("%s", e.what());
        return false;
    }
}

/* ---------------------------------------------------------------------------------------------
 * Writing a keybox
 * ------------------------------------------------------------------------------------------- */

namespace {

// The key records of `keys` (the primary first): fingerprint, where its key ID sits, flags.
void
put_key_records(BlobImage &img, const std::vector<const Key *> &keys)
{
    for (const Key *key : keys) {
        size_t                     start = img.size();
        const pgp::Fingerprint &   fp = key->fp();
        std::array<uint8_t, 20>    rec{};
        std::memcpy(rec.data(), fp.data(), std::min<size_t>(fp.size(), rec.size()));
        img.bytes(rec.data(), rec.size());
        // Version 4 key IDs end the fingerprint, version 5 ones begin it; a version 3 key ID is
        // not in the fingerprint at all, and 0 says so (as for X.509 certificates).
        const pgp::KeyID &id = key->keyid();
        uint32_t          kidoff = 0;
        if (!std::memcmp(rec.data() + 12, id.data(), id.size())) {
            kidoff = static_cast<uint32_t>(start + 12);
        } else if (!std::memcmp(rec.data(), id.data(), id.size())) {
            kidoff = static_cast<uint32_t>(start);
        }
        img.u32(kidoff);
        img.u16(0); // key flags
        img.u16(0); // reserved
    }
}

// The number of signature packets that Key::write puts out for `key`.
size_t
written_sig_count(const Key &key)
{
    size_t count = key.keysig_count();
    for (size_t i = 0; i < key.uid_count(); i++) {
        count += key.get_uid(i).sig_count();
    }
    return count;
}

// The key-expiration value of every signature as Key::write puts them out.
void
collect_sig_values(const Key &key, std::vector<uint32_t> &vals)
{
    for (size_t i = 0; i < key.keysig_count(); i++) {
        vals.push_back(key.get_keysig(i).sig.key_expiration());
    }
    for (size_t u = 0; u < key.uid_count(); u++) {
        const UserID &uid = key.get_uid(u);
        for (size_t i = 0; i < uid.sig_count(); i++) {
            vals.push_back(key.get_sig(uid.get_sig(i)).sig.key_expiration());
        }
    }
}

// The OpenPGP blob of the primary key `key` with its subkeys from `store`.
bool
build_pgp_blob(const KeyStore &store, const Key &key, std::vector<uint8_t> &out)
{
    const uint32_t now = static_cast<uint32_t>(store.secctx.time());

    std::vector<const Key *> family = {&key};
    for (const auto &fp : key.subkey_fps()) {
        const Key *sub = store.get_key(fp);
        if (!sub) {
            QEL_LOG("Missing subkey %s",
                    bin_to_hex(fp.data(), fp.size(), HexFormat::Lowercase).c_str());
            return false;
        }
        family.push_back(sub);
    }
    std::vector<uint32_t> sigvals;
    size_t                nsigs = 0;
    for (const Key *member : family) {
        nsigs += written_sig_count(*member);
    }
    if ((family.size() > BLOB_COUNT_LIMIT) || (key.uid_count() > BLOB_COUNT_LIMIT) ||
        (nsigs > BLOB_COUNT_LIMIT)) {
        // A keybox reader refuses larger counts, so such a blob could never be read back.
        QEL_LOG("Key %s has too many subkeys, user IDs or signatures for a keybox: %zu, %zu, %zu",
                keyid_hex(key).c_str(), family.size() - 1, key.uid_count(), nsigs);
        return false;
    }
    sigvals.reserve(nsigs);
    for (const Key *member : family) {
        collect_sig_values(*member, sigvals);
    }

    BlobImage img;
    img.u32(0); // blob length, patched
    img.u8(KBX_PGP_BLOB);
    img.u8(1);  // version
    img.u16(0); // blob flags
    img.u32(0); // key-block offset, patched
    img.u32(0); // key-block length, patched
    img.u16(static_cast<uint16_t>(family.size()));
    img.u16(BLOB_KEY_SIZE);
    put_key_records(img, family);

    img.u16(0); // no serial number
    img.u16(static_cast<uint16_t>(key.uid_count()));
    img.u16(BLOB_UID_SIZE);
    std::vector<size_t> uidrecs;
    for (size_t i = 0; i < key.uid_count(); i++) {
        uidrecs.push_back(img.size());
        img.u32(0); // text offset, patched
        img.u32(0); // text length, patched
        img.u16(0); // flags
        img.u8(0);  // validity
        img.u8(0);  // reserved
    }
    img.u16(static_cast<uint16_t>(sigvals.size()));
    img.u16(BLOB_SIG_SIZE);
    for (uint32_t val : sigvals) {
        img.u32(val);
    }
    img.u8(0);  // owner trust
    img.u8(0);  // validity of all
    img.u16(0); // reserved
    img.u32(0); // recheck after
    img.u32(now); // latest timestamp
    img.u32(now); // blob creation time
    img.u32(0);   // size of the reserved space

    // The user-ID texts: their records point at them from the blob's first byte, which is where
    // GnuPG looks.
    for (size_t i = 0; i < key.uid_count(); i++) {
        const std::string &text = key.get_uid(i).str;
        img.patch32(uidrecs[i], static_cast<uint32_t>(img.size()));
        img.patch32(uidrecs[i] + 4, static_cast<uint32_t>(text.size()));
        img.bytes(text.data(), text.size());
        if (img.size() > BLOB_SIZE_LIMIT) {
            QEL_LOG("Key %s is too large for a keybox blob", keyid_hex(key).c_str());
            return false;
        }
    }

    // The key block, in a sink that refuses to grow past what a blob may hold.
    size_t     kbstart = img.size();
    MemoryDest keyblock(nullptr, BLOB_SIZE_LIMIT);
    for (const Key *member : family) {
        member->write(keyblock.dst());
    }
    if (keyblock.werr() || (kbstart + keyblock.held() + BLOB_CHECKSUM_SIZE > BLOB_SIZE_LIMIT)) {
        QEL_LOG("Key %s is too large for a keybox blob", keyid_hex(key).c_str());
        return false;
    }
    img.bytes(keyblock.memory(), keyblock.held());
    img.patch32(PGP_BLOB_KEYBLOCK_POS, static_cast<uint32_t>(kbstart));
    img.patch32(PGP_BLOB_KEYBLOCK_POS + 4, static_cast<uint32_t>(keyblock.held()));
    img.patch32(PGP_BLOB_LENGTH_POS, static_cast<uint32_t>(img.size() + BLOB_CHECKSUM_SIZE));

    auto hash = Hash::create(PGP_HASH_SHA1);
    hash->add(img.data().data(), img.size());
    std::vector<uint8_t> digest = hash->finish();
    img.bytes(digest.data(), digest.size());
    out = std::move(img.data());
    return true;
}

} // namespace

bool
KeyStore::write_kbx(pgp_dest_t &dst)
{
    try {
        const uint32_t now = static_cast<uint32_t>(secctx.time());
        uint32_t       created = now;
        if (!blobs.empty()) {
            if (auto *hdr = dynamic_cast<const kbx_header_blob_t *>(blobs.front().get())) {
                created = hdr->created();
            }
        }

        // Where GnuPG reads them: creation at 16, last maintenance (this rewrite) at 20.
        uint8_t hdr[BLOB_HEADER_SIZE] = {};
        hdr[3] = BLOB_HEADER_SIZE;
        hdr[4] = KBX_HEADER_BLOB;
        hdr[5] = 1;
        std::memcpy(hdr + 8, "KBXf", 4);
        for (int i = 0; i < 4; i++) {
            hdr[16 + i] = static_cast<uint8_t>(created >> (24 - 8 * i));
            hdr[20 + i] = static_cast<uint8_t>(now >> (24 - 8 * i));
        }
        dst_write(&dst, hdr, sizeof(hdr));
        if (dst.write_error) {
            QEL_LOG("Can't write KBX header");
            return false;
        }

        for (const Key &key : keys) {
            if (!key.is_primary()) {
                continue;
            }
            std::vector<uint8_t> blob;
            bool                 ok = false;
            if (key.format == KeyFormat::G10) {
                QEL_LOG("incorrect format (conversions not supported): %d",
                        static_cast<int>(key.format));
            } else {
                ok = build_pgp_blob(*this, key, blob);
            }
            if (ok) {
                dst_write(&dst, blob);
                ok = !dst.write_error;
            }
            if (!ok) {
                QEL_LOG("Can't write PGP blobs for key %s", keyid_hex(key).c_str());
                return false;
            }
        }

        for (const auto &blob : blobs) {
            if (blob->type() != KBX_X509_BLOB) {
                continue;
            }
            dst_write(&dst, blob->image());
            if (dst.write_error) {
                QEL_LOG("Can't write X509 blobs");
                return false;
            }
        }
        return true;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        QEL_LOG("Failed to write KBX store: %s", e.what());
        return false;
    }
}

} // namespace qel
