// URLs as the component reads them through libcurl's URL API: the IMAP
// Inbox, and the origin a Graph paging link must keep.
#include "components/mailbox/net/url.h"

#include <gtest/gtest.h>

#include "components/mailbox/net/imap_session.h"

namespace {

TEST(ImapUrl, GoodInboxesNameTheirServerAndFolder) {
  const struct {
    const char* url;
    const char* server;
    const char* folder;
  } rows[] = {
      {"imaps://mail.example:993/INBOX", "imaps://mail.example:993/", "INBOX"},
      {"imap://mail.example", "imap://mail.example/", "INBOX"},
      {"imaps://mail.example/", "imaps://mail.example/", "INBOX"},
      {"imaps://mail.example/%C3%89checs", "imaps://mail.example/", "Échecs"},
      {"imaps://mail.example/Fax%20%26%20Fehler", "imaps://mail.example/", "Fax & Fehler"},
      {"imaps://mail.example/Fax & Fehler", "imaps://mail.example/", "Fax & Fehler"},
      {"imaps://mail.example/a/b%2Fc", "imaps://mail.example/", "a/b/c"},
      {"imaps://[::1]:10993/INBOX", "imaps://[::1]:10993/", "INBOX"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    mailbox::ImapEndpoint endpoint;
    std::string why;
    ASSERT_TRUE(mailbox::ParseImapUrl(row.url, &endpoint, &why)) << why;
    EXPECT_EQ(endpoint.server, row.server);
    EXPECT_EQ(endpoint.folder.name, row.folder);
  }
}

TEST(ImapUrl, BadInboxesEachBreakOneThing) {
  const struct {
    const char* url;
    const char* why;
  } rows[] = {
      {"https://mail.example/INBOX", "must be imaps://"},
      {"imaps://fax@mail.example/INBOX", "without a user or password"},
      {"imaps://fax:pw@mail.example/INBOX", "without a user or password"},
      {"imaps://mail.example/INBOX?x=1", "must be imaps://"},
      {"imaps://mail.example/INBOX#x", "must be imaps://"},
      {"imaps://mail.example/INBOX;UIDVALIDITY=1", "must be imaps://"},
      {"imaps://mail.example:99999/INBOX", "must be imaps://"},
      {"imaps://mail.example/In%09box", "holds a control character (U+0009)"},
      {"imaps://mail.example/%E9checs", "is not UTF-8 text"},
      {"not a url", "must be imaps://"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    mailbox::ImapEndpoint endpoint;
    std::string why;
    EXPECT_FALSE(mailbox::ParseImapUrl(row.url, &endpoint, &why));
    EXPECT_NE(why.find(row.why), std::string::npos) << "got " << why << ", want " << row.why;
  }
}

TEST(Url, OriginsOfOneServerCompareEqual) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } rows[] = {
      {"https://graph.example/v1.0", "https://graph.example/v1.0/users/x?$skip=10", true},
      {"HTTPS://Graph.Example/v1.0", "https://graph.example:443/x", true},
      {"https://graph.example/v1.0", "https://graph.example:8443/x", false},
      {"https://graph.example/v1.0", "http://graph.example/x", false},
      {"https://graph.example/v1.0", "https://graph.example.evil/x", false},
      {"https://graph.example/v1.0", "https://evil@graph.example.evil/x", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " ~ " + row.b);
    EXPECT_EQ(mailbox::OriginOf(row.a) == mailbox::OriginOf(row.b), row.same);
  }
  EXPECT_EQ(mailbox::OriginOf("no url"), "");
}

TEST(Url, PercentEncodingRoundTripsEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  const std::string encoded = mailbox::PercentEncode(all);
  EXPECT_EQ(encoded.find_first_not_of("%0123456789ABCDEFabcdefghijklmnopqrstuvwxyz"
                                      "GHIJKLMNOPQRSTUVWXYZ-._~"),
            std::string::npos);
  EXPECT_EQ(mailbox::PercentDecode(encoded), all);
  EXPECT_EQ(mailbox::PercentEncode(""), "");
  EXPECT_EQ(mailbox::PercentDecode("a%2"), "a%2");
}

}  // namespace
