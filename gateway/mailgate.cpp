// mailgate: the host program. It plays the gateway service: loads the driver
// library, creates driver objects through its exported entries with a
// service and a message record, and calls their operations.
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "gateway/settings_view.h"
#include "gateway/spool.h"
#include "gateway/watch.h"
#include "hostkit/host_kit.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "platform/journal.h"
#include "platform/msgbox.h"
#include "platform/stop.h"

namespace {

constexpr char kVersion[] = "mailgate 1.0\n";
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
    std::fprintf(stderr, "%smailgate: the connector could not be started; the error log says: %s\n",
                 platform::JournalPrefix(platform::Priority::kError),
                 LastErrorLine(service.ErrorLogPath).c_str());
    return;
  }
  std::fprintf(stderr, "%smailgate: polling failed (result %d); the error log says: %s\n",
               platform::JournalPrefix(platform::Priority::kError), static_cast<int>(code),
               LastErrorLine(service.ErrorLogPath).c_str());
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

// One run of `poll`: its options, the journal of --watch, and the outage
// under way, which is told when it begins (or its code changes) and when it
// ends, not at every poll between.
class PollRun {
 public:
  PollRun(DriverLibrary& lib, CService* service, const CommandLine& line)
      : lib_(lib),
        service_(service),
        max_(line.Has("--max") ? std::atoi(line.Value("--max").c_str()) : -1),
        watch_(line.Has("--watch") ? std::atoi(line.Value("--watch").c_str()) : -1),
        text_(line.Value("--format") == "text"),
        news_(NotificationsWanted()),
        spool_(platform::Utf8ToAnsi(line.Value("--spool"))) {}  // for the file layer

  int Run() {
    Start();
    int printed = 0;
    while (!g_stop && (max_ < 0 || printed < max_)) {
      const Next next = Step(&printed);
      if (next == Next::kNotStarted) return kNotStarted;
      if (next == Next::kNotSpooled) return 1;
      if (next == Next::kEnd) break;
      if (next == Next::kWait) WaitBetweenLooks(&printed);
    }
    if (journal_ && g_stop) journal_->Stopping(g_stop);
    return 0;
  }

 private:
  // What follows a poll.
  enum class Next { kPollAgain, kWait, kEnd, kNotStarted, kNotSpooled };

