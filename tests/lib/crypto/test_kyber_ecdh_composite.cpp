/*
 * Tests the composite of X25519 and ML-KEM-768 used for OpenPGP session keys, from the key
 * encodings up to whole encryption and decryption. A session key is wrapped with AES key wrap
 * under a key that the combiner hashes from both key shares, the X25519 ciphertext and public key,
 * and the algorithm number. In both encodings and in the ciphertext the 32-byte X25519 part comes
 * first and the ML-KEM part follows, which is where the offsets in these tests come from. A
 * published sample key and message fix the intermediate values, and freshly generated keys cover
 * round trips, damaged input, copies and validation. Failures show up as a result code or as an
 * exception, mostly together with a logged message that the tests also check.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <botan/base64.h>
#include <botan/hash.h>

#include "lib/crypto/kyber_ecdh_composite.h"
#include "lib/exception.h"
#include "support/log_capture.h"
#include "support/test_util.h"

using qel_test::bytes;
using qel_test::to_bytes;
using qel_test::unhex;

namespace {

// Runs `call`, which must throw qel_exception with `code` after writing `diagnostic`.
void
expect_throw_logged(const std::function<void()> &call, qel_result_t code, const std::string &diagnostic)
{
    // The capture must exist before the call so that it sees what the call writes.
    qel_test::LogCapture log;
    try {
        call();
        ADD_FAILURE() << "no exception";
    } catch (const qel::qel_exception &e) {
        EXPECT_EQ(e.code(), code);
    }
    std::string text = log.text();
    // The closing bracket of the log prefix and the newline frame the text, so the diagnostic has
    // to be the entire message and not just a part of it.
    EXPECT_NE(text.find("] " + diagnostic + "\n"), std::string::npos) << text;
}

// Makes a new composite pair for a test. It uses EXPECT because the ASSERT macros return without a
// value and do not compile in a function that returns one. A failed generation is therefore
// recorded and the key is returned anyway.
pgp_kyber_ecdh_key_t
generate(qel::RNG &rng)
{
    pgp_kyber_ecdh_key_t key;
    EXPECT_EQ(pgp_kyber_ecdh_composite_key_t::gen_keypair(&rng, &key, PGP_PKA_KYBER768_X25519),
              QEL_SUCCESS);
    return key;
}

// The published sample: an ML-KEM-768 + X25519 subkey and a message encrypted to it.
struct Sample {
    bytes   public_key;  // 1216 bytes
    bytes   secret_key;  // 96 bytes
    // Version, creation time, algorithm and public key, 6 + 1216 bytes.
    bytes   subkey_body; // public part of the subkey packet, for its fingerprint
    bytes   ciphertext;  // 1120 bytes of the session-key packet
    // Cipher number from the packet. It stands in clear before the wrapped key.
    uint8_t salg = 0;
    // The session key under AES key wrap, eight bytes longer than the key itself.
    bytes   wrapped;
};

// Returns the binary content of an armored file. The body starts after the first empty line and
// ends at the checksum or at the END line. The checksum is not verified here; later checks on
// layout and fingerprint would catch a damaged file.
bytes
dearmor(const std::string &path)
{
    std::string text = qel_test::to_string(qel_test::read_file(path));
    std::string base64;
    std::size_t pos = text.find("\n\n"); // end of the armor headers
    if (pos == std::string::npos) {
        throw std::runtime_error("no armor body in " + path);
    }
    std::istringstream lines(text.substr(pos + 2));
    std::string        line;
    // An empty line is harmless: line[0] is then the terminating null character, and the line adds
    // nothing to the base64 text.
    while (std::getline(lines, line) && line[0] != '=' && line.rfind("-----", 0) != 0) {
        base64 += line;
    }
    auto raw = Botan::base64_decode(base64);
    return bytes(raw.begin(), raw.end());
}

// Bodies of the new-format packets of `data`, by tag, in order.
std::vector<std::pair<int, bytes>>
packets(const bytes &data)
{
    std::vector<std::pair<int, bytes>> res;
    std::size_t                        i = 0;
    while (i < data.size()) {
        // The top two bits mark a new-format packet header. At least two bytes must remain, the
        // tag and the first length byte.
        if ((data[i] & 0xC0) != 0xC0 || i + 2 > data.size()) {
            throw std::runtime_error("unexpected packet header");
        }
        int         tag = data[i] & 0x3F;
        std::size_t len = data[i + 1];
        i += 2;
        // Two-byte lengths cover 192 to 8383. The sample subkey body of 1321 bytes is written C4
        // 69: (196 - 192) * 256 + 105 + 192 = 1321.
        if (len >= 192 && len < 224) {
            len = ((len - 192) << 8) + data.at(i) + 192;
            i += 1;
        } else if (len == 255) {
            // A truncated length field makes at() throw instead of reading past the end. This
            // branch has to come before the next one, which takes the remaining values from 224 as
            // partial lengths.
            len = (std::size_t(data.at(i)) << 24) | (data.at(i + 1) << 16) | (data.at(i + 2) << 8) |
                  data.at(i + 3);
            i += 4;
        } else if (len >= 224) {
            throw std::runtime_error("partial length in sample");
        }
        // Compared by subtraction because i is at most data.size() here, whereas i + len could
        // overflow with a huge length.
        if (len > data.size() - i) {
            throw std::runtime_error("packet past the end");
        }
        res.emplace_back(tag, bytes(data.begin() + i, data.begin() + i + len));
        i += len;
    }
    return res;
}

// Reads the sample key and message from the test data and cuts them at fixed offsets. Each
// packet's layout is checked first, so changed test data ends in an exception and not in misread
// keys.
Sample
load_sample()
{
    const std::string dir = std::string(QEL_TEST_DATA_DIR) + "/vectors/pqc-v4/";
    Sample            s;
    for (const auto &[tag, body] : packets(dearmor(dir + "v4-eddsa-sample-sk.asc"))) {
        // Secret subkey: version 4, creation time, algorithm 35, public key, S2K usage 0,
        // secret key, two-byte checksum.
        if (tag != 7) {
            continue;
        }
        // The size is tested first, which keeps the indexes after it in range. Offsets: algorithm
        // at 5, public key from 6, S2K usage at 1222, secret key from 1223, checksum from 1319. A
        // usage byte of 0 means the secret is stored unencrypted.
        if (body.size() != 6 + 1216 + 1 + 96 + 2 || body[0] != 4 || body[5] != 35 || body[1222] != 0) {
            throw std::runtime_error("unexpected sample subkey layout");
        }
        s.subkey_body.assign(body.begin(), body.begin() + 6 + 1216);
        s.public_key.assign(body.begin() + 6, body.begin() + 6 + 1216);
        s.secret_key.assign(body.begin() + 1223, body.begin() + 1223 + 96);
    }
    for (const auto &[tag, body] : packets(dearmor(dir + "v4-eddsa-sample-message-v1.asc"))) {
        // Version 3 session-key packet: version, key ID, algorithm 35, the composite
        // ciphertext, then a length byte covering the cipher byte and the wrapped key.
        if (tag != 1) {
            continue;
        }
        // The length byte at 1130 counts everything after it. For a 32-byte session key the
        // wrapped key takes 40 bytes, so the byte is 41 and the body 1131 + 41 = 1172 bytes long.
        if (body.size() < 10 + 1120 + 2 || body[0] != 3 || body[9] != 35 ||
            body[1130] != body.size() - 1131) {
            throw std::runtime_error("unexpected sample session-key packet layout");
        }
        s.ciphertext.assign(body.begin() + 10, body.begin() + 1130);
        s.salg = body[1131];
        s.wrapped.assign(body.begin() + 1132, body.end());
    }
    // The loops skip packets with other tags, so a file without the wanted one would otherwise
    // leave these fields empty unnoticed.
    if (s.public_key.empty() || s.ciphertext.empty()) {
        throw std::runtime_error("sample packets not found");
    }
    return s;
}

} // namespace

// Intermediate values published with the sample message.
TEST(KyberEcdhKnownAnswer, PublishedSampleMessage)
{
    qel::RNG rng;
    Sample   s = load_sample();

    // The extracted key is the published subkey.
    auto  sha1 = Botan::HashFunction::create_or_throw("SHA-1");
    // Version 4 fingerprint framing: 0x99 and the big-endian body length. The 1222 bytes here give
    // 99 04 C6.
    bytes framed = {0x99, uint8_t(s.subkey_body.size() >> 8), uint8_t(s.subkey_body.size())};
    framed.insert(framed.end(), s.subkey_body.begin(), s.subkey_body.end());
    auto fp = sha1->process(framed);
    ASSERT_EQ(bytes(fp.begin(), fp.end()), unhex("e51dbfea51936988b5428fffa4f95f985ed61a51"));

    pgp_kyber_ecdh_key_t key;
    key.pub = pgp_kyber_ecdh_composite_public_key_t(s.public_key, PGP_PKA_KYBER768_X25519);
    key.priv = pgp_kyber_ecdh_composite_private_key_t(s.secret_key.data(), s.secret_key.size(),
                                                      PGP_PKA_KYBER768_X25519);
    // Splitting the bytes into two component keys and joining them again must reproduce the input
    // exactly, for both halves.
    EXPECT_EQ(key.pub.get_encoded(), s.public_key);
    EXPECT_EQ(to_bytes(key.priv.get_encoded()), s.secret_key);
    EXPECT_EQ(kyber_ecdh_validate_key(&rng, key, true), QEL_SUCCESS);

    // Each key share, then the combiner.
    std::vector<uint8_t> ecdh_ct(s.ciphertext.begin(), s.ciphertext.begin() + 32);
    qel::secure_bytes    ecdh_share;
    ASSERT_EQ(key.priv.get_ecdh_key()->decapsulate(&rng, ecdh_ct, ecdh_share), QEL_SUCCESS);
    EXPECT_EQ(to_bytes(ecdh_share),
              unhex("2fc0c8fcace9636c86d1ee1715a302819ad48c549579a462a33eed36627c532e"));
    auto mlkem_share = key.priv.get_kyber_key()->decapsulate(&rng, s.ciphertext.data() + 32, 1088);
    EXPECT_EQ(to_bytes(mlkem_share),
              unhex("16f2aea8ec1ca277c04cc7b87681d7d38511a38f554775a8fc4de41aa76eb586"));
    // The ML-KEM share goes first although its ciphertext comes second in the packet. Besides the
    // shares, the hash takes the X25519 ciphertext and the recipient's X25519 public key.
    auto kek = qel::PqcKemCombiner::compute(
      mlkem_share, ecdh_share, ecdh_ct, key.pub.get_ecdh_key().key, PGP_PKA_KYBER768_X25519);
    EXPECT_EQ(to_bytes(kek), unhex("c1591d7511f9f0213bfd57cf316e5ec0d40c4ea826fa989ab606aa3b8a1a2c1f"));

    // The whole decryption gives the published AES-256 session key.
    EXPECT_EQ(s.salg, PGP_SA_AES_256);
    pgp_kyber_ecdh_encrypted_t enc{s.ciphertext, s.wrapped};
    uint8_t                    out[2048];
    // Holds the buffer's capacity on entry and the length of the session key after success. It has
    // to be set again before each decryption, or the next one would see a buffer no larger than
    // the last result.
    std::size_t                out_len = sizeof(out);
    ASSERT_EQ(key.priv.decrypt(&rng, out, out_len, enc, key.pub), QEL_SUCCESS);
    EXPECT_EQ(bytes(out, out + out_len),
              unhex("b4dc7197e1519822ca689da484643edf272934d98ae1974b5d88317a7a6a3c4f"));

    // And our own encryption to the published key decrypts with its secret.
    bytes session_key(24, 0x5A);
    pgp_kyber_ecdh_encrypted_t mine;
    ASSERT_EQ(key.pub.encrypt(&rng, &mine, session_key.data(), session_key.size()), QEL_SUCCESS);
    out_len = sizeof(out);
    ASSERT_EQ(key.priv.decrypt(&rng, out, out_len, mine, key.pub), QEL_SUCCESS);
    EXPECT_EQ(bytes(out, out + out_len), session_key);
}

// Each combiner input changes the key, and their order matters.
TEST(KyberEcdhCombiner, BindsEveryInput)
{
    qel::secure_bytes    mlkem(32, 0x01);
    qel::secure_bytes    ecdh(32, 0x02);
    std::vector<uint8_t> ct(32, 0x03);
    std::vector<uint8_t> pub(32, 0x04);
    auto base = to_bytes(qel::PqcKemCombiner::compute(mlkem, ecdh, ct, pub, PGP_PKA_KYBER768_X25519));
    EXPECT_EQ(base.size(), 32u);

    // SHA3-256 of the 151-byte input built by hand.
    bytes input;
    input.insert(input.end(), mlkem.begin(), mlkem.end());
    input.insert(input.end(), ecdh.begin(), ecdh.end());
    input.insert(input.end(), ct.begin(), ct.end());
    input.insert(input.end(), pub.begin(), pub.end());
    // The algorithm number, 35, as a single byte.
    input.push_back(0x23);
    for (char c : std::string("OpenPGPCompositeKDFv1")) {
        input.push_back(uint8_t(c));
    }
    // The length of the label before it: "OpenPGPCompositeKDFv1" has 21 characters, 0x15. The
    // total is 4 * 32 + 1 + 21 + 1 = 151 bytes.
    input.push_back(0x15);
    ASSERT_EQ(input.size(), 151u);
    auto sha3 = Botan::HashFunction::create_or_throw("SHA-3(256)");
    auto want = sha3->process(input);
    EXPECT_EQ(base, bytes(want.begin(), want.end()));

    // Shares swapped, then ciphertext and public key swapped, then another algorithm number. All
    // three have to give a different key.
    EXPECT_NE(to_bytes(qel::PqcKemCombiner::compute(ecdh, mlkem, ct, pub, PGP_PKA_KYBER768_X25519)), base);
    EXPECT_NE(to_bytes(qel::PqcKemCombiner::compute(mlkem, ecdh, pub, ct, PGP_PKA_KYBER768_X25519)), base);
    EXPECT_NE(to_bytes(qel::PqcKemCombiner::compute(mlkem, ecdh, ct, pub, PGP_PKA_ECDH)), base);
}

// The mapping functions must refuse algorithms that are no known composite instead of falling back
// to some curve or parameter set. The value 36 is the one right after the supported 35.
TEST(KyberEcdhComposite, AlgorithmMappingAndSizes)
{
    EXPECT_EQ(pgp_kyber_ecdh_composite_key_t::pk_alg_to_curve_id(PGP_PKA_KYBER768_X25519), PGP_CURVE_25519);
    EXPECT_EQ(pgp_kyber_ecdh_composite_key_t::pk_alg_to_kyber_id(PGP_PKA_KYBER768_X25519), kyber_768);
    EXPECT_EQ(pgp_kyber_ecdh_composite_public_key_t::encoded_size(PGP_PKA_KYBER768_X25519), 1216u);
    EXPECT_EQ(pgp_kyber_ecdh_composite_private_key_t::encoded_size(PGP_PKA_KYBER768_X25519), 96u);

    for (auto alg : {PGP_PKA_NOTHING, PGP_PKA_ECDH, PGP_PKA_EDDSA, PGP_PKA_SM2, pgp_pubkey_alg_t(36)}) {
        SCOPED_TRACE(int(alg));
        expect_throw_logged([&] { pgp_kyber_ecdh_composite_key_t::pk_alg_to_curve_id(alg); },
                            QEL_ERROR_BAD_PARAMETERS, "invalid PK alg given");
        expect_throw_logged([&] { pgp_kyber_ecdh_composite_key_t::pk_alg_to_kyber_id(alg); },
                            QEL_ERROR_BAD_PARAMETERS, "invalid PK alg given");
        qel::RNG             rng;
        pgp_kyber_ecdh_key_t key;
        EXPECT_THROW(pgp_kyber_ecdh_composite_key_t::gen_keypair(&rng, &key, alg), qel::qel_exception);
    }

    // Expected sizes of an ephemeral public key. The NIST and Brainpool curves use an uncompressed
    // point, one prefix byte and two coordinates: 1 + 2 * 48 = 97 for P-384, 1 + 2 * 66 = 133 for
    // P-521 and 1 + 2 * 64 = 129 for BP512. The X25519 value is a bare 32 bytes.
    struct {
        pgp_curve_t curve;
        std::size_t size; // 0: refused
    } curves[] = {
      {PGP_CURVE_NIST_P_384, 97}, {PGP_CURVE_NIST_P_521, 133}, {PGP_CURVE_25519, 32},
      {PGP_CURVE_BP384, 97},      {PGP_CURVE_BP512, 129},      {PGP_CURVE_NIST_P_256, 0},
      {PGP_CURVE_ED25519, 0},     {PGP_CURVE_BP256, 0},        {PGP_CURVE_P256K1, 0},
      {PGP_CURVE_SM2_P_256, 0},   {PGP_CURVE_UNKNOWN, 0},      {PGP_CURVE_MAX, 0},
    };
    for (const auto &c : curves) {
        SCOPED_TRACE(c.curve);
        if (c.size) {
            EXPECT_EQ(pgp_kyber_ecdh_composite_key_t::ecdh_curve_ephemeral_size(c.curve), c.size);
        } else {
            expect_throw_logged([&] { pgp_kyber_ecdh_composite_key_t::ecdh_curve_ephemeral_size(c.curve); },
                                QEL_ERROR_BAD_PARAMETERS, "invalid curve given");
        }
    }
}

// Round trip with a generated key and with the key rebuilt from its encodings, for the three AES
// key lengths.
TEST(KyberEcdhComposite, GenerateEncryptDecrypt)
{
    qel::RNG rng;
    auto     key = generate(rng);
    EXPECT_TRUE(key.priv.is_initialized());
    EXPECT_TRUE(key.pub.is_initialized());
    EXPECT_EQ(key.priv.get_pk_alg(), PGP_PKA_KYBER768_X25519);
    EXPECT_EQ(key.pub.get_pk_alg(), PGP_PKA_KYBER768_X25519);
    EXPECT_EQ(key.pub.get_encoded().size(), 1216u);
    EXPECT_EQ(key.priv.get_encoded().size(), 96u);
    EXPECT_EQ(kyber_ecdh_validate_key(&rng, key, true), QEL_SUCCESS);

    // The encodings rebuild equal keys.
    pgp_kyber_ecdh_composite_public_key_t pub2(key.pub.get_encoded(), PGP_PKA_KYBER768_X25519);
    EXPECT_TRUE(pub2 == key.pub);
    auto                                   priv_bytes = key.priv.get_encoded();
    pgp_kyber_ecdh_composite_private_key_t priv2(priv_bytes.data(), priv_bytes.size(),
                                                 PGP_PKA_KYBER768_X25519);
    EXPECT_EQ(to_bytes(priv2.get_encoded()), to_bytes(priv_bytes));

    for (std::size_t len : {16, 24, 32}) {
        SCOPED_TRACE(len);
        bytes session_key(len);
        rng.get(session_key.data(), len);
        pgp_kyber_ecdh_encrypted_t enc;
        ASSERT_EQ(key.pub.encrypt(&rng, &enc, session_key.data(), len), QEL_SUCCESS);
        EXPECT_EQ(enc.composite_ciphertext.size(), 1120u);
        // Key wrap adds an eight-byte integrity block: 16, 24 and 32 bytes become 24, 32 and 40.
        EXPECT_EQ(enc.wrapped_sesskey.size(), len + 8);

        uint8_t     out[2048];
        std::size_t out_len = sizeof(out);
        // The rebuilt pair decrypts what was encrypted to the original, so the encodings lose
        // nothing that decryption needs.
        ASSERT_EQ(priv2.decrypt(&rng, out, out_len, enc, pub2), QEL_SUCCESS);
        EXPECT_EQ(bytes(out, out + out_len), session_key);

        // A buffer of exactly the key's size is enough; one byte less is not.
        out_len = len;
        EXPECT_EQ(key.priv.decrypt(&rng, out, out_len, enc, key.pub), QEL_SUCCESS);
        EXPECT_EQ(out_len, len);
        out_len = len - 1;
        qel_test::LogCapture log;
        EXPECT_EQ(key.priv.decrypt(&rng, out, out_len, enc, key.pub), QEL_ERROR_DECRYPTION_FAILED);
        EXPECT_NE(log.text().find("] buffer for decryption result too small\n"), std::string::npos);
        // A refused decryption leaves the caller's length as it was.
        EXPECT_EQ(out_len, len - 1);
    }

    // Fresh randomness each time.
    bytes                      session_key(32, 7);
    pgp_kyber_ecdh_encrypted_t a, b;
    ASSERT_EQ(key.pub.encrypt(&rng, &a, session_key.data(), 32), QEL_SUCCESS);
    ASSERT_EQ(key.pub.encrypt(&rng, &b, session_key.data(), 32), QEL_SUCCESS);
    EXPECT_NE(a.composite_ciphertext, b.composite_ciphertext);
    EXPECT_NE(a.wrapped_sesskey, b.wrapped_sesskey);
}

// AES key wrap works on blocks of eight bytes. Lengths 15, 33 and 1 fail the check for a multiple
// of eight, while 0 passes it and is turned down by the wrapping itself, hence the different code.
TEST(KyberEcdhComposite, EncryptRefusesImpossibleSessionKeys)
{
    qel::RNG rng;
    auto     key = generate(rng);
    // Longer than the largest length in the table, so each case reads inside the buffer.
    bytes    session_key(64, 1);
    struct {
        std::size_t  len;
        qel_result_t code;
        const char * diagnostic;
    } cases[] = {
      {15, QEL_ERROR_BAD_PARAMETERS, "] AES key wrap requires a multiple of 8 octets as input key\n"},
      {33, QEL_ERROR_BAD_PARAMETERS, "] AES key wrap requires a multiple of 8 octets as input key\n"},
      {1, QEL_ERROR_BAD_PARAMETERS, "] AES key wrap requires a multiple of 8 octets as input key\n"},
      // A multiple of 8 that key wrap cannot take.
      {0, QEL_ERROR_ENCRYPTION_FAILED, "] Keywrap failed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        pgp_kyber_ecdh_encrypted_t enc;
        qel_test::LogCapture       log;
        EXPECT_EQ(key.pub.encrypt(&rng, &enc, session_key.data(), c.len), c.code);
        EXPECT_NE(log.text().find(c.diagnostic), std::string::npos);
        // A failed encryption must not leave a ciphertext or a wrapped key behind that a caller
        // could take for a result.
        EXPECT_TRUE(enc.composite_ciphertext.empty());
        EXPECT_TRUE(enc.wrapped_sesskey.empty());
    }
}

// Recipient keys come from key packets: one that Botan cannot use fails the encryption with a
// result code instead of an exception.
TEST(KyberEcdhComposite, EncryptToUnusableRecipient)
{
    qel::RNG rng;
    auto     good = generate(rng).pub.get_encoded();
    auto     low_order = good;
    // The X25519 part becomes the all-zero point. It would give an all-zero shared secret whatever
    // the ephemeral key is, so the encapsulation has to fail.
    std::fill(low_order.begin(), low_order.begin() + 32, 0);
    auto bad_kyber = good;
    // Offset 32 is where the ML-KEM part begins. FF and the low nibble F make its first 12-bit
    // coefficient 4095, above the modulus 3329.
    bad_kyber[32] = 0xFF;
    bad_kyber[33] |= 0x0F;
    struct {
        const char *what;
        bytes       encoded;
        const char *diagnostic;
    } cases[] = {
      {"X25519 value of low order", low_order, "] error when encapsulating with ECDH\n"},
      {"ML-KEM coefficient out of range", bad_kyber, "] error when encapsulating with ML-KEM\n"},
    };
    bytes session_key(32, 2);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both encodings have the right length, so construction succeeds and the fault comes to
        // light only in encrypt.
        pgp_kyber_ecdh_composite_public_key_t pub(c.encoded, PGP_PKA_KYBER768_X25519);
        pgp_kyber_ecdh_encrypted_t            enc;
        qel_test::LogCapture                  log;
        // Starts as success, so an exception that skips the assignment also fails the check on the
        // code.
        qel_result_t                          res = QEL_SUCCESS;
        EXPECT_NO_THROW(res = pub.encrypt(&rng, &enc, session_key.data(), session_key.size()));
        EXPECT_EQ(res, QEL_ERROR_ENCRYPTION_FAILED);
        EXPECT_NE(log.text().find(c.diagnostic), std::string::npos);
        EXPECT_TRUE(enc.composite_ciphertext.empty());
    }
}

// Encrypts once and damages a copy for each case. Wrong lengths must be reported as bad
// parameters. Altered content of the right length must end as a failed decryption, in most cases
// at the integrity check of the key wrap.
TEST(KyberEcdhComposite, DecryptRefusesDamagedInput)
{
    qel::RNG rng;
    auto     key = generate(rng);
    auto     stranger = generate(rng);
    bytes    session_key(32, 0x33);
    pgp_kyber_ecdh_encrypted_t good;
    ASSERT_EQ(key.pub.encrypt(&rng, &good, session_key.data(), 32), QEL_SUCCESS);

    struct Case {
        const char *                                 what;
        // Changes the copy in place before it is decrypted.
        std::function<void(pgp_kyber_ecdh_encrypted_t &)> damage;
        qel_result_t                                 code;
        const char *                                 diagnostic;
        // Decrypts with the right secret but hands in a stranger's public key. The combiner hashes
        // the recipient's X25519 key, so the wrapping key comes out different.
        bool                                         other_pub = false;
    };
    const char *bad_wrap =
      "] invalid wrapped AES key length (size is a multiple of 8 octets with 8 octets integrity check)\n";
    const char *bad_ct = "] invalid kyber-ecdh composite ciphertext length\n";
    // The ciphertext must be exactly 32 + 1088 = 1120 bytes. Index 3 lies in its X25519 part and
    // index 600 in its ML-KEM part. Changes there still yield some key share, so the wrapping key
    // is wrong and the unwrap fails. A low-order X25519 value yields no share at all and stops
    // earlier, with another message.
    Case cases[] = {
      {"wrapped key 39 bytes", [](auto &e) { e.wrapped_sesskey.pop_back(); }, QEL_ERROR_BAD_PARAMETERS, bad_wrap},
      {"wrapped key 8 bytes", [](auto &e) { e.wrapped_sesskey.resize(8); }, QEL_ERROR_BAD_PARAMETERS, bad_wrap},
      {"wrapped key empty", [](auto &e) { e.wrapped_sesskey.clear(); }, QEL_ERROR_BAD_PARAMETERS, bad_wrap},
      {"ciphertext empty", [](auto &e) { e.composite_ciphertext.clear(); }, QEL_ERROR_BAD_PARAMETERS, bad_ct},
      {"ciphertext 31 bytes", [](auto &e) { e.composite_ciphertext.resize(31); }, QEL_ERROR_BAD_PARAMETERS, bad_ct},
      {"ciphertext only X25519", [](auto &e) { e.composite_ciphertext.resize(32); }, QEL_ERROR_BAD_PARAMETERS, bad_ct},
      {"ciphertext one byte short", [](auto &e) { e.composite_ciphertext.pop_back(); }, QEL_ERROR_BAD_PARAMETERS, bad_ct},
      {"ciphertext one byte long", [](auto &e) { e.composite_ciphertext.push_back(0); }, QEL_ERROR_BAD_PARAMETERS, bad_ct},
      {"wrapped key altered", [](auto &e) { e.wrapped_sesskey[5] ^= 0x80; }, QEL_ERROR_DECRYPTION_FAILED, "] Keyunwrap failed: "},
      {"X25519 part altered", [](auto &e) { e.composite_ciphertext[3] ^= 0x01; }, QEL_ERROR_DECRYPTION_FAILED, "] Keyunwrap failed: "},
      {"ML-KEM part altered", [](auto &e) { e.composite_ciphertext[600] ^= 0x01; }, QEL_ERROR_DECRYPTION_FAILED, "] Keyunwrap failed: "},
      {"X25519 part low order",
       [](auto &e) { std::fill(e.composite_ciphertext.begin(), e.composite_ciphertext.begin() + 32, 0); },
       QEL_ERROR_DECRYPTION_FAILED, "] error when decrypting kyber-ecdh encrypted session key\n"},
      {"another recipient public key", [](auto &) {}, QEL_ERROR_DECRYPTION_FAILED, "] Keyunwrap failed: ", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pgp_kyber_ecdh_encrypted_t enc = good;
        c.damage(enc);
        uint8_t              out[2048];
        std::size_t          out_len = sizeof(out);
        qel_test::LogCapture log;
        qel_result_t         res = QEL_SUCCESS;
        EXPECT_NO_THROW(res = key.priv.decrypt(&rng, out, out_len, enc, c.other_pub ? stranger.pub : key.pub));
        EXPECT_EQ(res, c.code);
        std::string text = log.text();
        EXPECT_NE(text.find(c.diagnostic), std::string::npos) << text;
        EXPECT_NE(text.find(" src/lib/crypto/kyber_ecdh_composite:"), std::string::npos) << text;
        // No failure may touch the length, since a caller could read it as the size of a decrypted
        // key.
        EXPECT_EQ(out_len, sizeof(out));
    }

    // The undamaged value still decrypts with the right key only.
    uint8_t     out[2048];
    std::size_t out_len = sizeof(out);
    EXPECT_EQ(key.priv.decrypt(&rng, out, out_len, good, key.pub), QEL_SUCCESS);
    out_len = sizeof(out);
    // The stranger's own matching pair gets as far as a wrapping key, because ML-KEM does not
    // report a foreign ciphertext. The unwrap is what refuses it.
    EXPECT_EQ(stranger.priv.decrypt(&rng, out, out_len, good, stranger.pub), QEL_ERROR_DECRYPTION_FAILED);
}

// Use of a key that was never set throws, unlike damaged input, which comes back as a result code.
// Constructors, accessors and validation are not affected by this rule.
TEST(KyberEcdhComposite, UninitializedKeysThrow)
{
    qel::RNG                               rng;
    auto                                   key = generate(rng);
    pgp_kyber_ecdh_composite_private_key_t empty_priv;
    pgp_kyber_ecdh_composite_public_key_t  empty_pub;
    pgp_kyber_ecdh_encrypted_t             enc;
    bytes                                  session_key(16, 1);
    // A valid message is needed first, so that the exceptions below come from the missing keys and
    // not from bad input.
    ASSERT_EQ(key.pub.encrypt(&rng, &enc, session_key.data(), 16), QEL_SUCCESS);
    uint8_t     out[64];
    std::size_t out_len = sizeof(out);
    const char *msg = "Trying to use uninitialized kyber-ecdh key";

    expect_throw_logged([&] { empty_priv.get_encoded(); }, QEL_ERROR_UNKNOWN, msg);
    expect_throw_logged([&] { empty_pub.get_encoded(); }, QEL_ERROR_UNKNOWN, msg);
    expect_throw_logged([&] { empty_pub.encrypt(&rng, &enc, session_key.data(), 16); }, QEL_ERROR_UNKNOWN, msg);
    // The private key is complete here. An empty public key is enough to stop decryption, as the
    // combiner needs its X25519 value.
    expect_throw_logged([&] { key.priv.decrypt(&rng, out, out_len, enc, empty_pub); }, QEL_ERROR_UNKNOWN, msg);

    // secure_clear forgets the secret for good.
    pgp_kyber_ecdh_composite_private_key_t cleared(key.priv);
    cleared.secure_clear();
    EXPECT_FALSE(cleared.is_initialized());
    // The component keys are gone after clearing, so anyone who fetches them has to expect null.
    EXPECT_EQ(cleared.get_kyber_key(), nullptr);
    EXPECT_EQ(cleared.get_ecdh_key(), nullptr);
    expect_throw_logged([&] { cleared.get_encoded(); }, QEL_ERROR_UNKNOWN, msg);
    expect_throw_logged([&] { cleared.decrypt(&rng, out, out_len, enc, key.pub); }, QEL_ERROR_UNKNOWN, msg);
    // The original is untouched.
    out_len = sizeof(out);
    EXPECT_EQ(key.priv.decrypt(&rng, out, out_len, enc, key.pub), QEL_SUCCESS);
}

// Goes through both kinds of constructor, from one encoded buffer and from two separate parts.
// They report a wrong length with different messages, and the tables keep the two apart.
TEST(KyberEcdhComposite, ConstructorsCheckLengths)
{
    qel::RNG rng;
    auto     key = generate(rng);
    auto     pub_bytes = key.pub.get_encoded();
    auto     priv_bytes = to_bytes(key.priv.get_encoded());
    const pgp_pubkey_alg_t alg = PGP_PKA_KYBER768_X25519;
    const char *           format = "ML-KEM composite key format invalid: length mismatch";
    const char *           parts = "ecdh or kyber key length mismatch";

    // Zero, one byte less and one more than 1216, and the length of a private key. The loop for
    // private keys mirrors this around 96.
    for (std::size_t len : {0, 1215, 1217, 96}) {
        SCOPED_TRACE(len);
        bytes v(len, 1);
        expect_throw_logged([&] { pgp_kyber_ecdh_composite_public_key_t k(v, alg); },
                            QEL_ERROR_BAD_PARAMETERS, format);
    }
    for (std::size_t len : {0, 95, 97, 1216}) {
        SCOPED_TRACE(len);
        bytes v(len, 1);
        expect_throw_logged([&] { pgp_kyber_ecdh_composite_private_key_t k(v.data(), v.size(), alg); },
                            QEL_ERROR_BAD_PARAMETERS, format);
    }

    // Cuts the encoding at byte 32 into its X25519 and ML-KEM parts. Building from the parts has
    // to give the same key as the joined bytes.
    bytes x_pub(pub_bytes.begin(), pub_bytes.begin() + 32);
    bytes k_pub(pub_bytes.begin() + 32, pub_bytes.end());
    EXPECT_TRUE(pgp_kyber_ecdh_composite_public_key_t(x_pub, k_pub, alg) == key.pub);
    qel::secure_bytes x_priv(priv_bytes.begin(), priv_bytes.begin() + 32);
    qel::secure_bytes k_priv(priv_bytes.begin() + 32, priv_bytes.end());
    EXPECT_EQ(to_bytes(pgp_kyber_ecdh_composite_private_key_t(x_priv, k_priv, alg).get_encoded()), priv_bytes);

    // Each part is checked by itself. The private pair 64/32 adds up to the correct 96 bytes and
    // must still be refused, and 32/1568 pairs X25519 with a public key of ML-KEM-1024 size.
    struct {
        std::size_t ecdh;
        std::size_t kyber;
    } bad_pub[] = {{31, 1184}, {33, 1184}, {32, 1183}, {32, 1568}, {0, 0}},
      bad_priv[] = {{31, 64}, {32, 63}, {32, 65}, {0, 0}, {64, 32}};
    for (const auto &c : bad_pub) {
        SCOPED_TRACE(std::to_string(c.ecdh) + "/" + std::to_string(c.kyber));
        expect_throw_logged(
          [&] { pgp_kyber_ecdh_composite_public_key_t k(bytes(c.ecdh, 9), bytes(c.kyber, 9), alg); },
          QEL_ERROR_BAD_PARAMETERS, parts);
    }
    for (const auto &c : bad_priv) {
        SCOPED_TRACE(std::to_string(c.ecdh) + "/" + std::to_string(c.kyber));
        expect_throw_logged(
          [&] {
              pgp_kyber_ecdh_composite_private_key_t k(qel::secure_bytes(c.ecdh, 9),
                                                       qel::secure_bytes(c.kyber, 9), alg);
          },
          QEL_ERROR_BAD_PARAMETERS, parts);
    }
    // Another algorithm has no layout at all.
    EXPECT_THROW(pgp_kyber_ecdh_composite_public_key_t(pub_bytes, PGP_PKA_ECDH), qel::qel_exception);
    // The length is right for the supported algorithm, so the algorithm number alone causes the
    // exception.
    EXPECT_THROW(pgp_kyber_ecdh_composite_private_key_t(priv_bytes.data(), 96, PGP_PKA_ECDH),
                 qel::qel_exception);
}

// Copy construction and assignment have to give keys that live independently of their source,
// including a source that has been cleared.
TEST(KyberEcdhComposite, PrivateKeyCopies)
{
    qel::RNG rng;
    auto     key = generate(rng);
    auto     other = generate(rng);
    bytes    session_key(32, 0x44);
    pgp_kyber_ecdh_encrypted_t enc;
    ASSERT_EQ(key.pub.encrypt(&rng, &enc, session_key.data(), 32), QEL_SUCCESS);

    // True only if the key recovers the exact session key. This tells whose secret a key object
    // holds without comparing the secret itself.
    auto decrypts = [&](const pgp_kyber_ecdh_composite_private_key_t &priv) {
        uint8_t     out[64];
        std::size_t out_len = sizeof(out);
        return priv.decrypt(&rng, out, out_len, enc, key.pub) == QEL_SUCCESS &&
               bytes(out, out + out_len) == session_key;
    };

    pgp_kyber_ecdh_composite_private_key_t copy(key.priv);
    EXPECT_TRUE(decrypts(copy));
    // Deep copies: clearing the source leaves the copy whole.
    pgp_kyber_ecdh_composite_private_key_t assigned = other.priv;
    EXPECT_FALSE(decrypts(assigned));
    assigned = copy;
    copy.secure_clear();
    EXPECT_TRUE(decrypts(assigned));
    EXPECT_EQ(to_bytes(assigned.get_encoded()), to_bytes(key.priv.get_encoded()));

    // An uninitialized source copies as uninitialized.
    pgp_kyber_ecdh_composite_private_key_t from_empty(copy);
    EXPECT_FALSE(from_empty.is_initialized());
    EXPECT_THROW(from_empty.get_encoded(), qel::qel_exception);
}

// Validates each changed key twice, with and without its secret part, and expects a result code in
// both runs, never an exception.
TEST(KyberEcdhComposite, Validation)
{
    qel::RNG rng;
    auto     good = generate(rng);

    // A public ML-KEM part whose first coefficient is out of range.
    auto bad_kyber_bytes = good.pub.get_encoded();
    // The ML-KEM part starts at offset 32 of the encoding. The length stays correct, so the
    // constructor accepts the bytes and validation has to find the fault.
    bad_kyber_bytes[32] = 0xFF;
    bad_kyber_bytes[33] |= 0x0F;

    // Expected codes for validation with the secret and for the public part alone. They differ
    // only for a cleared secret, which does not matter when just the public key is wanted.
    struct Case {
        const char *                               what;
        std::function<void(pgp_kyber_ecdh_key_t &)> change;
        qel_result_t                               with_secret;
        qel_result_t                               public_only;
    } cases[] = {
      {"generated", [](auto &) {}, QEL_SUCCESS, QEL_SUCCESS},
      {"public key missing", [](auto &k) { k.pub = pgp_kyber_ecdh_composite_public_key_t(); },
       QEL_ERROR_UNKNOWN, QEL_ERROR_UNKNOWN},
      {"ML-KEM public key malformed",
       [&](auto &k) { k.pub = pgp_kyber_ecdh_composite_public_key_t(bad_kyber_bytes, PGP_PKA_KYBER768_X25519); },
       QEL_ERROR_UNKNOWN, QEL_ERROR_UNKNOWN},
      {"secret cleared", [](auto &k) { k.priv.secure_clear(); }, QEL_ERROR_UNKNOWN, QEL_SUCCESS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pgp_kyber_ecdh_key_t key;
        // Each case starts from new copies of the good key, so one change cannot carry over into
        // the next.
        key.priv = good.priv;
        key.pub = good.pub;
        c.change(key);
        qel_result_t res = QEL_SUCCESS;
        EXPECT_NO_THROW(res = kyber_ecdh_validate_key(&rng, key, true));
        EXPECT_EQ(res, c.with_secret);
        EXPECT_NO_THROW(res = kyber_ecdh_validate_key(&rng, key, false));
        EXPECT_EQ(res, c.public_only);
    }
}
