// What the signing layer writes, checked by the peers: gpg --verify and sq verify accept the
// detached, attached (one-pass packets around a literal packet) and cleartext signatures of
// one and three gpg-made keys with mixed hashes, over binary data and over text with long lines
// and blanks or CR at the 4096-byte cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "lib/key.h"
#include "packets/stream-write-signed.h"
#include "packets/stream_write_signed_util.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/key_io.h"
#include "support/test_util.h"

using namespace signed_test;
using qel_test::GnupgHome;
using qel_test::TempDir;
using qel_test::to_bytes;

namespace {

// Attached is the mode with neither flag set: the test derives ctx.detached and ctx.clearsign by
// comparing against the other two values.
enum class Mode { Detached, Attached, Cleartext };

const char *
mode_name(Mode mode)
{
    switch (mode) {
    case Mode::Detached:
        return "detached";
    case Mode::Attached:
        return "attached";
    default:
        return "cleartext";
    }
}

// A literal data packet ('b', no name, time 0) holding `data`, with a five-octet length.
bytes
literal_packet(const bytes &data)
{
    // Six octets come before the data: the format, a zero name length and four zero octets of
    // time.
    bytes body = {'b', 0, 0, 0, 0, 0};
    body.insert(body.end(), data.begin(), data.end());
    // 0xCB is a new-format header for packet type 11 (0xC0 + 11), and 0xFF announces a four-octet
    // big-endian length. Ten data bytes give a body of 16, so the packet starts CB FF 00 00 00 10
    // and is 22 bytes long. This length form holds for small bodies too, so no size needs a case
    // of its own.
    bytes pkt = {0xCB, 0xFF};
    auto  len = qel_test::be32(body.size());
    pkt.insert(pkt.end(), len.begin(), len.end());
    pkt.insert(pkt.end(), body.begin(), body.end());
    return pkt;
}

std::string
rep(char ch, size_t count)
{
    return std::string(count, ch);
}

size_t
count_of(const std::string &text, const std::string &part)
{
    size_t count = 0;
    // The search resumes one character after the last hit, so overlapping matches count as well.
    // The status prefixes counted here cannot overlap themselves.
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        count++;
    }
    return count;
}

// Key generation is slow, so one gpg home and its three keys serve the whole suite. fprs_, tkeys_
// and certs_ run in parallel: index i means the same key in all three, and the tests use it to
// pick keys, certificate files and fingerprints.
class SignedGpg : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        // Without gpg, home_ stays null, which is what SetUp looks at to skip the tests.
        if (!qel_test::have_gpg()) {
            return;
        }
        home_ = new GnupgHome();
        // This order fixes the indexes the tests use: 0 is ed25519, 1 is rsa2048 and 2 is
        // nistp256.
        for (auto algo : {"ed25519", "rsa2048", "nistp256"}) {
            std::string uid = std::string("Signer ") + algo + " <" + algo + "@example.org>";
            std::string fpr = home_->gen_key(uid, algo, "sign");
            fprs_.push_back(fpr);
            // The secret part is exported for our signer, the public part below as the certificate
            // that sq is given.
            tkeys_.push_back(qel_test::read_tkey(qel_test::export_sec(*home_, fpr)));
            certs_.push_back(qel_test::export_pub(*home_, fpr));
        }
    }
    static void TearDownTestSuite()
    {
        delete home_;
        home_ = nullptr;
    }
    void SetUp() override
    {
        if (!home_) {
            // A skip raised in SetUp also keeps the test body from running, so the bodies use
            // home_ without checking it.
            GTEST_SKIP() << "gpg is not installed";
        }
    }

    static GnupgHome *                          home_;
    static std::vector<std::string>             fprs_;
    static std::vector<pgp_transferable_key_t>  tkeys_;
    static std::vector<bytes>                   certs_;
};

GnupgHome *                         SignedGpg::home_ = nullptr;
std::vector<std::string>            SignedGpg::fprs_;
std::vector<pgp_transferable_key_t> SignedGpg::tkeys_;
std::vector<bytes>                  SignedGpg::certs_;

} // namespace

