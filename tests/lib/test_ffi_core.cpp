// The library object through the C interface: store formats at creation, result texts, the log
// stream and the descriptors it may close, the application key and password callbacks behind
// the object's providers, password requests, the fixed time, returned buffers, and the guard's
// report of an allocation failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "keystore/qel_key_store.h"
#include "lib/ffi-types.h"
#include "lib/key.h"
#include "qel/qel.h"
#include "support/key_fixtures.h"
#include "support/log_capture.h"
#include "support/stored_keys.h"
#include "support/test_util.h"

// Allocation failure on demand: while fail_countdown is positive, each allocation counts it down
// and the one that brings it to zero throws. The library's objects are allocated by this program's
// operator new, which the shared library uses too.
namespace {
std::atomic<long> fail_countdown{0};
}

// Every operator here pairs malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *
operator new(std::size_t size)
{
    long left = fail_countdown.load();
    if (left > 0 && fail_countdown.fetch_sub(1) == 1) {
        throw std::bad_alloc();
    }
    void *p = std::malloc(size ? size : 1);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

void *
operator new[](std::size_t size)
{
    return operator new(size);
}

void
operator delete(void *p) noexcept
{
    std::free(p);
}

void
operator delete[](void *p) noexcept
{
    std::free(p);
}

void
operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}

void
operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}

using namespace key_fixtures;

namespace {

// Makes an object or fails the test; destroys it at the end of the scope.
struct Ffi {
    qel_ffi_t ffi = nullptr;
    Ffi(const char *pub = "GPG", const char *sec = "GPG")
    {
        EXPECT_EQ(qel_ffi_create(&ffi, pub, sec), QEL_SUCCESS);
    }
    ~Ffi() { qel_ffi_destroy(ffi); }
    Ffi(const Ffi &) = delete;
    Ffi &operator=(const Ffi &) = delete;
};

std::string
upper_hex(const uint8_t *p, size_t len)
{
    std::string out;
    char        buf[3];
    for (size_t i = 0; i < len; i++) {
        std::snprintf(buf, sizeof(buf), "%02X", p[i]);
        out += buf;
    }
    return out;
}

bool
fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// What is waiting in the read end of a pipe (non-blocking).
std::string
drain(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string out;
    char        buf[512];
    ssize_t     n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, (size_t) n);
    }
    fcntl(fd, F_SETFL, flags);
    return out;
}

} // namespace

TEST(FfiCreate, FormatNamesAreExact)
{
    const qel::KeyFormat NONE = qel::KeyFormat::None;
    struct Case {
        const char *   pub;
        const char *   sec;
        qel_result_t   res;
        qel::KeyFormat pub_fmt;
        qel::KeyFormat sec_fmt;
    } cases[] = {
        {"GPG", "GPG", QEL_SUCCESS, qel::KeyFormat::GPG, qel::KeyFormat::GPG},
        {"GPG", "G10", QEL_SUCCESS, qel::KeyFormat::GPG, qel::KeyFormat::G10},
        {"KBX", "G10", QEL_SUCCESS, qel::KeyFormat::KBX, qel::KeyFormat::G10},
        {"G10", "KBX", QEL_SUCCESS, qel::KeyFormat::G10, qel::KeyFormat::KBX},
        {"gpg", "GPG", QEL_ERROR_BAD_PARAMETERS, NONE, NONE},
        {"GPG", "g10", QEL_ERROR_BAD_PARAMETERS, NONE, NONE},
        {"Kbx", "KBX", QEL_ERROR_BAD_PARAMETERS, NONE, NONE},
        {"GPG ", "GPG", QEL_ERROR_BAD_PARAMETERS, NONE, NONE},
        {"GPG", "GP", QEL_ERROR_BAD_PARAMETERS, NONE, NONE},
        {"", "GPG", QEL_ERROR_BAD_PARAMETERS, NONE, NONE},
        {"PGP", "GPG", QEL_ERROR_BAD_PARAMETERS, NONE, NONE},
        {"GPG", "NONE", QEL_ERROR_BAD_PARAMETERS, NONE, NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.pub) + "/" + c.sec);
        qel_ffi_t      ffi = nullptr;
        qel_ffi_t      sentinel = reinterpret_cast<qel_ffi_t>(&ffi);
        ffi = sentinel;
        ASSERT_EQ(qel_ffi_create(&ffi, c.pub, c.sec), c.res);
        if (c.res != QEL_SUCCESS) {
            EXPECT_EQ(ffi, sentinel);
            continue;
        }
        ASSERT_NE(ffi, sentinel);
        EXPECT_EQ(ffi->public_store->format, c.pub_fmt);
        EXPECT_EQ(ffi->secret_store->format, c.sec_fmt);
        EXPECT_EQ(ffi->public_store->key_count(), 0u);
        EXPECT_EQ(ffi->secret_store->key_count(), 0u);
        EXPECT_TRUE(ffi->public_store->path.empty());
        // Both stores are built over the object's own security context.
        EXPECT_EQ(&ffi->public_store->secctx, &ffi->security_ctx);
        EXPECT_EQ(&ffi->secret_store->secctx, &ffi->security_ctx);
        EXPECT_EQ(ffi->log_stream, stderr);
        EXPECT_EQ(ffi->key_cb, nullptr);
        EXPECT_EQ(ffi->password_cb, nullptr);
        EXPECT_EQ(ffi->key_provider.userdata, ffi);
        EXPECT_EQ(ffi->password_provider.userdata, ffi);
        EXPECT_EQ(qel_ffi_destroy(ffi), QEL_SUCCESS);
    }
}

