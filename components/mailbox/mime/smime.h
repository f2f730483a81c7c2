// S/MIME with OpenSSL's CMS: a signature that holds its content (opaque,
// smime.p7m) opened, a detached one checked, and mail encrypted for the
// gateway decrypted.
//
// A signature is verified when its CMS structure checks out over the
// content, the signer's certificate leads to a trusted CA (the system's, or
// those of SmimeOptions::ca_file alone), and that certificate names the
// mail's sender (From) as its e-mail address. A signature that is not
// verified still gives its content: whether that stops the mail is for the
// caller to say (SmimeOptions::require_verified).
//
// Everything here works on bytes in memory: the CMS structure (DER) and the
// content it signs or hides are held whole, within the mail's size limit.
#pragma once

#include <string>
#include <string_view>

namespace mailbox {

// What the settings say of S/MIME; paths are empty when not set.
struct SmimeOptions {
  std::string ca_file;            // PEM certificates to verify against; empty: the system's CAs
  bool require_verified = false;  // only mail with a verified signature of its sender is taken in
  std::string certificate_file;   // the gateway's certificate (PEM), to decrypt with...
  std::string key_file;           // ...and its private key (PEM, a secret file: mode 0600)
};

// One signature as checked.
struct SignatureCheck {
  bool verified = false;
  // Who signed: the e-mail address of the signer's certificate, else its
  // subject ("CN=Alice Sender,O=Example Org"); empty when the signature
  // carries no certificate of its signer.
  std::string signer;
  // Why it is not verified, in plain words, e.g. "the signer's certificate
  // is not issued by a trusted CA (unable to get local issuer
  // certificate)"; empty when it is.
  std::string problem;
};

enum class CmsType {
  kSigned,     // signed-data
  kEncrypted,  // enveloped-data or authEnveloped-data
  kOther,      // a CMS structure of another type (compressed-data, ...)
  kNone,       // not a CMS structure at all
};

// The type of the CMS structure `der`.
CmsType CmsTypeOf(std::string_view der);

// Opens signed-data that holds its content: the content into *content
// (the signed bytes, a MIME entity in S/MIME) and the signature, checked
// for `sender` (an address), into *check. False when `der` is no
// signed-data or holds no content; *content is then empty.
bool OpenSigned(std::string_view der, const SmimeOptions& options, std::string_view sender,
                std::string* content, SignatureCheck* check);

// Checks a detached signature (signed-data without content) over
// `content`, the signed part as sent in canonical form (lines ending in
// CR LF), for `sender`.
SignatureCheck CheckDetached(std::string_view der, std::string_view content,
                             const SmimeOptions& options, std::string_view sender);

enum class Decryption {
  kDone,      // *content holds the decrypted bytes
  kNotForUs,  // no certificate and key are set, or the mail is not encrypted for them
  kFailed,    // they are set but cannot be used, or the content cannot be decrypted
};

// Decrypts enveloped-data or authEnveloped-data with the gateway's
// certificate and key (read as a secret file: the process holds no core
// file from then on, and the key is wiped from memory after use). For
// kFailed *problem says why, for the operator: e.g. "the secret file
// /etc/mailgate/secrets/smime.key may be read by others than its owner
// (mode 0644); refused until it is made 0600 (chmod 600)" or "the content
// cannot be decrypted: ...". *content is empty unless kDone.
Decryption Decrypt(std::string_view der, const SmimeOptions& options, std::string* content,
                   std::string* problem);

}  // namespace mailbox
