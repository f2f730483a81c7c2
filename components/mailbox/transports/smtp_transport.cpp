#include "components/mailbox/transports/smtp_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "components/mailbox/auth/credentials.h"
#include "components/mailbox/auth/secret.h"
#include "components/mailbox/complain.h"
#include "components/mailbox/net/curl_tls.h"
#include "connector/contract.h"

namespace mailbox {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct Upload {
  std::string_view bytes;
  size_t sent = 0;
};

size_t ReadChunk(char* buffer, size_t size, size_t count, void* user) {
  Upload* upload = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, upload->bytes.size() - upload->sent);
  std::memcpy(buffer, upload->bytes.data() + upload->sent, n);
  upload->sent += n;
  return n;
}

// A user name or password inside the URL would end up in libcurl's
// messages and in anything that prints the setting.
bool UsableUrl(const std::string& url) {
  if (url.rfind("smtp://", 0) != 0 && url.rfind("smtps://", 0) != 0) return false;
  const size_t start = url.find("//") + 2;
  const size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start).find('@') ==
         std::string::npos;
}

// The session's common part. Returns null for an unusable URL.
CurlPtr Session(const SmtpAccount& account, char* error_buffer) {
  StartCurl();
  if (!UsableUrl(account.url)) return nullptr;
  CurlPtr curl(curl_easy_init());
  if (!curl) return nullptr;
  CURL* c = curl.get();
  CurlOptions options(c);
  SetUpTls(&options, "smtp,smtps", account.ca_file, error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, account.url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(account.timeout_seconds));
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(account.timeout_seconds));
  if (!account.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, account.user.c_str());
    if (account.token && !account.token->empty()) {
      curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, account.token->c_str());
      // Without this libcurl would fall back to PLAIN with an empty password
      // when the server offers no bearer mechanism.
      curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2;AUTH=OAUTHBEARER");
    } else if (account.password) {
      curl_easy_setopt(c, CURLOPT_PASSWORD, account.password->c_str());
    }
  }
  return curl;
}

SmtpStatus StatusOf(CURLcode code, CURL* curl, const char* error_buffer, std::string* why) {
  if (code == CURLE_OK) return SmtpStatus::kOk;
  long reply = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
  *why = curl_easy_strerror(code);
  if (error_buffer[0]) *why += std::string(" (") + error_buffer + ")";
  if (reply) *why += ", server reply " + std::to_string(reply);
  switch (code) {
    case CURLE_LOGIN_DENIED:
      return SmtpStatus::kLoginDenied;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_WEIRD_SERVER_REPLY:
      return SmtpStatus::kUnreachable;
    default:
      return SmtpStatus::kRejected;
  }
}

}  // namespace

SmtpStatus SmtpCheck(const SmtpAccount& account, std::string* why) {
  char error_buffer[CURL_ERROR_SIZE];
  CurlPtr curl = Session(account, error_buffer);
  if (!curl) {
    *why = "SmtpUrl must be smtp:// or smtps:// without a user or password in it";
    return SmtpStatus::kBadUrl;
  }
  // For SMTP the connect phase is greeting, EHLO, STARTTLS and AUTH, so a
  // connect-only transfer proves all of them and sends nothing.
  curl_easy_setopt(curl.get(), CURLOPT_CONNECT_ONLY, 1L);
  return StatusOf(curl_easy_perform(curl.get()), curl.get(), error_buffer, why);
}

SmtpStatus SmtpSend(const SmtpAccount& account, const std::string& from,
                    const std::vector<std::string>& to, std::string_view bytes, std::string* why) {
  char error_buffer[CURL_ERROR_SIZE];
  CurlPtr curl = Session(account, error_buffer);
  if (!curl) {
    *why = "SmtpUrl must be smtp:// or smtps:// without a user or password in it";
    return SmtpStatus::kBadUrl;
  }
  CURL* c = curl.get();
  const std::string envelope_from = "<" + from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, envelope_from.c_str());
  SlistPtr recipients;
  for (const std::string& address : to) {
    curl_slist* grown = curl_slist_append(recipients.get(), ("<" + address + ">").c_str());
    if (!grown) {
      *why = "out of memory";
      return SmtpStatus::kRejected;
    }
    recipients.release();
    recipients.reset(grown);
  }
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  Upload upload{bytes};
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadChunk);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
  return StatusOf(curl_easy_perform(c), c, error_buffer, why);
}

