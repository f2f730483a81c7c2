// What every program that plays the service needs: the driver library
// loaded and its entries looked up once, the service's folders and string
// table set up, and driver objects made in storage the program supplies.
// mailgate, the integration tests, the fuzz target and the load benchmark
// all host the driver through this.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "driver/exports.h"
#include "host/msgobj.h"
#include "platform/library.h"

namespace hostkit {

// The driver library and its exported entries, every one checked at load.
class DriverLibrary {
 public:
  // Null when the library cannot be loaded or lacks an entry; *error then
  // names the library and the entry, and the library is closed again.
  static std::unique_ptr<DriverLibrary> Load(const std::string& path, std::string* error);

  DriverConstructFn construct = nullptr;
  DriverDestroyFn destroy = nullptr;
  DriverIntFn get_next_message = nullptr, put_message = nullptr, is_initialised = nullptr,
              ordinal108 = nullptr, test_install = nullptr;
  DriverNameFn driver_name = nullptr;

 private:
  // Unloading runs the driver's detach, which releases its connector.
  platform::Library library_;
};

// The driver library beside the running program.
std::string DriverBesideProgram();

// One driver object in storage the host supplies, destroyed through the
// destructor entry. get() is null when the driver made none.
class DriverObject {
 public:
  DriverObject(const DriverLibrary& library, CService* service, CMessage* message);
  ~DriverObject();
  DriverObject(const DriverObject&) = delete;
  DriverObject& operator=(const DriverObject&) = delete;
  CMovDriver* get() const { return driver_; }
  CMovDriver* operator->() const { return driver_; }

 private:
  DriverDestroyFn destroy_;
  std::unique_ptr<std::max_align_t[]> storage_;
  CMovDriver* driver_ = nullptr;
};

// One poll or one delivery on a fresh driver object, as the service makes
// each call; -1 when no driver object could be made.
int PollOnce(const DriverLibrary& library, CService* service, CMessage* record);
int PutOnce(const DriverLibrary& library, CService* service, CMessage* record);

// The service's folders. Each folder ends in a slash.
struct ServicePaths {
  std::string data_dir;   // where Driver.ini lives
  std::string store;      // the message store
  std::string error_log;  // the service's error log file
};
// DIR/Data/, DIR/Data/store/ and DIR/Data/error.log.
ServicePaths PathsUnder(const std::string& dir);

// Fills `service` from `paths`, points the message store there and registers
// the service's string table (the driver takes its display name from it).
// The store folder itself is the caller's to make.
void SetUpService(const ServicePaths& paths, CService* service);

}  // namespace hostkit
