#include "gnupg_keys.h"

#include <gtest/gtest.h>

namespace qel_test {

void
make_sign_and_encrypt_keys(GnupgHome &          home,
                           const std::string &  uid,
                           const std::string &  primary,
                           const std::string &  subkey,
                           std::string &        fpr,
                           std::vector<Packet> &keys)
{
    home.passphrase = "";
    fpr = home.gen_key(uid, primary, "sign", "never");
    ASSERT_FALSE(fpr.empty());
    home.gpg_ok({"--quick-add-key", fpr, subkey, "encr", "never"});
    keys = key_packets(home.gpg_ok({"--export-secret-keys", fpr}));
    ASSERT_EQ(keys.size(), 2u);
}

} // namespace qel_test
