#include "tcp_client.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "socket_io.h"

using namespace qz_socket;

TTCPClient::~TTCPClient() {
  CloseFd();
}

void TTCPClient::Connect(int timeout_ms) {
  if (fd_.load() >= 0) throw EIdSocketError(EISCONN, "Already connected.");
  const sockaddr_in address = MakeAddress(host_, port_);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowSocketError(errno);
  auto fail = [fd](int err) {
    ::close(fd);
    ThrowSocketError(err);
  };
  // Commands are small and each waits for its answer: no Nagle delay.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) fail(errno);
    const auto deadline = DeadlineAfter(timeout_ms);
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, RemainingMs(deadline, timeout_ms));
      if (n > 0) break;
      if (n == 0) fail(ETIMEDOUT);
      if (errno != EINTR) fail(errno);
    }
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) fail(errno);
    if (err != 0) fail(err);
  }
  rx_.clear();
  read_ln_timed_out_ = false;
  peer_closed_.store(false);
  LocalAddress(fd, local_ip_, local_port_);
  fd_.store(fd);
}

bool TTCPClient::Connected() const {
  return fd_.load() >= 0 && !peer_closed_.load();
}

int TTCPClient::Socket() const {
  const int fd = fd_.load();
  if (fd < 0) throw EIdClosedSocket("Disconnected.");
  return fd;
}

void TTCPClient::Write(const std::string& bytes) {
  SendAll(Socket(), bytes, kWriteTimeoutMs);
}

void TTCPClient::ReceiveSome() {
  char buffer[kReceiveSize];
  for (;;) {
    const ssize_t n = ::recv(Socket(), buffer, sizeof buffer, 0);
    if (n > 0) {
      rx_.append(buffer, static_cast<size_t>(n));
      return;
    }
    if (n == 0) {
      peer_closed_.store(true);
      throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    const int err = errno;
    peer_closed_.store(true);  // a reset or a dead link: nothing more comes
    ThrowSocketError(err);
  }
}

std::string TTCPClient::ReadLn(int timeout_ms) {
  read_ln_timed_out_ = false;
  const int fd = Socket();
  const auto deadline = DeadlineAfter(timeout_ms);
  for (;;) {
    const size_t lf = rx_.find('\n');
    if (lf != std::string::npos) {
      if (lf > kMaxLineLength) {
        rx_.clear();
        throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
      }
      std::string line = rx_.substr(0, lf);
      rx_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (rx_.size() > kMaxLineLength) {
      rx_.clear();
      throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
    }
    if (peer_closed_.load()) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    const int wait_ms = RemainingMs(deadline, timeout_ms);
    if (wait_ms == 0 || !WaitReadable(fd, wait_ms)) {
      read_ln_timed_out_ = true;
      return std::string();
    }
    ReceiveSome();
  }
}

std::string TTCPClient::ReadReceive(int timeout_ms) {
  const int fd = Socket();
  if (rx_.empty()) {
    if (peer_closed_.load()) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    if (!WaitReadable(fd, timeout_ms)) return std::string();
    ReceiveSome();
  }
  std::string bytes;
  bytes.swap(rx_);
  return bytes;
}

void TTCPClient::CloseFd() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  rx_.clear();
  peer_closed_.store(false);
}

void TTCPClient::DisconnectSocket() {
  CloseFd();
}

void TTCPClient::Disconnect() {
  const int fd = fd_.load();
  if (fd >= 0) {
    ::shutdown(fd, SHUT_WR);
    // Unread bytes at close would make the kernel send a reset instead of
    // the orderly end.
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  CloseFd();
}
