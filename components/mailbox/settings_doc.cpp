// settings_doc: the settings table made into documentation at build time, and
// the documents that list the keys by hand held to it.
//
//   settings_doc TEMPLATE.scd OUTPUT.scd EXAMPLE.ini README.md
//
// Writes OUTPUT, the manual page's source: TEMPLATE with each line
// "@KEYS part@" replaced by that part's keys (settings_table.h), each with
// its help, its default and whether it is made when missing. Every part must
// have its line, once. Then holds EXAMPLE's section [Mailbox] (a line
// "Key=value", or ";Key=value" for a key shown but not set) and the README's
// settings table (rows "| `Key` | ... |" under "| key | meaning |") to the
// table: each must name every key and no other. Anything amiss is told on
// standard error, one line each, OUTPUT is not written and the exit status
// is 1, so the build stops there.
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "components/mailbox/settings_table.h"
#include "platform/files.h"

namespace {

using mailbox::KeyKind;
using mailbox::SettingKey;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Text as scdoc shows it literally: its markup characters escaped.
std::string Literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One key as the manual page lists it:
//   *SmtpTimeout*
//   <TAB>Seconds for one SMTP session. Default: 60.
std::string KeyEntry(const SettingKey& key) {
  std::string text = key.help;
  text += ".";
  if (key.kind == KeyKind::kNumber || key.kind == KeyKind::kMegabytes) {
    text += " Default: " + std::to_string(key.number.fallback) + ".";
  } else if (*key.default_text) {
    text += " Default: " + std::string(key.default_text) + ".";
  }
  if (key.made_when_missing) text += " Made when missing.";
  if (key.kind == KeyKind::kSecretFile) text += " Mode 0600 (see SECRETS).";
  return "*" + std::string(key.name) + "*\n\t" + Literal(text) + "\n";
}

// The template with each part's keys in place of its marker line.
bool ManualPage(const std::string& templ, std::string* page, std::vector<std::string>* problems) {
  size_t count = 0;
  const SettingKey* keys = mailbox::SettingKeys(&count);
  size_t part_count = 0;
  const mailbox::PartInfo* parts = mailbox::Parts(&part_count);
  std::map<std::string, int> seen;
  for (const std::string& line : Lines(templ)) {
    const bool marker = line.rfind("@KEYS ", 0) == 0 && line.size() > 7 && line.back() == '@';
    if (!marker) {
      *page += line + "\n";
      continue;
    }
    const std::string name = line.substr(6, line.size() - 7);
    const mailbox::PartInfo* part = nullptr;
    for (size_t i = 0; i < part_count; ++i) {
      if (name == parts[i].marker) part = &parts[i];
    }
    if (!part) {
      problems->push_back("the manual page names no part \"" + name + "\" of the settings table");
      continue;
    }
    ++seen[name];
    std::string entries;
    for (size_t i = 0; i < count; ++i) {
      if (keys[i].part == part->part) entries += (entries.empty() ? "" : "\n") + KeyEntry(keys[i]);
    }
    *page += entries;
  }
  for (size_t i = 0; i < part_count; ++i) {
    if (seen[parts[i].marker] != 1) {
      problems->push_back(std::string("the manual page must list the part \"") + parts[i].marker +
                          "\" once, with a line @KEYS " + parts[i].marker + "@");
    }
  }
  return problems->empty();
}

// The keys named in the first [Mailbox] section of a settings file, set or
// shown in a comment.
std::set<std::string> ExampleKeys(const std::string& text) {
  std::set<std::string> keys;
  bool inside = false;
  for (const std::string& line : Lines(text)) {
    if (!line.empty() && line[0] == '[') {
      if (inside) break;
      inside = line == "[Mailbox]";
      continue;
    }
    const size_t start = !line.empty() && line[0] == ';' ? 1 : 0;
    const size_t eq = line.find('=');
    if (!inside || eq == std::string::npos || eq == start) continue;
    const std::string name = line.substr(start, eq - start);
    if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
        std::string::npos) {
      keys.insert(name);
    }
  }
  return keys;
}

// The keys of the README's settings table.
std::set<std::string> ReadmeKeys(const std::string& text) {
  std::set<std::string> keys;
  bool inside = false;
  for (const std::string& line : Lines(text)) {
    if (line == "| key | meaning |") {
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.empty() || line[0] != '|') break;
    if (line.rfind("| `", 0) != 0) continue;
    const size_t end = line.find('`', 3);
    if (end != std::string::npos) keys.insert(line.substr(3, end - 3));
  }
  return keys;
}

// Every key of the table and no other in `named`, or a line per difference.
void HoldToTable(const std::string& where, const std::set<std::string>& named,
                 std::vector<std::string>* problems) {
  size_t count = 0;
  const SettingKey* keys = mailbox::SettingKeys(&count);
  std::set<std::string> known;
  for (size_t i = 0; i < count; ++i) {
    known.insert(keys[i].name);
    if (!named.count(keys[i].name)) problems->push_back(where + " lacks the key " + keys[i].name);
  }
  for (const std::string& name : named) {
    if (!known.count(name)) {
      problems->push_back(where + " names " + name + ", which the settings table does not know");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: settings_doc TEMPLATE.scd OUTPUT.scd EXAMPLE.ini README.md\n");
    return 2;
  }
  std::string templ, example, readme, page;
  std::vector<std::string> problems;
  if (!platform::ReadWholeFile(argv[1], &templ))
    problems.push_back(std::string("cannot read ") + argv[1]);
  if (!platform::ReadWholeFile(argv[3], &example))
    problems.push_back(std::string("cannot read ") + argv[3]);
  if (!platform::ReadWholeFile(argv[4], &readme))
    problems.push_back(std::string("cannot read ") + argv[4]);
  if (problems.empty()) {
    ManualPage(templ, &page, &problems);
    HoldToTable(std::string("the example settings ") + argv[3], ExampleKeys(example), &problems);
    HoldToTable(std::string("the settings table of ") + argv[4], ReadmeKeys(readme), &problems);
  }
  for (const std::string& problem : problems)
    std::fprintf(stderr, "settings_doc: %s\n", problem.c_str());
  if (!problems.empty()) return 1;
  platform::File out = platform::File::Open(argv[2], platform::File::Mode::kCreateEmpty,
                                            platform::File::Share::kExclusive);
  if (!out.IsOpen() || !out.Write(page) || !out.Close()) {
    std::fprintf(stderr, "settings_doc: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
