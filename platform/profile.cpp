#include "platform/profile.h"

#include <climits>
#include <cstdint>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {
namespace {

// A line's blanks: white space but the line feed, which ends the line.
std::string_view TrimBlanks(std::string_view s) { return Trim(s, " \t\r\v\f"); }

// Reads the whole file; an unreadable file reads as empty.
std::string ReadWhole(std::string_view path) {
  std::string text;
  ReadWholeFile(path, &text);
  return text;
}

}  // namespace

namespace {

// Calls entry(key, value) for each "key = value" line of the first section
// named `section`, in file order, both trimmed of blanks, until it returns
// false.
template <class Entry>
void ForEachEntry(std::string_view text, std::string_view section, Entry entry) {
  bool in_section = false;
  bool section_seen = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimBlanks(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      std::string_view name =
          line.substr(1, close == std::string_view::npos ? line.npos : close - 1);
      // Only the first section of a name is read, as Windows does.
      if (in_section) return;
      in_section = !section_seen && EqualsIgnoringCase(TrimBlanks(name), section);
      section_seen = section_seen || in_section;
      continue;
    }
    if (!in_section) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!entry(TrimBlanks(line.substr(0, eq)), TrimBlanks(line.substr(eq + 1)))) return;
  }
}

}  // namespace

bool FindProfileValue(std::string_view text, std::string_view section, std::string_view key,
                      std::string* value) {
  bool found = false;
  ForEachEntry(text, section, [&](std::string_view name, std::string_view v) {
    if (!EqualsIgnoringCase(name, key)) return true;
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    value->assign(v.data(), v.size());
    found = true;
    return false;
  });
  return found;
}

std::vector<std::string> ProfileKeys(std::string_view text, std::string_view section) {
  std::vector<std::string> keys;
  ForEachEntry(text, section, [&](std::string_view name, std::string_view) {
    keys.emplace_back(name);
    return true;
  });
  return keys;
}

std::string GetProfileString(std::string_view section, std::string_view key,
                             std::string_view default_value, size_t buffer_size,
                             std::string_view file) {
  std::string value;
  if (!FindProfileValue(ReadWhole(file), section, key, &value)) value.assign(default_value);
  // The value reaches the caller through a C buffer, so it ends at a null.
  size_t nul = value.find('\0');
  if (nul != std::string::npos) value.resize(nul);
  if (buffer_size == 0) return {};
  if (value.size() > buffer_size - 1) value.resize(buffer_size - 1);
  return value;
}

int GetProfileInt(std::string_view section, std::string_view key, int default_value,
                  std::string_view file) {
  std::string value;
  if (!FindProfileValue(ReadWhole(file), section, key, &value)) return default_value;
  return ReadInt(value);  // as atoi reads it, saturating
}

}  // namespace platform
