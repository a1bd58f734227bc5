// The owning wrappers, driven over real library calls on a generated key.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "qelffi.h"
#include "thrown_text.h"

namespace {

const char *KEY_JSON =
  R"({"primary":{"type":"EDDSA","userid":"alice <alice@example.org>"},)"
  R"("sub":{"type":"ECDH","curve":"Curve25519"}})";

qel_ffi_t
new_ffi_with_key()
{
    qel_ffi_t ffi = nullptr;
    EXPECT_EQ(qel_ffi_create(&ffi, "GPG", "GPG"), QEL_SUCCESS);
    char *results = nullptr;
    EXPECT_EQ(qel_generate_key_json(ffi, KEY_JSON, &results), QEL_SUCCESS);
    qel_buffer_destroy(results);
    return ffi;
}

std::vector<std::string>
identifiers(qelffi::FFI &ffi, const char *type)
{
    auto it = ffi.iterator_create(type);
    EXPECT_TRUE(it);
    std::vector<std::string> res;
    const char *id = nullptr;
    while (qel_identifier_iterator_next(it->handle(), &id) == QEL_SUCCESS && id) {
        res.push_back(id);
    }
    return res;
}

} // namespace

TEST(QelFfi, KeyQueriesAnswerThroughTheLibrary)
{
    qelffi::FFI ffi(new_ffi_with_key());
    auto        fps = identifiers(ffi, "fingerprint");
    ASSERT_EQ(fps.size(), 2u);

    std::unique_ptr<qelffi::Key> primary, sub;
    for (const auto &fp : fps) {
        auto key = ffi.locate_key("fingerprint", fp);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->fprint(), fp);
        EXPECT_EQ(key->keyid(), fp.substr(fp.size() - 16));
        EXPECT_EQ(key->grip().size(), 40u);
        EXPECT_TRUE(key->secret());
        EXPECT_NE(key->is_primary(), key->is_sub());
        (key->is_primary() ? primary : sub) = std::move(key);
    }
    ASSERT_TRUE(primary && sub);
    EXPECT_EQ(primary->primary_grip(), "");
    EXPECT_EQ(sub->primary_grip(), primary->grip());
    EXPECT_EQ(primary->uid_count(), 1u);
    EXPECT_EQ(primary->uid_at(0), "alice <alice@example.org>");
    EXPECT_EQ(sub->uid_count(), 0u);
}

TEST(QelFfi, FailingCallThrowsCodeAndCallText)
{
    qelffi::FFI ffi(new_ffi_with_key());
    auto        fps = identifiers(ffi, "fingerprint");
    ASSERT_FALSE(fps.empty());
    auto key = ffi.locate_key("fingerprint", fps[0]);
    ASSERT_TRUE(key);
    // Whatever the key, it has fewer than 5 user IDs.
    try {
        key->uid_at(5);
        FAIL() << "no exception";
    } catch (const qelffi::ffi_exception &e) {
        EXPECT_NE(e.code, QEL_SUCCESS);
        EXPECT_STREQ(e.call, "qel_key_get_uid_at(handle_, idx, res.set())");
        EXPECT_STREQ(e.what(), "ffi_exception");
    }
}

TEST(QelFfi, LookupsThatFailOrFindNothing)
{
    qelffi::FFI ffi(new_ffi_with_key());
    EXPECT_FALSE(ffi.iterator_create("no-such-type"));
    EXPECT_FALSE(ffi.locate_key("no-such-type", "00"));
    // Found nothing: a null handle, which the key wrapper refuses.
    EXPECT_EQ(invalid_argument_text([&] {
                  ffi.locate_key("fingerprint", std::string(40, '0'));
              }),
              "handle");
    auto ids = identifiers(ffi, "keyid");
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 2u);
}

TEST(QelFfi, NullHandlesAreRefused)
{
    EXPECT_EQ(invalid_argument_text([] { qelffi::FFI f(nullptr); }), "handle");
    EXPECT_EQ(invalid_argument_text([] { qelffi::FFI f(nullptr, false); }), "handle");
    EXPECT_EQ(invalid_argument_text([] { qelffi::Key k(nullptr); }), "handle");
    EXPECT_EQ(invalid_argument_text([] { qelffi::IdentifierIterator i(nullptr); }), "handle");
}

TEST(QelFfi, ReleaseHandsOverTheHandleOnce)
{
    qel_ffi_t   raw = new_ffi_with_key();
    qelffi::FFI ffi(raw);
    auto        fps = identifiers(ffi, "fingerprint");
    ASSERT_FALSE(fps.empty());
    qel_key_handle_t handle = nullptr;
    {
        auto key = ffi.locate_key("fingerprint", fps[0]);
        ASSERT_TRUE(key);
        handle = key->release();
        EXPECT_FALSE(key->owns());
        EXPECT_EQ(invalid_argument_text([&] { key->release(); }), "own");
    }
    // The wrapper went without destroying the released handle: it still answers.
    char *fp = nullptr;
    ASSERT_EQ(qel_key_get_fprint(handle, &fp), QEL_SUCCESS);
    EXPECT_EQ(std::string(fp), fps[0]);
    qel_buffer_destroy(fp);
    EXPECT_EQ(qel_key_handle_destroy(handle), QEL_SUCCESS);

    // A non-owning key wrapper leaves its handle alone as well.
    qel_key_handle_t other = nullptr;
    ASSERT_EQ(qel_locate_key(raw, "fingerprint", fps[0].c_str(), &other), QEL_SUCCESS);
    {
        qelffi::Key view(other, false);
        EXPECT_EQ(view.fprint(), fps[0]);
    }
    bool primary = false;
    EXPECT_EQ(qel_key_is_primary(other, &primary), QEL_SUCCESS);
    qel_key_handle_destroy(other);
}

TEST(QelFfi, NonOwningObjectOutlivesItsWrapper)
{
    qel_ffi_t raw = new_ffi_with_key();
    {
        qelffi::FFI view(raw, false);
        EXPECT_EQ(identifiers(view, "fingerprint").size(), 2u);
    }
    // Still alive and usable: an owning wrapper then destroys it.
    qelffi::FFI owner(raw);
    EXPECT_EQ(identifiers(owner, "fingerprint").size(), 2u);
}

TEST(QelFfi, StringHandsOutTheLibraryText)
{
    qelffi::FFI ffi(new_ffi_with_key());
    auto        fps = identifiers(ffi, "fingerprint");
    ASSERT_FALSE(fps.empty());
    auto key = ffi.locate_key("fingerprint", fps[0]);
    ASSERT_TRUE(key);
    qelffi::String plain;
    EXPECT_EQ(plain.str(), "");
    EXPECT_EQ(plain.c_str(), nullptr);
    ASSERT_EQ(qel_key_get_fprint(key->handle(), plain.set()), QEL_SUCCESS);
    EXPECT_EQ(plain.str(), fps[0]);
    // A secure text from the library is freed like any other (its wipe: test_qelffi_string).
    qelffi::String secure(true);
    ASSERT_EQ(qel_key_get_keyid(key->handle(), secure.set()), QEL_SUCCESS);
    EXPECT_EQ(std::strlen(secure.c_str()), 16u);
}