TEST(FfiResults, EveryCodeHasItsText)
{
    struct Case {
        qel_result_t code;
        const char * text;
    } cases[] = {
        {0x00000000u, "Success"},
        {0x10000000u, "Unknown error"},
        {0x10000001u, "Bad format"},
        {0x10000002u, "Bad parameters"},
        {0x10000003u, "Not implemented"},
        {0x10000004u, "Not supported"},
        {0x10000005u, "Out of memory"},
        {0x10000006u, "Buffer too short"},
        {0x10000007u, "Null pointer"},
        {0x10000008u, "Not found"},
        {0x11000000u, "Error accessing file"},
        {0x11000001u, "Error reading file"},
        {0x11000002u, "Error writing file"},
        {0x12000000u, "Bad state"},
        {0x12000001u, "Invalid MAC"},
        {0x12000002u, "Invalid signature"},
        {0x12000003u, "Error during key generation"},
        {0x12000004u, "Bad password"},
        {0x12000005u, "Key not found"},
        {0x12000006u, "No suitable key"},
        {0x12000007u, "Decryption failed"},
        {0x12000008u, "Encryption failed"},
        {0x12000009u, "Failure of random number generator"},
        {0x1200000Au, "Signing failed"},
        {0x1200000Bu, "No signatures found cannot verify"},
        {0x1200000Cu, "Expired signature"},
        {0x1200000Du, "Signature verification failed cannot verify"},
        {0x1200000Eu, "Unknown signature"},
        {0x13000000u, "Not enough data"},
        {0x13000001u, "Unknown tag"},
        {0x13000002u, "Packet not consumed"},
        {0x13000003u, "No userid"},
        {0x13000004u, "EOF detected"},
        {0x14000000u, "Signature error"},
        {0x14000001u, "Signature parse error"},
        {0x14000002u, "Signer key is not trusted"},
        {0x14000003u, "Public key algorithm mismatch"},
        {0x14000004u, "Signature uses a weak hash algorithm"},
        {0x14000005u, "Hash algorithm mismatch"},
        {0x14000006u, "Hash left 16 bits mismatch"},
        {0x14000007u, "Signature was created in the future"},
        {0x14000008u, "Signature has expired"},
        {0x14000009u, "Signature is older than the signing key"},
        {0x1400000Au, "Signature made after key expiration"},
        {0x1400000Bu, "Issuer fingerprint mismatch"},
        {0x1400000Cu, "Unknown critical notation"},
        {0x1400000Du, "Not a document signature"},
        {0x1400000Eu, "Signature has no signer key id"},
        {0x1400000Fu, "Signature refers to no signer key"},
        {0x14000010u, "Failed to get hash context"},
        {0x14000011u, "Wrong key signature type"},
        {0x14000012u, "Userid not found"},
        {0x14000013u, "Wrong binding signature"},
        {0x14000014u, "Wrong direct key signature"},
        {0x14000015u, "Wrong revocation signature"},
        {0x14000016u, "Unsupported key signature type"},
        {0x14000017u, "No primary key binding signature"},
        {0x14000018u, "Embedded binding signature parse error"},
        {0x14000019u, "Wrong primary key binding signature type"},
        {0x1400001Au, "Invalid primary key binding signature"},
        {0x1400001Bu, "Signer key is not usable for verification"},
        // One past the end of each family, and values of no family.
        {0x00000001u, "Unsupported error code"},
        {0x10000009u, "Unsupported error code"},
        {0x11000003u, "Unsupported error code"},
        {0x1200000Fu, "Unsupported error code"},
        {0x13000005u, "Unsupported error code"},
        {0x1400001Cu, "Unsupported error code"},
        {0x15000000u, "Unsupported error code"},
        {0xFFFFFFFFu, "Unsupported error code"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(qel_result_to_string(c.code), c.text) << std::hex << c.code;
    }
}

namespace {

// A password callback that records what it was given and answers `answer` (or declines).
struct PassRecorder {
    int              calls = 0;
    qel_ffi_t        ffi = nullptr;
    qel_key_handle_t key = nullptr;
    qel_key_handle_st key_copy{};
    std::string      context;
    bool             context_null = false;
    size_t           buf_len = 0;
    bool             buf_zeroed = false;
    bool             ok = true;
    std::string      answer = "password";
    // Fill the whole buffer, leaving no NUL.
    bool             overfill = false;

    static bool cb(qel_ffi_t        ffi,
                   void *           app_ctx,
                   qel_key_handle_t key,
                   const char *     pgp_context,
                   char             buf[],
                   size_t           buf_len)
    {
        auto *self = static_cast<PassRecorder *>(app_ctx);
        self->calls++;
        self->ffi = ffi;
        self->key = key;
        if (key) {
            self->key_copy = *key;
        }
        self->context_null = !pgp_context;
        self->context = pgp_context ? pgp_context : "";
        self->buf_len = buf_len;
        self->buf_zeroed = qel_test::all_zero(buf, buf_len);
        if (!self->ok) {
            return false;
        }
        if (self->overfill) {
            std::memset(buf, 'x', buf_len);
            return true;
        }
        std::snprintf(buf, buf_len, "%s", self->answer.c_str());
        return true;
    }
};

} // namespace

TEST(FfiPasswordBounce, OperationTexts)
{
    Ffi f;
    PassRecorder rec;
    ASSERT_EQ(qel_ffi_set_pass_provider(f.ffi, PassRecorder::cb, &rec), QEL_SUCCESS);
    struct Case {
        int         op;
        const char *text;
    } cases[] = {
        {0, "unknown"},
        {1, "add subkey"},
        {2, "sign"},
        {3, "decrypt"},
        {4, "unlock"},
        {5, "protect"},
        {6, "unprotect"},
        {7, "decrypt (symmetric)"},
        {8, "encrypt (symmetric)"},
        {9, "unknown"},
        {10, "add userid"},
        {11, "unknown"},
        {12, "unknown"},
        {13, "unknown"},
        {255, "unknown"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.op);
        rec = PassRecorder();
        rec.answer = "pw" + std::to_string(c.op);
        char               buf[256] = {};
        pgp_password_ctx_t ctx((uint8_t) c.op);
        ASSERT_TRUE(pgp_request_password(&f.ffi->password_provider, &ctx, buf, sizeof(buf)));
        EXPECT_EQ(rec.calls, 1);
        EXPECT_EQ(rec.context, c.text);
        EXPECT_EQ(rec.ffi, f.ffi);
        EXPECT_EQ(rec.key, nullptr);
        EXPECT_EQ(rec.buf_len, sizeof(buf));
        EXPECT_EQ(std::string(buf), rec.answer);
    }
}

TEST(FfiPasswordBounce, KeyHandleAnswerAndNoCallback)
{
    Ffi                  f;
    qel::SecurityContext ctx;
    KeySpec              spec;
    spec.uid = "Alice <alice@example.org>";
    qel::Key *alice = store_tkey(*f.ffi->secret_store, make_tkey(ctx, spec));
    ASSERT_TRUE(alice);

    // Without a callback the provider declines at once.
    char               buf[256] = {};
    pgp_password_ctx_t unlock(PGP_OP_UNLOCK, alice);
    EXPECT_FALSE(pgp_request_password(&f.ffi->password_provider, &unlock, buf, sizeof(buf)));
    // Nor is anything asked of a provider without its object.
    pgp_password_provider_t orphan(f.ffi->password_provider.callback, nullptr);
    EXPECT_FALSE(pgp_request_password(&orphan, &unlock, buf, sizeof(buf)));

    PassRecorder rec;
    ASSERT_EQ(qel_ffi_set_pass_provider(f.ffi, PassRecorder::cb, &rec), QEL_SUCCESS);
    ASSERT_TRUE(pgp_request_password(&f.ffi->password_provider, &unlock, buf, sizeof(buf)));
    EXPECT_EQ(rec.context, "unlock");
    ASSERT_NE(rec.key, nullptr);
    // The handle made for the call: the object, the key as its secret part, no public part.
    EXPECT_EQ(rec.key_copy.ffi, f.ffi);
    EXPECT_EQ(rec.key_copy.secret_key, alice);
    EXPECT_EQ(rec.key_copy.public_key, nullptr);
    EXPECT_TRUE(rec.key_copy.transient);

    // The callback's refusal is the provider's answer.
    rec.ok = false;
    EXPECT_FALSE(pgp_request_password(&f.ffi->password_provider, &unlock, buf, sizeof(buf)));
    EXPECT_EQ(rec.calls, 2);

    // Switched off again: not called.
    ASSERT_EQ(qel_ffi_set_pass_provider(f.ffi, nullptr, &rec), QEL_SUCCESS);
    EXPECT_FALSE(pgp_request_password(&f.ffi->password_provider, &unlock, buf, sizeof(buf)));
    EXPECT_EQ(rec.calls, 2);
}

namespace {

// A key callback that records its arguments and may add keys to the object's stores; with
// `clear_first` it empties the store it adds to before adding, so that nothing found before the
// call stays valid.
struct KeyRecorder {
    int                                 calls = 0;
    qel_ffi_t                           ffi = nullptr;
    std::string                         type;
    std::string                         value;
    bool                                secret = false;
    const pgp_transferable_key_t *      add = nullptr;
    const pgp_transferable_key_t *      add_too = nullptr;
    bool                                to_secret = false;
    bool                                clear_first = false;

    static void cb(qel_ffi_t ffi, void *app_ctx, const char *type, const char *value, bool secret)
    {
        auto *self = static_cast<KeyRecorder *>(app_ctx);
        self->calls++;
        self->ffi = ffi;
        self->type = type ? type : "(null)";
        self->value = value ? value : "(null)";
        self->secret = secret;
        qel::KeyStore &store = self->to_secret ? *ffi->secret_store : *ffi->public_store;
        if (self->clear_first) {
            store.clear();
        }
        if (self->add) {
            store_tkey(store, *self->add, !self->to_secret);
        }
        if (self->add_too) {
            store_tkey(store, *self->add_too, !self->to_secret);
        }
    }
};

class FfiKeyProvider : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        ctx_ = new qel::SecurityContext();
        KeySpec a;
        a.uid = "Alice <alice@example.org>";
        alice_ = new pgp_transferable_key_t(make_tkey(*ctx_, a));
        KeySpec b;
        b.uid = "Bob <bob@example.org>";
        bob_ = new pgp_transferable_key_t(make_tkey(*ctx_, b));
        KeySpec c;
        c.uid = "Carol <carol@example.org>";
        carol_ = new pgp_transferable_key_t(make_tkey(*ctx_, c));
        alice_key_ = new qel::Key(*alice_);
    }
    static void TearDownTestSuite()
    {
        delete alice_key_;
        delete alice_;
        delete bob_;
        delete carol_;
        delete ctx_;
    }

    static qel::Key *request(qel_ffi_t ffi, const qel::KeySearch &search, bool secret)
    {
        return ffi->key_provider.request_key(search, PGP_OP_VERIFY, secret);
    }

    static qel::SecurityContext *  ctx_;
    static pgp_transferable_key_t *alice_;
    static pgp_transferable_key_t *bob_;
    static pgp_transferable_key_t *carol_;
    static qel::Key *              alice_key_;
};

