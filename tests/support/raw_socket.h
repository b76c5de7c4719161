// Plain POSIX sockets for the far end of loopback tests, written without the
// code under test: a listener and a connected socket with blocking calls
// bounded by poll.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RawSocket& operator=(RawSocket&& other) noexcept {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~RawSocket() { Close(); }

  // Connects to ip:port; an invalid socket when it fails. With a
  // `source_ip` the socket is bound to it first (a port the system chooses),
  // as a simulated device at 127.0.0.N opens its connections from its own
  // address.
  static RawSocket Connect(const std::string& ip, uint16_t port,
                           const std::string& source_ip = std::string()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source_ip.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source_ip.c_str(), &local.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return RawSocket();
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return RawSocket();
    }
    return RawSocket(fd);
  }

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // The address this socket is bound to, and its peer's.
  std::string LocalIP() const { return AddressOf(::getsockname); }
  std::string PeerIP() const { return AddressOf(::getpeername); }

  bool Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // What one recv brings within `timeout_ms`; empty on time-out. `eof` is
  // set when the peer closed (recv gave 0) and `error` to errno on failure.
  std::string Receive(int timeout_ms, bool* eof = nullptr, int* error = nullptr) {
    if (eof) *eof = false;
    if (error) *error = 0;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::string();
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0 && eof) *eof = true;
    if (n < 0 && error) *error = errno;
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  // Reads until `count` bytes came, the peer closed or `timeout_ms` passed
  // without data.
  std::string ReceiveAll(size_t count, int timeout_ms) {
    std::string all;
    while (all.size() < count) {
      bool eof = false;
      const std::string part = Receive(timeout_ms, &eof);
      if (part.empty()) break;
      all += part;
    }
    return all;
  }

  // Waits for the peer's close; true on an orderly end (recv 0), false on a
  // reset, an error or no end within `timeout_ms`. `reset` tells which.
  bool WaitForEof(int timeout_ms, bool* reset = nullptr) {
    if (reset) *reset = false;
    for (;;) {
      bool eof = false;
      int error = 0;
      const std::string part = Receive(timeout_ms, &eof, &error);
      if (eof) return true;
      if (error != 0) {
        if (reset) *reset = error == ECONNRESET;
        return false;
      }
      if (part.empty()) return false;
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes with SO_LINGER 0: the peer gets a reset.
  void Reset() {
    if (fd_ < 0) return;
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

 private:
  template <class Query>
  std::string AddressOf(Query query) const {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    query(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
  }

  int fd_ = -1;
};

class RawListener {
 public:
  // Listens on ip:port (0: the system chooses).
  explicit RawListener(const std::string& ip = "127.0.0.1", uint16_t port = 0, int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, backlog) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
  }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;
  ~RawListener() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Valid() const { return fd_ >= 0; }
  uint16_t Port() const { return port_; }

  RawSocket Accept(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return RawSocket();
    return RawSocket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};
