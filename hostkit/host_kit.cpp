/*
 * Loads the driver library and resolves its exported entries by name. It builds driver objects in
 * storage the host owns, runs single polls or deliveries, and lays out and applies the service's
 * folders. SetUpService writes process-wide state, namely the store directory and the registered
 * string table, which the driver objects made afterwards see.
 */
#include "hostkit/host_kit.h"

#include "platform/framework.h"

namespace hostkit {
namespace {

// The service's string table, registered once per process.
void RegisterServiceStrings() {
  // Only the first call registers; every later call returns at once.
  static bool done = false;
  if (done) return;
  done = true;
  static AFX_EXTENSION_MODULE module;
  AfxInitExtensionModule(module, &module);
  (new CDynLinkLibrary(module, false))->AddString(5028, "Exchange Online");
}

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

std::unique_ptr<DriverLibrary> DriverLibrary::Load(const std::string& path, std::string* error) {
  std::unique_ptr<DriverLibrary> d(new DriverLibrary());
  d->library_ = platform::Library::Open(path, error, "driver");
  const platform::Library& l = d->library_;
  // The && chain stops at the first entry that is missing, leaving that entry's message in *error.
  const bool whole = l.IsOpen() && l.Entry("Ordinal101", &d->construct, error) &&
                     l.Entry("Ordinal102", &d->destroy, error) &&
                     l.Entry("Ordinal103", &d->get_next_message, error) &&
                     l.Entry("Ordinal104", &d->put_message, error) &&
                     l.Entry("Ordinal105", &d->is_initialised, error) &&
                     l.Entry("Ordinal108", &d->ordinal108, error) &&
                     l.Entry("Ordinal109", &d->test_install, error) &&
                     l.Entry("Ordinal114", &d->driver_name, error);
  // Returning null destroys `d`, and with it the opened library.
  if (!whole) return nullptr;  // the library closes with `d`
  return d;
}

std::string DriverBesideProgram() { return platform::ProgramDirectory() + "/$28eo32.so"; }

DriverObject::DriverObject(const DriverLibrary& library, CService* service, CMessage* message)
    : destroy_(library.destroy),
      storage_(new std::max_align_t[DriverObjectSize / sizeof(std::max_align_t) + 1]) {
  // Construct may return null; the destructor then skips the destroy entry.
  driver_ = static_cast<CMovDriver*>(library.construct(storage_.get(), service, message));
}

DriverObject::~DriverObject() {
  if (driver_) destroy_(driver_);
}

int PollOnce(const DriverLibrary& library, CService* service, CMessage* record) {
  // The driver object is destroyed when the call returns, so each poll gets a fresh one.
  DriverObject driver(library, service, record);
  return driver.get() ? library.get_next_message(driver.get()) : -1;
}

int PutOnce(const DriverLibrary& library, CService* service, CMessage* record) {
  DriverObject driver(library, service, record);
  return driver.get() ? library.put_message(driver.get()) : -1;
}

ServicePaths PathsUnder(const std::string& dir) {
  // For example, "/srv/gw" gives "/srv/gw/Data/", "/srv/gw/Data/store/" and
  // "/srv/gw/Data/error.log".
  const std::string data = WithSlash(dir) + "Data/";
  return {data, data + "store/", data + "error.log"};
}

void SetUpService(const ServicePaths& paths, CService* service) {
  service->DataDirectory = WithSlash(paths.data_dir);
  service->ErrorLogPath = paths.error_log;
  CMovDriver::SetStoreDirectory(WithSlash(paths.store));
  RegisterServiceStrings();
}

}  // namespace hostkit
