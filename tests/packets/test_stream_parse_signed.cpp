// The signed layer of the message reader: signatures in front of the data, one-pass packets and
// the signatures after the data, detached signatures, the canonical text hashing of text
// signatures, the signer search and the results reported, and the limits on hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/crypto/signatures.h"
#include "packets/stream_parse_signed_util.h"
#include "packets/stream_test_util.h"

using namespace signed_read_test;
using qel_test::contains;
using qel_test::to_bytes;

namespace {

const std::vector<KindSpec> KINDS = {
  {"RSA", PGP_PKA_RSA, 2048},
  {"DSA", PGP_PKA_DSA, 2048},
  {"EdDSA", PGP_PKA_EDDSA},
  {"ECDSA P-256", PGP_PKA_ECDSA, 0, PGP_CURVE_NIST_P_256},
  {"ECDSA P-384", PGP_PKA_ECDSA, 0, PGP_CURVE_NIST_P_384},
  {"ECDSA P-521", PGP_PKA_ECDSA, 0, PGP_CURVE_NIST_P_521},
  {"ECDSA brainpoolP256r1", PGP_PKA_ECDSA, 0, PGP_CURVE_BP256},
  {"ECDSA secp256k1", PGP_PKA_ECDSA, 0, PGP_CURVE_P256K1},
};

const bytes DATA = to_bytes("first line\nsecond line  \n-dash line\n\nlast line without end");

size_t
occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        n++;
    }
    return n;
}

// A one-pass packet announcing a signature of `type` with SHA-256 by an EdDSA key.
bytes
onepass_packet(uint8_t type, uint8_t nested)
{
    return qel_test::new_packet(4, {3, type, PGP_HASH_SHA256, PGP_PKA_EDDSA, 1, 2, 3, 4, 5, 6, 7,
                                    8, nested});
}

class SignedRead : public SignedReadSuite {
  protected:
    static void SetUpTestSuite() { make_keys(KINDS); }
    static void TearDownTestSuite() { drop_keys(); }

    void SetUp() override { ASSERT_EQ(keys_->size(), KINDS.size() + 1); }

    // A document signature of `type` by `signer` over `hashed` (the bytes as the signature
    // covers them), version 4 or 5 as the key is, without literal header.
    static bytes doc_sig(const SignKey &signer, pgp_sig_type_t type, const bytes &hashed)
    {
        pgp::pkt::Signature sig;
        signer.sec->sign_init(sec_->rng, sig, PGP_HASH_SHA256, NOW - 10, signer.sec->version());
        sig.type = type;
        sig.fill_hashed_data();
        auto hash = qel::Hash::create(PGP_HASH_SHA256);
        hash->add(hashed.data(), hashed.size());
        signature_calculate(sig, *signer.sec->material(), *hash, *sec_);
        return sig.write();
    }

    static bytes literal(const bytes &data)
    {
        return qel_test::new_packet(11, qel_test::literal_body(data));
    }

    // The packets of a message signed by the EdDSA and the P-256 key, in that order: one-pass
    // packets P-256 then EdDSA, literal data, signatures EdDSA then P-256.
    static std::vector<bytes> two_signers()
    {
        auto s = sign(DATA, {&key("EdDSA"), &key("ECDSA P-256")}, Form::Attached);
        EXPECT_EQ(s.ret, QEL_SUCCESS) << s.log;
        auto pkts = raw_packets(s.msg);
        EXPECT_EQ(pkts.size(), 5u);
        return pkts;
    }
};

// What the reader's caller sees of a signed message of the writer's: the data as signed, and
// (cleartext) each line without its trailing blanks, the line end before the signature block
// added.
bytes
expected_output(Form form)
{
    if (form != Form::Cleartext) {
        return DATA;
    }
    return to_bytes("first line\nsecond line\n-dash line\n\nlast line without end\r\n");
}

} // namespace

