// A small in-process component system standing in for COM.
//
// What the driver and its connectors need of COM, and nothing more:
//   - HRESULT and the status codes they use;
//   - GUIDs, with parsing of the "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" form;
//   - IUnknown and IDispatch with COM's slot order. Interfaces have no virtual
//     destructor: an object is destroyed by its last Release, never by delete
//     through an interface, and a destructor would shift every later slot;
//   - per-thread initialisation counting (S_OK first, S_FALSE after);
//   - creation through a component registry that maps a class identifier to
//     a shared library exporting DllGetClassObject;
//   - running an object (OleRun).
//
// The component registry is a text file: the file named by the environment
// variable COMPONENT_REGISTRY, else /etc/mailgate/components.reg. Each line is
//   {CLASS-ID} = /path/to/library.so
// Blank lines and lines starting with '#' or ';' are ignored; class
// identifiers ignore case; the first line for a class wins. Registrations made
// within the process with RegisterComponentLibrary come before the file.
// Libraries are loaded once and kept for the life of the process, as COM keeps
// an in-process server loaded while objects of it may live.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

typedef int32_t HRESULT;
typedef uint32_t ULONG;
typedef uint32_t DWORD;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT REGDB_E_KEYMISSING = static_cast<HRESULT>(0x80040152);
constexpr HRESULT REGDB_E_INVALIDVALUE = static_cast<HRESULT>(0x80040153);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT REGDB_E_IIDNOTREG = static_cast<HRESULT>(0x80040155);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);
constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000B);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);

inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

// Class contexts; the driver asks for 7 (all three).
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;

constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_MULTITHREADED = 0x0;

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;

bool operator==(const GUID& a, const GUID& b);
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

namespace platform {
// Parses "{7410FA7D-0A41-36DE-9055-CA616AB81FF3}" (braces required, hex digits
// in either case). False, with *out untouched, for anything else.
bool ParseGuid(std::string_view text, GUID* out);
// The braced form in capitals.
std::string GuidToString(const GUID& guid);
// For constants: aborts on a malformed literal, which is a programming error.
GUID GuidFromLiteral(const char* text);
}  // namespace platform

extern const IID IID_IUnknown;
extern const IID IID_IDispatch;
extern const IID IID_IClassFactory;
extern const IID IID_IRunnableObject;

// Slots 0 to 2.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

// Slots 3 to 6. Late binding is not offered by any of our components: they
// answer E_NOTIMPL, and the driver never calls these slots.
class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(unsigned* count) = 0;
  virtual HRESULT GetTypeInfo(unsigned index, uint32_t locale, void** info) = 0;
  virtual HRESULT GetIDsOfNames(const IID& iid, char16_t** names, unsigned count, uint32_t locale,
                                int32_t* ids) = 0;
  virtual HRESULT Invoke(int32_t id, const IID& iid, uint32_t locale, uint16_t flags, void* params,
                         void* result, void* exception, unsigned* arg_error) = 0;
};

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
  virtual HRESULT LockServer(int lock) = 0;
};

// An object that wants to be told to run answers this interface; OleRun
// leaves every other object alone.
class IRunnableObject : public IUnknown {
 public:
  virtual HRESULT Run(void* bind_context) = 0;
};

// What a component library exports, with C linkage.
typedef HRESULT (*DllGetClassObjectFn)(const CLSID& clsid, const IID& iid, void** object);

HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();
HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid,
                         void** object);
HRESULT OleRun(IUnknown* object);

namespace platform {
// Makes `library` serve `clsid` within this process, ahead of the registry
// file (mailgate --connector). Registering again replaces the earlier entry.
void RegisterComponentLibrary(const CLSID& clsid, const std::string& library);
// The library a registry file's text names for `clsid`; empty when none.
//   "# note\n{7410FA7D-...} = /lib/a.so\n{7410fa7d-...} = /lib/b.so" -> "/lib/a.so"
// (class identifiers ignore case; the first line for a class wins; blank
// lines and lines starting with '#' or ';' are skipped).
std::string LibraryInRegistry(std::string_view text, const CLSID& clsid);
// Makes a class object getter inside this process serve `clsid`, ahead of
// libraries and the registry file (for fuzzers and benchmarks that carry
// their own connector). A null getter removes the entry.
void RegisterComponentFactory(const CLSID& clsid, DllGetClassObjectFn get_class_object);
// Loads `library` now and checks that it exports DllGetClassObject, so a
// program can refuse a library it was given before it relies on it. The
// library stays loaded, as CoCreateInstance would keep it. On failure
// LastComponentError() gives the loader's reason.
HRESULT LoadComponentLibrary(const std::string& library);
// The last loader error, naming the library and the symbol, for messages.
std::string LastComponentError();
// How deeply COM is initialised on the calling thread (for tests).
int ComInitCount();

// Move-only owner of one interface reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* p) : p_(p) {}  // takes over a reference
  ~ComPtr() { Reset(); }
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held and hands out the slot.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  T* Release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void Reset() {
    if (p_) {
      T* p = p_;
      p_ = nullptr;
      p->Release();
    }
  }

 private:
  T* p_ = nullptr;
};
}  // namespace platform
