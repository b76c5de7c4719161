#include "socket_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tcp_errors.h"

EIdSocketError::EIdSocketError(int last_error)
    : EIdSocketError(last_error, "Socket Error # " + std::to_string(last_error) + " " +
                                     std::strerror(last_error)) {}

namespace qz_socket {

SteadyClock::time_point DeadlineAfter(int timeout_ms) {
  return SteadyClock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
}

int RemainingMs(SteadyClock::time_point deadline, int timeout_ms) {
  if (timeout_ms < 0) return kInfinite;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void ThrowSocketError(int err) {
  throw EIdSocketError(err);
}

void SetNonBlocking(int fd) {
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
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
  ip = AddressText(address);
  port = ntohs(address.sin_port);
}

void PeerAddress(int fd, std::string& ip, uint16_t& port) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
  ip = AddressText(address);
  port = ntohs(address.sin_port);
}

bool WaitReadable(int fd, int timeout_ms) {
  const auto deadline = DeadlineAfter(timeout_ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, RemainingMs(deadline, timeout_ms));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) ThrowSocketError(errno);
  }
}

void SendAll(int fd, const std::string& data, int timeout_ms) {
  const auto deadline = DeadlineAfter(timeout_ms);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowSocketError(errno);
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, RemainingMs(deadline, timeout_ms));
    if (ready == 0) ThrowSocketError(ETIMEDOUT);
    if (ready < 0 && errno != EINTR) ThrowSocketError(errno);
  }
}

}  // namespace qz_socket
