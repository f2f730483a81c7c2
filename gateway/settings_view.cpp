#include "gateway/settings_view.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "components/mailbox/settings_table.h"
#include "connector/check_report.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/text.h"

namespace gateway {
namespace {

// The driver's own keys (section ExchangeOnline); a missing one reads as
// empty, so only those the file sets are shown.
constexpr const char* kDriverKeys[] = {"TraceLog", "alwaysDefCov", "alwaysDefLet", "coversheet",
                                       "letterhead"};

bool Known(const std::string& key, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (platform::EqualsIgnoringCase(key, name)) return true;
  }
  return false;
}

// The keys the file sets in `section` that no row knows: shown, marked.
void Unknown(std::string_view text, const char* section, const std::vector<std::string>& names,
             std::string* out) {
  for (const std::string& key : platform::ProfileKeys(text, section)) {
    if (Known(key, names)) continue;
    std::string value;
    platform::FindProfileValue(text, section, key, &value);
    *out += "; an unknown key, which nothing reads\n" + key + "=" + value + "\n";
  }
}

std::string Fallback(const mailbox::SettingKey& key) {
  switch (key.kind) {
    case mailbox::KeyKind::kNumber:
    case mailbox::KeyKind::kMegabytes:
      return std::to_string(key.number.fallback);
    case mailbox::KeyKind::kYesNo:
      return "no";
    default:
      return std::string();
  }
}

}  // namespace

std::string SettingsView(std::string_view text, const std::string& path, const std::string& mode,
                         const DescribeFile& describe) {
  std::string out = "; The settings mailgate runs with, from " + path + " (mode " + mode +
                    ").\n; A key the file does not set is shown commented out with its "
                    "default.\n";
  out += "[ExchangeOnline]\n";
  std::vector<std::string> names;
  for (const char* key : kDriverKeys) {
    names.push_back(key);
    std::string value;
    if (platform::FindProfileValue(text, "ExchangeOnline", key, &value)) {
      out += std::string(key) + "=" + value + "\n";
    }
  }
  Unknown(text, "ExchangeOnline", names, &out);

  out += "[Mailbox]\n";
  names.clear();
  size_t count = 0;
  const mailbox::SettingKey* keys = mailbox::SettingKeys(&count);
  for (size_t i = 0; i < count; ++i) {
    const mailbox::SettingKey& key = keys[i];
    names.push_back(key.name);
    std::string value;
    if (platform::FindProfileValue(text, "Mailbox", key.name, &value)) {
      if (key.kind == mailbox::KeyKind::kSecretFile && !value.empty()) {
        out += "; a secret file, " + describe(value) + "; what it holds is not shown\n";
      }
      out += std::string(key.name) + "=" + value + "\n";
      continue;
    }
    const std::string fallback = Fallback(key);
    if (*key.default_text) {
      out += std::string("; ") + key.name + " is not set: " + key.default_text + "\n";
    } else if (!fallback.empty()) {
      out += std::string(";") + key.name + "=" + fallback + "\n";
    }
  }
  Unknown(text, "Mailbox", names, &out);
  return out;
}

int RunSettings(const std::string& path) {
  std::string text;
  platform::File file =
      platform::File::Open(path, platform::File::Mode::kRead, platform::File::Share::kShared);
  if (!file.IsOpen() || !file.ReadToEnd(&text)) {
    std::fprintf(stderr, "mailgate: the settings file %s cannot be read (%s)\n", path.c_str(),
                 platform::ErrorText(errno).c_str());
    return 2;
  }
  const platform::Rights rights = platform::RightsOf(path);
  const std::string view =
      SettingsView(text, path, connector::Octal(rights.mode), [](const std::string& written) {
        const std::string resolved = platform::AbsolutePath(written);
        const platform::Rights r = platform::RightsOf(resolved);
        if (!r.exists) return std::string("missing");
        if (r.directory) return std::string("a folder, not a file");
        return "mode " + connector::Octal(r.mode);
      });
  std::fputs(view.c_str(), stdout);
  return 0;
}

}  // namespace gateway
