// Thread-per-connection TCP server over IPv4: a listening socket, one thread
// per accepted connection that runs the connect event, the execute event
// again and again while the connection is open, and the disconnect event.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcp_errors.h"

struct sockaddr_in;

// One accepted connection. Reads and writes belong to the connection's own
// thread (inside its events); Disconnect() and the queries may come from any
// thread.
class TTCPConnection {
 public:
  static constexpr int kInfiniteTimeout = -1;
  // Most bytes that one ReadAvailable delivers.
  static constexpr size_t kMaxReadSize = 1048576;
  // Longest wait for room in the send buffer.
  static constexpr int kWriteTimeoutMs = 20000;

  TTCPConnection(const TTCPConnection&) = delete;
  TTCPConnection& operator=(const TTCPConnection&) = delete;
  ~TTCPConnection();

  const std::string& PeerIP() const { return peer_ip_; }
  uint16_t PeerPort() const { return peer_port_; }
  // Rises with every accepted connection of the process: the connection
  // events of two connections may run in either order, this tells the newer.
  uint64_t AcceptOrder() const { return accept_order_; }
  const std::string& LocalIP() const { return local_ip_; }
  uint16_t LocalPort() const { return local_port_; }

  // Longest wait of ReadAvailable for the first byte; infinite by default.
  void SetReadTimeout(int ms) { read_timeout_ms_.store(ms); }
  int ReadTimeout() const { return read_timeout_ms_.load(); }

  // Every byte available now, waiting up to ReadTimeout() when none is;
  // empty when nothing came. Raises EIdConnClosedGracefully when the peer has
  // closed in order, EIdSocketError on a socket error (104: reset by the
  // peer) and EIdClosedSocket after Disconnect().
  std::string ReadAvailable();
  void Write(const std::string& bytes);

  // Ends the connection from any thread: its thread leaves the execute loop
  // and runs the disconnect event.
  void Disconnect();
  // Neither end has closed the connection and no socket error ended it (the
  // kernel is asked, so a close that no read has met yet counts), or the peer
  // has closed but what it sent before is still unread.
  bool Connected() const;
  // Neither end has closed the connection and no socket error ended it, the
  // kernel asked, whatever the peer sent before a close is still unread.
  bool Up() const;
  // The socket still exists (it is closed after the disconnect event).
  bool HasSocket() const { return fd_.load() >= 0; }
  // Bytes that ReadAvailable has delivered so far.
  uint64_t BytesDelivered() const { return bytes_delivered_.load(); }

 private:
  friend class TTCPServerAccess;  // the server's machinery creates and closes
  // `peer` as the accept gave it.
  TTCPConnection(int fd, const sockaddr_in& peer);
  void CloseSocket();  // by the connection's thread after its last event
  // After an execute event that took no bytes: waits until data arrive, the
  // connection ends or `backoff_ms` pass; when the event did not even try to
  // read, it waits the back-off whatever is pending, so an event that returns
  // at once cannot make its thread spin.
  void WaitAfterIdleEvent(uint64_t reads_before, uint64_t bytes_before, int backoff_ms);
  // No read has met the end and no Disconnect() came.
  bool Open() const;

  const uint64_t accept_order_;
  // The socket: closed only by the connection's thread, under fd_lock_, so
  // that Disconnect() from another thread never hits a reused number.
  mutable std::mutex fd_lock_;
  std::atomic<int> fd_;
  std::atomic<uint64_t> read_calls_{0};       // ReadAvailable calls so far
  std::atomic<uint64_t> bytes_delivered_{0};  // bytes they delivered
  std::atomic<bool> closed_by_us_{false};
  std::atomic<bool> peer_closed_{false};  // orderly close or socket error seen
  std::atomic<int> read_timeout_ms_{kInfiniteTimeout};
  std::string peer_ip_;  // set before the connection's thread starts
  uint16_t peer_port_ = 0;
  std::string local_ip_;
  uint16_t local_port_ = 0;
};

using TTCPConnectionPtr = std::shared_ptr<TTCPConnection>;

class TTCPServer {
 public:
  // Events run on the connection's thread. An exception that escapes one
  // ends that connection (it is disconnected); none leaves the thread.
  using TConnectionEvent = std::function<void(const TTCPConnectionPtr& connection)>;

  TTCPServer();
  TTCPServer(const TTCPServer&) = delete;
  TTCPServer& operator=(const TTCPServer&) = delete;
  // Deactivates. Safe from inside one of the server's own events.
  ~TTCPServer();

  // The events are taken by each connection when its thread starts; setting
  // them affects later connections only.
  void SetOnConnect(TConnectionEvent event);
  void SetOnExecute(TConnectionEvent event);
  void SetOnDisconnect(TConnectionEvent event);
  // Runs on the accept loop's thread when a connection is ready for it, before
  // the loop takes it (not in AcceptWaiting); an exception is dropped.
  void SetOnAccept(std::function<void()> event);

  // The address to listen on; "0.0.0.0" (every interface) by default.
  void SetBindIP(std::string ip);
  // 0 lets the system choose; after Activate() it holds the port bound.
  void SetDefaultPort(uint16_t port);
  uint16_t DefaultPort() const;

  // Binds (SO_REUSEADDR) and listens; raises EIdSocketError when it cannot.
  // Does nothing while active.
  void Activate();
  // Stops listening, disconnects every connection and joins every connection
  // thread but the calling one, so it may run from inside a connection's own
  // event (that thread ends by itself once its event returns). From a
  // connection thread, a call while another deactivation runs returns at once;
  // from any other thread every call returns only when no event of the server
  // runs any more. It waits for the events' end as every wait does (with the
  // wait hook on the thread that has one), the joins only after it.
  void Deactivate();
  bool Active() const;

  // Only connections from this IPv4 address are taken; any other peer is
  // closed at once, with an error line in the log. Empty (the default): any
  // peer.
  void SetAllowedPeerIP(std::string ip);
  // Most connections open at a time (one whose close is under way no longer
  // counts); a connection beyond them is closed at once with an error line.
  static constexpr size_t kDefaultMaxConnections = 4;
  void SetMaxConnections(size_t count);
  // The newest connection wins: at the limit, the oldest open connection is
  // ended (with an error line) and the new one taken.
  void SetNewestWins(bool wins);
  // Log id of the server's error lines (refused peers); -1, none, by default.
  void SetLogId(int32_t log_id);
  // The pause of the execute loop after an event that took no bytes.
  static constexpr int kIdleBackoffMs = 50;

  // Connections whose thread has not yet finished its disconnect event.
  size_t ConnectionCount() const;
  std::vector<TTCPConnectionPtr> Connections() const;
  // Accepts at once every connection that the kernel holds ready for the
  // accept loop, with its accept order: an event that must know whether a
  // newer connection has come (a device that opens a new one and closes the
  // old at once) asks this first. A connection refused by the rules above is
  // closed as always.
  void AcceptWaiting();
  // Disconnects every open connection (the server stays active).
  void DisconnectAll();

  struct Core;

 private:
  // Shared with the accept and connection threads, so that a server freed
  // from inside one of its own events stays valid for that thread's last steps.
  std::shared_ptr<Core> core_;
};
