#include "driver/startup.h"

#include <climits>
#include <string>

#include "driver/log/trace_log.h"
#include "driver/state.h"
#include "platform/clock.h"
#include "platform/profile.h"

namespace {

constexpr int32_t kRestorePeriod = 300;
constexpr char kSettingsFile[] = ".\\DATA\\DRIVER.INI";

std::string CutAtBlank(std::string value) {
  const size_t blank = value.find(' ');
  if (blank != std::string::npos) value.resize(blank);
  return value;
}

std::string ReadSetting(const char* key) {
  return platform::GetProfileString("ExchangeOnline", key, "", 1000, kSettingsFile);
}

// Creates the component and asks it for the connector interface. The status
// of the first step that failed, or S_OK.
HRESULT CreateConnector() {
  platform::ComPtr<IUnknown> unknown;
  HRESULT hr = CoCreateInstance(CLSID_ExchangeOnlineConnector, nullptr,
                                CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                                IID_IUnknown, unknown.PutVoid());
  if (FAILED(hr)) return hr;
  // The class context includes a local server, which must be told to run.
  hr = OleRun(unknown.get());
  if (FAILED(hr)) return hr;
  platform::ComPtr<IExchangeOnlineConnector> connector;
  hr = unknown->QueryInterface(IID_IExchangeOnlineConnector, connector.PutVoid());
  if (FAILED(hr)) return hr;
  if (!connector) return E_NOINTERFACE;
  g_driver.Connector = std::move(connector);
  return S_OK;
}

// Kept in 64 bits: a 32-bit sum wraps into the past near 2038, and a timer
// held at the last 32-bit second would never fall due again.
int64_t RestoreTimeAfter(int64_t now) { return now + kRestorePeriod; }

bool IsRegistrationFailure(HRESULT hr) {
  return hr == REGDB_E_CLASSNOTREG || hr == REGDB_E_IIDNOTREG || hr == REGDB_E_KEYMISSING ||
         hr == REGDB_E_INVALIDVALUE;
}

}  // namespace

int StartConnector() {
  ConfigureTraceLog("$28eo32.log");
  WriteTraceLine("Initialising .NET DLL");
  if (g_driver.Connected == 1) return 0;

  // Counted per thread; uninitialised once, at unload.
  HRESULT status = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (SUCCEEDED(status)) status = S_OK;
  if (!g_driver.Connector) {
    WriteTraceLine("Creating interface pointer");
    status = CreateConnector();
  }
  // With a connector left from an earlier failed check, go straight to the
  // check, so the process connects once the mailbox is reachable again.

  int result = 0;
  if (FAILED(status) || !g_driver.Connector) {
    if (IsRegistrationFailure(status)) {
      WriteTraceLine(
          "Unable to connect to Exchange Online. Components not registered correctly. Please run "
          "the Corvane Configuration application and Test Connection.");
      result = -3;
    } else {
      WriteTraceLine(
          "Unable to connect to Exchange Onlien. Please run the Corvane Configuration "
          "application and Test Connection.");
      result = -1;
    }
  } else {
    WriteTraceLine("Checking connection");
    int32_t code = 0;
    g_driver.Connector->TestConnection(&code);  // only the code counts
    WriteTraceLine(
        "Connection check yielded return code (see below). Anything other than 0 is error.");
    WriteTraceLine(std::to_string(code));
    if (code == 0) g_driver.Connected = 1;
    result = code;
  }

  g_driver.NextRestoreTime = RestoreTimeAfter(platform::Now());

  g_driver.alwaysDefCov = ReadSetting("alwaysDefCov");
  g_driver.alwaysDefLet = ReadSetting("alwaysDefLet");
  g_driver.coversheet = CutAtBlank(ReadSetting("coversheet"));
  g_driver.letterhead = CutAtBlank(ReadSetting("letterhead"));
  return result;
}

int IsRestoreDue() {
  if (platform::Now() <= g_driver.NextRestoreTime) return 0;
  g_driver.NextRestoreTime = RestoreTimeAfter(platform::Now());
  return 1;
}
