/*
 * Checks Ping and PingSeconds, once against the real loopback address and otherwise against a
 * shell script called ping that StandInPath supplies. The script saves its arguments to a file,
 * plays back a fixed transcript and exits with a chosen status. Tests can thus compare what Ping
 * passed on, what it returned and what it left in the output string. The script must be added
 * before Ping is called.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ping.h"
#include "process.h"
#include "stand_in_path.h"

namespace {

TEST(Ping, ReplyTimeOutInWholeSecondsHalvesToEven) {
  // 2500 ms is 2.5 s and goes down to 2, while 3500 ms is 3.5 s and goes up to 4. Results below
  // one second, zero and negative times included, are raised to 1.
  const std::vector<std::pair<int32_t, int>> cases = {
      {1500, 2}, {2500, 2}, {3500, 4}, {499, 1}, {400, 1},  {500, 1},  {501, 1},
      {1499, 1}, {1000, 1}, {0, 1},    {-20, 1}, {2000, 2}, {2501, 3},
  };
  for (const auto& [ms, seconds] : cases) EXPECT_EQ(PingSeconds(ms), seconds) << ms;
}

TEST(Ping, LoopbackAnswersForReal) {
  std::string output;
  EXPECT_TRUE(Ping("127.0.0.1", 1500, output));
  EXPECT_NE(output.find("127.0.0.1"), std::string::npos);
}

// A stand-in "ping" that records its arguments, one per line, and then
// prints `transcript` and exits with `status`.
std::string FakePing(const StandInPath& path, const std::string& transcript, int status) {
  const std::string args = path.File("args");
  // The transcript sits inside single quotes in the script, so it must not contain one itself. The
  // redirection truncates the args file, so each run leaves only its own arguments.
  path.Add("ping", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args +
                       "'\nprintf '%s' '" + transcript + "'\nexit " + std::to_string(status) +
                       "\n");
  return args;
}

TEST(Ping, PassesThreeSeparateArguments) {
  StandInPath path;
  const std::string args = FakePing(path, "PING\n64 bytes from 127.0.0.5\n", 0);
  std::string output;
  EXPECT_TRUE(Ping("127.0.0.5", 1500, output));
  // One line per argument shows that "-c 1" arrives as a single argument with its space inside.
  EXPECT_EQ(StandInPath::ReadFile(args), "-c 1\n-W 2\n127.0.0.5\n");
  EXPECT_EQ(output, "PING\n64 bytes from 127.0.0.5\n");
  EXPECT_TRUE(Ping("device-7.local", 499, output));
  EXPECT_EQ(StandInPath::ReadFile(args), "-c 1\n-W 1\ndevice-7.local\n");
}

TEST(Ping, OnlyStatusZeroWithASecondLineCounts) {
  struct Case {
    std::string transcript;
    int status;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"PING x\n64 bytes from x\n", 0, true},
      {"PING x\n", 0, false},                           // one line only
      {"PING x\n\n1 packets transmitted\n", 0, false},  // empty second line
      {"", 0, false},
      {"PING x\n--- x ping statistics ---\n1 packets transmitted, 0 received\n", 1, false},
      {"ping: unknown host\n", 2, false},
  };
  for (const Case& c : cases) {
    StandInPath path;
    FakePing(path, c.transcript, c.status);
    // Old text must be replaced, even when the transcript is empty or the ping fails.
    std::string output = "stale";
    EXPECT_EQ(Ping("127.0.0.5", 1500, output), c.answered) << c.transcript;
    EXPECT_EQ(output, c.transcript);
  }
}

TEST(Ping, RefusesHostsThatAreNoPlainNameOrAddress) {
  StandInPath path;
  // This script would count as an answer, so a false result can only come from refusing the host.
  const std::string args = FakePing(path, "PING\n64 bytes\n", 0);
  for (const std::string host :
       {"-f", "-c 100000", "127.0.0.1 -f", "a;b", "$(reboot)", "", "host\nname", "a/b"}) {
    std::string output;
    EXPECT_FALSE(Ping(host, 1500, output)) << host;
    EXPECT_FALSE(output.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(args));  // ping never ran
}

TEST(Ping, AMissingProgramRaises) {
  StandInPath path(StandInPath::Mode::kOnly);
  std::string output;
  EXPECT_THROW(Ping("127.0.0.1", 1500, output), EProcessStartError);
}

}  // namespace
