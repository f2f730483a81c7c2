// Putting failed messages back for a retry, and the service's RTF setting.
#include "driver/driver.h"
#include "driver/log/trace_log.h"
#include "platform/profile.h"

std::string CViaEXCHOL::ServiceSettingsPath() const {
  return (Service ? Service->DataDirectory : std::string()) + "Driver.ini";
}

namespace {

int Restore(const CViaEXCHOL& driver) {
  WriteTraceLine("RestoreErrMessages");
  const std::string fax_in =
      platform::GetProfileString("Corvane", "PathFaxin", "", 260, driver.ServiceSettingsPath());
  if (fax_in.empty()) return 0;
  return ChangeExtension(fax_in, std::string(".") + "ERR", std::string(".") + "SIN");
}

}  // namespace

// Also reached through the service's virtual interface, so nothing may
// escape it.
int CViaEXCHOL::RestoreErrMessages() {
  try {
    return Restore(*this);
  } catch (...) {
    return 0;
  }
}

int CViaEXCHOL::Extension_Installed(std::string) {
  WriteTraceLine("Extension_Installed");
  // The answer comes from the one setting whatever extension is asked about.
  return platform::GetProfileInt("General", "RTF_Used", 0, ServiceSettingsPath()) != 0 ? 1 : 0;
}
