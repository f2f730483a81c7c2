// mailgate_doc: mailgate's command table (commands.h) made into its manual
// page's synopsis and headings and its bash completion, at build time.
//
//   mailgate_doc MAN.scd.in MAN.scd COMPLETION.in COMPLETION
//
// In the manual page, "@SYNOPSIS@" becomes one line per command,
// "@OPTION --a --b@" the heading "*--a* _VALUE_, *--b*" and "@COMMAND name@"
// the command's heading with its synopsis; every option and command must
// have its heading, once. In the completion, @VALUE_CASES@, @COMMAND_CASES@,
// @GLOBAL_VALUE_OPTIONS@, @GLOBAL_OPTIONS@ and @COMMANDS@ are filled in.
// Anything amiss is told on standard error and nothing is written (exit 1),
// so the build stops there.
#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/commands.h"
#include "platform/files.h"

namespace {

using gateway::CommandSpec;
using gateway::OptionSpec;
using gateway::ValueKind;

bool WriteFile(const std::string& path, const std::string& text) {
  platform::File out = platform::File::Open(path, platform::File::Mode::kCreateEmpty,
                                            platform::File::Share::kExclusive);
  return out.IsOpen() && out.Write(text) && out.Close();
}

// A synopsis in scdoc: options bold, placeholders (words in capitals)
// underlined, the rest as written.
//   "[--max N] [--format json|text]" -> "[*--max* _N_] [*--format* json|text]"
//   "--spool DIR | ID..."            -> "*--spool* _DIR_ | _ID_..."
std::string Scdoc(const std::string& synopsis) {
  std::string out;
  for (size_t i = 0; i < synopsis.size();) {
    size_t end = i;
    while (end < synopsis.size() &&
           (std::isalnum(static_cast<unsigned char>(synopsis[end])) || synopsis[end] == '-')) {
      ++end;
    }
    if (end == i) {
      out += synopsis[i++];
      continue;
    }
    const std::string word = synopsis.substr(i, end - i);
    bool capitals = true;
    for (char c : word) capitals = capitals && (std::isupper(static_cast<unsigned char>(c)) != 0);
    out += word.rfind("--", 0) == 0 ? "*" + word + "*" : capitals ? "_" + word + "_" : word;
    i = end;
  }
  return out;
}

std::string CommandHeading(const CommandSpec& c) {
  return "*" + std::string(c.name) + "*" + (*c.synopsis ? " " + Scdoc(c.synopsis) : "");
}

const OptionSpec* GlobalOption(const std::string& name) {
  for (const OptionSpec& o : gateway::GlobalOptions()) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

std::string SynopsisLines() {
  const std::vector<CommandSpec>& commands = gateway::Commands();
  std::string lines;
  for (size_t i = 0; i < commands.size(); ++i) {
    lines += "*mailgate* [_OPTIONS_] " + CommandHeading(commands[i]) +
             (i + 1 < commands.size() ? "++\n" : "\n");
  }
  return lines;
}

// The headings of a marker's options, "--help --version" -> "*--help*, *--version*".
std::string OptionHeading(const std::string& names, std::map<std::string, int>* seen,
                          std::vector<std::string>* problems) {
  std::istringstream in(names);
  std::string heading;
  for (std::string name; in >> name;) {
    const OptionSpec* o = GlobalOption(name);
    if (!o) {
      problems->push_back("the manual page names an unknown option " + name);
      continue;
    }
    ++(*seen)[name];
    heading += (heading.empty() ? "*" : ", *") + name + "*" +
               (o->value ? " _" + std::string(o->value) + "_" : "");
  }
  return heading + "\n";
}

std::string CommandHeadingLine(const std::string& name, std::map<std::string, int>* seen,
                               std::vector<std::string>* problems) {
  for (const CommandSpec& c : gateway::Commands()) {
    if (name != c.name) continue;
    ++(*seen)[name];
    return CommandHeading(c) + "\n";
  }
  problems->push_back("the manual page names an unknown command " + name);
  return "\n";
}

// The text of a marker line "@WORD ARGUMENT@" when `line` is one.
bool Marker(const std::string& line, const char* word, std::string* argument) {
  const std::string head = std::string("@") + word + " ";
  if (line.rfind(head, 0) != 0 || line.back() != '@') return false;
  *argument = line.substr(head.size(), line.size() - head.size() - 1);
  return true;
}

// The manual page's template with its marked lines written; every option
// and command must be headed once.
std::string ManualPage(const std::string& templ, std::vector<std::string>* problems) {
  std::map<std::string, int> seen;
  std::istringstream in(templ);
  std::string page, argument;
  for (std::string line; std::getline(in, line);) {
    if (line == "@SYNOPSIS@") {
      page += SynopsisLines();
    } else if (Marker(line, "OPTION", &argument)) {
      page += OptionHeading(argument, &seen, problems);
    } else if (Marker(line, "COMMAND", &argument)) {
      page += CommandHeadingLine(argument, &seen, problems);
    } else {
      page += line + "\n";
    }
  }
  std::vector<std::string> names;
  for (const OptionSpec& o : gateway::GlobalOptions()) names.push_back(o.name);
  for (const CommandSpec& c : gateway::Commands()) names.push_back(c.name);
  for (const std::string& name : names) {
    if (seen[name] != 1) problems->push_back("the manual page must head " + name + " once");
  }
  return page;
}

// What bash offers for a value of this kind; empty when nothing.
std::string Completer(const OptionSpec& o) {
  switch (o.kind) {
    case ValueKind::kLibrary:
      return "_filedir so";
    case ValueKind::kFolder:
      return "_filedir -d";
    case ValueKind::kFile:
      return "_filedir";
    case ValueKind::kWords: {
      std::string words = o.words;
      for (char& c : words) c = c == '|' ? ' ' : c;
      return "COMPREPLY=($(compgen -W '" + words + "' -- \"$cur\"))";
    }
    default:
      return std::string();
  }
}

// One case arm per way of completing a value, over every option that takes one.
std::string ValueCases() {
  std::vector<const OptionSpec*> all;
  for (const OptionSpec& o : gateway::GlobalOptions()) all.push_back(&o);
  for (const CommandSpec& c : gateway::Commands()) {
    for (const OptionSpec& o : c.options) all.push_back(&o);
  }
  std::map<std::string, std::vector<std::string>> by_completer;  // completer -> option names
  std::vector<std::string> order;
  for (const OptionSpec* o : all) {
    if (!o->value) continue;
    std::vector<std::string>& names = by_completer[Completer(*o)];
    if (names.empty()) order.push_back(Completer(*o));
    bool known = false;
    for (const std::string& n : names) known = known || n == o->name;
    if (!known) names.push_back(o->name);
  }
  std::string text;
  for (const std::string& completer : order) {
    std::string names;
    for (const std::string& n : by_completer[completer]) names += (names.empty() ? "" : " | ") + n;
    text += "    " + names + ")\n" + (completer.empty() ? "" : "      " + completer + "\n") +
            "      return\n      ;;\n";
  }
  return text.substr(0, text.size() - 1);
}

// One case arm per command that has options or arguments to offer.
std::string CommandCases() {
  std::string text;
  for (const CommandSpec& c : gateway::Commands()) {
    std::string options;
    for (const OptionSpec& o : c.options)
      options += (options.empty() ? "" : " ") + std::string(o.name);
    std::string body;
    if (!options.empty()) {
      const std::string offer = "COMPREPLY=($(compgen -W '" + options + "' -- \"$cur\"))";
      body += c.max_arguments > 0 ? "[[ $cur == -* ]] && " + offer : offer;
    }
    if (c.argument_kind == ValueKind::kRecord)
      body += "_filedir json\n      [[ -z $cur ]] && COMPREPLY+=(-)";
    if (!body.empty()) text += "    " + std::string(c.name) + ")\n      " + body + "\n      ;;\n";
  }
  return text.substr(0, text.size() - 1);
}

std::string Completion(std::string text) {
  std::string global, valued, commands;
  for (const OptionSpec& o : gateway::GlobalOptions()) {
    global += (global.empty() ? "" : " ") + std::string(o.name);
    if (o.value) valued += (valued.empty() ? "" : " | ") + std::string(o.name);
  }
  for (const CommandSpec& c : gateway::Commands()) {
    commands += (commands.empty() ? "" : " ") + std::string(c.name);
  }
  const std::pair<const char*, std::string> fills[] = {
      {"@VALUE_CASES@", ValueCases()},    {"@COMMAND_CASES@", CommandCases()},
      {"@GLOBAL_VALUE_OPTIONS@", valued}, {"@GLOBAL_OPTIONS@", global},
      {"@COMMANDS@", commands},
  };
  for (const auto& fill : fills) {
    const size_t at = text.find(fill.first);
    if (at != std::string::npos) text.replace(at, std::string(fill.first).size(), fill.second);
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: mailgate_doc MAN.scd.in MAN.scd COMPLETION.in COMPLETION\n");
    return 2;
  }
  std::string man, completion;
  std::vector<std::string> problems;
  if (!platform::ReadWholeFile(argv[1], &man))
    problems.push_back(std::string("cannot read ") + argv[1]);
  if (!platform::ReadWholeFile(argv[3], &completion))
    problems.push_back(std::string("cannot read ") + argv[3]);
  const std::string page = problems.empty() ? ManualPage(man, &problems) : "";
  if (problems.empty() &&
      (!WriteFile(argv[2], page) || !WriteFile(argv[4], Completion(completion)))) {
    problems.push_back("cannot write the manual page or the completion");
  }
  for (const std::string& p : problems) std::fprintf(stderr, "mailgate_doc: %s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}