TEST_F(SignedRead, OwnMessagesOfEveryKeyKind)
{
    struct FormCase {
        const char *name;
        Form        form;
        bool        armor;
    };
    const FormCase forms[] = {
      {"attached", Form::Attached, false},
      {"attached, armored", Form::Attached, true},
      {"detached", Form::Detached, false},
      {"detached, armored", Form::Detached, true},
      {"cleartext", Form::Cleartext, false},
    };
    for (const auto &k : *keys_) {
        for (const auto &fc : forms) {
            SCOPED_TRACE(k.name + ", " + fc.name);
            auto s = sign(DATA, {&k}, fc.form, fc.armor);
            ASSERT_EQ(s.ret, QEL_SUCCESS) << s.log;
            bool detached = fc.form == Form::Detached;
            auto r = read(s.msg, detached ? std::optional<bytes>(DATA) : std::nullopt);
            EXPECT_EQ(r.ret, QEL_SUCCESS) << r.log;
            EXPECT_EQ(r.signatures_calls, 1);
            ASSERT_EQ(r.sigs.size(), 1u) << r.log;
            EXPECT_TRUE(r.sigs[0].valid) << r.log;
            EXPECT_EQ(r.sigs[0].keyid, k.keyid);
            EXPECT_EQ(r.sigs[0].type, fc.form == Form::Cleartext ? PGP_SIG_TEXT : PGP_SIG_BINARY);
            if (!detached) {
                EXPECT_EQ(qel_test::to_string(r.out), qel_test::to_string(expected_output(fc.form)));
            }
            if (fc.armor) {
                continue;
            }

            // The same with one byte of the signed text changed: the signature is checked and
            // fails, and so does the read.
            bytes changed = DATA;
            changed[2] ^= 0x01;
            read_test::ReadReport bad;
            if (detached) {
                bad = read(s.msg, changed);
            } else {
                bytes msg = s.msg;
                auto  at = std::search(msg.begin(), msg.end(), DATA.begin(), DATA.begin() + 10);
                ASSERT_NE(at, msg.end());
                at[2] ^= 0x01;
                bad = read(msg);
            }
            EXPECT_EQ(bad.ret, QEL_ERROR_INVALID_SIGNATURE) << bad.log;
            ASSERT_EQ(bad.sigs.size(), 1u);
            EXPECT_TRUE(bad.sigs[0].validated);
            EXPECT_FALSE(bad.sigs[0].valid);

            // And with the signature's last value byte changed.
            if (fc.form != Form::Cleartext) {
                bytes msg = s.msg;
                msg.back() ^= 0x01;
                auto badsig = read(msg, detached ? std::optional<bytes>(DATA) : std::nullopt);
                EXPECT_EQ(badsig.ret, QEL_ERROR_INVALID_SIGNATURE) << badsig.log;
                ASSERT_EQ(badsig.sigs.size(), 1u);
                EXPECT_FALSE(badsig.sigs[0].valid);
            }
        }
    }
}

TEST_F(SignedRead, LiteralHeaderEntersVersion5SignaturesOnly)
{
    for (const char *name : {"EdDSA", "v5 EdDSA"}) {
        SCOPED_TRACE(name);
        const auto &k = key(name);
        auto        s = sign(DATA, {&k}, Form::Attached);
        ASSERT_EQ(s.ret, QEL_SUCCESS) << s.log;
        const std::string fname = "signed.txt";
        auto at = std::search(s.msg.begin(), s.msg.end(), fname.begin(), fname.end());
        ASSERT_NE(at, s.msg.end());
        *at = 'S';
        auto r = read(s.msg);
        ASSERT_TRUE(r.literal_hdr.has_value());
        EXPECT_EQ(std::string(r.literal_hdr->fname, r.literal_hdr->fname_len), "Signed.txt");
        ASSERT_EQ(r.sigs.size(), 1u);
        bool v5 = k.pub->version() == PGP_V5;
        EXPECT_EQ(r.sigs[0].valid, !v5) << r.log;
        EXPECT_EQ(r.ret, v5 ? QEL_ERROR_INVALID_SIGNATURE : QEL_SUCCESS);
    }
}

