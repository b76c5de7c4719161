// TCP client of the command connections: IPv4, TCP_NODELAY, a bounded
// connect, line and single-receive reads with time-outs, SIGPIPE-free writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tcp_errors.h"

// Operations raise EIdSocketError (with errno) for errors of the operating
// system, EIdConnClosedGracefully when the peer has closed the connection in
// order, and EIdClosedSocket when used while not connected.
//
// Threads: one holder at a time runs connect, I/O and disconnect (the in-use
// flag below decides who holds it); any thread may ask Connected(), InUse()
// and HasSocket().
class TTCPClient {
 public:
  static constexpr int kConnectTimeoutMs = 5000;
  // Longest wait for room in the send buffer; a peer that stops reading
  // cannot hold a writer for ever.
  static constexpr int kWriteTimeoutMs = 20000;
  // A line read that finds no LF within this many bytes raises
  // EIdReadLnMaxLineLengthExceeded.
  static constexpr size_t kMaxLineLength = 16384;
  // Most bytes that one ReadReceive delivers.
  static constexpr size_t kReceiveSize = 65536;

  TTCPClient() = default;
  TTCPClient(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}
  TTCPClient(const TTCPClient&) = delete;
  TTCPClient& operator=(const TTCPClient&) = delete;
  ~TTCPClient();

  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetPort(uint16_t port) { port_ = port; }

  // Connects to Host:Port (an IPv4 text). A connect that does not complete
  // within `timeout_ms` raises EIdSocketError with ETIMEDOUT.
  void Connect(int timeout_ms = kConnectTimeoutMs);
  // A socket is open and neither end is known to have closed it.
  bool Connected() const;
  bool HasSocket() const { return fd_.load() >= 0; }

  // Writes all bytes in order.
  void Write(const std::string& bytes);
  // One line ending in LF, without the LF and a CR before it. The whole line
  // must arrive within `timeout_ms`; otherwise the result is empty,
  // ReadLnTimedOut() is true and the bytes received so far stay for the next
  // read. A peer that closes before the LF raises EIdConnClosedGracefully.
  std::string ReadLn(int timeout_ms);
  bool ReadLnTimedOut() const { return read_ln_timed_out_; }
  // The bytes of one receive (bytes left over by an earlier ReadLn first),
  // waiting at most `timeout_ms` for them; empty when none came.
  std::string ReadReceive(int timeout_ms);

  // Closes the socket at once; unread data are dropped (the peer may see a
  // reset).
  void DisconnectSocket();
  // Orderly close: sends FIN, discards what has arrived, closes.
  void Disconnect();

  // Of the connected socket; empty / 0 before the first connect. They stay
  // readable after a disconnect.
  const std::string& LocalIP() const { return local_ip_; }
  uint16_t LocalPort() const { return local_port_; }

  // The in-use flag: a request cycle or a whole block transfer holds the
  // client from its connect to its disconnect. Taking it is one atomic step.
  bool TryAcquire() { return !in_use_.exchange(true); }
  void Release() { in_use_.store(false); }
  bool InUse() const { return in_use_.load(); }

 private:
  int Socket() const;  // the open socket, or raises EIdClosedSocket
  void CloseFd();
  // One recv into rx_; raises on the peer's close and on errors.
  void ReceiveSome();

  std::string host_;
  uint16_t port_ = 0;
  // Atomic so that other threads may ask Connected(); written by the holder.
  std::atomic<int> fd_{-1};
  std::atomic<bool> peer_closed_{false};
  std::string rx_;  // received and not yet delivered (holder only)
  bool read_ln_timed_out_ = false;
  std::string local_ip_;
  uint16_t local_port_ = 0;
  std::atomic<bool> in_use_{false};
};

// Holds a client's in-use flag for one scope when it could be taken.
class TTCPClientUse {
 public:
  explicit TTCPClientUse(TTCPClient& client) : client_(client), held_(client.TryAcquire()) {}
  TTCPClientUse(const TTCPClientUse&) = delete;
  TTCPClientUse& operator=(const TTCPClientUse&) = delete;
  ~TTCPClientUse() {
    if (held_) client_.Release();
  }
  bool Held() const { return held_; }

 private:
  TTCPClient& client_;
  bool held_;
};
