// Layout: OpenSSL's owners; reading the certificate and the key; the
// header, the claims and the signature.
#include "components/mailbox/auth/client_assertion.h"

#include <glib.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "components/mailbox/auth/secret.h"
#include "platform/files.h"

namespace mailbox {
namespace oauth2 {
namespace {

// Deleters that let unique_ptr free each OpenSSL object with its own free function on every return
// path.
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
using CertificatePtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// ---- the certificate and the key --------------------------------------------

// The certificate (public) of a PEM file of at most a mebibyte; null with
// *why otherwise.
CertificatePtr ReadCertificate(const std::string& path, std::string* why) {
  WipedText text;
  platform::File file =
      platform::File::Open(path, platform::File::Mode::kRead, platform::File::Share::kShared);
  // A file that cannot be opened gives -1, which fails the check just like a file over 1 MiB (1 <<
  // 20 = 1048576 bytes).
  const int64_t size = file.IsOpen() ? platform::FileSize(path) : -1;
  if (size < 0 || size > (1 << 20) || !file.ReadToEnd(&text.get())) {
    *why = "cannot read the certificate " + path;
    return nullptr;
  }
  // The memory BIO reads the text in place; the int cast cannot overflow because the size was
  // capped at 1 MiB above.
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(text.get().data(), static_cast<int>(text.get().size())));
  // Only the first PEM certificate in the text is read.
  CertificatePtr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) *why = "the certificate " + path + " is no PEM certificate";
  return cert;
}

// The private key of a secret file (secret.h judges the file), an RSA key
// that belongs to `cert`; null with *why otherwise.
KeyPtr ReadKey(const std::string& path, X509* cert, const std::string& cert_path,
               std::string* why) {
  WipedText text;
  // ReadSecretFile sets *why itself when it refuses the file.
  if (!ReadSecretFile(path, &text.get(), why)) return nullptr;
  std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(text.get().data(), static_cast<int>(text.get().size())));
  // A key with a passphrase would need the passphrase in yet another file;
  // an empty callback keeps OpenSSL from asking on the terminal.
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(
                       bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                 : nullptr);
  // Three checks in order, each of which sets *why and drops the key: it must parse, it must be
  // RSA, and it must match the certificate's public key.
  if (!key) {
    *why = "the key " + path + " is no unencrypted PEM private key";
  } else if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    *why = "the key " + path + " is not an RSA key (RS256 needs one)";
    key.reset();
  } else if (X509_check_private_key(cert, key.get()) != 1) {
    *why = "the key " + path + " does not belong to the certificate " + cert_path;
    key.reset();
  }
  return key;
}

// ---- the parts of the token -------------------------------------------------

// The certificate's digest by `md`, base64url; empty when it cannot be taken.
std::string Thumbprint(X509* cert, const EVP_MD* md) {
  // EVP_MAX_MD_SIZE bytes hold any digest, including SHA-1's 20 and SHA-256's 32.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, md, digest, &size) != 1) return std::string();
  return Base64Url(std::string_view(reinterpret_cast<char*>(digest), size));
}

// The RS256 signature of `input`; false when the key cannot sign.
bool Sign(EVP_PKEY* key, const std::string& input, std::string* signature) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  size_t size = 0;
  // The first EVP_DigestSign call, with a null buffer, only reports the largest signature size;
  // the second call writes the signature.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, data, input.size()) != 1) {
    return false;
  }
  signature->assign(size, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(&(*signature)[0]), &size, data,
                     input.size()) != 1) {
    return false;
  }
  // The second call may write fewer bytes than the first promised, so the string is trimmed to the
  // written size.
  signature->resize(size);
  return true;
}

// A random UUID as text from GLib; empty if none is returned.
std::string RandomUuid() {
  gchar* uuid = g_uuid_string_random();
  std::string text = uuid ? uuid : "";
  g_free(uuid);
  return text;
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
  // Empty input gives empty output without calling GLib.
  if (bytes.empty()) return std::string();
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = encoded ? encoded : "";
  g_free(encoded);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

bool CertificateEnd(const std::string& certificate_file, const std::string& key_file, int64_t* ends,
                    std::string* why) {
  // Reading the key also checks it against the certificate, so a true result means the pair
  // belongs together.
  const CertificatePtr cert = ReadCertificate(certificate_file, why);
  const KeyPtr key = cert ? ReadKey(key_file, cert.get(), certificate_file, why) : nullptr;
  if (!key) return false;
  struct tm end = {};
  // notAfter is turned into broken-down UTC time, and timegm turns that into seconds without
  // applying the local zone.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &end) != 1) {
    *why = "cannot read the end date of the certificate " + certificate_file;
    return false;
  }
  *ends = static_cast<int64_t>(timegm(&end));
  return true;
}

bool MakeClientAssertion(const std::string& certificate_file, const std::string& key_file,
                         const std::string& client_id, const std::string& audience, int64_t now,
                         std::string* jwt, std::string* why) {
  jwt->clear();
  const CertificatePtr cert = ReadCertificate(certificate_file, why);
  const KeyPtr key = cert ? ReadKey(key_file, cert.get(), certificate_file, why) : nullptr;
  if (!key) return false;
  // Both thumbprints go into the header; if either cannot be taken, no assertion is made.
  const std::string sha1 = Thumbprint(cert.get(), EVP_sha1());
  const std::string sha256 = Thumbprint(cert.get(), EVP_sha256());
  if (sha1.empty() || sha256.empty()) {
    *why = "cannot take the thumbprint of " + certificate_file;
    return false;
  }
  const nlohmann::json header = {
      {"alg", "RS256"}, {"typ", "JWT"}, {"x5t", sha1}, {"x5t#S256", sha256}};
  // nbf and iat are both now, and exp is 600 seconds (ten minutes) later; for example, now 1000000
  // gives exp 1000600.
  const nlohmann::json claims = {{"aud", audience},     {"iss", client_id}, {"sub", client_id},
                                 {"jti", RandomUuid()}, {"nbf", now},       {"iat", now},
                                 {"exp", now + 600}};
  // The signing input is the header and the claims, each serialized by nlohmann::json and
  // base64url encoded, joined by a dot; the signature covers exactly these bytes.
  const std::string signing_input = Base64Url(header.dump()) + "." + Base64Url(claims.dump());
  std::string signature;
  if (!Sign(key.get(), signing_input, &signature)) {
    *why = "cannot sign with the key " + key_file;
    return false;
  }
  *jwt = signing_input + "." + Base64Url(signature);
  return true;
}

}  // namespace oauth2
}  // namespace mailbox