TEST_F(SignedRead, MissingTrailingSignaturesAreReported)
{
    auto pkts = two_signers();
    ASSERT_EQ(pkts.size(), 5u);
    const std::string ed = key("EdDSA").keyid;
    const std::string p256 = key("ECDSA P-256").keyid;

    struct Case {
        const char *name;
        size_t      kept; // packets kept from the start
        qel_result_t ret;
        // Records: key ID of each signature read, "" for a one-pass packet left without one.
        std::vector<std::string> records;
    };
    const Case cases[] = {
      {"both signatures", 5, QEL_SUCCESS, {ed, p256}},
      // The first signature read closes the last one-pass packet: the EdDSA one. The P-256
      // one-pass packet gets a failed record of its own.
      {"second signature cut off", 4, QEL_SUCCESS, {ed, ""}},
      {"both cut off", 3, QEL_ERROR_FILE_READ, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(join({pkts.begin(), pkts.begin() + c.kept}));
        EXPECT_EQ(r.ret, c.ret) << r.log;
        EXPECT_EQ(r.out, DATA);
        if (c.records.empty()) {
            EXPECT_EQ(r.signatures_calls, 0);
            EXPECT_TRUE(contains(r.log, "Warning: premature end of signatures")) << r.log;
            continue;
        }
        EXPECT_EQ(r.signatures_calls, 1);
        ASSERT_EQ(r.sigs.size(), c.records.size());
        for (size_t i = 0; i < c.records.size(); i++) {
            SCOPED_TRACE(i);
            if (c.records[i].empty()) {
                EXPECT_FALSE(r.sigs[i].has_sig);
                EXPECT_FALSE(r.sigs[i].valid);
                EXPECT_EQ(r.sigs[i].errors, std::vector<qel_result_t>{QEL_ERROR_SIG_PARSE_ERROR});
            } else {
                EXPECT_TRUE(r.sigs[i].has_sig);
                EXPECT_TRUE(r.sigs[i].valid);
                EXPECT_EQ(r.sigs[i].keyid, c.records[i]);
            }
        }
    }

    // A single signer whose signature was stripped: never a success.
    auto s = sign(DATA, {&key("EdDSA")}, Form::Attached);
    ASSERT_EQ(s.ret, QEL_SUCCESS);
    auto one = raw_packets(s.msg);
    ASSERT_EQ(one.size(), 3u);
    auto r = read(join({one[0], one[1]}));
    EXPECT_EQ(r.ret, QEL_ERROR_FILE_READ) << r.log;
    EXPECT_EQ(r.signatures_calls, 0);
}

TEST_F(SignedRead, TrailingSignaturesPairWithOnePassesInsideOut)
{
    auto pkts = two_signers();
    ASSERT_EQ(pkts.size(), 5u);
    // The writer's nesting: the first one-pass packet says more follow, the second that the
    // data comes next.
    EXPECT_EQ(pkts[0].back(), 0);
    EXPECT_EQ(pkts[1].back(), 1);

    auto r = read(join(pkts));
    EXPECT_EQ(r.ret, QEL_SUCCESS) << r.log;
    EXPECT_FALSE(contains(r.log, "doesn't match one-pass")) << r.log;

    // Signatures in the other order do not match their one-pass packets; they stay in the
    // records and are checked all the same.
    std::swap(pkts[3], pkts[4]);
    r = read(join(pkts));
    EXPECT_EQ(r.ret, QEL_SUCCESS) << r.log;
    EXPECT_EQ(occurrences(r.log, "Warning: signature doesn't match one-pass"), 2u) << r.log;
    ASSERT_EQ(r.sigs.size(), 2u);
    EXPECT_TRUE(r.sigs[0].valid && r.sigs[1].valid);
}

TEST_F(SignedRead, SignerSearch)
{
    auto pkts = two_signers();
    ASSERT_EQ(pkts.size(), 5u);
    std::vector<qel::Key *> only_ed = {key("EdDSA").pub};
    std::vector<qel::Key *> none;
    qel::KeyProvider        ed_provider(qel_key_provider_key_ptr_list, &only_ed);
    qel::KeyProvider        no_provider(qel_key_provider_key_ptr_list, &none);

    // A provider without the P-256 key: that record fails, the EdDSA one carries the read.
    auto r = read(join(pkts), std::nullopt, &ed_provider);
    EXPECT_EQ(r.ret, QEL_SUCCESS) << r.log;
    ASSERT_EQ(r.sigs.size(), 2u);
    EXPECT_TRUE(r.sigs[0].valid);
    EXPECT_TRUE(r.sigs[1].validated);
    EXPECT_EQ(r.sigs[1].errors, std::vector<qel_result_t>{QEL_ERROR_SIG_NO_SIGNER_KEY});
    EXPECT_TRUE(contains(r.log, "signer's key not found")) << r.log;

    r = read(join(pkts), std::nullopt, &no_provider);
    EXPECT_EQ(r.ret, QEL_ERROR_INVALID_SIGNATURE) << r.log;
    ASSERT_EQ(r.sigs.size(), 2u);
    for (const auto &sig : r.sigs) {
        EXPECT_TRUE(sig.validated);
        EXPECT_EQ(sig.errors, std::vector<qel_result_t>{QEL_ERROR_SIG_NO_SIGNER_KEY});
    }

    // No provider at all: the layer is not even made.
    read_test::ReadOptions opts;
    opts.sec_ctx = sec_;
    auto np = read_test::read_message(join(pkts), opts);
    EXPECT_EQ(np.ret, QEL_ERROR_BAD_PARAMETERS);
    EXPECT_TRUE(contains(np.log, "no key provider")) << np.log;
}

TEST_F(SignedRead, SignaturesInFrontOfTheData)
{
    const auto &ed = key("EdDSA");
    auto        det = sign(DATA, {&ed}, Form::Detached);
    ASSERT_EQ(det.ret, QEL_SUCCESS);
    const bytes unparsable = qel_test::new_packet(2, {9, 0, 1, 2});
    const bytes lit = literal(DATA);

    struct Case {
        const char *      name;
        bytes             msg;
        qel_result_t      ret;
        std::vector<bool> parsed; // per record; empty: no records
        std::string       log;
    };
    std::vector<Case> cases = {
      {"signature, data", qel_test::cat({det.msg, lit}), QEL_SUCCESS, {true}, ""},
      {"unparsable signature, signature, data",
       qel_test::cat({unparsable, det.msg, lit}),
       QEL_SUCCESS,
       {false, true},
       "failed to parse signature"},
      {"only an unparsable signature", qel_test::cat({unparsable, lit}),
       QEL_ERROR_BAD_PARAMETERS, {}, "no signatures"},
      // Records keep pointing at their signatures however many come.
      {"forty signatures", qel_test::cat({repeat(det.msg, 40), lit}), QEL_SUCCESS,
       std::vector<bool>(40, true), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.msg);
        EXPECT_EQ(r.ret, c.ret) << r.log;
        EXPECT_TRUE(contains(r.log, c.log)) << r.log;
        if (c.parsed.empty()) {
            EXPECT_EQ(r.signatures_calls, 0);
            continue;
        }
        EXPECT_EQ(r.out, DATA);
        ASSERT_EQ(r.sigs.size(), c.parsed.size());
        for (size_t i = 0; i < c.parsed.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r.sigs[i].has_sig, c.parsed[i]);
            if (c.parsed[i]) {
                EXPECT_TRUE(r.sigs[i].valid);
            } else {
                EXPECT_FALSE(r.sigs[i].validated);
                EXPECT_EQ(r.sigs[i].errors, std::vector<qel_result_t>{QEL_ERROR_SIG_PARSE_ERROR});
            }
        }
    }
}

