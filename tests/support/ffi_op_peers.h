// Helpers of the C-interface tests of the encryption and signing operations: a library object
// with keys loaded, inputs and outputs, key handles, and a GnuPG home holding the peers' keys
// (RSA, Ed25519 with Cv25519, NIST P-256) that gpg made once per program; and gpg's answers to
// decrypting, verifying and listing what the operations wrote.
#ifndef QEL_TESTS_SUPPORT_FFI_OP_PEERS_H
#define QEL_TESTS_SUPPORT_FFI_OP_PEERS_H

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qel/qel.h"
#include "support/ffi_object.h"
#include "support/file_checks.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"

namespace ffi_op_test {

using qel_test::bytes;
using qel_test::GnupgHome;

// The shared library object; keys are loaded from gpg's exports.
struct Ffi : qel_test::FfiObject {
    // Public and secret keys of a secret-key export; public keys only with `flags` 1.
    void load(const bytes &data, uint32_t flags = QEL_LOAD_SAVE_PUBLIC_KEYS | QEL_LOAD_SAVE_SECRET_KEYS)
    {
        load_ok(data, flags);
    }
};

// A located key (null when not found).
struct Handle {
    qel_key_handle_t h = nullptr;
    Handle(qel_ffi_t ffi, const std::string &fpr)
    {
        EXPECT_EQ(qel_locate_key(ffi, "fingerprint", fpr.c_str(), &h), QEL_SUCCESS);
        EXPECT_NE(h, nullptr) << fpr;
    }
    ~Handle() { qel_key_handle_destroy(h); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    operator qel_key_handle_t() const { return h; }
};

struct Input {
    qel_input_t in = nullptr;
    explicit Input(const bytes &data)
    {
        EXPECT_EQ(qel_input_from_memory(&in, data.data(), data.size(), true), QEL_SUCCESS);
    }
    explicit Input(const std::string &text) : Input(bytes(text.begin(), text.end())) {}
    ~Input() { qel_input_destroy(in); }
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    operator qel_input_t() const { return in; }
};

// A memory output (or a file output with a path); destroy() keeps or discards by the keep flag.
struct Output {
    qel_output_t out = nullptr;
    Output() { EXPECT_EQ(qel_output_to_memory(&out, 0), QEL_SUCCESS); }
    explicit Output(const std::string &path)
    {
        EXPECT_EQ(qel_output_to_path(&out, path.c_str()), QEL_SUCCESS);
    }
    ~Output() { destroy(); }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    operator qel_output_t() const { return out; }
    void destroy()
    {
        qel_output_destroy(out);
        out = nullptr;
    }
    bytes data() const
    {
        uint8_t *buf = nullptr;
        size_t   len = 0;
        EXPECT_EQ(qel_output_memory_get_buf(out, &buf, &len, false), QEL_SUCCESS);
        return buf ? bytes(buf, buf + len) : bytes();
    }
};

// The keys gpg made: primary keys sign, their subkeys encrypt. Unprotected.
struct PeerKey {
    std::string name; // "rsa", "ed25519", "nistp256"
    std::string fpr;  // primary key
    std::string sub;  // encryption subkey
    bytes       exported; // gpg --export-secret-keys
};

struct Peers {
    GnupgHome            home;
    std::vector<PeerKey> keys;

    Peers()
    {
        struct Spec {
            const char *name, *primary, *subkey, *uid;
        } specs[] = {
          {"rsa", "rsa2048", "rsa2048", "Rsa Peer <rsa@peer.test>"},
          {"ed25519", "ed25519", "cv25519", "Ed Peer <ed@peer.test>"},
          {"nistp256", "nistp256", "nistp256", "Nist Peer <nist@peer.test>"},
        };
        for (const auto &s : specs) {
            PeerKey                        k;
            std::vector<qel_test::Packet> pkts;
            k.name = s.name;
            qel_test::make_sign_and_encrypt_keys(home, s.uid, s.primary, s.subkey, k.fpr, pkts);
            auto fps = home.fingerprints(k.fpr);
            EXPECT_EQ(fps.size(), 2u) << s.name;
            if (fps.size() == 2) {
                k.sub = fps[1];
            }
            k.exported = home.gpg_ok({"--export-secret-keys", k.fpr});
            keys.push_back(k);
        }
        // Message passwords of the tests.
        home.passphrase = "password";
    }

