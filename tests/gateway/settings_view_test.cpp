// mailgate settings' view of a settings file: what the file sets as
// written, defaults commented out, secret files named with their mode and
// never read, unknown keys marked.
#include "gateway/settings_view.h"

#include <gtest/gtest.h>

namespace gateway {
namespace {

TEST(SettingsViewTest, ShowsTheFileDefaultsAndSecretFilesByTheirMode) {
  const std::string text =
      "[ExchangeOnline]\r\nTraceLog=1\r\n[Mailbox]\r\nImapUser = fax@example.com\r\n"
      "KeepProcessedDays=3\r\nOAuth2SecretFile=secrets\\client-secret\r\nInbx=x\r\n"
      "[Other]\r\nKeepProcessedDays=9\r\n";
  std::vector<std::string> described;
  const std::string view =
      SettingsView(text, "/srv/Data/DRIVER.INI", "0640", [&](const std::string& path) {
        described.push_back(path);
        return std::string("mode 0600");
      });
  for (const char* line : {
           "; The settings mailgate runs with, from /srv/Data/DRIVER.INI (mode 0640).\n",
           "\n[ExchangeOnline]\nTraceLog=1\n[Mailbox]\n",
           "\nImapUser=fax@example.com\n",
           "\nKeepProcessedDays=3\n",
           "\n;ClaimTimeout=900\n",
           "\n; OAuth2AuthorityHost is not set: login.microsoftonline.com\n",
           "\n; a secret file, mode 0600; what it holds is not shown\n"
           "OAuth2SecretFile=secrets\\client-secret\n",
           "\n; an unknown key, which nothing reads\nInbx=x\n",
       }) {
    EXPECT_NE(view.find(line), std::string::npos) << line << "\n---\n" << view;
  }
  // [Other] also sets KeepProcessedDays, but only the Mailbox value may show, and because Mailbox
  // sets it no commented default line may follow.
  EXPECT_EQ(view.find("KeepProcessedDays=9"), std::string::npos) << "another section's key";
  EXPECT_EQ(view.find(";KeepProcessedDays="), std::string::npos) << "set, so no default";
  // Exactly one path is described: the secret file's value as written, backslash and all, and no
  // other key's value.
  EXPECT_EQ(described, std::vector<std::string>{"secrets\\client-secret"});
}

}  // namespace
}  // namespace gateway