  // Between two looks of --watch: the connector waits for news of mail
  // and the next look comes as soon as it has some, the interval at the
  // latest. A connector that cannot be told of mail, or whose way of being
  // told broke, leaves mailgate to sleep out what is left of the interval.
  // So does an outage: a connector that could not read its mailbox has no
  // news to give, and what it gave (a mail it put back into the inbox
  // after failing to write its files, say) would only bring the next
  // failure at once, again and again. So does a connector whose news
  // brought nothing several times in a row: news it cannot stop giving
  // must not turn the service into a loop of looks.
  void WaitBetweenLooks(const int* printed) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(watch_);
    empty_news_ = woken_ && *printed == printed_at_wake_ ? empty_news_ + 1 : 0;
    woken_ = false;
    const bool ask = news_ && watch_ > 0 && !down_ && empty_news_ < kEmptyNewsInARow;
    while (ask && !g_stop) {
      const gateway::MailWait wait = gateway::WaitForMail(until);
      if (wait == gateway::MailWait::kNews) {
        woken_ = true;
        printed_at_wake_ = *printed;
        return;
      }
      if (wait != gateway::MailWait::kTimeUp) break;
      if (Clock::now() >= until) return;
    }
    // Sleep in small steps so a signal ends the wait promptly.
    while (!g_stop && Clock::now() < until) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
      usleep(static_cast<useconds_t>(std::clamp<long long>(left.count(), 0, 100 * 1000)));
    }
  }

  void Start() {
    std::string error;
    if (!spool_.empty() && !gateway::OpenSpool(spool_, &error)) Fail(error);
    // What a poll did beyond its answer: the mail it deleted (each spooled
    // record names it), a mail moved to badmail, a mailbox lost.
    gateway::InstallConnectorTap();
    if (watch_ < 0) return;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // A service's journal: what came in and what failed, on standard error.
    journal_ = std::make_unique<gateway::WatchJournal>(service_->ErrorLogPath);
  }

  // One poll, its record handed over and its outage told.
  Next Step(int* printed) {
    CMessage record;
    const Poll poll = PollOnce(&record);
    if (poll.Lost() && !TellLost(poll)) return Next::kNotStarted;
    if (!poll.Lost() && journal_) TellReached(poll, record);
    if (poll.got == 1) {
      ++*printed;
      return HandOver(record, poll.notes.deleted) ? Next::kPollAgain : Next::kNotSpooled;
    }
    // The mail behind a broken one waits: ask again at once.
    if (poll.notes.moved_to_badmail && !poll.Lost()) return Next::kPollAgain;
    return watch_ < 0 ? Next::kEnd : Next::kWait;
  }

  // What one poll gave.
  struct Poll {
    int got = 0;
    bool started = false;
    gateway::TapNotes notes;
    // The connector could not be started, or could not read its mailbox.
    bool Lost() const {
      return !started || (notes.receive_status && IsOutage(*notes.receive_status));
    }
    int32_t LostCode() const {
      return !started ? notes.test_result.value_or(connector::kUnknownError)
                      : notes.receive_status.value_or(connector::kOk);
    }
  };

  // One driver object, as the service makes one per poll.
  Poll PollOnce(CMessage* record) {
    Poll poll;
    gateway::TakeTapNotes();
    DriverObject driver(lib_, service_, record);
    poll.started = lib_.is_initialised(driver.get());
    if (poll.started) {
      gateway::TakeTapNotes();  // a start-up's own calls are no part of the poll
      poll.got = lib_.get_next_message(driver.get());
    }
    poll.notes = gateway::TakeTapNotes();
    return poll;
  }

  // Told in one line ending with the error log's last; the journal repeats
  // none of the lines the polls of an outage write. False when the run ends
  // there (without --watch).
  bool TellLost(const Poll& poll) {
    const int32_t code = poll.LostCode();
    if (!journal_ || !down_ || down_code_ != code) TellOutage(poll.started, code, *service_);
    if (!journal_) return false;
    down_ = true;
    down_code_ = code;
    journal_->MarkRead();
    return true;
  }

  void TellReached(const Poll& poll, const CMessage& record) {
    if (down_) {
      std::fprintf(stderr, "%smailgate: polling works again\n",
                   platform::JournalPrefix(platform::Priority::kInfo));
      down_ = false;
    }
    if (poll.got == 1) journal_->TookIn(record);
    journal_->Failures();
  }

  // The mail is gone from the inbox: its record is on the disk before
  // anything else happens. When it cannot be, the record is still printed
  // and polling stops (false).
  bool HandOver(const CMessage& record, const std::string& mail_id) {
    std::string path, error;
    const bool spooled =
        spool_.empty() || gateway::SpoolMessage(spool_, record, mail_id, &path, &error);
    if (!spooled) {
      std::fprintf(stderr, "%smailgate: record not spooled: %s\n",
                   platform::JournalPrefix(platform::Priority::kError), error.c_str());
    }
    if (text_) {
      std::cout << gateway::RecordToText(record) << std::flush;
    } else {
      PrintJson(gateway::RecordToJson(record));
    }
    return spooled;
  }

  // MAILGATE_NOTIFICATIONS=off: --watch sleeps out every interval without
  // asking the connector for news, as before connectors could give any (to
  // compare, or where a notification misbehaves).
  static bool NotificationsWanted() {
    const char* value = std::getenv("MAILGATE_NOTIFICATIONS");
    return !value || std::strcmp(value, "off") != 0;
  }

  DriverLibrary& lib_;
  CService* const service_;
  const int max_, watch_;
  const bool text_;
  const bool news_;  // ask the connector for news of mail between looks
  const std::string spool_;
  std::unique_ptr<gateway::WatchJournal> journal_;
  bool down_ = false;
  // News that brought no record this many looks in a row is not asked for
  // again before the interval has passed.
  static constexpr int kEmptyNewsInARow = 3;
  bool woken_ = false;  // the last wait ended with news
  int printed_at_wake_ = 0;
  int empty_news_ = 0;
  int32_t down_code_ = 0;
};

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

// Paths given relative to where mailgate was started stay so after the
// move into the working directory.
void MakePathsAbsolute(CommandLine* line) {
  for (const char* name : {"--connector", "--data-dir", "--store", "--error-log"}) {
    if (line->options.count(name)) line->options[name] = AbsolutePath(line->options[name]);
  }
  if (line->values.count("--spool"))
    line->values["--spool"] = AbsolutePath(line->values["--spool"]);
  if (line->command->id == gateway::CommandId::kSend && line->arguments[0] != "-") {
    line->arguments[0] = AbsolutePath(line->arguments[0]);
  }
}

