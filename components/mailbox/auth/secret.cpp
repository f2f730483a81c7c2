#include "components/mailbox/auth/secret.h"

#include <cerrno>
#include <cstdio>

#include "platform/files.h"

namespace mailbox {
namespace {

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the file open as `file` may not hold a secret; empty when it may.
std::string Judge(const std::string& path, const platform::File& file, int64_t* size) {
  struct stat st;
  if (platform::FileCalls().fstat(file.fd(), &st) != 0) {
    return "cannot examine the secret file " + path + ": " + platform::ErrorText(errno);
  }
  if (!S_ISREG(st.st_mode)) return "the secret file " + path + " is not a regular file";
  if (st.st_uid != platform::EffectiveUser()) {
    return "the secret file " + path + " belongs to user " + std::to_string(st.st_uid) +
           ", not to " + std::to_string(platform::EffectiveUser()) +
           " that the gateway runs as; refused until it is theirs (chown)";
  }
  if ((st.st_mode & 077) != 0) {
    return "the secret file " + path + " may be read by others than its owner (mode " +
           Octal(st.st_mode) + "); refused until it is made 0600 (chmod 600)";
  }
  if (st.st_size > kMaxSecretFile) {
    return "the secret file " + path + " holds more than " + std::to_string(kMaxSecretFile / 1024) +
           " KiB; name a file that holds the secret alone";
  }
  *size = static_cast<int64_t>(st.st_size);
  return std::string();
}

}  // namespace

bool ReadSecretFile(const std::string& path, std::string* text, std::string* problem) {
  if (!text->empty()) explicit_bzero(&(*text)[0], text->size());
  text->clear();
  problem->clear();
  if (path.empty()) {
    *problem = "no secret file is named";
    return false;
  }
  platform::File file = platform::File::Open(path, platform::File::Mode::kReadRegular,
                                             platform::File::Share::kShared);
  if (!file.IsOpen()) {
    const int error = errno;
    *problem = error == ENOENT ? "cannot find the secret file " + path
               : error == ELOOP
                   ? "the secret file " + path + " is a symbolic link; name the file it leads to"
               : error == EINVAL
                   ? "the secret file " + path + " is not a regular file"
                   : "cannot open the secret file " + path + ": " + platform::ErrorText(error);
    return false;
  }
  int64_t size = 0;
  *problem = Judge(path, file, &size);
  if (!problem->empty()) return false;
  // Whatever follows holds the secret in this process's memory.
  platform::ForbidCoreDumps();
  // One byte more than the file holds, so a file that grew meanwhile is
  // read to its end without a second buffer.
  text->reserve(static_cast<size_t>(size) + 1);
  char buffer[4096];
  for (;;) {
    const ssize_t n = file.Read(buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 || static_cast<int64_t>(text->size()) + n > kMaxSecretFile) {
      const int error = errno;
      explicit_bzero(buffer, sizeof buffer);
      if (!text->empty()) explicit_bzero(&(*text)[0], text->size());
      text->clear();
      *problem = n < 0 ? "cannot read the secret file " + path + ": " + platform::ErrorText(error)
                       : "the secret file " + path + " grew while it was read";
      return false;
    }
    if (text->size() + static_cast<size_t>(n) > text->capacity()) {
      // Growing would leave a copy behind in the freed buffer.
      std::string bigger;
      bigger.reserve(static_cast<size_t>(kMaxSecretFile) + 1);
      bigger.assign(*text);
      explicit_bzero(&(*text)[0], text->size());
      text->swap(bigger);
    }
    text->append(buffer, static_cast<size_t>(n));
  }
  explicit_bzero(buffer, sizeof buffer);
  return true;
}

bool Secret::Load(const std::string& path, std::string* problem) {
  value_.Wipe();
  std::string& value = value_.get();
  std::string why;
  if (!ReadSecretFile(path, &value, &why)) {
    if (problem) *problem = why;
    return false;
  }
  const size_t end = value.find_first_of("\r\n");
  if (end != std::string::npos) {
    explicit_bzero(&value[end], value.size() - end);
    value.resize(end);
  }
  if (value.empty()) {
    if (problem) *problem = "the secret file " + path + " has nothing on its first line";
    return false;
  }
  return true;
}

void Secret::Assign(std::string_view value) {
  value_.Wipe();
  if (!value.empty()) platform::ForbidCoreDumps();
  value_.get().reserve(value.size() + 1);
  value_.get().assign(value.data(), value.size());
}

}  // namespace mailbox
