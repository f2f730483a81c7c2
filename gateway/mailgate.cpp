// mailgate: the host program. It plays the gateway service: loads the driver
// library, creates driver objects through its exported entries with a
// service and a message record, and calls their operations.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "connector/codec.h"
#include "connector/connector_interface.h"
#include "connector/kept_mail.h"
#include "connector/result_messages.h"
#include "driver/exports.h"
#include "gateway/check.h"
#include "gateway/commands.h"
#include "gateway/connector_tap.h"
#include "gateway/install_layout.h"
#include "gateway/record_json.h"
#include "gateway/record_text.h"
#include "gateway/spool.h"
#include "gateway/watch.h"
#include "hostkit/host_kit.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/msgbox.h"
#include "platform/stop.h"

namespace {

constexpr char kVersion[] = "mailgate 1.0";
volatile std::sig_atomic_t g_stop = 0;
// Also tells the connector's network waits, which then end within a moment.
void OnSignal(int signal) {
  g_stop = signal;
  platform::RequestStop();
}

// A usage or set-up error: one line on standard error, exit 2.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "mailgate: %s\n", message.c_str());
  std::exit(2);
}

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  const std::string cwd = platform::CurrentDirectory();
  if (cwd.empty()) return path;
  return platform::AnsiToUtf8(cwd) + "/" + path;  // the command line's own spelling
}

using hostkit::DriverLibrary;

// One driver object for one call, as the service makes them.
class DriverObject : public hostkit::DriverObject {
 public:
  DriverObject(DriverLibrary& lib, CService* service, CMessage* message)
      : hostkit::DriverObject(lib, service, message) {
    if (!get()) Fail("the driver could not construct a driver object");
  }
};

// The error log's last line, for telling why a start-up failed.
std::string LastErrorLine(const std::string& error_log) {
  platform::File f =
      platform::File::Open(error_log, platform::File::Mode::kRead, platform::File::Share::kShared);
  std::string text;
  if (!f.IsOpen() || !f.ReadToEnd(&text)) return "(the error log cannot be read)";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) return "(the error log is empty)";
  const size_t cut = text.find_last_of("\r\n");
  return platform::AnsiToUtf8(cut == std::string::npos ? text : text.substr(cut + 1));
}

// Whether the driver object started its connector; when not, one line on
// standard error says so, ending with the error log's last line.
bool Started(DriverLibrary& lib, DriverObject& driver, const CService& service) {
  if (lib.is_initialised(driver.get())) return true;
  std::fprintf(stderr, "mailgate: the connector could not be started; the error log says: %s\n",
               LastErrorLine(service.ErrorLogPath).c_str());
  return false;
}
constexpr int kNotStarted = 3;

// A receive status that says the connector could not read its mailbox at
// all, rather than a mail, no mail waiting, or a corrupt mail.
bool IsOutage(int32_t status) {
  return status != connector::kOk && status != connector::kCorruptMessage &&
         status != connector::kNoMail && status != connector::kNoMailToo;
}

// One line on standard error for an outage that begins: a connector that
// could not be started, or a poll that could not read the mailbox.
void TellOutage(bool started, int32_t code, const CService& service) {
  if (!started) {
    std::fprintf(stderr, "mailgate: the connector could not be started; the error log says: %s\n",
                 LastErrorLine(service.ErrorLogPath).c_str());
    return;
  }
  std::fprintf(stderr, "mailgate: polling failed (result %d); the error log says: %s\n",
               static_cast<int>(code), LastErrorLine(service.ErrorLogPath).c_str());
}

using gateway::CommandLine;

