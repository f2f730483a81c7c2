// The credential sources: a password or token read from its file at every
// call, and the client-credentials grant with its process-wide token cache.
//
// Layout: secret files and their modes; the signed client assertion; the
// endpoint's reply; the request over libcurl; the cache; the sources.
//
// Whatever holds a secret (a client secret, a private key, the form posted,
// the endpoint's reply, a token) is wiped before its memory is given back,
// so a core file does not show it in the obvious places.
#include "components/mailbox/auth/credentials.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "components/mailbox/complain.h"
#include "components/mailbox/net/curl_tls.h"
#include "connector/contract.h"
#include "platform/files.h"

namespace mailbox {
namespace {

using Clock = std::chrono::steady_clock;

// A string that holds a secret for a moment, wiped when it goes.
class WipedText {
 public:
  WipedText() = default;
  ~WipedText() { Wipe(); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  std::string& get() { return text_; }
  void Wipe() {
    if (!text_.empty()) explicit_bzero(&text_[0], text_.size());
    text_.clear();
  }

 private:
  std::string text_;
};

// The whole file (a certificate: public), read into one buffer. False when
// it cannot be read.
bool ReadWhole(const std::string& path, WipedText* out) {
  platform::File file =
      platform::File::Open(path, platform::File::Mode::kRead, platform::File::Share::kShared);
  if (!file.IsOpen()) return false;
  const int64_t size = platform::FileSize(path);
  if (size < 0 || size > (1 << 20)) return false;
  out->get().reserve(static_cast<size_t>(size) + 1);
  if (!file.ReadToEnd(&out->get())) {
    out->Wipe();
    return false;
  }
  return true;
}

// ---- The signed client assertion ------------------------------------------

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string RandomId() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return std::string();
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

// ---- Talking to the endpoint ----------------------------------------------

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The reply is kept below this: a token endpoint answers a few kilobytes.
constexpr size_t kMaxReply = 256 * 1024;

size_t KeepReply(char* data, size_t size, size_t count, void* user) {
  std::string* reply = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (reply->size() + n > kMaxReply) return 0;
  reply->append(data, n);
  return n;
}

// "name=value" with the value escaped, appended to a form that holds a
// secret: the escaped copy libcurl makes is wiped before it is freed.
void AddField(CURL* curl, const char* name, const std::string& value, std::string* form) {
  char* escaped = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
  if (!form->empty()) form->push_back('&');
  form->append(name);
  form->push_back('=');
  if (escaped) {
    form->append(escaped);
    explicit_bzero(escaped, strlen(escaped));
    curl_free(escaped);
  }
}

enum class Answer { kToken, kRefused, kUnreachable };

// Posts the grant and reads the reply. *why is one line without a secret.
Answer AskEndpoint(const OAuth2Settings& settings, const std::string& url, const std::string& scope,
                   Secret* token, int64_t* expires_in, std::string* why) {
  StartCurl();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    *why = "cannot start an HTTPS request";
    return Answer::kUnreachable;
  }
  CURL* c = curl.get();

  WipedText form;
  form.get().reserve(16 * 1024);
  AddField(c, "grant_type", "client_credentials", &form.get());
  AddField(c, "client_id", settings.client_id, &form.get());
  AddField(c, "scope", scope, &form.get());
  if (!settings.certificate_file.empty()) {
    std::string jwt;
    // The endpoint checks the assertion's times against its own clock: the
    // real time, never a clock the process was given to move (tests do).
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (!oauth2::MakeClientAssertion(settings.certificate_file, settings.key_file,
                                     settings.client_id, url, now, &jwt, why)) {
      return Answer::kRefused;
    }
    AddField(c, "client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer",
             &form.get());
    AddField(c, "client_assertion", jwt, &form.get());
    explicit_bzero(&jwt[0], jwt.size());
  } else {
    Secret secret;
    if (!secret.Load(settings.secret_file, why)) return Answer::kRefused;
    AddField(c, "client_secret", secret.c_str(), &form.get());
  }