TEST_F(SignedRead, DocumentSignatureTypes)
{
    const auto &ed = key("EdDSA");
    const bytes text = to_bytes("line one\nline two\n");
    const bytes crlf = to_bytes("line one\r\nline two\r\n");
    struct Case {
        const char *   name;
        pgp_sig_type_t type;
        bytes          hashed; // what the signature covers
        bytes          data;   // the literal data read
        bool           valid;
        std::vector<qel_result_t> errors; // exactly these, when given
    };
    const Case cases[] = {
      {"binary", PGP_SIG_BINARY, text, text, true, {}},
      // A text signature covers the text with CR LF line ends, whichever the data has.
      {"text over LF", PGP_SIG_TEXT, crlf, text, true, {}},
      {"text over CR LF", PGP_SIG_TEXT, crlf, crlf, true, {}},
      {"binary over other line ends", PGP_SIG_BINARY, crlf, text, false, {}},
      // A certification over the data is no document signature, even when its value checks.
      {"certification", PGP_CERT_GENERIC, text, text, false, {QEL_ERROR_SIG_NOT_DOCUMENT}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(qel_test::cat({doc_sig(ed, c.type, c.hashed), literal(c.data)}));
        EXPECT_EQ(r.ret, c.valid ? QEL_SUCCESS : QEL_ERROR_INVALID_SIGNATURE) << r.log;
        EXPECT_EQ(r.out, c.data);
        ASSERT_EQ(r.sigs.size(), 1u);
        EXPECT_TRUE(r.sigs[0].validated);
        EXPECT_EQ(r.sigs[0].valid, c.valid) << r.log;
        if (!c.errors.empty()) {
            EXPECT_EQ(r.sigs[0].errors, c.errors);
            EXPECT_TRUE(contains(r.log, "Invalid document signature type: 16")) << r.log;
        }
    }
}

TEST_F(SignedRead, DetachedSignatureFile)
{
    auto s = sign(DATA, {&key("EdDSA")}, Form::Detached);
    ASSERT_EQ(s.ret, QEL_SUCCESS);
    HandLayer h(s.msg, provider_);
    ASSERT_EQ(h.init_ret, QEL_SUCCESS) << h.log;
    EXPECT_TRUE(signed_src_detached(&h.layer));

    auto att = sign(DATA, {&key("EdDSA")}, Form::Attached);
    HandLayer a(att.msg, provider_);
    ASSERT_EQ(a.init_ret, QEL_SUCCESS) << a.log;
    EXPECT_FALSE(signed_src_detached(&a.layer));
}

TEST_F(SignedRead, SignedCleartextDocumentIsData)
{
    // A cleartext-signed file signed once more: its armor line lies within the first bytes of
    // the one-pass message, where it must not be taken for the message's own framing.
    const auto &k = key("EdDSA");
    auto        inner = sign(DATA, {&k}, Form::Cleartext);
    ASSERT_EQ(inner.ret, QEL_SUCCESS) << inner.log;
    for (Form form : {Form::Attached, Form::Detached}) {
        auto outer = sign(inner.msg, {&k}, form);
        ASSERT_EQ(outer.ret, QEL_SUCCESS) << outer.log;
        bool detached = form == Form::Detached;
        auto r = read(outer.msg, detached ? std::optional<bytes>(inner.msg) : std::nullopt);
        EXPECT_EQ(r.ret, QEL_SUCCESS) << r.log;
        if (!detached) {
            EXPECT_EQ(r.out, inner.msg);
        }
        ASSERT_EQ(r.sigs.size(), 1u) << r.log;
        EXPECT_TRUE(r.sigs[0].valid);
    }
}

TEST_F(SignedRead, DataAfterTheSignaturesIsNoted)
{
    auto s = sign(DATA, {&key("EdDSA")}, Form::Attached);
    ASSERT_EQ(s.ret, QEL_SUCCESS);
    auto r = read(qel_test::cat({s.msg, qel_test::new_packet(10, to_bytes("PGP"))}));
    EXPECT_EQ(r.ret, QEL_SUCCESS) << r.log;
    EXPECT_TRUE(contains(r.log, "warning: unexpected data on the stream end")) << r.log;
    ASSERT_EQ(r.sigs.size(), 1u);
    EXPECT_TRUE(r.sigs[0].valid);
}

// The canonical text digest by the layer itself, for data handed over in pieces.
TEST(SignedLayerText, DigestIndependentOfPiecesAndLineEnds)
{
    struct Case {
        const char *name;
        std::string data;
        std::string canonical;
    };
    const Case cases[] = {
      {"LF", "a\nb\n", "a\r\nb\r\n"},
      {"CR LF", "a\r\nb\r\n", "a\r\nb\r\n"},
      {"no final line end", "a\nb", "a\r\nb"},
      {"carriage returns before LF", "a\r\r\nb", "a\r\nb"},
      {"carriage returns inside a line", "a\r\rb\rc\n", "a\r\rb\rc\r\n"},
      {"carriage returns at the end", "a\r\r", "a"},
      {"trailing blanks stay", "a \t\n", "a \t\r\n"},
      {"empty lines", "\n\r\n\n", "\r\n\r\n\r\n"},
    };
    qel::KeyProvider none;
    for (const auto &c : cases) {
        const bytes data = to_bytes(c.data);
        const bytes want = sha256(to_bytes(c.canonical));
        // Every cut into two pieces, and pieces of one to three bytes.
        std::vector<std::vector<size_t>> splits;
        for (size_t cut = 0; cut <= data.size(); cut++) {
            splits.push_back({cut, data.size() - cut});
        }
        for (size_t step = 1; step <= 3; step++) {
            std::vector<size_t> pieces;
            for (size_t pos = 0; pos < data.size(); pos += step) {
                pieces.push_back(std::min(step, data.size() - pos));
            }
            splits.push_back(pieces);
        }
        for (const auto &pieces : splits) {
            SCOPED_TRACE(testing::Message() << c.name << ", pieces " << testing::PrintToString(pieces));
            HandLayer h(onepass_packet(PGP_SIG_TEXT, 1), &none);
            ASSERT_EQ(h.init_ret, QEL_SUCCESS) << h.log;
            size_t pos = 0;
            for (size_t len : pieces) {
                signed_src_update(&h.layer, data.data() + pos, len);
                pos += len;
            }
            EXPECT_EQ(HandLayer::digest(h.param().text_hashes, PGP_HASH_SHA256), want);
            // The binary hash takes the data as it is.
            EXPECT_EQ(HandLayer::digest(h.param().hashes, PGP_HASH_SHA256), sha256(data));
        }
    }
}

TEST(SignedLayerText, LongLineWarnedOnce)
{
    const std::string warning = "Canonical text document signature: line is too long";
    struct Case {
        const char *   name;
        uint8_t        type;
        std::string    data;
        size_t         warnings;
    };
    const Case cases[] = {
      {"two lines of 20000 bytes", PGP_SIG_TEXT,
       std::string(20000, 'x') + "\n" + std::string(20000, 'y') + "\n", 1},
      {"19995 bytes", PGP_SIG_TEXT, std::string(19995, 'x') + "\n", 0},
      {"19996 bytes", PGP_SIG_TEXT, std::string(19996, 'x') + "\n", 1},
      {"many short lines", PGP_SIG_TEXT, [] {
           std::string s;
           for (int i = 0; i < 3000; i++) {
               s += "0123456789\r\n";
           }
           return s;
       }(), 0},
      {"binary signature", PGP_SIG_BINARY, std::string(20000, 'x'), 0},
    };
    qel::KeyProvider none;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HandLayer h(onepass_packet(c.type, 1), &none);
        ASSERT_EQ(h.init_ret, QEL_SUCCESS) << h.log;
        const bytes data = to_bytes(c.data);
        std::string log = qel_test::logged([&] {
            for (size_t pos = 0; pos < data.size(); pos += 7000) {
                signed_src_update(&h.layer, data.data() + pos, std::min<size_t>(7000, data.size() - pos));
            }
        });
        EXPECT_EQ(occurrences(log, warning), c.warnings) << log;
    }
}

