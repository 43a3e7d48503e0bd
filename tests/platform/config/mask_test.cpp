#include "platform/config/mask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::config {
namespace {

TEST(MaskTest, PasswordOfAnAddress) {
  struct Case {
    std::string addr;
    std::string password;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"mongodb://u:p@h/db", "p", "mongodb://u:******@h/db"},
      {"mongodb+srv://u:p%40ss@cluster/db", "p%40ss", "mongodb+srv://u:******@cluster/db"},
      // A raw "@" in the password: it ends at the last "@" before the query.
      {"mongodb://u:p@ss/w@h:1/db?x=a@b", "p@ss/w", "mongodb://u:******@h:1/db?x=a@b"},
      {"mongodb://u:a@b@c@h1,h2/db", "a@b@c", "mongodb://u:******@h1,h2/db"},
      {"mongodb://h:27017/db", "", "mongodb://h:27017/db"},
      {"mongodb://user@h/db", "", "mongodb://user@h/db"},
      {"mongodb://h/db?user=a:b@c", "", "mongodb://h/db?user=a:b@c"},
      {"u:p@h", "p", "u:******@h"},
      // A password among the options (a client key's): masked, the other options kept.
      {"mongodb://u:p@h/db?tls=true&tlsCertificateKeyFilePassword=k3y&x=1", "p",
       "mongodb://u:******@h/db?tls=true&tlsCertificateKeyFilePassword=******&x=1"},
      {"mongodb://h/db?sslClientCertificateKeyPassword=k3y", "",
       "mongodb://h/db?sslClientCertificateKeyPassword=******"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(URLPassword(c.addr), c.password) << c.addr;
    EXPECT_EQ(MaskURLPassword(c.addr), c.masked) << c.addr;
  }
}

}  // namespace
}  // namespace platform::config
