#include "driver/log/log_format.h"

#include <cstdio>

#include "platform/text.h"

namespace logs {
namespace {

std::string Stamp(const std::tm& when, const char* format) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, when.tm_year % 100, when.tm_mon + 1, when.tm_mday,
                when.tm_hour, when.tm_min, when.tm_sec);
  return buf;
}

}  // namespace

std::string TraceLine(const std::tm& when, std::string_view text) {
  std::string line = Stamp(when, "%.2d-%.2d-%.2d %.2d:%.2d:%.2d - ");
  line.reserve(line.size() + text.size() + 2);
  for (char c : text) {
    if (c == '\n') line += '\r';
    line += c;
  }
  line += "\r\n";
  return line;
}

std::optional<std::string> ErrorLine(const std::tm& when, std::string_view text) {
  std::string line = Stamp(when, "%2.2d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d");
  line += "  STMAIL     ";
  line += "- (E) - ";
  line.append(text.data(), text.size());
  if (line.size() <= 5 || line.size() >= 256) return std::nullopt;
  return line;
}

bool TraceSwitchOn(std::string_view value) {
  // The switch is read into a 20-byte buffer; a longer value is cut first
  // and so never matches.
  std::string v(value.substr(0, 19));
  const std::string_view text = v.c_str();  // up to a null, as the buffer reads
  return platform::EqualsIgnoringCase(text, "ON") || platform::EqualsIgnoringCase(text, "TRUE") ||
         text == "1";
}

}  // namespace logs
