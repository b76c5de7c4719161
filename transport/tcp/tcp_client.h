// TCP client of the command connections: IPv4, TCP_NODELAY, a bounded
// connect, line and single-receive reads with time-outs, SIGPIPE-free writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "tcp_errors.h"

// Operations raise EIdSocketError (with errno) for errors of the operating
// system, EIdConnClosedGracefully when the peer has closed the connection in
// order, and EIdClosedSocket when used while not connected or after Abort().
// A reset by the peer is socket error 104 (ECONNRESET), on reads and writes.
//
// Threads: one holder at a time runs connect, I/O and disconnect (the in-use
// flag below decides who holds it); any thread may ask Connected(), InUse()
// and HasSocket(), and Abort() the holder's operations.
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

  // Raises EIdSocketError when the system has no descriptor left for the
  // client's wake-up channel.
  TTCPClient();
  TTCPClient(std::string host, uint16_t port);
  TTCPClient(const TTCPClient&) = delete;
  TTCPClient& operator=(const TTCPClient&) = delete;
  ~TTCPClient();

  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetPort(uint16_t port) { port_ = port; }

  // Connects to Host:Port (an IPv4 text). A connect that does not complete
  // within `timeout_ms` raises EIdSocketError with ETIMEDOUT. A client whose
  // connection has broken (Connected() false) drops the old socket and
  // connects anew; only a working connection raises "Already connected.".
  void Connect(int timeout_ms = kConnectTimeoutMs);
  // The connection works: a socket is open, neither end has closed it and no
  // error has ended it; or the peer has closed but bytes it sent before are
  // still unread and no read has met the end yet (an answer sent just before
  // the close can still be read).
  // Asks the kernel each time, so it sees a close or reset that no read has
  // met yet.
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
  // reset). Holder only.
  void DisconnectSocket();
  // Orderly close: sends FIN, discards what has arrived, closes. Holder only.
  void Disconnect();

  // From any thread: ends the operations of the client's current holder. A
  // connect, read or write that waits returns at once with EIdClosedSocket,
  // and so does every later one until the holder releases the client; the
  // holder then disconnects as usual. The socket itself is closed only by the
  // holder, so no thread ever acts on a descriptor number that the system has
  // handed on. False (nothing done) when no one holds the client.
  bool Abort();
  bool Aborted() const { return (state_.load() & kAbortedBit) != 0; }

  // Of the connected socket; empty / 0 before the first connect. They stay
  // readable after a disconnect. Holder only.
  const std::string& LocalIP() const { return local_ip_; }
  uint16_t LocalPort() const { return local_port_; }

  // The in-use flag: a request cycle or a whole block transfer holds the
  // client from its connect to its disconnect. Taking it is one atomic step;
  // releasing it also ends an abort.
  bool TryAcquire();
  void Release();
  bool InUse() const { return (state_.load() & kInUseBit) != 0; }

 private:
  static constexpr uint32_t kInUseBit = 1;
  static constexpr uint32_t kAbortedBit = 2;

  int Socket() const;  // the open socket, or raises EIdClosedSocket
  void CheckAbort() const;
  void CloseFd();
  void DrainWake();
  // One recv into rx_; raises on the peer's close and on errors.
  void ReceiveSome();
  // Waits for the socket to be readable; false on time-out; raises after an
  // abort.
  bool WaitForData(int fd, int timeout_ms);

  std::string host_;
  uint16_t port_ = 0;
  // The socket. Written by the holder; closed only under fd_lock_, which the
  // cross-thread Connected() also takes, so it never probes a reused number.
  mutable std::mutex fd_lock_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> peer_closed_{false};  // a read or write has seen the end
  int wake_fd_ = -1;                      // eventfd signalled by Abort()
  std::string rx_;                        // received and not yet delivered (holder only)
  std::atomic<size_t> rx_size_{0};        // rx_.size() for Connected() on other threads
  bool read_ln_timed_out_ = false;
  std::string local_ip_;
  uint16_t local_port_ = 0;
  std::atomic<uint32_t> state_{0};  // kInUseBit | kAbortedBit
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
