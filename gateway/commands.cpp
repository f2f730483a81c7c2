// mailgate's command table, its help text, and the parser over getopt_long.
#include "gateway/commands.h"

#include <getopt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace gateway {
namespace {

using K = ValueKind;

constexpr char kExitStatus[] =
    "exit status:\n"
    "  0  the command ran (send: the message was sent; check: every check passed)\n"
    "  1  send: the driver could not send the message; poll --spool: a record\n"
    "     could not be spooled; put-back: a mail could not be put back\n"
    "  2  a usage or set-up error (bad option, unreadable record, a driver or\n"
    "     connector library that cannot be loaded)\n"
    "  3  poll, send: the connector could not be started (see the error log);\n"
    "     poll: a poll could not read the mailbox; check: a check failed;\n"
    "     processed, put-back: the connector could not read its store\n";

// The spool a poll writes its records into, and whose records name the
// kept mail that was converted already.
const OptionSpec kSpoolWritten = {"--spool", "DIR", K::kFolder,
                                  "also hand each record over as a file in DIR"};
const OptionSpec kSpoolRead = {"--spool", "DIR", K::kFolder,
                               "the spool whose records name the mail converted already"};

// The option `text` (as typed, "--max" or "--max=3") names, if it names one
// whole: getopt_long would take "--ma" for "--max".
bool SpelledWhole(const char* text, const char* name) {
  const size_t length = std::strlen(name);
  return std::strncmp(text, name, length) == 0 && (text[length] == '\0' || text[length] == '=');
}

// getopt_long's table for `specs`, ending with its empty entry.
std::vector<option> LongOptions(const std::vector<OptionSpec>& specs) {
  std::vector<option> table;
  for (size_t i = 0; i < specs.size(); ++i) {
    table.push_back({specs[i].name + 2, specs[i].value ? required_argument : no_argument, nullptr,
                     static_cast<int>(256 + i)});
  }
  table.push_back({nullptr, 0, nullptr, 0});
  return table;
}

// The value checked by its kind; false with *error.
bool CheckValue(const OptionSpec& spec, const std::string& value, bool in_command,
                std::string* error) {
  const std::string name = spec.name;
  if (spec.kind == K::kNumber) {
    char* end = nullptr;
    const long n = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || n < 0 || n > 1000000000) {
      *error = name + " needs a whole number, not \"" + value + "\"";
      return false;
    }
  } else if (spec.kind == K::kWords) {
    const std::string words = std::string("|") + spec.words + "|";
    if (value.empty() || words.find("|" + value + "|") == std::string::npos) {
      std::string list = spec.words;
      for (size_t bar; (bar = list.find('|')) != std::string::npos;) list.replace(bar, 1, " or ");
      *error = name + " takes " + list;
      return false;
    }
  } else if (spec.kind == K::kFolder && in_command && value.empty()) {
    *error = name + " needs a folder";
    return false;
  }
  return true;
}

// How one getopt_long pass reads argv[1..].
struct ScanRules {
  const char* mode;  // "+:h": stop at the first word that is no option; "-:": keep them in order
  const std::vector<OptionSpec>* specs;
  bool in_command;
  size_t max_words;  // more words than this are an error, as an unknown option is
};

// In order ("-"), what follows "--" is words however it looks.
template <class Unknown>
bool TakeRest(int argc, char* const* argv, const ScanRules& rules, Unknown unknown,
              std::vector<std::string>* words, std::string* error) {
  for (int i = optind; i < argc; ++i) {
    if (words->size() >= rules.max_words) {
      *error = unknown(std::string(argv[i]));
      return false;
    }
    words->push_back(argv[i]);
  }
  return true;
}

