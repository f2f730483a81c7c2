#include "components/mailbox/mime/smime.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <climits>
#include <memory>
#include <vector>

#include "components/mailbox/auth/secret.h"
#include "platform/files.h"

namespace mailbox {
namespace {

// ---- owners ----------------------------------------------------------------

template <class T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, FreeWith<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, FreeWith<X509_STORE, X509_STORE_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY, EVP_PKEY_free>>;

void FreeCerts(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
using CertsPtr = std::unique_ptr<STACK_OF(X509), FreeWith<STACK_OF(X509), FreeCerts>>;
void FreeInfos(STACK_OF(X509_INFO) * infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
using InfosPtr = std::unique_ptr<STACK_OF(X509_INFO), FreeWith<STACK_OF(X509_INFO), FreeInfos>>;
void FreeEmails(STACK_OF(OPENSSL_STRING) * emails) { X509_email_free(emails); }
using EmailsPtr =
    std::unique_ptr<STACK_OF(OPENSSL_STRING), FreeWith<STACK_OF(OPENSSL_STRING), FreeEmails>>;

// A read-only memory BIO over `bytes`; null when they are too many for one.
BioPtr MemoryBio(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return BioPtr();
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

CmsPtr ReadCms(std::string_view der) {
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return CmsPtr();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return cms;
}

// ---- OpenSSL's errors --------------------------------------------------------

struct SslError {
  int reason = 0;
  std::string text;  // the reason's words and the data OpenSSL gave with it
};

// Takes the thread's OpenSSL errors, oldest first, and leaves none behind
// for the next user of the library (libcurl shares the thread).
std::vector<SslError> TakeErrors() {
  std::vector<SslError> errors;
  const char* data = nullptr;
  int flags = 0;
  for (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags); e != 0;
       e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
    SslError error;
    error.reason = ERR_GET_LIB(e) == ERR_LIB_CMS ? ERR_GET_REASON(e) : -1;
    const char* words = ERR_reason_error_string(e);
    error.text = words ? words : "error " + std::to_string(e);
    if ((flags & ERR_TXT_STRING) && data && *data) error.text += std::string(" (") + data + ")";
    errors.push_back(std::move(error));
  }
  return errors;
}

bool Has(const std::vector<SslError>& errors, int cms_reason) {
  for (const SslError& e : errors) {
    if (e.reason == cms_reason) return true;
  }
  return false;
}

std::string Last(const std::vector<SslError>& errors) {
  return errors.empty() ? std::string("no reason given") : errors.back().text;
}

// ---- certificates ----------------------------------------------------------------

// A file's whole text through the platform's file calls; false when it
// cannot be read.
bool ReadWhole(const std::string& path, std::string* text) {
  platform::File file =
      platform::File::Open(path, platform::File::Mode::kRead, platform::File::Share::kShared);
  return file.IsOpen() && file.ReadToEnd(text);
}

// The CAs signatures are verified against: those of `ca_file` alone when
// it is set, else the system's. Null with *problem when the file gives
// none.
StorePtr TrustedCas(const std::string& ca_file, std::string* problem) {
  StorePtr store(X509_STORE_new());
  if (!store) {
    *problem = "no memory for the CA store";
    return StorePtr();
  }
  if (ca_file.empty()) {
    X509_STORE_set_default_paths(store.get());
    ERR_clear_error();
    return store;
  }
  std::string text;
  if (!ReadWhole(ca_file, &text)) {
    *problem = "the CA file " + ca_file + " cannot be read (SmimeCaFile)";
    return StorePtr();
  }
  BioPtr bio = MemoryBio(text);
  InfosPtr infos(bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  int added = 0;
  for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
    if (cert && X509_STORE_add_cert(store.get(), cert) == 1) ++added;
  }
  ERR_clear_error();
  if (added == 0) {
    *problem = "the CA file " + ca_file + " holds no PEM certificate (SmimeCaFile)";
    return StorePtr();
  }
  return store;
}

// The certificate of the first signer among those the structure carries;
// null when it carries none of it.
X509Ptr SignerCertificate(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  if (!signers || sk_CMS_SignerInfo_num(signers) == 0) return X509Ptr();
  CMS_SignerInfo* first = sk_CMS_SignerInfo_value(signers, 0);
  const CertsPtr certs(CMS_get1_certs(cms));
  for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
    X509* cert = sk_X509_value(certs.get(), i);
    if (CMS_SignerInfo_cert_cmp(first, cert) == 0) {
      X509_up_ref(cert);
      return X509Ptr(cert);
    }
  }
  return X509Ptr();
}

std::string NameOf(X509* cert) {
  const EmailsPtr emails(X509_get1_email(cert));
  if (emails && sk_OPENSSL_STRING_num(emails.get()) > 0) {
    return sk_OPENSSL_STRING_value(emails.get(), 0);
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) {
    return "an unnamed certificate";
  }
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &text);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : "an unnamed certificate";
}

// Whether `cms` is encrypted for `cert`: a recipient that names it by
// issuer and serial or by key identifier. OpenSSL's decryption does not
// say why it fails when none does (it keeps quiet on purpose, so that
// failures teach an attacker nothing), so this is asked first.
bool ForCertificate(CMS_ContentInfo* cms, X509* cert) {
  STACK_OF(CMS_RecipientInfo)* recipients = CMS_get0_RecipientInfos(cms);
  for (int i = 0; recipients && i < sk_CMS_RecipientInfo_num(recipients); ++i) {
    CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(recipients, i);
    if (CMS_RecipientInfo_type(ri) == CMS_RECIPINFO_TRANS &&
        CMS_RecipientInfo_ktri_cert_cmp(ri, cert) == 0) {
      return true;
    }
    if (CMS_RecipientInfo_type(ri) == CMS_RECIPINFO_AGREE) {
      STACK_OF(CMS_RecipientEncryptedKey)* keys = CMS_RecipientInfo_kari_get0_reks(ri);
      for (int k = 0; keys && k < sk_CMS_RecipientEncryptedKey_num(keys); ++k) {
        if (CMS_RecipientEncryptedKey_cert_cmp(sk_CMS_RecipientEncryptedKey_value(keys, k), cert) ==
            0) {
          return true;
        }
      }
    }
  }
  ERR_clear_error();
  return false;
}

// Verifies the signatures of `cms` over its own content or `detached`.
SignatureCheck Check(CMS_ContentInfo* cms, BIO* detached, const SmimeOptions& options,
                     std::string_view sender) {
  SignatureCheck check;
  ERR_clear_error();
  if (const X509Ptr signer = SignerCertificate(cms)) check.signer = NameOf(signer.get());
  std::string problem;
  const StorePtr store = TrustedCas(options.ca_file, &problem);
  if (!store) {
    check.problem = problem;
    return check;
  }
  // The content is checked as it came: S/MIME signs it in canonical form
  // already, and translating line ends again would break the digest.
  const int verified = CMS_verify(cms, nullptr, store.get(), detached, nullptr, CMS_BINARY);
  const std::vector<SslError> errors = TakeErrors();
  if (verified != 1) {
    if (Has(errors, CMS_R_SIGNER_CERTIFICATE_NOT_FOUND)) {
      check.problem = "the mail does not carry the signer's certificate";
    } else if (Has(errors, CMS_R_CERTIFICATE_VERIFY_ERROR)) {
      std::string why = Last(errors);
      for (const SslError& e : errors) {
        if (e.reason == CMS_R_CERTIFICATE_VERIFY_ERROR) why = e.text;
      }
      check.problem = "the signer's certificate is not issued by a trusted CA: " + why;
    } else if (Has(errors, CMS_R_CONTENT_VERIFY_ERROR) || Has(errors, CMS_R_VERIFICATION_FAILURE)) {
      check.problem = "the signature does not match the content: it was changed after signing";
    } else {
      check.problem = "the signature cannot be checked: " + Last(errors);
    }
    return check;
  }
  const X509Ptr signer = SignerCertificate(cms);
  if (!signer || sender.empty() ||
      X509_check_email(signer.get(), sender.data(), sender.size(), 0) != 1) {
    check.problem = "the signer's certificate is for " +
                    (check.signer.empty() ? std::string("someone unnamed") : check.signer) +
                    ", not for the sender " +
                    (sender.empty() ? std::string("(none)") : std::string(sender));
    ERR_clear_error();
    return check;
  }
  check.verified = true;
  return check;
}

}  // namespace

CmsType CmsTypeOf(std::string_view der) {
  const CmsPtr cms = ReadCms(der);
  if (!cms) return CmsType::kNone;
  switch (OBJ_obj2nid(CMS_get0_type(cms.get()))) {
    case NID_pkcs7_signed:
      return CmsType::kSigned;
    case NID_pkcs7_enveloped:
    case NID_id_smime_ct_authEnvelopedData:
      return CmsType::kEncrypted;
    default:
      return CmsType::kOther;
  }
}

bool OpenSigned(std::string_view der, const SmimeOptions& options, std::string_view sender,
                std::string* content, SignatureCheck* check) {
  content->clear();
  *check = SignatureCheck();
  const CmsPtr cms = ReadCms(der);
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return false;
  ASN1_OCTET_STRING** inside = CMS_get0_content(cms.get());
  ERR_clear_error();
  if (!inside || !*inside) return false;
  content->assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*inside)),
                  static_cast<size_t>(ASN1_STRING_length(*inside)));
  *check = Check(cms.get(), nullptr, options, sender);
  return true;
}

