// A base for test suites on key records made from keys generated in the test: one security
// context and one primary key with a subkey (plus any others a suite asks for), made once for
// the whole suite, and the signature order a record keeps, to compare against.
#ifndef QEL_TESTS_SUPPORT_OWN_KEY_SUITE_H
#define QEL_TESTS_SUPPORT_OWN_KEY_SUITE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lib/key.h"
#include "lib/sec_profile.h"
#include "support/key_fixtures.h"

namespace key_fixtures {

class OwnKeySuite : public testing::Test {
  protected:
    // The context at `now`, the primary key made at `created`, the subkey 100 seconds later, and
    // `extra` more primary keys made at `created`.
    static void make_keys(uint64_t now, uint32_t created, size_t extra = 0)
    {
        ctx_ = new qel::SecurityContext();
        ctx_->set_time(now);
        primary_ = new KeyPair(make_key(*ctx_, false, created));
        sub_ = new KeyPair(make_key(*ctx_, true, created + 100));
        for (size_t i = 0; i < extra; i++) {
            others_.push_back(new KeyPair(make_key(*ctx_, false, created)));
        }
    }
    static void drop_keys()
    {
        for (auto *kp : others_) {
            delete kp;
        }
        others_.clear();
        delete sub_;
        delete primary_;
        delete ctx_;
        sub_ = primary_ = nullptr;
        ctx_ = nullptr;
    }

    // The IDs of all signatures of `key`, in the record's order.
    static std::vector<pgp::SigID> order(const qel::Key &key)
    {
        std::vector<pgp::SigID> res;
        for (size_t i = 0; i < key.sig_count(); i++) {
            res.push_back(key.get_sig(i).sigid);
        }
        return res;
    }
    // The IDs of the signatures of user ID `uid`, in the record's order.
    static std::vector<pgp::SigID> uid_order(const qel::Key &key, size_t uid)
    {
        std::vector<pgp::SigID> res;
        for (size_t i = 0; i < key.get_uid(uid).sig_count(); i++) {
            res.push_back(key.get_uid(uid).get_sig(i));
        }
        return res;
    }

    inline static qel::SecurityContext *ctx_ = nullptr;
    inline static KeyPair *             primary_ = nullptr;
    inline static KeyPair *             sub_ = nullptr;
    inline static std::vector<KeyPair *> others_;
};

} // namespace key_fixtures

#endif