qel::SecurityContext *  FfiKeyProvider::ctx_ = nullptr;
pgp_transferable_key_t *FfiKeyProvider::alice_ = nullptr;
pgp_transferable_key_t *FfiKeyProvider::bob_ = nullptr;
pgp_transferable_key_t *FfiKeyProvider::carol_ = nullptr;
qel::Key *              FfiKeyProvider::alice_key_ = nullptr;

} // namespace

TEST_F(FfiKeyProvider, MissWithoutCallbackIsNull)
{
    Ffi                       f;
    qel::KeyFingerprintSearch by_fp(alice_key_->fp());
    EXPECT_EQ(request(f.ffi, by_fp, false), nullptr);
    EXPECT_EQ(request(f.ffi, by_fp, true), nullptr);

    qel::Key *stored = store_tkey(*f.ffi->public_store, *alice_, true);
    ASSERT_TRUE(stored);
    EXPECT_EQ(request(f.ffi, by_fp, false), stored);
    // A public key is no answer to a secret request.
    EXPECT_EQ(request(f.ffi, by_fp, true), nullptr);
}

TEST_F(FfiKeyProvider, CallbackArgumentsAndSecondSearch)
{
    Ffi         f;
    KeyRecorder rec;
    ASSERT_EQ(qel_ffi_set_key_provider(f.ffi, KeyRecorder::cb, &rec), QEL_SUCCESS);

    // A callback that adds nothing: asked once, the answer stays null.
    qel::KeyIDSearch by_id(alice_key_->keyid());
    EXPECT_EQ(request(f.ffi, by_id, false), nullptr);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.ffi, f.ffi);
    EXPECT_EQ(rec.type, "keyid");
    EXPECT_EQ(rec.value, upper_hex(alice_key_->keyid().data(), alice_key_->keyid().size()));
    EXPECT_EQ(rec.value.size(), 16u);
    EXPECT_FALSE(rec.secret);

    // One that imports the key: the second search finds it in the store.
    rec = KeyRecorder();
    rec.add = alice_;
    qel::KeyFingerprintSearch by_fp(alice_key_->fp());
    qel::Key *                got = request(f.ffi, by_fp, false);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.type, "fingerprint");
    EXPECT_EQ(rec.value, upper_hex(alice_key_->fp().data(), alice_key_->fp().size()));
    EXPECT_EQ(got, f.ffi->public_store->get_key(alice_key_->fp()));
    EXPECT_EQ(got->fp(), alice_key_->fp());

    // Now in the store: the callback is not asked again.
    EXPECT_EQ(request(f.ffi, by_fp, false), got);
    EXPECT_EQ(rec.calls, 1);

    qel::KeyUIDSearch by_uid("Bob <bob@example.org>");
    rec = KeyRecorder();
    EXPECT_EQ(request(f.ffi, by_uid, false), nullptr);
    EXPECT_EQ(rec.type, "userid");
    EXPECT_EQ(rec.value, "Bob <bob@example.org>");

    // Switched off: a miss no longer asks.
    ASSERT_EQ(qel_ffi_set_key_provider(f.ffi, nullptr, nullptr), QEL_SUCCESS);
    EXPECT_EQ(request(f.ffi, by_uid, false), nullptr);
    EXPECT_EQ(rec.calls, 1);
}

