// The JSON dumper's object of a signature packet: its fields, one object per subpacket with the
// subpacket's decoded values, embedded signatures nested as objects of their own, and the
// signature values.
#include <utility>

#include "lib/sig_material.h"
#include "packets/stream-dump-json-text.h"
#include "packets/stream-dump.h"

namespace qel {

namespace {

namespace sigsub = pgp::pkt::sigsub;

// Words of the key-flag bits, in the order they are listed.
const std::pair<uint8_t, const char *> KEY_FLAG_WORDS[] = {
  {0x01, "certify"},
  {0x02, "sign"},
  {0x04, "encrypt_comm"},
  {0x08, "encrypt_storage"},
  {0x10, "split"},
  {0x20, "auth"},
  {0x80, "shared"},
};

// Taking the value as uint64_t makes sizes, times and small counters reach one json::add overload
// whatever integer type the caller holds, so a narrow type is not picked up by another overload.
bool
add_num(json::Value &obj, const char *name, uint64_t val)
{
    return json::add(obj, name, val);
}

// The subpacket as its class; null when the type byte and the class disagree, which the
// subpacket factory never makes, so the body is then shown raw.
template <typename T>
const T *
as(const sigsub::Raw &subpkt)
{
    // The pointer form of dynamic_cast yields null on a mismatch instead of throwing, which is
    // what lets the callers fall back to the raw body. The result points into `subpkt` and must
    // not outlive it.
    return dynamic_cast<const T *>(&subpkt);
}

// Fallback for a body that has no decoded form. It uses the same member name, "raw", that
// subpacket_json fills when dump_packets is set, so in that case it reports success and adds
// nothing.
bool
add_raw_body(json::Value &obj, const sigsub::Raw &subpkt, bool dump_packets)
{
    // With dump_packets the body is already there.
    return dump_packets || json::add_hex(obj, "raw", subpkt.data());
}

// Gives the flags twice, as a number and as a list of words. Flags 0x0C become "flags": 12 with
// the words "encrypt_comm" and "encrypt_storage"; flags 0 give an empty list, not a missing
// member.
bool
add_key_flags(json::Value &obj, uint8_t flags)
{
    json::Value words(json::Value::array());
    for (auto &flag : KEY_FLAG_WORDS) {
        if ((flags & flag.first) && !json::array_add(words, flag.second)) {
            return false;
        }
    }
    // The number keeps bits that the table has no word for: 0x41 is written as 65 while the words
    // hold just "certify".
    if (!json::add(obj, "flags", static_cast<int>(flags))) {
        return false;
    }
    obj["flags.str"] = std::move(words);
    return true;
}

// Members of one subpacket; the code of an embedded signature that cannot be shown, else
// QEL_ERROR_OUT_OF_MEMORY for a member that cannot be added.
qel_result_t
subpacket_json(DumpContextJson &ctx, const sigsub::Raw &subpkt, json::Value &obj)
{
    // These members come first for every subpacket, decoded or not. "length" is the size of the
    // same data that "raw" shows. The "raw" member added here under dump_packets is the one
    // add_raw_body counts on, so the two conditions must stay in step.
    if (!obj_add_intstr_json(obj, "type", subpkt.raw_type(), dump::sig_subpkt_type_map) ||
        !add_num(obj, "length", subpkt.data().size()) ||
        !json::add(obj, "hashed", subpkt.hashed()) ||
        !json::add(obj, "critical", subpkt.critical()) ||
        (ctx.dump_packets && !json::add_hex(obj, "raw", subpkt.data()))) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }

