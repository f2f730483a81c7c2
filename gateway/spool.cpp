#include "gateway/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "gateway/record_json.h"
#include "platform/files.h"

namespace gateway {
namespace {

constexpr char kTemporaryPrefix[] = ".tmp.";
constexpr char kRecordSuffix[] = ".json";
constexpr char kMailIdMember[] = "MailId";

// Sorts by time of writing: seconds and microseconds padded to fixed
// widths; the process and a counter keep two writers apart.
std::string NewRecordName() {
  static unsigned counter = 0;
  const struct timespec now = platform::WallTime();
  char name[96];
  std::snprintf(name, sizeof name, "%012lld.%06ld.P%d.Q%u%s", static_cast<long long>(now.tv_sec),
                now.tv_nsec / 1000, static_cast<int>(platform::ProcessId()), ++counter,
                kRecordSuffix);
  return name;
}

bool Fail(const std::string& what, int error, std::string* message) {
  *message = what + ": " + platform::ErrorText(error);
  return false;
}

}  // namespace

bool OpenSpool(const std::string& dir, std::string* error) {
  if (platform::MakeDirectories(dir)) return true;
  return Fail("cannot make the spool " + dir, errno, error);
}

bool SpoolRecord(const std::string& dir, std::string_view text, std::string* path,
                 std::string* error) {
  path->clear();
  // A name taken meanwhile (a clock set back, a process id used again) is
  // never overwritten: the record takes the next name instead.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string name = NewRecordName();
    const std::string tmp = dir + "/" + kTemporaryPrefix + name;
    const std::string final_path = dir + "/" + name;
    platform::File file =
        platform::File::Open(tmp, platform::File::Mode::kWriteNew, platform::File::Share::kShared);
    if (!file.IsOpen()) return Fail("cannot create " + tmp, errno, error);
    const auto give_up = [&](const std::string& what) {
      const int saved = errno;
      file.Close();
      platform::RemoveFile(tmp);
      return Fail(what, saved, error);
    };
    if (!file.Write(text)) return give_up("cannot write " + tmp);
    if (!file.Sync()) return give_up("cannot sync " + tmp);
    if (!file.Close()) return give_up("cannot close " + tmp);
    if (!platform::RenameFileNoReplace(tmp, final_path)) {
      if (errno == EEXIST) {
        platform::RemoveFile(tmp);
        continue;
      }
      return give_up("cannot rename " + tmp + " to " + name);
    }
    *path = final_path;
    // The rename is durable only once the folder's entry is on the disk.
    if (!platform::SyncDirectory(dir)) return Fail("cannot sync the spool " + dir, errno, error);
    return true;
  }
  return Fail("cannot name a record in " + dir, EEXIST, error);
}

bool SpoolMessage(const std::string& dir, const CMessage& record, const std::string& mail_id,
                  std::string* path, std::string* error) {
  nlohmann::ordered_json j = RecordToJson(record);
  if (!mail_id.empty()) j[kMailIdMember] = mail_id;
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return SpoolRecord(dir, text, path, error);
}

bool SpooledRecords(const std::string& dir, std::vector<std::string>* paths) {
  paths->clear();
  std::vector<std::string> names;
  if (!platform::ListDirectory(dir, &names)) return false;
  std::sort(names.begin(), names.end());
  const std::string suffix = kRecordSuffix;
  for (const std::string& name : names) {
    if (name.empty() || name[0] == '.') continue;
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    paths->push_back(dir + "/" + name);
  }
  return true;
}

bool SpooledMailIds(const std::string& dir, std::set<std::string>* ids, std::string* error) {
  ids->clear();
  std::vector<std::string> names;
  if (!platform::ListDirectory(dir, &names)) {
    return Fail("cannot read the spool " + dir, errno, error);
  }
  std::vector<std::string> folders{dir};
  for (const std::string& name : names) {
    if (!name.empty() && name[0] != '.' && platform::IsDirectory(dir + "/" + name)) {
      folders.push_back(dir + "/" + name);
    }
  }
  for (const std::string& folder : folders) {
    std::vector<std::string> records;
    if (!SpooledRecords(folder, &records)) continue;
    for (const std::string& path : records) {
      platform::File file =
          platform::File::Open(path, platform::File::Mode::kRead, platform::File::Share::kShared);
      std::string text;
      if (!file.IsOpen() || !file.ReadToEnd(&text)) continue;
      const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
      if (j.is_object() && j.contains(kMailIdMember) && j[kMailIdMember].is_string()) {
        ids->insert(j[kMailIdMember].get<std::string>());
      }
    }
  }
  return true;
}

}  // namespace gateway