namespace {

class SmtpTransport : public Transport {
 public:
  explicit SmtpTransport(const Settings& s)
      : url_(s.smtp_url),
        user_(s.smtp_user),
        ca_file_(s.smtp_ca_file),
        timeout_seconds_(s.smtp_timeout_seconds) {
    // A login only when a user is named; a relay that wants none gets none.
    if (!user_.empty()) {
      credentials_ = ChooseCredentialSource(user_, s.smtp_password_file, s.smtp_token_file,
                                            s.oauth2, kOutlookScope);
      if (!credentials_) {
        credentials_ = MakeMissingSource(
            "SmtpUser is set but neither SmtpPasswordFile, SmtpTokenFile nor the OAuth2 client "
            "(OAuth2ClientId)");
      }
    } else if (!s.smtp_password_file.empty() || !s.smtp_token_file.empty()) {
      credentials_ = MakeMissingSource("a secret file for SMTP is named but SmtpUser is not set");
    }
  }

  int32_t Check() override {
    std::string why;
    const int32_t done =
        Session([&](const SmtpAccount& account) { return SmtpCheck(account, &why); }, &why);
    if (done == connector::kOk || done == connector::kCredentialsMissing) return done;
    Complain("SMTP: " + why);
    return connector::kConnectionFailed;
  }

  int32_t Send(const OutgoingMail& mail) override {
    const std::string bytes = BuildMail(mail, LineEnds::kCrLf);
    std::string why;
    const int32_t done = Session(
        [&](const SmtpAccount& account) {
          return SmtpSend(account, mail.from_address, mail.to, bytes, &why);
        },
        &why);
    if (done == connector::kOk) return done;
    if (done != connector::kCredentialsMissing) Complain("SMTP: " + why);
    return connector::kSendFailed;
  }

 private:
  // Runs `work` with the login of the moment. A bearer token the server
  // refuses is asked for once more (it may have been revoked, or have run
  // out while it was cached); nothing was sent then, so trying again is
  // safe. kOk, kCredentialsMissing (told already), or kConnectionFailed
  // with *why.
  template <class Work>
  int32_t Session(Work work, std::string* why) {
    for (int attempt = 0;; ++attempt) {
      SmtpAccount account;
      account.url = url_;
      account.user = user_;
      account.ca_file = ca_file_;
      account.timeout_seconds = timeout_seconds_;
      Login login;
      if (credentials_) {
        const Result asked = credentials_->Get(&login);
        const int32_t got = asked.code;
        if (got != connector::kOk) {
          Complain(asked.Text());
          if (got == connector::kCredentialsMissing) return got;
          *why = "no token for the login of " + user_;
          return connector::kConnectionFailed;
        }
        if (login.kind == LoginKind::kBearer) account.token = login.secret;
        if (login.kind == LoginKind::kPassword) account.password = login.secret;
      }
      const SmtpStatus status = work(account);
      if (status == SmtpStatus::kOk) return connector::kOk;
      if (status == SmtpStatus::kLoginDenied && credentials_) {
        credentials_->Refused();
        if (login.kind == LoginKind::kBearer && attempt == 0) continue;
      }
      return connector::kConnectionFailed;
    }
  }

  const std::string url_, user_, ca_file_;
  const int timeout_seconds_;
  std::unique_ptr<CredentialSource> credentials_;
};

}  // namespace

std::unique_ptr<Transport> MakeSmtpTransport(const Settings& settings) {
  return std::make_unique<SmtpTransport>(settings);
}

}  // namespace mailbox
