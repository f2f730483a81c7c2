// Component creation, the registry and per-thread initialisation.
#include "platform/com.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/text.h"

// Constant-initialised, so other libraries may use them from their own
// static initialisers.
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IRunnableObject = {0x00000126, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

namespace platform {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// No bounds check: text must hold pos + digits characters, which ParseGuid ensures by requiring
// exactly 38 first. *out is written only on success.
bool ReadHex(std::string_view text, size_t pos, size_t digits, uint64_t* out) {
  uint64_t value = 0;
  for (size_t i = 0; i < digits; ++i) {
    int v = HexValue(text[pos + i]);
    if (v < 0) return false;
    value = value << 4 | static_cast<uint64_t>(v);
  }
  *out = value;
  return true;
}

}  // namespace

bool ParseGuid(std::string_view text, GUID* out) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' ||
      text[19] != '-' || text[24] != '-') {
    return false;
  }
  GUID g{};
  uint64_t v = 0;
  if (!ReadHex(text, 1, 8, &v)) return false;
  g.Data1 = static_cast<uint32_t>(v);
  if (!ReadHex(text, 10, 4, &v)) return false;
  g.Data2 = static_cast<uint16_t>(v);
  if (!ReadHex(text, 15, 4, &v)) return false;
  g.Data3 = static_cast<uint16_t>(v);
  // The fourth group holds Data4[0] and Data4[1] at 20 and 22; after the dash at 24 the remaining
  // six bytes start at 25.
  static const size_t kBytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(text, kBytePos[i], 2, &v)) return false;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  *out = g;
  return true;
}

std::string GuidToString(const GUID& g) {
  // 38 characters plus the terminator fit in 40.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

GUID GuidFromLiteral(const char* text) {
  GUID g{};
  if (!ParseGuid(text, &g)) {
    std::fprintf(stderr, "malformed GUID literal %s\n", text);
    std::abort();
  }
  return g;
}

namespace {

// Per thread, so initialising on one thread does not let another thread create components.
thread_local int t_init_count = 0;

// The registry is reached from the service's thread only, but tests create
// components from helper threads too; a mutex costs nothing here.
std::mutex g_mutex;
std::map<std::string, std::string>& InProcessRegistrations() {
  static auto* m = new std::map<std::string, std::string>();  // never destroyed: see below
  return *m;
}
std::map<std::string, DllGetClassObjectFn>& InProcessFactories() {
  static auto* m = new std::map<std::string, DllGetClassObjectFn>();
  return *m;
}
std::map<std::string, Library>& LoadedLibraries() {
  // Leaked on purpose: component objects may still be released from other
  // libraries' exit-time code, and their code must stay mapped until then.
  static auto* m = new std::map<std::string, Library>();
  return *m;
}
// Written by the loader helpers and CoCreateInstance while g_mutex is held, and read under it by
// LastComponentError.
std::string& LastError() {
  static auto* s = new std::string();
  return *s;
}

std::string RegistryPath() {
  const char* env = std::getenv("COMPONENT_REGISTRY");
  // An empty variable counts as unset.
  if (env && *env) return env;
  return "/etc/mailgate/components.reg";
}

// Finds the library for a class: in-process registrations first, then the
// registry file. Empty when the class is not registered.
std::string FindLibrary(const CLSID& clsid) {
  const std::string key = GuidToString(clsid);
  auto& regs = InProcessRegistrations();
  auto it = regs.find(key);
  if (it != regs.end()) return it->second;
  platform::File file = platform::File::Open(RegistryPath(), platform::File::Mode::kRead,
                                             platform::File::Share::kShared);
  std::string text;
  // A missing or unreadable file reads as not registered, so the caller reports
  // REGDB_E_CLASSNOTREG rather than a file error.
  if (!file.IsOpen() || !file.ReadToEnd(&text)) return {};
  return LibraryInRegistry(text, clsid);
}

HRESULT LoadClassObjectGetter(const std::string& library, DllGetClassObjectFn* fn) {
  auto& loaded = LoadedLibraries();
  auto it = loaded.find(library);
  if (it != loaded.end()) {
    // A library already kept is not opened again; only its entry is looked up afresh.
    return it->second.Entry("DllGetClassObject", fn, &LastError()) ? S_OK : CO_E_ERRORINDLL;
  }
  Library opened = Library::Open(library, &LastError(), "component library");
  if (!opened.IsOpen()) return CO_E_DLLNOTFOUND;
  // A library without the entry is closed again as `opened` goes.
  if (!opened.Entry("DllGetClassObject", fn, &LastError())) return CO_E_ERRORINDLL;
  // Kept only once its entry is found, so the map holds only libraries that export
  // DllGetClassObject.
  loaded.emplace(library, std::move(opened));
  return S_OK;
}

}  // namespace

std::string LibraryInRegistry(std::string_view text, const CLSID& clsid) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = Trim(text.substr(pos, end - pos));
    // A last line without LF ends at text.size(), and pos then passes the end, which ends the
    // loop.
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    GUID g{};
    // Case is ignored because the parsed GUIDs are compared, not their text; a line whose key does
    // not parse is skipped.
    if (!ParseGuid(Trim(line.substr(0, eq)), &g) || g != clsid) continue;
    // Returning at the first match makes the first line for a class win.
    return std::string(Trim(line.substr(eq + 1)));
  }
  return {};
}

