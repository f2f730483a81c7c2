// Shared libraries: the one place a library is opened, its symbols looked
// up, and its handle closed.
//
// A Library owns its handle: moving hands the handle on, and destruction or
// Close() unloads it. Errors name the library and, for a lookup, the symbol.
#pragma once

#include <string>

namespace platform {

class Library {
 public:
  Library() = default;  // closed
  ~Library() { Close(); }
  Library(Library&& o) noexcept
      : handle_(o.handle_), path_(std::move(o.path_)), what_(std::move(o.what_)) {
    o.handle_ = nullptr;
  }
  Library& operator=(Library&& o) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads `path` with every symbol bound now and none shared with later
  // loads. `what` names the library's role in errors ("driver", "component
  // library"). On failure the result is closed and *error reads
  // "cannot load WHAT PATH: REASON".
  static Library Open(const std::string& path, std::string* error,
                      const std::string& what = "library");

  // The address of `symbol`, or null with *error reading
  // "WHAT PATH has no symbol SYMBOL".
  void* Symbol(const char* symbol, std::string* error) const;

  // Symbol() as a function pointer of type Fn; false (and *fn untouched)
  // when the symbol is missing.
  template <class Fn>
  bool Entry(const char* symbol, Fn* fn, std::string* error) const {
    void* address = Symbol(symbol, error);
    if (!address) return false;
    *fn = reinterpret_cast<Fn>(address);
    return true;
  }

  // Unloads the library; a closed Library stays closed.
  void Close();
  // Gives up ownership: the library stays loaded for the rest of the
  // process (components whose objects may outlive every owner).
  void Leak() { handle_ = nullptr; }

  bool IsOpen() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
  std::string what_;
};

// The folder of the running program, without a trailing slash; "." when it
// cannot be told. Programs find the driver and the components beside
// themselves, as the service finds its drivers.
std::string ProgramDirectory();

}  // namespace platform