void PrintJson(const nlohmann::ordered_json& j) {
  std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

int CommandInfo(DriverLibrary& lib, CService* service) {
  CMessage record;
  DriverObject driver(lib, service, &record);
  std::string name;
  lib.driver_name(driver.get(), &name);
  nlohmann::ordered_json j;
  j["name"] = platform::AnsiToUtf8(name);
  j["test_install"] = lib.test_install(driver.get());
  j["initialised"] = lib.is_initialised(driver.get());
  PrintJson(j);
  return 0;
}

int CommandPoll(DriverLibrary& lib, CService* service, const CommandLine& line) {
  const int max = line.Has("--max") ? std::atoi(line.Value("--max").c_str()) : -1;
  const int watch = line.Has("--watch") ? std::atoi(line.Value("--watch").c_str()) : -1;
  const bool text = line.Value("--format") == "text";
  const std::string spool = platform::Utf8ToAnsi(line.Value("--spool"));  // for the file layer
  std::string error;
  if (!spool.empty() && !gateway::OpenSpool(spool, &error)) Fail(error);
  // What a poll did beyond its answer: the mail it deleted (each spooled
  // record names it), a mail moved to badmail, a mailbox lost.
  gateway::InstallConnectorTap();
  if (watch >= 0) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
  }
  // A service's journal: what came in and what failed, on standard error.
  std::unique_ptr<gateway::WatchJournal> journal;
  if (watch >= 0) journal = std::make_unique<gateway::WatchJournal>(service->ErrorLogPath);
  // The outage under way, by its code: told when it begins (or its code
  // changes) and when it ends, not at every poll between.
  bool down = false;
  int32_t down_code = 0;
  int printed = 0;
  while (!g_stop && (max < 0 || printed < max)) {
    CMessage record;
    int got = 0;
    bool started = false;
    gateway::TapNotes notes;
    {
      gateway::TakeTapNotes();
      DriverObject driver(lib, service, &record);
      started = lib.is_initialised(driver.get());
      if (started) {
        gateway::TakeTapNotes();  // a start-up's own calls are no part of the poll
        got = lib.get_next_message(driver.get());
      }
      notes = gateway::TakeTapNotes();
    }
    const bool lost = !started || (notes.receive_status && IsOutage(*notes.receive_status));
    const int32_t lost_code = !started ? notes.test_result.value_or(connector::kUnknownError)
                                       : notes.receive_status.value_or(connector::kOk);
    if (lost) {
      // Told in one line ending with the error log's last; the journal
      // repeats none of the lines the polls of an outage write.
      if (!journal || !down || down_code != lost_code) TellOutage(started, lost_code, *service);
      if (!journal) return kNotStarted;
      down = true;
      down_code = lost_code;
      journal->MarkRead();
    } else if (journal) {
      if (down) {
        std::fprintf(stderr, "mailgate: polling works again\n");
        down = false;
      }
      if (got == 1) journal->TookIn(record);
      journal->Failures();
    }
    if (got == 1) {
      // The mail is gone from the inbox: its record is on the disk before
      // anything else happens. When it cannot be, the record is still
      // printed below and polling stops.
      std::string path;
      const bool spooled =
          spool.empty() || gateway::SpoolMessage(spool, record, notes.deleted, &path, &error);
      if (!spooled) std::fprintf(stderr, "mailgate: record not spooled: %s\n", error.c_str());
      if (text) {
        std::cout << gateway::RecordToText(record) << std::flush;
      } else {
        PrintJson(gateway::RecordToJson(record));
      }
      ++printed;
      if (!spooled) return 1;
      continue;
    }
    // The mail behind a broken one waits: ask again at once.
    if (notes.moved_to_badmail && !lost) continue;
    if (watch < 0) break;
    // Sleep in small steps so a signal ends the wait promptly.
    for (int t = 0; t < watch * 10 && !g_stop; ++t) usleep(100 * 1000);
  }
  if (journal && g_stop) journal->Stopping(g_stop);
  return 0;
}

int CommandSend(DriverLibrary& lib, CService* service, const CommandLine& line) {
  const std::string& file = line.arguments[0];
  std::stringstream buffer;
  if (file == "-") {
    buffer << std::cin.rdbuf();
  } else {
    platform::File in =
        platform::File::Open(file, platform::File::Mode::kRead, platform::File::Share::kShared);
    std::string text;
    if (!in.IsOpen() || !in.ReadToEnd(&text)) {
      Fail("cannot read record " + file + ": " + platform::ErrorText(errno));
    }
    buffer << text;
  }
  nlohmann::json j = nlohmann::json::parse(buffer.str(), nullptr, false);
  if (j.is_discarded()) Fail("record " + file + " is not valid JSON");
  CMessage record;
  std::string error;
  if (!gateway::RecordFromJson(j, &record, &error)) Fail("record " + file + ": " + error);
  int result = 0;
  {
    DriverObject driver(lib, service, &record);
    if (!Started(lib, driver, *service)) return kNotStarted;
    result = lib.put_message(driver.get());
  }
  PrintJson({{"result", result}});
  return result == 1 ? 0 : 1;
}

