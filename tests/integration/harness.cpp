#include "tests/integration/harness.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "connector/connector_interface.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "tests/support/temp_dir.h"

namespace testing_support {
void DriverTest::SetUp() {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  old_cwd_ = cwd;
  dir_ = MakeTempDir("drivertest");
  ASSERT_FALSE(dir_.empty());
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  ::mkdir(Path("Data").c_str(), 0755);
  ::mkdir(Path("Data/store").c_str(), 0755);
  ::mkdir(Path("in").c_str(), 0755);
  hostkit::SetUpService(hostkit::PathsUnder(dir_), &service_);
  platform::SetClock([this] { return now_; });
  platform::RegisterComponentLibrary(CLSID_ExchangeOnlineConnector, SCRIPTED_CONNECTOR);
  WriteSettings("");
  WriteScript(nlohmann::json::object());
  LoadDriver();
}

void DriverTest::TearDown() {
  UnloadDriver();
  platform::SetClock({});
  if (!old_cwd_.empty()) (void)chdir(old_cwd_.c_str());
  if (!dir_.empty() && !HasFailure()) RemoveTree(dir_);
}

void DriverTest::LoadDriver() {
  UnloadDriver();
  std::string error;
  driver_library_ = hostkit::DriverLibrary::Load(DRIVER_LIBRARY, &error);
  ASSERT_NE(driver_library_, nullptr) << error;
}

void DriverTest::UnloadDriver() { driver_library_.reset(); }

std::unique_ptr<DriverObject> DriverTest::MakeDriver(CService* service, CMessage* message) {
  return std::make_unique<DriverObject>(*driver_library_, service, message);
}

void DriverTest::WriteFile(const std::string& relative, const std::string& content) {
  std::ofstream out(Path(relative), std::ios::binary | std::ios::trunc);
  out << content;
}

std::string DriverTest::ReadFile(const std::string& relative) const {
  std::ifstream in(Path(relative), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool DriverTest::Exists(const std::string& relative) const {
  struct stat st;
  return ::lstat(Path(relative).c_str(), &st) == 0;
}

void DriverTest::AddFileToRecord(CMessage& record, const std::string& relative,
                                 const std::string& content, const std::string& name, bool body) {
  // The record holds code-page text; the disk spells the name in UTF-8.
  WriteFile(platform::AnsiToUtf8(relative), content);
  auto* item = new CFileItem();
  item->PutItem(Path(relative), name, "", static_cast<int32_t>(content.size()), FT_TEXT, 0);
  if (body) {
    record.AddBodyFile(item);
  } else {
    record.AddFile(item);
  }
}

std::vector<FileItemValues> FileItems(const CMessage& record) {
  std::vector<FileItemValues> items;
  for (const auto& f : record.Files) {
    FileItemValues i;
    f->GetItem(&i.path, &i.name, &i.text, &i.size, &i.type, &i.flag);
    items.push_back(i);
  }
  return items;
}

nlohmann::json MailArray(const std::map<connector::Inbound, nlohmann::json>& set) {
  using connector::Inbound;
  nlohmann::json a = nlohmann::json::array();
  for (int i = 0; i < connector::kInboundSize; ++i) a.push_back("");
  a[Index(Inbound::kStatus)] = "0";
  a[Index(Inbound::kMessageId)] = "id-1";
  for (const auto& [position, v] : set) a[Index(position)] = v;
  return a;
}

void DriverTest::WriteSettings(const std::string& lines) {
  std::string text = "[ExchangeOnline]\r\n";
  if (lines.find("TraceLog") == std::string::npos) text += "TraceLog=on\r\n";
  text += lines;
  WriteFile("Data/DRIVER.INI", text);
}

void DriverTest::WriteServiceSettings(const std::string& text) {
  WriteFile("Data/Driver.ini", text);
}

void DriverTest::WriteNumberedInbox(int count, const std::string& tag,
                                    const std::string& mailbox_lines) {
  WriteFile("Data/DRIVER.INI",
            "[ExchangeOnline]\r\nTraceLog=off\r\n\r\n[Mailbox]\r\nInbox=inbox\r\n"
            "Badmail=badmail\r\nOutputDirectory=received\r\nOutbox=outbox\r\n"
            "Address=fax@example.com\r\n" +
                mailbox_lines);
  for (const char* d : {"inbox/new", "inbox/cur", "inbox/tmp", "received"}) {
    ASSERT_TRUE(platform::MakeDirectories(Path(d)));
  }
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i), subject = tag + "-" + n;
    WriteFile("inbox/new/" + std::to_string(1767261600 + i) + ".M" + n + "P1." + tag,
              "From: Jane <jane@example.com>\r\nTo: 555" + n +
                  "@fax.example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
                  "@example.com>\r\n\r\nPlease fax this.\r\n");
  }
}

int DriverTest::WaitingInInbox() const {
  int n = 0;
  for (const char* d : {"inbox/new", "inbox/cur", "inbox/claimed"}) {
    std::vector<std::string> names;
    if (platform::ListDirectory(Path(d), &names)) n += static_cast<int>(names.size());
  }
  return n;
}

void DriverTest::WriteScript(nlohmann::json script) {
  if (!script.contains("journal")) script["journal"] = JournalPath();
  WriteFile("script.json", script.dump());
  setenv("CONNECTOR_SCRIPT", Path("script.json").c_str(), 1);
}

std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

std::vector<std::string> DriverTest::TraceLines() const {
  std::vector<std::string> texts;
  for (const std::string& line : SplitCrLf(ReadFile("Data/$28eo32.log"))) {
    // "YY-MM-DD hh:mm:ss - " is 20 characters.
    texts.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return texts;
}

std::vector<std::string> DriverTest::ErrorLines() const {
  return SplitCrLf(ReadFile("Data/error.log"));
}

std::vector<std::string> DriverTest::ErrorTexts() const {
  std::vector<std::string> texts;
  for (const std::string& line : ErrorLines())
    texts.push_back(line.size() >= 38 ? line.substr(38) : line);
  return texts;
}

std::vector<nlohmann::json> DriverTest::Journal() const {
  std::vector<nlohmann::json> lines;
  std::istringstream in(ReadFile("journal.jsonl"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

}  // namespace testing_support
