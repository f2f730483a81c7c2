// The driver's process-wide state: one copy per loaded library, shared by
// every driver object.
//
// The service calls a driver only from its one polling thread, so a lock
// here would guard nothing. The state lives as long as the library: the
// connector it holds costs a login to make, and driver objects come and go
// at every poll.
#pragma once

#include <cstdint>
#include <string>

#include "connector/connector_interface.h"
#include "platform/framework.h"

struct DriverState {
  // Trace log switch and path, taken from the settings at each connector
  // start-up. Turning tracing off keeps the old path, so turning it on again
  // without naming a file goes on writing where it wrote before.
  bool TraceEnabled = false;
  std::string TraceFilePath;

  // The connector is kept from the first start-up that makes it until the
  // library unloads: making one again for every driver object would log in
  // to the mailbox at every poll. It may exist while Connected is 0, when
  // its connection check failed; the next start-up checks again.
  platform::ComPtr<IExchangeOnlineConnector> Connector;
  // Once the mailbox answered, later driver objects skip the start-up: a
  // connection lost afterwards shows as a failed call, which the poll and
  // the delivery report by themselves.
  int Connected = 0;
  // When errored messages are next restored, in seconds (see IsRestoreDue).
  int64_t NextRestoreTime = 0;

  // The form settings, kept from the start-up that connected so a poll
  // needs no settings file; a failed start-up reads them again with the
  // next attempt. The cover sheet and letterhead names end at their first
  // blank, so a note written after a name on the same line does not become
  // part of it.
  std::string alwaysDefCov;
  std::string alwaysDefLet;
  std::string coversheet;
  std::string letterhead;

  // The library's record as a framework extension module.
  AFX_EXTENSION_MODULE ExtensionModule;
};

extern DriverState g_driver;
