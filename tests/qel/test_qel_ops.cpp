// The message program's file operations, run in process on a command-line object made as the
// program makes it, against GnuPG on the other side.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fficli.h"
#include "qel-ops.h"
#include "support/gnupg_home.h"
#include "support/gnupg_keys.h"
#include "support/test_util.h"
#include "support/text_checks.h"
#include "support/file_checks.h"

using namespace qel_test;

namespace {

// Points a descriptor at a file for a while; the old one comes back when this goes.
class FdSwap {
  public:
    FdSwap(int fd, const std::string &path, int flags) : fd_(fd)
    {
        std::fflush(nullptr);
        saved_ = dup(fd_);
        int f = open(path.c_str(), flags, 0600);
        dup2(f, fd_);
        close(f);
    }
    ~FdSwap() { restore(); }
    void restore()
    {
        if (saved_ >= 0) {
            std::fflush(nullptr);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
    }

  private:
    int fd_;
    int saved_ = -1;
};

struct Outcome {
    bool        ok = false;
    std::string out; // standard output
    std::string err; // standard error, where messages and (by default) results go
};

// The keys: an RSA and an Ed25519/Cv25519 pair that both sides hold, a stranger that only gpg
// holds, so that its signatures have no public key on our side, and a public key whose user ID
// holds control characters.
struct Peers {
    GnupgHome   gpg;
    TempDir     dir{"qel-ops-keys"};
    std::string rsa, ed, stranger, evil; // fingerprints
    std::string keyfile;
};

Peers *peers = nullptr;

std::string
keyid_of(const std::string &fpr)
{
    std::string id = fpr.substr(fpr.size() - 16);
    for (auto &c : id) {
        c = (char) std::tolower((unsigned char) c);
    }
    return id;
}

class QelOps : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        peers = new Peers();
        std::vector<Packet> packets;
        make_sign_and_encrypt_keys(peers->gpg, "Rsa User <rsa@example.org>", "rsa2048", "rsa2048",
                                   peers->rsa, packets);
        make_sign_and_encrypt_keys(peers->gpg, "Ed User <ed@example.org>", "ed25519", "cv25519",
                                   peers->ed, packets);
        make_sign_and_encrypt_keys(peers->gpg, "Stranger <stranger@example.org>", "ed25519",
                                   "cv25519", peers->stranger, packets);
        make_sign_and_encrypt_keys(peers->gpg, "Evil\x1b[31mRed\tTab <evil@example.org>",
                                   "ed25519", "cv25519", peers->evil, packets);
        peers->keyfile = peers->dir.file("keys.gpg");
        write_file(peers->keyfile, cat({export_sec(peers->gpg, peers->rsa),
                                        export_sec(peers->gpg, peers->ed),
                                        export_pub(peers->gpg, peers->evil)}));
    }

    // The home goes with the last test of the program, and its agent with it.
    static void TearDownTestSuite()
    {
        delete peers;
        peers = nullptr;
    }

    TempDir     work{"qel-ops"};
    std::string file(const std::string &name) const { return work.file(name); }

    // Runs `op` as `qel --keyfile KEYS ...` would, with what `set` adds to the settings and
    // `input` on standard input.
    Outcome run(const std::function<void(qel_cfg &)> &set, bool (*op)(cli_qel_t *),
                const std::string &input = "")
    {
        qel_cfg cfg;
        cfg.load_defaults();
        cfg.set_str("keyfile", peers->keyfile);
        cfg.set_bool("disable_keystore", true);
        cfg.set_bool("notty", true);
        set(cfg);
        Outcome res;
        EXPECT_TRUE(cli_cfg_set_keystore_info(cfg));
        cli_qel_t qel;
        if (!qel.init(cfg) || !cli_qel_add_key(&qel) || !cli_qel_setup(&qel)) {
            ADD_FAILURE() << "the command-line object could not be made";
            return res;
        }
        write_file(file(".stdin"), input);
        {
            FdSwap in(0, file(".stdin"), O_RDONLY);
            FdSwap out(1, file(".stdout"), O_WRONLY | O_CREAT | O_TRUNC);
            FdSwap err(2, file(".stderr"), O_WRONLY | O_CREAT | O_TRUNC);
            res.ok = op(&qel);
        }
        res.out = to_string(read_file(file(".stdout")));
        res.err = to_string(read_file(file(".stderr")));
        unlink(file(".stdin").c_str());
        unlink(file(".stdout").c_str());
        unlink(file(".stderr").c_str());
        return res;
    }

    const GnupgHome &gpg() const { return peers->gpg; }
    // gpg with a passphrase for symmetric encryption.
    RunResult gpg_pass(const std::string &pass, const std::vector<std::string> &args)
    {
        peers->gpg.passphrase = pass;
        RunResult r = peers->gpg.gpg(args);
        peers->gpg.passphrase = "";
        return r;
    }
};

const std::string DATA = "The quick brown fox\njumps over the lazy dog.\n";

} // namespace

TEST(QelOpsNames, PathHelpers)
{
    struct Row {
        std::string path, ext;
        bool        has;
    };
    const Row rows[] = {
      {"msg.pgp", ".pgp", true}, {"msg.PGP", ".pgp", false}, {".pgp", ".pgp", true},
      {"pgp", ".pgp", false},    {"", ".pgp", false},        {"msg.pgp.x", ".pgp", false},
      {"a", "", true},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(has_extension(r.path, r.ext), r.has) << r.path << " " << r.ext;
    }
    const std::pair<std::string, std::string> strips[] = {
      {"msg.pgp", "msg"}, {"a.b.c", "a.b"}, {"noext", "noext"}, {".hidden", ""}, {"", ""},
      {"dir.d/file", "dir"},
    };
    for (const auto &[in, out] : strips) {
        EXPECT_EQ(strip_extension(in), out) << in;
    }
    const std::pair<std::string, std::string> names[] = {
      {"/tmp/dir/file.txt", "file.txt"}, {"c:\\dir\\file.txt", "file.txt"}, {"file", "file"},
      {"dir/", ""}, {"a\\b/c", "c"}, {"", ""},
    };
    for (const auto &[in, out] : names) {
        EXPECT_EQ(extract_filename(in), out) << in;
    }
}