SignatureCheck CheckDetached(std::string_view der, std::string_view content,
                             const SmimeOptions& options, std::string_view sender) {
  SignatureCheck check;
  const CmsPtr cms = ReadCms(der);
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    check.problem = "the signature cannot be read";
    return check;
  }
  BioPtr signed_part = MemoryBio(content);
  if (!signed_part) {
    check.problem = "the signed part is too large to check";
    return check;
  }
  return Check(cms.get(), signed_part.get(), options, sender);
}

namespace {

// The gateway's certificate (SmimeCertificateFile); null with *problem.
X509Ptr ReadCertificate(const std::string& path, std::string* problem) {
  std::string cert_text;
  if (!ReadWhole(path, &cert_text)) {
    *problem = "the certificate " + path + " cannot be read (SmimeCertificateFile)";
    return X509Ptr();
  }
  BioPtr cert_bio = MemoryBio(cert_text);
  X509Ptr cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!cert) *problem = "the certificate " + path + " is no PEM certificate";
  return cert;
}

// The certificate's private key (SmimeKeyFile, judged as every secret file);
// null with *problem. Its text is wiped as soon as OpenSSL has read it.
KeyPtr ReadKey(const std::string& path, X509* cert, const std::string& cert_path,
               std::string* problem) {
  WipedText key_text;
  if (!ReadSecretFile(path, &key_text.get(), problem)) return KeyPtr();
  KeyPtr key;
  {
    BioPtr key_bio = MemoryBio(key_text.get());
    // A key with a passphrase would need the passphrase in yet another
    // file; an empty callback keeps OpenSSL from asking on the terminal.
    key.reset(key_bio
                  ? PEM_read_bio_PrivateKey(
                        key_bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr)
                  : nullptr);
  }
  key_text.Wipe();
  ERR_clear_error();
  if (!key) {
    *problem = "the key " + path + " is no unencrypted PEM private key";
    return KeyPtr();
  }
  if (X509_check_private_key(cert, key.get()) != 1) {
    ERR_clear_error();
    *problem = "the key " + path + " does not belong to the certificate " + cert_path;
    return KeyPtr();
  }
  return key;
}

}  // namespace

