// Elliptic-curve key, signature and session-key material as it arrives from packets: the curve
// id, then length-prefixed public point, secret, r, s and wrapped key. Nothing may crash, throw
// or read out of bounds, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/crypto/ec.h"
#include "lib/crypto/ecdh.h"
#include "lib/crypto/ecdsa.h"
#include "lib/crypto/eddsa.h"
#include "lib/logging.h"

namespace {

// A cursor over the fuzz input that never fails: once the bytes run out, byte() gives 0 and
// chunk() an empty vector. pos_ never passes size_, which keeps the subtraction in chunk() from
// wrapping.
class Input {
  public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::vector<uint8_t> chunk()
    {
        size_t len = byte();
        // A length byte of 200 with 10 bytes left yields those 10.
        if (len > size_ - pos_) {
            len = size_ - pos_;
        }
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + len);
        pos_ += len;
        return out;
    }

  private:
    const uint8_t *data_;
    size_t         size_;
    size_t         pos_ = 0;
};

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qel::LogStop quiet;
    Input        in(data, size);
    pgp::ec::Key key;
    // The modulo keeps the curve id within 0 to PGP_CURVE_MAX inclusive, while the two algorithm
    // ids below take any byte value.
    key.curve = static_cast<pgp_curve_t>(in.byte() % (PGP_CURVE_MAX + 1));
    key.kdf_hash_alg = static_cast<pgp_hash_alg_t>(in.byte());
    key.key_wrap_alg = static_cast<pgp_symm_alg_t>(in.byte());
    key.p = pgp::mpi(in.chunk());
    key.x = pgp::mpi(in.chunk());
    pgp::ec::Signature sig;
    sig.r = pgp::mpi(in.chunk());
    sig.s = pgp::mpi(in.chunk());
    pgp::ecdh::Encrypted enc;
    enc.p = pgp::mpi(in.chunk());
    enc.m = in.chunk();
    enc.fp = in.chunk();
    const auto        hash_alg = static_cast<pgp_hash_alg_t>(in.byte());
    auto              h = in.chunk();
    // The hash length is independent of hash_alg, so verification also meets digests of the wrong
    // size.
    qel::secure_bytes hash(h.begin(), h.end());

    qel::RNG rng;
    (void) pgp::ec::Curve::by_OID(std::vector<uint8_t>(key.p.data(), key.p.data() + key.p.size()));
    (void) pgp::ecdh::validate_key(rng, key, true);
    (void) pgp::ecdsa::validate_key(rng, key, true);
    (void) pgp::eddsa::validate_key(rng, key, true);
    (void) pgp::ecdsa::verify(sig, hash_alg, hash, key);
    (void) pgp::eddsa::verify(sig, hash, key);
    qel::secure_bytes out;
    (void) pgp::ecdh::decrypt_pkcs5(out, enc, key);
    // Unpadding works on its own copy of the wrapped bytes, so it runs on raw input whatever
    // decryption made of them.
    qel::secure_bytes padded(enc.m.begin(), enc.m.end());
    (void) pgp::ecdh::unpad_pkcs7(padded);
    (void) x25519_bits_tweaked(key);
    return 0;
}