int CommandRestore(DriverLibrary& lib, CService* service) {
  DriverObject driver(lib, service, nullptr);
  const int result = driver.get()->RestoreErrMessages();  // through the virtual interface
  PrintJson({{"result", result}});
  return 0;
}

// The connector's kept-mail interface, for `processed` and `put-back`;
// exit 2 when the component cannot be made or keeps no mail it can tell.
platform::ComPtr<IKeptMail> KeptMailOfConnector() {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  platform::ComPtr<IUnknown> component;
  const HRESULT hr = CoCreateInstance(CLSID_ExchangeOnlineConnector, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IUnknown, component.PutVoid());
  if (FAILED(hr) || !component) {
    const std::string why = platform::LastComponentError();
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", static_cast<unsigned>(hr));
    Fail(std::string("the connector component cannot be created (") + status + ")" +
         (why.empty() ? "" : ": " + why));
  }
  platform::ComPtr<IKeptMail> kept;
  if (FAILED(component->QueryInterface(IID_IKeptMail, kept.PutVoid())) || !kept) {
    Fail("this connector keeps no delivered mail that mailgate could list or put back");
  }
  return kept;
}

// One line on standard error for a store the connector could not read.
int StoreFailed(const char* what, int32_t result) {
  const std::optional<std::string> text = connector::MessageForResult(result);
  std::fprintf(stderr, "mailgate: the connector could not %s (result %d%s%s)\n", what,
               static_cast<int>(result), text ? ": " : "", text ? text->c_str() : "");
  return 3;
}

// The kept mail, oldest first, without the mail a record of `spool` names
// (when a spool is given). False, told on standard error, when the
// connector could not list it.
bool UnrecordedKeptMail(IKeptMail* kept, const std::string& spool,
                        std::vector<connector::KeptMail>* mail, int* status) {
  std::set<std::string> recorded;
  std::string error;
  if (!spool.empty() && !gateway::SpooledMailIds(spool, &recorded, &error)) Fail(error);
  platform::SafeArray array;
  int32_t result = connector::kUnknownError;
  const HRESULT hr = kept->ListKept(array.Put(), &result);
  if (FAILED(hr) || result != connector::kOk || !connector::DecodeKept(array.get(), mail)) {
    *status =
        StoreFailed("list the mail it keeps",
                    FAILED(hr) || result == connector::kOk ? connector::kUnknownError : result);
    return false;
  }
  mail->erase(std::remove_if(mail->begin(), mail->end(),
                             [&](const connector::KeptMail& m) {
                               return recorded.count(platform::WideToUtf8(m.id)) > 0;
                             }),
              mail->end());
  return true;
}

int CommandProcessed(const CommandLine& line) {
  const std::string spool = platform::Utf8ToAnsi(line.Value("--spool"));
  const platform::ComPtr<IKeptMail> kept = KeptMailOfConnector();
  std::vector<connector::KeptMail> mail;
  int status = 0;
  if (!UnrecordedKeptMail(kept.get(), spool, &mail, &status)) return status;
  for (const connector::KeptMail& m : mail) {
    nlohmann::ordered_json j;
    j["id"] = platform::WideToUtf8(m.id);
    j["kept_at"] = m.kept_at;
    PrintJson(j);
  }
  return 0;
}

