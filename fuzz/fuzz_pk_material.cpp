// RSA, DSA and ElGamal key, signature and session-key material as it arrives from packets: an
// operation byte, a hash byte, then integers with 2-byte big-endian length prefixes. Nothing may
// crash, throw or read out of bounds, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/crypto/dsa.h"
#include "lib/crypto/elgamal.h"
#include "lib/crypto/rng.h"
#include "lib/crypto/rsa.h"
#include "lib/logging.h"

namespace {

// Key checks cost primality tests and exponentiations: keep the moduli they see small so that
// each input runs quickly.
constexpr size_t MAX_CHECKED_MODULUS = 128;
// A two-byte prefix can claim up to 65535 bytes; this caps what one field takes. Bytes beyond the
// cap are not skipped: the next field's prefix is read from them.
constexpr size_t MAX_CHUNK = 1024;

// Cursor over the caller's buffer, which it neither copies nor owns. pos_ never passes size_, and
// reading past the end gives zero bytes and empty chunks, so short inputs still run a whole
// operation.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::vector<uint8_t> chunk()
    {
        size_t len = (size_t(byte()) << 8) | byte();
        if (len > MAX_CHUNK) {
            len = MAX_CHUNK;
        }
        // Cannot wrap, as pos_ <= size_ holds. With size_ 10, pos_ 4 and a claimed length of 300,
        // len becomes 6.
        if (len > size_ - pos_) {
            len = size_ - pos_;
        }
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + len);
        pos_ += len;
        return out;
    }
    pgp::mpi          mpi() { return pgp::mpi(chunk()); }
    qel::secure_bytes secret()
    {
        auto v = chunk();
        return qel::secure_bytes(v.begin(), v.end());
    }

  private:
    const uint8_t *data_;
    size_t         size_;
    size_t         pos_ = 0;
};

// The order of the reads is the input format: swapping two of them changes what existing inputs
// exercise.
void
rsa_ops(qel::RNG &rng, Input &in, pgp_hash_alg_t hash_alg)
{
    pgp::rsa::Key key;
    key.n = in.mpi();
    key.e = in.mpi();
    key.p = in.mpi();
    key.q = in.mpi();
    pgp::rsa::Signature sig;
    sig.s = in.mpi();
    pgp::rsa::Encrypted enc;
    enc.m = in.mpi();
    qel::secure_bytes hash = in.secret();

    key.verify_pkcs1(sig, hash_alg, hash);
    qel::secure_bytes out;
    key.decrypt_pkcs1(rng, out, enc);
    pgp::rsa::Encrypted again;
    key.encrypt_pkcs1(rng, again, hash);
    // Only the check is skipped for larger moduli; the operations above run at every size.
    if (key.n.size() <= MAX_CHECKED_MODULUS) {
        key.validate(rng, true);
    }
}

void
dsa_ops(qel::RNG &rng, Input &in)
{
    pgp::dsa::Key key;
    key.p = in.mpi();
    key.q = in.mpi();
    key.g = in.mpi();
    key.y = in.mpi();
    key.x = in.mpi();
    pgp::dsa::Signature sig;
    sig.r = in.mpi();
    sig.s = in.mpi();
    qel::secure_bytes hash = in.secret();

    key.verify(sig, hash);
    pgp::dsa::Signature mine;
    // The result of verifying is ignored because y and x are read independently and need not
    // belong together.
    if (key.sign(rng, mine, hash) == QEL_SUCCESS) {
        key.verify(mine, hash);
    }
    if (key.p.size() <= MAX_CHECKED_MODULUS) {
        key.validate(rng, true);
    }
}

void
elgamal_ops(qel::RNG &rng, Input &in)
{
    pgp::eg::Key key;
    key.p = in.mpi();
    key.g = in.mpi();
    key.y = in.mpi();
    key.x = in.mpi();
    pgp::eg::Encrypted enc;
    enc.g = in.mpi();
    enc.m = in.mpi();
    qel::secure_bytes session = in.secret();

    qel::secure_bytes out;
    key.decrypt_pkcs1(rng, out, enc);
    pgp::eg::Encrypted mine;
    // Decrypts only a ciphertext that was really produced; out is reused from the earlier
    // decryption.
    if (key.encrypt_pkcs1(rng, mine, session) == QEL_SUCCESS) {
        key.decrypt_pkcs1(rng, out, mine);
    }
    if (key.p.size() <= MAX_CHECKED_MODULUS) {
        key.validate(rng, true);
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Static, so the generator is set up once and its state carries over between inputs.
    static qel::RNG rng(qel::RNG::DRBG);
    qel::LogStop    quiet;
    Input           in(data, size);
    uint8_t         op = in.byte();
    // Read for every operation, though only RSA uses it, so the integers start at offset 2 in all
    // three. Any byte value is passed on, named algorithm or not.
    auto            hash_alg = static_cast<pgp_hash_alg_t>(in.byte());
    // An op of 7 gives 1, so DSA; empty input reads as 0 and runs RSA on empty values.
    switch (op % 3) {
    case 0:
        rsa_ops(rng, in, hash_alg);
        break;
    case 1:
        dsa_ops(rng, in);
        break;
    default:
        elgamal_ops(rng, in);
        break;
    }
    return 0;
}
