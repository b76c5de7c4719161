// Runs an external program without a shell: an argument vector, standard
// input from /dev/null, standard output captured, standard error discarded,
// and a bounded run time after which the program is killed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clock.h"
#include "qz_exception.h"

// The program could not be started (not found on PATH, not executable, no
// resources for a pipe or a process).
QZ_DECLARE_EXCEPTION(EProcessStartError, Exception);

struct TProcessResult {
  bool Exited = false;    // ended on its own with an exit status
  int ExitStatus = -1;    // valid when Exited
  bool TimedOut = false;  // killed at the end of the run time
  std::string Output;     // standard output, at most kMaxProcessOutput bytes
};

// Output beyond this is read and dropped, so a runaway program cannot fill
// the memory within its run time.
constexpr size_t kMaxProcessOutput = 1048576;

// Runs `program`, found on PATH, with `args` as argv[1..]. Returns when the
// program has ended (calling the wait hook of clock.h while it waits), or after `time_limit_ms`,
// when it and every process of its process group are killed and reaped. Raises EProcessStartError
// when the program cannot be started.
TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                          uint32_t time_limit_ms);
