// The credential sources: a password or token read from its file at every
// call, the client-credentials grant over a token cache, and a source that
// only says what is missing.
#include "components/mailbox/auth/credentials.h"

#include <utility>

#include "components/mailbox/auth/credential_expiry.h"
#include "components/mailbox/complain.h"
#include "connector/contract.h"
#include "platform/clock.h"

namespace mailbox {
namespace {

// Source for a password or bearer token kept in a file: Get loads the file again each time into
// secret_, and the Login it fills points at that member, so the login is usable only while the
// source lives.
class FileSource : public CredentialSource {
 public:
  FileSource(LoginKind kind, std::string user, std::string file)
      : kind_(kind), user_(std::move(user)), file_(std::move(file)) {}

  Result Get(Login* login) override {
    *login = Login();
    const char* what = kind_ == LoginKind::kPassword ? "password" : "token";
    // A missing user is reported before the file is touched.
    if (user_.empty()) {
      return Result::Fail(connector::kCredentialsMissing,
                          std::string("a ") + what + " file is named without a user to log in as");
    }
    std::string problem;
    // Load's problem text becomes the failure reason unchanged.
    if (!secret_.Load(file_, &problem))
      return Result::Fail(connector::kCredentialsMissing, problem);
    login->kind = kind_;
    login->user = user_;
    login->secret = &secret_;
    return Result::Ok();
  }
  void Refused() override {}  // the file is read again at every Get

 private:
  LoginKind kind_;
  std::string user_, file_;
  Secret secret_;
};

// Source for the OAuth2 client-credentials grant: tokens come from a TokenCache, which may be
// shared, under key_, and the endpoint is asked only when the cache calls the lambda.
class GrantSource : public CredentialSource {
 public:
  GrantSource(const OAuth2Settings& settings, std::string user, std::string default_scope,
              std::shared_ptr<TokenCache> tokens)
      : settings_(settings), user_(std::move(user)), tokens_(std::move(tokens)) {
    // A null cache is replaced by a private one, so tokens_ is never null afterwards.
    if (!tokens_) tokens_ = std::make_shared<TokenCache>();
    url_ = oauth2::TokenUrl(settings_);
    // A scope in the settings overrides the caller's default.
    scope_ = settings_.scope.empty() ? std::move(default_scope) : settings_.scope;
    // Every setting that changes which token is issued goes into the key, separated by newlines,
    // so sources with equal settings share one cached token and any difference keeps them apart.
    key_ = url_ + '\n' + settings_.client_id + '\n' + scope_ + '\n' + settings_.secret_file + '\n' +
           settings_.certificate_file + '\n' + settings_.key_file;
  }

  Result Get(Login* login) override {
    *login = Login();
    // Besides the URL and the client ID, either a secret file or both a certificate and its key
    // must be named.
    if (url_.empty() || settings_.client_id.empty() ||
        (settings_.secret_file.empty() &&
         (settings_.certificate_file.empty() || settings_.key_file.empty()))) {
      return Result::Fail(connector::kCredentialsMissing,
                          "OAuth2 needs a tenant or a token URL, a client ID, and a client secret "
                          "file or a certificate and its key");
    }
    const Result got = tokens_->Get(
        key_,
        [this](Secret* token, int64_t* lifetime) {
          // Runs only when the cache calls it for a new token; it captures this and is used within
          // this Get.
          Result asked = oauth2::AskTokenEndpoint(settings_, url_, scope_, token, lifetime);
          // Each new token is a moment to warn of a credential near its end,
          // at most once a day; a refusal for an expired one says so.
          const int64_t now = platform::Now();
          if (asked.ok()) {
            const std::string warning = DueExpiryWarning(settings_, now);
            if (!warning.empty()) Warn(warning);
          } else if (asked.code == connector::kCredentialsMissing) {
            const std::string expired = ExpiredCredentialLine(settings_, asked.reason, now);
            if (!expired.empty()) asked.reason = expired + " (" + asked.reason + ")";
          }
          return asked;
        },
        &token_);
    if (!got.ok()) return got;
    login->kind = LoginKind::kBearer;
    login->user = user_;
    // The login points at token_, which the cache filled, so it stays usable while this source
    // lives.
    login->secret = &token_;
    return Result::Ok();
  }

  // Passes the refusal to the shared cache under this source's key.
  void Refused() override { tokens_->Refused(key_); }

 private:
  OAuth2Settings settings_;
  std::string user_, url_, scope_, key_;
  std::shared_ptr<TokenCache> tokens_;
  Secret token_;
};

// A source that always fails with the reason given at construction.
class MissingSource : public CredentialSource {
 public:
  explicit MissingSource(std::string why) : why_(std::move(why)) {}
  Result Get(Login* login) override {
    *login = Login();
    return Result::Fail(connector::kCredentialsMissing, why_);
  }
  void Refused() override {}

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<CredentialSource> MakePasswordSource(std::string user, std::string password_file) {
  return std::make_unique<FileSource>(LoginKind::kPassword, std::move(user),
                                      std::move(password_file));
}

std::unique_ptr<CredentialSource> MakeTokenFileSource(std::string user, std::string token_file) {
  return std::make_unique<FileSource>(LoginKind::kBearer, std::move(user), std::move(token_file));
}

std::unique_ptr<CredentialSource> MakeCredentialSource(const OAuth2Settings& settings,
                                                       std::string user, std::string default_scope,
                                                       std::shared_ptr<TokenCache> tokens) {
  return std::make_unique<GrantSource>(settings, std::move(user), std::move(default_scope),
                                       std::move(tokens));
}

std::unique_ptr<CredentialSource> ChooseCredentialSource(
    const std::string& user, const std::string& password_file, const std::string& token_file,
    const OAuth2Settings& oauth2, std::string default_scope, std::shared_ptr<TokenCache> tokens) {
  // Precedence: a token file, then a password file, then OAuth2 when a client ID is set; null when
  // none is named.
  if (!token_file.empty()) return MakeTokenFileSource(user, token_file);
  if (!password_file.empty()) return MakePasswordSource(user, password_file);
  if (!oauth2.client_id.empty()) {
    return MakeCredentialSource(oauth2, user, std::move(default_scope), std::move(tokens));
  }
  return nullptr;
}

std::unique_ptr<CredentialSource> MakeMissingSource(std::string why) {
  return std::make_unique<MissingSource>(std::move(why));
}

}  // namespace mailbox
