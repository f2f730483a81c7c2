// Layout: one session on a libcurl handle (its options, what its failure
// means, the check and the send); the transport over a kept handle.
#include "components/mailbox/transports/smtp_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "components/mailbox/auth/credentials.h"
#include "components/mailbox/net/curl_tls.h"
#include "components/mailbox/net/url.h"
#include "connector/contract.h"

namespace mailbox {
namespace {

constexpr char kBadUrl[] = "SmtpUrl must be smtp:// or smtps:// without a user or password in it";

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
  Url parsed;
  return ParseUrl(url, &parsed) && (parsed.scheme == "smtp" || parsed.scheme == "smtps") &&
         parsed.user.empty() && parsed.password.empty();
}

// ---- one session ---------------------------------------------------------------------

// The options every session of `account` sets, on a handle reset first:
// what the last session set is gone, its connection and TLS session stay.
void SessionOptions(CurlOptions* o, CURL* c, const SmtpAccount& account, char* error_buffer) {
  curl_easy_reset(c);
  SetUpTls(o, "smtp,smtps", account.ca_file, error_buffer);
  o->Set(CURLOPT_URL, account.url.c_str())
      .Set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(account.timeout_seconds))
      .Set(CURLOPT_TIMEOUT, static_cast<long>(account.timeout_seconds));
  if (account.user.empty()) return;
  o->Set(CURLOPT_USERNAME, account.user.c_str());
  if (account.token && !account.token->empty()) {
    // Without the options libcurl would fall back to PLAIN with an empty
    // password when the server offers no bearer mechanism.
    o->Set(CURLOPT_XOAUTH2_BEARER, account.token->c_str())
        .Set(CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2;AUTH=OAUTHBEARER");
  } else if (account.password) {
    o->Set(CURLOPT_PASSWORD, account.password->c_str());
  }
}

// Failures where no server took part: the connection, TLS, the name.
constexpr CURLcode kUnreachable[] = {CURLE_COULDNT_RESOLVE_HOST,
                                     CURLE_COULDNT_CONNECT,
                                     CURLE_OPERATION_TIMEDOUT,
                                     CURLE_SSL_CONNECT_ERROR,
                                     CURLE_PEER_FAILED_VERIFICATION,
                                     CURLE_SSL_CACERT_BADFILE,
                                     CURLE_USE_SSL_FAILED,
                                     CURLE_UNSUPPORTED_PROTOCOL,
                                     CURLE_URL_MALFORMAT,
                                     CURLE_GOT_NOTHING,
                                     CURLE_RECV_ERROR,
                                     CURLE_SEND_ERROR,
                                     CURLE_WEIRD_SERVER_REPLY};

SmtpStatus StatusOf(CURLcode code, CURL* curl, const char* error_buffer, std::string* why) {
  if (code == CURLE_OK) return SmtpStatus::kOk;
  long reply = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
  *why = CurlReason(code, error_buffer);
  if (reply) *why += ", server reply " + std::to_string(reply);
  if (code == CURLE_LOGIN_DENIED) return SmtpStatus::kLoginDenied;
  // libcurl tells a refused MAIL, RCPT or DATA as a failed send: the
  // server's reply says it answered.
  const bool answered =
      reply >= 400 && (code == CURLE_SEND_ERROR || code == CURLE_WEIRD_SERVER_REPLY);
  const bool unreachable =
      std::find(std::begin(kUnreachable), std::end(kUnreachable), code) != std::end(kUnreachable);
  return unreachable && !answered ? SmtpStatus::kUnreachable : SmtpStatus::kRejected;
}

// Keeps the server's last refusal (a 4xx or 5xx reply line) in the string
// `user` points at. Only what the server said is looked at: what the
// client sent holds the login's secret.
int KeepRefusal(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN || size < 3 || (data[0] != '4' && data[0] != '5')) return 0;
  std::string* answer = static_cast<std::string*>(user);
  answer->assign(data, std::min<size_t>(size, 512));
  while (!answer->empty() && (answer->back() == '\n' || answer->back() == '\r')) answer->pop_back();
  return 0;
}

SmtpStatus CheckOn(CURL* c, const SmtpAccount& account, std::string* why, std::string* answer) {
  if (!UsableUrl(account.url)) {
    *why = kBadUrl;
    return SmtpStatus::kBadUrl;
  }
  char error_buffer[CURL_ERROR_SIZE];
  CurlOptions o(c);
  SessionOptions(&o, c, account, error_buffer);
  // For SMTP the connect phase is greeting, EHLO, STARTTLS and AUTH, so a
  // connect-only transfer proves all of them and sends nothing.
  o.Set(CURLOPT_CONNECT_ONLY, 1L);
  if (answer) {
    o.Set(CURLOPT_DEBUGFUNCTION, KeepRefusal)
        .Set(CURLOPT_DEBUGDATA, answer)
        .Set(CURLOPT_VERBOSE, 1L);
  }
  if (!o.ok()) {
    *why = o.Problem();
    return SmtpStatus::kUnreachable;
  }
  return StatusOf(curl_easy_perform(c), c, error_buffer, why);
}

// The connection broke before the server said anything: a kept connection
// the server closed meanwhile.
bool StaleConnection(CURLcode code, CURL* c) {
  long reply = 0, connects = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply);
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  return connects == 0 && reply == 0 &&
         (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING);
}

