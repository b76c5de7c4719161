/*
 * Runs one TCP connection for a single holder while other threads may query it or abort it.
 * Received bytes collect in rx_, from which line reads and block reads are served before the
 * socket is asked again. An abort sets a bit in state_ and signals an eventfd that the waits poll
 * beside the socket; the bit is what counts, and a signal without it is treated as stale and
 * drained. The holder takes the flag first, then connects, transfers, disconnects and releases.
 */
#include "tcp_client.h"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "hooked_wait.h"
#include "socket_io.h"

using namespace qz_socket;

// The eventfd must be non-blocking, since DrainWake reads until a read fails.
TTCPClient::TTCPClient() : wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wake_fd_ < 0) ThrowSocketError(errno);
}

TTCPClient::TTCPClient(std::string host, uint16_t port) : TTCPClient() {
  host_ = std::move(host);
  port_ = port;
}

TTCPClient::~TTCPClient() {
  CloseFd();
  ::close(wake_fd_);
}

bool TTCPClient::TryAcquire() {
  uint32_t expected = 0;
  // Succeeds only from 0, so a client that is held, aborted or not, cannot be taken a second time.
  if (!state_.compare_exchange_strong(expected, kInUseBit)) return false;
  DrainWake();  // a signal of an abort that came too late for the last holder
  return true;
}

void TTCPClient::Release() {
  // Clears the in-use and aborted bits in one step.
  state_.store(0);
}

bool TTCPClient::Abort() {
  uint32_t s = state_.load();
  do {
    // A failed exchange reloads s, so a release that slips in between is noticed here and no abort
    // bit is left for the next holder.
    if ((s & kInUseBit) == 0) return false;
  } while (!state_.compare_exchange_weak(s, s | kAbortedBit));
  // The signal follows the bit, so that a holder woken by it finds Aborted() true.
  const uint64_t one = 1;
  if (::write(wake_fd_, &one, sizeof one) < 0) {
    // The counter is far from full; nothing else can fail here.
  }
  return true;
}

void TTCPClient::DrainWake() {
  uint64_t count = 0;
  // One read resets the eventfd counter to zero however many signals it held; the next one fails
  // and ends the loop.
  while (::read(wake_fd_, &count, sizeof count) > 0) {
  }
}

void TTCPClient::CheckAbort() const {
  if (Aborted()) throw EIdClosedSocket("Disconnected.");
}

void TTCPClient::Connect(int timeout_ms) {
  CheckAbort();
  if (fd_.load() >= 0) {
    if (Connected()) throw EIdSocketError(EISCONN, "Already connected.");
    CloseFd();  // a broken connection: the same client connects again
  }
  // Parsed before the socket is created, so a bad address leaves no descriptor to close.
  const sockaddr_in address = MakeAddress(host_, port_);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowSocketError(errno);
  // The error number arrives as an argument, so close cannot overwrite it through errno.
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
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake_fd_, POLLIN, 0}};
      const int n = PollWithHook(p, 2, RemainingMs(deadline, timeout_ms));
      if (n > 0 && Aborted()) {
        ::close(fd);
        throw EIdClosedSocket("Disconnected.");
      }
      if (n > 0 && p[0].revents != 0) break;
      if (n > 0) {
        DrainWake();  // a stale signal: go on waiting
        continue;
      }
      if (n == 0) fail(ETIMEDOUT);
      if (errno != EINTR) fail(errno);
    }
    // Writability only says that the attempt has finished; SO_ERROR tells whether it succeeded.
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) fail(errno);
    if (err != 0) fail(err);
  }
  // The state of the old connection is reset before fd_ is published, so that Connected() on
  // another thread does not judge the new socket by old flags.
  rx_.clear();
  rx_size_.store(0);
  read_ln_timed_out_ = false;
  peer_closed_.store(false);
  LocalAddress(fd, local_ip_, local_port_);
  std::lock_guard<std::mutex> guard(fd_lock_);
  fd_.store(fd);
}

