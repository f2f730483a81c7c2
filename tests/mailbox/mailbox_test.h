// What the mailbox connector's tests share: the driver harness's scratch
// service folder with an inbox, a badmail folder, an output directory and an
// outbox, the mailbox connector registered for the connector class, and
// helpers to deliver mail, poll every message and look at what came out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/connector_interface.h"
#include "host/msgobj.h"
#include "tests/integration/harness.h"

namespace mailbox_test {

// The settings the tests start from, as "[Mailbox]" section lines (CR LF).
extern const char kMailboxSection[];

class MailboxTest : public testing_support::DriverTest {
 protected:
  void SetUp() override;

  // Data/DRIVER.INI: the driver's section with default letterhead and cover
  // sheet, then `mailbox_lines` (kMailboxSection unless given).
  void WriteMailboxSettings(const std::string& mailbox_lines);

  // A mail file in the inbox's new/ (or cur/).
  void Deliver(const std::string& name, const std::string& content,
               const std::string& folder = "new");
  // The example mailbox (examples/mailbox/inbox) copied into the inbox.
  void DeliverExamples();
  // A file of tests/mailbox/mail delivered under its own name.
  void DeliverFixture(const std::string& file);

  // Polls until a poll finds the inbox empty; every record that a poll
  // converted, in order.
  std::vector<std::unique_ptr<CMessage>> PollAll();
  // One poll: the record when GetNextMessage gave 1, else null.
  std::unique_ptr<CMessage> PollOne();

  // The names in a folder below the scratch folder, sorted; empty when missing.
  std::vector<std::string> Entries(const std::string& relative) const;
  // Every file below a folder, as paths relative to it, sorted.
  std::vector<std::string> FilesBelow(const std::string& relative) const;

  // A connector object made through the component registry, as the driver
  // makes it.
  platform::ComPtr<IExchangeOnlineConnector> NewConnector();
};

// Reads a whole file by its absolute path; empty when missing.
std::string ReadBinary(const std::string& path);
// A file of the example mailbox's folder (examples/mailbox/RELATIVE).
std::string ExampleFile(const std::string& relative);
// The subjects of the example mailbox's good mail, oldest first: the
// records a poll of it must give, by whatever store it is reached.
const std::vector<std::string>& ExampleSubjects();
// UTF-8 to the record's ANSI text, and back.
std::string Ansi(const std::string& utf8);
std::string Utf8(const std::string& ansi);

struct RecordFile {
  std::string path, name;
  int32_t size = 0;
  FILETYPE type = FT_NONE;
};
std::vector<RecordFile> FilesOf(const CMessage& m);
// The text of the record's first file (the body), with CR LF made LF.
std::string BodyText(const CMessage& m);

}  // namespace mailbox_test