Decryption Decrypt(std::string_view der, const SmimeOptions& options, std::string* content,
                   std::string* problem) {
  content->clear();
  problem->clear();
  if (options.certificate_file.empty() || options.key_file.empty()) return Decryption::kNotForUs;
  const CmsPtr cms = ReadCms(der);
  if (!cms) {
    *problem = "the encrypted content cannot be read";
    return Decryption::kFailed;
  }
  const X509Ptr cert = ReadCertificate(options.certificate_file, problem);
  if (!cert) return Decryption::kFailed;
  if (!ForCertificate(cms.get(), cert.get())) return Decryption::kNotForUs;
  const KeyPtr key = ReadKey(options.key_file, cert.get(), options.certificate_file, problem);
  if (!key) return Decryption::kFailed;
  BioPtr out(BIO_new(BIO_s_mem()));
  const int done =
      out ? CMS_decrypt(cms.get(), key.get(), cert.get(), nullptr, out.get(), CMS_BINARY) : 0;
  const std::vector<SslError> errors = TakeErrors();
  if (done != 1) {
    *problem = "the content cannot be decrypted: " + Last(errors);
    return Decryption::kFailed;
  }
  char* bytes = nullptr;
  const long n = BIO_get_mem_data(out.get(), &bytes);
  if (n > 0) content->assign(bytes, static_cast<size_t>(n));
  return Decryption::kDone;
}

}  // namespace mailbox
