#include "tests/support/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace testing_support {
namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Forks and runs `program`; the child's descriptors 0, 1 and 2 come from
// the three files. Only async-signal-safe calls after the fork.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::string& in_path, const std::string& out_path, const std::string& err_path) {
  std::vector<std::string> copy = args;
  std::string name = program;
  std::vector<char*> argv = {name.data()};
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int in_fd = open(in_path.c_str(), O_RDONLY);
  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(127);
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

int WaitForExit(pid_t pid) {
  int rc = 0;
  if (pid < 0 || waitpid(pid, &rc, 0) != pid) return -1;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& stdin_text, const std::string& out_path,
                   const std::string& err_path) {
  const std::string in_path = out_path + ".stdin";
  std::ofstream(in_path, std::ios::binary | std::ios::trunc) << stdin_text;
  Outcome run;
  run.status = WaitForExit(Spawn(program, args, in_path, out_path, err_path));
  ::unlink(in_path.c_str());
  run.out = ReadWhole(out_path);
  run.err = ReadWhole(err_path);
  return run;
}

pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& out_path, const std::string& err_path) {
  return Spawn(program, args, "/dev/null", out_path, err_path);
}

}  // namespace testing_support
