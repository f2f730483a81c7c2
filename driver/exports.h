// The driver library's entries, for the service that loads it.
//
// The library is "$28eo32.so". Where Windows exports by ordinal, it exports
// one C-linkage symbol per ordinal, named after it, and nothing else:
//
//   Ordinal101  void* (void* storage, CService* service, CMessage* message)
//               constructs a driver object in storage the caller supplies
//               (DriverObjectSize bytes, aligned for a pointer); returns it.
//   Ordinal102  void (CMovDriver* driver)
//               destroys the object; the caller frees the storage.
//   Ordinal103  int (CMovDriver* driver)   GetNextMessage
//   Ordinal104  int (CMovDriver* driver)   PutMessage
//   Ordinal105  int (CMovDriver* driver)   IsInitialised
//   Ordinal108  int (CMovDriver* driver)   always 0
//   Ordinal109  int (CMovDriver* driver)   TestInstall
//   Ordinal114  void (CMovDriver* driver, std::string* name)
//               GetDriverName; the name is assigned to *name, as the
//               platform's ABI returns an object by value through a slot the
//               caller supplies.
//
// Ordinals 106, 107 and 110 to 113 have no entry. No entry lets an exception
// out: a failure inside reads as 0.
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
