// Signature handles over signatures built here: the readers' answers for types, algorithms and
// subpackets that gpg does not make, the mapping of recorded validation errors to results, the
// refusals for new signatures, and every exported function with null arguments and bad values.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/ffi-signature.h"
#include "qel/qel.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using namespace qel_test;
using pgp::pkt::sigsub::Raw;

namespace {

// Holds one library object for the length of a test. Each test declares it ahead of its handles,
// because C++ destroys locals in reverse order and the handles keep a plain pointer to the object.
// The constructor uses EXPECT, since gtest's ASSERT macros return and cannot stand in a
// constructor.
struct Ffi {
    qel_ffi_t ffi = nullptr;
    Ffi() { EXPECT_EQ(qel_ffi_create(&ffi, "GPG", "GPG"), QEL_SUCCESS); }
    ~Ffi() { qel_ffi_destroy(ffi); }
    operator qel_ffi_t() const { return ffi; }
};

// A version 4 signature with a creation time, of the given type and algorithms.
pgp::pkt::Signature
made_sig(int type, int palg = PGP_PKA_RSA, int halg = PGP_HASH_SHA256)
{
    pgp::pkt::Signature sig;
    sig.version = PGP_V4;
    // The casts let a test pass values that the enums do not name, such as type 0x41 or algorithm
    // 100, to see how the readers answer them.
    sig.type = static_cast<pgp_sig_type_t>(type);
    sig.palg = static_cast<pgp_pubkey_alg_t>(palg);
    sig.halg = static_cast<pgp_hash_alg_t>(halg);
    // Stored as the creation-time subpacket. 1700000000 is 0x6553F100, the four body bytes that
    // the subpacket test expects at index 0.
    sig.set_creation(1700000000);
    // Comes after the type, the algorithms and the creation time, so that these are set when the
    // hashed data is built. No key signs anything here: a test that needs a verdict records it in
    // the handle's validity by hand.
    sig.fill_hashed_data();
    return sig;
}

// A handle that owns its signature, as a verification hands out; `new_sig` makes it a new,
// unsigned one instead.
struct SigHandle {
    qel_signature_handle_t h = nullptr;
    SigHandle(qel_ffi_t ffi, const pgp::pkt::Signature &sig, bool new_sig = false)
    {
        // The parentheses value-initialise the handle before the fields are filled in one by one.
        h = new qel_signature_handle_st();
        h->ffi = ffi;
        // A heap copy, so the caller may pass a temporary from made_sig. Changes made to the
        // caller's packet afterwards do not reach the handle; a test sets its subpackets first, or
        // works on h->sig.
        h->sig = new qel::Signature(sig);
        // Tells the handle that the copy above is its own to free. Handles to signatures that
        // belong to a key have this flag false, as the user ID tests check.
        h->own_sig = true;
        h->new_sig = new_sig;
    }
    ~SigHandle() { EXPECT_EQ(qel_signature_handle_destroy(h), QEL_SUCCESS); }
    // A copy would hold the same pointer and destroy the handle a second time.
    SigHandle(const SigHandle &) = delete;
    SigHandle &operator=(const SigHandle &) = delete;
    operator qel_signature_handle_t() const { return h; }
};

// A text output: "(error N)" on failure, "(null)" for a null answer.
std::string
text(qel_result_t (*fn)(qel_signature_handle_t, char **), qel_signature_handle_t h)
{
    // Starts as null, so the check below finds a function that fails and still writes its output.
    char *       s = nullptr;
    qel_result_t ret = fn(h, &s);
    if (ret) {
        EXPECT_EQ(s, nullptr);
        // Turning the code into text lets one string column of a table hold both expected names
        // and expected refusals.
        return "(error " + std::to_string(ret) + ")";
    }
    // The text is copied before the buffer is released. A null answer takes the same path and ends
    // in qel_buffer_destroy(nullptr).
    std::string out = s ? s : "(null)";
    qel_buffer_destroy(s);
    return out;
}

// Has the same form as the error text that text() builds, so a table entry can be compared with
// its answer directly.
const std::string BAD = "(error " + std::to_string(QEL_ERROR_BAD_PARAMETERS) + ")";

} // namespace

// An unknown type is still a successful answer, the word "unknown", while an unknown algorithm or
// hash is refused. The row with type 0x41 shows both at once. The sign-only RSA id shares the name
// "RSA" with the general one.
TEST(FfiSignatureHandles, TypeAndAlgorithmNames)
{
    Ffi ffi;
    struct Case {
        int         type, palg, halg;
        std::string type_name, alg_name, hash_name;
    };
    const Case cases[] = {
      {0x00, PGP_PKA_RSA, PGP_HASH_SHA256, "binary", "RSA", "SHA256"},
      {0x13, PGP_PKA_RSA_SIGN_ONLY, PGP_HASH_SHA512, "certification (positive)", "RSA", "SHA512"},
      {0x50, PGP_PKA_EDDSA, PGP_HASH_SHA3_256, "third-party", "EDDSA", "SHA3-256"},
      {0x1F, PGP_PKA_ECDSA, PGP_HASH_SM3, "direct", "ECDSA", "SM3"},
      {0x30, PGP_PKA_DSA, PGP_HASH_SHA1, "certification revocation", "DSA", "SHA1"},
      // No name for the type; hash 13 and algorithm 100 are in no table.
      {0x41, 100, 13, "unknown", BAD, BAD},
      {0xFF, PGP_PKA_RSA, 0, "unknown", "RSA", BAD},
    };
    for (const auto &c : cases) {
        // The trace prints the type in decimal, so a failure in the 0x13 row is reported under 19.
        SCOPED_TRACE(c.type);
        SigHandle h(ffi, made_sig(c.type, c.palg, c.halg));
        EXPECT_EQ(text(qel_signature_get_type, h), c.type_name);
        EXPECT_EQ(text(qel_signature_get_alg, h), c.alg_name);
        EXPECT_EQ(text(qel_signature_get_hash_alg, h), c.hash_name);
    }
}