TEST_F(FfiKeyProvider, SecretRequestSearchesOnlyTheSecretStore)
{
    Ffi         f;
    KeyRecorder rec;
    ASSERT_EQ(qel_ffi_set_key_provider(f.ffi, KeyRecorder::cb, &rec), QEL_SUCCESS);
    qel::KeyFingerprintSearch by_fp(alice_key_->fp());

    // The callback puts the key (with its secret part) in the public store: not an answer.
    rec.add = alice_;
    rec.to_secret = false;
    EXPECT_EQ(request(f.ffi, by_fp, true), nullptr);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_TRUE(rec.secret);
    EXPECT_NE(f.ffi->public_store->get_key(alice_key_->fp()), nullptr);

    // Into the secret store: found there.
    rec = KeyRecorder();
    rec.add = alice_;
    rec.to_secret = true;
    qel::Key *got = request(f.ffi, by_fp, true);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got, f.ffi->secret_store->get_key(alice_key_->fp()));
    EXPECT_TRUE(got->is_secret());
    EXPECT_EQ(rec.calls, 1);
}

TEST_F(FfiKeyProvider, CallbackMayRebuildTheStoreBeingSearched)
{
    Ffi f;
    ASSERT_TRUE(store_tkey(*f.ffi->public_store, *bob_, true));
    ASSERT_TRUE(store_tkey(*f.ffi->public_store, *carol_, true));
    KeyRecorder rec;
    ASSERT_EQ(qel_ffi_set_key_provider(f.ffi, KeyRecorder::cb, &rec), QEL_SUCCESS);

    // The callback drops every key the first search walked and imports two others: the answer
    // comes from the store as it is after the call.
    rec.clear_first = true;
    rec.add = carol_;
    rec.add_too = alice_;
    qel::KeyFingerprintSearch by_fp(alice_key_->fp());
    qel::Key *                got = request(f.ffi, by_fp, false);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got, f.ffi->public_store->get_key(alice_key_->fp()));
    EXPECT_EQ(got->fp(), alice_key_->fp());
    EXPECT_EQ(f.ffi->public_store->get_key(qel::Key(*bob_).fp()), nullptr);
}