// Which output each operation opens for which input, with the file name it derives.
TEST_F(QelOps, OutputNameDerivation)
{
    struct Row {
        Operation                op;
        std::string              infile;
        std::vector<std::string> flags;
        std::string              expect; // a file name in the work directory, "-" for stdout,
                                         // "" for the null output
        bool                     with_input = false;
    };
    setenv("QEL_OPS_DATA", "env data", 1);
    const Row rows[] = {
      {Operation::PROTECT, "file.txt", {}, "file.txt.pgp"},
      {Operation::PROTECT, "file.txt", {"armor"}, "file.txt.asc"},
      {Operation::PROTECT, "file.txt", {"detached"}, "file.txt.sig"},
      {Operation::PROTECT, "file.txt", {"detached", "armor"}, "file.txt.asc"},
      {Operation::PROTECT, "file.txt", {"cleartext"}, "file.txt.asc"},
      {Operation::PROTECT, "file.txt", {}, "file.txt.pgp", true},
      {Operation::ENARMOR, "file.bin", {}, "file.bin.asc"},
      {Operation::PROCESS, "msg.pgp", {}, "msg"},
      {Operation::PROCESS, "msg.asc", {}, "msg"},
      {Operation::PROCESS, "msg.gpg", {}, "msg"},
      {Operation::PROCESS, "msg.x.pgp", {}, "msg.x"},
      {Operation::PROCESS, "msg.PGP", {}, "-"},
      {Operation::PROCESS, "msg.bin", {}, "-"},
      {Operation::PROCESS, "msg.pgp", {"no_output"}, ""},
      {Operation::DEARMOR, "key.asc", {}, "key"},
      {Operation::DEARMOR, "key.pgp", {}, "-"},
      {Operation::DUMP, "msg.pgp", {}, "-"},
      // Standard input and the environment have no name to derive one from.
      {Operation::PROTECT, "", {}, "-"},
      {Operation::PROTECT, "-", {}, "-"},
      {Operation::PROTECT, "-", {}, "-", true},
      {Operation::ENARMOR, "-", {}, "-"},
      {Operation::PROTECT, "env:QEL_OPS_DATA", {}, "-", true},
      {Operation::PROCESS, "env:QEL_OPS_DATA.pgp", {}, "-"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.infile + " " + std::to_string((int) r.op));
        TempDir     dir{"qel-ops-names"};
        // Names derived from a relative input land in the working directory.
        char cwd[4096];
        ASSERT_TRUE(getcwd(cwd, sizeof(cwd)));
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        struct Back {
            const char *to;
            ~Back() { EXPECT_EQ(chdir(to), 0); }
        } back{cwd};
        std::string infile = r.infile;
        if (!infile.empty() && (infile != "-") && infile.compare(0, 4, "env:")) {
            infile = dir.file(infile);
            write_file(infile, DATA);
        }
        qel_cfg cfg;
        cfg.load_defaults();
        cfg.set_str("infile", infile);
        for (const auto &f : r.flags) {
            cfg.set_bool(f, true);
        }
        ASSERT_TRUE(cli_cfg_set_keystore_info(cfg));
        cli_qel_t qel;
        ASSERT_TRUE(qel.init(cfg));
        qel_input_t  in = nullptr;
        qel_output_t out = nullptr;
        bool         ok;
        {
            write_file(file(".in"), "");
            FdSwap sin(0, file(".in"), O_RDONLY);
            FdSwap sout(1, file(".out"), O_WRONLY | O_CREAT | O_TRUNC);
            ok = qel.init_io(r.op, r.with_input ? &in : nullptr, &out);
            if (ok) {
                EXPECT_EQ(qel_output_write(out, "x", 1, nullptr), QEL_SUCCESS);
                qel_output_destroy(out);
            }
            qel_input_destroy(in);
        }
        ASSERT_TRUE(ok);
        std::string printed = to_string(read_file(file(".out")));
        std::string expect = r.expect;
        if (expect == "-") {
            EXPECT_EQ(printed, "x");
        } else {
            EXPECT_EQ(printed, "");
        }
        // Nothing but the input and the expected output in the directory.
        for (const auto &name : {"file.txt.pgp", "file.txt.asc", "file.txt.sig", "file.bin.asc",
                                 "msg", "msg.x", "key", ".pgp", ".asc", "-.pgp", "-.asc"}) {
            bool want = (expect == name);
            EXPECT_EQ(exists(dir.file(name)), want) << name;
            if (want) {
                EXPECT_EQ(to_string(read_file(dir.file(name))), "x");
            }
        }
        for (const auto &name : {".pgp", "-.pgp", "-.asc", "env:QEL_OPS_DATA.pgp", "env:QEL_OPS_DATA"}) {
            EXPECT_FALSE(exists(name)) << name;
        }
        if (r.with_input) {
            bool stream = (r.infile == "-") || !r.infile.compare(0, 4, "env:");
            EXPECT_EQ(qel.cfg.has("setfname"), stream);
            EXPECT_EQ(qel.cfg.get_str("setfname"), "");
        }
    }
}

// Encryption to each key, binary and armored, that gpg decrypts, file name included.
TEST_F(QelOps, ProtectToGpgKeys)
{
    for (const auto &fpr : {peers->rsa, peers->ed}) {
        for (bool armor : {false, true}) {
            SCOPED_TRACE(fpr + (armor ? " armored" : " binary"));
            std::string in = file("file.txt");
            write_file(in, DATA);
            std::string out = in + (armor ? ".asc" : ".pgp");
            unlink(out.c_str());
            Outcome res = run(
              [&](qel_cfg &cfg) {
                  cfg.set_str("infile", in);
                  cfg.set_bool("encrypt_pk", true);
                  cfg.add_str("recipients", fpr);
                  cfg.set_bool("armor", armor);
              },
              cli_qel_protect_file);
            ASSERT_TRUE(res.ok) << res.err;
            EXPECT_EQ(res.out, "");
            bytes msg = read_file(out);
            EXPECT_EQ(has(to_string(msg), "-----BEGIN PGP MESSAGE-----"), armor);
            RunResult dec = gpg().gpg({"-v", "--decrypt", out});
            ASSERT_EQ(dec.status, 0) << dec.err;
            EXPECT_EQ(dec.text(), DATA);
            EXPECT_TRUE(has(dec.err, "original file name='file.txt'")) << dec.err;
            EXPECT_TRUE(has(dec.err, peers->gpg.fingerprints(fpr).at(1).substr(24))) << dec.err;
        }
    }
}