int CommandPutBack(const CommandLine& line) {
  std::vector<std::string> ids = line.arguments;
  const std::string spool = platform::Utf8ToAnsi(line.Value("--spool"));
  if (spool.empty() == ids.empty()) {
    Fail("put-back takes either --spool DIR or the identifiers of kept mails");
  }
  for (const std::string& id : ids) {
    if (!id.empty() && id[0] == '-') Fail("put-back: unknown option " + id);
  }
  const platform::ComPtr<IKeptMail> kept = KeptMailOfConnector();
  if (!spool.empty()) {
    std::vector<connector::KeptMail> mail;
    int status = 0;
    if (!UnrecordedKeptMail(kept.get(), spool, &mail, &status)) return status;
    for (const connector::KeptMail& m : mail) ids.push_back(platform::WideToUtf8(m.id));
  }
  int failed = 0;
  for (const std::string& id : ids) {
    const platform::Bstr wide = platform::Bstr::FromUtf16(platform::Utf8ToWide(id));
    int32_t result = connector::kUnknownError;
    if (FAILED(kept->PutBack(wide.get(), &result))) result = connector::kUnknownError;
    PrintJson({{"id", id}, {"result", result}});
    failed += result != connector::kOk;
  }
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  std::string error;
  if (!gateway::ParseCommandLine(argc, argv, &line, &error)) Fail(error);
  if (line.help) {
    std::fputs(gateway::Usage().c_str(), stdout);
    return 0;
  }
  if (line.version) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  const gateway::CommandId command = line.command->id;

  // Paths given relative to where mailgate was started stay so after the
  // move into the working directory.
  const std::string driver = line.Option("--driver");
  const std::string driver_path =
      driver.empty() ? gateway::DefaultDriverPath() : AbsolutePath(driver);
  gateway::UseInstalledRegistry();
  for (const char* name : {"--connector", "--data-dir", "--store", "--error-log"}) {
    if (line.options.count(name)) line.options[name] = AbsolutePath(line.options[name]);
  }
  if (line.values.count("--spool")) line.values["--spool"] = AbsolutePath(line.values["--spool"]);
  if (command == gateway::CommandId::kSend && line.arguments[0] != "-") {
    line.arguments[0] = AbsolutePath(line.arguments[0]);
  }
  const std::string workdir = line.Option("--workdir");
  if (!workdir.empty() && !platform::ChangeDirectory(platform::Utf8ToAnsi(workdir))) {
    Fail("cannot enter working directory " + workdir + ": " + platform::ErrorText(errno));
  }
  // The service's paths are code-page text, as the driver and the file
  // layer take them; the command line and the disk speak UTF-8.
  const std::string cwd = platform::CurrentDirectory();
  if (cwd.empty()) Fail("cannot tell the working directory: " + platform::ErrorText(errno));
  const std::string data_option = line.Option("--data-dir");
  const std::string store_option = line.Option("--store");
  const std::string log_option = line.Option("--error-log");
  const std::string data_dir =
      WithSlash(data_option.empty() ? cwd + "/Data" : platform::Utf8ToAnsi(data_option));
  const std::string store =
      WithSlash(store_option.empty() ? data_dir + "store" : platform::Utf8ToAnsi(store_option));
  const std::string error_log =
      log_option.empty() ? data_dir + "error.log" : platform::Utf8ToAnsi(log_option);
  const std::string connector = line.Option("--connector");
  if (command == gateway::CommandId::kCheck) {
    return gateway::RunCheck({driver_path, connector, data_dir, store});
  }
  if (!connector.empty()) {
    if (FAILED(platform::LoadComponentLibrary(connector))) Fail(platform::LastComponentError());
    platform::RegisterComponentLibrary(CLSID_ExchangeOnlineConnector, connector);
  }
  // The connector's own store: no driver, no message store.
  if (command == gateway::CommandId::kProcessed) return CommandProcessed(line);
  if (command == gateway::CommandId::kPutBack) return CommandPutBack(line);

  if (!platform::MakeDirectories(store)) {
    Fail("cannot create message store " + platform::AnsiToUtf8(store) + ": " +
         platform::ErrorText(errno));
  }

  CService service;
  hostkit::SetUpService({data_dir, store, error_log}, &service);

  platform::SetMessageBoxHandler([](const std::string& text, const std::string& caption) {
    std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
    if (isatty(STDIN_FILENO)) {
      std::string answer;
      std::getline(std::cin, answer);
    }
  });

  const std::unique_ptr<DriverLibrary> lib = DriverLibrary::Load(driver_path, &error);
  if (!lib) Fail(error);
  if (command == gateway::CommandId::kInfo) return CommandInfo(*lib, &service);
  if (command == gateway::CommandId::kPoll) return CommandPoll(*lib, &service, line);
  if (command == gateway::CommandId::kSend) return CommandSend(*lib, &service, line);
  return CommandRestore(*lib, &service);
}
