// What the message-reader fuzz targets read with: one fixed, unprotected secret key (an Ed25519
// primary key that signs, a Curve25519 subkey that decrypts; made once by gpg, so that the seed
// messages stay readable), a fixed password answered at most twice per read, and a sink that
// fails past 1 MiB, so that an input that inflates without end stops early (and the read must
// then fail).
#ifndef QEL_FUZZ_READER_FIXTURE_H
#define QEL_FUZZ_READER_FIXTURE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "keystore/qel_key_store.h"
#include "lib/key-provider.h"
#include "lib/key.h"
#include "lib/pass-provider.h"
#include "lib/sec_profile.h"
#include "packets/stream-common.h"
#include "packets/stream-ctx.h"
#include "packets/stream-parse.h"
#include "packets/stream-transferable.h"
#include "support/store_transferable.h"

namespace fuzz_reader {

// Key ID 2ECD2DCAF4593C64, fingerprint EC0AE72D8EF066B4E010DE122ECD2DCAF4593C64.
constexpr char KEY[] = R"(-----BEGIN PGP PRIVATE KEY BLOCK-----

lFgEayowgxYJKwYBBAHaRw8BAQdAZ0U3VLL0AZYlM0dyLr9whfsvfcprg1nPxH9F
VofvxfIAAQCHot8E83zM8E64+G08RVDsSi0dZqfXa2pVRxihHmfLkw/ltBtGdXp6
IFJlYWRlciA8ZnV6ekBxZWwudGVzdD6IkAQTFggAOBYhBOwK5y2O8Ga04BDeEi7N
Lcr0WTxkBQJrKjCDAhsDBQsJCAcCBhUKCQgLAgQWAgMBAh4BAheAAAoJEC7NLcr0
WTxksJ8BAPiXJO3OTi5SC/s0WiPTp/qUwwvp6ZebyH+JNPDYVqN5AP9+yYYrUh1W
DzHVeblZBP7BmIn0dsUQ3f2gF3k3ykC6BZxdBGsqMIMSCisGAQQBl1UBBQEBB0CR
XRg3f8JxuVsmIIgYOQVFgddwKwKtPNd/ZDE3eK6UPgMBCAcAAP9XU0xlDPaieAZa
NE2s0e+vmBFrN50B0pVpfrjSo1qzKBALiHgEGBYIACAWIQTsCuctjvBmtOAQ3hIu
zS3K9Fk8ZAUCayowgwIbDAAKCRAuzS3K9Fk8ZCinAQDUTPGEcvskSpuZP8j6IFiT
UtdFEFzdL5vcA91fk1EnyQEAm8j/ww1e0Nv9AR8/5fJt5F3ySufhWCQtbu6F8RQx
Ogo=
=Icci
-----END PGP PRIVATE KEY BLOCK-----
)";

constexpr char PASSWORD[] = "fuzz password";
constexpr size_t SINK_LIMIT = 1 << 20;
constexpr int    PASSWORD_ANSWERS = 2;

// The key in a public and a secret store, behind one provider; made once per process.
struct Keys {
    qel::SecurityContext ctx;
    qel::KeyStore        pubs{"", ctx};
    qel::KeyStore        secs{"", ctx};
    qel::KeyProvider     pub_provider{qel_key_provider_store, &pubs};
    qel::KeyProvider     sec_provider{qel_key_provider_store, &secs};
    qel::KeyProvider *   chain[3] = {&pub_provider, &sec_provider, nullptr};
    qel::KeyProvider     provider{qel_key_provider_chained, chain};

    Keys()
    {
        pgp_source_t src{};
        if (init_mem_src(&src, KEY, std::strlen(KEY), false)) {
            std::abort();
        }
        pgp_key_sequence_t seq;
        qel_result_t       ret = process_pgp_keys(src, seq, false);
        src.close();
        if (ret || seq.keys.size() != 1 || !key_fixtures::add_transferable(pubs, seq.keys[0], true) ||
            !key_fixtures::add_transferable(secs, seq.keys[0], false)) {
            std::abort();
        }
    }
};

inline Keys &
keys()
{
    static Keys *k = new Keys();
    return *k;
}

// The state of one read, reached through the handler's `param`.
struct Read {
    pgp_dest_t sink;
    bool       sink_made = false;
    int        answers = 0;
};

inline bool
answer_password(const pgp_password_ctx_t *ctx, char *password, size_t size, void *userdata)
{
    auto &read = *static_cast<Read *>(userdata);
    if (read.answers >= PASSWORD_ANSWERS || sizeof(PASSWORD) > size) {
        return false;
    }
    read.answers++;
    std::memcpy(password, PASSWORD, sizeof(PASSWORD));
    return true;
}

inline qel_result_t
sink_write(pgp_dest_t *dst, const void *buf, size_t len)
{
    // bytes_written counts what came before this write.
    return dst->bytes_written + len > SINK_LIMIT ? QEL_ERROR_FILE_WRITE : QEL_SUCCESS;
}

inline bool
dest_provider(pgp_parse_handler_t *handler, pgp_dest_t **dst, bool *closedst,
              const pgp_literal_hdr_t *hdr)
{
    auto &read = *static_cast<Read *>(handler->param);
    if (read.sink_made) {
        return false;
    }
    init_null_dest(&read.sink);
    read.sink.write_fn = sink_write;
    read.sink_made = true;
    *dst = &read.sink;
    *closedst = true;
    return true;
}

// Reads `data` with the key and the password; an exception out of the reader is a fault.
inline qel_result_t
read_message(const uint8_t *data, size_t size)
{
    Keys &                  k = keys();
    Read                    read;
    pgp_password_provider_t passwords(answer_password, &read);
    qel_ctx_t               ctx;
    ctx.ctx = &k.ctx;
    pgp_parse_handler_t handler;
    handler.password_provider = &passwords;
    handler.key_provider = &k.provider;
    handler.dest_provider = dest_provider;
    handler.ctx = &ctx;
    handler.param = &read;
    pgp_source_t src{};
    if (init_mem_src(&src, data, size, false)) {
        return QEL_ERROR_OUT_OF_MEMORY;
    }
    qel_result_t ret = QEL_ERROR_UNKNOWN;
    try {
        ret = process_pgp_source(&handler, src);
    } catch (...) {
        std::abort();
    }
    src.close();
    // A read whose sink failed cannot have succeeded.
    if (!ret && read.sink_made && read.sink.write_error) {
        std::abort();
    }
    return ret;
}

} // namespace fuzz_reader

#endif
