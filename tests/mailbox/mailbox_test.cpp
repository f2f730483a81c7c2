#include "tests/mailbox/mailbox_test.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/codepage.h"
#include "platform/files.h"

namespace mailbox_test {

const char kMailboxSection[] =
    "[Mailbox]\r\n"
    "Inbox=mailbox\\inbox\r\n"
    "Badmail=mailbox\\badmail\r\n"
    "OutputDirectory=mailbox\\received\r\n"
    "Outbox=mailbox\\outbox\r\n"
    "Address=Fax Gateway <fax@example.com>\r\n";

void MailboxTest::SetUp() {
  DriverTest::SetUp();
  if (HasFatalFailure()) return;
  platform::RegisterComponentLibrary(CLSID_ExchangeOnlineConnector, MAILBOX_CONNECTOR);
  for (const char* dir :
       {"mailbox/inbox/new", "mailbox/inbox/cur", "mailbox/inbox/tmp", "mailbox/received"}) {
    ASSERT_TRUE(platform::MakeDirectories(Path(dir))) << dir;
  }
  WriteMailboxSettings(kMailboxSection);
}

void MailboxTest::WriteMailboxSettings(const std::string& mailbox_lines) {
  WriteSettings("coversheet=Standard\r\nletterhead=Company\r\n\r\n" + mailbox_lines);
}

void MailboxTest::Deliver(const std::string& name, const std::string& content,
                          const std::string& folder) {
  WriteFile("mailbox/inbox/" + folder + "/" + name, content);
}

void MailboxTest::DeliverExamples() {
  for (const char* folder : {"new", "cur"}) {
    std::vector<std::string> names;
    ASSERT_TRUE(platform::ListDirectory(ExampleFile("inbox/") + folder, &names));
    for (const std::string& name : names) {
      Deliver(name, ReadBinary(ExampleFile("inbox/") + folder + "/" + name), folder);
    }
  }
}

void MailboxTest::DeliverFixture(const std::string& file) {
  const std::string content = ReadBinary(std::string(MAIL_FIXTURES) + "/" + file);
  ASSERT_FALSE(content.empty()) << file;
  Deliver(file, content);
}

std::unique_ptr<CMessage> MailboxTest::PollOne() {
  auto record = std::make_unique<CMessage>();
  int got = 0;
  {
    auto driver = MakeDriver(&service_, record.get());
    got = GetNextMessage(driver->get());
  }
  return got == 1 ? std::move(record) : nullptr;
}

std::vector<std::unique_ptr<CMessage>> MailboxTest::PollAll() {
  std::vector<std::unique_ptr<CMessage>> records;
  // A poll that meets a mail it cannot convert gives 0 and the next one goes
  // on, so the inbox, not the result, says when to stop.
  for (int i = 0; i < 50; ++i) {
    if (auto record = PollOne()) {
      records.push_back(std::move(record));
    } else if (Entries("mailbox/inbox/new").empty() && Entries("mailbox/inbox/cur").empty()) {
      break;
    }
  }
  return records;
}

std::vector<std::string> MailboxTest::Entries(const std::string& relative) const {
  std::vector<std::string> names;
  platform::ListDirectory(Path(relative), &names);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> MailboxTest::FilesBelow(const std::string& relative) const {
  std::vector<std::string> found;
  for (const std::string& name : Entries(relative)) {
    const std::string child = relative + "/" + name;
    if (platform::IsDirectory(Path(child))) {
      for (const std::string& below : FilesBelow(child)) found.push_back(name + "/" + below);
    } else {
      found.push_back(name);
    }
  }
  return found;
}

platform::ComPtr<IExchangeOnlineConnector> MailboxTest::NewConnector() {
  platform::ComPtr<IExchangeOnlineConnector> c;
  EXPECT_EQ(CoCreateInstance(CLSID_ExchangeOnlineConnector, nullptr, 7,
                             IID_IExchangeOnlineConnector, c.PutVoid()),
            S_OK);
  return c;
}

std::string ReadBinary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ExampleFile(const std::string& relative) {
  return std::string(EXAMPLES_DIR) + "/" + relative;
}

const std::vector<std::string>& ExampleSubjects() {
  static const std::vector<std::string> subjects = {
      "Delivery schedule for January",
      "Price list update",
      "Invoice 2026-0042 and signed delivery note",
      "Angebot für Größe XL – bitte prüfen",
      "Meeting on 12 January: agenda",
      "URGENT: revised delivery address",
  };
  return subjects;
}

std::string Ansi(const std::string& utf8) { return platform::Utf8ToAnsi(utf8); }
std::string Utf8(const std::string& ansi) { return platform::AnsiToUtf8(ansi); }

std::vector<RecordFile> FilesOf(const CMessage& m) {
  std::vector<RecordFile> files;
  for (const auto& item : m.Files) {
    RecordFile f;
    item->GetItem(&f.path, &f.name, nullptr, &f.size, &f.type, nullptr);
    files.push_back(f);
  }
  return files;
}

std::string BodyText(const CMessage& m) {
  const std::vector<RecordFile> files = FilesOf(m);
  if (files.empty()) return "(no files)";
  std::string text = ReadBinary(files.front().path);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

}  // namespace mailbox_test