// gpg encrypts (and signs) to each key; the output name comes from the message's name.
TEST_F(QelOps, ProcessGpgEncrypted)
{
    for (const auto &fpr : {peers->rsa, peers->ed}) {
        SCOPED_TRACE(fpr);
        std::string in = file("data.txt");
        write_file(in, DATA);
        std::string msg = file("msg.gpg");
        gpg().gpg_ok({"--trust-model", "always", "-o", msg, "-e", "-s", "-u", fpr, "-r", fpr, in});
        unlink(file("msg").c_str());
        Outcome res = run([&](qel_cfg &cfg) { cfg.set_str("infile", msg); }, cli_qel_process_file);
        ASSERT_TRUE(res.ok) << res.err;
        EXPECT_EQ(to_string(read_file(file("msg"))), DATA);
        EXPECT_TRUE(has(res.err, "Good signature made ")) << res.err;
        EXPECT_TRUE(has(res.err, "Signature(s) verified successfully\n")) << res.err;
    }
}

// What we sign, gpg verifies: attached, cleartext, detached binary and armored.
TEST_F(QelOps, SignaturesGpgVerifies)
{
    struct Row {
        std::vector<std::string> flags;
        std::string              ext;
        bool                     detached;
    };
    const Row rows[] = {
      {{}, ".pgp", false},
      {{"armor"}, ".asc", false},
      {{"cleartext"}, ".asc", false},
      {{"detached"}, ".sig", true},
      {{"detached", "armor"}, ".asc", true},
    };
    for (const auto &fpr : {peers->rsa, peers->ed}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(fpr + " " + r.ext + (r.flags.empty() ? "" : " " + r.flags.back()));
            std::string in = file("doc.txt");
            write_file(in, DATA);
            std::string out = in + r.ext;
            unlink(out.c_str());
            Outcome res = run(
              [&](qel_cfg &cfg) {
                  cfg.set_str("infile", in);
                  cfg.set_bool("sign_needed", true);
                  cfg.add_str("signers", fpr);
                  for (const auto &f : r.flags) {
                      cfg.set_bool(f, true);
                  }
              },
              cli_qel_protect_file);
            ASSERT_TRUE(res.ok) << res.err;
            RunResult ver = r.detached ? gpg().gpg({"--status-fd", "2", "--verify", out, in}) :
                                         gpg().gpg({"--status-fd", "2", "--verify", out});
            EXPECT_EQ(ver.status, 0) << ver.err;
            EXPECT_TRUE(has(ver.err, "[GNUPG:] GOODSIG " + fpr.substr(24))) << ver.err;
            if (!r.detached) {
                // A cleartext body keeps its last line end: gpg hands back the one added
                // before the signature too.
                std::string text = gpg().gpg({"--decrypt", out}).text();
                EXPECT_EQ(text.substr(0, DATA.size()), DATA);
                EXPECT_EQ(text.find_first_not_of("\r\n", DATA.size()), std::string::npos);
            }
        }
    }
}

namespace {

// Flips one byte of `needle` inside `data`.
bytes
flipped(bytes data, const std::string &needle)
{
    std::string s = to_string(data);
    size_t      at = s.find(needle);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) {
        data[at + 4] ^= 0x01;
    }
    return data;
}

} // namespace

// gpg's signatures as we report them: good, bad after a changed byte, no public key, and the
// summary line of each; -v passes only the good ones.
TEST_F(QelOps, GpgSignaturesReported)
{
    std::string in = file("doc.txt");
    write_file(in, DATA);
    struct Row {
        std::string              name;
        std::vector<std::string> args; // gpg's
        bool                     tamper;
        bool                     ok;
        std::vector<std::string> lines;
    };
    const std::string rsa_id = keyid_of(peers->rsa), ed_id = keyid_of(peers->ed),
                      stranger_id = keyid_of(peers->stranger);
    const Row rows[] = {
      {"rsa", {"-z", "0", "-s", "-u", peers->rsa}, false, true,
       {"Good signature made ", "using RSA key " + rsa_id + "\n", "uid           Rsa User <rsa@example.org>",
        "Signature(s) verified successfully\n"}},
      {"ed-clear", {"--clearsign", "-u", peers->ed}, false, true,
       {"Good signature made ", "using EdDSA key " + ed_id + "\n", "Ed User <ed@example.org>",
        "Signature(s) verified successfully\n"}},
      {"rsa-bad", {"-z", "0", "-s", "-u", peers->rsa}, true, false,
       {"BAD signature made ", "using RSA key " + rsa_id + "\n",
        "Signature verification failure: 1 invalid signature\n"}},
      {"ed-clear-bad", {"--clearsign", "-u", peers->ed}, true, false,
       {"BAD signature made ", "Signature verification failure: 1 invalid signature\n"}},
      {"stranger", {"-s", "-u", peers->stranger}, false, false,
       {"NO PUBLIC KEY for signature made ", "using EdDSA key " + stranger_id + "\n",
        "Signature verification failure: 1 unknown signature\n"}},
      {"three", {"-z", "0", "-s", "-u", peers->rsa, "-u", peers->ed, "-u", peers->stranger}, false,
       false, {"Good signature made ", "NO PUBLIC KEY for signature made ",
               "Signature verification failure: 1 unknown signature\n"}},
      {"three-bad", {"-z", "0", "-s", "-u", peers->rsa, "-u", peers->ed, "-u", peers->stranger},
       true, false, {"Signature verification failure: 2 invalid signatures, 1 unknown signature\n"}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args = {"-o", "-"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        args.push_back(in);
        bytes msg = gpg().gpg_ok(args);
        if (r.tamper) {
            msg = flipped(msg, "quick brown");
        }
        std::string path = file("doc.pgp");
        write_file(path, msg);
        Outcome res = run(
          [&](qel_cfg &cfg) {
              cfg.set_str("infile", path);
              cfg.set_bool("no_output", true);
          },
          cli_qel_process_file);
        EXPECT_EQ(res.ok, r.ok) << res.err;
        for (const auto &line : r.lines) {
            EXPECT_TRUE(has(res.err, line)) << line << "\n" << res.err;
        }
        EXPECT_EQ(res.out, "");
        EXPECT_FALSE(exists(file("doc")));
    }
}

// Without a results stream the whole report, the signer's lines too, goes to standard error.
TEST_F(QelOps, SignaturesReportedWithoutResultsStream)
{
    std::string in = file("doc.txt");
    write_file(in, DATA);
    std::string path = file("doc.pgp");
    write_file(path, gpg().gpg_ok({"-o", "-", "-z", "0", "-s", "-u", peers->rsa, in}));
    Outcome res = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", path);
          cfg.set_bool("no_output", true);
      },
      [](cli_qel_t *qel) {
          qel->results_out = nullptr;
          return cli_qel_process_file(qel);
      });
    EXPECT_TRUE(res.ok) << res.err;
    for (const std::string &line :
         {std::string("Good signature made "), "using RSA key " + keyid_of(peers->rsa) + "\n",
          std::string("uid           Rsa User <rsa@example.org>"),
          std::string("Signature(s) verified successfully\n")}) {
        EXPECT_TRUE(has(res.err, line)) << line << "\n" << res.err;
    }
    EXPECT_EQ(res.out, "");
}

