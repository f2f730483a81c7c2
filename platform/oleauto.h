// BSTR strings and safe arrays, standing in for COM automation.
//
// A BSTR is a pointer to UTF-16 code units, preceded by a 32-bit byte count
// and followed by a null unit that the count does not include. It may hold
// null units of its own; its length comes from the prefix. A null BSTR reads
// as the empty string everywhere.
//
// A SAFEARRAY here carries its element type, its dimensions with their lower
// bounds, and its elements. Arrays of BSTR own their strings: putting an
// element stores a copy, getting one hands the caller a copy to free, and
// destroying the array frees what it holds. Arrays of 32-bit integers exist
// so that a peer can hand over an array of the wrong type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"

typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;

BSTR SysAllocString(const OLECHAR* text);                      // up to the first null unit
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length);  // text may be null: zero-filled
void SysFreeString(BSTR text);
uint32_t SysStringLen(BSTR text);  // in code units; 0 for null

typedef uint16_t VARTYPE;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;

struct SAFEARRAYBOUND {
  uint32_t cElements;
  int32_t lLbound;
};

struct SAFEARRAY;  // opaque

SAFEARRAY* SafeArrayCreate(VARTYPE type, unsigned dims, const SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE type, int32_t lower_bound, uint32_t count);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
unsigned SafeArrayGetDim(SAFEARRAY* array);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type);
// dim counts from 1, as in COM.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, unsigned dim, int32_t* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, unsigned dim, int32_t* bound);
// indices: one per dimension. For VT_BSTR, value is a BSTR (put: copied;
// get: a fresh copy written to *(BSTR*)value, for the caller to free). For
// VT_I4, value points to an int32_t.
HRESULT SafeArrayPutElement(SAFEARRAY* array, const int32_t* indices, const void* value);
HRESULT SafeArrayGetElement(SAFEARRAY* array, const int32_t* indices, void* value);

namespace platform {

// The allocations a sender of an array depends on. Tests swap entries to make
// a string, an array or a put fail; the table restores nothing by itself, so
// a test puts back what it changed (ScopedOleCalls does that).
struct OleCallTable {
  BSTR (*alloc_string)(const OLECHAR* text, uint32_t length);
  SAFEARRAY* (*create)(VARTYPE type, unsigned dims, const SAFEARRAYBOUND* bounds);
  HRESULT (*put_element)(SAFEARRAY* array, const int32_t* indices, const void* value);
};
OleCallTable& OleCalls();
const OleCallTable& RealOleCalls();

class ScopedOleCalls {
 public:
  ScopedOleCalls() : saved_(OleCalls()) {}
  ~ScopedOleCalls() { OleCalls() = saved_; }
  ScopedOleCalls(const ScopedOleCalls&) = delete;
  ScopedOleCalls& operator=(const ScopedOleCalls&) = delete;

 private:
  OleCallTable saved_;
};

// Move-only owner of a BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(BSTR owned) : p_(owned) {}
  ~Bstr() { SysFreeString(p_); }
  Bstr(Bstr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Bstr& operator=(Bstr&& o) noexcept {
    if (this != &o) {
      SysFreeString(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;

  static Bstr FromUtf16(std::u16string_view text) {
    return Bstr(SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size())));
  }

  BSTR get() const { return p_; }
  BSTR* Put() {
    SysFreeString(p_);
    p_ = nullptr;
    return &p_;
  }
  BSTR Release() {
    BSTR p = p_;
    p_ = nullptr;
    return p;
  }
  uint32_t size() const { return SysStringLen(p_); }
  std::u16string_view view() const { return p_ ? std::u16string_view(p_, size()) : u""; }

 private:
  BSTR p_ = nullptr;
};

// Move-only owner of a safe array.
class SafeArray {
 public:
  SafeArray() = default;
  explicit SafeArray(SAFEARRAY* owned) : p_(owned) {}
  ~SafeArray() { Reset(); }
  SafeArray(SafeArray&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  SafeArray& operator=(SafeArray&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  SafeArray(const SafeArray&) = delete;
  SafeArray& operator=(const SafeArray&) = delete;

  SAFEARRAY* get() const { return p_; }
  SAFEARRAY** Put() {
    Reset();
    return &p_;
  }
  SAFEARRAY* Release() {
    SAFEARRAY* p = p_;
    p_ = nullptr;
    return p;
  }
  void Reset() {
    if (p_) SafeArrayDestroy(p_);
    p_ = nullptr;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  SAFEARRAY* p_ = nullptr;
};

// A vector of BSTR with lower bound 0, made from UTF-16 texts (for tests and
// components).
SafeArray MakeBstrVector(const std::vector<std::u16string>& items, int32_t lower_bound = 0);

}  // namespace platform
