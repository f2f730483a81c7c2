#include "platform/library.h"

#include <dlfcn.h>
#include <unistd.h>

namespace platform {

Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    Close();
    handle_ = o.handle_;
    path_ = std::move(o.path_);
    what_ = std::move(o.what_);
    o.handle_ = nullptr;
  }
  return *this;
}

Library Library::Open(const std::string& path, std::string* error, const std::string& what) {
  Library library;
  library.path_ = path;
  library.what_ = what;
  library.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library.handle_) {
    const char* why = dlerror();
    *error = "cannot load " + what + " " + path + ": " + (why ? why : "unknown reason");
  }
  return library;
}

void* Library::Symbol(const char* symbol, std::string* error) const {
  void* address = handle_ ? dlsym(handle_, symbol) : nullptr;
  if (!address) *error = what_ + " " + path_ + " has no symbol " + symbol;
  return address;
}

void Library::Close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

std::string ProgramDirectory() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  const std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace platform
