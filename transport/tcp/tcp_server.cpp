#include "tcp_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "hooked_wait.h"
#include "logger.h"
#include "socket_io.h"

using namespace qz_socket;

// ---- TTCPConnection ----

namespace {
std::atomic<uint64_t> accepted_connections{0};
}  // namespace

TTCPConnection::TTCPConnection(int fd, const sockaddr_in& peer)
    : accept_order_(++accepted_connections),
      fd_(fd),
      peer_ip_(AddressText(peer)),
      peer_port_(ntohs(peer.sin_port)) {
  LocalAddress(fd, local_ip_, local_port_);
}

TTCPConnection::~TTCPConnection() {
  CloseSocket();
}

std::string TTCPConnection::ReadAvailable() {
  ++read_calls_;
  const int fd = fd_.load();
  if (closed_by_us_.load() || fd < 0) throw EIdClosedSocket("Disconnected.");
  if (peer_closed_.load()) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
  if (!WaitReadable(fd, read_timeout_ms_.load())) return std::string();
  std::string data;
  char buffer[65536];
  while (data.size() < kMaxReadSize) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      data.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    const int err = n < 0 ? errno : 0;
    peer_closed_.store(true);
    // What came before the end is delivered; the next read raises.
    if (!data.empty()) break;
    if (closed_by_us_.load()) throw EIdClosedSocket("Disconnected.");
    if (err == 0) throw EIdConnClosedGracefully("Connection Closed Gracefully.");
    ThrowSocketError(err);
  }
  bytes_delivered_ += data.size();
  return data;
}

void TTCPConnection::WaitAfterIdleEvent(uint64_t reads_before, uint64_t bytes_before,
                                        int backoff_ms) {
  if (bytes_delivered_.load() != bytes_before) return;
  const int fd = fd_.load();
  if (fd < 0) return;
  const bool event_reads = read_calls_.load() != reads_before;
  if (!event_reads && !Connected()) {
    // No read of the event will meet the end: take it from the kernel.
    peer_closed_.store(true);
    return;
  }
  // A reading event is woken by data or the peer's close (POLLIN); one that
  // does not read sleeps the back-off, woken early only by Disconnect()
  // (its shutdown gives POLLHUP), since unread data would wake it at once.
  pollfd p{fd, static_cast<short>(event_reads ? POLLIN : 0), 0};
  ::poll(&p, 1, backoff_ms);
}

bool TTCPConnection::Open() const {
  return fd_.load() >= 0 && !closed_by_us_.load() && !peer_closed_.load();
}

void TTCPConnection::Write(const std::string& bytes) {
  const int fd = fd_.load();
  if (closed_by_us_.load() || fd < 0) throw EIdClosedSocket("Disconnected.");
  SendAll(fd, bytes, kWriteTimeoutMs);
}

