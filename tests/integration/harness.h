// What every driver integration test needs: a scratch service folder as the
// working directory, the driver library loaded with dlopen and driven through
// its exported entries, the scripted connector registered for the connector
// class, a clock the test moves, and readers for the logs and the journal.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "connector/contract.h"
#include "host/msgobj.h"
#include "hostkit/host_kit.h"

namespace testing_support {

using hostkit::DriverObject;

class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Loads (or reloads, for a fresh process-wide state) the driver library.
  void LoadDriver();
  void UnloadDriver();
  bool DriverLoaded() const { return driver_library_ != nullptr; }

  // A driver object through ordinal 101; null arguments are passed as given.
  std::unique_ptr<DriverObject> MakeDriver(CService* service, CMessage* message);
  // With the test's service and record.
  std::unique_ptr<DriverObject> MakeDriver() { return MakeDriver(&service_, &record_); }

  // Entries by ordinal.
  int GetNextMessage(CMovDriver* d) { return driver_library_->get_next_message(d); }
  int PutMessage(CMovDriver* d) { return driver_library_->put_message(d); }
  int IsInitialised(CMovDriver* d) { return driver_library_->is_initialised(d); }
  int Ordinal108(CMovDriver* d) { return driver_library_->ordinal108(d); }
  int TestInstall(CMovDriver* d) { return driver_library_->test_install(d); }
  std::string GetDriverName(CMovDriver* d) {
    std::string name;
    driver_library_->driver_name(d, &name);
    return name;
  }

  // Files relative to the scratch folder.
  std::string Path(const std::string& relative) const { return dir_ + "/" + relative; }
  void WriteFile(const std::string& relative, const std::string& content);
  std::string ReadFile(const std::string& relative) const;  // empty when missing
  bool Exists(const std::string& relative) const;

  // Writes `content` to Path(relative) (code-page text, so spelled in UTF-8
  // on disk) and lists it in `record` as its body
  // (at the head) or as an attachment (at the tail).
  void AddFileToRecord(CMessage& record, const std::string& relative, const std::string& content,
                       const std::string& name, bool body);

  // Data/DRIVER.INI; TraceLog=on unless the text sets it.
  void WriteSettings(const std::string& exchange_online_section_lines);
  // The service's Data/Driver.ini.
  void WriteServiceSettings(const std::string& text);
  // A Maildir inbox of `count` numbered mails for the mailbox connector
  // (Subject and Message-ID "<tag>-N"), and Data/DRIVER.INI pointing the
  // connector at it with the trace log off; `mailbox_lines` end its
  // [Mailbox] section.
  void WriteNumberedInbox(int count, const std::string& tag, const std::string& mailbox_lines = "");
  // Mail in that inbox that a gateway could still take, claimed mail included.
  int WaitingInInbox() const;
  // Writes the connector script (journal added when missing) and points
  // CONNECTOR_SCRIPT at it.
  void WriteScript(nlohmann::json script);

  // The texts of the trace log's lines (without stamp and line end).
  std::vector<std::string> TraceLines() const;
  // The error log's lines, whole, without CR LF.
  std::vector<std::string> ErrorLines() const;
  // The texts of the error log's lines behind the 38-character prefix.
  std::vector<std::string> ErrorTexts() const;
  std::vector<nlohmann::json> Journal() const;
  std::string JournalPath() const { return Path("journal.jsonl"); }

  // The fake clock, in seconds.
  int64_t now_ = 1700000000;

  std::string dir_;
  std::string old_cwd_;
  CService service_;
  CMessage record_;

 private:
  std::unique_ptr<hostkit::DriverLibrary> driver_library_;
};

// The six values of one file item, as GetItem gives them.
struct FileItemValues {
  std::string path, name, text;
  int32_t size = 0;
  FILETYPE type = FT_NONE;
  int flag = -1;
};
// Every file item of the record, in list order.
std::vector<FileItemValues> FileItems(const CMessage& record);

// A received mail for the scripted connector: 17 empty elements but for the
// status "0" and the identifier "id-1"; `set` replaces elements by position.
nlohmann::json MailArray(const std::map<connector::Inbound, nlohmann::json>& set = {});

// Splits text at CR LF (the logs' line end); a final empty piece is dropped.
std::vector<std::string> SplitCrLf(const std::string& text);

}  // namespace testing_support