  char error_buffer[CURL_ERROR_SIZE] = "";
  WipedText reply;
  reply.get().reserve(kMaxReply);
  SetUpTls(c, "https", settings.ca_file, error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  const long timeout = settings.timeout_seconds > 0 ? settings.timeout_seconds : 30;
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.get().c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.get().size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepReply);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.get());
  const CURLcode code = curl_easy_perform(c);
  form.Wipe();
  if (code != CURLE_OK) {
    *why = "the token endpoint " + url + " cannot be reached: " + curl_easy_strerror(code);
    if (error_buffer[0]) *why += std::string(" (") + error_buffer + ")";
    return Answer::kUnreachable;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  std::string problem;
  const bool ok = oauth2::ParseTokenReply(reply.get(), token, expires_in, &problem);
  if (status == 200 && ok) return Answer::kToken;
  *why = "the token endpoint " + url + " refused client " + settings.client_id + " (HTTP " +
         std::to_string(status) + "): " + problem;
  // A grant refused is the operator's to mend (a secret revoked or expired,
  // a certificate not registered); a server error may pass by itself.
  return status >= 400 && status < 500 ? Answer::kRefused : Answer::kUnreachable;
}

// ---- The cache ------------------------------------------------------------

// What the process knows of one grant (endpoint, client, scope and secret).
struct Grant {
  Secret token;
  Clock::time_point good_until;     // refreshed after this moment
  Clock::time_point refused_until;  // a refused grant is not asked again before this
  std::string refusal;              // why it was refused, for the lines meanwhile
};

// Refused grants wait this long, so a poll loop does not hammer the endpoint.
constexpr std::chrono::seconds kRefusalPause(60);

// The process's grants. Graph and the mailbox stores may call from other
// threads than the service's, so the map is locked.
struct TokenCache {
  std::mutex lock;
  std::map<std::string, std::unique_ptr<Grant>> grants;
  std::function<Clock::time_point()> clock;  // set by tests; empty: the steady clock
};
TokenCache& Cache() {
  static TokenCache* cache = new TokenCache();
  return *cache;
}

// ---- The sources ----------------------------------------------------------

class FileSource : public CredentialSource {
 public:
  FileSource(LoginKind kind, std::string user, std::string file)
      : kind_(kind), user_(std::move(user)), file_(std::move(file)) {}

  int32_t Get(Login* login) override {
    *login = Login();
    const char* what = kind_ == LoginKind::kPassword ? "password" : "token";
    if (user_.empty()) {
      Complain(std::string("a ") + what + " file is named without a user to log in as");
      return connector::kCredentialsMissing;
    }
    std::string problem;
    if (!secret_.Load(file_, &problem)) {
      Complain(problem);
      return connector::kCredentialsMissing;
    }
    login->kind = kind_;
    login->user = user_;
    login->secret = &secret_;
    return connector::kOk;
  }
  void Refused() override {}  // the file is read again at every Get

 private:
  LoginKind kind_;
  std::string user_, file_;
  Secret secret_;
};

class GrantSource : public CredentialSource {
 public:
  GrantSource(const OAuth2Settings& settings, std::string user, std::string default_scope)
      : settings_(settings), user_(std::move(user)) {
    url_ = oauth2::TokenUrl(settings_);
    scope_ = settings_.scope.empty() ? std::move(default_scope) : settings_.scope;
    key_ = url_ + '\n' + settings_.client_id + '\n' + scope_ + '\n' + settings_.secret_file + '\n' +
           settings_.certificate_file + '\n' + settings_.key_file;
  }

  int32_t Get(Login* login) override {
    *login = Login();
    if (url_.empty() || settings_.client_id.empty() ||
        (settings_.secret_file.empty() &&
         (settings_.certificate_file.empty() || settings_.key_file.empty()))) {
      Complain(
          "OAuth2 needs a tenant or a token URL, a client ID, and a client secret file or a "
          "certificate and its key");
      return connector::kCredentialsMissing;
    }
    TokenCache& cache = Cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    std::unique_ptr<Grant>& grant = cache.grants[key_];
    if (!grant) grant.reset(new Grant());
    const Clock::time_point now = cache.clock ? cache.clock() : Clock::now();
    if (grant->token.empty() || now >= grant->good_until) {
      if (now < grant->refused_until) {
        Complain(grant->refusal + "; not asked again for a minute");
        return connector::kCredentialsMissing;
      }
      int64_t lifetime = 0;
      std::string why;
      const Answer answer = AskEndpoint(settings_, url_, scope_, &grant->token, &lifetime, &why);
      if (answer != Answer::kToken) {
        grant->token.Assign("");
        Complain(why);
        if (answer == Answer::kUnreachable) return connector::kConnectionFailed;
        grant->refusal = why;
        grant->refused_until = now + kRefusalPause;
        return connector::kCredentialsMissing;
      }
      // Renewed a little before it runs out, so a token is not refused in
      // the middle of a session; a tenth of its life, five minutes at most.
      const int64_t margin = std::min<int64_t>(300, lifetime / 10);
      grant->good_until = now + std::chrono::seconds(lifetime - margin);
      grant->refused_until = Clock::time_point();
    }
    token_.Assign(grant->token.c_str());
    login->kind = LoginKind::kBearer;
    login->user = user_;
    login->secret = &token_;
    return connector::kOk;
  }