TEST_F(SignedGpg, PeersVerifyWhatWeSign)
{
    // keys holds indexes into the fixture's vectors, and halgs[i] is the hash used by the signer
    // keys[i], so both must have the same length.
    struct Signers {
        const char *                name;
        std::vector<size_t>         keys;
        std::vector<pgp_hash_alg_t> halgs;
    };
    const std::vector<Signers> signer_sets = {
      {"one signer", {0}, {PGP_HASH_SHA256}},
      {"three signers, mixed hashes", {0, 1, 2}, {PGP_HASH_SHA256, PGP_HASH_SHA512, PGP_HASH_SHA384}},
    };
    // Positions count from the start of a line. The a's and their LF fill exactly 4096 bytes; the
    // b's leave ten blanks running from 4091 to 4100; the c's put CR at 4096 and LF after it; the
    // d's put blank, tab, tab at 4094 to 4096 and CR just past them. The e's span more than two
    // cuts. The 5000 blanks after the f's are followed by a g, so they are not trailing and must
    // stay in the signed text.
    const std::string long_text =
      rep('a', 4095) + "\n" + "-----BEGIN PGP SIGNATURE-----\n" + rep('b', 4090) + rep(' ', 10) +
      "\n" + "From the cut\n" + rep('c', 4095) + "\r\n" + "-dash\n" + rep('d', 4093) + " \t\t\r\n" +
      rep('e', 10000) + "   \n" + rep('f', 4000) + rep(' ', 5000) + "g \n" + "last line, no end";
    struct Data {
        const char *name;
        bytes       data;
        // Cleartext signing is left out where this is false.
        bool        text;
        bool        sq; // sq reads the same text as gpg
    };
    // Three texts in three modes plus binary data in two make 11 rounds for a signer set, 22 in
    // all. sq sits out the three rounds of the two-CR text in both sets, which leaves it 16.
    const std::vector<Data> datas = {
      {"short text", to_bytes("Signed by qel.\n-dash\nFrom here\n"), true, true},
      {"long lines", to_bytes(long_text), true, true},
      // A CR that is not part of the line end is a trailing blank to gpg (and to us), text to
      // sq: the peers part ways here.
      {"blanks and two CRs across the cut", to_bytes(rep('d', 4093) + " \t\r\r\n-x\n"), true, false},
      {"binary", qel_test::pseudo_random(70000, 3), false, true},
    };

    TempDir     dir;
    for (size_t i = 0; i < certs_.size(); i++) {
        // The files are named by key index, so that the sq arguments can be built from set.keys.
        qel_test::write_file(dir.file("cert" + std::to_string(i)), certs_[i]);
    }
    for (const auto &set : signer_sets) {
        for (const auto &d : datas) {
            for (Mode mode : {Mode::Detached, Mode::Attached, Mode::Cleartext}) {
                if (mode == Mode::Cleartext && !d.text) {
                    continue;
                }
                SCOPED_TRACE(std::string(set.name) + ", " + d.name + ", " + mode_name(mode));
                // gpg's keys are protected with its passphrase.
                std::string             password = home_->passphrase;
                pgp_password_provider_t prov(qel_test::password_of, &password);
                qel::SecurityContext    secctx;
                std::vector<qel::Key>   keys;
                // ctx.signers keeps pointers to the elements of this vector. Without the reserve,
                // a later emplace_back could reallocate and leave the earlier pointers dangling.
                keys.reserve(set.keys.size());
                qel_ctx_t ctx;
                ctx.ctx = &secctx;
                ctx.pass_provider = &prov;
                // The two flags are exclusive here: at most one of them is true in a round.
                ctx.detached = mode == Mode::Detached;
                ctx.clearsign = mode == Mode::Cleartext;
                for (size_t i = 0; i < set.keys.size(); i++) {
                    keys.emplace_back(tkeys_[set.keys[i]]);
                    // The key must start out locked, or the round would not show that signing gets
                    // the passphrase through the provider.
                    ASSERT_TRUE(keys.back().is_locked());
                    ctx.signers.push_back({&keys.back(), set.halgs[i], 0, 0});
                }
                SignedLayer sl;
                ASSERT_EQ(sl.init(ctx), QEL_SUCCESS);
                switch (mode) {
                case Mode::Detached:
                    sl.feed(d.data, false);
                    break;
                case Mode::Attached: {
                    // The literal layer's part, by hand: the hashes see the data only.
                    signed_dst_update(sl.layer, d.data.data(), d.data.size());
                    bytes lit = literal_packet(d.data);
                    // The packet goes to the layer whole, after the hashes were given the bare
                    // data. Hashing the packet's own header and prefix octets as well would make
                    // signatures that do not match the literal data the peers hash.
                    dst_write(&sl.layer, lit.data(), lit.size());
                    break;
                }
                case Mode::Cleartext:
                    sl.feed(d.data, true, 1000, true);
                    break;
                }
                // The signatures can only be completed once all data is in, so the output is taken
                // after finish.
                ASSERT_EQ(sl.finish(), QEL_SUCCESS);
                bytes out = sl.output();
                for (const auto &key : keys) {
                    // Signing had to unlock the key; it must not leave it unlocked for whoever
                    // uses it next.
                    EXPECT_TRUE(key.is_locked());
                }
                std::string datafile = dir.file("data");
                std::string msgfile = dir.file("msg");
                qel_test::write_file(datafile, d.data);
                qel_test::write_file(msgfile, out);

                // The status lines go to standard output, where they can be counted apart from the
                // human-readable messages on standard error.
                std::vector<std::string> gpgargs = {"--status-fd", "1", "--verify", msgfile};
                // sq is told how many good signatures to demand, so with three signers two good
                // ones are not enough.
                std::vector<std::string> sqargs = {
                  "sq", "verify", "--signatures", std::to_string(set.keys.size())};
                for (size_t idx : set.keys) {
                    sqargs.push_back("--signer-cert");
                    sqargs.push_back(dir.file("cert" + std::to_string(idx)));
                }
                if (mode == Mode::Detached) {
                    // Both tools take the signature file first and the signed data second.
                    gpgargs.push_back(datafile);
                    sqargs.push_back("--detached");
                    sqargs.push_back(msgfile);
                    sqargs.push_back(datafile);
                } else {
                    sqargs.push_back("--output");
                    sqargs.push_back(dir.file("sq-out"));
                    sqargs.push_back(msgfile);
                }

                auto gpg = home_->gpg(gpgargs);
                EXPECT_EQ(gpg.status, 0) << gpg.err << gpg.text();
                // The count catches a missing or surplus signature; the loop below then ties the
                // results to the expected keys, as the count alone could not say who signed.
                EXPECT_EQ(count_of(gpg.text(), "[GNUPG:] VALIDSIG "), set.keys.size())
                  << gpg.text();
                EXPECT_EQ(count_of(gpg.text(), "[GNUPG:] BADSIG "), 0u);
                for (size_t idx : set.keys) {
                    EXPECT_NE(gpg.text().find("[GNUPG:] VALIDSIG " + fprs_[idx]), std::string::npos)
                      << gpg.text();
                }

                if (!d.sq) {
                    continue;
                }
                // A fresh, empty home keeps certificates and settings of the user running the
                // tests out of the result, so sq has to rely on the --signer-cert files.
                TempDir sqhome;
                auto    sq = qel_test::run(sqargs, {}, {"HOME=" + sqhome.path()});
                EXPECT_EQ(sq.status, 0) << sq.err;
                EXPECT_EQ(count_of(sq.err, "Good signature"), set.keys.size()) << sq.err;
                // Only the attached form must give the data back byte for byte. The cleartext form
                // does not cover blanks at line ends, so its output is not compared.
                if (mode == Mode::Attached) {
                    EXPECT_EQ(qel_test::read_file(dir.file("sq-out")), d.data);
                }
                // A file left behind could be taken for the output of a later round. In detached
                // rounds there is nothing to remove, and the result of the call is ignored.
                std::remove(dir.file("sq-out").c_str());
            }
        }
    }
}

