// OpenPGP.js 5 verifies what the writer signs with its version 5 keys and a version 4 key side
// by side: attached signatures (whose version 5 trailers cover the literal header), detached
// signatures and cleartext signatures. OpenPGP.js must be installed (scripts/setup-deps.sh):
// without it these tests fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/key.h"
#include "lib/sec_profile.h"
#include "packets/stream-write.h"
#include "packets/stream_write_signed_util.h"
#include "support/key_fixtures.h"
#include "support/key_io.h"
#include "support/openpgpjs.h"
#include "support/test_util.h"

using namespace signed_test;
using qel_test::openpgpjs_reply;
using qel_test::to_bytes;

namespace {

const char *const PASSWORD = "five-pass";

std::string
hex_of(const bytes &data)
{
    // Two lowercase digits for a byte, high half first and leading zeros kept: 0x0A becomes "0a".
    // The result is compared as a string with the data in the script's reply, so case and padding
    // matter.
    static const char digits[] = "0123456789abcdef";
    std::string       res;
    for (uint8_t b : data) {
        res += digits[b >> 4];
        res += digits[b & 15];
    }
    return res;
}

// tkeys_ and keyfiles_ run in parallel: 0 and 1 come from OpenPGP.js, 2 is our own. We sign with
// the first and hand the files of the second to the verifier.
class SignedOpenpgpjs : public testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        missing_ = qel_test::openpgpjs_missing();
        // Leaving early keeps the reason in missing_, and SetUp turns it into a failure with that
        // text.
        if (!missing_.empty()) {
            return;
        }
        dir_ = std::make_unique<qel_test::TempDir>("qel-openpgpjs-sign");
        // The second key is made with PASSWORD, so the test covers a locked signer too.
        const std::vector<std::pair<std::string, std::string>> peers = {{"ecc", "-"},
                                                                        {"rsa", PASSWORD}};
        for (size_t i = 0; i < peers.size(); i++) {
            std::string kdir = dir_->file("key" + std::to_string(i));
            std::filesystem::create_directory(kdir);
            auto reply = openpgpjs_reply("generate-key.mjs",
                                         {kdir, peers[i].first, peers[i].second, "0"});
            // Stopping here leaves fewer than three keys, which the size check in SetUp reports.
            // If the second key fails, for example, tkeys_ holds one.
            if (reply.is_null()) {
                return;
            }
            tkeys_.push_back(qel_test::read_tkey(qel_test::read_file(kdir + "/secret.pgp")));
            keyfiles_.push_back(kdir + "/public.pgp");
        }
        // A version 4 key of ours beside them.
        qel::SecurityContext  ctx;
        key_fixtures::KeySpec spec;
        // This one must come last: the test expects version 5 at indexes 0 and 1.
        tkeys_.push_back(key_fixtures::make_tkey(ctx, spec));
        keyfiles_.push_back(dir_->file("v4.pgp"));
        qel_test::write_file(keyfiles_.back(), qel_test::write_tkey(tkeys_.back()));
    }
    static void TearDownTestSuite()
    {
        dir_.reset();
        // Cleared because set-up appends: a second run in the same process would otherwise end
        // with six keys and fail the check for three.
        tkeys_.clear();
        keyfiles_.clear();
    }
    void SetUp() override
    {
        // Checked first, since a missing OpenPGP.js also leaves no keys and its own message says
        // more than the count.
        ASSERT_TRUE(missing_.empty()) << missing_;
        ASSERT_EQ(tkeys_.size(), 3u) << "OpenPGP.js did not make the keys";
    }

    static std::string                         missing_;
    static std::unique_ptr<qel_test::TempDir>  dir_;
    static std::vector<pgp_transferable_key_t> tkeys_;
    static std::vector<std::string>            keyfiles_;
};

std::string                         SignedOpenpgpjs::missing_;
std::unique_ptr<qel_test::TempDir>  SignedOpenpgpjs::dir_;
std::vector<pgp_transferable_key_t> SignedOpenpgpjs::tkeys_;
std::vector<std::string>            SignedOpenpgpjs::keyfiles_;

} // namespace

