#include "components/mailbox/secret.h"

#include "platform/files.h"

namespace mailbox {

bool Secret::Load(const std::string& path) {
  Wipe();
  if (path.empty()) return false;
  platform::File file =
      platform::File::Open(path, platform::File::Mode::kRead, platform::File::Share::kShared);
  if (!file.IsOpen()) return false;
  const int64_t size = platform::FileSize(path);
  // Reserving first keeps the text in one buffer, so wiping it wipes all.
  if (size > 0 && size < (1 << 20)) value_.reserve(static_cast<size_t>(size) + 1);
  if (!file.ReadToEnd(&value_)) {
    Wipe();
    return false;
  }
  const size_t end = value_.find_first_of("\r\n");
  if (end != std::string::npos) {
    explicit_bzero(&value_[end], value_.size() - end);
    value_.resize(end);
  }
  return !value_.empty();
}

}  // namespace mailbox
