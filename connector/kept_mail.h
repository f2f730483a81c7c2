// A second interface a connector component may answer to QueryInterface:
// the mail it delivered to the driver and still keeps for a while, so that
// a fax record lost on its way to the fax server can be made again. The
// driver never asks for it; mailgate does, to list and put back kept mail.
// A component without it simply answers E_NOINTERFACE.
//
// Result codes are the connector's (connector/contract.h).
#pragma once

#include "platform/com.h"
#include "platform/oleauto.h"

// {168E72A5-BFFD-42B9-BB80-A38208002351}
constexpr IID IID_IKeptMail = {
    0x168E72A5, 0xBFFD, 0x42B9, {0xBB, 0x80, 0xA3, 0x82, 0x08, 0x00, 0x23, 0x51}};

class IKeptMail : public IUnknown {
 public:
  // *mail: the kept mail, oldest first, as the codec's EncodeKept makes it
  // (the caller destroys it); null with a result code other than 0 when the
  // store cannot be read.
  virtual HRESULT ListKept(SAFEARRAY** mail, int32_t* result) = 0;
  // Puts the kept mail `id` back among the waiting mail, under the
  // identifier it had there. *result 0 when it waits again, 4 when no kept
  // mail has that identifier, 8 when the move failed.
  virtual HRESULT PutBack(BSTR id, int32_t* result) = 0;
};
