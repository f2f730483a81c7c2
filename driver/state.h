// The driver's process-wide state: one copy per loaded library, shared by
// every driver object.
//
// Every call reaches the driver on the service's one thread, so this state
// has no lock. Each member gets its initial value when the library loads and
// is destroyed when it unloads, after the unload has released the connector.
#pragma once

#include <cstdint>
#include <string>

#include "connector/connector_interface.h"
#include "platform/framework.h"

struct DriverState {
  // Trace log switch and path. Set by ConfigureTraceLog at each connector
  // start-up; turning tracing off keeps the old path.
  bool TraceEnabled = false;
  std::string TraceFilePath;

  // The connector, created by the first start-up that gets that far and
  // released only at unload. It may exist while Connected is 0, after a
  // connection check that failed.
  platform::ComPtr<IExchangeOnlineConnector> Connector;
  // 1 after the first successful connection check; never cleared.
  int Connected = 0;
  // When errored messages are next restored, in seconds (see IsRestoreDue).
  int64_t NextRestoreTime = 0;

  // Mailbox settings cached at each start-up attempt. coversheet and
  // letterhead are cut at their first blank.
  std::string alwaysDefCov;
  std::string alwaysDefLet;
  std::string coversheet;
  std::string letterhead;

  // The library's record as a framework extension module.
  AFX_EXTENSION_MODULE ExtensionModule;
};

extern DriverState g_driver;