    // Most cases only record whether their members could be added and leave the translation to a
    // result code to the end. The embedded signature returns its own codes directly.
    bool ok = true;
    switch (subpkt.type()) {
    case sigsub::Type::CreationTime:
        if (auto *sub = as<sigsub::CreationTime>(subpkt)) {
            ok = add_num(obj, "creation time", sub->time());
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::ExpirationTime:
        if (auto *sub = as<sigsub::ExpirationTime>(subpkt)) {
            ok = add_num(obj, "expiration time", sub->time());
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::KeyExpirationTime:
        if (auto *sub = as<sigsub::KeyExpirationTime>(subpkt)) {
            ok = add_num(obj, "key expiration", sub->time());
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::ExportableCert:
        if (auto *sub = as<sigsub::ExportableCert>(subpkt)) {
            ok = json::add(obj, "exportable", sub->value());
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::Revocable:
        if (auto *sub = as<sigsub::Revocable>(subpkt)) {
            ok = json::add(obj, "revocable", sub->value());
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::PrimaryUserID:
        if (auto *sub = as<sigsub::PrimaryUserID>(subpkt)) {
            ok = json::add(obj, "primary", sub->value());
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::Trust:
        if (auto *sub = as<sigsub::Trust>(subpkt)) {
            ok = add_num(obj, "amount", sub->amount()) && add_num(obj, "level", sub->level());
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::RegExp:
    case sigsub::Type::PreferredKeyserver:
    case sigsub::Type::PolicyURI:
    case sigsub::Type::SignersUserID:
        if (auto *sub = as<sigsub::String>(subpkt)) {
            // Four types share the String class, so the member name comes from the type. Key
            // server and policy subpackets both end up as "uri"; the "type" member added above
            // tells them apart.
            const char *name = subpkt.type() == sigsub::Type::RegExp        ? "regexp" :
                               subpkt.type() == sigsub::Type::SignersUserID ? "uid" :
                                                                              "uri";
            ok = obj_add_text_json(obj, name, sub->str());
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::PreferredSymmetric:
    case sigsub::Type::PreferredHash:
    case sigsub::Type::PreferredCompress:
    case sigsub::Type::PreferredAEAD:
        if (auto *sub = as<sigsub::Preferred>(subpkt)) {
            // The ids mean different things per type, so the name table must match it. The last
            // alternative is taken without a test and is right only because PreferredAEAD is the
            // one label left; a new label on this case needs its own branch.
            const id_str_pair *map =
              subpkt.type() == sigsub::Type::PreferredSymmetric ? dump::symm_alg_map :
              subpkt.type() == sigsub::Type::PreferredHash      ? dump::hash_alg_map :
              subpkt.type() == sigsub::Type::PreferredCompress  ? dump::z_alg_map :
                                                                  dump::aead_alg_map;
            ok = subpacket_obj_add_algs(obj, "algorithms", sub->algs(), map);
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::RevocationKey:
        if (auto *sub = as<sigsub::RevocationKey>(subpkt)) {
            // The algorithm is written as a bare number here, with no ".str" companion as in the
            // packet's own algorithm members.
            ok = add_num(obj, "class", sub->rev_class()) &&
                 json::add(obj, "algorithm", static_cast<int>(sub->alg())) &&
                 json::add(obj, "fingerprint", sub->fp());
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::IssuerKeyID:
        if (auto *sub = as<sigsub::IssuerKeyID>(subpkt)) {
            ok = json::add(obj, "issuer keyid", sub->keyid());
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::NotationData:
        if (auto *sub = as<sigsub::NotationData>(subpkt)) {
            // The flag decides how the value is shown: as text, with ill-formed UTF-8 repaired, or
            // as hex when it is not meant for reading. The name goes through the text path either
            // way.
            bool human = sub->human_readable();
            ok = json::add(obj, "human", human) && obj_add_text_json(obj, "name", sub->name()) &&
                 (human ? obj_add_text_json(
                            obj, "value", sub->value().data(), sub->value().size()) :
                          json::add_hex(obj, "value", sub->value()));
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::KeyserverPrefs:
        if (auto *sub = as<sigsub::KeyserverPrefs>(subpkt)) {
            // Just the 0x80 bit is decoded. Other bits that may be set are visible only in "raw",
            // when dump_packets asks for it.
            ok = json::add(obj, "no-modify", (sub->flags() & 0x80) != 0);
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::KeyFlags:
        if (auto *sub = as<sigsub::KeyFlags>(subpkt)) {
            ok = add_key_flags(obj, sub->flags());
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::RevocationReason:
        if (auto *sub = as<sigsub::RevocationReason>(subpkt)) {
            // The reason code gets its number and name, while the message is free text from the
            // packet and so needs the UTF-8 repair.
            ok = obj_add_intstr_json(obj, "code", sub->code(), dump::revoc_reason_map) &&
                 obj_add_text_json(obj, "message", sub->reason());
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::Features:
        if (auto *sub = as<sigsub::Features>(subpkt)) {
            // Each known bit becomes a boolean that is present even when false. Flags 0x05 give
            // "mdc" true, "aead" false and "v5 keys" true.
            uint8_t features = sub->flags();
            ok = json::add(obj, "mdc", (features & 0x01) != 0) &&
                 json::add(obj, "aead", (features & 0x02) != 0) &&
                 json::add(obj, "v5 keys", (features & 0x04) != 0);
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    case sigsub::Type::EmbeddedSignature: {
        // Unlike the other cases this one has no raw fallback: a missing signature object ends the
        // dump of the enclosing signature with an error.
        auto *sub = as<sigsub::EmbeddedSignature>(subpkt);
        if (!sub || !sub->signature()) {
            // Nothing to show is damage of the signature, not a lack of memory.
            return QEL_ERROR_BAD_FORMAT;
        }
        json::Value  sigobj(json::Value::object());
        // Recursion: dump_signature_pkt comes back here through subpackets_json for the inner
        // signature's own subpackets. It works on the signature object already held by the
        // subpacket and reads nothing from `src`. An error inside is passed up unchanged, so the
        // outer signature fails with the same code.
        qel_result_t ret = ctx.dump_signature_pkt(*sub->signature(), sigobj);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        obj["signature"] = std::move(sigobj);
        break;
    }
    case sigsub::Type::IssuerFingerprint:
        if (auto *sub = as<sigsub::IssuerFingerprint>(subpkt)) {
            ok = json::add(obj, "fingerprint", sub->fp());
        } else {
            ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        }
        break;
    // A type without a case of its own is still listed, with its common members and its body in
    // hex, so an unfamiliar subpacket does not fail the dump.
    default:
        ok = add_raw_body(obj, subpkt, ctx.dump_packets);
        break;
    }
    return ok ? QEL_SUCCESS : QEL_ERROR_OUT_OF_MEMORY;
}

// The subpacket array, filled only when every subpacket could be shown.
qel_result_t
subpackets_json(DumpContextJson &ctx, const pgp::pkt::Signature &sig, json::Value &out)
{
    // The array is built in a local and moved to `out` after the loop, so an early return leaves
    // the caller's value as it was. The order of the subpackets in the signature is kept, and a
    // signature without subpackets gives an empty array.
    json::Value arr(json::Value::array());
    for (auto &subpkt : sig.subpkts) {
        json::Value  obj(json::Value::object());
        qel_result_t ret = subpacket_json(ctx, *subpkt, obj);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        if (!json::array_add(arr, std::move(obj))) {
            return QEL_ERROR_OUT_OF_MEMORY;
        }
    }
    out = std::move(arr);
    return QEL_SUCCESS;
}

// The class of the parsed values, not an algorithm id, selects the members. RSA has the single
// number "s"; the other three classes have the pair "r" and "s". `dumpbin` decides whether the
// bytes are added to the bit counts.
bool
add_sig_material(json::Value &material, const pgp::SigMaterial &values, bool dumpbin)
{
    if (auto *rsa = dynamic_cast<const pgp::RSASigMaterial *>(&values)) {
        return obj_add_mpi_json(material, "s", rsa->sig.s, dumpbin);
    }
    if (auto *dsa = dynamic_cast<const pgp::DSASigMaterial *>(&values)) {
        return obj_add_mpi_json(material, "r", dsa->sig.r, dumpbin) &&
               obj_add_mpi_json(material, "s", dsa->sig.s, dumpbin);
    }
    if (auto *eg = dynamic_cast<const pgp::EGSigMaterial *>(&values)) {
        return obj_add_mpi_json(material, "r", eg->sig.r, dumpbin) &&
               obj_add_mpi_json(material, "s", eg->sig.s, dumpbin);
    }
    if (auto *ec = dynamic_cast<const pgp::ECSigMaterial *>(&values)) {
        return obj_add_mpi_json(material, "r", ec->sig.r, dumpbin) &&
               obj_add_mpi_json(material, "s", ec->sig.s, dumpbin);
    }
    // Values of some other class add no members and count as success, so "material" stays an empty
    // object and the rest of the signature is still shown.
    return true;
}

} // namespace

// Reads the packet from `src` and leaves the output to dump_signature_pkt. The split is what
// allows an embedded signature, which is already parsed, to use the same output code.
qel_result_t
DumpContextJson::dump_signature(json::Value &pkt)
{
    pgp::pkt::Signature sig;
    qel_result_t        ret = sig.parse(src);
    if (ret != QEL_SUCCESS) {
        return ret;
    }
    return dump_signature_pkt(sig, pkt);
}

qel_result_t
DumpContextJson::dump_signature_pkt(const pgp::pkt::Signature &sig, json::Value &pkt)
{
    // Versions up to 3 carry creation time and signer as fixed fields. Later versions carry them
    // as subpackets, so there they appear inside "subpackets" and not at the top level.
    bool old = sig.version <= PGP_V3;
    // The chain stops at the first member that cannot be added; the members before it stay in
    // `pkt`, so on failure the object may be partly filled.
    if (!json::add(pkt, "version", static_cast<int>(sig.version)) ||
        !obj_add_intstr_json(pkt, "type", sig.type, dump::sig_type_map) ||
        (old && !add_num(pkt, "creation time", sig.creation_time)) ||
        (old && !json::add(pkt, "signer", sig.signer)) ||
        !obj_add_intstr_json(pkt, "algorithm", sig.palg, dump::pubkey_alg_map) ||
        !obj_add_intstr_json(pkt, "hash algorithm", sig.halg, dump::hash_alg_map)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    // An old signature has no "subpackets" member at all, while a newer one without any gets an
    // empty array.
    if (!old) {
        json::Value  subpkts;
        qel_result_t ret = subpackets_json(*this, sig, subpkts);
        if (ret != QEL_SUCCESS) {
            return ret;
        }
        pkt["subpackets"] = std::move(subpkts);
    }
    if (!json::add_hex(pkt, "lbits", sig.lbits.data(), sig.lbits.size())) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    // The empty object is placed before the values are parsed, so "material" exists in `pkt` even
    // when parsing them fails and the error is returned.
    pkt["material"] = json::Value::object();
    auto values = sig.parse_material();
    if (!values) {
        return QEL_ERROR_BAD_PARAMETERS;
    }
    // The members are written straight into the object inside `pkt`. The dumper's dump_mpi setting
    // is passed on as `dumpbin`.
    return add_sig_material(pkt["material"], *values, dump_mpi) ? QEL_SUCCESS :
                                                                   QEL_ERROR_OUT_OF_MEMORY;
}

// For callers that want just the list. The error code is dropped: a failure gives a
// default-constructed value, which differs from the empty array of a signature that has no
// subpackets.
json::Value
DumpContextJson::dump_signature_subpackets(const pgp::pkt::Signature &sig)
{
    json::Value subpkts;
    if (subpackets_json(*this, sig, subpkts) != QEL_SUCCESS) {
        return json::Value();
    }
    return subpkts;
}

// Folds the result code into a bool, so damage and lack of memory look alike to the caller. On
// false, `obj` may already hold some members, since they are added to it directly.
bool
DumpContextJson::dump_signature_subpacket(const pgp::pkt::sigsub::Raw &subpkt, json::Value &obj)
{
    return subpacket_json(*this, subpkt, obj) == QEL_SUCCESS;
}

} // namespace qel
