/*
 * Generates signed test keys, joins them into keyrings and runs code in a forked child. make_key
 * builds a primary key with its user IDs and bound subkeys; flooded_key starts from such a key and
 * adds foreign certifications. serialize turns one key into packets, and keyring joins the output
 * for several.
 */
#include "support/keyring_gen_k4.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "packets/stream-common.h"
#include "support/key_fixtures_k1.h"

namespace k4_gen {

std::string
uid_of(size_t i)
{
    return "Key " + std::to_string(i) + " <key-" + std::to_string(i) + "@example.org>";
}

GenKey
make_key(qel::SecurityContext &          ctx,
         size_t                          i,
         uint32_t                        created,
         size_t                          subkeys,
         const std::vector<std::string> &more_uids)
{
    GenKey gen;
    gen.uid = uid_of(i);
    // The index i goes into the user ID alone; the key material does not depend on it.
    k1_fixture::KeyPair      primary = k1_fixture::make_key(ctx, false, created);
    std::vector<std::string> uids = {gen.uid};
    uids.insert(uids.end(), more_uids.begin(), more_uids.end());
    gen.tkey = k1_fixture::make_xfer(ctx, primary, uids, created);
    gen.fp = primary.fp;
    for (size_t n = 0; n < subkeys; n++) {
        k1_fixture::KeyPair sub = k1_fixture::make_key(ctx, true, created);
        k1_fixture::SigSpec spec;
        spec.created = created;
        // OpenPGP wants the binding of a signing subkey to include a signature by the subkey
        // itself, so the subkey pair is handed to sign_binding along with the primary.
        spec.key_flags = PGP_KF_SIGN;
        pgp_transferable_subkey_t tsub;
        tsub.subkey = pgp_key_pkt_t(sub.pub);
        tsub.signatures.push_back(
          k1_fixture::sign_binding(ctx, primary, primary.pub, sub, spec, true));
        // The subkey and its fingerprint are added in the same pass, so both lists grow in the
        // same order.
        gen.tkey.subkeys.push_back(std::move(tsub));
        gen.subfps.push_back(sub.fp);
    }
    return gen;
}

bytes
serialize(const pgp_transferable_key_t &tkey)
{
    qel::MemoryDest dst;
    // The copy keeps the const argument out of the write.
    pgp_key_pkt_t   key(tkey.key);
    key.write(dst.dst());
    for (const auto &sig : tkey.signatures) {
        sig.write(dst.dst());
    }
    for (const auto &uid : tkey.userids) {
        uid.uid.write(dst.dst());
        for (const auto &sig : uid.signatures) {
            sig.write(dst.dst());
        }
    }
    for (const auto &sub : tkey.subkeys) {
        pgp_key_pkt_t subkey(sub.subkey);
        subkey.write(dst.dst());
        for (const auto &sig : sub.signatures) {
            sig.write(dst.dst());
        }
    }
    return dst.to_vector();
}

bytes
keyring(const std::vector<GenKey> &keys)
{
    // No separator is needed, since each primary key packet starts the next key. An empty list
    // gives empty output.
    bytes out;
    for (const auto &key : keys) {
        bytes one = serialize(key.tkey);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

GenKey
flooded_key(qel::SecurityContext &ctx, size_t i, size_t count, uint32_t created)
{
    GenKey gen = make_key(ctx, i, created);
    // A reference into gen, so the certifications land behind the signatures that make_key left
    // there.
    auto & sigs = gen.tkey.userids.at(0).signatures;
    sigs.reserve(sigs.size() + count);
    // A signer of its own for every certification, a throw-away key that is never published.
    for (size_t n = 0; n < count; n++) {
        k1_fixture::KeyPair signer = k1_fixture::make_key(ctx, false, created);
        k1_fixture::SigSpec spec;
        // Times run from created + 1 to created + 1000 and then repeat: n = 999 gives + 1000, n =
        // 1000 gives + 1 again.
        spec.created = created + 1 + static_cast<uint32_t>(n % 1000);
        sigs.push_back(k1_fixture::sign_cert(ctx, signer, gen.tkey.key, gen.tkey.userids[0].uid,
                                             spec, PGP_CERT_GENERIC));
    }
    return gen;
}

// The body works on the child's copy of memory, so its result reaches the caller through the exit
// code alone, of which the system keeps the low eight bits: 256 arrives as 0. A result of -1 means
// that fork or waitpid failed.
int
in_child(const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (!pid) {
        int code = 99;
        try {
            code = body();
        } catch (const std::exception &) {
            code = 98;
        }
        // No exit handlers: the child must not run the parent's cleanup (temporary homes).
        _exit(code);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    if (WIFSIGNALED(status)) {
        // An abort, signal 6, gives 134. A body that itself returns 134 looks the same.
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace k4_gen
