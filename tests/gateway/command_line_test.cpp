// mailgate's command line, taken apart by the command table: good lines by
// what they give, bad lines by the one line of error each gets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/commands.h"

namespace gateway {
namespace {

using Args = std::vector<std::string>;

bool Parse(Args args, CommandLine* line, std::string* error) {
  args.insert(args.begin(), "mailgate");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(args.size()), argv.data(), line, error);
}

TEST(CommandLineTest, GoodLines) {
  CommandLine line;
  std::string error;
  ASSERT_TRUE(Parse({"--workdir", "/w", "--driver=d.so", "poll", "--spool", "s", "--max", "3",
                     "--format=text", "--max", "4"},
                    &line, &error))
      << error;
  EXPECT_EQ(line.command->id, CommandId::kPoll);
  EXPECT_EQ(line.Option("--workdir"), "/w");
  EXPECT_EQ(line.Option("--driver"), "d.so");
  EXPECT_EQ(line.Value("--max"), "4");  // the later one wins
  EXPECT_EQ(line.Value("--format"), "text");
  EXPECT_EQ(line.Value("--spool"), "s");
  EXPECT_FALSE(line.Has("--watch"));

  // Identifiers keep their order among the options; "--" ends the options.
  ASSERT_TRUE(Parse({"put-back", "b", "--spool", "s", "a", "--", "-c"}, &line, &error)) << error;
  EXPECT_EQ(line.arguments, (Args{"b", "a", "-c"}));
  ASSERT_TRUE(Parse({"send", "-"}, &line, &error)) << error;
  EXPECT_EQ(line.arguments, Args{"-"});
  // The options before the command end at the command: its words are its own.
  ASSERT_TRUE(Parse({"send", "--store"}, &line, &error)) << error;
  EXPECT_EQ(line.arguments, Args{"--store"});
  EXPECT_EQ(line.Option("--store"), "");

  for (const Args& help : {Args{"--help"}, Args{"-h", "poll"}, Args{"--driver", "x", "--help"}}) {
    ASSERT_TRUE(Parse(help, &line, &error)) << error;
    EXPECT_TRUE(line.help);
  }
  ASSERT_TRUE(Parse({"--version"}, &line, &error)) << error;
  EXPECT_TRUE(line.version);
}

TEST(CommandLineTest, BadLinesGetOneLineEach) {
  const struct {
    Args args;
    const char* want;
  } rows[] = {
      {{}, "no command given (see mailgate --help)"},
      {{"--workdir", "/w"}, "no command given (see mailgate --help)"},
      {{"--frobnicate", "info"}, "unknown option --frobnicate (see mailgate --help)"},
      {{"--work", "/w", "info"}, "unknown option --work (see mailgate --help)"},  // spelled whole
      {{"-x", "info"}, "unknown option -x (see mailgate --help)"},
      {{"--driver"}, "--driver needs a value"},
      {{"frobnicate"}, "unknown command frobnicate (see mailgate --help)"},
      {{"info", "x"}, "info takes no arguments"},
      {{"check", "--max", "1"}, "check takes no arguments"},
      {{"send"}, "send takes one record file (- for standard input)"},
      {{"send", "a", "b"}, "send takes one record file (- for standard input)"},
      {{"poll", "--max", "x"}, "--max needs a whole number, not \"x\""},
      {{"poll", "--watch", "-1"}, "--watch needs a whole number, not \"-1\""},
      {{"poll", "--max"}, "--max needs a value"},
      {{"poll", "--format", "xml"}, "--format takes json or text"},
      {{"poll", "--spool", ""}, "--spool needs a folder"},
      {{"poll", "extra", "--max", "x"}, "poll: unknown argument extra"},  // the first one told
      {{"poll", "--frob"}, "poll: unknown argument --frob"},
      {{"poll", "--ma", "3"}, "poll: unknown argument --ma"},
      {{"processed", "m1"}, "processed: unknown argument m1"},
      {{"put-back", "-x"}, "put-back: unknown option -x"},
  };
  for (const auto& row : rows) {
    std::string joined;
    for (const std::string& a : row.args) joined += a + " ";
    SCOPED_TRACE(joined);
    CommandLine line;
    std::string error;
    EXPECT_FALSE(Parse(row.args, &line, &error));
    EXPECT_EQ(error, row.want);
  }
}

// Each command's synopsis (--help, the manual page) names every option it takes.
TEST(CommandLineTest, SynopsesNameEveryOption) {
  for (const CommandSpec& command : Commands()) {
    SCOPED_TRACE(command.name);
    for (const OptionSpec& option : command.options) {
      EXPECT_NE(std::string(command.synopsis).find(option.name), std::string::npos);
      EXPECT_NE(Usage().find(option.help), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace gateway
