// The signed client assertion of the client-credentials grant: a JWT (RS256)
// that proves the client holds the private key of a certificate registered
// with the token endpoint. Nothing here prints or keeps the key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mailbox {
namespace oauth2 {

// The assertion for `client_id` at `audience` (the token endpoint), valid
// from `now` for ten minutes, with a random UUID as "jti" and the
// certificate's SHA-1 thumbprint as "x5t" (and its SHA-256 as "x5t#S256")
// in the header. False with *why when the certificate or key cannot be
// used; *jwt is then empty.
bool MakeClientAssertion(const std::string& certificate_file, const std::string& key_file,
                         const std::string& client_id, const std::string& audience, int64_t now,
                         std::string* jwt, std::string* why);

// The end of the certificate's validity (its notAfter, seconds since 1970)
// once the key proves to belong to it. False with *why when the
// certificate or the key cannot be used, or do not belong together.
bool CertificateEnd(const std::string& certificate_file, const std::string& key_file, int64_t* ends,
                    std::string* why);

// base64url without padding, as a JWT writes its parts:
//   "" -> "",  "f" -> "Zg",  "fo" -> "Zm8",  "foo" -> "Zm9v",  "\xfb\xff\xfe" -> "-__-"
std::string Base64Url(std::string_view bytes);

}  // namespace oauth2
}  // namespace mailbox