// The test above drives the signing layer by itself; here qel_sign_src builds the whole message,
// with armor and compression where the case asks for them. All three keys sign in each round.
TEST_F(SignedGpg, PeersVerifyWhatTheWriterEntrySigns)
{
    enum Form { ATTACHED, DETACHED, CLEARTEXT };
    struct Case {
        const char *name;
        Form        form;
        bool        armor;
        // As the case names show, 1 is ZIP, 2 is ZLIB and 3 is BZip2. Level 0 means no compression
        // layer even when an algorithm is set.
        int         zalg, zlevel;
    };
    const std::vector<Case> cases = {
      {"attached", ATTACHED, false, 0, 0},
      {"attached, armored, ZLIB", ATTACHED, true, 2, 6},
      {"attached, BZip2", ATTACHED, false, 3, 9},
      {"attached, ZIP level 0 (no compression layer)", ATTACHED, true, 1, 0},
      {"detached", DETACHED, false, 0, 0},
      {"detached, armored", DETACHED, true, 0, 0},
      {"cleartext", CLEARTEXT, true, 0, 0},
    };
    // The names matter: the loop below picks the cleartext inputs by them. In the text, the u's
    // and three blanks fill 4096 bytes, so the LF is the first byte past them.
    std::vector<std::pair<std::string, bytes>> datas = {
      {"empty", {}},
      {"one byte", {'x'}},
      {"8193 bytes", qel_test::pseudo_random(8193, 5)},
      {"32768 bytes", qel_test::pseudo_random(32768, 6)},
      {"text with long lines",
       to_bytes(rep('t', 4095) + "\n-----BEGIN PGP SIGNATURE-----\n" + rep('u', 4093) + "   \n" +
                rep('v', 10000) + "\t\n")},
    };
    // Matched to tkeys_ by index: SHA-512 for ed25519, SHA-256 for the other two, so two signers
    // share a hash and one differs.
    const std::vector<pgp_hash_alg_t> halgs = {PGP_HASH_SHA512, PGP_HASH_SHA256, PGP_HASH_SHA256};

    TempDir dir;
    for (size_t i = 0; i < certs_.size(); i++) {
        qel_test::write_file(dir.file("cert" + std::to_string(i)), certs_[i]);
    }
    for (const auto &c : cases) {
        for (const auto &d : datas) {
            // Random bytes are no text, so cleartext runs with two inputs only. Six other cases
            // with five inputs make 30 rounds, 32 with these two.
            if (c.form == CLEARTEXT && d.first.find("text") == std::string::npos &&
                d.first != "empty") {
                continue;
            }
            SCOPED_TRACE(std::string(c.name) + ", " + d.first);
            std::string             password = home_->passphrase;
            pgp_password_provider_t prov(qel_test::password_of, &password);
            qel::SecurityContext    secctx;
            std::vector<qel::Key>   keys;
            // The signers point into keys here too, so it must not reallocate while it is filled.
            keys.reserve(tkeys_.size());
            qel_ctx_t ctx;
            ctx.ctx = &secctx;
            ctx.pass_provider = &prov;
            ctx.detached = c.form == DETACHED;
            ctx.clearsign = c.form == CLEARTEXT;
            ctx.armor = c.armor;
            ctx.zalg = c.zalg;
            ctx.zlevel = c.zlevel;
            ctx.filename = "signed.bin";
            for (size_t i = 0; i < tkeys_.size(); i++) {
                keys.emplace_back(tkeys_[i]);
                ctx.signers.push_back({&keys.back(), halgs[i], 0, 0});
            }
            qel::MemorySource src(d.second);
            qel::MemoryDest   out;
            ASSERT_EQ(qel_sign_src(ctx, src.src(), out.dst()), QEL_SUCCESS);
            // Flushed before to_vector reads the result, so that no written bytes are still
            // waiting in the destination.
            dst_flush(&out.dst());
            for (const auto &key : keys) {
                EXPECT_TRUE(key.is_locked());
            }
            std::string datafile = dir.file("data");
            std::string msgfile = dir.file("msg");
            qel_test::write_file(datafile, d.second);
            qel_test::write_file(msgfile, out.to_vector());

            std::vector<std::string> gpgargs = {"--status-fd", "1"};
            std::vector<std::string> sqargs = {
              "sq", "verify", "--signatures", std::to_string(keys.size())};
            for (size_t i = 0; i < keys.size(); i++) {
                sqargs.push_back("--signer-cert");
                sqargs.push_back(dir.file("cert" + std::to_string(i)));
            }
            if (c.form == DETACHED) {
                gpgargs.insert(gpgargs.end(), {"--verify", msgfile, datafile});
                sqargs.insert(sqargs.end(), {"--detached", msgfile, datafile});
            } else {
                // gpg tells the signatures and hands out what they cover.
                gpgargs.insert(gpgargs.end(), {"--output", dir.file("gpg-out"), "--decrypt", msgfile});
                sqargs.insert(sqargs.end(), {"--output", dir.file("sq-out"), msgfile});
            }
            auto gpg = home_->gpg(gpgargs);
            EXPECT_EQ(gpg.status, 0) << gpg.err << gpg.text();
            EXPECT_EQ(count_of(gpg.text(), "[GNUPG:] VALIDSIG "), keys.size()) << gpg.text();
            for (const auto &fpr : fprs_) {
                EXPECT_NE(gpg.text().find("[GNUPG:] VALIDSIG " + fpr), std::string::npos);
            }
            TempDir sqhome;
            auto    sq = qel_test::run(sqargs, {}, {"HOME=" + sqhome.path()});
            EXPECT_EQ(sq.status, 0) << sq.err;
            EXPECT_EQ(count_of(sq.err, "Good signature"), keys.size()) << sq.err;
            // For the compressed cases this also shows that both peers unpack the data unchanged.
            // Detached rounds write no output file.
            if (c.form == ATTACHED) {
                EXPECT_EQ(qel_test::read_file(dir.file("gpg-out")), d.second);
                EXPECT_EQ(qel_test::read_file(dir.file("sq-out")), d.second);
            }
            // Both names are reused by the next round, which must find neither file in place.
            std::remove(dir.file("gpg-out").c_str());
            std::remove(dir.file("sq-out").c_str());
        }
    }
}
