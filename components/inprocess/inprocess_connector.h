// A connector that lives inside the program that uses it: the program queues
// the arrays ReceiveMessage hands over, sets the result codes, and reads back
// what the driver asked for. Fuzzers, benchmarks and tests of bad input use it
// where the scripted connector's JSON cannot express the input (arrays of
// another shape, megabytes of text).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "connector/codec.h"
#include "platform/oleauto.h"

namespace inprocess {

struct Mailbox {
  // Answers of ReceiveMessage, in order; a null entry hands over no array.
  // Once empty, no array. The mailbox owns what is queued until it is handed
  // over.
  std::deque<platform::SafeArray> queue;
  int32_t test_result = 0, send_result = 0, delete_result = 0, badmail_result = 0;
  HRESULT send_hresult = S_OK;

  // What the driver asked for.
  int receives = 0, tests = 0;
  std::vector<std::u16string> deleted, badmailed;
  std::vector<connector::OutboundMail> sent;  // an array of another shape reads empty

  // Frees what is still queued and forgets the calls.
  void Reset();
};

// The one mailbox behind every connector object of this process.
Mailbox& TheMailbox();

// Serves the connector class from this process, ahead of any library.
void Register();

// A vector of BSTR with lower bound 0 made from UTF-8 texts, for arrays of
// any length.
platform::SafeArray MakeArray(const std::vector<std::string>& utf8_items);

// The inbound array of `mail`; null when it cannot be built.
platform::SafeArray MakeMail(const connector::InboundMail& mail);

}  // namespace inprocess