// The service's folders and files, in the code page as the driver and the
// file layer take them (the command line and the disk speak UTF-8).
struct ServicePaths {
  std::string data_dir, store, error_log;  // the folders with a trailing slash
};

// Enters the working directory and names the service's paths from there.
ServicePaths EnterWorkingDirectory(const CommandLine& line) {
  const std::string workdir = line.Option("--workdir");
  if (!workdir.empty() && !platform::ChangeDirectory(platform::Utf8ToAnsi(workdir))) {
    Fail("cannot enter working directory " + workdir + ": " + platform::ErrorText(errno));
  }
  const std::string cwd = platform::CurrentDirectory();
  if (cwd.empty()) Fail("cannot tell the working directory: " + platform::ErrorText(errno));
  const auto named = [&](const char* option, const std::string& otherwise) {
    const std::string value = line.Option(option);
    return value.empty() ? otherwise : platform::Utf8ToAnsi(value);
  };
  ServicePaths paths;
  paths.data_dir = WithSlash(named("--data-dir", cwd + "/Data"));
  paths.store = WithSlash(named("--store", paths.data_dir + "store"));
  paths.error_log = named("--error-log", paths.data_dir + "error.log");
  return paths;
}

// --connector serves the connector's class for this run.
void RegisterConnector(const std::string& connector) {
  if (connector.empty()) return;
  if (FAILED(platform::LoadComponentLibrary(connector))) Fail(platform::LastComponentError());
  platform::RegisterComponentLibrary(CLSID_ExchangeOnlineConnector, connector);
}

// The commands that call a driver object: the message store and the
// service set up, the driver library loaded.
int RunDriverCommand(const CommandLine& line, const std::string& driver_path,
                     const ServicePaths& paths) {
  if (!platform::MakeDirectories(paths.store)) {
    Fail("cannot create message store " + platform::AnsiToUtf8(paths.store) + ": " +
         platform::ErrorText(errno));
  }
  CService service;
  hostkit::SetUpService({paths.data_dir, paths.store, paths.error_log}, &service);
  platform::SetMessageBoxHandler([](const std::string& text, const std::string& caption) {
    std::fprintf(stderr, "[%s] %s\n", caption.c_str(), text.c_str());
    if (isatty(STDIN_FILENO)) {
      std::string answer;
      std::getline(std::cin, answer);
    }
  });
  std::string error;
  const std::unique_ptr<DriverLibrary> lib = DriverLibrary::Load(driver_path, &error);
  if (!lib) Fail(error);
  switch (line.command->id) {
    case gateway::CommandId::kInfo:
      return CommandInfo(*lib, &service);
    case gateway::CommandId::kPoll:
      return PollRun(*lib, &service, line).Run();
    case gateway::CommandId::kSend:
      return CommandSend(*lib, &service, line);
    default:
      return CommandRestore(*lib, &service);
  }
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  std::string error;
  if (!gateway::ParseCommandLine(argc, argv, &line, &error)) Fail(error);
  if (line.help || line.version) {
    std::fputs(line.help ? gateway::Usage().c_str() : kVersion, stdout);
    return 0;
  }
  const std::string driver = line.Option("--driver");
  const std::string driver_path =
      driver.empty() ? gateway::DefaultDriverPath() : AbsolutePath(driver);
  gateway::UseInstalledRegistry();
  MakePathsAbsolute(&line);
  const ServicePaths paths = EnterWorkingDirectory(line);
  const std::string connector = line.Option("--connector");
  switch (line.command->id) {
    case gateway::CommandId::kCheck:
      return gateway::RunCheck({driver_path, connector, paths.data_dir, paths.store});
    case gateway::CommandId::kSettings:
      return gateway::RunSettings(platform::AbsolutePath(paths.data_dir + "DRIVER.INI"));
    // The connector's own store: no driver, no message store.
    case gateway::CommandId::kProcessed:
      RegisterConnector(connector);
      return CommandProcessed(line);
    case gateway::CommandId::kPutBack:
      RegisterConnector(connector);
      return CommandPutBack(line);
    case gateway::CommandId::kInfo:
    case gateway::CommandId::kPoll:
    case gateway::CommandId::kSend:
    case gateway::CommandId::kRestore:
      RegisterConnector(connector);
      return RunDriverCommand(line, driver_path, paths);
  }
  return 2;
}