TEST(FfiRequestPassword, Paths)
{
    Ffi   f;
    char *pass = nullptr;
    // No callback installed.
    EXPECT_EQ(qel_request_password(f.ffi, nullptr, "ctx", &pass), QEL_ERROR_NULL_POINTER);

    PassRecorder rec;
    ASSERT_EQ(qel_ffi_set_pass_provider(f.ffi, PassRecorder::cb, &rec), QEL_SUCCESS);
    EXPECT_EQ(qel_request_password(f.ffi, nullptr, "ctx", nullptr), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(qel_request_password(nullptr, nullptr, "ctx", &pass), QEL_ERROR_NULL_POINTER);
    EXPECT_EQ(rec.calls, 0);

    // Declined: unknown error, the out-parameter as it was.
    rec.ok = false;
    char  marker = 0;
    char *keep = &marker;
    EXPECT_EQ(qel_request_password(f.ffi, nullptr, "ctx", &keep), QEL_ERROR_UNKNOWN);
    EXPECT_EQ(keep, &marker);
    EXPECT_EQ(rec.calls, 1);

    // Answered: the caller's key handle and text go through as they are, the buffer is a zeroed
    // 256 bytes, the answer a new string.
    rec = PassRecorder();
    rec.answer = "correct horse";
    qel_key_handle_st handle{f.ffi, nullptr, nullptr};
    ASSERT_EQ(qel_request_password(f.ffi, &handle, "open the door", &pass), QEL_SUCCESS);
    ASSERT_NE(pass, nullptr);
    EXPECT_STREQ(pass, "correct horse");
    EXPECT_EQ(rec.key, &handle);
    EXPECT_EQ(rec.context, "open the door");
    EXPECT_EQ(rec.buf_len, 256u);
    EXPECT_TRUE(rec.buf_zeroed);
    qel_buffer_clear(pass, std::strlen(pass));
    qel_buffer_destroy(pass);

    // A null text and an empty answer.
    rec = PassRecorder();
    rec.answer = "";
    pass = nullptr;
    ASSERT_EQ(qel_request_password(f.ffi, nullptr, nullptr, &pass), QEL_SUCCESS);
    EXPECT_TRUE(rec.context_null);
    ASSERT_NE(pass, nullptr);
    EXPECT_STREQ(pass, "");
    qel_buffer_destroy(pass);

    // The longest answer that fits, and one that leaves no NUL in the buffer: never more than
    // 255 characters are taken.
    rec = PassRecorder();
    rec.answer = std::string(255, 'p');
    ASSERT_EQ(qel_request_password(f.ffi, nullptr, "ctx", &pass), QEL_SUCCESS);
    EXPECT_EQ(std::string(pass), rec.answer);
    qel_buffer_destroy(pass);
    rec = PassRecorder();
    rec.overfill = true;
    ASSERT_EQ(qel_request_password(f.ffi, nullptr, "ctx", &pass), QEL_SUCCESS);
    EXPECT_EQ(std::string(pass), std::string(255, 'x'));
    qel_buffer_destroy(pass);
}

TEST(FfiLogFd, ClosedDescriptorKeepsThePreviousStream)
{
    Ffi f;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(qel_ffi_set_log_fd(f.ffi, p[1]), QEL_SUCCESS);
    std::FILE *stream = f.ffi->log_stream;
    ASSERT_NE(stream, stderr);
    EXPECT_EQ(fileno(stream), p[1]);

    int q[2];
    ASSERT_EQ(pipe(q), 0);
    close(q[0]);
    close(q[1]);
    EXPECT_EQ(qel_ffi_set_log_fd(f.ffi, q[1]), QEL_ERROR_FILE_ACCESS);
    EXPECT_EQ(qel_ffi_set_log_fd(f.ffi, -1), QEL_ERROR_FILE_ACCESS);
    EXPECT_EQ(f.ffi->log_stream, stream);
    // The kept stream still works and its descriptor is open.
    EXPECT_TRUE(fd_open(p[1]));
    std::fputs("still here\n", f.ffi->log());
    std::fflush(f.ffi->log());
    EXPECT_EQ(drain(p[0]), "still here\n");
    close(p[0]);
}

TEST(FfiLogFd, ReplacingAndDestroyingCloseOnlyOwnedStreams)
{
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    qel_ffi_t ffi = nullptr;
    ASSERT_EQ(qel_ffi_create(&ffi, "GPG", "GPG"), QEL_SUCCESS);
    // Replacing standard error does not close it.
    ASSERT_EQ(qel_ffi_set_log_fd(ffi, a[1]), QEL_SUCCESS);
    EXPECT_TRUE(fd_open(2));
    // Replacing an owned stream closes it.
    ASSERT_EQ(qel_ffi_set_log_fd(ffi, b[1]), QEL_SUCCESS);
    EXPECT_FALSE(fd_open(a[1]));
    // Destroying closes the current one.
    EXPECT_EQ(qel_ffi_destroy(ffi), QEL_SUCCESS);
    EXPECT_FALSE(fd_open(b[1]));
    close(a[0]);
    close(b[0]);

    // An object that kept standard error leaves it open.
    ASSERT_EQ(qel_ffi_create(&ffi, "GPG", "GPG"), QEL_SUCCESS);
    EXPECT_EQ(qel_ffi_destroy(ffi), QEL_SUCCESS);
    EXPECT_TRUE(fd_open(2));
}

TEST(FfiLogFd, StandardDescriptorsAreNeverClosed)
{
    // In a child: a fault here would close this process's own standard descriptors.
    int code = qel_test::in_child([]() -> int {
        for (int fd = 0; fd <= 2; fd++) {
            int p[2];
            if (pipe(p) || dup2(p[1], fd) < 0) {
                return 10;
            }
            close(p[1]);
            qel_ffi_t ffi = nullptr;
            if (qel_ffi_create(&ffi, "GPG", "GPG") != QEL_SUCCESS) {
                return 11;
            }
            if (qel_ffi_set_log_fd(ffi, fd) != QEL_SUCCESS) {
                return 12;
            }
            // The object's lines reach the descriptor's file.
            std::fputs("line\n", ffi->log());
            std::fflush(ffi->log());
            // Handing over another stream, and destroying, leave the descriptor open.
            if (qel_ffi_set_log_fd(ffi, fd) != QEL_SUCCESS) {
                return 13;
            }
            if (!fd_open(fd)) {
                return 20 + fd;
            }
            qel_ffi_destroy(ffi);
            if (!fd_open(fd)) {
                return 30 + fd;
            }
            if (write(fd, "end\n", 4) != 4) {
                return 40 + fd;
            }
            if (drain(p[0]) != "line\nend\n") {
                return 50 + fd;
            }
            close(p[0]);
        }
        return 0;
    });
    EXPECT_EQ(code, 0);
}

TEST(FfiTimestamp, FixedTimeAndBackToTheClock)
{
    Ffi f;
    ASSERT_EQ(qel_set_timestamp(f.ffi, 1234567890u), QEL_SUCCESS);
    EXPECT_EQ(f.ffi->security_ctx.time(), 1234567890u);
    // Beyond 32 bits.
    ASSERT_EQ(qel_set_timestamp(f.ffi, 0x1'0000'0001ull), QEL_SUCCESS);
    EXPECT_EQ(f.ffi->security_ctx.time(), 0x1'0000'0001ull);
    ASSERT_EQ(qel_set_timestamp(f.ffi, 0), QEL_SUCCESS);
    uint64_t now = (uint64_t) std::time(nullptr);
    EXPECT_GE(f.ffi->security_ctx.time() + 5, now);
    EXPECT_LE(f.ffi->security_ctx.time(), now + 5);
}

TEST(FfiBuffers, ClearWipesWithoutFreeing)
{
    char *buf = static_cast<char *>(std::malloc(10));
    ASSERT_NE(buf, nullptr);
    std::memcpy(buf, "0123456789", 10);
    qel_buffer_clear(buf, 4);
    EXPECT_TRUE(qel_test::all_zero(buf, 4));
    EXPECT_EQ(std::string(buf + 4, 6), "456789");
    qel_buffer_clear(buf, 0);
    EXPECT_EQ(std::string(buf + 4, 6), "456789");
    qel_buffer_clear(nullptr, 10);
    qel_buffer_destroy(buf);
    qel_buffer_destroy(nullptr);
}

TEST(FfiGuard, AllocationFailuresDuringCreation)
{
    // Fails the first, second, ... allocation of creation until one run needs no more: each
    // failure is a result code with one report line, the out-parameter untouched and nothing
    // leaked (the sanitizer build checks that).
    bool saw_bad_alloc = false;
    int  runs = 0;
    for (long n = 1; n < 100000; n++) {
        qel_ffi_t   sentinel = reinterpret_cast<qel_ffi_t>(&saw_bad_alloc);
        qel_ffi_t   ffi = sentinel;
        qel_result_t res = QEL_SUCCESS;
        std::string  out = qel_test::logged([&] {
            fail_countdown = n;
            res = qel_ffi_create(&ffi, "GPG", "KBX");
            fail_countdown = 0;
        });
        if (res == QEL_SUCCESS) {
            ASSERT_NE(ffi, sentinel);
            qel_ffi_destroy(ffi);
            break;
        }
        runs++;
        SCOPED_TRACE(n);
        EXPECT_EQ(ffi, sentinel);
        // A failure inside the backend may come back under its own code; an allocation failure
        // reaching the guard is out of memory.
        const char *what = res == QEL_ERROR_OUT_OF_MEMORY ? "bad_alloc" : "qel_exception";
        char        want[256];
        std::snprintf(want, sizeof(want), "[qel_ffi_create()] Error 0x%08X (%s): %s\n",
                      (unsigned) res, qel_result_to_string(res), what);
        // The backend may write diagnostics of its own first; the guard's line comes last.
        ASSERT_GE(out.size(), std::strlen(want)) << out;
        EXPECT_EQ(out.substr(out.size() - std::strlen(want)), want) << out;
        saw_bad_alloc = saw_bad_alloc || res == QEL_ERROR_OUT_OF_MEMORY;
    }
    EXPECT_GT(runs, 0);
    EXPECT_TRUE(saw_bad_alloc);
}

TEST(FfiGuard, FirstAllocationFailureReportsBadAlloc)
{
    qel_ffi_t    ffi = nullptr;
    qel_result_t res = QEL_SUCCESS;
    std::string  out = qel_test::logged([&] {
        fail_countdown = 1;
        res = qel_ffi_create(&ffi, "G10", "G10");
        fail_countdown = 0;
    });
    EXPECT_EQ(res, QEL_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(ffi, nullptr);
    EXPECT_EQ(out, "[qel_ffi_create()] Error 0x10000005 (Out of memory): bad_alloc\n");
}

TEST(FfiCore, NullArgumentsAndBadNames)
{
    qel_ffi_t ffi = nullptr;
    ASSERT_EQ(qel_ffi_create(&ffi, "GPG", "GPG"), QEL_SUCCESS);
    char *pass = nullptr;
    struct Case {
        const char * call;
        qel_result_t got;
        qel_result_t want;
    } cases[] = {
        {"create(null out)", qel_ffi_create(nullptr, "GPG", "GPG"), QEL_ERROR_NULL_POINTER},
        {"create(null pub)", qel_ffi_create(&ffi, nullptr, "GPG"), QEL_ERROR_NULL_POINTER},
        {"create(null sec)", qel_ffi_create(&ffi, "GPG", nullptr), QEL_ERROR_NULL_POINTER},
        {"create(bad pub)", qel_ffi_create(&ffi, "gpg", "GPG"), QEL_ERROR_BAD_PARAMETERS},
        {"create(bad sec)", qel_ffi_create(&ffi, "GPG", "kbx"), QEL_ERROR_BAD_PARAMETERS},
        {"destroy(null)", qel_ffi_destroy(nullptr), QEL_SUCCESS},
        {"set_log_fd(null)", qel_ffi_set_log_fd(nullptr, 2), QEL_ERROR_NULL_POINTER},
        {"set_key_provider(null)", qel_ffi_set_key_provider(nullptr, nullptr, nullptr),
         QEL_ERROR_NULL_POINTER},
        {"set_pass_provider(null)", qel_ffi_set_pass_provider(nullptr, nullptr, nullptr),
         QEL_ERROR_NULL_POINTER},
        {"set_key_provider(null cb)", qel_ffi_set_key_provider(ffi, nullptr, nullptr),
         QEL_SUCCESS},
        {"set_pass_provider(null cb)", qel_ffi_set_pass_provider(ffi, nullptr, nullptr),
         QEL_SUCCESS},
        {"request_password(null ffi)", qel_request_password(nullptr, nullptr, "x", &pass),
         QEL_ERROR_NULL_POINTER},
        {"request_password(null out)", qel_request_password(ffi, nullptr, "x", nullptr),
         QEL_ERROR_NULL_POINTER},
        {"request_password(no cb)", qel_request_password(ffi, nullptr, "x", &pass),
         QEL_ERROR_NULL_POINTER},
        {"set_timestamp(null)", qel_set_timestamp(nullptr, 1), QEL_ERROR_NULL_POINTER},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.call;
    }
    EXPECT_EQ(pass, nullptr);
    qel_buffer_destroy(nullptr);
    qel_buffer_clear(nullptr, 10);
    EXPECT_EQ(qel_ffi_destroy(ffi), QEL_SUCCESS);
}
