#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "process.h"
#include "stand_in_path.h"

namespace {

using Steady = std::chrono::steady_clock;

TEST(Process, PassesTheArgumentVectorUnchangedWithoutAShell) {
  StandInPath path;
  path.Add("qz_echo_args", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  const std::string marker = path.File("touched");
  const TProcessResult r =
      RunProcess("qz_echo_args", {"-c 1", "a b", "$(touch " + marker + ")", "x;y", "*", ""}, 5000);
  EXPECT_TRUE(r.Exited);
  EXPECT_EQ(r.ExitStatus, 0);
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Output, "[-c 1]\n[a b]\n[$(touch " + marker + ")]\n[x;y]\n[*]\n[]\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, StdinIsClosedStderrDroppedAndTheStatusKept) {
  StandInPath path;
  path.Add("qz_probe", "cat\necho to-stderr >&2\necho out\nexit 3\n");
  const TProcessResult r = RunProcess("qz_probe", {}, 5000);
  EXPECT_TRUE(r.Exited);
  EXPECT_EQ(r.ExitStatus, 3);
  EXPECT_EQ(r.Output, "out\n");
}

TEST(Process, IsKilledWithItsChildrenAfterTheRunTime) {
  StandInPath path;
  // The child sleeper keeps the output pipe open: killing only the shell
  // would leave the read waiting. Only the kill ends them within the test.
  path.Add("qz_hang", "echo started\nsleep 600 &\nsleep 600\n");
  const auto start = Steady::now();
  const TProcessResult r = RunProcess("qz_hang", {}, 300);
  const auto elapsed = Steady::now() - start;
  EXPECT_TRUE(r.TimedOut);
  EXPECT_FALSE(r.Exited);
  EXPECT_EQ(r.Output, "started\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
}

std::atomic<int> hook_calls{0};
// The files by which the program and the hook answer each other.
std::string hook_mark_read, hook_mark_closed, hook_mark_end;

TEST(Process, TheWaitHookRunsOnTheWaitingThreadWhileTheProgramRuns) {
  StandInPath path;
  hook_mark_read = path.File("read");
  hook_mark_closed = path.File("closed");
  hook_mark_end = path.File("end");
  // The program goes on only once the hook has run while it waits: quiet
  // until a hook call in the read, then output, then its output closed until
  // a hook call in the wait for its end.
  path.Add("qz_slow", "while [ ! -f '" + hook_mark_read + "' ]; do sleep 0.01; done\n" +
                          "echo part\nexec >&-\ntouch '" + hook_mark_closed + "'\n" +
                          "while [ ! -f '" + hook_mark_end + "' ]; do sleep 0.01; done\n");
  hook_calls = 0;
  SetWaitHook([] {
    ++hook_calls;
    const std::string& mark =
        std::filesystem::exists(hook_mark_closed) ? hook_mark_end : hook_mark_read;
    std::ofstream{mark};
  });
  const auto start = Steady::now();
  // Unanswered, the program would run until this limit kills it.
  const TProcessResult r = RunProcess("qz_slow", {}, 60000);
  const auto elapsed = Steady::now() - start;
  SetWaitHook(nullptr);
  EXPECT_TRUE(r.Exited);
  EXPECT_EQ(r.Output, "part\n");
  // No more often than every 20 ms.
  EXPECT_LE(hook_calls.load(), int(elapsed / std::chrono::milliseconds(kWaitHookMs)) + 2);
  // No hook: none is called.
  hook_calls = 0;
  path.Add("qz_quick", "sleep 0.3\necho part\n");
  RunProcess("qz_quick", {}, 5000);
  EXPECT_EQ(hook_calls.load(), 0);
}

TEST(Process, TheProgramStartsWithNoSignalBlocked) {
  // grep itself, not a stand-in script: the shell would clear its own mask.
  // A worker thread that blocks signals for itself must not hand that mask to
  // the program: a blocked SIGTERM or SIGINT would keep it from ending.
  TProcessResult r;
  std::thread worker([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    r = RunProcess("grep", {"^SigBlk:", "/proc/self/status"}, 5000);
  });
  worker.join();
  EXPECT_TRUE(r.Exited);
  EXPECT_EQ(r.Output, "SigBlk:\t0000000000000000\n");
}

TEST(Process, AProgramNotOnThePathRaises) {
  StandInPath path(StandInPath::Mode::kOnly);
  EXPECT_THROW(RunProcess("qz_no_such_program", {}, 1000), EProcessStartError);
  // Found but not executable.
  path.Add("qz_not_executable", "exit 0\n");
  std::filesystem::permissions(path.File("qz_not_executable"), std::filesystem::perms::owner_read);
  EXPECT_THROW(RunProcess("qz_not_executable", {}, 1000), EProcessStartError);
}

}  // namespace
