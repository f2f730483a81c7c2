#include "components/mailbox/mailbox_text.h"

#include <glib.h>

#include <cstring>

#include "platform/text.h"

namespace mailbox {
namespace {

constexpr size_t kMaxFileName = 150;
constexpr size_t kMaxExtension = 16;
constexpr size_t kMaxMessageIdBytes = 1024;

struct TypeRow {
  const char* extension;
  const char* type;
};
// The first row of a type gives its extension; the rows of the fax formats
// come first so that a received TIFF keeps the extension the driver types.
constexpr TypeRow kTypes[] = {
    {"pdf", "application/pdf"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ps", "application/postscript"},
    {"pcl", "application/vnd.hp-pcl"},
    {"txt", "text/plain"},
    {"html", "text/html"},
    {"htm", "text/html"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"csv", "text/csv"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"rtf", "application/rtf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"zip", "application/zip"},
    {"eml", "message/rfc822"},
};

// Position of the dot that starts the extension, or npos; a dot at the
// front starts no extension.
size_t ExtensionDot(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

void AppendEscaped(std::string_view line, std::string* out) {
  for (char c : line) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      default:
        *out += c;
    }
  }
}

}  // namespace

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string SafeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || std::strchr(",/\\:*?\"<>|", ch)) {
      out += '_';
    } else {
      out += ch;
    }
  }
  const size_t first = out.find_first_not_of(". ");
  if (first == std::string::npos) return {};
  out.erase(0, first);
  out.erase(out.find_last_not_of(". ") + 1);
  if (out.size() > kMaxFileName) {
    const size_t dot = ExtensionDot(out);
    std::string extension;
    if (dot != std::string::npos && out.size() - dot <= kMaxExtension + 1) {
      extension = out.substr(dot);
    }
    out = out.substr(0, kMaxFileName - extension.size()) + extension;
  }
  return out;
}

std::string UniqueName(std::string_view name, std::set<std::string>* taken) {
  std::string candidate(name);
  const size_t dot = ExtensionDot(name);
  const std::string_view base = name.substr(0, dot);
  const std::string_view extension =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  for (int n = 2; taken->count(LowerAscii(candidate)) != 0; ++n) {
    candidate = std::string(base) + "-" + std::to_string(n) + std::string(extension);
  }
  taken->insert(LowerAscii(candidate));
  return candidate;
}

std::string ExtensionForType(std::string_view mime_type) {
  for (const TypeRow& row : kTypes) {
    if (platform::EqualsIgnoringCase(mime_type, row.type)) return row.extension;
  }
  return "bin";
}

std::string TypeForFileName(std::string_view name) {
  const size_t dot = ExtensionDot(name);
  if (dot != std::string_view::npos) {
    const std::string_view extension = name.substr(dot + 1);
    for (const TypeRow& row : kTypes) {
      if (platform::EqualsIgnoringCase(extension, row.extension)) return row.type;
    }
  }
  return "application/octet-stream";
}

std::string TextToHtmlStream::Add(std::string_view piece) {
  std::string out;
  out.reserve(piece.size() + piece.size() / 8);
  for (char c : piece) {
    if (c == '\n') {
      // A CR just before the line end is part of the line end.
      out += "<br>\n";
      cr_ = open_ = false;
      continue;
    }
    if (cr_) AppendEscaped("\r", &out);
    cr_ = c == '\r';
    if (!cr_) AppendEscaped(std::string_view(&c, 1), &out);
    open_ = true;
  }
  return out;
}

std::string TextToHtmlStream::Finish() {
  const bool open = open_;
  cr_ = open_ = false;
  return open ? "<br>\n" : "";
}

std::string TextToHtml(std::string_view text) {
  TextToHtmlStream stream;
  std::string html = stream.Add(text);
  return html + stream.Finish();
}

std::vector<std::string> FaxTextLines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  constexpr std::string_view kBreak = "<br>";
  size_t pos = 0;
  while (true) {
    const size_t end = text.find(kBreak, pos);
    if (end == std::string_view::npos) {
      if (pos < text.size()) lines.emplace_back(text.substr(pos));
      break;
    }
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end + kBreak.size();
  }
  return lines;
}

std::string LinesToHtml(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    AppendEscaped(line, &out);
    out += "<br>\n";
  }
  return out;
}

std::string LinesToText(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string ListSafeText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == ',' || c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::vector<std::string> SplitCommas(std::string_view text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  for (std::string_view piece : platform::SplitCommas(text)) pieces.emplace_back(piece);
  return pieces;
}

bool IsPlainAddress(std::string_view address) {
  const size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= address.size()) return false;
  if (address.find('@', at + 1) != std::string_view::npos) return false;
  for (char ch : address) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || std::strchr("<>()[],;:\"\\", ch)) return false;
  }
  return true;
}

bool IsSafeMessageId(std::string_view id) {
  if (id.empty() || id.size() > kMaxMessageIdBytes) return false;
  for (char ch : id) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string_view MaildirUniquePart(std::string_view file_name) {
  return file_name.substr(0, file_name.find(':'));
}

int64_t MaildirDeliveryTime(std::string_view file_name) {
  int64_t value = 0;
  size_t i = 0;
  for (; i < file_name.size() && i < 18 && file_name[i] >= '0' && file_name[i] <= '9'; ++i) {
    value = value * 10 + (file_name[i] - '0');
  }
  if (i == 0 || i >= file_name.size() || file_name[i] != '.') return -1;
  return value;
}

namespace {

// Whether the byte at `at` of an identifier stays itself in its directory
// name: letters, digits, '_', '-', and a dot but a leading one.
bool KeptInName(std::string_view id, size_t at) {
  const char c = id[at];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || (c == '.' && at > 0);
}

}  // namespace

std::string DirectoryNameForId(std::string_view id) {
  static const char kHex[] = "0123456789ABCDEF";
  if (id.empty()) return "=";
  std::string out;
  for (size_t i = 0; i < id.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(id[i]);
    if (KeptInName(id, i)) {
      out += id[i];
    } else {
      out += '=';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() <= kMaxIdDirectoryName) return out;
  // Too long for a name: the start, cut before an escape, and the hash of
  // the whole identifier after "=_", which no escape can be.
  size_t cut = kMaxIdDirectoryName - 72;
  const size_t escape = out.rfind('=', cut);
  if (escape != std::string::npos && escape + 3 > cut) cut = escape;
  gchar* hash = g_compute_checksum_for_data(G_CHECKSUM_SHA256,
                                            reinterpret_cast<const guchar*>(id.data()), id.size());
  out.resize(cut);
  out += "=_";
  out += hash;
  g_free(hash);
  return out;
}

std::string FaxPriority(std::string_view x_fax_priority, std::string_view importance) {
  const std::string_view word = platform::Trim(x_fax_priority, kBlanks);
  for (const char* known : {"Urgent", "Normal", "Background"}) {
    if (platform::EqualsIgnoringCase(word, known)) return known;
  }
  const std::string_view level = platform::Trim(importance, kBlanks);
  if (platform::EqualsIgnoringCase(level, "high")) return "Urgent";
  if (platform::EqualsIgnoringCase(level, "low")) return "Background";
  return "Normal";
}

}  // namespace mailbox