TEST_F(SignedOpenpgpjs, OpenpgpjsVerifiesVersion5AndVersion4Signers)
{
    struct Case {
        const char *kind;
        bool        detached, clearsign;
    };
    const std::vector<Case> cases = {
      {"attached", false, false},
      {"detached", true, false},
      {"cleartext", false, true},
    };
    // The text has a line starting with a dash, one starting with "From ", blanks at two line
    // ends, a line of over 5000 bytes and no final line end. With the empty input, three forms
    // make six rounds.
    const std::vector<std::pair<const char *, bytes>> datas = {
      {"text", to_bytes("Signed for OpenPGP.js\n-dash\nFrom here \n" + std::string(5000, 'l') +
                        "  \nend")},
      {"empty", {}},
    };
    // Matched to the keys by index, so the three signatures of a message use three different
    // hashes.
    const std::vector<pgp_hash_alg_t> halgs = {PGP_HASH_SHA256, PGP_HASH_SHA512, PGP_HASH_SHA384};
    std::string                       keylist;
    for (const auto &file : keyfiles_) {
        // Joins the paths with commas and puts none before the first: a, b and c become "a,b,c".
        keylist += (keylist.empty() ? "" : ",") + file;
    }
    for (const auto &c : cases) {
        for (const auto &d : datas) {
            SCOPED_TRACE(std::string(c.kind) + ", " + d.first);
            std::string             password = PASSWORD;
            pgp_password_provider_t prov(qel_test::password_of, &password);
            qel::SecurityContext    secctx;
            std::vector<qel::Key>   keys;
            // Keeps the key addresses stored in ctx.signers valid while the vector grows.
            keys.reserve(tkeys_.size());
            qel_ctx_t ctx;
            ctx.ctx = &secctx;
            ctx.pass_provider = &prov;
            ctx.detached = c.detached;
            ctx.clearsign = c.clearsign;
            // Name and time go into the literal header, which the version 5 trailers cover. With
            // real values in both, a trailer hashed over an empty name or a zero time would not
            // verify.
            ctx.filename = "for-openpgpjs.txt";
            ctx.filemtime = 1700000000;
            for (size_t i = 0; i < tkeys_.size(); i++) {
                keys.emplace_back(tkeys_[i]);
                ctx.signers.push_back({&keys.back(), halgs[i], 0, 0});
            }
            // If these keys were not version 5, the rounds could pass without testing a version 5
            // trailer at all.
            EXPECT_EQ(keys[0].version(), PGP_V5);
            EXPECT_EQ(keys[1].version(), PGP_V5);
            EXPECT_TRUE(keys[1].is_locked());
            qel::MemorySource src(d.second);
            qel::MemoryDest   out;
            ASSERT_EQ(qel_sign_src(ctx, src.src(), out.dst()), QEL_SUCCESS);
            dst_flush(&out.dst());
            // The password-protected key must be locked again after signing.
            EXPECT_TRUE(keys[1].is_locked());
            std::string msgfile = dir_->file("msg");
            std::string datafile = dir_->file("data");
            qel_test::write_file(msgfile, out.to_vector());
            qel_test::write_file(datafile, d.second);

            auto reply = openpgpjs_reply("verify-message.mjs", {c.kind, msgfile, datafile, keylist});
            ASSERT_FALSE(reply.is_null());
            auto sigs = reply.at("signatures");
            // The count is asserted before the loop, because a reply with no signatures would pass
            // the loop without a single check.
            ASSERT_EQ(sigs.size(), keys.size()) << reply.dump();
            for (const auto &sig : sigs) {
                EXPECT_TRUE(sig.at("valid").get<bool>()) << reply.dump();
            }
            if (!c.detached && !c.clearsign) {
                // The reply carries the data in hex, so an empty message compares as an empty
                // string. Detached signatures carry no data, and cleartext leaves blanks at line
                // ends unsigned, so neither is compared.
                EXPECT_EQ(reply.at("data").get<std::string>(), hex_of(d.second));
            }
        }
    }
}
