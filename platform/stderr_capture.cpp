#include "platform/stderr_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  file_ = memfd_create("stderr-capture", MFD_CLOEXEC);
  if (file_ < 0) return;
  saved_ = dup(STDERR_FILENO);
  if (saved_ < 0 || dup2(file_, STDERR_FILENO) < 0) {
    if (saved_ >= 0) close(saved_);
    saved_ = -1;
    close(file_);
    file_ = -1;
  }
}

StderrCapture::~StderrCapture() {
  if (saved_ < 0) return;
  Pass(Take());  // nothing written meanwhile is lost
  std::fflush(stderr);
  dup2(saved_, STDERR_FILENO);
  close(saved_);
  close(file_);
}

std::string StderrCapture::Take() {
  std::string text;
  if (saved_ < 0) return text;
  std::fflush(stderr);
  char buffer[4096];
  for (;;) {
    const ssize_t n = pread(file_, buffer, sizeof buffer, static_cast<off_t>(read_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    read_ += n;
  }
  return text;
}

void StderrCapture::Pass(std::string_view text) {
  const int fd = saved_ >= 0 ? saved_ : STDERR_FILENO;
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace platform