TEST(SignedLayerLimits, HostilePacketCounts)
{
    const bytes bad_onepass = qel_test::new_packet(4, {2, 0, 8, 22, 1, 2, 3, 4, 5, 6, 7, 8, 0});
    const bytes bad_sig = qel_test::new_packet(2, {0xFF});
    struct Case {
        const char * name;
        bytes        msg;
        qel_result_t ret;
        std::string  log;
    };
    const Case cases[] = {
      {"16384 one-pass packets", qel_test::cat({repeat(onepass_packet(0, 0), 16383),
                                                   onepass_packet(0, 1)}),
       QEL_SUCCESS, ""},
      {"16385 one-pass packets", repeat(onepass_packet(0, 0), 16385),
       QEL_ERROR_BAD_FORMAT, "Too many one-pass signatures."},
      {"16385 signatures", repeat(bad_sig, 16385), QEL_ERROR_BAD_FORMAT,
       "Too many signatures in the stream."},
      {"65536 broken one-pass packets",
       qel_test::cat({repeat(bad_onepass, 65536), qel_test::new_packet(11, qel_test::literal_body({}))}),
       QEL_ERROR_BAD_FORMAT, "Too many one-pass/signature errors. Stopping."},
      {"nothing", {}, QEL_ERROR_FILE_READ, "failed to read packet header"},
      {"a hash that does not exist", qel_test::new_packet(4, {3, 0, 99, 22, 1, 2, 3, 4, 5, 6, 7, 8, 1}),
       QEL_ERROR_BAD_PARAMETERS, "Failed to create hash 99 for onepass 0"},
    };
    qel::KeyProvider none;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HandLayer h(c.msg, &none);
        EXPECT_EQ(h.init_ret, c.ret) << h.log.substr(0, 2000);
        EXPECT_TRUE(contains(h.log, c.log)) << h.log.substr(0, 2000);
    }
}
