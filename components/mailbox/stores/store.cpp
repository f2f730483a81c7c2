/*
 * Keeps a fetched mail in one of three ways: a store's own file, which is left in place; a
 * temporary file, which is deleted when its owner goes; or bytes held in memory. A move hands the
 * file over and clears the source, so only one owner ever deletes it. The file also creates
 * uniquely named fetch files in a temporary folder.
 */
#include "components/mailbox/stores/store.h"

#include <glib.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace mailbox {

FetchedMail::~FetchedMail() {
  // Only a Temporary mail has remove_ set, so Borrowed files and Held mail are never deleted here.
  if (remove_ && !path_.empty()) platform::RemoveFile(path_);
}

FetchedMail::FetchedMail(FetchedMail&& other) noexcept
    : path_(std::move(other.path_)),
      remove_(other.remove_),
      held_(other.held_),
      bytes_(std::move(other.bytes_)),
      id_(std::move(other.id_)) {
  // Clearing remove_ and path_ stops the moved-from object's destructor from deleting the file the
  // new owner now holds.
  other.path_.clear();
  other.remove_ = false;
  other.held_ = false;
  other.bytes_.clear();
  other.id_.clear();
}

FetchedMail& FetchedMail::operator=(FetchedMail&& other) noexcept {
  if (this != &other) {
    // The file this object already owns is deleted before it takes over the other's, or it would
    // be left on disk.
    if (remove_ && !path_.empty()) platform::RemoveFile(path_);
    path_ = std::move(other.path_);
    remove_ = other.remove_;
    held_ = other.held_;
    bytes_ = std::move(other.bytes_);
    id_ = std::move(other.id_);
    other.path_.clear();
    other.remove_ = false;
    other.held_ = false;
    other.bytes_.clear();
    other.id_.clear();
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

FetchedMail FetchedMail::Held(std::string bytes) {
  FetchedMail mail;
  mail.held_ = true;
  mail.bytes_ = std::move(bytes);
  return mail;
}

std::string TempDirectory(const std::string& dir) {
  if (!dir.empty()) return dir;
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return tmp && *tmp ? tmp : "/tmp";
}

platform::File NewFetchFile(const std::string& dir, const char* prefix, std::string* path) {
  for (int tries = 0; tries < 10; ++tries) {
    gchar* uuid = g_uuid_string_random();
    *path = TempDirectory(dir) + "/" + prefix + uuid + ".eml";
    g_free(uuid);
    platform::File file = platform::File::Open(*path, platform::File::Mode::kWriteNewPrivate,
                                               platform::File::Share::kExclusive);
    // Only a name clash (EEXIST) leads to a new random name; any other error returns the closed
    // File at once, with errno set by the open.
    if (file.IsOpen() || errno != EEXIST) return file;
  }
  return platform::File();
}

}  // namespace mailbox