// Detached signatures by gpg: the data file next to the signature, or --source.
TEST_F(QelOps, GpgDetachedSignatures)
{
    std::string data = file("doc.txt");
    write_file(data, DATA);
    gpg().gpg_ok({"-o", file("doc.txt.sig"), "--detach-sign", "-u", peers->rsa, data});
    gpg().gpg_ok({"-o", file("doc.txt.asc"), "-a", "--detach-sign", "-u", peers->ed, data});
    write_file(file("doc.sgn"), read_file(file("doc.txt.sig")));
    struct Row {
        std::string sig, source;
        bool        ok;
        std::string line;
    };
    const Row rows[] = {
      {"doc.txt.sig", "", true, "Signature(s) verified successfully\n"},
      {"doc.txt.asc", "", true, "using EdDSA key " + keyid_of(peers->ed)},
      {"doc.sgn", "", false, "Unsupported detached signature extension. Use --source to override.\n"},
      {"doc.sgn", "doc.txt", true, "Good signature made "},
      {"doc.txt.sig", "missing.txt", false,
       "Failed to open source for detached signature verification.\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.sig + " " + r.source);
        Outcome res = run(
          [&](qel_cfg &cfg) {
              cfg.set_str("infile", file(r.sig));
              if (!r.source.empty()) {
                  cfg.set_str("source", file(r.source));
              }
          },
          cli_qel_process_file);
        EXPECT_EQ(res.ok, r.ok) << res.err;
        EXPECT_TRUE(has(res.err, r.line)) << res.err;
    }
    // Changed data fails.
    write_file(data, DATA + "x");
    Outcome bad = run([&](qel_cfg &cfg) { cfg.set_str("infile", file("doc.txt.sig")); },
                      cli_qel_process_file);
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(has(bad.err, "BAD signature made ")) << bad.err;
    // Both from standard input.
    Outcome both = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", "-");
          cfg.set_str("source", "-");
      },
      cli_qel_process_file, to_string(read_file(file("doc.txt.sig"))));
    EXPECT_FALSE(both.ok);
    EXPECT_TRUE(has(both.err, "Detached signature and signed source cannot be both stdin.\n"))
      << both.err;
}

// Decryption writes the data whatever its signatures say; -v and --verify-cat pass only a message
// whose signatures are all valid, and none without a signature; --verify-cat writes nothing
// otherwise, not even to standard output.
TEST_F(QelOps, VerificationDemandsValidSignatures)
{
    std::string in = file("doc.txt");
    write_file(in, DATA);
    const std::vector<std::string> always = {"--trust-model", "always", "-o", "-"};
    auto gpg_msg = [&](std::vector<std::string> args) {
        args.insert(args.begin(), always.begin(), always.end());
        args.push_back(in);
        return gpg().gpg_ok(args);
    };
    // A bad signature inside intact encryption: gpg's signed message with a changed byte,
    // encrypted as it is (no literal packet around it).
    write_file(file("bad.sig"), flipped(gpg_msg({"-z", "0", "-s", "-u", peers->ed}), "quick brown"));
    Outcome wrap = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", file("bad.sig"));
          cfg.set_str("outfile", file("enc-bad.pgp"));
          cfg.set_bool("encrypt_pk", true);
          cfg.add_str("recipients", peers->rsa);
          cfg.set_bool("no-wrap", true);
      },
      cli_qel_protect_file);
    ASSERT_TRUE(wrap.ok) << wrap.err;
    const std::pair<std::string, bytes> msgs[] = {
      {"enc-nosig", gpg_msg({"-e", "-r", peers->rsa})},
      {"enc-good", gpg_msg({"-e", "-s", "-u", peers->ed, "-r", peers->rsa})},
      {"enc-bad", read_file(file("enc-bad.pgp"))},
      {"enc-stranger", gpg_msg({"-e", "-s", "-u", peers->stranger, "-r", peers->rsa})},
      {"signed-good", gpg_msg({"-s", "-u", peers->rsa})},
      {"signed-bad", read_file(file("bad.sig"))},
      {"stored", gpg_msg({"--store"})},
    };
    enum Mode { DECRYPT, VERIFY, CAT_FILE, CAT_STDOUT };
    struct Row {
        std::string msg;
        Mode        mode;
        bool        ok;
        std::string line;
    };
    const Row rows[] = {
      {"enc-nosig", DECRYPT, true, ""},
      {"enc-nosig", VERIFY, false, "No signatures found.\n"},
      {"enc-nosig", CAT_FILE, false, "No signatures found.\n"},
      {"enc-nosig", CAT_STDOUT, false, "No signatures found.\n"},
      {"enc-good", DECRYPT, true, "Signature(s) verified successfully\n"},
      {"enc-good", VERIFY, true, "Signature(s) verified successfully\n"},
      {"enc-good", CAT_FILE, true, "Signature(s) verified successfully\n"},
      {"enc-good", CAT_STDOUT, true, "Signature(s) verified successfully\n"},
      {"enc-bad", DECRYPT, true, "BAD signature made "},
      {"enc-bad", VERIFY, false, "Signature verification failure: 1 invalid signature\n"},
      {"enc-bad", CAT_FILE, false, "Signature verification failure: 1 invalid signature\n"},
      {"enc-bad", CAT_STDOUT, false, "BAD signature made "},
      {"enc-stranger", DECRYPT, true, "NO PUBLIC KEY for signature made "},
      {"enc-stranger", VERIFY, false, "1 unknown signature\n"},
      {"enc-stranger", CAT_STDOUT, false, "1 unknown signature\n"},
      {"signed-good", VERIFY, true, "Good signature made "},
      // Signature errors are passed over only in a message that decrypted.
      {"signed-bad", DECRYPT, false, "BAD signature made "},
      {"signed-good", CAT_STDOUT, true, "Good signature made "},
      {"stored", DECRYPT, true, ""},
      {"stored", VERIFY, false, "No signatures found.\n"},
      {"stored", CAT_FILE, false, "No signatures found.\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.msg + " mode " + std::to_string(r.mode));
        std::string path = file("msg.pgp");
        for (const auto &m : msgs) {
            if (m.first == r.msg) {
                write_file(path, m.second);
            }
        }
        std::string out = file("msg");
        unlink(out.c_str());
        Outcome res = run(
          [&](qel_cfg &cfg) {
              cfg.set_str("infile", path);
              if (r.mode == VERIFY) {
                  cfg.set_bool("no_output", true);
              }
              if ((r.mode == CAT_FILE) || (r.mode == CAT_STDOUT)) {
                  cfg.set_bool("verify_cat", true);
              }
              if (r.mode == CAT_STDOUT) {
                  cfg.set_str("outfile", "-");
              }
          },
          cli_qel_process_file);
        EXPECT_EQ(res.ok, r.ok) << res.err;
        EXPECT_TRUE(has(res.err, r.line)) << res.err;
        bool written = r.ok && (r.mode != VERIFY);
        EXPECT_EQ(exists(out), written && (r.mode != CAT_STDOUT));
        // The changed byte is in the data the bad signature covers.
        std::string data = r.msg == "enc-bad" ? to_string(flipped(to_bytes(DATA), "quick")) : DATA;
        if (written && (r.mode != CAT_STDOUT)) {
            EXPECT_EQ(to_string(read_file(out)), data);
        }
        EXPECT_EQ(res.out, written && (r.mode == CAT_STDOUT) ? data : "");
        if (!r.ok) {
            EXPECT_TRUE(has(res.err, "Operation failed: ") || has(res.err, "No signatures found."))
              << res.err;
        }
    }
}

