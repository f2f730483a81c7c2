// The mailbox connector's interface, declared once for the driver and for
// every connector component, so the two cannot drift apart.
//
// Components built elsewhere reach these methods by their place in the
// table, not by name: the five sit in slots 7 to 11, behind IUnknown (0 to
// 2) and IDispatch (3 to 6), and their order never changes. A component may
// fail a call without filling its out values, so callers preset them (a
// null array, a result code of 0) and trust only what they preset or got.
// Result codes are those of connector/contract.h.
#pragma once

#include "platform/com.h"
#include "platform/oleauto.h"

// {7410FA7D-0A41-36DE-9055-CA616AB81FF3}
constexpr CLSID CLSID_ExchangeOnlineConnector = {
    0x7410FA7D, 0x0A41, 0x36DE, {0x90, 0x55, 0xCA, 0x61, 0x6A, 0xB8, 0x1F, 0xF3}};
// {850161B4-415B-3EFA-B4AF-BD84D78F0535}
constexpr IID IID_IExchangeOnlineConnector = {
    0x850161B4, 0x415B, 0x3EFA, {0xB4, 0xAF, 0xBD, 0x84, 0xD7, 0x8F, 0x05, 0x35}};

class IExchangeOnlineConnector : public IDispatch {
 public:
  // Slot 7. *message: the inbound message array, which the caller destroys;
  // null when there is nothing to hand over.
  virtual HRESULT ReceiveMessage(SAFEARRAY** message) = 0;
  // Slot 8. message: 16 BSTR, bounds 0 to 15. *result 0: the mail was sent.
  virtual HRESULT SendMessage(SAFEARRAY* message, int32_t* result) = 0;
  // Slot 9.
  virtual HRESULT MoveToBadmail(BSTR id, int32_t* result) = 0;
  // Slot 10.
  virtual HRESULT DeleteMessage(BSTR id, int32_t* result) = 0;
  // Slot 11.
  virtual HRESULT TestConnection(int32_t* result) = 0;
};
