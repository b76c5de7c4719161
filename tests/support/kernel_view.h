// What the kernel shows of this test process, for a test clock that must tell
// a device that says nothing from a machine that is only slow: the threads
// that are runnable, and the bytes that lie unread in the receive queues of
// IPv4 TCP connections. Nothing here touches a socket or an object of the
// code under test: a connection's end is named by its addresses, as the
// simulator on its other end sees them.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qz_test {

// An IPv4 address and port, both in network byte order as in sockaddr_in.
struct TTcpAddress {
  uint32_t Ip = 0;
  uint16_t Port = 0;
  auto operator<=>(const TTcpAddress&) const = default;
};
TTcpAddress LocalAddressOf(int fd);
TTcpAddress PeerAddressOf(int fd);

// One end of a connection: its own address and its peer's.
struct TTcpEnd {
  TTcpAddress Local;
  TTcpAddress Remote;
  auto operator<=>(const TTcpEnd&) const = default;
};
// The end that the other side of a socket of this process has.
TTcpEnd FarEndOf(int fd);

// One reading of /proc/net/tcp of this network namespace.
class TTcpTable {
 public:
  static TTcpTable Read();
  // The end is there (in any state but listening).
  bool Has(const TTcpEnd& end) const { return ends_.count(end) > 0; }
  // The end holds bytes its owner has not read.
  bool Unread(const TTcpEnd& end) const;
  // A listening end at `local` (or at any address, on its port) holds
  // connections not accepted yet.
  bool Unaccepted(const TTcpAddress& local) const;

 private:
  std::map<TTcpEnd, uint32_t> ends_;                         // each end's unread bytes
  std::vector<std::pair<TTcpAddress, uint32_t>> listening_;  // each one's unaccepted connections
};

// A thread of this process other than `spared`, or of a process it started
// (and theirs), as the kernel sees it now.
struct TThreadState {
  pid_t Tid = 0;
  // Runnable or in an uninterruptible wait: it has work it has not been
  // given a core for, or is given one now.
  bool Busy = false;
  // The time it has run and waited runnable so far.
  uint64_t HeldNs = 0;
};
std::vector<TThreadState> ThreadStates(pid_t spared);
// The tids of those that are busy now.
std::vector<pid_t> BusyThreads(pid_t spared);

}  // namespace qz_test