bool TTCPClient::Connected() const {
  std::lock_guard<std::mutex> guard(fd_lock_);
  const int fd = fd_.load();
  if (fd < 0) return false;
  // A read has met the end: nothing more is to come.
  if (peer_closed_.load()) return false;
  // What was received before the peer's close can still be read.
  if (rx_size_.load() > 0) return true;
  return SocketWorks(fd);
}

int TTCPClient::Socket() const {
  CheckAbort();
  const int fd = fd_.load();
  if (fd < 0) throw EIdClosedSocket("Disconnected.");
  return fd;
}

void TTCPClient::Write(const std::string& bytes) {
  try {
    SendAll(Socket(), bytes, kWriteTimeoutMs, wake_fd_);
  } catch (const EIdSocketError& e) {
    // SendAll reports a broken pipe as ECONNRESET too, so both mark the connection as ended.
    if (e.LastError() == ECONNRESET) peer_closed_.store(true);
    throw;
  } catch (const EIdClosedSocket&) {
    CheckAbort();
    DrainWake();  // a stale signal ended the wait: the write is incomplete
    throw;
  }
}

bool TTCPClient::WaitForData(int fd, int timeout_ms) {
  const auto deadline = DeadlineAfter(timeout_ms);
  for (;;) {
    if (!WaitReadable(fd, RemainingMs(deadline, timeout_ms), wake_fd_)) return false;
    // Checked before the data, so an abort wins even when bytes are waiting.
    CheckAbort();
    pollfd p{fd, POLLIN, 0};
    // WaitReadable does not say which descriptor woke it; this poll without waiting asks the
    // socket alone.
    if (::poll(&p, 1, 0) > 0) return true;
    DrainWake();  // a stale signal of an abort that came after its holder
  }
}

void TTCPClient::ReceiveSome() {
  char buffer[kReceiveSize];
  for (;;) {
    const ssize_t n = ::recv(Socket(), buffer, sizeof buffer, 0);
    if (n > 0) {
      rx_.append(buffer, static_cast<size_t>(n));
      rx_size_.store(rx_.size());
      return;
    }
    if (n == 0) {
      peer_closed_.store(true);
      throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    }
    if (errno == EINTR) continue;
    // Nothing was there after all: ReadLn goes round again, and ReadReceive returns an empty
    // string.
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
  auto take = [this](size_t count, size_t erase) {
    std::string part = rx_.substr(0, count);
    rx_.erase(0, erase);
    rx_size_.store(rx_.size());
    return part;
  };
  for (;;) {
    const size_t lf = rx_.find('\n');
    if (lf != std::string::npos) {
      // Exactly 16384 bytes before the LF still pass, a CR included; one more drops the whole
      // buffer.
      if (lf > kMaxLineLength) {
        take(0, rx_.size());
        throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
      }
      // With "OK\r\nAB" buffered, lf is 3: "OK\r" is taken, four bytes are erased and "AB" stays
      // for the next read. The CR is then removed.
      std::string line = take(lf, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (rx_.size() > kMaxLineLength) {
      take(0, rx_.size());
      throw EIdReadLnMaxLineLengthExceeded("Max line length exceeded.");
    }
    // Tested after the buffer search, so complete lines received before the close are still
    // delivered.
    if (peer_closed_.load()) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    const int wait_ms = RemainingMs(deadline, timeout_ms);
    // A time-out of 0 serves only what is already buffered; a negative one waits without limit.
    if (wait_ms == 0 || !WaitForData(fd, wait_ms)) {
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
    if (!WaitForData(fd, timeout_ms)) return std::string();
    ReceiveSome();
  }
  std::string bytes;
  bytes.swap(rx_);
  rx_size_.store(0);
  return bytes;
}

void TTCPClient::CloseFd() {
  {
    std::lock_guard<std::mutex> guard(fd_lock_);
    // The exchange makes a second call harmless, as it finds -1 and closes nothing.
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  rx_.clear();
  rx_size_.store(0);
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
    // The socket is non-blocking, so this stops when nothing more has arrived and does not wait
    // for the peer's FIN.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  CloseFd();
}
