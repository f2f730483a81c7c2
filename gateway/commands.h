// mailgate's command line, named once: the options before the command, and
// each command with its own options, its arguments and one line of help.
//
//   mailgate [--driver PATH] [--workdir DIR] ... COMMAND [ITS OPTIONS] [ITS ARGUMENTS]
//   mailgate --workdir /srv/gw poll --max 3 --spool /srv/spool
//   mailgate put-back --spool=/srv/spool          (--opt=value works too)
//
// The table feeds the parser (getopt_long, below), `mailgate --help`, and at
// build time (mailgate_doc.cpp) the synopsis and the option and command
// headings of mailgate(1) and the bash completion. A new command is a row
// here and a branch where mailgate.cpp runs it (a switch over CommandId, so
// the compiler names a command left out), and its heading in the manual
// page's template, which the build holds to the table.
//
// Options are spelled whole: `--work` is no `--workdir`. The options before
// the command end at the first word that is not one; a command's options
// and arguments may come in any order.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace gateway {

// What an option's value, or a command's argument, is: it decides how the
// value is checked and how the bash completion offers it.
enum class ValueKind {
  kNone,     // a flag, or an argument nothing can complete (an identifier)
  kLibrary,  // a shared library
  kFolder,
  kFile,
  kNumber,  // a whole number from 0 to 10^9
  kWords,   // one of the words the option lists
  kRecord,  // a record file (JSON), or - for standard input
};

struct OptionSpec {
  const char* name;   // with its dashes: "--max"
  const char* value;  // the value's name in the help ("N"), or null for a flag
  ValueKind kind;
  const char* help;
  const char* words = nullptr;  // kWords: the words, "json|text"
};

enum class CommandId { kInfo, kPoll, kSend, kRestore, kCheck, kSettings, kProcessed, kPutBack };

struct CommandSpec {
  CommandId id;
  const char* name;
  // What follows the name in a synopsis, options first; in the help and the
  // manual page as written here: "[--max N] [--format json|text]".
  const char* synopsis;
  const char* help;
  std::vector<OptionSpec> options;
  // Its arguments: how many, what they are, and what an error says when
  // their number is wrong (null: "NAME takes no arguments").
  size_t min_arguments = 0;
  size_t max_arguments = 0;  // kMany: no bound
  ValueKind argument_kind = ValueKind::kNone;
  const char* arguments_error = nullptr;
};

constexpr size_t kMany = static_cast<size_t>(-1);

const std::vector<OptionSpec>& GlobalOptions();
const std::vector<CommandSpec>& Commands();

// `mailgate --help`: the usage, options, commands and exit statuses.
std::string Usage();

// A command line taken apart. Options are kept by name with their dashes
// ("--workdir"), each once (a later one wins); values are checked by kind.
struct CommandLine {
  bool help = false;
  bool version = false;
  std::map<std::string, std::string> options;  // before the command
  const CommandSpec* command = nullptr;
  std::map<std::string, std::string> values;  // the command's options
  std::vector<std::string> arguments;         // the command's arguments, in order

  std::string Option(const std::string& name) const;  // "" when not given
  std::string Value(const std::string& name) const;   // "" when not given
  bool Has(const std::string& name) const { return values.count(name) > 0; }
};

// False with *error (one line, without "mailgate: ") for a usage error:
//   {"mailgate", "--frobnicate"}          -> "unknown option --frobnicate (see mailgate --help)"
//   {"mailgate", "--driver"}              -> "--driver needs a value"
//   {"mailgate"}                          -> "no command given (see mailgate --help)"
//   {"mailgate", "poll", "--max", "x"}    -> "--max needs a whole number, not \"x\""
//   {"mailgate", "poll", "x"}             -> "poll: unknown argument x"
//   {"mailgate", "put-back", "-x"}        -> "put-back: unknown option -x"
//   {"mailgate", "info", "x"}             -> "info takes no arguments"
// --help and --version before the command set their flag and end parsing.
bool ParseCommandLine(int argc, char* const* argv, CommandLine* line, std::string* error);

}  // namespace gateway
