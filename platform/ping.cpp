#include "ping.h"

#include "helpers.h"
#include "process.h"

int PingSeconds(int32_t timeout_ms) {
  if (timeout_ms <= 0) return 1;
  int seconds = timeout_ms / 1000;
  const int rest = timeout_ms % 1000;
  if (rest > 500 || (rest == 500 && seconds % 2 == 1)) ++seconds;
  return seconds == 0 ? 1 : seconds;
}

bool Ping(const std::string& host, int32_t timeout_ms, std::string& output) {
  output.clear();
  // The host reaches ping's argument vector: a text that starts with "-" or
  // holds anything but a plain name would be read as an option.
  if (!IsValidHostArgument(host)) {
    output = "ping not run: invalid host";
    return false;
  }
  const int seconds = PingSeconds(timeout_ms);
  const TProcessResult run =
      RunProcess("ping", {"-c 1", "-W " + std::to_string(seconds), host},
                 static_cast<uint32_t>(seconds) * 1000 + kPingRunAllowanceMs);
  output = run.Output;
  if (!run.Exited || run.ExitStatus != 0) return false;
  TStringList lines;
  SplitString(run.Output, "\n", lines);
  return lines.size() >= 2 && !lines[1].empty();
}
