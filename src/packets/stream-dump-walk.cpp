// The walks of both packet dumpers: cleartext-signed and armored input, the packet sequence with
// its limits, and the packets whose handling is the walk's own (compressed, encrypted, marker,
// literal and skipped packets).
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "lib/exception.h"
#include "lib/logging.h"
#include "packets/stream-armor.h"
#include "packets/stream-dump-json-text.h"
#include "packets/stream-dump.h"

namespace qel {

namespace {

// Closes the layer sources that a handler opened, also when a nested dump throws.
class SourceCloser {
    // Borrowed pointers, either of which may be null. A handler puts the layer nearest to the
    // reader first and the source it reads from second.
    pgp_source_t *first_;
    pgp_source_t *second_;

  public:
    // Takes over the closing but not the memory, so declare the closer after the sources it names:
    // it is then destroyed before they go out of scope.
    SourceCloser(pgp_source_t *first, pgp_source_t *second = nullptr)
        : first_(first), second_(second)
    {
    }
    // A copy would close the same sources a second time.
    SourceCloser(const SourceCloser &) = delete;
    SourceCloser &operator=(const SourceCloser &) = delete;
    ~SourceCloser()
    {
        // The budget source reads through the decompressing one, so the upper layer is closed
        // before the layer under it.
        if (first_) {
            first_->close();
        }
        if (second_) {
            second_->close();
        }
    }
};

// Tells which tags count towards DUMP_MAX_STREAM_PACKETS. Signatures, keys, session keys and
// markers do not, and are bounded by the packet limit alone.
bool
counts_as_stream(int tag)
{
    return (tag == PGP_PKT_COMPRESSED) || (tag == PGP_PKT_SE_DATA) || (tag == PGP_PKT_SE_IP_DATA) ||
           (tag == PGP_PKT_AEAD_ENCRYPTED) || (tag == PGP_PKT_LITDATA);
}

// Tags that the walk hands to a packet handler; any other is skipped and counted as a failure.
bool
is_handled_tag(int tag)
{
    // Keep this list in step with dump_by_tag. A tag added here without a case there falls into
    // its default branch, which treats it like a trust packet.
    switch (tag) {
    case PGP_PKT_PK_SESSION_KEY:
    case PGP_PKT_SIGNATURE:
    case PGP_PKT_SK_SESSION_KEY:
    case PGP_PKT_ONE_PASS_SIG:
    case PGP_PKT_SECRET_KEY:
    case PGP_PKT_PUBLIC_KEY:
    case PGP_PKT_SECRET_SUBKEY:
    case PGP_PKT_PUBLIC_SUBKEY:
    case PGP_PKT_COMPRESSED:
    case PGP_PKT_SE_DATA:
    case PGP_PKT_SE_IP_DATA:
    case PGP_PKT_AEAD_ENCRYPTED:
    case PGP_PKT_MARKER:
    case PGP_PKT_LITDATA:
    case PGP_PKT_TRUST:
    case PGP_PKT_MDC:
    case PGP_PKT_USER_ID:
    case PGP_PKT_USER_ATTR:
        return true;
    default:
        return false;
    }
}

// Body bytes shown by a raw view: the whole body when it has a known length of 1 to `max`,
// else the first `max` bytes of whatever follows the header.
size_t
raw_view_len(const pgp_packet_hdr_t &hdr, size_t max)
{
    // With a `max` of 16, a length of 10 gives 10, while 0 and 17 both give 16. The cast loses
    // nothing, as the length is no larger than a size_t here.
    if ((hdr.body_len >= 1) && (hdr.body_len <= max)) {
        return static_cast<size_t>(hdr.body_len);
    }
    return max;
}

// Reads what is left of a literal data layer, keeping only the count.
qel_result_t
drain_literal(pgp_source_t &lsrc, uint64_t &count)
{
    // One buffer is reused for each read, so the memory needed does not grow with the literal
    // data.
    std::vector<uint8_t> piece(DUMP_LITERAL_PIECE);
    count = 0;
    while (!lsrc.eof()) {
        size_t got = 0;
        if (!lsrc.read(piece.data(), piece.size(), &got)) {
            return QEL_ERROR_FILE_READ;
        }
        // A read that succeeds with no bytes ends the loop, which could otherwise spin without
        // moving on.
        if (!got) {
            break;
        }
        // On a failed read the count keeps what came before it, and the text dumper still prints
        // that number.
        count += got;
    }
    // eof() is false for a failed source, but be explicit about a read that failed before it.
    return lsrc.error() ? QEL_ERROR_FILE_READ : QEL_SUCCESS;
}

// The packet handler of `tag` in either dumper (`pkt` is the JSON dumper's packet object); the
// walk calls it only for tags that is_handled_tag accepts.
template <class D, class... Pkt>
qel_result_t
dump_by_tag(D &d, pgp_source_t &src, int tag, Pkt &...pkt)
{
    // The two dumpers differ in some method names and signatures. A branch discarded by `if
    // constexpr` is not instantiated, so each dumper needs only the methods of its own branch.
    constexpr bool text = std::is_same_v<D, DumpContextDst>;
    switch (tag) {
    case PGP_PKT_SIGNATURE:
        return d.dump_signature(pkt...);
    case PGP_PKT_SECRET_KEY:
    case PGP_PKT_PUBLIC_KEY:
    case PGP_PKT_SECRET_SUBKEY:
    case PGP_PKT_PUBLIC_SUBKEY:
        return d.dump_key(pkt...);
    case PGP_PKT_USER_ID:
    case PGP_PKT_USER_ATTR:
        if constexpr (text) {
            return d.dump_userid();
        } else {
            return d.dump_user_id(pkt...);
        }
    case PGP_PKT_PK_SESSION_KEY:
        return d.dump_pk_session_key(pkt...);
    case PGP_PKT_SK_SESSION_KEY:
        return d.dump_sk_session_key(pkt...);
    case PGP_PKT_ONE_PASS_SIG:
        return d.dump_one_pass(pkt...);
    case PGP_PKT_SE_DATA:
    case PGP_PKT_SE_IP_DATA:
        // The pack is empty for the text dumper and holds one object for the JSON dumper, so this
        // becomes dump_encrypted(tag) or dump_encrypted(pkt, tag).
        return d.dump_encrypted(pkt..., tag);
    case PGP_PKT_AEAD_ENCRYPTED:
        // The text dumper has a separate method for AEAD packets, while the JSON dumper's
        // dump_encrypted tells them apart by the tag.
        if constexpr (text) {
            return d.dump_aead_encrypted();
        } else {
            return d.dump_encrypted(pkt..., tag);
        }
    case PGP_PKT_COMPRESSED:
        return d.dump_compressed(pkt...);
    case PGP_PKT_LITDATA:
        return d.dump_literal(pkt...);
    case PGP_PKT_MARKER:
        return d.dump_marker(pkt...);
    default: // trust and modification detection code: shown as skipped
        // The text dumper prints a line before skipping. The JSON dumper adds nothing, so the
        // packet's object keeps just what header() put there.
        if constexpr (text) {
            return d.dump_skipped(tag);
        } else {
            return stream_skip_packet(src);
        }
    }
}

} // namespace

// One walk for both dumpers. `show` gives what the dumper shows: stopped(line) when a limit ends
// the walk (the text dumper prints the line), done() on every end with success (the JSON dumper
// stores its array), header(hdr) for the header and raw view of the next packet, packet(tag) for
// a handled packet, skip_unknown(tag) for any other, and unknown_limit() for the result once
// there were too many of those.
template <class Show>
qel_result_t
DumpContext::walk_packets(Show &show)
{
    // An empty source is a success and does not count as a layer. done() still runs, so the JSON
    // dumper stores an empty array.
    if (src.eof()) {
        show.done();
        return QEL_SUCCESS;
    }
    // Counts walks begun rather than present depth, because dump_compressed copies the child's
    // count back. Two compressed packets side by side at the top level bring it to 3: one for the
    // outer walk and one for each of them.
    if (++layers > DUMP_MAX_LAYERS) {
        QEL_LOG("Too many OpenPGP nested layers during the dump.");
        show.stopped(":too many OpenPGP packet layers, stopping.\n");
        show.done();
        return QEL_SUCCESS;
    }
    while (!src.eof()) {
        // Tested before each packet because the budget is shared: a nested dump may have used it
        // up and still returned success to this walk.
        if (budget->exhausted) {
            show.stopped(":too much decompressed data, stopping.\n");
            break;
        }
        // The count runs on through nested walks and armored blocks. With a limit of N, packet N +
        // 1 is counted but not shown.
        if (++packets > DUMP_MAX_PACKETS) {
            QEL_LOG("Too many packets during the dump.");
            show.stopped(":too many packets, stopping.\n");
            break;
        }
        pgp_packet_hdr_t hdr{};
        // The header is only peeked at, so the handler or the skip below has to consume the whole
        // packet. If it cannot be read, the place of the next packet is unknown, and the walk ends
        // at once without done().
        qel_result_t     ret = show.header(hdr);
        if (ret) {
            return ret;
        }
        int tag = hdr.tag;
        // Counted before the handler runs, so that a nested walk, which starts from a copy of the
        // counters, already includes the packet that holds it.
        if (counts_as_stream(tag)) {
            stream_packets++;
        }
        if (!is_handled_tag(tag)) {
            // An unknown packet that cannot be skipped leaves the source at no known packet
            // boundary, so this error ends the walk, unlike a handler's error.
            ret = show.skip_unknown(tag);
            if (ret) {
                return ret;
            }
            // An unknown tag counts as a failure even when its packet was skipped well. This
            // return bypasses done(), so the JSON dumper stores no array here.
            if (++failures > DUMP_MAX_FAILURES) {
                QEL_LOG("too many packet dump errors or unknown packets.");
                return show.unknown_limit();
            }
        } else if ((ret = show.packet(tag))) {
            // A failed handler does not end the walk: the next header is looked for where the
            // handler left the source. Its error is returned only once the failures pass the
            // limit.
            QEL_LOG("failed to process packet");
            if (++failures > DUMP_MAX_FAILURES) {
                QEL_LOG("too many packet dump errors.");
                return ret;
            }
        }
        // Tested after the packet, since dump_compressed may have added the stream packets of its
        // contents to the count. The packet that passes the limit is therefore still dumped.
        if (stream_packets > DUMP_MAX_STREAM_PACKETS) {
            QEL_LOG("Too many OpenPGP stream packets during the dump.");
            show.stopped(":too many OpenPGP stream packets, stopping.\n");
            break;
        }
    }
    // Reached at the end of input and after each `break` above, so what was gathered before a
    // limit is kept.
    show.done();
    return QEL_SUCCESS;
}

/* ---------------------------------------------------------------------------------------------
 * Text dumper
 * ------------------------------------------------------------------------------------------- */

DumpContextDst::DumpContextDst(pgp_source_t &source, pgp_dest_t &target) : DumpContext(source)
{
    // The destructor does not run for an object whose constructor threw, so dst_close is not
    // called for a destination that failed to initialise.
    if (!init_indent_dest(dst, &target)) {
        QEL_LOG("failed to init indent dest");
        throw qel_exception(QEL_ERROR_OUT_OF_MEMORY);
    }
}

DumpContextDst::~DumpContextDst()
{
    // dump_compressed goes on writing to the parent's destination after its child is destroyed, so
    // closing this layer must leave the target usable.
    dst_close(&dst, false);
}

// Pair each call with indent_out on every return path. The indent belongs to the destination, so a
// missed pair would shift whatever the parent prints afterwards.
void
DumpContextDst::indent_in()
{
    indent_dest_increase(dst);
}

void
DumpContextDst::indent_out()
{
    indent_dest_decrease(dst);
}

// `nested` is true for decompressed contents. They are then read as plain packets, with no look
// for cleartext or armor.
qel_result_t
DumpContextDst::dump(bool nested)
{
    // skip_cleartext leaves the source at the first dash of the signature's armor header, so the
    // armor test that follows sees an armored block. This order must stay.
    if (!nested && src.is_cleartext()) {
        dst_printf(&dst, ":cleartext signed data\n");
        if (!skip_cleartext()) {
            QEL_LOG("malformed cleartext signed data");
            return QEL_ERROR_BAD_FORMAT;
        }
    }
    if (!nested && src.is_armored()) {
        ArmoredSource armor(src, ArmoredSource::AllowBinary | ArmoredSource::AllowMultiple);
        qel_result_t  ret = QEL_SUCCESS;
        bool          first = true;
        while (true) {
            // The end of one block need not be the end of input: restart() moves on to a further
            // block, and only a second eof() means that there is none.
            if (armor.src().eof()) {
                if (armor.multiple()) {
                    armor.restart();
                }
                if (armor.src().eof()) {
                    break;
                }
            }
            // Printed once, and only when a block has something to read, however many blocks
            // follow.
            if (first) {
                dst_printf(&dst, ":armored input\n");
                first = false;
            }
            // Each block gets its own child, which reads the armor source and writes through this
            // destination. copy_params must come before the dump, as it hands over the options,
            // the counters and the shared budget.
            DumpContextDst child(armor.src(), dst);
            child.copy_params(*this);
            ret = child.dump_raw_packets();
            // Once the budget is used up, a read fails like any other. Such an error is a stop and
            // not a fault of the input, so it is turned into success below.
            if (ret && !budget->exhausted) {
                break;
            }
            // Packets and failures add up over the blocks, but the layer count is not taken, so
            // each block starts from the same number of layers.
            take_counts(child, false);
            if (budget->exhausted) {
                dst_printf(&dst, ":too much decompressed data, stopping.\n");
                ret = QEL_SUCCESS;
                break;
            }
            if (!armor.multiple()) {
                break;
            }
        }
        return ret;
    }
    // Empty input is a success here, whereas the JSON dumper returns QEL_ERROR_NOT_ENOUGH_DATA for
    // it.
    if (src.eof()) {
        dst_printf(&dst, ":empty input\n");
        return QEL_SUCCESS;
    }
    return dump_raw_packets();
}

qel_result_t
DumpContextDst::dump_raw_packets()
{
    struct Show {
        DumpContextDst &d;

        // The line goes in as an argument rather than as the format, so a percent sign in it would
        // be printed as it is.
        void stopped(const char *line) { dst_printf(&d.dst, "%s", line); }
        void done() {}
        // The output is already written, so too many unknown packets just end the text dump. The
        // JSON dumper reports an error in the same case.
        qel_result_t unknown_limit() { return QEL_SUCCESS; }
        qel_result_t skip_unknown(int tag) { return d.dump_skipped(tag); }
        qel_result_t packet(int tag) { return dump_by_tag(d, d.src, tag); }

        // The header line and, with dump_packets, the packet's first bytes.
        qel_result_t header(pgp_packet_hdr_t &hdr)
        {
            pgp_source_t &src = d.src;
            pgp_dest_t &  dst = d.dst;
            // Offsets count from the start of the source being walked, so those of decompressed
            // packets are relative to the decompressed data.
            uint64_t      off = src.bytes_read;
            qel_result_t  ret = stream_peek_packet_hdr(src, hdr);
            if (ret) {
                return ret;
            }
            // Two hex digits for each header byte and one byte for the terminator.
            char hexbuf[2 * PGP_MAX_HEADER_SIZE + 1];
            vsnprinthex(hexbuf, sizeof(hexbuf), hdr.header, hdr.header_len);
            std::string lentext = hdr.partial       ? "partial len" :
                                  hdr.indeterminate ? "indeterminate len" :
                                                      "len " + std::to_string(hdr.body_len);
            dst_printf(&dst,
                       ":off %zu: packet header 0x%s (tag %d, %s)\n",
                       static_cast<size_t>(off),
                       hexbuf,
                       hdr.tag,
                       lentext.c_str());

            if (d.dump_packets) {
                size_t hlen = static_cast<size_t>(hdr.header_len);
                // The header is peeked at again together with the body, so the buffer needs room
                // for both. With a 2-byte header at offset 100, the contents are shown as starting
                // at 102.
                size_t blen = raw_view_len(hdr, DUMP_RAW_TEXT_MAX);
                dst_printf(&dst, ":off %zu: packet contents ", static_cast<size_t>(off + hlen));
                std::vector<uint8_t> raw(hlen + blen);
                size_t               got = 0;
                // Peeking leaves the bytes for the handler. Fewer than asked for will do as long
                // as the header is covered: 12 bytes got with a 2-byte header show 10.
                if (src.peek(raw.data(), raw.size(), &got) && (got >= hlen)) {
                    size_t shown = got - hlen;
                    // "first" is left out only when the length is known, fits the view and came in
                    // full. A 5-byte body of which 3 bytes could be read is shown as "first 3
                    // bytes".
                    bool whole = (hdr.body_len >= 1) && (hdr.body_len <= DUMP_RAW_TEXT_MAX) &&
                                 (shown == hdr.body_len);
                    dst_printf(&dst, whole ? "(%zu bytes)\n" : "(first %zu bytes)\n", shown);
                    d.indent_in();
                    dst_hexdump(&dst, raw.data() + hlen, shown);
                    d.indent_out();
                } else {
                    // A failed look is only noted in the text. The walk goes on to the handler,
                    // whose own reading decides the result.
                    dst_printf(&dst, "- failed to read\n");
                }
                dst_printf(&dst, "\n");
            }
            return QEL_SUCCESS;
        }
    } show{*this};
    return walk_packets(show);
}

// Stacks two sources on the input: zsrc decompresses and lsrc charges what it yields to the shared
// budget. The child reads lsrc, so contents nested deeper draw on the same budget.
qel_result_t
DumpContextDst::dump_compressed()
{
    pgp_source_t zsrc{};
    qel_result_t ret = init_compressed_src(&zsrc, &src);
    if (ret) {
        return ret;
    }
    pgp_source_t lsrc{};
    if (!init_dump_limited_src(&lsrc, &zsrc, budget)) {
        // The closer does not exist yet at this point, so zsrc has to be closed by hand.
        zsrc.close();
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    SourceCloser closer(&lsrc, &zsrc);

    uint8_t zalg = 0;
    (void) get_compressed_src_alg(zsrc, &zalg);
    dst_printf(&dst, "Compressed data packet\n");
    indent_in();
    dst_printf(&dst, "compression algorithm: %d (%s)\n", zalg, dump_name(dump::z_alg_map, zalg));
    dst_printf(&dst, "Decompressed contents:\n");
    {
        // The inner scope destroys the child, and with it its indent layer, before this method
        // prints again and before the closer closes lsrc.
        DumpContextDst child(lsrc, dst);
        child.copy_params(*this);
        ret = child.dump(true);
        // Brings the counters back, layers included, so that the limits cover the dump as a whole.
        copy_params(child);
    }
    // A child whose walk noticed the limit has printed this line itself and returned success. This
    // case is for a child that failed while reading, for example in a packet header.
    if (ret && budget->exhausted) {
        dst_printf(&dst, ":too much decompressed data, stopping.\n");
        ret = QEL_SUCCESS;
    }
    indent_out();
    return ret;
}

// Nothing is decrypted: the body is skipped. dump_by_tag sends only the two tags told apart here,
// as AEAD packets have their own method.
qel_result_t
DumpContextDst::dump_encrypted(int tag)
{
    if (tag == PGP_PKT_SE_DATA) {
        dst_printf(&dst, "Symmetrically-encrypted data packet\n\n");
    } else {
        dst_printf(&dst, "Symmetrically-encrypted integrity protected data packet\n\n");
    }
    return stream_skip_packet(src);
}

qel_result_t
DumpContextDst::dump_aead_encrypted()
{
    dst_printf(&dst, "AEAD-encrypted data packet\n");
    pgp_aead_hdr_t aead{};
    // Consumes the whole packet and not just its header, so no skip follows. A failure returns
    // before indent_in and leaves the indent as it was.
    if (!get_aead_hdr(aead)) {
        dst_printf(&dst, "ERROR: failed to read AEAD header\n");
        return QEL_ERROR_FILE_READ;
    }
    indent_in();
    dst_printf(&dst, "version: %d\n", aead.version);
    dst_printf(&dst,
               "symmetric algorithm: %d (%s)\n",
               static_cast<int>(aead.ealg),
               dump_name(dump::symm_alg_map, aead.ealg));
    dst_printf(&dst,
               "aead algorithm: %d (%s)\n",
               static_cast<int>(aead.aalg),
               dump_name(dump::aead_alg_map, aead.aalg));
    dst_printf(&dst, "chunk size: %d\n", aead.csize);
    dst_print_hex(&dst, "initialization vector", aead.iv, aead.ivlen, true);
    indent_out();
    return QEL_SUCCESS;
}

qel_result_t
DumpContextDst::dump_marker()
{
    dst_printf(&dst, "Marker packet\n");
    indent_in();
    // The result is held until after indent_out, so an invalid marker is shown, restores the
    // indent and still counts as a failure in the walk.
    qel_result_t ret = stream_parse_marker(src);
    dst_printf(&dst, "contents: %s\n", ret ? "invalid" : "PGP");
    indent_out();
    return ret;
}

qel_result_t
DumpContextDst::dump_literal()
{
    pgp_source_t lsrc{};
    qel_result_t ret = init_literal_src(&lsrc, &src);
    if (ret) {
        return ret;
    }
    SourceCloser closer(&lsrc);

    const pgp_literal_hdr_t &lhdr = get_literal_src_hdr(lsrc);
    dst_printf(&dst, "Literal data packet\n");
    indent_in();
    // The format octet is text from the packet like the name: a control octet stays harmless.
    dst_printf(&dst, "data format: '");
    // A single octet with no terminator after it, hence the explicit length of 1.
    dst_print_text(&dst, &lhdr.format, 1);
    dst_printf(&dst, "'\n");
    dst_printf(&dst, "filename: ");
    dst_print_text(&dst, reinterpret_cast<const uint8_t *>(lhdr.fname), lhdr.fname_len);
    dst_printf(&dst, " (len %hhu)\n", lhdr.fname_len);
    dst_print_time(&dst, "timestamp", lhdr.timestamp);

    uint64_t count = 0;
    // Reading to the end also moves the input past the packet. Without it the walk would take
    // literal data for the next packet header.
    ret = drain_literal(lsrc, count);
    dst_printf(&dst, "data bytes: %zu\n", static_cast<size_t>(count));
    indent_out();
    return ret;
}

// Serves both the known tags that have no details to show and the unknown ones. Only the unknown
// ones count as failures, and the walk does that.
qel_result_t
DumpContextDst::dump_skipped(int tag)
{
    if ((tag == PGP_PKT_TRUST) || (tag == PGP_PKT_MDC)) {
        dst_printf(&dst, "Skipping unhandled pkt: %d\n\n", tag);
    } else {
        dst_printf(&dst, "Skipping Unknown pkt: %d\n\n", tag);
    }
    return stream_skip_packet(src);
}

/* ---------------------------------------------------------------------------------------------
 * JSON dumper
 * ------------------------------------------------------------------------------------------- */

DumpContextJson::DumpContextJson(pgp_source_t &source, json::Value *out)
    : DumpContext(source), json(out)
{
}

// `json` points to a value of the caller, such as the `block` or `contents` of a parent dump, so
// it is not deleted here.
DumpContextJson::~DumpContextJson() = default;

// Takes the steps of the text dumper in the same order, but joins the packets of the armored
// blocks into one array and leaves no trace of cleartext or armor in it.
qel_result_t
DumpContextJson::dump(bool nested)
{
    if (!nested && src.is_cleartext()) {
        if (!skip_cleartext()) {
            QEL_LOG("malformed cleartext signed data");
            return QEL_ERROR_BAD_FORMAT;
        }
    }
    if (!nested && src.is_armored()) {
        ArmoredSource armor(src, ArmoredSource::AllowBinary | ArmoredSource::AllowMultiple);
        json::Value   all = json::Value::array();
        qel_result_t  ret = QEL_SUCCESS;
        while (true) {
            if (armor.src().eof()) {
                if (armor.multiple()) {
                    armor.restart();
                }
                if (armor.src().eof()) {
                    break;
                }
            }
            json::Value     block;
            DumpContextJson child(armor.src(), &block);
            child.copy_params(*this);
            ret = child.dump_raw_packets();
            // The failing block is dropped, but the packets of earlier blocks are still stored in
            // *json before the error is returned.
            if (ret && !budget->exhausted) {
                break;
            }
            take_counts(child, false);
            // A walk that ended with an error did not reach done() and left `block` unset, so
            // there may be no array to take packets from.
            if (block.is_array()) {
                for (auto &pkt : block) {
                    all.push_back(std::move(pkt));
                }
            }
            if (budget->exhausted) {
                ret = QEL_SUCCESS;
                break;
            }
            if (!armor.multiple()) {
                break;
            }
        }
        *json = std::move(all);
        return ret;
    }
    if (src.eof()) {
        return QEL_ERROR_NOT_ENOUGH_DATA;
    }
    return dump_raw_packets();
}

// Returns false with the reason in `ret`. The header object is attached to `pkt` only when
// complete, so a failure leaves no partial "header" behind.
bool
DumpContextJson::dump_pkt_hdr(pgp_packet_hdr_t &hdr, json::Value &pkt, qel_result_t &ret)
{
    uint64_t off = src.bytes_read;
    ret = stream_peek_packet_hdr(src, hdr);
    if (ret) {
        return false;
    }
    json::Value jhdr = json::Value::object();
    if (!json::add(jhdr, "offset", off) || !obj_add_intstr_json(jhdr, "tag", hdr.tag, dump::packet_tag_map) ||
        !json::add_hex(jhdr, "raw", hdr.header, static_cast<size_t>(hdr.header_len))) {
        ret = QEL_ERROR_OUT_OF_MEMORY;
        return false;
    }
    // "length" is left out when the header gives no fixed length. The two flags added next tell a
    // reader why it is missing.
    if (!hdr.partial && !hdr.indeterminate && !json::add(jhdr, "length", hdr.body_len)) {
        ret = QEL_ERROR_OUT_OF_MEMORY;
        return false;
    }
    if (!json::add(jhdr, "partial", hdr.partial) ||
        !json::add(jhdr, "indeterminate", hdr.indeterminate)) {
        ret = QEL_ERROR_OUT_OF_MEMORY;
        return false;
    }
    pkt["header"] = std::move(jhdr);
    return true;
}

qel_result_t
DumpContextJson::dump_raw_packets()
{
    struct Show {
        DumpContextJson &d;
        json::Value      pkts = json::Value::array();

        void stopped(const char *) {}
        // Moves the array out, so it has to be the last call made on this object.
        void done() { *d.json = std::move(pkts); }
        qel_result_t unknown_limit() { return QEL_ERROR_BAD_FORMAT; }
        qel_result_t skip_unknown(int) { return stream_skip_packet(d.src); }
        // The last element is the object that header() has just added, so header() must come first
        // for each packet. Nested dumps fill arrays of their own, and the reference stays valid
        // while the handler runs.
        qel_result_t packet(int tag) { return dump_by_tag(d, d.src, tag, pkts.back()); }

        // The packet's object with its "header" and, with dump_packets, its first bytes.
        qel_result_t header(pgp_packet_hdr_t &hdr)
        {
            pkts.push_back(json::Value::object());
            json::Value &pkt = pkts.back();
            qel_result_t ret = QEL_SUCCESS;
            if (!d.dump_pkt_hdr(hdr, pkt, ret)) {
                return ret;
            }
            if (d.dump_packets) {
                size_t               hlen = static_cast<size_t>(hdr.header_len);
                std::vector<uint8_t> raw(hlen + raw_view_len(hdr, DUMP_RAW_JSON_MAX));
                size_t               got = 0;
                // Unlike the text dumper, which notes a failed look and goes on, this ends the
                // walk with an error.
                if (!d.src.peek(raw.data(), raw.size(), &got) || (got < hlen)) {
                    return QEL_ERROR_FILE_READ;
                }
                // Only body bytes go in here, as the header's bytes are already in the "raw" of
                // the "header" object.
                if (!json::add_hex(pkt, "raw", raw.data() + hlen, got - hlen)) {
                    return QEL_ERROR_OUT_OF_MEMORY;
                }
            }
            return QEL_SUCCESS;
        }
    } show{*this};
    return walk_packets(show);
}

qel_result_t
DumpContextJson::dump_compressed(json::Value &pkt)
{
    pgp_source_t zsrc{};
    qel_result_t ret = init_compressed_src(&zsrc, &src);
    if (ret) {
        return ret;
    }
    pgp_source_t lsrc{};
    if (!init_dump_limited_src(&lsrc, &zsrc, budget)) {
        zsrc.close();
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    SourceCloser closer(&lsrc, &zsrc);

    uint8_t zalg = 0;
    (void) get_compressed_src_alg(zsrc, &zalg);
    if (!obj_add_intstr_json(pkt, "algorithm", zalg, dump::z_alg_map)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    json::Value contents;
    {
        DumpContextJson child(lsrc, &contents);
        child.copy_params(*this);
        // Contents with nothing to read are an error here, where the text dumper prints a line and
        // succeeds.
        ret = lsrc.eof() ? QEL_ERROR_NOT_ENOUGH_DATA : child.dump_raw_packets();
        copy_params(child);
    }
    // When the budget ran out, "contents" gets whatever the child stored and the packet counts as
    // handled. After any other error it is left out, while "algorithm" stays in the object.
    if (budget->exhausted || !ret) {
        pkt["contents"] = std::move(contents);
        return QEL_SUCCESS;
    }
    return ret;
}

qel_result_t
DumpContextJson::dump_encrypted(json::Value &pkt, int tag)
{
    // The other two encrypted tags get no fields of their own, and their body is skipped.
    if (tag != PGP_PKT_AEAD_ENCRYPTED) {
        return stream_skip_packet(src);
    }
    pgp_aead_hdr_t aead{};
    if (!get_aead_hdr(aead)) {
        return QEL_ERROR_FILE_READ;
    }
    if (!json::add(pkt, "version", aead.version) ||
        !obj_add_intstr_json(pkt, "algorithm", aead.ealg, dump::symm_alg_map) ||
        !obj_add_intstr_json(pkt, "aead algorithm", aead.aalg, dump::aead_alg_map) ||
        !json::add(pkt, "chunk size", static_cast<int>(aead.csize)) ||
        !json::add_hex(pkt, "aead iv", aead.iv, aead.ivlen)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    return QEL_SUCCESS;
}

qel_result_t
DumpContextJson::dump_marker(json::Value &pkt)
{
    qel_result_t ret = stream_parse_marker(src);
    // The outcome is added before the error is returned, so an invalid marker still appears in the
    // array. A failure to add it takes precedence over the parse error.
    if (!json::add(pkt, "contents", ret ? "invalid" : "PGP")) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    return ret;
}

qel_result_t
DumpContextJson::dump_literal(json::Value &pkt)
{
    pgp_source_t lsrc{};
    qel_result_t ret = init_literal_src(&lsrc, &src);
    if (ret) {
        return ret;
    }
    SourceCloser closer(&lsrc);

    const pgp_literal_hdr_t &lhdr = get_literal_src_hdr(lsrc);
    if (!obj_add_text_json(pkt, "format", &lhdr.format, 1) ||
        !obj_add_text_json(
          pkt, "filename", reinterpret_cast<const uint8_t *>(lhdr.fname), lhdr.fname_len) ||
        !json::add(pkt, "timestamp", static_cast<uint64_t>(lhdr.timestamp))) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    uint64_t count = 0;
    ret = drain_literal(lsrc, count);
    // "datalen" is added only after a complete read, whereas the text dumper also prints the count
    // of a read that broke off.
    if (ret) {
        return ret;
    }
    if (!json::add(pkt, "datalen", count)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    return QEL_SUCCESS;
}

} // namespace qel
