// Version 5 signatures of OpenPGP.js 5 read and checked: attached ones cover the literal packet's
// header (so a renamed file breaks them), detached and cleartext ones six zero bytes in its place.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "packets/stream_parse_signed_util.h"
#include "support/openpgpjs.h"

using namespace signed_read_test;
using qel_test::to_bytes;

namespace {

// Has OpenPGP.js generate one key for the whole suite, sign a short text in several forms, and
// checks that read() accepts each result under that key's id. Set-up stores only the public half;
// the secret half stays in a file in the temporary directory, where the signing script picks it
// up. Set-up may stop early and leave pointers null, so SetUp() has to pass before a test touches
// dir_ or keyid_.
class SignedReadOpenpgpjs : public SignedReadSuite {
  protected:
    static void SetUpTestSuite()
    {
        missing_ = new std::string(qel_test::openpgpjs_missing());
        make_keys({});
        // OpenPGP.js signs now: the tests' clock is the wall clock here.
        sec_->set_time(0);
        // An empty string means nothing is missing. Otherwise dir_ and keyid_ stay null, which the
        // deletes in TearDownTestSuite() accept.
        if (!missing_->empty()) {
            return;
        }
        dir_ = new qel_test::TempDir("qel-openpgpjs-v5");
        auto reply = qel_test::openpgpjs_reply("generate-key.mjs", {dir_->path(), "ecc", "-", "0"});
        if (reply.is_null()) {
            return;
        }
        auto pubs = key_fixtures::store_keys(*pubs_, qel_test::read_file(dir_->file("public.pgp")), true);
        if (pubs.size() == 1) {
            keyid_ = new std::string(hex(pubs[0]->keyid()));
            v5_ = pubs[0]->version() == PGP_V5;
        }
    }
    static void TearDownTestSuite()
    {
        delete keyid_;
        delete dir_;
        delete missing_;
        keyid_ = nullptr;
        dir_ = nullptr;
        missing_ = nullptr;
        drop_keys();
    }
    void SetUp() override
    {
        // Compared with an empty string rather than tested with empty(), so that a failure prints
        // what is missing. The order matters too: the later checks mean something only once the
        // scripts could run.
        ASSERT_EQ(*missing_, "");
        ASSERT_TRUE(keyid_) << "no key from OpenPGP.js";
        ASSERT_TRUE(v5_);
    }

    static bytes js_sign(const bytes &data, const nlohmann::json &options)
    {
        std::string in = dir_->file("data-" + std::to_string(++files_));
        std::string out = in + ".signed";
        qel_test::write_file(in, data);
        nlohmann::json o = options;
        // Added to a copy, so the case table keeps its options unchanged; the braces make a JSON
        // array holding one path.
        o["signers"] = {dir_->file("secret.pgp")};
        auto reply = qel_test::openpgpjs_reply("sign-message.mjs", {in, out, o.dump()});
        // EXPECT, not ASSERT, because the fatal form can only be used in functions returning void.
        EXPECT_FALSE(reply.is_null());
        return qel_test::read_file(out);
    }

    inline static std::string *      missing_ = nullptr;
    inline static qel_test::TempDir *dir_ = nullptr;
    inline static std::string *      keyid_ = nullptr;
    inline static bool               v5_ = false;
    inline static int                files_ = 0;
};

} // namespace

TEST_F(SignedReadOpenpgpjs, Version5Signatures)
{
    const bytes data = to_bytes("signed by a version 5 key\nof OpenPGP.js\n");
    struct Case {
        const char *   name;
        nlohmann::json options;
        bool           detached;
        pgp_sig_type_t type;
    };
    const Case cases[] = {
      {"attached", {{"kind", "attached"}, {"filename", "js-name.txt"}, {"date", NOW}}, false,
       PGP_SIG_BINARY},
      {"attached, armored", {{"kind", "attached"}, {"armor", true}}, false, PGP_SIG_BINARY},
      {"detached", {{"kind", "detached"}}, true, PGP_SIG_BINARY},
      {"cleartext", {{"kind", "cleartext"}}, false, PGP_SIG_TEXT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes msg = js_sign(data, c.options);
        auto  r = read(msg, c.detached ? std::optional<bytes>(data) : std::nullopt);
        EXPECT_EQ(r.ret, QEL_SUCCESS) << r.log;
        ASSERT_EQ(r.sigs.size(), 1u) << r.log;
        EXPECT_TRUE(r.sigs[0].valid) << r.log;
        EXPECT_EQ(r.sigs[0].keyid, *keyid_);
        EXPECT_EQ(r.sigs[0].type, c.type);
        if (c.options.contains("filename")) {
            // The header is signed: the same message with the file renamed fails.
            const std::string name = "js-name.txt";
            // Works on the raw bytes, so the case with a file name must stay unarmored. Swapping j
            // for J keeps the length, leaving the packet framing intact, and the failure then
            // comes from the signature alone.
            auto at = std::search(msg.begin(), msg.end(), name.begin(), name.end());
            ASSERT_NE(at, msg.end());
            *at = 'J';
            auto renamed = read(msg);
            EXPECT_EQ(renamed.ret, QEL_ERROR_INVALID_SIGNATURE) << renamed.log;
            // The broken signature is still reported, but marked as not valid.
            ASSERT_EQ(renamed.sigs.size(), 1u);
            EXPECT_FALSE(renamed.sigs[0].valid);
        }
    }
}
