// Text dump of signature packets: the fixed fields, each subpacket with a decoded line for the
// types we know, and the signature values. Embedded signatures use the same layout one level
// deeper.
#include <iterator>
#include <string>

#include "lib/sig_material.h"
#include "lib/sig_subpacket.h"
#include "packets/stream-dump.h"
#include "packets/stream-sig.h"

namespace qel {

namespace {

namespace sigsub = pgp::pkt::sigsub;

// Largest count of notation value bytes shown in hex.
constexpr size_t MAX_NOTATION_HEX = 31;

// Gives null when the object is not of class T, whatever its type id says. The callers then leave
// their case by `break` and the body is shown as a hex dump.
template <typename T>
const T *
as(const sigsub::Raw &subpkt)
{
    return dynamic_cast<const T *>(&subpkt);
}

void
print_named(pgp_dest_t &dst, const char *name, int val, const id_str_pair map[])
{
    dst_printf(&dst, "%s: %d (%s)\n", name, val, dump_name(map, val));
}

// Prints a length of time, not a date. Days are rounded down, so 100000 seconds show as 1 day, and
// zero stands for no expiry.
void
print_period(pgp_dest_t &dst, const char *name, uint32_t secs)
{
    if (!secs) {
        dst_printf(&dst, "%s: 0 (never)\n", name);
        return;
    }
    dst_printf(&dst, "%s: %u seconds (%d days)\n", name, secs, static_cast<int>(secs / 86400));
}

// The text comes from the packet, so it goes through dst_print_text: a newline inside it is
// escaped and cannot start a line that looks like part of the dump.
void
print_labelled_text(pgp_dest_t &dst, const char *name, const std::string &text)
{
    dst_printf(&dst, "%s: ", name);
    dst_print_text(&dst, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    dst_printf(&dst, "\n");
}

// Ties one bit of a flag byte to the word printed for it. The order of a table is the order of the
// words in the output.
struct FlagWord {
    uint8_t     bit;
    const char *word;
};

// Prints the byte in hex and then the word of each set bit found in `words`: key flags 0x03 give
// "0x03 ( certify sign )". A bit without an entry shows up in the hex value alone. `none` selects
// whether a zero byte prints "none" or leaves the brackets blank.
void
print_flags(pgp_dest_t &dst, const char *name, uint8_t flags, const FlagWord *words, size_t count,
            bool none)
{
    dst_printf(&dst, "%s: 0x%02x ( ", name, static_cast<unsigned>(flags));
    if (none && !flags) {
        dst_printf(&dst, "none");
    }
    for (size_t i = 0; i < count; i++) {
        if (flags & words[i].bit) {
            dst_printf(&dst, "%s ", words[i].word);
        }
    }
    dst_printf(&dst, ")\n");
}

// Bit 0x40 has no entry, so a key flag byte of 0x40 prints "0x40 ( )". The callers take the length
// with std::size, so a new row needs no other change.
const FlagWord KEY_FLAG_WORDS[] = {{0x01, "certify"},
                                   {0x02, "sign"},
                                   {0x04, "encrypt_comm"},
                                   {0x08, "encrypt_storage"},
                                   {0x10, "split"},
                                   {0x20, "auth"},
                                   {0x80, "shared"}};
const FlagWord FEATURE_WORDS[] = {{0x01, "mdc"}, {0x02, "aead"}, {0x04, "v5 keys"}};

// The flag byte of a one-byte subpacket as it stands in the body.
int
flag_byte(const sigsub::Raw &subpkt)
{
    // An empty body reads as 0, since there is no first byte to index.
    return subpkt.data().empty() ? 0 : subpkt.data()[0];
}

} // namespace

// Parses one signature from `src` and hands it to dump_signature_pkt. The heading is printed
// before parsing, so a failure appears beneath it, and the parser's error code goes back to the
// caller.
qel_result_t
DumpContextDst::dump_signature()
{
    dst_printf(&dst, "Signature packet\n");
    pgp::pkt::Signature sig;
    qel_result_t        ret = sig.parse(src);
    if (ret) {
        indent_in();
        dst_printf(&dst, "failed to parse\n");
        indent_out();
        return ret;
    }
    dump_signature_pkt(sig);
    return QEL_SUCCESS;
}

// Prints from the parsed object and does not read `src`, which lets dump_signature_subpacket call
// it again for an embedded signature. Each indent_in here needs its indent_out, or everything
// printed afterwards would be shifted.
void
DumpContextDst::dump_signature_pkt(const pgp::pkt::Signature &sig)
{
    indent_in();
    dst_printf(&dst, "version: %d\n", static_cast<int>(sig.version));
    print_named(dst, "type", sig.type, dump::sig_type_map);
    // Before version 4 the creation time and signer are fields of the packet itself. Later
    // versions carry them as subpackets, so there they come out of the lists below.
    if (sig.version < PGP_V4) {
        dst_print_time(&dst, "creation time", sig.creation_time);
        dst_print_keyid(&dst, "signing key id", sig.signer);
    }
    print_named(dst, "public key algorithm", sig.palg, dump::pubkey_alg_map);
    print_named(dst, "hash algorithm", sig.halg, dump::hash_alg_map);
    // The two passes go over the same vector and differ in the `hashed` filter alone. They are
    // kept apart because the signature covers the hashed subpackets but not the unhashed ones.
    if (sig.version >= PGP_V4) {
        dst_printf(&dst, "hashed subpackets:\n");
        indent_in();
        dump_signature_subpackets(sig, true);
        indent_out();
        dst_printf(&dst, "unhashed subpackets:\n");
        indent_in();
        dump_signature_subpackets(sig, false);
        indent_out();
    }
    dst_print_hex(&dst, "lbits", sig.lbits.data(), sig.lbits.size(), false);
    dst_printf(&dst, "signature material:\n");
    indent_in();
    // The values are parsed apart from the fixed fields. When this gives null, the heading stays
    // with nothing under it and the rest of the dump goes on.
    auto material = sig.parse_material();
    if (material) {
        // The algorithm selects the labels and the class expected. The cast checks that the object
        // really has that class, and on a mismatch no value is printed.
        switch (sig.palg) {
        case PGP_PKA_RSA:
        case PGP_PKA_RSA_ENCRYPT_ONLY:
        case PGP_PKA_RSA_SIGN_ONLY:
            if (auto *rsa = dynamic_cast<const pgp::RSASigMaterial *>(material.get())) {
                dst_print_mpi(&dst, "rsa s", rsa->sig.s, dump_mpi);
            }
            break;
        case PGP_PKA_ELGAMAL:
        case PGP_PKA_ELGAMAL_ENCRYPT_OR_SIGN:
            if (auto *eg = dynamic_cast<const pgp::EGSigMaterial *>(material.get())) {
                dst_print_mpi(&dst, "eg r", eg->sig.r, dump_mpi);
                dst_print_mpi(&dst, "eg s", eg->sig.s, dump_mpi);
            }
            break;
        case PGP_PKA_DSA:
            if (auto *dsa = dynamic_cast<const pgp::DSASigMaterial *>(material.get())) {
                dst_print_mpi(&dst, "dsa r", dsa->sig.r, dump_mpi);
                dst_print_mpi(&dst, "dsa s", dsa->sig.s, dump_mpi);
            }
            break;
        // These algorithms share one r and s layout, so one class and one pair of labels serve
        // them.
        case PGP_PKA_ECDH:
        case PGP_PKA_ECDSA:
        case PGP_PKA_EDDSA:
        case PGP_PKA_SM2:
            if (auto *ec = dynamic_cast<const pgp::ECSigMaterial *>(material.get())) {
                dst_print_mpi(&dst, "ecc r", ec->sig.r, dump_mpi);
                dst_print_mpi(&dst, "ecc s", ec->sig.s, dump_mpi);
            }
            break;
        default:
            dst_printf(&dst, "unknown algorithm\n");
        }
    }
    indent_out();
    indent_out();
}

// Lists the subpackets whose hashed state equals `hashed`, in packet order. Each gets a line with
// its raw type, body length and critical mark, followed by its decoded form.
void
DumpContextDst::dump_signature_subpackets(const pgp::pkt::Signature &sig, bool hashed)
{
    // Tells a list without a match from an empty vector: a signature with hashed subpackets alone
    // still prints "none" in the unhashed pass.
    bool empty = true;
    for (const auto &subpkt : sig.subpkts) {
        if (subpkt->hashed() != hashed) {
            continue;
        }
        empty = false;
        dst_printf(&dst, ":type %hhu, len %zu", subpkt->raw_type(), subpkt->data().size());
        dst_printf(&dst, "%s\n", subpkt->critical() ? ", critical" : "");
        // With `dump_packets` set each body is shown here, before decoding.
        // dump_signature_subpacket tests the same flag to avoid printing the bytes twice.
        if (dump_packets) {
            dst_printf(&dst, ":subpacket contents:\n");
            indent_in();
            dst_hexdump(&dst, subpkt->data().data(), subpkt->data().size());
            indent_out();
        }
        dump_signature_subpacket(*subpkt);
    }
    if (empty) {
        dst_printf(&dst, "none\n");
    }
}

// A case that decodes its subpacket ends in `return`. One that cannot ends in `break` and reaches
// the hex dump at the bottom, so a new case must keep to this or its bytes will be printed after
// the decoded line.
void
DumpContextDst::dump_signature_subpacket(const pgp::pkt::sigsub::Raw &subpkt)
{
    // The name is looked up by the raw type number, while the switch uses the type() value of the
    // parsed object.
    const char *sname = dump_name(dump::sig_subpkt_type_map, subpkt.raw_type());

    switch (subpkt.type()) {
    case sigsub::Type::CreationTime:
        if (auto *sub = as<sigsub::CreationTime>(subpkt)) {
            dst_print_time(&dst, sname, sub->time());
            return;
        }
        break;
    case sigsub::Type::ExpirationTime:
        if (auto *sub = as<sigsub::ExpirationTime>(subpkt)) {
            print_period(dst, sname, sub->time());
            return;
        }
        break;
    case sigsub::Type::KeyExpirationTime:
        if (auto *sub = as<sigsub::KeyExpirationTime>(subpkt)) {
            print_period(dst, sname, sub->time());
            return;
        }
        break;
    // These are read straight from the body without a cast, and the byte is printed as a number: a
    // body of 0x02 prints 2, not 1.
    case sigsub::Type::ExportableCert:
    case sigsub::Type::Revocable:
    case sigsub::Type::PrimaryUserID:
        dst_printf(&dst, "%s: %d\n", sname, flag_byte(subpkt));
        return;
    case sigsub::Type::Trust:
        if (auto *sub = as<sigsub::Trust>(subpkt)) {
            dst_printf(&dst, "%s: amount %hhu, level %hhu\n", sname, sub->amount(), sub->level());
            return;
        }
        break;
    // These types are read through the one class sigsub::String, and `sname` tells them apart in
    // the output.
    case sigsub::Type::RegExp:
    case sigsub::Type::PreferredKeyserver:
    case sigsub::Type::PolicyURI:
    case sigsub::Type::SignersUserID:
        if (auto *sub = as<sigsub::String>(subpkt)) {
            print_labelled_text(dst, sname, sub->str());
            return;
        }
        break;
    // The four preference lists share the class sigsub::Preferred. What differs is the label and
    // the name map, and the map has to fit the type because the same number names different
    // algorithms in different maps.
    case sigsub::Type::PreferredSymmetric:
        if (auto *sub = as<sigsub::Preferred>(subpkt)) {
            dst_print_algs(&dst, "preferred symmetric algorithms", sub->algs(), dump::symm_alg_map);
            return;
        }
        break;
    case sigsub::Type::PreferredHash:
        if (auto *sub = as<sigsub::Preferred>(subpkt)) {
            dst_print_algs(&dst, "preferred hash algorithms", sub->algs(), dump::hash_alg_map);
            return;
        }
        break;
    case sigsub::Type::PreferredCompress:
        if (auto *sub = as<sigsub::Preferred>(subpkt)) {
            dst_print_algs(&dst, "preferred compression algorithms", sub->algs(), dump::z_alg_map);
            return;
        }
        break;
    case sigsub::Type::PreferredAEAD:
        if (auto *sub = as<sigsub::Preferred>(subpkt)) {
            dst_print_algs(&dst, "preferred aead algorithms", sub->algs(), dump::aead_alg_map);
            return;
        }
        break;
    case sigsub::Type::RevocationKey:
        if (auto *sub = as<sigsub::RevocationKey>(subpkt)) {
            dst_printf(&dst, "%s\n", sname);
            dst_printf(&dst, "class: %hhu\n", sub->rev_class());
            print_named(dst, "public key algorithm", sub->alg(), dump::pubkey_alg_map);
            dst_print_hex(&dst, "fingerprint", sub->fp().data(), sub->fp().size(), true);
            return;
        }
        break;
    case sigsub::Type::IssuerKeyID:
        if (auto *sub = as<sigsub::IssuerKeyID>(subpkt)) {
            dst_print_keyid(&dst, sname, sub->keyid());
            return;
        }
        break;
    case sigsub::Type::NotationData:
        if (auto *sub = as<sigsub::NotationData>(subpkt)) {
            const auto &name = sub->name();
            const auto &value = sub->value();
            dst_printf(&dst, "%s: ", sname);
            dst_print_text(&dst, reinterpret_cast<const uint8_t *>(name.data()), name.size());
            dst_printf(&dst, " = ");
            // The flag in the notation decides the form: readable values are printed as escaped
            // text, others as hex.
            if (sub->human_readable()) {
                dst_print_text(&dst, value.data(), value.size());
                dst_printf(&dst, "\n");
            } else {
                // 64 places hold 31 bytes and the terminator. A longer value is cut, but the count
                // after it is the full size: 40 bytes print 62 digits and "(40 bytes)".
                char hex[64];
                vsnprinthex(hex, sizeof(hex), value.data(), value.size());
                dst_printf(&dst, "0x%s (%zu bytes)\n", hex, value.size());
            }
            return;
        }
        break;
    case sigsub::Type::KeyserverPrefs:
        dst_printf(&dst, "%s\n", sname);
        // The top bit of the first byte is the one decoded; the other bits are not printed here.
        dst_printf(&dst, "no-modify: %d\n", (flag_byte(subpkt) & 0x80) ? 1 : 0);
        return;
    // `none` is true here and false for Features below, so zero key flags print "none" while zero
    // features leave the brackets blank.
    case sigsub::Type::KeyFlags:
        print_flags(dst,
                    sname,
                    static_cast<uint8_t>(flag_byte(subpkt)),
                    KEY_FLAG_WORDS,
                    std::size(KEY_FLAG_WORDS),
                    true);
        return;
    case sigsub::Type::RevocationReason:
        if (auto *sub = as<sigsub::RevocationReason>(subpkt)) {
            dst_printf(&dst,
                       "%s: %hhu (%s)\n",
                       sname,
                       static_cast<uint8_t>(sub->code()),
                       dump_name(dump::revoc_reason_map, sub->code()));
            print_labelled_text(dst, "message", sub->reason());
            return;
        }
        break;
    case sigsub::Type::Features:
        print_flags(dst,
                    sname,
                    static_cast<uint8_t>(flag_byte(subpkt)),
                    FEATURE_WORDS,
                    std::size(FEATURE_WORDS),
                    false);
        return;
    case sigsub::Type::EmbeddedSignature:
        if (auto *sub = as<sigsub::EmbeddedSignature>(subpkt)) {
            dst_printf(&dst, "%s:\n", sname);
            // The nested signature is already parsed, so the whole layout is printed again from
            // that object. Its own indent_in puts it one level below this line.
            if (sub->signature()) {
                dump_signature_pkt(*sub->signature());
                return;
            }
            // No signature held: only its bytes can be shown.
            break;
        }
        break;
    case sigsub::Type::IssuerFingerprint:
        if (auto *sub = as<sigsub::IssuerFingerprint>(subpkt)) {
            dst_print_hex(&dst, sname, sub->fp().data(), sub->fp().size(), true);
            return;
        }
        break;
    default:
        break;
    }
    // Reached for unknown types and for known ones that could not be decoded. With `dump_packets`
    // set the caller has already shown these bytes.
    if (!dump_packets) {
        indent_in();
        dst_hexdump(&dst, subpkt.data().data(), subpkt.data().size());
        indent_out();
    }
}

} // namespace qel
