// Reachability check through the system "ping".
#pragma once

#include <cstdint>
#include <string>

// Time the ping program may need beyond its own reply time-out before it is
// killed (start-up, name resolution).
constexpr uint32_t kPingRunAllowanceMs = 5000;

// The reply time-out in whole seconds that "-W" gets for `timeout_ms`:
// rounded to the nearest second, halves to the even one, at least 1.
int PingSeconds(int32_t timeout_ms);

// Runs "ping" (found on PATH) with the arguments "-c 1", "-W <seconds>" and
// `host`. True when it ended with status 0 and its output has a non-empty
// second line. `output` receives its standard output. A host that is not an
// IPv4 text or a plain host name is refused without running ping (false, and
// `output` says so). Raises EProcessStartError when ping cannot be started.
bool Ping(const std::string& host, int32_t timeout_ms, std::string& output);
