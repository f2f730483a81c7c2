// mailgate check. Layout of this file:
//   - the driver library;
//   - the settings file, the driver's keys and the service's folders;
//   - the connector component, and its own check or its TestConnection.
#include "gateway/check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "connector/check_report.h"
#include "connector/codec.h"
#include "connector/connector_check.h"
#include "connector/connector_interface.h"
#include "connector/result_messages.h"
#include "platform/files.h"
#include "platform/library.h"

namespace gateway {
namespace {

using connector::CheckReport;

constexpr char kSettingsFile[] = "Data\\DRIVER.INI";

// The driver's own keys (section ExchangeOnline).
const std::vector<std::string>& DriverKeys() {
  static const std::vector<std::string> keys = {"TraceLog", "alwaysDefCov", "alwaysDefLet",
                                                "coversheet", "letterhead"};
  return keys;
}

std::string Status(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// ---- the driver library --------------------------------------------------

void CheckDriver(const std::string& path, CheckReport* report) {
  const std::string what = "driver " + path;
  std::string error;
  const platform::Library library = platform::Library::Open(path, &error);
  if (!library.IsOpen()) {
    report->Wrong(what,
                  "cannot be loaded (" + error + "); reinstall the package or give --driver PATH");
    return;
  }
  const bool whole = library.Symbol("Ordinal101", &error) && library.Symbol("Ordinal103", &error);
  if (whole) {
    report->Ok(what);
  } else {
    report->Wrong(what, "lacks the driver's entries; give the driver library with --driver PATH");
  }
}

// ---- the settings file, the driver's keys, the service's folders --------

// The settings file, and the keys of the driver's own section in it.
void CheckSettingsFile(CheckReport* report) {
  const std::string path = platform::AbsolutePath(kSettingsFile);
  std::string text;
  platform::File file =
      platform::File::Open(path, platform::File::Mode::kRead, platform::File::Share::kShared);
  if (!file.IsOpen() || !file.ReadToEnd(&text)) {
    report->Wrong("settings file " + path, "cannot be read (" + platform::ErrorText(errno) +
                                               "); copy the example settings there "
                                               "(/usr/share/doc/mailgate/examples/DRIVER.INI)");
    return;
  }
  report->Ok("settings file " + path);
  const int unknown = connector::CheckSectionKeys(text, "ExchangeOnline", DriverKeys(), report);
  if (unknown == 0) report->Ok("settings keys [ExchangeOnline]");
}

// The data folder must be there; mailgate makes the store when it is missing.
void CheckServiceFolders(const CheckSetup& setup, CheckReport* report) {
  const std::string data = setup.data_dir.substr(0, setup.data_dir.size() - 1);
  connector::CheckFolder("folder Data " + data, data, {false, true}, report);
  const std::string store = setup.store.substr(0, setup.store.size() - 1);
  connector::CheckFolder("folder store " + store, store, {false, false}, report);
}

// ---- the connector component ---------------------------------------------

// The registry file the component system reads (platform/com.h).
std::string Registry() {
  const char* named = std::getenv("COMPONENT_REGISTRY");
  return named && *named ? named : "/etc/mailgate/components.reg";
}

// The component's own lines; false when it has no check of its own.
bool ComponentCheck(IExchangeOnlineConnector* component, CheckReport* report) {
  platform::ComPtr<IConnectorCheck> check;
  if (FAILED(component->QueryInterface(IID_IConnectorCheck, check.PutVoid())) || !check) {
    return false;
  }
  platform::SafeArray texts, failed;
  std::vector<connector::CheckLine> lines;
  const HRESULT hr = check->CheckSetUp(texts.Put(), failed.Put());
  if (FAILED(hr) || !connector::DecodeCheckLines(texts.get(), failed.get(), &lines)) {
    report->Wrong("connector check", "the component's check failed (" + Status(hr) +
                                         "); see the connector's lines on standard error");
    return true;
  }
  for (connector::CheckLine& line : lines) report->Add(std::move(line));
  return true;
}

// A component without a check of its own is tried as the driver tries it.
void TestConnectionLine(IExchangeOnlineConnector* component, CheckReport* report) {
  const char* what = "connector TestConnection";
  int32_t result = -1;
  const HRESULT hr = component->TestConnection(&result);
  if (FAILED(hr)) {
    report->Wrong(what, "the call failed (" + Status(hr) + "); see the connector's lines above");
  } else if (result != connector::kOk) {
    const std::optional<std::string> meaning = connector::MessageForResult(result);
    report->Wrong(what, "result " + std::to_string(result) + (meaning ? ": " + *meaning : ""));
  } else {
    report->Ok(what);
  }
}

void CheckConnector(const std::string& library, CheckReport* report) {
  const std::string what = "connector component";
  if (!library.empty()) platform::RegisterComponentLibrary(CLSID_ExchangeOnlineConnector, library);
  CoInitializeEx(nullptr, 0);
  {
    platform::ComPtr<IExchangeOnlineConnector> component;
    const HRESULT made =
        CoCreateInstance(CLSID_ExchangeOnlineConnector, nullptr, CLSCTX_INPROC_SERVER,
                         IID_IExchangeOnlineConnector, component.PutVoid());
    if (FAILED(made) || !component) {
      const std::string why = platform::LastComponentError();
      report->Wrong(what, "cannot be created (" + Status(made) + (why.empty() ? "" : ", " + why) +
                              "); name the connector's library in the component registry (" +
                              Registry() + ") or give --connector PATH");
    } else {
      report->Ok(what);
      if (!ComponentCheck(component.get(), report)) TestConnectionLine(component.get(), report);
    }
  }
  CoUninitialize();
}

}  // namespace

int RunCheck(const CheckSetup& setup) {
  CheckReport report;
  report.OnLine([](const connector::CheckLine& line) {
    std::printf("%s\n", line.text.c_str());
    std::fflush(stdout);
  });
  CheckDriver(setup.driver, &report);
  CheckSettingsFile(&report);
  CheckServiceFolders(setup, &report);
  CheckConnector(setup.connector, &report);
  return report.failures() == 0 ? 0 : 3;
}

}  // namespace gateway
