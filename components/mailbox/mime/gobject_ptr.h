// Owners for what GLib and GMime hand out: a reference to a GObject, a
// string to free with g_free, and the few boxed things freed each their own
// way (an error, a date, GMime's format options).
#pragma once

#include <glib-object.h>
#include <gmime/gmime.h>

#include <memory>

namespace mailbox {

// Move-only owner of one GObject reference; empty is null.
template <class T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  explicit GObjectPtr(T* owned) : p_(owned) {}
  ~GObjectPtr() { Reset(); }
  GObjectPtr(GObjectPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  GObjectPtr& operator=(GObjectPtr&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void Reset() {
    if (p_) g_object_unref(p_);
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

// An owner that frees with `Free`.
template <class T, void (*Free)(T*)>
struct FreeWith {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using GErrorPtr = std::unique_ptr<GError, FreeWith<GError, g_error_free>>;
using GDateTimePtr = std::unique_ptr<GDateTime, FreeWith<GDateTime, g_date_time_unref>>;
using GMimeFormatOptionsPtr =
    std::unique_ptr<GMimeFormatOptions, FreeWith<GMimeFormatOptions, g_mime_format_options_free>>;

}  // namespace mailbox