    const PeerKey &key(const std::string &name) const
    {
        for (const auto &k : keys) {
            if (k.name == name) {
                return k;
            }
        }
        ADD_FAILURE() << "no peer key " << name;
        return keys.front();
    }
    bool ready() const
    {
        if (keys.size() != 3) {
            return false;
        }
        for (const auto &k : keys) {
            if (k.fpr.empty() || k.sub.empty() || k.exported.empty()) {
                return false;
            }
        }
        return true;
    }
    // Every peer key, public and secret.
    void load_all(Ffi &ffi) const
    {
        for (const auto &k : keys) {
            ffi.load(k.exported);
        }
    }
};

// What gpg made of a message: its exit status, the plain data and the status lines.
struct GpgResult {
    int         status = -1;
    bytes       plain;
    std::string statuses;
    std::string err;
};

inline std::string
message_file(const GnupgHome &home, const bytes &msg)
{
    static int  n = 0;
    std::string path = home.file("msg-" + std::to_string(++n));
    qel_test::write_file(path, msg);
    return path;
}

// gpg ARGS... with the status lines on standard output and the plain data into a file.
inline GpgResult
gpg_status(const GnupgHome &home, std::vector<std::string> args)
{
    static int  n = 0;
    std::string out = home.file("plain-" + std::to_string(++n));
    args.insert(args.begin(), {"--status-fd", "1", "-o", out});
    qel_test::RunResult r = home.gpg(args);
    GpgResult           g;
    g.status = r.status;
    g.statuses = r.text();
    g.err = r.err;
    if (qel_test::exists(out)) {
        g.plain = qel_test::read_file(out);
        std::remove(out.c_str());
    }
    return g;
}

inline GpgResult
gpg_decrypt(const GnupgHome &home, const bytes &msg)
{
    return gpg_status(home, {"--decrypt", message_file(home, msg)});
}

// The fields after "[GNUPG:] KEYWORD " of every status line with that keyword.
inline std::vector<std::vector<std::string>>
status_lines(const std::string &statuses, const std::string &keyword)
{
    std::vector<std::vector<std::string>> found;
    std::istringstream                    in(statuses);
    std::string                           line;
    const std::string                     prefix = "[GNUPG:] " + keyword + " ";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0 && line != "[GNUPG:] " + keyword) {
            continue;
        }
        std::istringstream       fields(line.size() > prefix.size() ? line.substr(prefix.size()) : "");
        std::vector<std::string> f;
        std::string              w;
        while (fields >> w) {
            f.push_back(w);
        }
        found.push_back(f);
    }
    return found;
}

// VALIDSIG of one signature: the signing key's fingerprint, creation, expiration and hash.
struct ValidSig {
    std::string fpr;
    uint64_t    created = 0;
    uint64_t    expires = 0;
    int         hash = 0;
    int         sigclass = 0;
};

inline std::vector<ValidSig>
valid_sigs(const std::string &statuses)
{
    std::vector<ValidSig> sigs;
    for (const auto &f : status_lines(statuses, "VALIDSIG")) {
        // fpr date timestamp expire version reserved pubkey-algo hash-algo class primary-fpr
        if (f.size() < 9) {
            ADD_FAILURE() << "short VALIDSIG line";
            continue;
        }
        ValidSig s;
        s.fpr = f[0];
        s.created = std::stoull(f[2]);
        s.expires = std::stoull(f[3]);
        s.hash = std::stoi(f[7]);
        s.sigclass = std::stoi(f[8], nullptr, 16);
        sigs.push_back(s);
    }
    return sigs;
}

} // namespace ffi_op_test

#endif
