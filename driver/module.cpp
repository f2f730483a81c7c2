// Library load and unload, the process-wide state, and the exported entries.
#include <dlfcn.h>

#include <new>

#include "driver/driver.h"
#include "driver/exports.h"
#include "driver/log/trace_log.h"
#include "driver/state.h"

DriverState g_driver;

namespace {

HINSTANCE ThisModule() {
  Dl_info info{};
  static int anchor;
  if (dladdr(&anchor, &info) == 0) return nullptr;
  return info.dli_fbase;
}

// Load and unload as the loader's attach and detach. Defined after g_driver
// in this file, so it is made after the state and destroyed before it.
struct ModuleLifetime {
  ModuleLifetime() {
    AfxInitExtensionModule(g_driver.ExtensionModule, ThisModule());
    new CDynLinkLibrary(g_driver.ExtensionModule, false);  // the chain owns it
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  ~ModuleLifetime() {
    WriteTraceLine("Uninitialising COM");
    g_driver.Connector.Reset();
    CoUninitialize();
    // The chain must not keep an entry of a module whose code is going away.
    AfxTermExtensionModule(g_driver.ExtensionModule);
  }
};
ModuleLifetime g_module;

CViaEXCHOL* Self(CMovDriver* driver) { return static_cast<CViaEXCHOL*>(driver); }

template <class F>
int Guarded(F f) {
  try {
    return f();
  } catch (...) {
    return 0;
  }
}

}  // namespace

#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

DRIVER_EXPORT void* Ordinal101(void* storage, CService* service, CMessage* message) {
  if (!storage) return nullptr;
  try {
    return new (storage) CViaEXCHOL(service, message);
  } catch (...) {
    return nullptr;
  }
}

DRIVER_EXPORT void Ordinal102(CMovDriver* driver) {
  if (driver) Self(driver)->~CViaEXCHOL();
}

DRIVER_EXPORT int Ordinal103(CMovDriver* driver) {
  return driver ? Guarded([&] { return Self(driver)->CViaEXCHOL::GetNextMessage(); }) : 0;
}

DRIVER_EXPORT int Ordinal104(CMovDriver* driver) {
  return driver ? Guarded([&] { return Self(driver)->CViaEXCHOL::PutMessage(); }) : 0;
}

DRIVER_EXPORT int Ordinal105(CMovDriver* driver) {
  return driver ? Self(driver)->CViaEXCHOL::IsInitialised() : 0;
}

DRIVER_EXPORT int Ordinal108(CMovDriver*) { return 0; }

DRIVER_EXPORT int Ordinal109(CMovDriver* driver) {
  return driver ? Guarded([&] { return Self(driver)->CViaEXCHOL::TestInstall(); }) : 0;
}

DRIVER_EXPORT void Ordinal114(CMovDriver* driver, std::string* name) {
  if (!driver || !name) return;
  try {
    *name = Self(driver)->CViaEXCHOL::GetDriverName();
  } catch (...) {
    name->clear();
  }
}