// More data than the library holds back before it writes: --verify-cat still writes none of it
// when the signature is bad, to a file or to standard output, and all of it when it is good.
TEST_F(QelOps, VerifyCatHoldsLargeData)
{
    std::string big;
    while (big.size() < 300000) {
        big += "quick brown " + std::to_string(big.size()) + "\n";
    }
    std::string in = file("big.txt");
    write_file(in, big);
    bytes msg = gpg().gpg_ok({"-o", "-", "-z", "0", "-s", "-u", peers->rsa, in});
    // The last line of the data changed.
    std::string text = to_string(msg);
    size_t      at = text.rfind("quick brown ");
    ASSERT_NE(at, std::string::npos);
    msg[at] ^= 1;
    write_file(file("big.pgp"), msg);
    for (const std::string &outfile : std::vector<std::string>{"-", file("out.txt")}) {
        SCOPED_TRACE(outfile);
        Outcome res = run(
          [&](qel_cfg &cfg) {
              cfg.set_str("infile", file("big.pgp"));
              cfg.set_str("outfile", outfile);
              cfg.set_bool("verify_cat", true);
          },
          cli_qel_process_file);
        EXPECT_FALSE(res.ok);
        EXPECT_TRUE(has(res.err, "BAD signature made ")) << res.err;
        EXPECT_EQ(res.out.size(), 0u);
        EXPECT_FALSE(exists(file("out.txt")));
    }
    msg[at] ^= 1;
    write_file(file("big.pgp"), msg);
    Outcome good = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", file("big.pgp"));
          cfg.set_str("outfile", "-");
          cfg.set_bool("verify_cat", true);
      },
      cli_qel_process_file);
    EXPECT_TRUE(good.ok) << good.err;
    EXPECT_TRUE(good.out == big);

    // Verified data that cannot be written out fails the run, with the reason told once.
    Outcome full = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", file("big.pgp"));
          cfg.set_str("outfile", "/dev/full");
          cfg.set_bool("verify_cat", true);
      },
      cli_qel_process_file);
    EXPECT_FALSE(full.ok);
    EXPECT_TRUE(has(full.err, "Good signature made ")) << full.err;
    const std::string failure = "Operation failed: Error writing file\n";
    size_t            first = full.err.find(failure);
    ASSERT_NE(first, std::string::npos) << full.err;
    EXPECT_EQ(full.err.find(failure, first + 1), std::string::npos) << full.err;
}

// Passwords through the "password" setting and through the password descriptor; two of them make
// two password packets, each of which gpg opens.
TEST_F(QelOps, SymmetricPasswords)
{
    std::string in = file("doc.txt");
    write_file(in, DATA);
    Outcome one = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", in);
          cfg.set_bool("encrypt_sk", true);
          cfg.set_str("password", "secret one");
      },
      cli_qel_protect_file);
    ASSERT_TRUE(one.ok) << one.err;
    RunResult dec = gpg_pass("secret one", {"--decrypt", in + ".pgp"});
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(dec.text(), DATA);
    EXPECT_NE(gpg_pass("wrong", {"--decrypt", in + ".pgp"}).status, 0);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string lines = "first pass\nsecond pass\n";
    ASSERT_EQ(write(fds[1], lines.data(), lines.size()), (ssize_t) lines.size());
    close(fds[1]);
    std::string two = file("two.pgp");
    Outcome res = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", in);
          cfg.set_str("outfile", two);
          cfg.set_bool("encrypt_sk", true);
          cfg.set_int("passwordc", 2);
          cfg.set_str("pass-fd", std::to_string(fds[0]));
      },
      cli_qel_protect_file);
    ASSERT_TRUE(res.ok) << res.err;
    // gpg 2.2 tries its passphrase on the first password packet only; the second is opened here.
    RunResult d = gpg_pass("first pass", {"--decrypt", two});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.text(), DATA);
    for (const auto &pass : {"first pass", "second pass"}) {
        Outcome back = run(
          [&](qel_cfg &cfg) {
              cfg.set_str("infile", two);
              cfg.set_str("outfile", file("back"));
              cfg.set_bool("overwrite", true);
              cfg.set_str("password", pass);
          },
          cli_qel_process_file);
        EXPECT_TRUE(back.ok) << pass << back.err;
        EXPECT_EQ(to_string(read_file(file("back"))), DATA) << pass;
    }
    RunResult packets = gpg().gpg({"--list-packets", two});
    size_t    skesk = 0;
    for (size_t at = 0; (at = packets.text().find(":symkey enc packet:", at)) != std::string::npos;
         at++) {
        skesk++;
    }
    EXPECT_EQ(skesk, 2u) << packets.text();
}

