// A component registry file in a scratch directory that maps the connector's
// class to the scripted connector library, a script for that connector, and
// COM initialised on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "connector/connector_interface.h"
#include "platform/com.h"
#include "tests/platform/scratch.h"

namespace component_test {

inline const std::string kConnectorId = "{7410FA7D-0A41-36DE-9055-CA616AB81FF3}";

using Connector = platform::ComPtr<IExchangeOnlineConnector>;

class ComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    WriteRegistry(kConnectorId + " = " + SCRIPTED_CONNECTOR + "\n");
    WriteScript("{}");
  }
  void TearDown() override { CoUninitialize(); }

  void WriteRegistry(const std::string& text) { scratch::WriteFile(registry_, text); }
  void WriteScript(const std::string& json) { scratch::WriteFile(script_, json); }

  // Public for code that runs outside the test body (other threads, children).
 public:
  static HRESULT Create(Connector* out) {
    return CoCreateInstance(CLSID_ExchangeOnlineConnector, nullptr,
                            CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                            IID_IExchangeOnlineConnector, out->PutVoid());
  }

 protected:
  HRESULT CreateWith(const std::string& script, Connector* out) {
    WriteScript(script);
    return Create(out);
  }

  scratch::TempDir dir_;
  std::string registry_ = dir_ / "components.reg";
  std::string script_ = dir_ / "script.json";
  scratch::ScopedEnv registry_env_{"COMPONENT_REGISTRY", registry_.c_str()};
  scratch::ScopedEnv script_env_{"CONNECTOR_SCRIPT", script_.c_str()};
};

inline std::string HexStatus(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

}  // namespace component_test
