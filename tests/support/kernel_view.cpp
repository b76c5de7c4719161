#include "kernel_view.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace qz_test {
namespace {

// TCP states as /proc/net/tcp shows them.
constexpr unsigned kCloseWait = 0x08;
constexpr unsigned kLastAck = 0x09;
constexpr int kListen = 0x0A;
constexpr unsigned kClosing = 0x0B;

TTcpAddress FromSockaddr(const sockaddr_in& a) {
  return {a.sin_addr.s_addr, a.sin_port};
}

// The whole of a small /proc file, read with plain calls.
std::string ProcText(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

void EachEntry(const std::string& dir, const std::function<void(const std::string&)>& each) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') each(e->d_name);
  }
  ::closedir(d);
}

// The state letter of a thread's stat line: after the name, which may hold
// spaces and parentheses itself.
char StateOf(const std::string& stat) {
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The threads of `task_dir` other than `spared`, and of the processes its
// threads started.
void AddThreads(const std::string& task_dir, pid_t spared, int depth,
                std::vector<TThreadState>& threads) {
  std::vector<std::string> children;
  EachEntry(task_dir, [&](const std::string& tid) {
    if (std::to_string(spared) != tid) {
      TThreadState t;
      t.Tid = static_cast<pid_t>(std::stol(tid));
      const char state = StateOf(ProcText(task_dir + "/" + tid + "/stat"));
      t.Busy = state == 'R' || state == 'D';
      // schedstat: the time on a core and the time waited runnable (ns).
      unsigned long long run = 0, waited = 0;
      if (std::sscanf(ProcText(task_dir + "/" + tid + "/schedstat").c_str(), "%llu %llu", &run,
                      &waited) == 2) {
        t.HeldNs = run + waited;
      }
      threads.push_back(t);
    }
    const std::string list = ProcText(task_dir + "/" + tid + "/children");
    size_t at = 0;
    while (at < list.size()) {
      const size_t end = list.find(' ', at);
      const std::string pid = list.substr(at, end == std::string::npos ? end : end - at);
      if (!pid.empty() && pid != "\n") children.push_back(pid);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  });
  // A process started by the code under test starts few of its own.
  if (depth > 4) return;
  for (const std::string& pid : children)
    AddThreads("/proc/" + pid + "/task", spared, depth + 1, threads);
}

}  // namespace

TTcpAddress LocalAddressOf(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return {};
  return FromSockaddr(a);
}

TTcpAddress PeerAddressOf(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return {};
  return FromSockaddr(a);
}

TTcpEnd FarEndOf(int fd) {
  return {PeerAddressOf(fd), LocalAddressOf(fd)};
}

TTcpTable TTcpTable::Read() {
  TTcpTable table;
  const std::string text = ProcText("/proc/net/tcp");
  size_t at = text.find('\n');  // after the heading
  while (at != std::string::npos && at + 1 < text.size()) {
    const size_t end = text.find('\n', at + 1);
    const std::string line = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    at = end;
    // The kernel prints each address as the integer of its bytes in network
    // order, each port as a number.
    unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
    unsigned tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %2X %8X:%8X", &local_ip, &local_port,
                    &remote_ip, &remote_port, &state, &tx, &rx) != 7) {
      continue;
    }
    const TTcpAddress local = {local_ip, htons(static_cast<uint16_t>(local_port))};
    const TTcpAddress remote = {remote_ip, htons(static_cast<uint16_t>(remote_port))};
    // A listening end's receive queue counts the connections not accepted.
    if (static_cast<int>(state) == kListen) {
      table.listening_.emplace_back(local, rx);
    } else {
      // The peer's close counts in the queue until it is read; it is no
      // byte the peer sent.
      const bool closed_by_peer = state == kCloseWait || state == kLastAck || state == kClosing;
      table.ends_[{local, remote}] = closed_by_peer && rx > 0 ? rx - 1 : rx;
    }
  }
  return table;
}

bool TTcpTable::Unread(const TTcpEnd& end) const {
  const auto it = ends_.find(end);
  return it != ends_.end() && it->second > 0;
}

bool TTcpTable::Unaccepted(const TTcpAddress& local) const {
  for (const auto& [address, queued] : listening_) {
    if (address.Port != local.Port || queued == 0) continue;
    if (address.Ip == local.Ip || address.Ip == 0) return true;
  }
  return false;
}

std::vector<TThreadState> ThreadStates(pid_t spared) {
  std::vector<TThreadState> threads;
  AddThreads("/proc/self/task", spared, 0, threads);
  return threads;
}

std::vector<pid_t> BusyThreads(pid_t spared) {
  std::vector<pid_t> busy;
  for (const TThreadState& t : ThreadStates(spared))
    if (t.Busy) busy.push_back(t.Tid);
  return busy;
}

}  // namespace qz_test