// What a signature without the subpackets reads as: zero, false, empty, null.
TEST(FfiSignatureHandles, MissingSubpacketsReadAsNothing)
{
    Ffi       ffi;
    SigHandle h(ffi, made_sig(0x10));
    // An unlikely start value shows whether a function really wrote its zero or just returned
    // success.
    uint32_t  u = 0xDEADBEEF;
    // The five readers have the same signature, which is what lets a braced list of them be looped
    // over with auto.
    for (auto fn : {qel_signature_get_expiration, qel_signature_get_features,
                    qel_signature_get_key_flags, qel_signature_get_key_expiration,
                    qel_signature_get_key_server_prefs}) {
        // Set again in each round; otherwise the zero from one reader would pass as the answer of
        // the next.
        u = 0xDEADBEEF;
        EXPECT_EQ(fn(h, &u), QEL_SUCCESS);
        EXPECT_EQ(u, 0u);
    }
    // The exception in this test: made_sig does set a creation time, so this reader has a value to
    // return.
    EXPECT_EQ(qel_signature_get_creation(h, &u), QEL_SUCCESS);
    EXPECT_EQ(u, 1700000000u);
    // Starts as the opposite of the expected answer, so an output left untouched fails the check.
    bool primary = true;
    EXPECT_EQ(qel_signature_get_primary_uid(h, &primary), QEL_SUCCESS);
    EXPECT_FALSE(primary);
    // Absent texts come in two forms that callers must tell apart: key server and revoker give an
    // empty string, key ID and fingerprint give a null pointer. Both come with a success code.
    EXPECT_EQ(text(qel_signature_get_key_server, h), "");
    EXPECT_EQ(text(qel_signature_get_keyid, h), "(null)");
    EXPECT_EQ(text(qel_signature_get_key_fprint, h), "(null)");
    EXPECT_EQ(text(qel_signature_get_revoker, h), "");
    // Without the subpacket both outputs are empty strings, not null, and each is released by the
    // caller. This differs from a stored "no reason" code, which the next test reads as "no".
    char *code = nullptr, *reason = nullptr;
    EXPECT_EQ(qel_signature_get_revocation_reason(h, &code, &reason), QEL_SUCCESS);
    ASSERT_NE(code, nullptr);
    ASSERT_NE(reason, nullptr);
    EXPECT_STREQ(code, "");
    EXPECT_STREQ(reason, "");
    qel_buffer_destroy(code);
    qel_buffer_destroy(reason);
    // Zero is the expected answer for both, so they start at 9.
    uint8_t level = 9, amount = 9;
    EXPECT_EQ(qel_signature_get_trust_level(h, &level, &amount), QEL_SUCCESS);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(amount, 0);
    size_t n = 99;
    for (auto fn : {qel_signature_get_preferred_alg_count, qel_signature_get_preferred_hash_count,
                    qel_signature_get_preferred_zalg_count}) {
        n = 99;
        EXPECT_EQ(fn(h, &n), QEL_SUCCESS);
        EXPECT_EQ(n, 0u);
    }
    char *alg = nullptr;
    // With an empty list even index 0 is past the end, which gives bad parameters and leaves the
    // output null.
    EXPECT_EQ(qel_signature_get_preferred_alg(h, 0, &alg), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(alg, nullptr);
}

// Code and reason are separate outputs: the code is turned into a name from a table, the reason
// comes back as stored. The trust half of the test checks the same rule for level and amount, that
// a null output is skipped and the other still filled.
TEST(FfiSignatureHandles, RevocationReasonsAndTrust)
{
    Ffi ffi;
    struct Case {
        pgp_revocation_type_t code;
        std::string           reason, code_name;
    };
    const Case cases[] = {
      {PGP_REVOCATION_NO_REASON, "", "no"},
      {PGP_REVOCATION_SUPERSEDED, "new key", "superseded"},
      {PGP_REVOCATION_COMPROMISED, "lost", "compromised"},
      {PGP_REVOCATION_RETIRED, "gone", "retired"},
      {PGP_REVOCATION_NO_LONGER_VALID, "moved", "no longer valid"},
      // A code without a name gives the empty text but the reason as stored.
      {static_cast<pgp_revocation_type_t>(0x65), "private", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code_name);
        auto sig = made_sig(0x30);
        // Must come before the handle is made, because SigHandle copies the signature.
        sig.set_revocation_reason(c.code, c.reason);
        SigHandle h(ffi, sig);
        char *code = nullptr, *reason = nullptr;
        ASSERT_EQ(qel_signature_get_revocation_reason(h, &code, &reason), QEL_SUCCESS);
        EXPECT_STREQ(code, c.code_name.c_str());
        EXPECT_STREQ(reason, c.reason.c_str());
        qel_buffer_destroy(code);
        qel_buffer_destroy(reason);
        // Either output may be left out.
        code = nullptr;
        EXPECT_EQ(qel_signature_get_revocation_reason(h, &code, nullptr), QEL_SUCCESS);
        EXPECT_STREQ(code, c.code_name.c_str());
        qel_buffer_destroy(code);
        reason = nullptr;
        EXPECT_EQ(qel_signature_get_revocation_reason(h, nullptr, &reason), QEL_SUCCESS);
        EXPECT_STREQ(reason, c.reason.c_str());
        qel_buffer_destroy(reason);
        // With both outputs left out the call still succeeds; it is a null handle that is refused,
        // as the test of null arguments shows.
        EXPECT_EQ(qel_signature_get_revocation_reason(h, nullptr, nullptr), QEL_SUCCESS);
    }

    auto sig = made_sig(0x10);
    // Level and amount have different values, so outputs filled in the wrong order would be
    // noticed.
    sig.set_trust(2, 120);
    SigHandle h(ffi, sig);
    uint8_t   level = 0, amount = 0;
    EXPECT_EQ(qel_signature_get_trust_level(h, &level, &amount), QEL_SUCCESS);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(amount, 120);
    // Cleared between the calls, so that the 2 from the first call cannot stand in for the answer
    // of the second.
    level = 0;
    EXPECT_EQ(qel_signature_get_trust_level(h, &level, nullptr), QEL_SUCCESS);
    EXPECT_EQ(level, 2);
    amount = 0;
    EXPECT_EQ(qel_signature_get_trust_level(h, nullptr, &amount), QEL_SUCCESS);
    EXPECT_EQ(amount, 120);
}

// Preference lists in their order; an id that the table lacks is refused, the others still read.
TEST(FfiSignatureHandles, PreferenceListsByIndex)
{
    Ffi  ffi;
    auto sig = made_sig(0x13);
    // The ids without a name are 200, 13 and 110, at indexes 1, 1 and 2. Where one stands in the
    // middle, the entry after it shows that a refused id keeps its place: CAMELLIA128 is still at
    // index 2, not 1.
    sig.set_preferred_symm_algs({PGP_SA_AES_256, 200, PGP_SA_CAMELLIA_128});
    sig.set_preferred_hash_algs({PGP_HASH_SHA384, 13, PGP_HASH_SHA1});
    sig.set_preferred_z_algs({PGP_C_BZIP2, PGP_C_NONE, 110});
    SigHandle h(ffi, sig);
    using Count = qel_result_t (*)(qel_signature_handle_t, size_t *);
    using At = qel_result_t (*)(qel_signature_handle_t, size_t, char **);
    // Pairs the count function of a list with its reader by index, so that one loop can walk the
    // three lists. The size of names is also the expected count.
    struct Case {
        Count                    count;
        At                       at;
        std::vector<std::string> names;
    };
    const Case cases[] = {
      {qel_signature_get_preferred_alg_count, qel_signature_get_preferred_alg,
       {"AES256", BAD, "CAMELLIA128"}},
      {qel_signature_get_preferred_hash_count, qel_signature_get_preferred_hash,
       {"SHA384", BAD, "SHA1"}},
      {qel_signature_get_preferred_zalg_count, qel_signature_get_preferred_zalg,
       {"BZip2", "Uncompressed", BAD}},
    };
    for (const auto &c : cases) {
        size_t n = 0;
        ASSERT_EQ(c.count(h, &n), QEL_SUCCESS);
        ASSERT_EQ(n, c.names.size());
        // Runs one step past the end on purpose. With three entries, i = 3 must be refused.
        for (size_t i = 0; i <= n; i++) {
            char *       s = nullptr;
            qel_result_t ret = c.at(h, i, &s);
            // On an error s is not read, as there is no text to copy; the code is put into the
            // same form as BAD.
            std::string  got = ret ? "(error " + std::to_string(ret) + ")" : s;
            qel_buffer_destroy(s);
            // An unknown id and an index past the end give the same code, so a caller can tell
            // them apart just by comparing the index with the count.
            EXPECT_EQ(got, i < n ? c.names[i] : BAD) << i;
        }
    }
}

// Subpackets in packet order, hashed then unhashed, with their flags and bodies.
TEST(FfiSignatureHandles, SubpacketsByIndexAndByType)
{
    Ffi  ffi;
    auto sig = made_sig(0x10);
    // Adds a hashed subpacket, type 27 with the body 0x03. It follows the creation time from
    // made_sig and so lands at index 1.
    sig.set_key_flags(0x03);
    // Type 100 is created hashed and critical and gets no body, which makes it the case of an
    // empty subpacket below.
    auto critical = Raw::create(100, true, true);
    sig.add_subpkt(std::move(critical), false);
    // The key ID goes into the unhashed part, behind the three hashed subpackets, at index 3.
    sig.set_keyid(pgp::KeyID{1, 2, 3, 4, 5, 6, 7, 8});
    auto second_id = Raw::create(pgp::pkt::sigsub::Type::IssuerKeyID, false, false);
    // Does not replace the key ID set above: both stay, and the search by type can be tested with
    // a skip. No value is given to this one, so its body reads as eight zero bytes.
    sig.add_subpkt(std::move(second_id), false);
    SigHandle h(ffi, sig);

    size_t n = 0;
    ASSERT_EQ(qel_signature_subpacket_count(h, &n), QEL_SUCCESS);
    // Creation time, key flags, the critical one and two issuer key IDs. An ASSERT, because the
    // loop below indexes want by this count.
    ASSERT_EQ(n, 5u);
    struct Want {
        uint8_t type;
        bool    hashed, critical;
        bytes   data;
    };
    const Want want[] = {
      {2, true, false, {0x65, 0x53, 0xF1, 0x00}},
      {27, true, false, {0x03}},
      {100, true, true, {}},
      {16, false, false, {1, 2, 3, 4, 5, 6, 7, 8}},
      {16, false, false, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(i);
        qel_signature_subpacket_t sub = nullptr;
        ASSERT_EQ(qel_signature_subpacket_at(h, i, &sub), QEL_SUCCESS);
        uint8_t type = 0;
        // Both flags start as the opposite of what is expected, so a flag that was not written
        // fails its check.
        bool    hashed = !want[i].hashed, crit = !want[i].critical;
        EXPECT_EQ(qel_signature_subpacket_info(sub, &type, &hashed, &crit), QEL_SUCCESS);
        EXPECT_EQ(type, want[i].type);
        EXPECT_EQ(hashed, want[i].hashed);
        EXPECT_EQ(crit, want[i].critical);
        // The three outputs are optional here, unlike those of qel_signature_subpacket_data, which
        // refuses a null one.
        EXPECT_EQ(qel_signature_subpacket_info(sub, nullptr, nullptr, nullptr), QEL_SUCCESS);
        uint8_t *data = nullptr;
        size_t   len = 0;
        if (want[i].data.empty()) {
            // An empty body is reported as a bad state, not as success with length zero, and there
            // is no buffer to release.
            EXPECT_EQ(qel_signature_subpacket_data(sub, &data, &len), QEL_ERROR_BAD_STATE);
            EXPECT_EQ(data, nullptr);
        } else {
            ASSERT_EQ(qel_signature_subpacket_data(sub, &data, &len), QEL_SUCCESS);
            EXPECT_EQ(bytes(data, data + len), want[i].data);
            qel_buffer_destroy(data);
        }
        // Each qel_signature_subpacket_at makes a handle that the caller destroys; the signature
        // keeps the subpacket itself.
        EXPECT_EQ(qel_signature_subpacket_destroy(sub), QEL_SUCCESS);
    }
    qel_signature_subpacket_t sub = nullptr;
    // Past the end, subpackets answer "not found", whereas the preference lists answer "bad
    // parameters" in the same situation.
    EXPECT_EQ(qel_signature_subpacket_at(h, n, &sub), QEL_ERROR_NOT_FOUND);
    EXPECT_EQ(sub, nullptr);

    // By type: the hashed-only search skips the unhashed issuer key IDs.
    struct Find {
        // The row {2, false, 0, 0} shows that hashed = false means either part, not the unhashed
        // part alone. skip counts matches to pass over: for type 16, skip 0 finds index 3, skip 1
        // finds index 4 and skip 2 finds nothing.
        uint8_t type;
        bool    hashed;
        size_t  skip;
        int     index; // -1: not found
    };
    const Find finds[] = {
      {2, true, 0, 0}, {2, true, 1, -1}, {2, false, 0, 0},  {16, true, 0, -1},
      {16, false, 0, 3}, {16, false, 1, 4}, {16, false, 2, -1}, {100, true, 0, 2}, {99, false, 0, -1},
    };
    for (const auto &f : finds) {
        SCOPED_TRACE(std::to_string(f.type) + "/" + std::to_string(f.hashed) + "/" +
                     std::to_string(f.skip));
        // Reset because the handle of the previous round is destroyed by now, and a search that
        // finds nothing must leave the output null.
        sub = nullptr;
        qel_result_t ret = qel_signature_subpacket_find(h, f.type, f.hashed, f.skip, &sub);
        if (f.index < 0) {
            EXPECT_EQ(ret, QEL_ERROR_NOT_FOUND);
            EXPECT_EQ(sub, nullptr);
            continue;
        }
        ASSERT_EQ(ret, QEL_SUCCESS);
        qel_signature_subpacket_t at = nullptr;
        ASSERT_EQ(qel_signature_subpacket_at(h, f.index, &at), QEL_SUCCESS);
        // The same subpacket, not merely one of the same type.
        EXPECT_EQ(sub->sub, at->sub);
        // Two handles were made for one subpacket, so both are destroyed.
        qel_signature_subpacket_destroy(at);
        qel_signature_subpacket_destroy(sub);
    }
    EXPECT_EQ(qel_signature_subpacket_destroy(nullptr), QEL_SUCCESS);
}

// A signature below version 4 has no subpackets to find.
TEST(FfiSignatureHandles, NoSubpacketsFoundBelowVersionFour)
{
    Ffi                 ffi;
    // Built by hand, since made_sig makes version 4 signatures with a creation-time subpacket.
    // Here the time and the signer are plain fields of the signature.
    pgp::pkt::Signature sig;
    sig.version = PGP_V3;
    sig.type = PGP_SIG_BINARY;
    sig.palg = PGP_PKA_RSA;
    sig.halg = PGP_HASH_SHA256;
    sig.creation_time = 1600000000;
    sig.signer = pgp::KeyID{9, 9, 9, 9, 9, 9, 9, 9};
    sig.fill_hashed_data();
    SigHandle h(ffi, sig);
    qel_signature_subpacket_t sub = nullptr;
    // Type 2 is the creation time, which this signature does have, but as a field. The search
    // finds no subpacket, while qel_signature_get_creation below returns the time.
    EXPECT_EQ(qel_signature_subpacket_find(h, 2, false, 0, &sub), QEL_ERROR_NOT_FOUND);
    uint32_t created = 0;
    EXPECT_EQ(qel_signature_get_creation(h, &created), QEL_SUCCESS);
    EXPECT_EQ(created, 1600000000u);
    // The eight signer bytes of value 9 come out as sixteen hex digits, each byte as "09".
    EXPECT_EQ(text(qel_signature_get_keyid, h), "0909090909090909");
}

// A document signature keeps what its verification recorded; the errors decide the result.
TEST(FfiSignatureHandles, RecordedErrorsGiveTheResult)
{
    Ffi ffi;
    struct Case {
        std::vector<qel_result_t> errors;
        // Whether the signature is marked as validated. Without the mark an empty error list does
        // not mean valid: the first row fails, the second succeeds.
        bool                      validated;
        qel_result_t              want;
    };
    // A missing signer key counts as such just when it is the sole error. Expiry and a future
    // date, alone or together, give the expired result. Other mixes are plainly invalid: no signer
    // key plus expired gives the invalid result, though each of them alone has a result of its
    // own.
    const Case cases[] = {
      {{}, false, QEL_ERROR_VERIFICATION_FAILED},
      {{}, true, QEL_SUCCESS},
      {{QEL_ERROR_SIG_EXPIRED}, true, QEL_ERROR_EXPIRED_SIGNATURE},
      {{QEL_ERROR_SIG_FROM_FUTURE}, true, QEL_ERROR_EXPIRED_SIGNATURE},
      {{QEL_ERROR_SIG_FROM_FUTURE, QEL_ERROR_SIG_EXPIRED}, true, QEL_ERROR_EXPIRED_SIGNATURE},
      {{QEL_ERROR_SIG_NO_SIGNER_KEY}, true, QEL_ERROR_KEY_NOT_FOUND},
      {{QEL_ERROR_SIG_NO_SIGNER_KEY, QEL_ERROR_SIG_EXPIRED}, true, QEL_ERROR_INVALID_SIGNATURE},
      {{QEL_ERROR_SIG_EXPIRED, QEL_ERROR_SIG_WEAK_HASH}, true, QEL_ERROR_INVALID_SIGNATURE},
      {{QEL_ERROR_SIG_ERROR}, true, QEL_ERROR_INVALID_SIGNATURE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.errors));
        SigHandle h(ffi, made_sig(0x00));
        for (auto err : c.errors) {
            // Written to the handle's own copy, in the place where a verification would leave its
            // findings.
            h.h->sig->validity.add_error(err);
        }
        if (c.validated) {
            h.h->sig->validity.mark_validated();
        }
        EXPECT_EQ(qel_signature_is_valid(h, 0), c.want);
        // Asking for revalidation changes nothing for a document signature.
        std::string log = logged([&] { EXPECT_EQ(qel_signature_is_valid(h, 1), c.want); });
        EXPECT_TRUE(is_log_line(log, "qel_signature_is_valid", "src/lib/ffi-signature-valid",
                                "revalidate flag for document signature - ignoring"))
          << log;
        size_t n = 99;
        if (!c.validated) {
            // Before validation there is no error list to count, so the count itself is refused
            // and the checks by index are skipped.
            EXPECT_EQ(qel_signature_error_count(h, &n), QEL_ERROR_VERIFICATION_FAILED);
            continue;
        }
        ASSERT_EQ(qel_signature_error_count(h, &n), QEL_SUCCESS);
        ASSERT_EQ(n, c.errors.size());
        for (size_t i = 0; i < n; i++) {
            qel_result_t err = 0;
            EXPECT_EQ(qel_signature_error_at(h, i, &err), QEL_SUCCESS);
            // Errors come back in the order they were added and with their own codes, not the
            // combined result of qel_signature_is_valid.
            EXPECT_EQ(err, c.errors[i]);
        }
        qel_result_t err = 0;
        EXPECT_EQ(qel_signature_error_at(h, n, &err), QEL_ERROR_BAD_PARAMETERS);
    }
}

TEST(FfiSignatureHandles, UnknownFlagsAndNewSignatures)
{
    Ffi       ffi;
    SigHandle doc(ffi, made_sig(0x00));
    // Bit 0 is the defined flag, and the log names the bits that remain without it: 2 logs 2, 3
    // also logs 2, and 0x80000001 logs 2147483648.
    for (uint32_t flags : {2u, 3u, 0x80000001u}) {
        std::string log = logged([&] {
            EXPECT_EQ(qel_signature_is_valid(doc, flags), QEL_ERROR_BAD_PARAMETERS);
        });
        EXPECT_TRUE(is_log_line(log, "qel_signature_is_valid", "src/lib/ffi-signature-valid",
                                "Unknown flags: " + std::to_string(flags & ~1u)))
          << log;
    }

    // A new signature is neither validated, nor written out, nor removed.
    SigHandle fresh(ffi, made_sig(0x10), true);
    EXPECT_EQ(qel_signature_is_valid(fresh, 0), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_signature_is_valid(fresh, 1), QEL_ERROR_BAD_PARAMETERS);
    size_t n = 0;
    // The new signature was not marked as validated, so the count gives the same code here as for
    // an unvalidated document signature.
    EXPECT_EQ(qel_signature_error_count(fresh, &n), QEL_ERROR_VERIFICATION_FAILED);
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    EXPECT_EQ(qel_signature_export(fresh, out, 0), QEL_ERROR_BAD_PARAMETERS);
    EXPECT_EQ(qel_signature_export(fresh, out, 1), QEL_ERROR_BAD_PARAMETERS);
    uint8_t *buf = nullptr;
    size_t   len = 99;
    EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
    // A refused export must not have written part of a packet; len started at 99, so the zero
    // comes from the output.
    EXPECT_EQ(len, 0u);
    qel_output_destroy(out);
    // The record of a real key handle is not needed: the signature is refused first.
    qel_key_handle_t any = reinterpret_cast<qel_key_handle_t>(&n);
    EXPECT_EQ(qel_signature_remove(any, fresh), QEL_ERROR_BAD_PARAMETERS);
    // A signature made on a document is refused too, also before the made-up key pointer is used.
    EXPECT_EQ(qel_signature_remove(any, doc), QEL_ERROR_BAD_PARAMETERS);
    // The readers read a new signature as it stands.
    EXPECT_EQ(text(qel_signature_get_type, fresh), "certification (generic)");
}

// A document signature is written out as it was read.
TEST(FfiSignatureHandles, ExportWritesTheRawPacket)
{
    Ffi  ffi;
    auto sig = made_sig(0x00);
    sig.set_keyid(pgp::KeyID{1, 2, 3, 4, 5, 6, 7, 8});
    SigHandle    h(ffi, sig);
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    ASSERT_EQ(qel_signature_export(h, out, 0), QEL_SUCCESS);
    uint8_t *buf = nullptr;
    size_t   len = 0;
    ASSERT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
    // Taken from the handle's copy: qel::Signature keeps the raw packet beside the parsed fields,
    // and the export has to match those bytes exactly.
    const auto &raw = h.h->sig->rawpkt.data();
    // Compared before the output is destroyed, as the buffer was asked for without a copy and
    // belongs to it.
    EXPECT_EQ(bytes(buf, buf + len), bytes(raw.begin(), raw.end()));
    qel_output_destroy(out);
}

// Every function with null arguments, handles without a signature and bad values: the codes
// come back and nothing crashes.
TEST(FfiSignatureHandles, NullArgumentsAndBadValues)
{
    Ffi       ffi;
    SigHandle full(ffi, made_sig(0x13));
    // SigHandle always sets a signature, so this one is made by hand with nothing but the library
    // object filled in. It has to be destroyed explicitly at the end.
    auto *    empty = new qel_signature_handle_st();
    empty->ffi = ffi;
    qel_signature_handle_t    s = full;
    qel_signature_subpacket_t sub = nullptr;
    // Index 0 exists because made_sig stores a creation time. The handle serves the cases where
    // just the outputs are null.
    ASSERT_EQ(qel_signature_subpacket_at(s, 0, &sub), QEL_SUCCESS);
    qel_output_t out = nullptr;
    ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
    // Any non-null address will do: the two calls that get it are refused because of their
    // signature argument, before the key is read.
    qel_key_handle_t key = reinterpret_cast<qel_key_handle_t>(&sub);

    // These outputs are shared by the cases below through capture by reference. The pointers must
    // still be null after each call, which the final loop checks.
    char *                    t = nullptr;
    uint32_t                  u = 0;
    bool                      b = false;
    size_t                    n = 0;
    uint8_t *                 data = nullptr;
    uint8_t                   byte = 0;
    qel_result_t              code = 0;
    qel_key_handle_t          signer = nullptr;
    qel_signature_subpacket_t found = nullptr;
    const qel_result_t        N = QEL_ERROR_NULL_POINTER, B = QEL_ERROR_BAD_PARAMETERS;

    using Text = qel_result_t (*)(qel_signature_handle_t, char **);
    using U32 = qel_result_t (*)(qel_signature_handle_t, uint32_t *);
    using Count = qel_result_t (*)(qel_signature_handle_t, size_t *);
    using At = qel_result_t (*)(qel_signature_handle_t, size_t, char **);
    struct Named {
        const char *name;
        Text        fn;
    };
    const Named texts[] = {
      {"get_type", qel_signature_get_type},         {"get_alg", qel_signature_get_alg},
      {"get_hash_alg", qel_signature_get_hash_alg}, {"get_key_server", qel_signature_get_key_server},
      {"get_keyid", qel_signature_get_keyid},       {"get_key_fprint", qel_signature_get_key_fprint},
      {"get_revoker", qel_signature_get_revoker},
    };
    const std::pair<const char *, U32> u32s[] = {
      {"get_creation", qel_signature_get_creation},
      {"get_expiration", qel_signature_get_expiration},
      {"get_features", qel_signature_get_features},
      {"get_key_flags", qel_signature_get_key_flags},
      {"get_key_expiration", qel_signature_get_key_expiration},
      {"get_key_server_prefs", qel_signature_get_key_server_prefs},
    };
    const std::pair<const char *, Count> counts[] = {
      {"preferred_alg_count", qel_signature_get_preferred_alg_count},
      {"preferred_hash_count", qel_signature_get_preferred_hash_count},
      {"preferred_zalg_count", qel_signature_get_preferred_zalg_count},
      {"subpacket_count", qel_signature_subpacket_count},
      {"error_count", qel_signature_error_count},
    };
    const std::pair<const char *, At> ats[] = {
      {"preferred_alg", qel_signature_get_preferred_alg},
      {"preferred_hash", qel_signature_get_preferred_hash},
      {"preferred_zalg", qel_signature_get_preferred_zalg},
    };

    // The call is stored rather than made at once, so that the loop can look at the shared outputs
    // right after each one and name the case that changed them.
    struct Case {
        std::string                   what;
        std::function<qel_result_t()> call;
        qel_result_t                  want;
    };
    std::vector<Case> cases;
    for (const auto &f : texts) {
        // f is copied into the lambda because the call runs in the final loop, when this loop
        // variable is gone. The rest is captured by reference and lives until the end of the test.
        cases.push_back({f.name, [&, f] { return f.fn(nullptr, &t); }, N});
        cases.push_back({std::string(f.name) + " out", [&, f] { return f.fn(s, nullptr); }, N});
        cases.push_back({std::string(f.name) + " no sig", [&, f] { return f.fn(empty, &t); }, B});
    }
    for (const auto &f : u32s) {
        cases.push_back({f.first, [&, f] { return f.second(nullptr, &u); }, N});
        cases.push_back({std::string(f.first) + " out", [&, f] { return f.second(s, nullptr); }, N});
        cases.push_back({std::string(f.first) + " no sig", [&, f] { return f.second(empty, &u); }, B});
    }
    for (const auto &f : counts) {
        cases.push_back({f.first, [&, f] { return f.second(nullptr, &n); }, N});
        cases.push_back({std::string(f.first) + " out", [&, f] { return f.second(s, nullptr); }, N});
        cases.push_back({std::string(f.first) + " no sig", [&, f] { return f.second(empty, &n); }, B});
    }
    for (const auto &f : ats) {
        cases.push_back({f.first, [&, f] { return f.second(nullptr, 0, &t); }, N});
        cases.push_back({std::string(f.first) + " out", [&, f] { return f.second(s, 0, nullptr); }, N});
        cases.push_back({std::string(f.first) + " no sig", [&, f] { return f.second(empty, 0, &t); }, B});
        // The signature has no preference lists, so index 0 is already out of range.
        cases.push_back({std::string(f.first) + " index", [&, f] { return f.second(s, 0, &t); }, B});
    }
    // The codes are not uniform. Mostly a null argument gives N and a handle without a signature
    // gives B, but the signer lookup gives B for both and the export gives N for both. Callers may
    // depend on either, so the table pins them down one by one.
    const Case more[] = {
      {"get_primary_uid", [&] { return qel_signature_get_primary_uid(nullptr, &b); }, N},
      {"get_primary_uid out", [&] { return qel_signature_get_primary_uid(s, nullptr); }, N},
      {"get_primary_uid no sig", [&] { return qel_signature_get_primary_uid(empty, &b); }, B},
      // The signer lookup answers null arguments as bad parameters.
      {"get_signer", [&] { return qel_signature_get_signer(nullptr, &signer); }, B},
      {"get_signer out", [&] { return qel_signature_get_signer(s, nullptr); }, B},
      {"get_signer no sig", [&] { return qel_signature_get_signer(empty, &signer); }, B},
      {"get_revocation_reason", [&] { return qel_signature_get_revocation_reason(nullptr, &t, &t); }, N},
      {"get_revocation_reason no sig",
       [&] { return qel_signature_get_revocation_reason(empty, &t, nullptr); }, B},
      {"get_trust_level", [&] { return qel_signature_get_trust_level(nullptr, &byte, &byte); }, N},
      {"get_trust_level no sig", [&] { return qel_signature_get_trust_level(empty, &byte, nullptr); }, B},
      {"subpacket_at", [&] { return qel_signature_subpacket_at(nullptr, 0, &found); }, N},
      {"subpacket_at out", [&] { return qel_signature_subpacket_at(s, 0, nullptr); }, N},
      {"subpacket_at no sig", [&] { return qel_signature_subpacket_at(empty, 0, &found); }, B},
      {"subpacket_at index", [&] { return qel_signature_subpacket_at(s, 1000, &found); }, QEL_ERROR_NOT_FOUND},
      {"subpacket_find", [&] { return qel_signature_subpacket_find(nullptr, 2, true, 0, &found); }, N},
      {"subpacket_find out", [&] { return qel_signature_subpacket_find(s, 2, true, 0, nullptr); }, N},
      {"subpacket_find no sig", [&] { return qel_signature_subpacket_find(empty, 2, true, 0, &found); }, B},
      {"subpacket_info", [&] { return qel_signature_subpacket_info(nullptr, &byte, &b, &b); }, N},
      {"subpacket_data", [&] { return qel_signature_subpacket_data(nullptr, &data, &n); }, N},
      {"subpacket_data out", [&] { return qel_signature_subpacket_data(sub, nullptr, &n); }, N},
      {"subpacket_data len", [&] { return qel_signature_subpacket_data(sub, &data, nullptr); }, N},
      {"is_valid", [&] { return qel_signature_is_valid(nullptr, 0); }, N},
      {"is_valid no sig", [&] { return qel_signature_is_valid(empty, 0); }, B},
      {"error_at", [&] { return qel_signature_error_at(nullptr, 0, &code); }, N},
      {"error_at out", [&] { return qel_signature_error_at(s, 0, nullptr); }, N},
      {"error_at no sig", [&] { return qel_signature_error_at(empty, 0, &code); }, B},
      {"error_at index", [&] { return qel_signature_error_at(s, 0, &code); }, B},
      {"packet_to_json", [&] { return qel_signature_packet_to_json(nullptr, 0, &t); }, N},
      {"packet_to_json out", [&] { return qel_signature_packet_to_json(s, 0, nullptr); }, N},
      {"packet_to_json no sig", [&] { return qel_signature_packet_to_json(empty, 0, &t); }, B},
      {"packet_to_json flags", [&] { return qel_signature_packet_to_json(s, 8, &t); }, B},
      {"export", [&] { return qel_signature_export(nullptr, out, 0); }, N},
      {"export output", [&] { return qel_signature_export(s, nullptr, 0); }, N},
      {"export no sig", [&] { return qel_signature_export(empty, out, 0); }, N},
      {"remove", [&] { return qel_signature_remove(nullptr, s); }, N},
      {"remove sig", [&] { return qel_signature_remove(key, nullptr); }, N},
      {"remove no sig", [&] { return qel_signature_remove(key, empty); }, B},
      {"handle_destroy", [&] { return qel_signature_handle_destroy(nullptr); }, QEL_SUCCESS},
      {"subpacket_destroy", [&] { return qel_signature_subpacket_destroy(nullptr); }, QEL_SUCCESS},
    };
    cases.insert(cases.end(), std::begin(more), std::end(more));
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), c.want) << c.what;
        // The outputs are not reset between cases. Once a call has written one, the cases after it
        // fail as well, so the first name reported is the one to look at.
        EXPECT_EQ(t, nullptr) << c.what;
        EXPECT_EQ(data, nullptr) << c.what;
        EXPECT_EQ(signer, nullptr) << c.what;
        EXPECT_EQ(found, nullptr) << c.what;
    }

    qel_output_destroy(out);
    // Released while full, whose signature the subpacket came from, is still alive.
    qel_signature_subpacket_destroy(sub);
    qel_signature_handle_destroy(empty);
}

