#include "components/mailbox/net/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "components/mailbox/net/curl_tls.h"

namespace mailbox {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// One part of a parsed URL; false when the URL has none.
bool Part(CURLU* url, CURLUPart part, unsigned flags, std::string* out) {
  char* value = nullptr;
  const CURLUcode code = curl_url_get(url, part, &value, flags);
  out->assign(code == CURLUE_OK && value ? value : "");
  curl_free(value);
  return code == CURLUE_OK;
}

UrlHandle Parsed(std::string_view text) {
  UrlHandle url(curl_url());
  // Schemes libcurl does not speak are read too: the caller says which it
  // takes, and says so better than "unsupported".
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), flags) != CURLUE_OK)
    return nullptr;
  return url;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool ParseUrl(std::string_view text, Url* url) {
  *url = Url();
  const UrlHandle parsed = Parsed(text);
  if (!parsed) return false;
  CURLU* u = parsed.get();
  if (!Part(u, CURLUPART_SCHEME, 0, &url->scheme) || !Part(u, CURLUPART_HOST, 0, &url->host)) {
    return false;
  }
  url->scheme = Lower(url->scheme);
  Part(u, CURLUPART_USER, 0, &url->user);
  Part(u, CURLUPART_PASSWORD, 0, &url->password);
  Part(u, CURLUPART_PORT, 0, &url->port);
  if (!Part(u, CURLUPART_PATH, 0, &url->path) || url->path.empty()) url->path = "/";
  url->has_query = Part(u, CURLUPART_QUERY, 0, &url->query);
  std::string fragment;
  url->has_fragment = Part(u, CURLUPART_FRAGMENT, 0, &fragment);
  return true;
}

std::string OriginOf(std::string_view text) {
  const UrlHandle parsed = Parsed(text);
  std::string scheme, host, port;
  if (!parsed || !Part(parsed.get(), CURLUPART_SCHEME, 0, &scheme) ||
      !Part(parsed.get(), CURLUPART_HOST, 0, &host)) {
    return std::string();
  }
  Part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT, &port);
  return Lower(scheme) + "://" + Lower(host) + (port.empty() ? "" : ":" + port);
}

std::string PercentDecode(std::string_view text) {
  if (text.empty()) return std::string();
  StartCurl();
  int length = 0;
  std::unique_ptr<char, decltype(&curl_free)> decoded(
      curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length), curl_free);
  return decoded ? std::string(decoded.get(), static_cast<size_t>(length)) : std::string();
}

std::string PercentEncode(std::string_view text) {
  // libcurl would take a length of 0 to mean a NUL-terminated text.
  if (text.empty()) return std::string();
  StartCurl();
  std::unique_ptr<char, decltype(&curl_free)> encoded(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())), curl_free);
  return encoded ? std::string(encoded.get()) : std::string();
}

}  // namespace mailbox