  void Refused() override {
    TokenCache& cache = Cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    auto found = cache.grants.find(key_);
    if (found != cache.grants.end() && found->second) {
      found->second->token.Assign("");
      found->second->good_until = Clock::time_point();
    }
  }

 private:
  OAuth2Settings settings_;
  std::string user_, url_, scope_, key_;
  Secret token_;
};

}  // namespace

// ---- Pieces of the grant --------------------------------------------------

namespace oauth2 {

std::string TokenUrl(const OAuth2Settings& settings) {
  if (!settings.token_url.empty()) return settings.token_url;
  if (settings.tenant.empty()) return std::string();
  return "https://login.microsoftonline.com/" + settings.tenant + "/oauth2/v2.0/token";
}

std::string Base64Url(std::string_view bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const uint32_t v =
        (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
  }
  return out;
}

bool MakeClientAssertion(const std::string& certificate_file, const std::string& key_file,
                         const std::string& client_id, const std::string& audience, int64_t now,
                         std::string* jwt, std::string* why) {
  jwt->clear();
  WipedText cert_text, key_text;
  if (!ReadWhole(certificate_file, &cert_text)) {
    *why = "cannot read the certificate " + certificate_file;
    return false;
  }
  if (!ReadSecretFile(key_file, &key_text.get(), why)) return false;
  std::unique_ptr<BIO, BioFree> cert_bio(
      BIO_new_mem_buf(cert_text.get().data(), static_cast<int>(cert_text.get().size())));
  std::unique_ptr<X509, X509Free> cert(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    *why = "the certificate " + certificate_file + " is no PEM certificate";
    return false;
  }
  std::unique_ptr<BIO, BioFree> key_bio(
      BIO_new_mem_buf(key_text.get().data(), static_cast<int>(key_text.get().size())));
  // A key with a passphrase would need the passphrase in yet another file;
  // an empty callback keeps OpenSSL from asking on the terminal.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      key_bio ? PEM_read_bio_PrivateKey(
                    key_bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
              : nullptr);
  key_text.Wipe();
  if (!key) {
    *why = "the key " + key_file + " is no unencrypted PEM private key";
    return false;
  }
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    *why = "the key " + key_file + " is not an RSA key (RS256 needs one)";
    return false;
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    *why = "the key " + key_file + " does not belong to the certificate " + certificate_file;
    return false;
  }
  unsigned char sha1[EVP_MAX_MD_SIZE], sha256[EVP_MAX_MD_SIZE];
  unsigned int sha1_size = 0, sha256_size = 0;
  if (X509_digest(cert.get(), EVP_sha1(), sha1, &sha1_size) != 1 ||
      X509_digest(cert.get(), EVP_sha256(), sha256, &sha256_size) != 1) {
    *why = "cannot take the thumbprint of " + certificate_file;
    return false;
  }
  const nlohmann::json header = {
      {"alg", "RS256"},
      {"typ", "JWT"},
      {"x5t", Base64Url(std::string_view(reinterpret_cast<char*>(sha1), sha1_size))},
      {"x5t#S256", Base64Url(std::string_view(reinterpret_cast<char*>(sha256), sha256_size))}};
  const nlohmann::json claims = {{"aud", audience},   {"iss", client_id}, {"sub", client_id},
                                 {"jti", RandomId()}, {"nbf", now},       {"iat", now},
                                 {"exp", now + 600}};
  const std::string signing_input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  size_t signature_size = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &signature_size,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    *why = "cannot sign with the key " + key_file;
    return false;
  }
  std::string signature(signature_size, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(&signature[0]), &signature_size,
                     reinterpret_cast<const unsigned char*>(signing_input.data()),
                     signing_input.size()) != 1) {
    *why = "cannot sign with the key " + key_file;
    return false;
  }
  signature.resize(signature_size);
  *jwt = signing_input + "." + Base64Url(signature);
  return true;
}