void RegisterComponentLibrary(const CLSID& clsid, const std::string& library) {
  std::lock_guard<std::mutex> lock(g_mutex);
  // Keyed by GuidToString's capitals, so any spelling of the same class lands on one entry.
  InProcessRegistrations()[GuidToString(clsid)] = library;
}

void RegisterComponentFactory(const CLSID& clsid, DllGetClassObjectFn get_class_object) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (get_class_object) {
    InProcessFactories()[GuidToString(clsid)] = get_class_object;
  } else {
    InProcessFactories().erase(GuidToString(clsid));
  }
}

HRESULT LoadComponentLibrary(const std::string& library) {
  std::lock_guard<std::mutex> lock(g_mutex);
  DllGetClassObjectFn ignored = nullptr;
  // The getter is thrown away; only the load and the entry check matter here.
  return LoadClassObjectGetter(library, &ignored);
}

std::string LastComponentError() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return LastError();
}

int ComInitCount() { return t_init_count; }

}  // namespace platform

// The flags are ignored; the first call on a thread gives S_OK, each later one S_FALSE, and each
// adds to the count.
HRESULT CoInitializeEx(void*, DWORD) { return platform::t_init_count++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  // Extra calls leave the count at 0 instead of taking it negative.
  if (platform::t_init_count > 0) --platform::t_init_count;
}

HRESULT CoCreateInstance(const CLSID& clsid, IUnknown* outer, DWORD context, const IID& iid,
                         void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // *object was cleared just above, so every failure from here on leaves the caller a null.
  if (platform::t_init_count == 0) return CO_E_NOTINITIALIZED;
  // Any of the three contexts is accepted; every class is served in process either way.
  if ((context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_HANDLER)) == 0) {
    return E_INVALIDARG;
  }
  DllGetClassObjectFn get_class_object = nullptr;
  {
    // The lock covers only the lookup and is released before the getter and CreateInstance run, so
    // a component that creates another one while being created does not block on this
    // non-recursive mutex.
    std::lock_guard<std::mutex> lock(platform::g_mutex);
    auto factory_it = platform::InProcessFactories().find(platform::GuidToString(clsid));
    if (factory_it != platform::InProcessFactories().end()) get_class_object = factory_it->second;
  }
  if (!get_class_object) {
    // The registry lookup and the library load happen under one lock, so two threads asking for
    // the same library open it once.
    std::lock_guard<std::mutex> lock(platform::g_mutex);
    std::string library = platform::FindLibrary(clsid);
    if (library.empty()) {
      platform::LastError() = "class " + platform::GuidToString(clsid) + " is not registered";
      return REGDB_E_CLASSNOTREG;
    }
    HRESULT hr = platform::LoadClassObjectGetter(library, &get_class_object);
    if (FAILED(hr)) return hr;
  }
  platform::ComPtr<IClassFactory> factory;
  HRESULT hr = get_class_object(clsid, IID_IClassFactory, factory.PutVoid());
  if (FAILED(hr)) return hr;
  // A getter that reports success yet leaves no factory is treated as a failure.
  if (!factory) return E_FAIL;
  // The factory reference is released when `factory` leaves scope, after the object has been
  // created.
  return factory->CreateInstance(outer, iid, object);
}

HRESULT OleRun(IUnknown* object) {
  if (!object) return E_INVALIDARG;
  platform::ComPtr<IRunnableObject> runnable;
  // An object without IRunnableObject, or one that answers success with a null, needs no running.
  if (FAILED(object->QueryInterface(IID_IRunnableObject, runnable.PutVoid())) || !runnable) {
    return S_OK;  // nothing to run
  }
  return runnable->Run(nullptr);
}