// Undefined export flags are logged on the object's own stream, with the undefined bits.
TEST(FfiSignatureHandles, ExportFlagsLoggedOnTheObjectsStream)
{
    // Declared outside the inner block so that the directory outlives the library object and the
    // log can be read after the object has closed it.
    TempDir dir;
    {
        Ffi ffi;
        // The object owns the descriptor from here and closes it when destroyed.
        int fd = open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(qel_ffi_set_log_fd(ffi, fd), QEL_SUCCESS);
        SigHandle    h(ffi, made_sig(0x00));
        qel_output_t out = nullptr;
        ASSERT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS);
        std::string err = logged([&] {
            EXPECT_EQ(qel_signature_export(h, out, 2), QEL_ERROR_BAD_PARAMETERS);
            EXPECT_EQ(qel_signature_export(h, out, 7), QEL_ERROR_BAD_PARAMETERS);
        });
        // Nothing may reach the stream that logged() captures: the messages belong in the file set
        // for this object.
        EXPECT_EQ(err, "");
        qel_output_destroy(out);
    }
    std::string text = to_string(read_file(dir.file("log")));
    EXPECT_TRUE(contains(text, "] Invalid flags: 2\n")) << text;
    // Flags 7 are the bits 1, 2 and 4. Bit 1 is defined for the export, so the message names 6;
    // flags 2 in the first call are undefined as a whole.
    EXPECT_TRUE(contains(text, "] Invalid flags: 6\n")) << text;
}
