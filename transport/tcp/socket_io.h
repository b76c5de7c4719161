// Socket machinery shared by the TCP client and server: non-blocking IPv4
// sockets, waits on the steady clock (on the window's thread in slices of the
// wait hook), SIGPIPE-free writes.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qz_socket {

// Socket waits are real waits of the kernel: they run on the steady clock, not
// on the replaceable process clock, which a test may hold still.
using SteadyClock = std::chrono::steady_clock;

constexpr int kInfinite = -1;

SteadyClock::time_point DeadlineAfter(int timeout_ms);
// Milliseconds left until `deadline` (0 when passed); kInfinite stays kInfinite.
int RemainingMs(SteadyClock::time_point deadline, int timeout_ms);

[[noreturn]] void ThrowSocketError(int err);
void SetNonBlocking(int fd);
// Parses a dotted IPv4 text; raises EIdSocketError(EINVAL) when it is none.
sockaddr_in MakeAddress(const std::string& ip, uint16_t port);
std::string AddressText(const sockaddr_in& address);
void LocalAddress(int fd, std::string& ip, uint16_t& port);

// Waits until fd is readable (or has an error or hang-up); false on time-out.
// With a `wake_fd` (an eventfd, -1 for none) a signal on it ends the wait too:
// the result is then true and the caller looks why.
bool WaitReadable(int fd, int timeout_ms, int wake_fd = -1);
// Writes all of `data`, waiting at most `timeout_ms` for room in all; a signal
// on `wake_fd` ends the wait with EIdClosedSocket. A write to a peer that has
// reset the connection raises socket error 104 (ECONNRESET) whether the
// kernel reports it so or, on later writes, as a broken pipe: to the caller
// both mean that the peer has closed.
void SendAll(int fd, const std::string& data, int timeout_ms, int wake_fd = -1);

// What the kernel knows of a connected TCP socket, without reading from it.
enum class TSocketState { Established, PeerClosed, Broken };
TSocketState SocketState(int fd);
// Bytes received and not yet read from fd.
size_t PendingBytes(int fd);
// The connection works as far as the kernel knows: established, or closed by
// the peer with bytes it sent before still unread.
bool SocketWorks(int fd);

}  // namespace qz_socket
