// The credential sources: the pieces of the client-credentials grant, and
// the grant itself against the token service on loopback (a client secret
// and a signed assertion, the cache, a refusal, a revoked secret).
#include "components/mailbox/auth/credentials.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "components/mailbox/auth/client_assertion.h"
#include "connector/contract.h"
#include "platform/files.h"
#include "tests/mailbox/servers.h"

namespace mailbox_test {
namespace {

using mailbox::Login;
using mailbox::LoginKind;
using mailbox::OAuth2Settings;
using mailbox::Secret;

TEST(Base64UrlTest, EncodesWithoutPadding) {
  const struct {
    std::string in, want;
  } rows[] = {{"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
              {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {std::string("\xfb\xff\xfe", 3), "-__-"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(mailbox::oauth2::Base64Url(row.in), row.want);
  }
}

TEST(TokenUrlTest, TenantFillsMicrosoftsEndpoint) {
  OAuth2Settings s;
  EXPECT_EQ(mailbox::oauth2::TokenUrl(s), "");
  s.tenant = "contoso.onmicrosoft.com";
  EXPECT_EQ(mailbox::oauth2::TokenUrl(s),
            "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token");
  s.token_url = "https://idp.example/token";
  EXPECT_EQ(mailbox::oauth2::TokenUrl(s), "https://idp.example/token");
}

// A national cloud: its sign-in host makes the token URL, and its Graph's
// host the default scope (a token of one cloud is no good in another).
TEST(TokenUrlTest, NationalCloudsHaveTheirOwnHosts) {
  OAuth2Settings s;
  s.tenant = "contoso.onmicrosoft.us";
  const struct {
    const char* setting;
    const char* url;  // empty: refused
  } rows[] = {
      {"login.microsoftonline.us",
       "https://login.microsoftonline.us/contoso.onmicrosoft.us/oauth2/v2.0/token"},
      {"https://login.partner.microsoftonline.cn/",
       "https://login.partner.microsoftonline.cn/contoso.onmicrosoft.us/oauth2/v2.0/token"},
      {"127.0.0.1:8443", "https://127.0.0.1:8443/contoso.onmicrosoft.us/oauth2/v2.0/token"},
      {"http://login.example", ""},
      {"login.example/tenant", ""},
      {"a b", ""},
  };
  for (const auto& row : rows) {
    s.authority_host = row.setting;
    EXPECT_EQ(mailbox::oauth2::TokenUrl(s), row.url) << row.setting;
  }
  EXPECT_EQ(mailbox::oauth2::DefaultScopeOf("https://graph.microsoft.us/v1.0/"),
            "https://graph.microsoft.us/.default");
  EXPECT_EQ(mailbox::oauth2::DefaultScopeOf("https://dod-graph.microsoft.us/v1.0"),
            "https://dod-graph.microsoft.us/.default");
  EXPECT_EQ(mailbox::oauth2::DefaultScopeOf("https://127.0.0.1:8443/v1.0"),
            "https://127.0.0.1:8443/.default");
  EXPECT_EQ(mailbox::oauth2::DefaultScopeOf("not a url"), "");
}

TEST(TokenReplyTest, Good) {
  const struct {
    const char* body;
    int64_t expires_in;
  } rows[] = {
      {R"({"token_type":"Bearer","expires_in":3599,"access_token":"eyJ0.a.b"})", 3599},
      {R"({"access_token":"eyJ0.a.b","expires_in":"120"})", 120},
      {R"({"access_token":"eyJ0.a.b"})", 3600},
      // At most a day; a lifetime that cannot be true is taken as none.
      {R"({"access_token":"eyJ0.a.b","expires_in":10000000000})", 86400},
      {R"({"access_token":"eyJ0.a.b","expires_in":18446744073709551615})", 86400},
      {R"({"access_token":"eyJ0.a.b","expires_in":1e300})", 86400},
      {R"({"access_token":"eyJ0.a.b","expires_in":"10000000000"})", 86400},
      {R"({"access_token":"eyJ0.a.b","expires_in":0})", 3600},
      {R"({"access_token":"eyJ0.a.b","expires_in":-5})", 3600},
      {R"({"access_token":"eyJ0.a.b","expires_in":"soon"})", 3600},
      {R"({"access_token":"eyJ0.a.b","expires_in":0.5})", 1},
      {R"({"access_token":"eyJ0.a.b","expires_in":3599.9})", 3599},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    Secret token;
    int64_t expires_in = 0;
    std::string why;
    ASSERT_TRUE(mailbox::oauth2::ParseTokenReply(row.body, &token, &expires_in, &why)) << why;
    EXPECT_STREQ(token.c_str(), "eyJ0.a.b");
    EXPECT_EQ(expires_in, row.expires_in);
  }
}

TEST(TokenReplyTest, Bad) {
  const struct {
    const char* body;
    const char* why;
  } rows[] = {
      {"<html>gateway timeout</html>", "the reply is no JSON object"},
      {R"({"access_token":""})", "no token in the reply"},
      {R"({"access_token":42})", "no token in the reply"},
      {R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret.\r\nTrace ID: 1"})",
       "invalid_client: AADSTS7000215: Invalid client secret."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    Secret token;
    int64_t expires_in = 0;
    std::string why;
    EXPECT_FALSE(mailbox::oauth2::ParseTokenReply(row.body, &token, &expires_in, &why));
    EXPECT_TRUE(token.empty());
    EXPECT_EQ(why, row.why);
  }
}

class CredentialsTest : public testing::Test {
 public:
  static void SetUpTestSuite() {
    scratch_ = new ScratchFolder("mailbox-oauth2");
    std::string error;
    ASSERT_TRUE(MakeCertificates(dir(), &error)) << error;
    service_ = new TokenService();
    ASSERT_TRUE(service_->Start(dir(), &error)) << error;
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
    delete scratch_;
    scratch_ = nullptr;
  }

 protected:
  void SetUp() override {
    ASSERT_NE(service_, nullptr);
    service_->Configure(3600, kClientSecret);
    tokens_ = std::make_shared<mailbox::TokenCache>();
    ASSERT_TRUE(WriteFileMode(dir() + "/client-secret", std::string(kClientSecret) + "\n", 0600));
  }
  static const std::string& dir() { return scratch_->path(); }

  static OAuth2Settings SecretSettings() {
    OAuth2Settings s;
    s.token_url = service_->TokenUrl();
    s.client_id = kSecretClient;
    s.secret_file = dir() + "/client-secret";
    s.ca_file = dir() + "/ca.pem";
    s.timeout_seconds = 10;
    return s;
  }
  static OAuth2Settings CertificateSettings() {
    OAuth2Settings s = SecretSettings();
    s.client_id = kCertificateClient;
    s.secret_file.clear();
    s.certificate_file = dir() + "/client-cert.pem";
    s.key_file = dir() + "/client-key.pem";
    return s;
  }

  // Get, with the reason it gave into *err.
  static int32_t Get(mailbox::CredentialSource* source, Login* login, std::string* err) {
    const mailbox::Result got = source->Get(login);
    *err = got.Text();
    return got.code;
  }

  // A source of the grant over the test's token cache.
  std::unique_ptr<mailbox::CredentialSource> Source(const OAuth2Settings& settings) {
    return mailbox::MakeCredentialSource(settings, kMailUser, mailbox::kOutlookScope, tokens_);
  }

  static ScratchFolder* scratch_;
  static TokenService* service_;
  std::shared_ptr<mailbox::TokenCache> tokens_;
};
ScratchFolder* CredentialsTest::scratch_ = nullptr;
TokenService* CredentialsTest::service_ = nullptr;

// A secret file is judged on what was opened, before a byte of it is read.
TEST_F(CredentialsTest, SecretFilesAreJudgedOnWhatWasOpened) {
  const std::string good = dir() + "/good-secret";
  ASSERT_TRUE(WriteFileMode(good, "s3cret\nsecond line\n", 0600));
  const struct {
    const char* name;
    std::function<bool(const std::string& path)> make;
    const char* why;  // empty: usable
  } rows[] = {
      {"0600", [](const std::string& p) { return WriteFileMode(p, "s3cret\n", 0600); }, ""},
      {"0400", [](const std::string& p) { return WriteFileMode(p, "s3cret", 0400); }, ""},
      {"0640", [](const std::string& p) { return WriteFileMode(p, "s3cret\n", 0640); },
       "(mode 0640); refused until it is made 0600 (chmod 600)"},
      {"0604", [](const std::string& p) { return WriteFileMode(p, "s3cret\n", 0604); },
       "chmod 600"},
      {"0620", [](const std::string& p) { return WriteFileMode(p, "s3cret\n", 0620); },
       "chmod 600"},
      {"a link to a good file",
       [&](const std::string& p) { return symlink(good.c_str(), p.c_str()) == 0; },
       "is a symbolic link"},
      {"a folder", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; },
       "is not a regular file"},
      {"a FIFO, which must not block",
       [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }, "is not a regular file"},
      {"missing", [](const std::string&) { return true; }, "cannot find the secret file"},
      {"larger than a secret",
       [](const std::string& p) {
         return WriteFileMode(p, std::string(mailbox::kMaxSecretFile + 1, 'x'), 0600);
       },
       "holds more than 64 KiB"},
      {"nothing on the first line",
       [](const std::string& p) { return WriteFileMode(p, "\nsecond\n", 0600); },
       "has nothing on its first line"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir() + "/judged-" + std::to_string(n++);
    ASSERT_TRUE(row.make(path));
    Secret secret;
    std::string problem;
    const bool loaded = secret.Load(path, &problem);
    EXPECT_EQ(loaded, *row.why == '\0') << problem;
    EXPECT_NE(problem.find(row.why), std::string::npos) << problem;
    if (loaded) {
      EXPECT_STREQ(secret.c_str(), "s3cret");
    } else {
      EXPECT_TRUE(secret.empty());
      EXPECT_NE(problem.find(path), std::string::npos) << problem;
      EXPECT_EQ(problem.find("s3cret"), std::string::npos) << problem;
    }
  }
}

TEST_F(CredentialsTest, SecretFileOfAnotherUserIsRefused) {
  const std::string path = dir() + "/their-secret";
  ASSERT_TRUE(WriteFileMode(path, "s3cret\n", 0600));
  if (chown(path.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
    GTEST_SKIP() << "this user cannot give a file away";
  }
  Secret secret;
  std::string problem;
  EXPECT_FALSE(secret.Load(path, &problem));
  EXPECT_NE(problem.find("belongs to user " + std::to_string(geteuid() + 1)), std::string::npos)
      << problem;
}

// A file swapped for another between a look at its name and the open used
// to be read unjudged: the open itself is the only look there is.
std::string g_swap_from, g_swap_to;
int OpenAfterSwap(const char* path, int flags, mode_t mode) {
  if (!g_swap_to.empty() && g_swap_to == path) {
    rename(g_swap_from.c_str(), g_swap_to.c_str());
    g_swap_to.clear();
  }
  return platform::RealFileCalls().open(path, flags, mode);
}
int NoLook(const char*, struct stat*) {
  errno = EIO;
  return -1;
}

TEST_F(CredentialsTest, SecretFileSwappedBeforeTheOpenIsJudgedAsOpened) {
  const std::string path = dir() + "/swapped-secret";
  ASSERT_TRUE(WriteFileMode(path, "pw-1\n", 0600));
  ASSERT_TRUE(WriteFileMode(dir() + "/others-may-read", "planted\n", 0644));
  platform::ScopedFileCalls restore;
  g_swap_from = dir() + "/others-may-read";
  g_swap_to = path;
  platform::FileCalls().open = OpenAfterSwap;
  // Nothing is looked at by its name, before or after the open.
  platform::FileCalls().stat = NoLook;
  platform::FileCalls().lstat = NoLook;
  auto source = mailbox::MakePasswordSource(kMailUser, path);
  Login login;
  std::string err;
  EXPECT_EQ(Get(source.get(), &login, &err), connector::kCredentialsMissing);
  EXPECT_EQ(login.secret, nullptr);
  EXPECT_NE(err.find("(mode 0644)"), std::string::npos) << err;
  EXPECT_TRUE(g_swap_to.empty()) << "the file was never opened";

  ASSERT_TRUE(WriteFileMode(path, "pw-2\n", 0600));
  ASSERT_EQ(Get(source.get(), &login, &err), connector::kOk) << err;
  EXPECT_STREQ(login.secret->c_str(), "pw-2");
}

// Once a secret is in memory, a crash leaves no core file holding it.
TEST_F(CredentialsTest, ProcessHoldingASecretCannotDumpCore) {
  ASSERT_TRUE(WriteFileMode(dir() + "/core-secret", "s3cret\n", 0600));
  const struct {
    const char* name;
    std::function<bool()> take;
  } rows[] = {
      {"a secret file", [] { return Secret().Load(dir() + "/core-secret"); }},
      {"a token from the endpoint",
       [] {
         Secret token;
         token.Assign("tok-123");
         return !token.empty();
       }},
      {"a private key",
       [] {
         std::string jwt, why;
         return mailbox::oauth2::MakeClientAssertion(
             dir() + "/client-cert.pem", dir() + "/client-key.pem", "app", "aud", 0, &jwt, &why);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // In a child of its own: the flag stays with a process for its life.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0 || prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 1) {
        _exit(2);
      }
      if (!row.take()) _exit(3);
      _exit(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: still dumpable, 2: no fresh start, 3: not taken";
  }
}

TEST_F(CredentialsTest, AssertionCarriesThumbprintAndVerifies) {
  std::string jwt, why;
  ASSERT_TRUE(mailbox::oauth2::MakeClientAssertion(dir() + "/client-cert.pem",
                                                   dir() + "/client-key.pem", "app-1",
                                                   "https://idp/token", 1700000000, &jwt, &why))
      << why;
  const size_t dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  ASSERT_NE(dot1, dot2);
  auto decode = [](std::string b64) {
    for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (b64.size() % 4) b64 += '=';
    std::string out(b64.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(b64.data()),
                                  static_cast<int>(b64.size()));
    out.resize(n - (b64.size() - b64.find_last_not_of('=') - 1));
    return out;
  };
  const auto header = nlohmann::json::parse(decode(jwt.substr(0, dot1)));
  const auto claims = nlohmann::json::parse(decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  EXPECT_EQ(header["alg"], "RS256");
  EXPECT_EQ(claims["iss"], "app-1");
  EXPECT_EQ(claims["sub"], "app-1");
  EXPECT_EQ(claims["aud"], "https://idp/token");
  EXPECT_EQ(claims["exp"], 1700000600);

  // The thumbprint and the signature, checked with OpenSSL from the certificate alone.
  FILE* f = fopen((dir() + "/client-cert.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  ASSERT_NE(cert, nullptr);
  unsigned char sha1[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(cert, EVP_sha1(), sha1, &size);
  EXPECT_EQ(header["x5t"],
            mailbox::oauth2::Base64Url(std::string(reinterpret_cast<char*>(sha1), size)));
  EVP_PKEY* key = X509_get_pubkey(cert);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const std::string signature = decode(jwt.substr(dot2 + 1));
  const std::string input = jwt.substr(0, dot2);
  EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                             input.size()),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  X509_free(cert);
}

TEST_F(CredentialsTest, AssertionRefusesUnusableKeys) {
  ASSERT_TRUE(WriteFileMode(dir() + "/open-key.pem",
                            "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n", 0644));
  const struct {
    const char* name;
    std::string cert, key, why;
  } rows[] = {
      {"key of another certificate", "/client-cert.pem", "/ca-key.pem", "is not an RSA key"},
      {"key others may read", "/client-cert.pem", "/open-key.pem", "chmod 600"},
      {"certificate missing", "/missing.pem", "/client-key.pem", "cannot read the certificate"},
      {"no certificate", "/client-key.pem", "/client-key.pem", "is no PEM certificate"},
  };
  chmod((dir() + "/ca-key.pem").c_str(), 0600);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string jwt, why;
    EXPECT_FALSE(mailbox::oauth2::MakeClientAssertion(dir() + row.cert, dir() + row.key, "app",
                                                      "aud", 0, &jwt, &why));
    EXPECT_NE(why.find(row.why), std::string::npos) << why;
    EXPECT_EQ(jwt, "");
  }
}

TEST_F(CredentialsTest, GrantWithSecretOrCertificateIsCachedAndRenewedWhenRefused) {
  for (const OAuth2Settings& settings : {SecretSettings(), CertificateSettings()}) {
    SCOPED_TRACE(settings.client_id);
    const int before = service_->Grants(true);
    auto source = Source(settings);
    Login login;
    std::string err;
    ASSERT_EQ(Get(source.get(), &login, &err), connector::kOk) << err;
    EXPECT_EQ(login.kind, LoginKind::kBearer);
    EXPECT_EQ(login.user, kMailUser);
    ASSERT_NE(login.secret, nullptr);
    const std::string first = login.secret->c_str();
    EXPECT_EQ(first.rfind("tok-", 0), 0u);

    // A second source of the same grant uses the cached token.
    auto again = Source(settings);
    ASSERT_EQ(Get(again.get(), &login, &err), connector::kOk) << err;
    EXPECT_EQ(login.secret->c_str(), first);
    EXPECT_EQ(service_->Grants(true), before + 1);

    source->Refused();
    ASSERT_EQ(Get(again.get(), &login, &err), connector::kOk) << err;
    EXPECT_NE(login.secret->c_str(), first);
    EXPECT_EQ(service_->Grants(true), before + 2);
    EXPECT_EQ(err, "");
  }
}

// A token is renewed a tenth of its life (five minutes at most) before it
// runs out, and a lifetime that cannot be true is bounded: one of 10^10 s
// used to overflow the clock and one of 0 to run out within a second, so
// that every call asked for a new token.
TEST_F(CredentialsTest, TokensAreRenewedShortlyBeforeTheirBoundedLifetimeEnds) {
  const struct {
    int64_t lifetime;
    int kept_for, renewed_after;  // seconds on the cache's clock
  } rows[] = {
      {3600, 3299, 3301}, {120, 107, 109},  {10000000000, 86099, 86101},
      {0, 3299, 3301},    {-5, 3299, 3301}, {1, 0, 1},
  };
  const auto start = std::chrono::steady_clock::now();
  std::chrono::seconds moved{0};
  for (const auto& row : rows) {
    SCOPED_TRACE("expires_in " + std::to_string(row.lifetime));
    tokens_ = std::make_shared<mailbox::TokenCache>([&] { return start + moved; });
    service_->Configure(row.lifetime, kClientSecret);
    moved = std::chrono::seconds(0);
    auto source = Source(SecretSettings());
    Login login;
    std::string err;
    const int grants = service_->Grants(true);
    ASSERT_EQ(Get(source.get(), &login, &err), connector::kOk) << err;
    const std::string first = login.secret->c_str();
    ASSERT_EQ(Get(source.get(), &login, &err), connector::kOk) << err;
    moved = std::chrono::seconds(row.kept_for);
    ASSERT_EQ(Get(source.get(), &login, &err), connector::kOk) << err;
    EXPECT_EQ(login.secret->c_str(), first);
    EXPECT_EQ(service_->Grants(true), grants + 1);
    moved = std::chrono::seconds(row.renewed_after);
    ASSERT_EQ(Get(source.get(), &login, &err), connector::kOk) << err;
    EXPECT_NE(login.secret->c_str(), first);
    EXPECT_EQ(service_->Grants(true), grants + 2);
  }
}

TEST_F(CredentialsTest, RevokedSecretIsAClearErrorAskedOnce) {
  service_->Configure(3600, "a-new-secret-after-rotation");
  const int refused = service_->Grants(false);
  auto source = Source(SecretSettings());
  Login login;
  std::string err;
  EXPECT_EQ(Get(source.get(), &login, &err), connector::kCredentialsMissing);
  EXPECT_EQ(login.secret, nullptr);
  EXPECT_NE(err.find("refused client client-with-secret (HTTP 401): invalid_client"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(kClientSecret), std::string::npos) << err;
  // Polls right after do not ask the endpoint again.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Get(source.get(), &login, &err), connector::kCredentialsMissing);
    EXPECT_NE(err.find("not asked again"), std::string::npos) << err;
  }
  EXPECT_EQ(service_->Grants(false), refused + 1);
}

// A CA file named in the settings is the only CA trusted, not one more
// beside the system's. The system's CAs are played in a mount namespace of
// a child process, where /etc/ssl/certs holds the test CA alone: there the
// token endpoint (signed by the test CA) is trusted with no CA file named,
// and must be refused when the settings name another CA.
TEST_F(CredentialsTest, NamedCaFileReplacesTheSystemsCas) {
  const std::string system = dir() + "/system-certs";
  ASSERT_EQ(mkdir(system.c_str(), 0755), 0);
  std::string ca;
  {
    std::ifstream in(dir() + "/ca.pem", std::ios::binary);
    ca.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(ca.empty());
  ASSERT_TRUE(WriteFileMode(system + "/ca-certificates.crt", ca, 0644));
  FILE* f = fopen((dir() + "/ca.pem").c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  ASSERT_NE(cert, nullptr);
  char hashed[32];
  std::snprintf(hashed, sizeof hashed, "/%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  ASSERT_TRUE(WriteFileMode(system + hashed, ca, 0644));

  OAuth2Settings named_other = SecretSettings();
  named_other.ca_file = dir() + "/other-ca.pem";
  OAuth2Settings named_own = SecretSettings();  // ca.pem
  OAuth2Settings system_only = SecretSettings();
  system_only.ca_file.clear();
  const struct {
    const char* name;
    OAuth2Settings settings;
    int32_t code;
  } rows[] = {
      {"no CA file: the system's CAs", system_only, connector::kOk},
      {"the CA that signed the endpoint", named_own, connector::kOk},
      {"another CA: the system's no longer count", named_other, connector::kConnectionFailed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Root makes a namespace of its own; anyone else first a user
      // namespace in which it is root.
      if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
        const std::string uid_map = "0 " + std::to_string(uid) + " 1";
        const std::string gid_map = "0 " + std::to_string(gid) + " 1";
        WriteFileMode("/proc/self/setgroups", "deny", 0644);
        if (!WriteFileMode("/proc/self/uid_map", uid_map, 0644) ||
            !WriteFileMode("/proc/self/gid_map", gid_map, 0644)) {
          _exit(77);
        }
      }
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(system.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
        _exit(77);
      }
      auto source = Source(row.settings);
      Login login;
      std::string err;
      _exit(Get(source.get(), &login, &err) == row.code ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for a test here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the endpoint's certificate was judged wrongly";
  }
}

TEST_F(CredentialsTest, FailuresNameTheCauseAndTheCode) {
  ASSERT_TRUE(WriteFileMode(dir() + "/open-secret", std::string(kClientSecret) + "\n", 0644));
  OAuth2Settings open = SecretSettings();
  open.secret_file = dir() + "/open-secret";
  OAuth2Settings untrusted = SecretSettings();
  untrusted.ca_file = dir() + "/other-ca.pem";
  OAuth2Settings unreachable = SecretSettings();
  unreachable.token_url = "https://127.0.0.1:1/token";
  OAuth2Settings plain = SecretSettings();
  plain.token_url = "http://localhost:1/token";
  OAuth2Settings incomplete = SecretSettings();
  incomplete.secret_file.clear();
  const struct {
    const char* name;
    OAuth2Settings settings;
    int32_t code;
    const char* line;
  } rows[] = {
      {"secret file others may read", open, connector::kCredentialsMissing, "chmod 600"},
      {"untrusted endpoint", untrusted, connector::kConnectionFailed, "cannot be reached"},
      {"endpoint not listening", unreachable, connector::kConnectionFailed, "cannot be reached"},
      {"endpoint without TLS", plain, connector::kConnectionFailed, "cannot be reached"},
      {"neither secret nor certificate", incomplete, connector::kCredentialsMissing,
       "OAuth2 needs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto source = Source(row.settings);
    Login login;
    std::string err;
    EXPECT_EQ(Get(source.get(), &login, &err), row.code);
    EXPECT_NE(err.find(row.line), std::string::npos) << err;
    EXPECT_EQ(err.find(kClientSecret), std::string::npos) << err;
  }
}

TEST_F(CredentialsTest, FileSources) {
  ASSERT_TRUE(WriteFileMode(dir() + "/password", "pw-1\n", 0600));
  ASSERT_TRUE(WriteFileMode(dir() + "/open-password", "pw-1\n", 0644));
  const struct {
    const char* name;
    bool token;
    std::string user, file;
    int32_t code;
  } rows[] = {
      {"password", false, kMailUser, dir() + "/password", connector::kOk},
      {"token", true, kMailUser, dir() + "/password", connector::kOk},
      {"no user", false, "", dir() + "/password", connector::kCredentialsMissing},
      {"file others may read", false, kMailUser, dir() + "/open-password",
       connector::kCredentialsMissing},
      {"missing file", true, kMailUser, dir() + "/missing", connector::kCredentialsMissing},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto source = row.token ? mailbox::MakeTokenFileSource(row.user, row.file)
                            : mailbox::MakePasswordSource(row.user, row.file);
    Login login;
    std::string err;
    ASSERT_EQ(Get(source.get(), &login, &err), row.code) << err;
    if (row.code != connector::kOk) {
      EXPECT_NE(err, "");
      continue;
    }
    EXPECT_EQ(login.kind, row.token ? LoginKind::kBearer : LoginKind::kPassword);
    EXPECT_STREQ(login.secret->c_str(), "pw-1");
  }
}

}  // namespace
}  // namespace mailbox_test