void TTCPConnection::Disconnect() {
  std::lock_guard<std::mutex> guard(fd_lock_);
  closed_by_us_.store(true);
  // shutdown wakes a read that waits on this socket in another thread.
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool TTCPConnection::Connected() const {
  std::lock_guard<std::mutex> guard(fd_lock_);
  const int fd = fd_.load();
  if (fd < 0 || closed_by_us_.load()) return false;
  if (peer_closed_.load()) return false;
  return SocketWorks(fd);
}

bool TTCPConnection::Up() const {
  std::lock_guard<std::mutex> guard(fd_lock_);
  const int fd = fd_.load();
  if (fd < 0 || closed_by_us_.load() || peer_closed_.load()) return false;
  return SocketState(fd) == TSocketState::Established;
}

void TTCPConnection::CloseSocket() {
  std::lock_guard<std::mutex> guard(fd_lock_);
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// ---- TTCPServer ----

class TTCPServerAccess {
 public:
  static TTCPConnectionPtr Create(int fd, const sockaddr_in& peer) {
    return TTCPConnectionPtr(new TTCPConnection(fd, peer));
  }
  static void CloseSocket(TTCPConnection& connection) { connection.CloseSocket(); }
  static bool Open(const TTCPConnection& connection) { return connection.Open(); }
  // Runs the execute event once, then pauses when it took no bytes.
  static void ExecuteOnce(const TTCPServer::TConnectionEvent& event,
                          const TTCPConnectionPtr& connection, int backoff_ms);
};

namespace {

struct ConnectionRecord {
  TTCPConnectionPtr connection;
  std::thread thread;                 // written under Core::lock
  std::atomic<bool> closing{false};   // the thread has left its execute loop
  std::atomic<bool> finished{false};  // the thread has run its last event
};

}  // namespace

struct TTCPServer::Core {
  ~Core() {
    // Every thread was joined or detached by Deactivate(); these are
    // backstops against std::terminate for a server that never ran one.
    if (accept_thread.joinable()) accept_thread.detach();
    for (auto& r : records) {
      if (r->thread.joinable()) r->thread.detach();
    }
    CloseListener();
  }
  void CloseListener() {
    for (int* fd : {&listen_fd, &wake_read, &wake_write, &reap_read, &reap_write}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  // Serialises the accepts (the accept loop's and AcceptWaiting's), so that
  // accept order is the kernel's, and the listener's close with them. Taken
  // before `lock`.
  std::mutex accept_lock;
  // Guards every field below that is not atomic.
  mutable std::mutex lock;
  TConnectionEvent on_connect;
  TConnectionEvent on_execute;
  TConnectionEvent on_disconnect;
  std::function<void()> on_accept;
  std::string bind_ip = "0.0.0.0";
  std::string allowed_peer_ip;  // empty: any
  size_t max_connections = TTCPServer::kDefaultMaxConnections;
  bool newest_wins = false;
  int32_t log_id = -1;
  uint16_t default_port = 0;
  int listen_fd = -1;
  int wake_read = -1;  // a byte on the wake pipe ends the accept loop
  int wake_write = -1;
  int reap_read = -1;  // a byte on the reap pipe: a connection thread has ended
  int reap_write = -1;
  std::thread accept_thread;
  std::vector<std::shared_ptr<ConnectionRecord>> records;
  // Connection threads that have not yet run their last event, joined or not
  // (a thread that stopped the server from its own event is detached).
  int running = 0;
  std::condition_variable idle;  // running fell or stopping was cleared
  std::atomic<bool> active{false};
  std::atomic<bool> stopping{false};  // written under lock
};

namespace {

using Core = TTCPServer::Core;

// The server whose connection thread this is; none on other threads.
thread_local const Core* current_core = nullptr;

void RunEvent(const TTCPServer::TConnectionEvent& event, const TTCPConnectionPtr& connection) {
  if (!event) return;
  try {
    event(connection);
  } catch (...) {
    connection->Disconnect();
  }
}

}  // namespace

void TTCPServerAccess::ExecuteOnce(const TTCPServer::TConnectionEvent& event,
                                   const TTCPConnectionPtr& connection, int backoff_ms) {
  const uint64_t reads = connection->read_calls_.load();
  const uint64_t bytes = connection->bytes_delivered_.load();
  RunEvent(event, connection);
  connection->WaitAfterIdleEvent(reads, bytes, backoff_ms);
}

namespace {

void ConnectionThread(std::shared_ptr<Core> core, std::shared_ptr<ConnectionRecord> record) {
  current_core = core.get();
  TTCPServer::TConnectionEvent on_connect, on_execute, on_disconnect;
  {
    // Copies: the server's events may be replaced (or the server freed)
    // from inside one of them.
    std::lock_guard<std::mutex> guard(core->lock);
    on_connect = core->on_connect;
    on_execute = core->on_execute;
    on_disconnect = core->on_disconnect;
  }
  const TTCPConnectionPtr& connection = record->connection;
  RunEvent(on_connect, connection);
  // The events run until one of their reads meets the end (so they see it),
  // a Disconnect() or, for events that do not read, the kernel's word.
  while (TTCPServerAccess::Open(*connection)) {
    if (on_execute) {
      TTCPServerAccess::ExecuteOnce(on_execute, connection, TTCPServer::kIdleBackoffMs);
    } else {
      try {
        connection->ReadAvailable();  // nothing to run: only notice the end
      } catch (...) {
      }
    }
  }
  record->closing.store(true);
  RunEvent(on_disconnect, connection);
  TTCPServerAccess::CloseSocket(*connection);
  record->finished.store(true);
  {
    // Under the lock: the listener's pipes are closed under it as well.
    std::lock_guard<std::mutex> guard(core->lock);
    --core->running;
    const char reap = 1;
    if (core->reap_write >= 0 && ::write(core->reap_write, &reap, 1) < 0) {
      // Full: the accept loop has a wake-up pending already.
    }
  }
  core->idle.notify_all();
}

void ReapFinished(Core& core) {
  std::vector<std::shared_ptr<ConnectionRecord>> done;
  {
    std::lock_guard<std::mutex> guard(core.lock);
    for (auto it = core.records.begin(); it != core.records.end();) {
      if ((*it)->finished.load()) {
        done.push_back(*it);
        it = core.records.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : done) {
    if (r->thread.joinable()) r->thread.join();
  }
}

// A peer other than the allowed one could take over a device's data stream
// (the newest connection wins); a flood of connections would cost a thread
// each. A connection whose close is under way no longer counts: its thread
// only runs its disconnect event. At the limit the newest one is refused, or,
// when the newest wins, the oldest open one is ended to make room.
bool Admit(Core& core, const TTCPConnection& connection) {
  std::string allowed;
  size_t max_connections = 0;
  size_t open = 0;
  int32_t log_id = -1;
  bool newest_wins = false;
  TTCPConnectionPtr oldest;
  {
    std::lock_guard<std::mutex> guard(core.lock);
    allowed = core.allowed_peer_ip;
    max_connections = core.max_connections;
    log_id = core.log_id;
    newest_wins = core.newest_wins;
    for (auto& r : core.records) {
      if (r->finished.load() || r->closing.load()) continue;
      ++open;
      if (!oldest || r->connection->AcceptOrder() < oldest->AcceptOrder()) oldest = r->connection;
    }
  }
  const std::string peer = connection.PeerIP() + ":" + std::to_string(connection.PeerPort());
  if (!allowed.empty() && connection.PeerIP() != allowed) {
    LogError(log_id,
             "TTCPServer: connection from " + peer + " refused, only " + allowed + " may connect");
    return false;
  }
  if (open >= max_connections) {
    if (!newest_wins || !oldest) {
      LogError(log_id, "TTCPServer: connection from " + peer + " refused, already " +
                           std::to_string(open) + " connections");
      return false;
    }
    LogError(log_id, "TTCPServer: connection from " + peer + " taken, already " +
                         std::to_string(open) + " connections -> the oldest (" + oldest->PeerIP() +
                         ":" + std::to_string(oldest->PeerPort()) + ") ended");
    oldest->Disconnect();
  }
  return true;
}

// Accepts one connection the kernel holds ready and starts its thread; false
// when none is ready or the server stops. Under core.accept_lock.
bool AcceptOne(const std::shared_ptr<Core>& core, int listen_fd) {
  if (core->stopping.load() || listen_fd < 0) return false;
  // The peer's address comes with the accept: a peer that has reset the
  // connection meanwhile can no longer be asked for it.
  sockaddr_in peer{};
  socklen_t size = sizeof peer;
  const int fd =
      ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      ::usleep(10000);  // out of descriptors: let connections end first
    }
    return errno == EINTR || errno == ECONNABORTED;
  }
  try {
    TTCPConnectionPtr connection = TTCPServerAccess::Create(fd, peer);  // owns fd from here
    if (!Admit(*core, *connection)) return true;  // the connection closes its socket
    auto record = std::make_shared<ConnectionRecord>();
    record->connection = std::move(connection);
    std::lock_guard<std::mutex> guard(core->lock);
    record->thread = std::thread(ConnectionThread, core, record);
    ++core->running;
    core->records.push_back(record);
  } catch (...) {
    // No thread could be made: the connection (which owns fd) is dropped.
  }
  return true;
}

void AcceptLoop(std::shared_ptr<Core> core, int listen_fd, int wake_fd, int reap_fd) {
  for (;;) {
    // Idle, the loop sleeps: it wakes for a connection, for the end of a
    // connection thread (to join it) and for the stop.
    pollfd p[3] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {reap_fd, POLLIN, 0}};
    const int n = ::poll(p, 3, -1);
    if (n < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if (n > 0 && p[2].revents != 0) {
      char drain[64];
      while (::read(reap_fd, drain, sizeof drain) > 0) {
      }
      ReapFinished(*core);
    }
    if (n <= 0 || (p[0].revents & POLLIN) == 0) continue;
    std::function<void()> on_accept;
    {
      std::lock_guard<std::mutex> guard(core->lock);
      on_accept = core->on_accept;
    }
    if (on_accept) {
      try {
        on_accept();
      } catch (...) {
      }
    }
    std::lock_guard<std::mutex> guard(core->accept_lock);
    AcceptOne(core, listen_fd);
  }
}

}  // namespace

TTCPServer::TTCPServer() : core_(std::make_shared<Core>()) {}

TTCPServer::~TTCPServer() {
  Deactivate();
}

void TTCPServer::SetOnConnect(TConnectionEvent event) {
  std::lock_guard<std::mutex> guard(core_->lock);
  core_->on_connect = std::move(event);
}

void TTCPServer::SetOnExecute(TConnectionEvent event) {
  std::lock_guard<std::mutex> guard(core_->lock);
  core_->on_execute = std::move(event);
}

void TTCPServer::SetOnDisconnect(TConnectionEvent event) {
  std::lock_guard<std::mutex> guard(core_->lock);
  core_->on_disconnect = std::move(event);
}

void TTCPServer::SetOnAccept(std::function<void()> event) {
  std::lock_guard<std::mutex> guard(core_->lock);
  core_->on_accept = std::move(event);
}

void TTCPServer::SetBindIP(std::string ip) {
  std::lock_guard<std::mutex> guard(core_->lock);
  core_->bind_ip = std::move(ip);
}

void TTCPServer::SetAllowedPeerIP(std::string ip) {
  std::lock_guard<std::mutex> guard(core_->lock);
  core_->allowed_peer_ip = std::move(ip);
}

void TTCPServer::SetMaxConnections(size_t count) {
  std::lock_guard<std::mutex> guard(core_->lock);
  core_->max_connections = count;
}

void TTCPServer::SetNewestWins(bool wins) {
  std::lock_guard<std::mutex> guard(core_->lock);
  core_->newest_wins = wins;
}

void TTCPServer::SetLogId(int32_t log_id) {
  std::lock_guard<std::mutex> guard(core_->lock);
  core_->log_id = log_id;
}

void TTCPServer::SetDefaultPort(uint16_t port) {
  std::lock_guard<std::mutex> guard(core_->lock);
  core_->default_port = port;
}

uint16_t TTCPServer::DefaultPort() const {
  std::lock_guard<std::mutex> guard(core_->lock);
  return core_->default_port;
}

bool TTCPServer::Active() const {
  return core_->active.load();
}

void TTCPServer::Activate() {
  std::shared_ptr<Core> core = core_;
  std::lock_guard<std::mutex> guard(core->lock);
  if (core->active.load() || core->stopping.load()) return;
  const sockaddr_in address = MakeAddress(core->bind_ip, core->default_port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowSocketError(errno);
  auto fail = [fd](int err) {
    ::close(fd);
    ThrowSocketError(err);
  };
  // A restart on the same port must not wait for the old connections'
  // TIME_WAIT to pass.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail(errno);
  if (::listen(fd, SOMAXCONN) != 0) fail(errno);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) fail(errno);
  int reap[2];
  if (::pipe2(reap, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(wake[0]);
    ::close(wake[1]);
    fail(err);
  }
  std::string ip;
  uint16_t port = 0;
  LocalAddress(fd, ip, port);
  core->default_port = port;
  core->listen_fd = fd;
  core->wake_read = wake[0];
  core->wake_write = wake[1];
  core->reap_read = reap[0];
  core->reap_write = reap[1];
  try {
    core->accept_thread = std::thread(AcceptLoop, core, fd, wake[0], reap[0]);
  } catch (const std::system_error& e) {
    core->CloseListener();
    throw EIdSocketError(e.code().value(), e.what());
  }
  core->active.store(true);
}

void TTCPServer::Deactivate() {
  std::shared_ptr<Core> core = core_;
  // A connection thread cannot wait for itself. Any other caller returns only
  // when no event runs any more, also when a connection thread is stopping
  // the server or has stopped it and is still in its event: the owner may
  // free what the events use as soon as this returns.
  const bool from_event = current_core == core.get();
  auto wait_idle = [&](std::unique_lock<std::mutex>& guard) {
    if (!from_event) {
      WaitCondition(guard, core->idle, kWaitForever,
                    [&] { return !core->stopping.load() && core->running == 0; });
    }
  };
  std::thread accept_thread;
  {
    std::unique_lock<std::mutex> guard(core->lock);
    if (!core->active.load() || core->stopping.load()) {
      wait_idle(guard);
      return;
    }
    core->stopping.store(true);
    core->active.store(false);
    const char wake = 1;
    if (::write(core->wake_write, &wake, 1) < 0) {
      // The pipe is empty and non-blocking: a failed write leaves nothing to do.
    }
    accept_thread = std::move(core->accept_thread);
  }
  // The accept thread runs no events, so it is never the calling thread.
  if (accept_thread.joinable()) accept_thread.join();

  std::vector<std::shared_ptr<ConnectionRecord>> records;
  {
    std::lock_guard<std::mutex> accept_guard(core->accept_lock);
    std::lock_guard<std::mutex> guard(core->lock);
    core->CloseListener();
    records.swap(core->records);
    for (auto& r : records) r->connection->Disconnect();
  }
  const std::thread::id self = std::this_thread::get_id();
  for (auto& r : records) {
    if (r->thread.joinable() && r->thread.get_id() == self) {
      r->thread.detach();  // ends by itself when its event returns
    }
  }
  std::unique_lock<std::mutex> guard(core->lock);
  // The joins come once the threads have run their last event, which is
  // waited for as every wait is: a window's thread goes on breathing while an
  // event still runs.
  WaitCondition(guard, core->idle, kWaitForever, [&] {
    for (auto& r : records) {
      if (r->thread.joinable() && !r->finished.load()) return false;
    }
    return true;
  });
  guard.unlock();
  for (auto& r : records) {
    if (r->thread.joinable()) r->thread.join();
  }
  guard.lock();
  core->stopping.store(false);
  core->idle.notify_all();
  wait_idle(guard);
}

size_t TTCPServer::ConnectionCount() const {
  std::lock_guard<std::mutex> guard(core_->lock);
  size_t count = 0;
  for (auto& r : core_->records) {
    if (!r->finished.load()) ++count;
  }
  return count;
}

std::vector<TTCPConnectionPtr> TTCPServer::Connections() const {
  std::lock_guard<std::mutex> guard(core_->lock);
  std::vector<TTCPConnectionPtr> result;
  for (auto& r : core_->records) {
    if (!r->finished.load()) result.push_back(r->connection);
  }
  return result;
}

void TTCPServer::AcceptWaiting() {
  std::shared_ptr<Core> core = core_;
  std::lock_guard<std::mutex> accept_guard(core->accept_lock);
  int listen_fd = -1;
  {
    std::lock_guard<std::mutex> guard(core->lock);
    if (!core->active.load()) return;
    listen_fd = core->listen_fd;
  }
  while (AcceptOne(core, listen_fd)) {
  }
}

void TTCPServer::DisconnectAll() {
  for (auto& c : Connections()) c->Disconnect();
}
