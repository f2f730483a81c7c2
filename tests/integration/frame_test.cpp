// The driver frame as the service meets it: the library loaded with dlopen,
// objects made through the ordinals, the scripted connector made through the
// component registry, and the trace log, error log, journal and fax-in
// directory read back from disk.
//
//   start-up        outcomes of the first start-up, retries, a connected process
//   restore timer   when the constructor restores errored messages
//   operations      the small entries, RestoreErrMessages
//   unload          with and without a connector
//   logs            stamps and bytes on disk, a held error log, tracing off
#include <algorithm>
#include <climits>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/com.h"
#include "platform/files.h"
#include "tests/integration/harness.h"

namespace {

using nlohmann::json;
using testing_support::DriverTest;
using Lines = std::vector<std::string>;

constexpr char kInit[] = "Initialising .NET DLL";
constexpr char kCreate[] = "Creating interface pointer";
constexpr char kCheck[] = "Checking connection";
constexpr char kYield[] =
    "Connection check yielded return code (see below). Anything other than 0 is error.";
constexpr char kStartFailed[] = "Exchange SMTP initialisation failed";
constexpr char kNotRegistered[] =
    "Unable to connect to Exchange Online. Components not registered correctly. Please run the "
    "Corvane Configuration application and Test Connection.";
constexpr char kCannotCreate[] =
    "Unable to connect to Exchange Onlien. Please run the Corvane Configuration application and "
    "Test Connection.";
constexpr char kCredentials[] =
    "Exchange Credentials not set. Please set username and password in configuration.";
constexpr char kConnectionFailed[] =
    "Connection to Exchange Online failed. Run Corvane Configuration and Test Connection";
constexpr char kUnknown[] = "Unknown error from Exchange Online";
constexpr char kRestoring[] = "Restoring errored messages to retry";
constexpr char kRestore[] = "RestoreErrMessages";

std::string Show(const Lines& lines) {
  std::string out = "{";
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? ", \"" : "\"") + lines[i] + "\"";
  return out + "}";
}

std::string ShowBytes(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return "\"" + out + "\"";
}

bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class FrameTest : public DriverTest {
 protected:
  // Forgets what earlier steps wrote, so each step reads only its own lines.
  void ClearLogs() {
    std::remove(Path("Data/$28eo32.log").c_str());
    std::remove(Path("Data/error.log").c_str());
    std::remove(JournalPath().c_str());
  }

  // Points the service's PathFaxin at the directory `relative` and puts the
  // named files in it.
  void FaxIn(const std::string& relative, const Lines& names) {
    platform::MakeDirectories(Path(relative));
    WriteServiceSettings("[Corvane]\r\nPathFaxin=" + Path(relative) + "\r\n");
    for (const std::string& name : names) WriteFile(relative + "/" + name, name);
  }

  Lines Files(const std::string& relative) const {
    Lines names;
    platform::ListDirectory(Path(relative), &names);
    std::sort(names.begin(), names.end());
    return names;
  }

  int TestConnections() const {
    int n = 0;
    for (const json& line : Journal()) n += line["method"] == "TestConnection";
    return n;
  }

  void ExpectLines(const Lines& got, const Lines& want, const char* what) {
    EXPECT_EQ(got, want) << what << ": got " << Show(got) << ", want " << Show(want);
  }
};

// ---------------------------------------------------------------------------
// Start-up

