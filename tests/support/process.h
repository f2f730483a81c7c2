// Running a program as a test's subject, without a shell: the arguments go
// over exactly as given (the driver's file name holds a '$').
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

struct Outcome {
  int status = -1;  // the exit status; -1 when it did not exit normally
  std::string out, err;
};

// Runs `program` with `args` and waits for it. Standard input reads
// `stdin_text`; standard output and error are kept in the files `out_path`
// and `err_path` (which a test may read again) and returned in the outcome.
Outcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& stdin_text, const std::string& out_path,
                   const std::string& err_path);

// Starts `program` with `args` in the background, standard input empty,
// standard output and error into the two files. The process id, or -1.
pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& out_path, const std::string& err_path);

// Waits for `pid`; its exit status, or -1 when it did not exit normally.
int WaitForExit(pid_t pid);

}  // namespace testing_support