// gpg's password messages decrypt with the right password only; a wrong one says why and leaves
// no output, and an existing output file stays as it was.
TEST_F(QelOps, GpgSymmetricAndFailures)
{
    std::string in = file("doc.txt");
    write_file(in, DATA);
    RunResult enc = gpg_pass("pw", {"-o", file("msg.pgp"), "-c", in});
    ASSERT_EQ(enc.status, 0) << enc.err;
    Outcome good = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", file("msg.pgp"));
          cfg.set_str("password", "pw");
      },
      cli_qel_process_file);
    ASSERT_TRUE(good.ok) << good.err;
    EXPECT_EQ(to_string(read_file(file("msg"))), DATA);
    unlink(file("msg").c_str());

    Outcome bad = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", file("msg.pgp"));
          cfg.set_str("password", "wrong");
      },
      cli_qel_process_file);
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(has(bad.err, "Operation failed: ")) << bad.err;
    EXPECT_FALSE(has(bad.err, "(null)")) << bad.err;
    EXPECT_FALSE(exists(file("msg")));

    write_file(file("msg"), "keep me");
    Outcome over = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", file("msg.pgp"));
          cfg.set_str("password", "wrong");
          cfg.set_bool("overwrite", true);
      },
      cli_qel_process_file);
    EXPECT_FALSE(over.ok);
    EXPECT_EQ(to_string(read_file(file("msg"))), "keep me");
}

// gpg --throw-keyids: not tried without allow-hidden (with the notice), decrypted with it.
TEST_F(QelOps, HiddenRecipients)
{
    std::string in = file("doc.txt");
    write_file(in, DATA);
    gpg().gpg_ok({"--trust-model", "always", "--throw-keyids", "-o", file("msg.pgp"), "-e", "-r",
                  peers->ed, in});
    const std::string notice = "Warning: message has hidden recipient, but it was ignored. Use "
                               "--allow-hidden to override this.\n";
    Outcome plain = run([&](qel_cfg &cfg) { cfg.set_str("infile", file("msg.pgp")); },
                        cli_qel_process_file);
    EXPECT_FALSE(plain.ok);
    EXPECT_TRUE(has(plain.err, notice)) << plain.err;
    EXPECT_TRUE(has(plain.err, "Operation failed: ")) << plain.err;
    EXPECT_FALSE(exists(file("msg")));
    Outcome allowed = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", file("msg.pgp"));
          cfg.set_bool("allow-hidden", true);
      },
      cli_qel_process_file);
    EXPECT_TRUE(allowed.ok) << allowed.err;
    EXPECT_FALSE(has(allowed.err, notice));
    EXPECT_EQ(to_string(read_file(file("msg"))), DATA);
}

