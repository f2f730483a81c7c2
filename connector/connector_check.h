// A third interface a connector component may answer to QueryInterface: its
// own check of its set-up, for `mailgate check`, which runs its own checks
// (the driver library, the settings file, the driver's keys, the folders
// of the service) and then asks the component for the rest, since only the
// component knows its settings, its folders and its servers. The driver
// never asks for it. A component without it answers E_NOINTERFACE and
// mailgate falls back to its TestConnection.
//
// The check changes nothing: it looks at folders and files, logs in and
// reads, and where the component would make something (a badmail folder on
// its server) it says so in an ok line instead of making it. Secrets are
// read to prove they work and never put in a line.
#pragma once

#include "platform/com.h"
#include "platform/oleauto.h"

// {F728BD8B-290F-4A4F-A414-70E0846D3AFB}
constexpr IID IID_IConnectorCheck = {
    0xF728BD8B, 0x290F, 0x4A4F, {0xA4, 0x14, 0x70, 0xE0, 0x84, 0x6D, 0x3A, 0xFB}};

class IConnectorCheck : public IUnknown {
 public:
  // Runs the checks. *lines: a vector of BSTR from index 0, one line each,
  // "WHAT: ok" (perhaps followed by "; " and a note) or "WHAT: what is
  // wrong; how to put it right", in the order they were made. *failed: a
  // vector of VT_I4 with the same bounds, 1 where that line names a problem,
  // else 0. The caller destroys both (the codec's EncodeCheckLines makes
  // them). Both null when the check could not run.
  virtual HRESULT CheckSetUp(SAFEARRAY** lines, SAFEARRAY** failed) = 0;
};
