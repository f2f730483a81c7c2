#include "components/mailbox/store.h"

#include <utility>

#include "platform/files.h"

namespace mailbox {

FetchedMail::~FetchedMail() {
  if (remove_ && !path_.empty()) platform::RemoveFile(path_);
}

FetchedMail::FetchedMail(FetchedMail&& other) noexcept
    : path_(std::move(other.path_)), remove_(other.remove_) {
  other.path_.clear();
  other.remove_ = false;
}

FetchedMail& FetchedMail::operator=(FetchedMail&& other) noexcept {
  if (this != &other) {
    if (remove_ && !path_.empty()) platform::RemoveFile(path_);
    path_ = std::move(other.path_);
    remove_ = other.remove_;
    other.path_.clear();
    other.remove_ = false;
  }
  return *this;
}

FetchedMail FetchedMail::Borrowed(std::string path) {
  FetchedMail mail;
  mail.path_ = std::move(path);
  return mail;
}

FetchedMail FetchedMail::Temporary(std::string path) {
  FetchedMail mail;
  mail.path_ = std::move(path);
  mail.remove_ = true;
  return mail;
}

}  // namespace mailbox