// Armor both ways against gpg: what we armor gpg takes apart, what gpg armors we take apart.
TEST_F(QelOps, ArmorRoundTrips)
{
    bytes blob = pseudo_random(3000, 21);
    std::string bin = file("blob.bin");
    write_file(bin, blob);
    struct Row {
        std::string type, header;
    };
    const Row rows[] = {
      {"message", "-----BEGIN PGP MESSAGE-----\r\n"},
      {"public key", "-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n"},
      {"secret key", "-----BEGIN PGP PRIVATE KEY BLOCK-----\r\n"},
      {"signature", "-----BEGIN PGP SIGNATURE-----\r\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        unlink(file("blob.bin.asc").c_str());
        Outcome res = run(
          [&](qel_cfg &cfg) {
              cfg.set_str("infile", bin);
              cfg.set_str("armor_type", r.type);
          },
          cli_qel_armor_file);
        ASSERT_TRUE(res.ok) << res.err;
        std::string armored = to_string(read_file(file("blob.bin.asc")));
        EXPECT_EQ(armored.compare(0, r.header.size(), r.header), 0) << armored.substr(0, 80);
        RunResult back = gpg().gpg({"--dearmor"}, to_bytes(armored));
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(back.out, blob);
    }

    // A key gpg armored: dearmored next to it, under the name without ".asc".
    write_file(file("key.asc"), gpg().gpg_ok({"-a", "--export", peers->rsa}));
    Outcome key = run([&](qel_cfg &cfg) { cfg.set_str("infile", file("key.asc")); },
                      cli_qel_dearmor_file);
    ASSERT_TRUE(key.ok) << key.err;
    EXPECT_EQ(read_file(file("key")), gpg().gpg_ok({"--export", peers->rsa}));
    // gpg's own armor of any file.
    write_file(file("blob.gpg.asc"), gpg().gpg_ok({"--enarmor"}, blob));
    Outcome any = run([&](qel_cfg &cfg) { cfg.set_str("infile", file("blob.gpg.asc")); },
                      cli_qel_dearmor_file);
    ASSERT_TRUE(any.ok) << any.err;
    EXPECT_EQ(read_file(file("blob.gpg")), blob);
    // Not armored: fails, and leaves nothing behind.
    write_file(file("plain.asc"), blob);
    Outcome bad = run([&](qel_cfg &cfg) { cfg.set_str("infile", file("plain.asc")); },
                      cli_qel_dearmor_file);
    EXPECT_FALSE(bad.ok);
    EXPECT_FALSE(exists(file("plain")));
}

// Packet listings of a gpg message and key, as text and as JSON, on standard output.
TEST_F(QelOps, PacketDumps)
{
    std::string in = file("doc.txt");
    write_file(in, DATA);
    write_file(file("msg.pgp"), gpg().gpg_ok({"-o", "-", "-z", "0", "-s", "-u", peers->ed, in}));
    write_file(file("key.pgp"), gpg().gpg_ok({"--export", peers->rsa}));
    Outcome text = run([&](qel_cfg &cfg) { cfg.set_str("infile", file("msg.pgp")); },
                       cli_qel_dump_file);
    ASSERT_TRUE(text.ok) << text.err;
    for (const std::string &part : std::vector<std::string>{"One-pass signature packet", "Literal data packet", "filename: doc.txt",
                             "Signature packet", "signing key id: 0x" + keyid_of(peers->ed)}) {
        EXPECT_TRUE(has(text.out, part)) << part << "\n" << text.out;
    }

    struct Row {
        std::vector<std::string> flags;
        bool                     grip, mpi, raw;
    };
    const Row rows[] = {
      {{}, false, false, false},
      {{"grips"}, true, false, false},
      {{"mpis"}, false, true, false},
      {{"raw", "grips"}, true, false, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.flags.size());
        Outcome res = run(
          [&](qel_cfg &cfg) {
              cfg.set_str("infile", file("key.pgp"));
              cfg.set_bool("json", true);
              for (const auto &f : r.flags) {
                  cfg.set_bool(f, true);
              }
          },
          cli_qel_dump_file);
        ASSERT_TRUE(res.ok) << res.err;
        ASSERT_FALSE(res.out.empty());
        EXPECT_EQ(res.out.back(), '\n');
        nlohmann::json doc = nlohmann::json::parse(res.out);
        ASSERT_TRUE(doc.is_array());
        ASSERT_FALSE(doc.empty());
        EXPECT_EQ(doc[0]["header"]["tag"], 6);
        EXPECT_EQ(doc[0]["algorithm"], 1);
        EXPECT_EQ(doc[0].contains("grip"), r.grip);
        EXPECT_EQ(doc[0].contains("raw"), r.raw);
        EXPECT_EQ(doc[0]["material"].contains("n.raw"), r.mpi);
    }
}

// Signatures with a validity period show when they end; a period that cannot be read is refused
// before anything is written.
TEST_F(QelOps, SignatureExpiration)
{
    std::string in = file("doc.txt");
    write_file(in, DATA);
    Outcome sign = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", in);
          cfg.set_bool("sign_needed", true);
          cfg.add_str("signers", peers->rsa);
          cfg.set_str("expiration", "2d");
          cfg.set_str("creation", "1800000000");
      },
      cli_qel_protect_file);
    ASSERT_TRUE(sign.ok) << sign.err;
    RunResult ver = gpg().gpg({"--faked-system-time", "1800000100", "--status-fd", "2", "--verify",
                               in + ".pgp"});
    EXPECT_EQ(ver.status, 0) << ver.err;
    EXPECT_TRUE(has(ver.err, "[GNUPG:] VALIDSIG ")) << ver.err;
    EXPECT_TRUE(has(ver.err, " 1800000000 1800172800 ")) << ver.err;
    Outcome report = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", in + ".pgp");
          cfg.set_bool("no_output", true);
          cfg.set_str("curtime", "1800000100");
      },
      cli_qel_process_file);
    EXPECT_TRUE(report.ok) << report.err;
    EXPECT_TRUE(has(report.err, "Good signature made Fri Jan 15 08:00:00 2027\n"
                                "Valid until Sun Jan 17 08:00:00 2027\n\n"
                                "using RSA key " + keyid_of(peers->rsa) + "\n"))
      << report.err;

    // After its period the same signature counts as invalid.
    Outcome late = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", in + ".pgp");
          cfg.set_bool("no_output", true);
          cfg.set_str("curtime", "1800200000");
      },
      cli_qel_process_file);
    EXPECT_FALSE(late.ok);
    EXPECT_TRUE(has(late.err, "EXPIRED signature made Fri Jan 15 08:00:00 2027\n")) << late.err;
    EXPECT_TRUE(has(late.err, "Signature verification failure: 1 invalid signature\n")) << late.err;

    // Times that a signature cannot hold are refused, their text escaped, and nothing is
    // written: an expiration that is no period, and a creation time past 32 bits (after
    // 2106-02-07), given or coming from the set current time, rather than stored cut off.
    const struct {
        const char *key;
        std::string text;
        std::string err;
    } refused[] = {
      {"expiration", "later", "Invalid expiration: later\n"},
      {"expiration", "2x", "Invalid expiration: 2x\n"},
      {"expiration", "1\x1b[31m", "Invalid expiration: 1\\x1b[31m\n"},
      {"expiration", "99999999999d", "Invalid expiration: 99999999999d\n"},
      {"creation", "4294967296", "Invalid creation time: 4294967296\n"},
      {"creation", "5000000000", "Invalid creation time: 5000000000\n"},
      {"creation", "2200-01-01", "Invalid creation time: 2200-01-01\n"},
      {"curtime", "4294967296", "Invalid creation time: 4294967296\n"},
      {"curtime", "2200-01-01", "Invalid creation time: 2200-01-01\n"},
    };
    for (bool encrypt : {false, true}) {
        for (const auto &r : refused) {
            SCOPED_TRACE(std::string(r.key) + " " + r.text);
            std::string out = file("bad.pgp");
            Outcome     res = run(
              [&](qel_cfg &cfg) {
                  cfg.set_str("infile", in);
                  cfg.set_str("outfile", out);
                  cfg.set_bool("sign_needed", true);
                  cfg.set_bool("encrypt_pk", encrypt);
                  cfg.add_str("recipients", peers->rsa);
                  cfg.add_str("signers", peers->rsa);
                  cfg.set_str(r.key, r.text);
              },
              cli_qel_protect_file);
            EXPECT_FALSE(res.ok);
            EXPECT_EQ(res.err, r.err);
            EXPECT_FALSE(exists(out));
        }
    }
    // The last second that fits is taken as it is.
    Outcome last = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", in);
          cfg.set_str("outfile", file("last.pgp"));
          cfg.set_bool("sign_needed", true);
          cfg.add_str("signers", peers->rsa);
          cfg.set_str("creation", "4294967295");
      },
      cli_qel_protect_file);
    ASSERT_TRUE(last.ok) << last.err;
    RunResult lastver = gpg().gpg(
      {"--faked-system-time", "4294967295", "--status-fd", "2", "--verify", file("last.pgp")});
    EXPECT_TRUE(has(lastver.err, " 4294967295 ")) << lastver.err;
}

