// The driver library's entries, for the service that loads it.
//
// The service finds a driver's entries by number, not by name, so the
// library ("$28eo32.so") exports one C-linkage symbol per number, named
// after it, and nothing else: a C++ name would tie the service to one
// compiler's mangling.
//
//   Ordinal101  void* (void* storage, CService* service, CMessage* message)
//               constructs a driver object in storage the caller supplies
//               (DriverObjectSize bytes, aligned for a pointer); returns it.
//   Ordinal102  void (CMovDriver* driver)
//               destroys the object; the caller frees the storage.
//   Ordinal103  int (CMovDriver* driver)   GetNextMessage
//   Ordinal104  int (CMovDriver* driver)   PutMessage
//   Ordinal105  int (CMovDriver* driver)   IsInitialised
//   Ordinal108  int (CMovDriver* driver)   always 0: one of the service's
//               default operations, which this driver keeps at its default.
//   Ordinal109  int (CMovDriver* driver)   TestInstall
//   Ordinal114  void (CMovDriver* driver, std::string* name)
//               GetDriverName; the name is assigned to *name, as the
//               platform's ABI returns an object by value through a slot the
//               caller supplies.
//
// Ordinals 106, 107 and 110 to 113 stay empty: nothing this driver does
// belongs there, and a stub would only answer a call it cannot serve. An
// exception crossing into the service would take the whole gateway down, so
// every entry catches everything and answers 0, which the service already
// reads as "did not work".
#pragma once

#include <cstddef>
#include <string>

#include "host/msgobj.h"

constexpr size_t DriverObjectSize = sizeof(CMovDriver);

extern "C" {
typedef void* (*DriverConstructFn)(void* storage, CService* service, CMessage* message);
typedef void (*DriverDestroyFn)(CMovDriver* driver);
typedef int (*DriverIntFn)(CMovDriver* driver);
typedef void (*DriverNameFn)(CMovDriver* driver, std::string* name);
}