SmtpStatus SendOn(CURL* c, const SmtpAccount& account, const std::string& from,
                  const std::vector<std::string>& to, std::string_view bytes, std::string* why) {
  if (!UsableUrl(account.url)) {
    *why = kBadUrl;
    return SmtpStatus::kBadUrl;
  }
  CurlList recipients;
  for (const std::string& address : to) {
    if (!recipients.Append("<" + address + ">")) {
      *why = "out of memory";
      return SmtpStatus::kRejected;
    }
  }
  const std::string envelope_from = "<" + from + ">";
  char error_buffer[CURL_ERROR_SIZE];
  CURLcode code = CURLE_OK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Upload upload{bytes};
    CurlOptions o(c);
    SessionOptions(&o, c, account, error_buffer);
    o.Set(CURLOPT_MAIL_FROM, envelope_from.c_str())
        .Set(CURLOPT_MAIL_RCPT, recipients.get())
        .Set(CURLOPT_UPLOAD, 1L)
        .Set(CURLOPT_READFUNCTION, ReadChunk)
        .Set(CURLOPT_READDATA, &upload)
        .Set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes.size()))
        .Set(CURLOPT_FRESH_CONNECT, attempt > 0 ? 1L : 0L);
    if (!o.ok()) {
      *why = o.Problem();
      return SmtpStatus::kUnreachable;
    }
    code = curl_easy_perform(c);
    if (!StaleConnection(code, c)) break;
  }
  return StatusOf(code, c, error_buffer, why);
}

// ---- the transport ---------------------------------------------------------------------

int32_t CodeOf(SmtpStatus status, int32_t rejected) {
  return status == SmtpStatus::kRejected ? rejected : connector::kConnectionFailed;
}

class SmtpTransport : public Transport {
 public:
  SmtpTransport(const Settings& s, std::shared_ptr<TokenCache> tokens)
      : url_(s.smtp_url),
        user_(s.smtp_user),
        ca_file_(s.smtp_ca_file),
        timeout_seconds_(s.smtp_timeout_seconds) {
    // A login only when a user is named; a relay that wants none gets none.
    if (!user_.empty()) {
      credentials_ = ChooseCredentialSource(user_, s.smtp_password_file, s.smtp_token_file,
                                            s.oauth2, kOutlookScope, std::move(tokens));
      if (!credentials_) {
        credentials_ = MakeMissingSource(
            "SmtpUser is set but neither SmtpPasswordFile, SmtpTokenFile nor the OAuth2 client "
            "(OAuth2ClientId)");
      }
    } else if (!s.smtp_password_file.empty() || !s.smtp_token_file.empty()) {
      credentials_ = MakeMissingSource("a secret file for SMTP is named but SmtpUser is not set");
    }
  }

  Result Check() override {
    std::string why;
    return Session([&](CURL* c, const SmtpAccount& a) { return CheckOn(c, a, &why, nullptr); },
                   &why, connector::kConnectionFailed);
  }

  Result Send(const OutgoingMail& mail) override {
    const std::string bytes = BuildMail(mail, LineEnds::kCrLf);
    std::string why;
    return Session(
        [&](CURL* c, const SmtpAccount& a) {
          return SendOn(c, a, mail.from_address, mail.to, bytes, &why);
        },
        &why, connector::kSendFailed);
  }

 private:
  // Runs `work` on the kept handle with the login of the moment. A bearer
  // token the server refuses is asked for once more (it may have been
  // revoked, or have run out while it was cached); nothing was sent then,
  // so trying again is safe. A server that refused the mail or the session
  // gives `rejected`.
  template <class Work>
  Result Session(Work work, std::string* why, int32_t rejected) {
    StartCurl();
    if (!curl_) curl_.reset(curl_easy_init());
    if (!curl_) return Result::Fail(connector::kConnectionFailed, "SMTP: libcurl cannot start");
    for (int attempt = 0;; ++attempt) {
      SmtpAccount account{url_, user_, ca_file_, nullptr, nullptr, timeout_seconds_};
      Login login;
      if (credentials_) {
        const Result got = credentials_->Get(&login);
        if (got.code == connector::kConnectionFailed) {
          return Result::Fail(got.code,
                              "SMTP: no token for the login of " + user_ + ": " + got.Text());
        }
        if (!got.ok()) return got;
        if (login.kind == LoginKind::kBearer) account.token = login.secret;
        if (login.kind == LoginKind::kPassword) account.password = login.secret;
      }
      const SmtpStatus status = work(curl_.get(), account);
      if (status == SmtpStatus::kOk) return Result::Ok();
      if (status == SmtpStatus::kLoginDenied && credentials_) {
        credentials_->Refused();
        if (login.kind == LoginKind::kBearer && attempt == 0) continue;
      }
      return Result::Fail(CodeOf(status, rejected), "SMTP: " + *why);
    }
  }

  const std::string url_, user_, ca_file_;
  const int timeout_seconds_;
  std::unique_ptr<CredentialSource> credentials_;
  // Kept between mails: libcurl keeps the connection and the TLS session
  // with it (and, while the connection is kept, the login it was opened
  // with).
  CurlHandle curl_;
};

}  // namespace

SmtpStatus SmtpCheck(const SmtpAccount& account, std::string* why, std::string* answer) {
  StartCurl();
  const CurlHandle curl(curl_easy_init());
  if (!curl) {
    *why = "libcurl cannot start";
    return SmtpStatus::kUnreachable;
  }
  return CheckOn(curl.get(), account, why, answer);
}

std::unique_ptr<Transport> MakeSmtpTransport(const Settings& settings, const PartContext& context) {
  return std::make_unique<SmtpTransport>(settings, context.tokens);
}

}  // namespace mailbox
