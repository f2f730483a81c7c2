// Construction and the small operations of the driver object.
#include "driver/driver.h"

#include "driver/log/trace_log.h"
#include "driver/startup.h"
#include "driver/state.h"

namespace {
constexpr unsigned kDriverNameString = 5028;
}

CViaEXCHOL::CViaEXCHOL(CService* service, CMessage* message) : CMovDriver(service, message) {
  ShortName = "EXCHOL";
  if (g_driver.Connected == 0 && message) {
    const int code = StartConnector();
    if (code != 0) {
      ReportConnectorResult(code);
      WriteTraceLine("Exchange SMTP initialisation failed");
      Initialised = 0;
      return;
    }
  }
  if (!service && !message) return;
  StatusWord = 0;
  Initialised = 1;
  if (IsRestoreDue()) {
    WriteTraceLine("Restoring errored messages to retry");
    RestoreErrMessages();
  }
}

// The connector stays for the next driver object.
CViaEXCHOL::~CViaEXCHOL() = default;

int CViaEXCHOL::IsInitialised() { return Initialised; }

int CViaEXCHOL::TestInstall() {
  WriteTraceLine("TestInstall");
  return 1;
}

std::string CViaEXCHOL::GetDriverName() {
  WriteTraceLine("GetDriverName");
  // The library has no strings of its own: the name is the service's.
  std::string name;
  try {
    if (!AfxLoadString(kDriverNameString, &name)) name.clear();
  } catch (...) {
    name.clear();
  }
  return name;
}

// PutTheMessage keeps every failure inside it, as the virtual entries must.
int CViaEXCHOL::PutMessage() { return PutTheMessage(Message) == 0 ? 1 : 0; }
