// mailgate info and restore, and its set-up errors, run as a separate
// process over the scratch folder.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/integration/harness.h"
#include "tests/support/process.h"

namespace {

using nlohmann::json;
using testing_support::DriverTest;
using Args = std::vector<std::string>;

using testing_support::Outcome;

class MailgateTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Only what a test registers reaches mailgate, never the machine's file.
    setenv("COMPONENT_REGISTRY", Path("components.reg").c_str(), 1);
  }

  // Runs mailgate with exactly these arguments; standard input is empty.
  Outcome Mailgate(const Args& args) {
    return testing_support::RunProgram(MAILGATE, args, "", Path("stdout"), Path("stderr"));
  }

  // The usual arguments in front of a command: the scratch folder as the
  // working directory and the scripted connector.
  Args With(const Args& command) const {
    Args args = {"--workdir", dir_, "--connector", SCRIPTED_CONNECTOR};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

  // The single line of standard output as JSON; null when there is not
  // exactly one line of JSON.
  static json OneJsonLine(const std::string& out) {
    if (out.empty() || out.find('\n') != out.size() - 1) return nullptr;
    json j = json::parse(out, nullptr, false);
    return j.is_discarded() ? json() : j;
  }
};

TEST_F(MailgateTest, InfoReportsNameInstallAndInitialised) {
  struct Row {
    const char* name;
    json script;
    bool with_connector;
    int initialised;
    std::vector<std::string> errors;
  };
  const Row rows[] = {
      {"connected", json::object(), true, 1, {}},
      {"check fails",
       {{"test_connection", {2}}},
       true,
       0,
       {"Exchange Credentials not set. Please set username and password in configuration."}},
      // No --connector and an empty registry: the class is not registered.
      {"no connector",
       json::object(),
       false,
       0,
       {"Connection to Exchange Online failed. Run Corvane Configuration and Test Connection"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(Path("Data/error.log").c_str());
    WriteScript(row.script);
    const Outcome run =
        Mailgate(row.with_connector ? With({"info"}) : Args{"--workdir", dir_, "info"});
    EXPECT_EQ(run.status, 0) << "got " << run.status << ", want 0; stderr: " << run.err;
    const json want = {
        {"name", "Exchange Online"}, {"test_install", 1}, {"initialised", row.initialised}};
    const json got = OneJsonLine(run.out);
    EXPECT_EQ(got, want) << "got " << run.out << ", want " << want.dump();
    EXPECT_EQ(ErrorTexts(), row.errors);
  }
}

TEST_F(MailgateTest, RestoreRenamesErrorMessagesOfTheFaxInDirectory) {
  platform::MakeDirectories(Path("faxin"));
  for (const char* name : {"a.ERR", "b.err", "c.TXT"}) WriteFile(std::string("faxin/") + name, "");
  WriteServiceSettings("[Corvane]\r\nPathFaxin=" + Path("faxin") + "\r\n");

  const Outcome run = Mailgate(With({"restore"}));
  EXPECT_EQ(run.status, 0) << "stderr: " << run.err;
  std::vector<std::string> files;
  platform::ListDirectory(Path("faxin"), &files);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.SIN", "b.SIN", "c.TXT"}));
  // A fresh process has never restored, so constructing the driver object
  // already renamed both; the explicit call then finds none left.
  const json want = {{"result", 0}};
  EXPECT_EQ(OneJsonLine(run.out), want) << "got " << run.out << ", want " << want.dump();
}

TEST_F(MailgateTest, AConnectorThatCannotStartEndsPollAndSendWithStatus3) {
  WriteScript({{"test_connection", {2}}});
  WriteFile("record.json", R"({"Subject": "x"})");
  const std::string last_error =
      "Exchange Credentials not set. Please set username and password in configuration.";
  struct Row {
    const char* name;
    Args command;
    int status;
  };
  const Row rows[] = {
      {"poll", {"poll"}, 3},
      {"send", {"send", Path("record.json")}, 3},
      {"info still reports", {"info"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome run = Mailgate(With(row.command));
    EXPECT_EQ(run.status, row.status) << "stderr: " << run.err;
    if (row.status == 3) {
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      const std::string want_end = last_error + "\n";
      EXPECT_TRUE(run.err.size() > want_end.size() &&
                  run.err.compare(run.err.size() - want_end.size(), want_end.size(), want_end) == 0)
          << "got " << run.err;
    }
  }
  // Nothing was asked of the connector beyond its start-up.
  for (const json& call : Journal()) EXPECT_EQ(call["method"], "TestConnection");
}

TEST_F(MailgateTest, PollWatchRetriesAConnectorThatCannotStart) {
  WriteScript({{"test_connection", {2}}});
  const pid_t pid = testing_support::StartProgram(MAILGATE, With({"poll", "--watch", "1"}),
                                                  Path("stdout"), Path("stderr"));
  ASSERT_GT(pid, 0);
  // Two failed starts, one interval apart, then stop it.
  auto lines = [&] {
    const std::string text = ReadFile("stderr");
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int i = 0; i < 100 && lines() < 2; ++i) usleep(50 * 1000);
  kill(pid, SIGTERM);
  EXPECT_EQ(testing_support::WaitForExit(pid), 0);
  EXPECT_GE(lines(), 2) << ReadFile("stderr");
  EXPECT_EQ(ReadFile("stderr").rfind("mailgate: the connector could not be started", 0), 0u);
  const std::vector<json> journal = Journal();
  EXPECT_GE(std::count_if(journal.begin(), journal.end(),
                          [](const json& c) { return c["method"] == "TestConnection"; }),
            2);
}

TEST_F(MailgateTest, SetUpErrorsAndInformation) {
  struct Row {
    const char* name;
    Args args;
    int status;
  };
  const Row rows[] = {
      {"connector missing", {"--workdir", dir_, "--connector", Path("missing.so"), "info"}, 2},
      {"connector not a library",
       {"--workdir", dir_, "--connector", Path("script.json"), "info"},
       2},
      {"connector without DllGetClassObject",
       {"--workdir", dir_, "--connector", DRIVER_LIBRARY, "info"},
       2},
      {"driver missing", With({"--driver", Path("missing.so"), "info"}), 2},
      {"driver not a library", With({"--driver", Path("script.json"), "info"}), 2},
      {"driver without the entries", With({"--driver", SCRIPTED_CONNECTOR, "info"}), 2},
      {"unknown command", With({"frobnicate"}), 2},
      {"a connector that keeps no delivered mail", With({"processed"}), 2},
      {"put-back with neither spool nor mail", With({"put-back"}), 2},
      {"put-back with both spool and mail", With({"put-back", "--spool", dir_, "m1"}), 2},
      {"no command", With({}), 2},
      {"unknown option", {"--frobnicate", "info"}, 2},
      {"working directory missing", {"--workdir", Path("nowhere"), "info"}, 2},
      {"help", {"--help"}, 0},
      {"version", {"--version"}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Outcome run = Mailgate(row.args);
    EXPECT_EQ(run.status, row.status)
        << "got " << run.status << ", want " << row.status << "; stderr: " << run.err;
    if (row.status == 2) {
      EXPECT_EQ(run.out, "");
      if (std::string(row.name).rfind("connector", 0) == 0) {
        // The loader's own words, naming the library.
        EXPECT_NE(run.err.find(row.args[3]), std::string::npos) << run.err;
        EXPECT_TRUE(run.err.find("No such file") != std::string::npos ||
                    run.err.find("invalid ELF header") != std::string::npos ||
                    run.err.find("too short") != std::string::npos ||
                    run.err.find("no symbol DllGetClassObject") != std::string::npos)
            << run.err;
      }
      const size_t lines = std::count(run.err.begin(), run.err.end(), '\n');
      EXPECT_TRUE(lines == 1 && run.err.back() == '\n')
          << "got " << lines << " lines on stderr (" << run.err << "), want 1";
    } else {
      EXPECT_NE(run.out, "");
      EXPECT_EQ(run.err, "");
    }
  }
}

}  // namespace