// Messages of protect for what it cannot do.
TEST_F(QelOps, ProtectRefusals)
{
    std::string in = file("doc.txt");
    write_file(in, DATA);
    struct Row {
        std::function<void(qel_cfg &)> set;
        std::string                    line;
    };
    const Row rows[] = {
      {[](qel_cfg &) {}, "No operation specified\n"},
      {[](qel_cfg &cfg) {
           cfg.set_bool("encrypt_pk", true);
           cfg.add_str("recipients", "nobody@example.org");
       },
       "Failed to build recipients key list\n"},
      {[](qel_cfg &cfg) {
           cfg.set_bool("sign_needed", true);
           cfg.add_str("signers", "nobody@example.org");
       },
       "Failed to build signing keys list\n"},
      {[](qel_cfg &cfg) { cfg.set_str("infile", "/nonexistent/doc.txt"); },
       "failed to open source or create output\n"},
      // A setting of the wrong kind throws inside; the operation fails with a message instead.
      {[](qel_cfg &cfg) {
           cfg.set_bool("sign_needed", true);
           cfg.set_str("signers", peers->rsa);
       },
       "Operation failed: "},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        Outcome res = run(
          [&](qel_cfg &cfg) {
              cfg.set_str("infile", in);
              cfg.set_str("outfile", file("out.pgp"));
              r.set(cfg);
          },
          cli_qel_protect_file);
        EXPECT_FALSE(res.ok);
        EXPECT_TRUE(has(res.err, r.line)) << res.err;
        EXPECT_FALSE(exists(file("out.pgp")));
    }
}

// Standard input: the literal packet gets an empty name and the message goes to standard output.
TEST_F(QelOps, StandardInputAndEnvironment)
{
    Outcome res = run(
      [&](qel_cfg &cfg) {
          cfg.set_bool("encrypt_pk", true);
          cfg.add_str("recipients", peers->ed);
          cfg.set_bool("armor", true);
      },
      cli_qel_protect_file, DATA);
    ASSERT_TRUE(res.ok) << res.err;
    EXPECT_FALSE(exists(".asc"));
    RunResult dec = gpg().gpg({"-v", "--decrypt"}, to_bytes(res.out));
    EXPECT_EQ(dec.text(), DATA);
    EXPECT_TRUE(has(dec.err, "original file name=''")) << dec.err;

    setenv("QEL_OPS_MSG", to_string(gpg().gpg_ok({"-a", "-o", "-", "-s", "-u", peers->rsa},
                                                 to_bytes(DATA)))
                            .c_str(),
           1);
    Outcome env = run([&](qel_cfg &cfg) { cfg.set_str("infile", "env:QEL_OPS_MSG"); },
                      cli_qel_process_file);
    ASSERT_TRUE(env.ok) << env.err;
    EXPECT_EQ(env.out, DATA);
    EXPECT_TRUE(has(env.err, "Good signature made ")) << env.err;
}

// The empty literal name of data from the environment belongs to that input alone: a file
// after it, as the program's next argument, keeps its own name, and a name the user set stays
// for every input.
TEST_F(QelOps, StreamNameStaysWithItsInput)
{
    setenv("QEL_OPS_PLAIN", DATA.c_str(), 1);
    static std::string doc;
    doc = file("doc.txt");
    write_file(doc, DATA);
    auto two_inputs = [](cli_qel_t *qel) {
        qel->cfg.set_str("infile", "env:QEL_OPS_PLAIN");
        bool first = cli_qel_protect_file(qel);
        qel->cfg.set_str("infile", doc);
        return cli_qel_protect_file(qel) && first;
    };
    for (const std::string given : {"", "given.txt"}) {
        Outcome res = run(
          [&](qel_cfg &cfg) {
              cfg.set_bool("encrypt_pk", true);
              cfg.add_str("recipients", peers->ed);
              if (!given.empty()) {
                  cfg.set_str("setfname", given);
              }
          },
          two_inputs);
        ASSERT_TRUE(res.ok) << res.err;
        RunResult env = gpg().gpg({"-v", "--decrypt"}, to_bytes(res.out));
        EXPECT_EQ(env.text(), DATA);
        EXPECT_TRUE(has(env.err, "original file name='" + given + "'")) << env.err;
        RunResult named = gpg().gpg({"-v", "--decrypt", doc + ".pgp"});
        EXPECT_EQ(named.text(), DATA);
        std::string name = given.empty() ? "doc.txt" : given;
        EXPECT_TRUE(has(named.err, "original file name='" + name + "'")) << named.err;
        unlink((doc + ".pgp").c_str());
    }
}

// Text from keys and messages reaches the terminal with its control characters escaped: the
// signer's user ID in the report, the literal file name in a listing.
TEST_F(QelOps, ControlCharactersEscaped)
{
    std::string in = file("doc.txt");
    write_file(in, DATA);
    write_file(file("msg.pgp"), gpg().gpg_ok({"-o", "-", "--set-filename", "a\x1b[2Jb\nc", "-s",
                                              "-u", peers->evil, in}));
    Outcome ver = run(
      [&](qel_cfg &cfg) {
          cfg.set_str("infile", file("msg.pgp"));
          cfg.set_bool("no_output", true);
      },
      cli_qel_process_file);
    EXPECT_TRUE(ver.ok) << ver.err;
    EXPECT_TRUE(has(ver.err, "Evil\\x1b[31mRed\\x09Tab <evil@example.org>")) << ver.err;
    EXPECT_FALSE(has(ver.err, "\x1b")) << ver.err;
    Outcome dump = run([&](qel_cfg &cfg) { cfg.set_str("infile", file("msg.pgp")); },
                       cli_qel_dump_file);
    EXPECT_TRUE(dump.ok) << dump.err;
    EXPECT_TRUE(has(dump.out, "a\\x1b[2Jb\\x0ac")) << dump.out;
    EXPECT_FALSE(has(dump.out, "\x1b")) << dump.out;
}
