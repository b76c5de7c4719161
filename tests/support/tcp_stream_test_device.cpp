/*
 * Carries bytes over a real loopback TCP connection: one side is a device whose reader thread
 * moves what it receives into the receive buffer, the other a one-client server that a test sends
 * from. OpenPort publishes the socket in fd_ and starts the reader; ClosePort takes the socket
 * back, ends the reader and closes it. The server has to listen before OpenPort connects, and
 * Accept has to succeed before Send can.
 */
#include "tcp_stream_test_device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

sockaddr_in LoopbackAddress(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + host);
  }
  // Tests stay on this machine.
  if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) throw std::invalid_argument("not loopback: " + host);
  return a;
}

}  // namespace

TTcpStreamTestDevice::TTcpStreamTestDevice(TSourceType kind, std::string host, uint16_t port,
                                           int32_t log_id)
    : TQZ_BaseDevice(kind, log_id, 0, nullptr, true), host_(std::move(host)), port_(port) {}

TTcpStreamTestDevice::~TTcpStreamTestDevice() {
  ClosePort();
}

bool TTcpStreamTestDevice::OpenPort(std::string& ErrText) {
  if (fd_ >= 0) return true;
  const sockaddr_in a = LoopbackAddress(host_, port_);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ErrText = "connect failed: errno " + std::to_string(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  // The reader ends when it finds a negative fd_, so the socket is stored before the thread
  // starts.
  fd_ = fd;
  FSession.PortIsOpened = true;
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

bool TTcpStreamTestDevice::ClosePort() {
  const int fd = fd_.exchange(-1);
  // The shutdown wakes a reader blocked in recv. The descriptor is closed only after the join, as
  // its number could otherwise be reused under the reader.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  if (fd >= 0) close(fd);
  FSession.PortIsOpened = false;
  return true;
}

bool TTcpStreamTestDevice::DeviceWrite(const std::string& Cmd) {
  const int fd = fd_;
  return fd >= 0 &&
         send(fd, Cmd.data(), Cmd.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Cmd.size());
}

void TTcpStreamTestDevice::ReadLoop() {
  char buf[64];
  for (;;) {
    const int fd = fd_;
    if (fd < 0) return;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // 0 is the peer's end of stream. The thread ends but fd_ stays set, so ClosePort still has a
    // socket to close.
    if (n <= 0) return;
    // The test's buffer is large enough for what the tests send.
    ReceiveBuffer->WriteAnsi(std::string(buf, static_cast<size_t>(n)));
    received_ += static_cast<uint64_t>(n);
  }
}

TLoopbackSender::TLoopbackSender(const std::string& address) : address_(address) {
  sockaddr_in a = LoopbackAddress(address, 0);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 1) != 0) {
    throw std::runtime_error("loopback server failed: errno " + std::to_string(errno));
  }
  socklen_t len = sizeof a;
  // Port 0 made the kernel choose a free port at the bind; the real number is read back here.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

TLoopbackSender::~TLoopbackSender() {
  if (client_fd_ >= 0) close(client_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool TLoopbackSender::Accept() {
  pollfd p{listen_fd_, POLLIN, 0};
  if (poll(&p, 1, 5000) != 1) return false;
  client_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client_fd_ < 0) return false;
  const int one = 1;
  // Small pieces should travel as they are sent.
  setsockopt(client_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

bool TLoopbackSender::Send(const std::string& bytes) {
  return client_fd_ >= 0 && send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(bytes.size());
}
