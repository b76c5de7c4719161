/*
 * Wraps the kernel's socket calls so that failures become exceptions and waits keep one total time
 * limit. A wait fixes its deadline once and recomputes the remainder before each poll, so
 * interruptions and partial progress do not extend it. Reads and writes can also watch a second
 * descriptor that lets another thread end the wait. The state queries at the end consume no
 * received bytes.
 */
#include "socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "hooked_wait.h"
#include "tcp_errors.h"

EIdSocketError::EIdSocketError(int last_error)
    : EIdSocketError(last_error, "Socket Error # " + std::to_string(last_error) + " " +
                                     std::strerror(last_error)) {}

namespace qz_socket {

SteadyClock::time_point DeadlineAfter(int timeout_ms) {
  return SteadyClock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

int RemainingMs(SteadyClock::time_point deadline, int timeout_ms) {
  // A negative time-out never looks at the deadline, which DeadlineAfter has then set to the
  // present moment.
  if (timeout_ms < 0) return kInfinite;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void ThrowSocketError(int err) {
  throw EIdSocketError(err);
}

void SetNonBlocking(int fd) {
  // The present flags are read first because F_SETFL replaces the whole set.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) ThrowSocketError(errno);
}

sockaddr_in MakeAddress(const std::string& ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    throw EIdSocketError(EINVAL, "Not an IPv4 address: " + ip);
  }
  return address;
}

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

void LocalAddress(int fd, std::string& ip, uint16_t& port) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  // On failure ip and port keep their former values.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
  ip = AddressText(address);
  port = ntohs(address.sin_port);
}

bool WaitReadable(int fd, int timeout_ms, int wake_fd) {
  const auto deadline = DeadlineAfter(timeout_ms);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int n = PollWithHook(p, wake_fd >= 0 ? 2 : 1, RemainingMs(deadline, timeout_ms));
    // The signal on wake_fd is not consumed here. The caller has to drain it, or the next wait
    // returns at once.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) ThrowSocketError(errno);
  }
}

void SendAll(int fd, const std::string& data, int timeout_ms, int wake_fd) {
  const auto deadline = DeadlineAfter(timeout_ms);
  size_t done = 0;
  while (done < data.size()) {
    // Sending is tried first, and poll runs only when the buffer is full. If 60000 of 100000 bytes
    // are taken, the next call starts at offset 60000 with 40000 left. An exception can leave a
    // part already sent, and that amount is not reported.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE) ThrowSocketError(ECONNRESET);
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowSocketError(errno);
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    const int ready = PollWithHook(p, wake_fd >= 0 ? 2 : 1, RemainingMs(deadline, timeout_ms));
    if (ready == 0) ThrowSocketError(ETIMEDOUT);
    if (ready < 0 && errno != EINTR) ThrowSocketError(errno);
    // A signal wins even when the socket has room at the same moment.
    if (ready > 0 && wake_fd >= 0 && p[1].revents != 0) throw EIdClosedSocket("Disconnected.");
  }
}

TSocketState SocketState(int fd) {
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0 || err != 0) {
    return TSocketState::Broken;
  }
  tcp_info info{};
  // The earlier getsockopt wrote its result length into size, so it must be set again for the
  // larger structure.
  size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return TSocketState::Broken;
  switch (info.tcpi_state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:  // our side has shut down writing; the peer still may send
    case TCP_FIN_WAIT2:
      return TSocketState::Established;
    case TCP_CLOSE_WAIT:  // the peer's FIN has come
    case TCP_LAST_ACK:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
      return TSocketState::PeerClosed;
    default:
      return TSocketState::Broken;
  }
}

size_t PendingBytes(int fd) {
  int count = 0;
  if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<size_t>(count);
}

bool SocketWorks(int fd) {
  switch (SocketState(fd)) {
    case TSocketState::Established:
      return true;
    case TSocketState::PeerClosed:
      // If the peer sent 12 bytes and closed, this is true until those 12 are read, then false.
      return PendingBytes(fd) > 0;
    case TSocketState::Broken:
      return false;
  }
  return false;
}

}  // namespace qz_socket