// Options into *values, the other words into *words; with "+" the pass
// stops at the first of those and *next is its index. `unknown` makes the
// error for a word that is no option or one too many.
template <class Unknown>
bool Scan(int argc, char* const* argv, const ScanRules& rules, Unknown unknown,
          std::map<std::string, std::string>* values, std::vector<std::string>* words, int* next,
          std::string* error) {
  const std::vector<OptionSpec>& specs = *rules.specs;
  const std::vector<option> table = LongOptions(specs);
  optind = 0;  // glibc: start afresh
  opterr = 0;
  for (;;) {
    const int at = optind < 1 ? 1 : optind;
    const int c = getopt_long(argc, argv, rules.mode, table.data(), nullptr);
    if (c == -1) break;
    const char* text = at < argc ? argv[at] : "";
    if (c == 1 && words->size() < rules.max_words) {
      words->push_back(optarg);
    } else if (c == 'h') {
      (*values)["--help"] = "";
    } else if (c >= 256 && SpelledWhole(text, specs[c - 256].name)) {
      const OptionSpec& spec = specs[c - 256];
      const std::string value = optarg ? optarg : "";
      if (!CheckValue(spec, value, rules.in_command, error)) return false;
      (*values)[spec.name] = value;
    } else if (c == ':') {
      *error = std::string(text).substr(0, std::string(text).find('=')) + " needs a value";
      return false;
    } else {
      *error = unknown(std::string(text));
      return false;
    }
  }
  *next = optind;
  return rules.mode[0] != '-' || TakeRest(argc, argv, rules, unknown, words, error);
}

bool ParseCommand(int argc, char* const* argv, const CommandSpec& command, CommandLine* line,
                  std::string* error) {
  const std::string name = command.name;
  const std::string wrong_count =
      command.arguments_error ? command.arguments_error : name + " takes no arguments";
  if (command.options.empty()) {
    // Every word is an argument, "-" and "--x" alike.
    line->arguments.assign(argv + 1, argv + argc);
  } else {
    const bool takes_arguments = command.max_arguments > 0;
    const auto unknown = [&](const std::string& text) {
      return name + (takes_arguments ? ": unknown option " : ": unknown argument ") + text;
    };
    // "-": the arguments keep their order among the options.
    const ScanRules rules{"-:", &command.options, true, command.max_arguments};
    int next = 0;
    if (!Scan(argc, argv, rules, unknown, &line->values, &line->arguments, &next, error)) {
      return false;
    }
  }
  const size_t count = line->arguments.size();
  if (count >= command.min_arguments && count <= command.max_arguments) return true;
  *error = wrong_count;
  return false;
}

// `text` in lines of at most 79 columns, each indented by `indent`.
std::string Wrapped(const std::string& text, size_t indent) {
  std::string out, line(indent, ' ');
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(pos, end - pos);
    if (line.size() > indent && line.size() + 1 + word.size() > 79) {
      out += line + "\n";
      line.assign(indent, ' ');
    }
    line += (line.size() > indent ? " " : "") + word;
    pos = end + 1;
  }
  return out + line + "\n";
}

// "  --store DIR        the message store (default: DATA-DIR/store/)"
std::string HelpLine(size_t indent, const OptionSpec& o) {
  std::string head =
      std::string(indent, ' ') + o.name + (o.value ? std::string(" ") + o.value : "");
  head.resize(std::max<size_t>(head.size() + 1, indent + 19), ' ');
  return head + o.help + "\n";
}

}  // namespace

const std::vector<OptionSpec>& GlobalOptions() {
  static const std::vector<OptionSpec> options = {
      {"--driver", "PATH", K::kLibrary, "the driver library (default: the one beside mailgate)"},
      {"--connector", "PATH", K::kLibrary,
       "a connector component library serving the connector class"},
      {"--workdir", "DIR", K::kFolder,
       "the service's working directory (default: current directory)"},
      {"--data-dir", "DIR", K::kFolder, "the service's data directory (default: WORKDIR/Data/)"},
      {"--store", "DIR", K::kFolder, "the message store (default: DATA-DIR/store/)"},
      {"--error-log", "FILE", K::kFile, "the service's error log (default: DATA-DIR/error.log)"},
      {"--help", nullptr, K::kNone, "print this help and exit"},
      {"--version", nullptr, K::kNone, "print the version and exit"},
  };
  return options;
}

