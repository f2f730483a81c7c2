#include "platform/oleauto.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Layout: [uint32 byte count][units...][0]. The pointer handed out points at
// the first unit, as callers expect.
BSTR AllocString(const OLECHAR* text, uint32_t length) {
  if (length > (UINT32_MAX - 8) / 2) return nullptr;
  const size_t bytes = sizeof(uint32_t) + (static_cast<size_t>(length) + 1) * sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::malloc(bytes));
  if (!block) return nullptr;
  const uint32_t byte_count = length * static_cast<uint32_t>(sizeof(OLECHAR));
  std::memcpy(block, &byte_count, sizeof byte_count);
  auto* units = reinterpret_cast<OLECHAR*>(block + sizeof(uint32_t));
  if (text) {
    std::memcpy(units, text, length * sizeof(OLECHAR));
  } else {
    std::memset(units, 0, length * sizeof(OLECHAR));
  }
  units[length] = 0;
  return units;
}

SAFEARRAY* Create(VARTYPE type, unsigned dims, const SAFEARRAYBOUND* bounds);
HRESULT PutElement(SAFEARRAY* a, const int32_t* indices, const void* value);

}  // namespace

namespace platform {

const OleCallTable& RealOleCalls() {
  static const OleCallTable real = {AllocString, Create, PutElement};
  return real;
}

OleCallTable& OleCalls() {
  static OleCallTable calls = RealOleCalls();
  return calls;
}

}  // namespace platform

BSTR SysAllocStringLen(const OLECHAR* text, uint32_t length) {
  return platform::OleCalls().alloc_string(text, length);
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  uint32_t n = 0;
  while (text[n]) ++n;
  return SysAllocStringLen(text, n);
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<unsigned char*>(text) - sizeof(uint32_t));
}

uint32_t SysStringLen(BSTR text) {
  if (!text) return 0;
  uint32_t byte_count;
  std::memcpy(&byte_count, reinterpret_cast<unsigned char*>(text) - sizeof(uint32_t),
              sizeof byte_count);
  return byte_count / sizeof(OLECHAR);
}

struct SAFEARRAY {
  VARTYPE type;
  std::vector<SAFEARRAYBOUND> bounds;
  std::vector<BSTR> strings;  // VT_BSTR
  std::vector<int32_t> ints;  // VT_I4
};

namespace {

// Row-major flat index; false when an index is outside its dimension.
bool FlatIndex(const SAFEARRAY* a, const int32_t* indices, size_t* flat) {
  size_t index = 0;
  for (size_t d = 0; d < a->bounds.size(); ++d) {
    const SAFEARRAYBOUND& b = a->bounds[d];
    const int64_t offset = static_cast<int64_t>(indices[d]) - b.lLbound;
    if (offset < 0 || offset >= static_cast<int64_t>(b.cElements)) return false;
    index = index * b.cElements + static_cast<size_t>(offset);
  }
  *flat = index;
  return true;
}

}  // namespace

namespace {

SAFEARRAY* Create(VARTYPE type, unsigned dims, const SAFEARRAYBOUND* bounds) {
  if (dims == 0 || !bounds || (type != VT_BSTR && type != VT_I4)) return nullptr;
  size_t total = 1;
  for (unsigned d = 0; d < dims; ++d) {
    if (bounds[d].cElements != 0 && total > SIZE_MAX / 16 / bounds[d].cElements) return nullptr;
    total *= bounds[d].cElements;
  }
  auto* a = new (std::nothrow) SAFEARRAY;
  if (!a) return nullptr;
  a->type = type;
  a->bounds.assign(bounds, bounds + dims);
  try {
    if (type == VT_BSTR) {
      a->strings.assign(total, nullptr);
    } else {
      a->ints.assign(total, 0);
    }
  } catch (const std::bad_alloc&) {
    delete a;
    return nullptr;
  }
  return a;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE type, unsigned dims, const SAFEARRAYBOUND* bounds) {
  return platform::OleCalls().create(type, dims, bounds);
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE type, int32_t lower_bound, uint32_t count) {
  SAFEARRAYBOUND bound{count, lower_bound};
  return SafeArrayCreate(type, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
  if (!a) return S_OK;
  for (BSTR s : a->strings) SysFreeString(s);
  delete a;
  return S_OK;
}

unsigned SafeArrayGetDim(SAFEARRAY* a) { return a ? static_cast<unsigned>(a->bounds.size()) : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* type) {
  if (!a || !type) return E_INVALIDARG;
  *type = a->type;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* a, unsigned dim, int32_t* bound) {
  if (!a || !bound) return E_INVALIDARG;
  if (dim < 1 || dim > a->bounds.size()) return DISP_E_BADINDEX;
  *bound = a->bounds[dim - 1].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* a, unsigned dim, int32_t* bound) {
  if (!a || !bound) return E_INVALIDARG;
  if (dim < 1 || dim > a->bounds.size()) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = a->bounds[dim - 1];
  *bound = static_cast<int32_t>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

namespace {

HRESULT PutElement(SAFEARRAY* a, const int32_t* indices, const void* value) {
  if (!a || !indices) return E_INVALIDARG;
  size_t i = 0;
  if (!FlatIndex(a, indices, &i)) return DISP_E_BADINDEX;
  if (a->type == VT_BSTR) {
    BSTR source = const_cast<BSTR>(static_cast<const OLECHAR*>(value));
    BSTR copy = source ? SysAllocStringLen(source, SysStringLen(source)) : nullptr;
    if (source && !copy) return E_OUTOFMEMORY;
    SysFreeString(a->strings[i]);
    a->strings[i] = copy;
  } else {
    if (!value) return E_INVALIDARG;
    std::memcpy(&a->ints[i], value, sizeof(int32_t));
  }
  return S_OK;
}

}  // namespace

HRESULT SafeArrayPutElement(SAFEARRAY* a, const int32_t* indices, const void* value) {
  return platform::OleCalls().put_element(a, indices, value);
}

HRESULT SafeArrayGetElement(SAFEARRAY* a, const int32_t* indices, void* value) {
  if (!a || !indices || !value) return E_INVALIDARG;
  size_t i = 0;
  if (!FlatIndex(a, indices, &i)) return DISP_E_BADINDEX;
  if (a->type == VT_BSTR) {
    BSTR held = a->strings[i];
    BSTR copy = held ? SysAllocStringLen(held, SysStringLen(held)) : nullptr;
    if (held && !copy) return E_OUTOFMEMORY;
    *static_cast<BSTR*>(value) = copy;
  } else {
    std::memcpy(value, &a->ints[i], sizeof(int32_t));
  }
  return S_OK;
}

namespace platform {

SafeArray MakeBstrVector(const std::vector<std::u16string>& items, int32_t lower_bound) {
  SafeArray array(SafeArrayCreateVector(VT_BSTR, lower_bound, static_cast<uint32_t>(items.size())));
  if (!array) return array;
  for (size_t i = 0; i < items.size(); ++i) {
    Bstr s = Bstr::FromUtf16(items[i]);
    const int32_t index = lower_bound + static_cast<int32_t>(i);
    SafeArrayPutElement(array.get(), &index, s.get());
  }
  return array;
}

}  // namespace platform
