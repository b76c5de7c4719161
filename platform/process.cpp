#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "hooked_wait.h"

extern char** environ;

namespace {

// The run time is a real wait of the kernel: it is measured on the steady
// clock, not on the replaceable process clock, which a test may hold still.
using SteadyClock = std::chrono::steady_clock;

int RemainingMs(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* Get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* Get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::string StartError(const std::string& program, int err) {
  return "Cannot run " + program + ": " + std::strerror(err);
}

}  // namespace

TProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                          uint32_t time_limit_ms) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(time_limit_ms);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw EProcessStartError(StartError(program, errno));
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.Get(), write_end.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.Get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A process group of its own, so that a time-out also ends its children.
  SpawnAttr attr;
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(attr.Get(), &default_signals);
  // The calling thread's mask would be inherited: a program with SIGTERM or
  // SIGINT blocked could not be ended by them.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(attr.Get(), &no_signals);
  posix_spawnattr_setpgroup(attr.Get(), 0);
  posix_spawnattr_setflags(attr.Get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, program.c_str(), actions.Get(), attr.Get(), argv.data(), environ);
  if (rc != 0) throw EProcessStartError(StartError(program, rc));
  write_end.Close();

  TProcessResult result;
  bool eof = false;
  char buffer[4096];
  while (!eof) {
    BreatheIfDue();
    const int left_ms = RemainingMs(deadline);
    if (left_ms == 0) break;
    pollfd p{read_end.Get(), POLLIN, 0};
    const int n = PollWithHook(&p, 1, left_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) continue;  // the loop's head ends it when the time is up
    const ssize_t got = ::read(read_end.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      eof = true;
      break;
    }
    const size_t room = kMaxProcessOutput - result.Output.size();
    result.Output.append(buffer, std::min(room, static_cast<size_t>(got)));
  }

  // The program closed its output (or the time is up): wait for its end
  // within what is left of the run time.
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      result.Exited = WIFEXITED(status);
      if (result.Exited) result.ExitStatus = WEXITSTATUS(status);
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (RemainingMs(deadline) == 0) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.TimedOut = true;
      result.Exited = false;
      break;
    }
    BreatheIfDue();
    ::usleep(2000);
  }
  return result;
}