bool ParseTokenReply(std::string_view body, Secret* token, int64_t* expires_in, std::string* why) {
  token->Assign("");
  *expires_in = 0;
  nlohmann::json reply = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!reply.is_object()) {
    *why = "the reply is no JSON object";
    return false;
  }
  auto access = reply.find("access_token");
  if (access == reply.end() || !access->is_string() ||
      access->get_ref<const std::string&>().empty()) {
    std::string error = "no token in the reply";
    auto code = reply.find("error");
    if (code != reply.end() && code->is_string()) error = code->get<std::string>();
    auto text = reply.find("error_description");
    if (text != reply.end() && text->is_string()) {
      std::string line = text->get<std::string>();
      line = line.substr(0, line.find_first_of("\r\n"));
      if (line.size() > 300) line.resize(300);
      error += ": " + line;
    }
    *why = error;
    return false;
  }
  std::string& value = access->get_ref<std::string&>();
  token->Assign(value);
  explicit_bzero(&value[0], value.size());
  // Read as a double, so that no number a server sends overflows.
  double lifetime = 0;
  auto expires = reply.find("expires_in");
  if (expires != reply.end() && expires->is_number()) {
    lifetime = expires->get<double>();
  } else if (expires != reply.end() && expires->is_string()) {
    lifetime = std::strtod(expires->get<std::string>().c_str(), nullptr);
  }
  if (!(lifetime > 0)) lifetime = kDefaultTokenLifetime;  // none, no number, NaN, 0 or less
  lifetime = std::min<double>(std::max<double>(lifetime, kMinTokenLifetime), kMaxTokenLifetime);
  *expires_in = static_cast<int64_t>(lifetime);
  return true;
}

void SetTokenClock(std::function<std::chrono::steady_clock::time_point()> clock) {
  TokenCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.clock = std::move(clock);
}

void ForgetCachedTokens() {
  TokenCache& cache = Cache();
  std::lock_guard<std::mutex> hold(cache.lock);
  cache.grants.clear();
}

}  // namespace oauth2

std::unique_ptr<CredentialSource> MakePasswordSource(std::string user, std::string password_file) {
  return std::make_unique<FileSource>(LoginKind::kPassword, std::move(user),
                                      std::move(password_file));
}

std::unique_ptr<CredentialSource> MakeTokenFileSource(std::string user, std::string token_file) {
  return std::make_unique<FileSource>(LoginKind::kBearer, std::move(user), std::move(token_file));
}

std::unique_ptr<CredentialSource> MakeCredentialSource(const OAuth2Settings& settings,
                                                       std::string user,
                                                       std::string default_scope) {
  return std::make_unique<GrantSource>(settings, std::move(user), std::move(default_scope));
}

namespace {

class MissingSource : public CredentialSource {
 public:
  explicit MissingSource(std::string why) : why_(std::move(why)) {}
  int32_t Get(Login* login) override {
    *login = Login();
    Complain(why_);
    return connector::kCredentialsMissing;
  }
  void Refused() override {}

 private:
  std::string why_;
};

}  // namespace

std::unique_ptr<CredentialSource> ChooseCredentialSource(const std::string& user,
                                                         const std::string& password_file,
                                                         const std::string& token_file,
                                                         const OAuth2Settings& oauth2,
                                                         std::string default_scope) {
  if (!token_file.empty()) return MakeTokenFileSource(user, token_file);
  if (!password_file.empty()) return MakePasswordSource(user, password_file);
  if (!oauth2.client_id.empty()) {
    return MakeCredentialSource(oauth2, user, std::move(default_scope));
  }
  return nullptr;
}

std::unique_ptr<CredentialSource> MakeMissingSource(std::string why) {
  return std::make_unique<MissingSource>(std::move(why));
}

}  // namespace mailbox