const std::vector<CommandSpec>& Commands() {
  static const std::vector<CommandSpec> commands = {
      {CommandId::kInfo, "info", "", "name, install test and initialised flag", {}},
      {CommandId::kPoll,
       "poll",
       "[--max N] [--watch SECONDS] [--format json|text] [--spool DIR]",
       "fetch mail as fax messages; with --spool each record is also a file in DIR, on the "
       "disk before the next poll",
       {{"--max", "N", K::kNumber, "stop after N records"},
        {"--watch", "SECONDS", K::kNumber, "poll every SECONDS until SIGINT or SIGTERM"},
        {"--format", "json|text", K::kWords, "print records as JSON lines or as text", "json|text"},
        kSpoolWritten}},
      {CommandId::kSend,
       "send",
       "FILE",
       "deliver a record (JSON; - for standard input)",
       {},
       1,
       1,
       K::kRecord,
       "send takes one record file (- for standard input)"},
      {CommandId::kRestore, "restore", "", "put errored messages back for a retry", {}},
      {CommandId::kCheck, "check", "", "check the set-up: one line per check", {}},
      {CommandId::kSettings,
       "settings",
       "",
       "print the settings the gateway runs with, defaults included, secrets never",
       {}},
      {CommandId::kProcessed,
       "processed",
       "[--spool DIR]",
       "the mail the connector delivered and still keeps; with --spool only the mail no record "
       "in DIR names",
       {kSpoolRead}},
      {CommandId::kPutBack,
       "put-back",
       "--spool DIR | ID...",
       "put kept mail back into the inbox, to be converted again: every mail no record in DIR "
       "names, or the mails named",
       {kSpoolRead},
       0,
       kMany,
       K::kNone},
  };
  return commands;
}

std::string Usage() {
  std::string text = "usage: mailgate [OPTIONS] COMMAND [ARGS]\n\noptions:\n";
  for (const OptionSpec& o : GlobalOptions()) text += HelpLine(2, o);
  text += "\ncommands:\n";
  for (const CommandSpec& c : Commands()) {
    text += std::string("  ") + c.name + (*c.synopsis ? " " : "") + c.synopsis + "\n";
    text += Wrapped(c.help, 6);
    for (const OptionSpec& o : c.options) text += HelpLine(6, o);
  }
  return text + "\n" + kExitStatus;
}

std::string CommandLine::Option(const std::string& name) const {
  const auto found = options.find(name);
  return found == options.end() ? std::string() : found->second;
}

std::string CommandLine::Value(const std::string& name) const {
  const auto found = values.find(name);
  return found == values.end() ? std::string() : found->second;
}

bool ParseCommandLine(int argc, char* const* argv, CommandLine* line, std::string* error) {
  *line = CommandLine();
  int next = 0;
  std::vector<std::string> words;
  const auto unknown = [](const std::string& text) {
    return "unknown option " + text + " (see mailgate --help)";
  };
  // "+": the options before the command end at the first other word
  // (-h is --help, as it always was).
  if (!Scan(argc, argv, {"+:h", &GlobalOptions(), false, 0}, unknown, &line->options, &words, &next,
            error)) {
    return false;
  }
  line->help = line->options.count("--help") > 0;
  line->version = line->options.count("--version") > 0;
  if (line->help || line->version) return true;
  if (next >= argc) {
    *error = "no command given (see mailgate --help)";
    return false;
  }
  for (const CommandSpec& command : Commands()) {
    if (argv[next] == std::string(command.name)) line->command = &command;
  }
  if (!line->command) {
    *error = std::string("unknown command ") + argv[next] + " (see mailgate --help)";
    return false;
  }
  return ParseCommand(argc - next, argv + next, *line->command, line, error);
}

}  // namespace gateway