TEST_F(FrameTest, FirstStartUpOutcomes) {
  struct Row {
    const char* name;
    json script;
    Lines trace;
    Lines errors;
    int initialised;
    int test_connections;
  };
  const Row rows[] = {
      {"connected", json::object(), {kInit, kCreate, kCheck, kYield, "0"}, {}, 1, 1},
      {"check returns 2",
       {{"test_connection", {2}}},
       {kInit, kCreate, kCheck, kYield, "2", kCredentials, kStartFailed},
       {kCredentials},
       0,
       1},
      {"check returns a negative code",
       {{"test_connection", {-7}}},
       {kInit, kCreate, kCheck, kYield, "-7", kUnknown, kStartFailed},
       {kUnknown},
       0,
       1},
      {"class not registered",
       {{"create", "0x80040154"}},
       {kInit, kCreate, kNotRegistered, kConnectionFailed, kStartFailed},
       {kConnectionFailed},
       0,
       0},
      {"interface not registered",
       {{"create", "0x80040155"}},
       {kInit, kCreate, kNotRegistered, kConnectionFailed, kStartFailed},
       {kConnectionFailed},
       0,
       0},
      {"registry key missing",
       {{"create", "0x80040152"}},
       {kInit, kCreate, kNotRegistered, kConnectionFailed, kStartFailed},
       {kConnectionFailed},
       0,
       0},
      {"registry value invalid",
       {{"create", "0x80040153"}},
       {kInit, kCreate, kNotRegistered, kConnectionFailed, kStartFailed},
       {kConnectionFailed},
       0,
       0},
      {"creation fails otherwise",
       {{"create", "0x80004005"}},
       {kInit, kCreate, kCannotCreate, kUnknown, kStartFailed},
       {kUnknown},
       0,
       0},
      // A factory that reports success but hands over no object.
      {"creation succeeds without an object",
       {{"create", 1}},
       {kInit, kCreate, kCannotCreate, kUnknown, kStartFailed},
       {kUnknown},
       0,
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoadDriver();
    ClearLogs();
    WriteScript(row.script);
    auto d = MakeDriver();
    ASSERT_NE(d->get(), nullptr);
    ExpectLines(TraceLines(), row.trace, "trace");
    ExpectLines(ErrorTexts(), row.errors, "error log");
    EXPECT_EQ(IsInitialised(d->get()), row.initialised);
    EXPECT_EQ(TestConnections(), row.test_connections);
  }
}

TEST_F(FrameTest, FailedCheckIsRetriedOnTheSameConnectorThenNeverAgain) {
  WriteSettings("TraceLog=off\r\n");
  WriteScript({{"test_connection", {2, 0}}});
  {
    auto d = MakeDriver();
    EXPECT_EQ(IsInitialised(d->get()), 0);
  }
  EXPECT_FALSE(Exists("Data/$28eo32.log"));
  ExpectLines(ErrorTexts(), {kCredentials}, "error log");

  // The switch is read again at this attempt. The component is not made
  // again: a new one would fail to be created under this script.
  WriteSettings("TraceLog=on\r\n");
  WriteScript({{"create", "0x80004005"}});
  {
    auto d = MakeDriver();
    EXPECT_EQ(IsInitialised(d->get()), 1);
  }
  ExpectLines(TraceLines(), {kInit, kCheck, kYield, "0"}, "trace of the retry");

  // Connected: nothing starts, and the switch is not read again.
  WriteSettings("TraceLog=off\r\n");
  ClearLogs();
  auto d = MakeDriver();
  EXPECT_EQ(IsInitialised(d->get()), 1);
  EXPECT_EQ(TestInstall(d->get()), 1);
  ExpectLines(TraceLines(), {"TestInstall"}, "trace once connected");
  EXPECT_EQ(TestConnections(), 0);
  EXPECT_FALSE(Exists("Data/error.log"));
}

TEST_F(FrameTest, FailedCreationIsRetriedWithANewComponent) {
  WriteScript({{"create", "0x80004005"}});
  MakeDriver();
  ClearLogs();
  WriteScript(json::object());
  auto d = MakeDriver();
  EXPECT_EQ(IsInitialised(d->get()), 1);
  ExpectLines(TraceLines(), {kInit, kCreate, kCheck, kYield, "0"}, "trace");
  EXPECT_EQ(TestConnections(), 1);
}

// ---------------------------------------------------------------------------
// Restore timer

TEST_F(FrameTest, RestoreTimerAcrossObjects) {
  const int64_t start = now_;
  FaxIn("in", {"a.ERR"});
  struct Step {
    const char* name;
    int32_t at;  // seconds after the start-up
    bool with_message;
    const char* new_file;
    Lines want_files;
    Lines want_trace;
  };
  const Step steps[] = {
      {"start-up sets the timer",
       0,
       true,
       nullptr,
       {"a.ERR"},
       {kInit, kCreate, kCheck, kYield, "0"}},
      {"300 seconds on is not later", 300, true, nullptr, {"a.ERR"}, {}},
      {"301 seconds on restores", 301, false, nullptr, {"a.SIN"}, {kRestoring, kRestore}},
      {"and starts a new period", 601, true, "b.ERR", {"a.SIN", "b.ERR"}, {}},
      {"which ends 300 seconds on", 602, true, nullptr, {"a.SIN", "b.SIN"}, {kRestoring, kRestore}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ClearLogs();
    now_ = start + step.at;
    if (step.new_file) WriteFile(std::string("in/") + step.new_file, "");
    auto d = MakeDriver(&service_, step.with_message ? &record_ : nullptr);
    EXPECT_EQ(IsInitialised(d->get()), 1);
    const Lines got = Files("in");
    EXPECT_EQ(got, step.want_files) << "got " << Show(got) << ", want " << Show(step.want_files);
    ExpectLines(TraceLines(), step.want_trace, "trace");
  }
}

TEST_F(FrameTest, RestoreTimerRunsOnPast2038) {
  // A period that starts just before the last 32-bit second ends 300 seconds
  // after it, and the next one 300 seconds after that.
  struct Row {
    const char* name;
    CMessage* first_message;
    Lines want_after_first;
  };
  const Row rows[] = {
      {"timer set by a restore", nullptr, {"a.SIN"}},
      {"timer set by a start-up", &record_, {"a.ERR"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoadDriver();
    const std::string dir = row.first_message ? "late2" : "late1";
    FaxIn(dir, {"a.ERR"});
    const int64_t start = int64_t{INT32_MAX} - 100;
    now_ = start;
    MakeDriver(&service_, row.first_message);
    Lines got = Files(dir);
    EXPECT_EQ(got, row.want_after_first)
        << "got " << Show(got) << ", want " << Show(row.want_after_first);
    WriteFile(dir + "/b.ERR", "");
    const struct {
      int64_t at;
      Lines want;
    } steps[] = {
        {start + 300, {row.want_after_first[0], "b.ERR"}},
        {start + 301, {"a.SIN", "b.SIN"}},
    };
    for (const auto& step : steps) {
      now_ = step.at;
      auto d = MakeDriver(&service_, nullptr);
      EXPECT_EQ(IsInitialised(d->get()), 1);
      got = Files(dir);
      EXPECT_EQ(got, step.want) << "at " << step.at << ": got " << Show(got) << ", want "
                                << Show(step.want);
    }
    WriteFile(dir + "/c.ERR", "");
    now_ = start + 602;
    MakeDriver(&service_, nullptr);
    got = Files(dir);
    EXPECT_EQ(got, (Lines{"a.SIN", "b.SIN", "c.SIN"})) << "got " << Show(got);
  }
}

TEST_F(FrameTest, ServiceWithoutMessageRestoresAtOnceBeforeAnyStartUp) {
  FaxIn("in", {"a.ERR", "b.err"});
  {
    auto d = MakeDriver(&service_, nullptr);
    EXPECT_EQ(IsInitialised(d->get()), 1);
  }
  EXPECT_EQ(Files("in"), (Lines{"a.SIN", "b.SIN"}));
  // No start-up ran: no connector, and tracing is still off.
  EXPECT_FALSE(Exists("journal.jsonl"));
  EXPECT_FALSE(Exists("Data/$28eo32.log"));

  WriteFile("in/c.ERR", "");
  auto d = MakeDriver(&service_, nullptr);
  EXPECT_EQ(Files("in"), (Lines{"a.SIN", "b.SIN", "c.ERR"}));
}

TEST_F(FrameTest, NoServiceAndNoMessageSetsOnlyTheShortName) {
  FaxIn("in", {"a.ERR"});
  const CMovDriver base(nullptr, nullptr);
  {
    auto d = MakeDriver(nullptr, nullptr);
    ASSERT_NE(d->get(), nullptr);
    EXPECT_EQ(d->get()->ShortName, "EXCHOL");
    EXPECT_EQ(IsInitialised(d->get()), base.Initialised);
    EXPECT_EQ(d->get()->StatusWord, base.StatusWord);
  }
  EXPECT_EQ(Files("in"), Lines{"a.ERR"});
  EXPECT_FALSE(Exists("journal.jsonl"));
  // The timer was left alone: the next object with a service restores.
  auto d = MakeDriver(&service_, nullptr);
  EXPECT_EQ(Files("in"), Lines{"a.SIN"});
}

// ---------------------------------------------------------------------------
// Operations

TEST_F(FrameTest, SmallOperationsWhetherOrNotStarted) {
  struct Row {
    const char* name;
    json script;
    int initialised;
  };
  const Row rows[] = {
      {"connected", json::object(), 1},
      {"start-up failed", {{"test_connection", {2}}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoadDriver();
    WriteScript(row.script);
    auto d = MakeDriver();
    ClearLogs();
    EXPECT_EQ(IsInitialised(d->get()), row.initialised);
    EXPECT_EQ(GetDriverName(d->get()), "Exchange Online");
    EXPECT_EQ(TestInstall(d->get()), 1);
    EXPECT_EQ(Ordinal108(d->get()), 0);
    ExpectLines(TraceLines(), {"GetDriverName", "TestInstall"}, "trace");
  }
}

TEST_F(FrameTest, RestoreErrMessagesRenamesErrToSin) {
  auto d = MakeDriver();  // started: the constructor restores nothing
  struct Row {
    const char* name;
    std::string settings;  // the service's Driver.ini; "<dir>" is the fax-in directory
    Lines files;
    int want;
    Lines want_files;
  };
  const Row rows[] = {
      {"no PathFaxin", "[Corvane]\r\nVerifFileSubmitted=0\r\n", {"a.ERR"}, 0, {"a.ERR"}},
      {"empty PathFaxin", "[Corvane]\r\nPathFaxin=\r\n", {"a.ERR"}, 0, {"a.ERR"}},
      {"PathFaxin in another section", "[General]\r\nPathFaxin=<dir>\r\n", {"a.ERR"}, 0, {"a.ERR"}},
      {"ERR in any case",
       "[Corvane]\r\nPathFaxin=<dir>\r\n",
       {"a.ERR", "b.err", "c.Err", "d.TXT", "e.ERRX", "fERR", "g.SIN"},
       3,
       {"a.SIN", "b.SIN", "c.SIN", "d.TXT", "e.ERRX", "fERR", "g.SIN"}},
      {"nothing to restore", "[Corvane]\r\nPathFaxin=<dir>\r\n", {"a.TXT"}, 0, {"a.TXT"}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = "fax" + std::to_string(n++);
    platform::MakeDirectories(Path(dir));
    for (const std::string& f : row.files) WriteFile(dir + "/" + f, f);
    std::string settings = row.settings;
    const size_t at = settings.find("<dir>");
    if (at != std::string::npos) settings.replace(at, 5, Path(dir));
    WriteServiceSettings(settings);
    ClearLogs();

    const int got = d->get()->RestoreErrMessages();  // slot 5, as the service calls it
    EXPECT_EQ(got, row.want) << "got " << got << ", want " << row.want;
    const Lines files = Files(dir);
    EXPECT_EQ(files, row.want_files) << "got " << Show(files) << ", want " << Show(row.want_files);
    ExpectLines(TraceLines(), {kRestore}, "trace");
  }
}

// ---------------------------------------------------------------------------
// Unload

TEST_F(FrameTest, UnloadWithAConnectorTracesAndUninitialisesCom) {
  MakeDriver();
  const int com = platform::ComInitCount();
  UnloadDriver();
  const Lines trace = TraceLines();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), "Uninitialising COM");
  EXPECT_EQ(platform::ComInitCount(), com - 1);

  // A fresh load starts from scratch: no connector, not connected.
  LoadDriver();
  ClearLogs();
  auto d = MakeDriver();
  ExpectLines(TraceLines(), {kInit, kCreate, kCheck, kYield, "0"}, "trace after reload");
}

TEST_F(FrameTest, UnloadWithoutStartUpWritesNothing) {
  MakeDriver();  // tracing on in the earlier load
  LoadDriver();
  ClearLogs();
  MakeDriver(&service_, nullptr);
  const int com = platform::ComInitCount();
  UnloadDriver();
  EXPECT_FALSE(Exists("Data/$28eo32.log"));
  EXPECT_EQ(platform::ComInitCount(), com - 1);
}

// ---------------------------------------------------------------------------
// Logs

TEST_F(FrameTest, LogStampsCarryTheRealDatePast2038) {
  struct Row {
    int year, month, day, hour, minute, second;
    const char* stamp;
  };
  const Row rows[] = {
      {2038, 1, 20, 0, 0, 1, "38-01-20 00:00:01"},
      {2040, 2, 29, 12, 30, 45, "40-02-29 12:30:45"},
      {2106, 2, 8, 6, 28, 17, "06-02-08 06:28:17"},  // past unsigned 32 bits too
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stamp);
    LoadDriver();
    ClearLogs();
    std::tm tm{};
    tm.tm_year = row.year - 1900;
    tm.tm_mon = row.month - 1;
    tm.tm_mday = row.day;
    tm.tm_hour = row.hour;
    tm.tm_min = row.minute;
    tm.tm_sec = row.second;
    tm.tm_isdst = -1;
    now_ = static_cast<int64_t>(std::mktime(&tm));
    WriteScript({{"test_connection", {2}}});
    MakeDriver();
    const std::string trace = ReadFile("Data/$28eo32.log");
    EXPECT_EQ(trace.substr(0, 20), std::string(row.stamp) + " - ") << ShowBytes(trace);
    const std::string errors = ReadFile("Data/error.log");
    EXPECT_EQ(errors.substr(0, 19), std::string(row.stamp) + "  ") << ShowBytes(errors);
  }
}

TEST_F(FrameTest, LogLinesOnDisk) {
  now_ = platform::FromLocal(2005, 1, 2, 3, 4, 5);
  ASSERT_NE(now_, -1);
  WriteFile("Data/error.log", "earlier line\r\n");
  WriteScript({{"test_connection", {2}}});
  MakeDriver();

  const std::string stamp = "05-01-02 03:04:05 - ";
  std::string want_trace;
  for (const char* text : {kInit, kCreate, kCheck, kYield, "2", kCredentials, kStartFailed}) {
    want_trace += stamp + text + "\r\n";
  }
  const std::string trace = ReadFile("Data/$28eo32.log");
  EXPECT_EQ(trace, want_trace) << "got " << ShowBytes(trace) << ", want " << ShowBytes(want_trace);

  const std::string want_errors = std::string("earlier line\r\n") +
                                  "05-01-02 03:04:05  STMAIL     - (E) - " + kCredentials + "\r\n";
  const std::string errors = ReadFile("Data/error.log");
  EXPECT_EQ(errors, want_errors) << "got " << ShowBytes(errors) << ", want "
                                 << ShowBytes(want_errors);
}

TEST_F(FrameTest, ErrorLogHeldByAnotherLosesTheLine) {
  WriteScript({{"test_connection", {2}}});
  {
    platform::File held =
        platform::File::Open(Path("Data/error.log"), platform::File::Mode::kAppendCreate,
                             platform::File::Share::kExclusive);
    ASSERT_TRUE(held.IsOpen());
    MakeDriver();
  }
  EXPECT_TRUE(Contains(TraceLines(), kCredentials));
  EXPECT_TRUE(ErrorLines().empty()) << "got " << Show(ErrorLines()) << ", want {}";

  MakeDriver();  // tries again once the holder has gone
  ExpectLines(ErrorTexts(), {kCredentials}, "error log");
}

TEST_F(FrameTest, TracingOffStillWritesTheErrorLog) {
  WriteSettings("TraceLog=off\r\n");
  WriteScript({{"create", "0x80040154"}});
  MakeDriver();
  EXPECT_FALSE(Exists("Data/$28eo32.log"));
  ExpectLines(ErrorTexts(), {kConnectionFailed}, "error log");
}

TEST_F(FrameTest, TraceSwitchFromTheSettingsFile) {
  struct Row {
    const char* name;
    std::string section;  // the whole [ExchangeOnline] section's lines
    bool want;
  };
  const Row rows[] = {
      {"on", "TraceLog=on\r\n", true},
      {"True", "TraceLog=True\r\n", true},
      {"1", "TraceLog=1\r\n", true},
      {"mixed case", "TraceLog=tRuE\r\n", true},
      {"blanks around", "TraceLog =  ON  \r\n", true},
      {"yes", "TraceLog=yes\r\n", false},
      {"0", "TraceLog=0\r\n", false},
      {"OFF", "TraceLog=OFF\r\n", false},
      {"empty", "TraceLog=\r\n", false},
      {"missing", "coversheet=x\r\n", false},
      {"longer than 19", "TraceLog=TrueTrueTrueTrueTrue\r\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoadDriver();
    ClearLogs();
    WriteFile("Data/DRIVER.INI", "[ExchangeOnline]\r\n" + row.section);
    MakeDriver();
    const bool got = Exists("Data/$28eo32.log");
    EXPECT_EQ(got, row.want) << "got " << got << ", want " << row.want;
  }
}

}  // namespace
