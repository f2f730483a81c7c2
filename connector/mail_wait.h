// A fourth interface a connector component may answer to QueryInterface:
// a wait for news of mail, which `mailgate poll --watch` asks for between
// two looks at the mailbox instead of sleeping, so that a mail delivered
// meanwhile is taken in at once rather than at the next interval. The
// driver never asks for it. A component without it answers E_NOINTERFACE
// and mailgate sleeps out its interval, as it always did.
//
// The interval stays the upper bound: a component that cannot be told of
// new mail, or whose way of being told broke, says so and mailgate sleeps
// out what is left of the interval, so nothing depends on a notification
// arriving.
#pragma once

#include <cstdint>

#include "platform/com.h"

// {85CE1616-01B5-46AA-B444-A937432053FF}
constexpr IID IID_IMailWait = {
    0x85CE1616, 0x01B5, 0x46AA, {0xB4, 0x44, 0xA9, 0x37, 0x43, 0x20, 0x53, 0xFF}};

// What ended a wait (*news of WaitForMail).
namespace connector {
constexpr int32_t kMailNews = 0;         // mail may have arrived: the next look shows it
constexpr int32_t kMailTimeUp = 1;       // the time passed without news
constexpr int32_t kMailStopped = 2;      // a stop request (platform/stop.h) ended it
constexpr int32_t kMailUnsupported = 3;  // this mailbox cannot tell of new mail; at once
constexpr int32_t kMailLost = 4;         // the way it is told broke; the caller sleeps instead
}  // namespace connector

class IMailWait : public IUnknown {
 public:
  // Waits at most `milliseconds` (0 or less: only what is known already)
  // for news of mail in the inbox, and ends within a second of a stop
  // request. *news gets one of the values above; what the component would
  // explain goes to standard error as its other calls' lines do.
  virtual HRESULT WaitForMail(int32_t milliseconds, int32_t* news) = 0;
};
