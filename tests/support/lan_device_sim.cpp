#include "lan_device_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "cdc_block_builder.h"
#include "clock.h"
#include "esp_report_builder.h"
#include "login_token_decoder.h"
#include "sim_vrx2_processor.h"
#include "text_frame_builder.h"

namespace {

// Longest silence inside one request or image before the device gives up on
// the connection.
constexpr int kSilenceMs = 5000;

uint64_t SteadyUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

sockaddr_in Address(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

using TBusy = std::optional<qz_test::TSimWork::TBusy>;

// Reads until `buffer` holds `count` bytes; false on the peer's end, an
// error or kSilenceMs without data. With `busy`, the device is at work from
// the moment bytes have come, and idle while it waits for them (the
// connection's bytes are watched meanwhile); it is at work on return.
bool ReadUpTo(int fd, std::string& buffer, size_t count, std::vector<size_t>* pieces = nullptr,
              TBusy* busy = nullptr) {
  char chunk[65536];
  while (buffer.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (busy) busy->reset();
    const int ready = ::poll(&p, 1, kSilenceMs);
    if (busy) busy->emplace();
    if (ready <= 0) return false;
    const size_t want = std::min(sizeof chunk, count - buffer.size());
    const ssize_t n = ::recv(fd, chunk, want, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    if (pieces) pieces->push_back(static_cast<size_t>(n));
  }
  return true;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Two segments: a pause between the sends lets the first go out alone.
bool SendInTwo(int fd, const std::string& bytes, size_t at, int pause_ms) {
  if (at == 0 || at >= bytes.size()) return SendAll(fd, bytes);
  if (!SendAll(fd, bytes.substr(0, at))) return false;
  {
    const qz_test::TSimWork::TPause pause;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  return SendAll(fd, bytes.substr(at));
}

void ParseServerAddress(const std::string& field, TLanDeviceSim::TRequest& r) {
  if (field.size() != 7 || field[4] != ':') return;
  r.ServerIP = std::to_string(static_cast<uint8_t>(field[0])) + "." +
               std::to_string(static_cast<uint8_t>(field[1])) + "." +
               std::to_string(static_cast<uint8_t>(field[2])) + "." +
               std::to_string(static_cast<uint8_t>(field[3]));
  r.ServerPort =
      static_cast<uint16_t>(static_cast<uint8_t>(field[5]) << 8 | static_cast<uint8_t>(field[6]));
}

uint32_t Little32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

std::string Big32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string IPBytes(const std::string& ip) {
  in_addr a{};
  ::inet_pton(AF_INET, ip.c_str(), &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

// A data connection is up while the peer has not closed it (the peer never
// sends on it, so anything readable is its end).
bool DataAlive(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  if ((p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0) return false;
  char b;
  return (p.revents & POLLIN) == 0 || ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// The first byte of a command is its code: seven bits name the command and
// bit 7 is the clear flag, with which the device empties its transmit buffer
// before it runs the command. Two kinds of first byte are no such code: the
// escape 0x85, behind which an extended command names itself, and the text
// frame's control bytes 0xBC (escape) to 0xBF (end), which never start one.
constexpr uint8_t kClearFlag = 0x80;
constexpr uint8_t kExtendedEscape = 0x85;
constexpr uint8_t kFrameEscape = 0xBC;
constexpr uint8_t kFrameEnd = 0xBF;

bool ClearsBuffer(const std::string& cmd) {
  if (cmd.empty()) return false;
  const uint8_t code = static_cast<uint8_t>(cmd[0]);
  if (code == kExtendedEscape) return false;
  if (code >= kFrameEscape && code <= kFrameEnd) return false;
  return (code & kClearFlag) == kClearFlag;
}

// The extended commands after which the device restarts: the two resets and
// the two partition switches (factory partition, switch partition).
enum class TRestartKind { None, Reset, Partition };
TRestartKind RestartKindOf(const std::string& cmd) {
  if (cmd.size() != 2 || static_cast<uint8_t>(cmd[0]) != kExtendedEscape) return TRestartKind::None;
  switch (cmd[1]) {
    case 'P':
    case 'Q':
      return TRestartKind::Reset;
    case '1':
    case '2':
      return TRestartKind::Partition;
    default:
      return TRestartKind::None;
  }
}

// The version text of the Coldfire processor's version report.
const char* const kColdfireVersion = "VERSION VRX: 73 U CF 240115 / 240101.01 / 1A";

// A close that sends RST.
void ResetClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Where the simulators of this process mark their addresses as away, for
// the stand-in pings: one empty file per address.
class TAwayMarks {
 public:
  TAwayMarks() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qz_away_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
  }
  ~TAwayMarks() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& Dir() const { return dir_; }
  void Set(const std::string& ip, bool away) const {
    const std::string file = dir_ + "/" + ip;
    if (away) {
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    } else {
      ::unlink(file.c_str());
    }
  }

 private:
  std::string dir_;
};

const TAwayMarks& AwayMarks() {
  static const TAwayMarks marks;
  return marks;
}

bool IsLogin(const TLanDeviceSim::TRequest& r) {
  return r.Word == "CMD" && r.Cmd.size() >= 2 && r.Cmd.compare(0, 2, "\x85\x12") == 0;
}

const std::string kOk = "ok\r\n";

}  // namespace

TLanDeviceSim::TLanDeviceSim(std::string ip, uint16_t port)
    : ip_(std::move(ip)), port_(port), own_esp_(std::make_shared<qz_test::TSimVrx2Processor>()) {
  AwayMarks().Set(ip_, false);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = Address(ip_, port);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    listen_error_ = errno;
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  probe_ = std::make_unique<qz_test::TSimWork::TProbe>([this] { return HasWork(); });
  untaken_probe_ = std::make_unique<qz_test::TSimWork::TUntakenProbe>(
      [this](const qz_test::TSimWork::TTableOnce& table) { return HostHasUntaken(table); });
}

bool TLanDeviceSim::HasWork() {
  std::lock_guard<std::mutex> guard(work_lock_);
  std::vector<pollfd> fds;
  if (accepting_) fds.push_back({listen_fd_, POLLIN, 0});
  for (int fd : watched_) fds.push_back({fd, POLLIN, 0});
  return !fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0;
}

bool TLanDeviceSim::HostHasUntaken(const qz_test::TSimWork::TTableOnce& read) {
  std::lock_guard<std::mutex> guard(work_lock_);
  if (host_ends_.empty()) return false;
  const qz_test::TTcpTable& table = read();
  bool untaken = false;
  for (auto it = host_ends_.begin(); it != host_ends_.end();) {
    if (!table.Has(*it)) {
      it = host_ends_.erase(it);  // the host has closed it
      continue;
    }
    untaken = untaken || table.Unread(*it) || table.Unaccepted(it->Local);
    ++it;
  }
  return untaken;
}

void TLanDeviceSim::Connected(int fd) {
  const qz_test::TTcpEnd end = qz_test::FarEndOf(fd);
  std::lock_guard<std::mutex> guard(work_lock_);
  host_ends_.insert(end);
}

void TLanDeviceSim::Watch(int fd, bool watched) {
  std::lock_guard<std::mutex> guard(work_lock_);
  if (watched)
    watched_.push_back(fd);
  else
    std::erase(watched_, fd);
}

TLanDeviceSim::~TLanDeviceSim() {
  untaken_probe_.reset();
  probe_.reset();
  std::shared_ptr<IProcessor> hook;
  {
    std::lock_guard<std::mutex> guard(lock_);
    hook = hook_;
  }
  if (hook) hook->SimulatorEnds();
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  restart_cv_.notify_all();
  accept_cv_.notify_all();
  held_cv_.notify_all();
  if (listen_fd_ >= 0) {
    WakeAcceptLoop();
    accept_thread_.join();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connection_threads_);
  }
  for (auto& t : threads) t.join();
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& slot : slots_) CloseSlotData(slot);
    for (int fd : silent_fds_) ::close(fd);
    silent_fds_.clear();
    for (int fd : away_fds_) ::close(fd);
    away_fds_.clear();
    if (filler_fd_ >= 0) ::close(filler_fd_);
    filler_fd_ = -1;
  }
  AwayMarks().Set(ip_, false);
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TLanDeviceSim::WakeAcceptLoop() {
  const char b = 1;
  if (::write(wake_[1], &b, 1) < 0) {
    // The pipe holds bytes enough: the loop wakes all the same.
  }
}

void TLanDeviceSim::AcceptLoop() {
  for (;;) {
    bool away = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (stopping_) return;
      away = accept_held_;
      accept_paused_ = away;
    }
    accept_cv_.notify_all();
    // While away the queue stays as it is: the kernel drops what does not fit.
    pollfd p[2] = {{away ? -1 : listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) {
      char b[64];
      if (::read(wake_[0], b, sizeof b) < 0) return;
      continue;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    // From the accept queue to the connection's watch without a gap.
    const qz_test::TSimWork::TBusy taking;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Connected(fd);
    Watch(fd, true);
    std::lock_guard<std::mutex> guard(lock_);
    open_fds_.push_back(fd);
    connection_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

TLanDeviceSim::TReply TLanDeviceSim::NextReply(const std::string& word) {
  TReply r = scripts_[word].front();
  scripts_[word].pop_front();
  return r;
}

bool TLanDeviceSim::HasScript(const std::string& word) const {
  auto it = scripts_.find(word);
  return it != scripts_.end() && !it->second.empty();
}

int TLanDeviceSim::SenderSlot(const TRequest& r) const {
  if (r.ServerIP.empty()) return -1;
  for (int i = 0; i < 4; ++i) {
    const TUserSlot& s = slots_[i];
    if (s.taken && s.server_ip == r.ServerIP && s.server_port == r.ServerPort) return i;
  }
  return -1;
}

TLanDeviceSim::TVerdict TLanDeviceSim::Judge(const TRequest& r) {
  const TReply no = TReply::Answer("nc");  // not a user of this device
  TVerdict v{TReply::Answer("ok"), SenderSlot(r)};
  if (r.Word == "CONNECT") {
    if (r.ServerIP.empty()) return {TReply::Answer("er"), -1};
    if (v.slot >= 0) return {TReply::Answer("sv"), v.slot};
    const int asked = r.UserField >= '0' && r.UserField <= '3' ? r.UserField - '0' : -1;
    if (asked >= 0 && !slots_[asked].taken) return {v.reply, asked};
    for (int i = 0; i < 4; ++i)
      if (!slots_[i].taken) return {v.reply, i};
    std::string table;
    for (const auto& s : slots_) table += s.entry;
    return {TReply::Raw("ab\r\n" + table), -1};
  }
  if (r.Word == "DISCONN" || r.Word == "TRYBABY") {
    // A user field names the sender's own slot; a blank one names none.
    if (v.slot >= 0 && r.UserField != ' ' && r.UserField != '0' + v.slot) v.slot = -1;
    if (v.slot < 0) return {no, -1};
    if (r.Word == "TRYBABY" && !DataAlive(slots_[v.slot].data_fd)) v.reply = no;
    return v;
  }
  if (v.slot < 0) return {no, -1};
  if (IsLogin(r)) {
    const std::string secret = r.Cmd.substr(2);
    const auto token = DecodeLoginToken(secret);
    const bool wrong = (has_password_ && secret != password_) ||
                       (login_password_ && (!token || token->Password != *login_password_));
    if (wrong) v.reply = TReply::Answer("pw");
  }
  return v;
}

size_t TLanDeviceSim::Record(const TRequest& request) {
  std::lock_guard<std::mutex> guard(lock_);
  requests_.push_back(request);
  return requests_.size() - 1;
}

void TLanDeviceSim::Serve(int fd) {
  // At work from the request's first bytes until it is handled.
  TBusy busy;
  TRequest r;
  std::string& raw = r.Raw;
  bool complete = ReadUpTo(fd, raw, 7, nullptr, &busy);
  if (complete) {
    const std::string head = raw.substr(0, 7);
    if (head == "CONNECT" || head == "DISCONN" || head == "TRYBABY") {
      r.Word = head;
      complete = ReadUpTo(fd, raw, 17, nullptr, &busy);
      if (complete) {
        r.UserField = raw[7];
        ParseServerAddress(raw.substr(8, 7), r);
      }
    } else if (head == "CMD....") {
      r.Word = "CMD";
      complete = ReadUpTo(fd, raw, 17, nullptr, &busy);
      if (complete)
        complete = ReadUpTo(fd, raw, 17 + static_cast<uint8_t>(raw[16]), nullptr, &busy);
      if (complete) {
        ParseServerAddress(raw.substr(8, 7), r);
        r.Cmd = raw.substr(17);
      }
    } else if (head == "BLK...." || head == "BLO....") {
      r.Word = head.substr(0, 3);
      complete = ReadUpTo(fd, raw, 24, nullptr, &busy);
      if (complete) {
        ParseServerAddress(raw.substr(8, 7), r);
        r.Len = Little32(raw, 16);
        r.Addr = Little32(raw, 20);
      }
    } else {
      r.Word = "?";
    }
  }
  busy.emplace();
  Watch(fd, false);
  r.Ticks = GetTicks();
  r.WallUs = SteadyUs();
  bool away = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    away = away_;
  }
  if (away) {
    // Taken before the device went: it is never answered.
    Record(r);
    std::lock_guard<std::mutex> guard(lock_);
    std::erase(open_fds_, fd);
    away_fds_.push_back(fd);
    return;
  }
  TReply reply = TReply::Answer("er");  // a request the device does not know
  if (!complete || r.Word == "?") {
    Record(r);
  } else {
    // The processor's own password check, asked outside the lock.
    std::shared_ptr<IProcessor> hook;
    {
      std::lock_guard<std::mutex> guard(lock_);
      hook = hook_;
    }
    const std::optional<uint32_t> hook_password =
        hook && IsLogin(r) ? hook->LoginPassword() : std::nullopt;
    bool acts = false;
    bool restarting = false;  // the command begins a restart of the device
    bool open_data = false;
    int slot = -1;
    uint64_t seat = 0;
    size_t index = 0;
    TSplit split;
    int reply_delay_ms = 0;
    std::string held;  // the key of a held answer line
    uint64_t ticket = 0;
    std::optional<TDropOn> drop;
    {
      std::lock_guard<std::mutex> guard(lock_);
      TVerdict v = Judge(r);
      if (hook_password && v.reply.Bytes == kOk) {
        const auto token = DecodeLoginToken(r.Cmd.substr(2));
        if (!token || token->Password != *hook_password) v.reply = TReply::Answer("pw");
      }
      // A script for this very command ("CMD" + its bytes) goes before the word's.
      const std::string own = "CMD" + r.Cmd;
      const std::string word = r.Word == "BLO" ? "BLK" : r.Word;
      reply = v.reply;
      if (r.Word == "CMD" && HasScript(own)) {
        reply = NextReply(own);
      } else if (HasScript(word)) {
        reply = NextReply(word);
      } else if (defaults_.count(word) != 0) {
        reply = defaults_[word];
      }
      acts = v.reply.Bytes == kOk && reply.Bytes == kOk;
      slot = v.slot;
      if (acts && r.Word == "CONNECT") {
        TUserSlot& s = slots_[slot];
        s.taken = true;
        s.entry = IPBytes(r.ServerIP);
        s.server_ip = r.ServerIP;
        s.server_port = r.ServerPort;
        s.seat = seat = ++seats_;
        newest_ = slot;
        open_data = open_data_;
      }
      if (acts && r.Word == "DISCONN") {
        CloseSlotData(slots_[slot]);
        slots_[slot] = TUserSlot();
      }
      if (auto it = splits_.find(word); it != splits_.end()) split = it->second;
      // A delay for this very command goes before the word's.
      const std::vector<std::string> delay_keys =
          r.Word == "CMD" ? std::vector<std::string>{own, word} : std::vector<std::string>{word};
      for (const std::string& key : delay_keys) {
        auto it = reply_delays_.find(key);
        if (it == reply_delays_.end()) continue;
        reply_delay_ms = it->second;
        reply_delays_.erase(it);
        break;
      }
      for (const std::string& key : delay_keys) {
        if (held_replies_.count(key) == 0) continue;
        held = key;
        break;
      }
      if (auto it = drops_on_command_.find(r.Cmd);
          acts && r.Word == "CMD" && it != drops_on_command_.end()) {
        drop = it->second;
        drops_on_command_.erase(it);
      }
      if (acts && r.Word == "CMD") {
        ticket = answer_tickets_++;
        seat = slots_[slot].seat;  // its answers go to the user that sent it
      }
      if (acts && r.Word == "CMD" && restarts_on_command_ && !stopping_ &&
          RestartKindOf(r.Cmd) != TRestartKind::None) {
        // The device's restart begins as it takes the command: it stops
        // answering pings, and its users are as good as gone. Its answer line
        // is already on its way; its processor plays the rest out after it.
        AwayMarks().Set(ip_, true);
        ++restarts_;
        restarting = true;
      }
      // Recorded before the answer: a test that has the answer finds the request.
      requests_.push_back(r);
      index = requests_.size() - 1;
    }
    if (drop) {
      {
        // The connection it drops is the one it has, also one whose opening
        // has not ended here yet.
        std::unique_lock<std::mutex> guard(lock_);
        WaitDataOpenedLocked(guard, slot, seat);
        CloseSlotData(slots_[slot], drop->how);
      }
      const qz_test::TSimWork::TPause pause;
      std::this_thread::sleep_for(std::chrono::milliseconds(drop->answer_after_ms));
    }
    if (reply_delay_ms > 0 || !held.empty()) {
      // The device has taken the command; only its answer line is late.
      std::thread late([this, fd, bytes = reply.Bytes, split, reply_delay_ms, held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(reply_delay_ms));
        if (!held.empty()) {
          std::unique_lock<std::mutex> guard(lock_);
          held_cv_.wait(guard, [&] { return stopping_ || held_replies_[held]; });
          held_replies_.erase(held);
        }
        const qz_test::TSimWork::TBusy sending;
        SendInTwo(fd, bytes, split.at, split.pause_ms);
      });
      if (acts && r.Word == "CONNECT" && open_data) OpenDataConnections(slot, seat);
      if (acts && r.Word == "CMD") AfterCommand(slot, seat, r.Cmd, ticket);
      const qz_test::TSimWork::TPause pause;
      late.join();
    } else {
      SendInTwo(fd, reply.Bytes, split.at, split.pause_ms);
      if (acts && r.Word == "CONNECT" && open_data) OpenDataConnections(slot, seat);
      if (acts && r.Word == "CMD") AfterCommand(slot, seat, r.Cmd, ticket);
    }
    if (restarting) {
      // The processor restarts once its answer is out, on a thread of its own.
      std::lock_guard<std::mutex> guard(lock_);
      if (!stopping_) {
        const TDrop how =
            RestartKindOf(r.Cmd) == TRestartKind::Partition ? TDrop::Close : TDrop::Silence;
        // The restart is the command's work, handed on without a gap.
        connection_threads_.emplace_back(
            [this, how, working = qz_test::TSimWork::TBusy()] { Restart(how, true); });
      }
    }
    if (acts && (r.Word == "BLK" || r.Word == "BLO") && reply.After == TReply::TAfter::Wait) {
      size_t drop_after = 0;
      int pause_ms = 0;
      {
        std::lock_guard<std::mutex> guard(lock_);
        drop_after = drop_block_after_;
        pause_ms = block_pause_ms_;
      }
      const size_t want = drop_after != 0 && drop_after < r.Len ? drop_after : r.Len;
      size_t close_data_at = 0;
      {
        std::lock_guard<std::mutex> guard(lock_);
        close_data_at = close_data_after_block_;
      }
      bool read = true;
      // The image comes as the program sends it: the device works on what
      // has come.
      Watch(fd, true);
      if (close_data_at != 0 && close_data_at < want) {
        // The device drops its data connection part-way; the block goes on.
        read = ReadUpTo(fd, r.BlockData, close_data_at, &r.BlockPieces, &busy);
        if (read) {
          std::lock_guard<std::mutex> guard(lock_);
          if (slot >= 0) CloseSlotData(slots_[slot]);
        }
      }
      const bool all =
          read && ReadUpTo(fd, r.BlockData, want, &r.BlockPieces, &busy) && want == r.Len;
      busy.emplace();
      Watch(fd, false);
      {
        std::lock_guard<std::mutex> guard(lock_);
        requests_[index] = r;
      }
      if (all) {
        if (pause_ms > 0) {
          const qz_test::TSimWork::TPause pause;
          std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        {
          std::lock_guard<std::mutex> guard(lock_);
          reply = HasScript("END")         ? NextReply("END")
                  : defaults_.count("END") ? defaults_["END"]
                                           : TReply::Answer("ok");
        }
        SendAll(fd, reply.Bytes);
      } else {
        reply = TReply::Reset();
      }
    }
  }
  Watch(fd, false);
  busy.reset();
  if (reply.After == TReply::TAfter::Reset) {
    linger l{1, 0};  // the close below sends RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (reply.After == TReply::TAfter::Wait) {
    // A device keeps its side open until the client closes it.
    std::string rest;
    while (!stopping_ && ReadUpTo(fd, rest, rest.size() + 1)) {
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

void TLanDeviceSim::Script(const std::string& word, std::vector<TReply> replies) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& r : replies) scripts_[word].push_back(std::move(r));
}

void TLanDeviceSim::SetDefault(const std::string& word, TReply reply) {
  std::lock_guard<std::mutex> guard(lock_);
  defaults_[word] = std::move(reply);
}

void TLanDeviceSim::ClearScripts() {
  std::lock_guard<std::mutex> guard(lock_);
  scripts_.clear();
  defaults_.clear();
  reply_delays_.clear();
  drops_on_command_.clear();
  drop_block_after_ = 0;
  close_data_after_block_ = 0;
}

void TLanDeviceSim::SplitAnswers(const std::string& word, size_t at, int pause_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  splits_[word] = {at, pause_ms};
}

void TLanDeviceSim::DelayReply(const std::string& word, int delay_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  reply_delays_[word] = delay_ms;
}

void TLanDeviceSim::HoldReply(const std::string& word) {
  std::lock_guard<std::mutex> guard(lock_);
  held_replies_[word] = false;
}

void TLanDeviceSim::ReleaseReply(const std::string& word) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (held_replies_.count(word) != 0) held_replies_[word] = true;
  }
  held_cv_.notify_all();
}

void TLanDeviceSim::SetBlockPause(int ms) {
  std::lock_guard<std::mutex> guard(lock_);
  block_pause_ms_ = ms;
}

void TLanDeviceSim::SetLoginPassword(uint32_t password) {
  std::lock_guard<std::mutex> guard(lock_);
  login_password_ = password;
}

void TLanDeviceSim::SetPassword(const std::string& password) {
  std::lock_guard<std::mutex> guard(lock_);
  password_ = password;
  has_password_ = true;
}

void TLanDeviceSim::CloseDataAfterBlock(size_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  close_data_after_block_ = bytes;
}

void TLanDeviceSim::DropBlockAfter(size_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  drop_block_after_ = bytes;
}

std::vector<TLanDeviceSim::TRequest> TLanDeviceSim::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

size_t TLanDeviceSim::Count(const std::string& word) const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = 0;
  for (const auto& r : requests_) n += r.Word == word ? 1 : 0;
  return n;
}

bool TLanDeviceSim::WaitForRequests(size_t count, int ms) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (requests_.size() >= count) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TLanDeviceSim::SetOpenDataConnection(bool open) {
  std::lock_guard<std::mutex> guard(lock_);
  open_data_ = open;
}

int TLanDeviceSim::NewestSlot() const {
  return newest_;
}

bool TLanDeviceSim::DataConnected() const {
  std::lock_guard<std::mutex> guard(lock_);
  const int n = NewestSlot();
  return n >= 0 && slots_[n].data_fd >= 0;
}

bool TLanDeviceSim::SendData(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  const int n = NewestSlot();
  return !away_ && n >= 0 && slots_[n].data_fd >= 0 && SendAll(slots_[n].data_fd, bytes);
}

bool TLanDeviceSim::SendPartOf(const std::string& block, size_t count) {
  return SendData(block.substr(0, count));
}

bool TLanDeviceSim::SendOnReplacedConnection(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  const int n = NewestSlot();
  return n >= 0 && !slots_[n].replaced_fds.empty() && SendAll(slots_[n].replaced_fds.back(), bytes);
}

bool TLanDeviceSim::EndReplacedConnections(TDrop how) {
  std::lock_guard<std::mutex> guard(lock_);
  const int n = NewestSlot();
  if (n < 0 || slots_[n].replaced_fds.empty()) return false;
  for (int fd : slots_[n].replaced_fds) EndDataFd(fd, how);
  slots_[n].replaced_fds.clear();
  return true;
}

void TLanDeviceSim::EndDataFd(int fd, TDrop how) {
  if (how == TDrop::Silence) {
    silent_fds_.push_back(fd);
    return;
  }
  if (how == TDrop::Reset) {
    linger l{1, 0};  // a close that sends RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd);
}

void TLanDeviceSim::CloseSlotData(TUserSlot& slot, TDrop how) {
  auto end = [this, how](int fd) { EndDataFd(fd, how); };
  if (slot.data_fd >= 0) end(slot.data_fd);
  slot.data_fd = -1;
  for (int fd : slot.replaced_fds) end(fd);
  slot.replaced_fds.clear();
}

void TLanDeviceSim::DropDataOnCommand(const std::string& cmd, TDrop how, int answer_after_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  drops_on_command_[cmd] = {how, answer_after_ms};
}

void TLanDeviceSim::CloseData(TDrop how) {
  std::lock_guard<std::mutex> guard(lock_);
  const int n = NewestSlot();
  if (n >= 0) CloseSlotData(slots_[n], how);
}

void TLanDeviceSim::Reboot() {
  const qz_test::TSimWork::TBusy working;
  Restart(TDrop::Silence);
}

void TLanDeviceSim::Restart(TDrop how, bool begun) {
  std::unique_lock<std::mutex> guard(lock_);
  if (stopping_) return;
  if (!begun) ++restarts_;
  for (auto& slot : slots_) {
    CloseSlotData(slot, how);
    slot = TUserSlot();
  }
  newest_ = -1;
  // The restarted processor's transmit ring starts empty: its data begin
  // again at address 0, so its first block ends at its own byte count.
  stream_address_ = 0;
  data_opened_cv_.notify_all();
  GoAwayLocked(guard);
  const int away_ms = restart_ms_;
  if (away_ms == kNeverBack) {
    ++never_back_;
    return;
  }
  bool ends = false;
  {
    const qz_test::TSimWork::TPause pause;
    ends = restart_cv_.wait_for(guard, std::chrono::milliseconds(away_ms),
                                [this] { return stopping_.load(); });
  }
  if (ends) return;
  if (away_) ComeBackLocked();
  ++restarts_over_;
  restart_cv_.notify_all();
}

void TLanDeviceSim::GoAwayLocked(std::unique_lock<std::mutex>& guard) {
  // Going away is one step, though it lets the lock go while the accept loop
  // pauses: a restart and an away that come together go away once, and
  // nothing comes back before the step has ended.
  accept_cv_.wait(guard, [this] { return !going_away_ || stopping_; });
  if (away_ || stopping_) return;
  going_away_ = true;
  if (listen_fd_ >= 0) FillAcceptQueueLocked(guard);
  // Away only once nothing answers any more.
  away_ = true;
  going_away_ = false;
  AwayMarks().Set(ip_, true);
  accept_cv_.notify_all();
}

void TLanDeviceSim::FillAcceptQueueLocked(std::unique_lock<std::mutex>& guard) {
  accept_held_ = true;
  accepting_ = false;
  WakeAcceptLoop();
  accept_cv_.wait(guard, [this] { return accept_paused_ || stopping_; });
  // A queue of one, filled by a connection of the device's own: the kernel
  // drops every further attempt, which then sees no answer at all.
  ::listen(listen_fd_, 0);
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in self = Address(ip_, port_);
  if (::connect(filler_fd_, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0 &&
      errno != EINPROGRESS) {
    ::close(filler_fd_);
    filler_fd_ = -1;
    return;
  }
  // Away once the filler is in the queue (the listening socket is readable),
  // not while its handshake still runs.
  pollfd queued{listen_fd_, POLLIN, 0};
  ::poll(&queued, 1, 5000);
}

void TLanDeviceSim::ComeBackLocked() {
  if (listen_fd_ >= 0) {
    if (filler_fd_ >= 0) ResetClose(filler_fd_);
    filler_fd_ = -1;
    // The device back knows none of the connections of its time away.
    for (int fd; (fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ResetClose(fd);
    for (int fd : away_fds_) ResetClose(fd);
    away_fds_.clear();
    ::listen(listen_fd_, 16);
  }
  accept_held_ = false;
  accepting_ = true;
  away_ = false;
  AwayMarks().Set(ip_, false);
  WakeAcceptLoop();
}

void TLanDeviceSim::SetRestartTime(int ms) {
  std::lock_guard<std::mutex> guard(lock_);
  restart_ms_ = ms;
}

void TLanDeviceSim::SetRestartsOnCommand(bool restarts) {
  std::lock_guard<std::mutex> guard(lock_);
  restarts_on_command_ = restarts;
}

int TLanDeviceSim::Restarts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return restarts_;
}

bool TLanDeviceSim::WaitRestarted(int restarts, int ms) const {
  std::unique_lock<std::mutex> guard(lock_);
  return restart_cv_.wait_for(guard, std::chrono::milliseconds(ms),
                              [&] { return restarts_over_ >= restarts; });
}

bool TLanDeviceSim::Away() const {
  std::lock_guard<std::mutex> guard(lock_);
  return away_;
}

std::string TLanDeviceSim::PingGuard() {
  return "if [ -e '" + AwayMarks().Dir() +
         "/'\"$h\" ]; then\n"
         "  echo \"From $h icmp_seq=1 Destination Host Unreachable\"; exit 1\n"
         "fi\n";
}

void TLanDeviceSim::OpenDataConnections(int slot, uint64_t seat) {
  int delay_ms = 0;
  int count = 1;
  {
    std::lock_guard<std::mutex> guard(lock_);
    delay_ms = data_delay_ms_;
    count = data_count_;
  }
  if (delay_ms > 0) {
    const qz_test::TSimWork::TPause pause;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
  for (int i = 0; i < count; ++i) OpenOneDataConnection(slot, seat);
}

bool TLanDeviceSim::OpenOneDataConnection(int slot, uint64_t seat) {
  std::string server_ip;
  uint16_t server_port = 0;
  std::string source;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (slots_[slot].seat != seat || away_) return false;  // the user has left meanwhile
    server_ip = slots_[slot].server_ip;
    server_port = slots_[slot].server_port;
    source = data_source_ip_.empty() ? ip_ : data_source_ip_;
    slots_[slot].data_opening = true;
  }
  // However the opening ends, what waits for it goes on.
  auto opened = [&](int fd) {
    std::lock_guard<std::mutex> guard(lock_);
    TUserSlot& s = slots_[slot];
    const bool ours = s.seat == seat;
    if (ours) {
      s.data_opening = false;
      if (fd >= 0) {
        if (s.data_fd >= 0 && closes_replaced_) {
          EndDataFd(s.data_fd, closes_replaced_how_);
        } else if (s.data_fd >= 0) {
          s.replaced_fds.push_back(s.data_fd);
        }
        s.data_fd = fd;
        ++data_opened_;
      }
    }
    data_opened_cv_.notify_all();
    return ours;
  };
  // The device connects from its address to the one it was given.
  const int data = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in local = Address(source, 0);
  const sockaddr_in server = Address(server_ip, server_port);
  if (::bind(data, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(data, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(data);
    opened(-1);
    return false;
  }
  Connected(data);
  if (!opened(data)) {
    ::close(data);
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (drops_on_open_) {
      CloseSlotData(slots_[slot], drops_on_open_how_);
      return true;
    }
  }
  std::shared_ptr<IProcessor> hook;
  bool greets = false;
  int greeting_delay_ms = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    hook = hook_;
    greets = greets_;
    greeting_delay_ms = greeting_delay_ms_;
  }
  if (hook) {
    SendToSlot(slot, seat, hook->DataOpened());
  } else if (greets) {
    // The device's work: the request's handling holds it busy meanwhile.
    if (greeting_delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(greeting_delay_ms));
    SendToSlot(slot, seat, OwnGreeting(slot));
  }
  return true;
}

void TLanDeviceSim::SetGreets(bool greets) {
  std::lock_guard<std::mutex> guard(lock_);
  greets_ = greets;
}

void TLanDeviceSim::SetGreetingDelay(int delay_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  greeting_delay_ms_ = delay_ms;
}

std::string TLanDeviceSim::OwnGreeting(int slot) {
  TProcessor processor;
  {
    std::lock_guard<std::mutex> guard(lock_);
    processor = processor_;
  }
  if (processor == TProcessor::Coldfire) {
    return MakeBlock(qz_test::EncodeTextFrame(qz_test::TextReport(0x7001, kColdfireVersion)), 0x01);
  }
  qz_test::TSimVrx2Processor::TVersion version = own_esp_->Version();
  version.User = slot + 1;
  own_esp_->SetVersion(version);
  return own_esp_->Stream(own_esp_->Greeting());
}

void TLanDeviceSim::WaitDataOpenedLocked(std::unique_lock<std::mutex>& guard, int slot,
                                         uint64_t seat) {
  // The device has its data connection once it has connected; here the
  // opening ends a step later, and the program may have taken the
  // connection, and asked, before.
  const TUserSlot& s = slots_[slot];
  data_opened_cv_.wait_for(guard, std::chrono::seconds(5),
                           [&] { return s.seat != seat || !s.data_opening; });
}

bool TLanDeviceSim::SendToSlot(int slot, uint64_t seat, const std::string& bytes) {
  std::unique_lock<std::mutex> guard(lock_);
  const TUserSlot& s = slots_[slot];
  // A device sends on its data connection once it is up.
  WaitDataOpenedLocked(guard, slot, seat);
  return !away_ && s.seat == seat && s.data_fd >= 0 && SendAll(s.data_fd, bytes);
}

bool TLanDeviceSim::OpenReplacementDataConnection() {
  int slot = -1;
  uint64_t seat = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    slot = NewestSlot();
    if (slot < 0 || !slots_[slot].taken) return false;
    seat = slots_[slot].seat;
  }
  return OpenOneDataConnection(slot, seat);
}

void TLanDeviceSim::AfterCommand(int slot, uint64_t seat, const std::string& cmd, uint64_t ticket) {
  std::string answer;
  TProcessor processor;
  std::shared_ptr<IProcessor> hook;
  int delay_ms = 0;
  {
    std::unique_lock<std::mutex> guard(lock_);
    {
      // The answers before it are the device's work, or its delays.
      const qz_test::TSimWork::TPause pause;
      answers_cv_.wait_for(guard, std::chrono::seconds(10),
                           [&] { return answers_done_ >= ticket || stopping_; });
    }
    processor = processor_;
    hook = hook_;
    auto it = command_answers_.find(cmd);
    if (it != command_answers_.end()) answer = it->second;
    if (auto d = answer_delays_.find(cmd); d != answer_delays_.end()) {
      delay_ms = d->second;
      answer_delays_.erase(d);
    }
  }
  if (delay_ms > 0) {
    const qz_test::TSimWork::TPause pause;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
  if (ClearsBuffer(cmd)) {
    SendToSlot(slot, seat,
               processor == TProcessor::Coldfire
                   ? MakeBlock(std::string(), 0x01)
                   : qz_test::EspReportBuilder(0x73).Word(0xFF).Pointer(0, 0, slot + 1).Build());
  }
  if (!answer.empty()) SendToSlot(slot, seat, answer);
  if (hook) SendToSlot(slot, seat, hook->CommandAccepted(cmd));
  {
    std::lock_guard<std::mutex> guard(lock_);
    answers_done_ = std::max(answers_done_, ticket + 1);
  }
  answers_cv_.notify_all();
}

void TLanDeviceSim::SetProcessorHook(std::shared_ptr<IProcessor> hook) {
  std::lock_guard<std::mutex> guard(lock_);
  hook_ = std::move(hook);
}

void TLanDeviceSim::SetProcessor(TProcessor processor) {
  std::lock_guard<std::mutex> guard(lock_);
  processor_ = processor;
}

TLanDeviceSim::TUserSlot& TLanDeviceSim::SeatLocked(uint8_t slot, std::string entry) {
  TUserSlot& s = slots_.at(slot - 1u);
  CloseSlotData(s);
  s = TUserSlot();
  s.taken = true;
  s.entry = std::move(entry);
  s.seat = ++seats_;
  return s;
}

void TLanDeviceSim::SeatLanUser(uint8_t slot, const std::string& ip, uint16_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  TUserSlot& s = SeatLocked(slot, IPBytes(ip));
  s.server_ip = ip;
  s.server_port = port;
}

void TLanDeviceSim::SeatOtherUser(uint8_t slot, uint32_t code) {
  std::lock_guard<std::mutex> guard(lock_);
  SeatLocked(slot, Big32(code));
}

std::array<TLanDeviceSim::TSlot, 4> TLanDeviceSim::Slots() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::array<TSlot, 4> out;
  for (int i = 0; i < 4; ++i) {
    const TUserSlot& s = slots_[i];
    out[i] = {s.taken, s.server_ip, s.server_port, DataAlive(s.data_fd)};
  }
  return out;
}

uint8_t TLanDeviceSim::SlotOf(const std::string& ip, uint16_t port) const {
  TRequest r;
  r.ServerIP = ip;
  r.ServerPort = port;
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<uint8_t>(SenderSlot(r) + 1);
}

std::string TLanDeviceSim::MakeBlock(const std::string& payload, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  const int user_slot = NewestSlot() >= 0 ? NewestSlot() + 1 : 1;
  qz_test::CdcBlockFields f;
  f.size = 64;
  while (f.size < payload.size()) f.size *= 2;
  f.flags = flags;
  // ReadPtr: the repeat address after this block; WritePtr: the user slot
  // above the 17-bit pointer, equal to it (nothing more waits in the device).
  stream_address_ = (stream_address_ + static_cast<uint32_t>(payload.size())) & 0x000FFFFF;
  f.read_ptr = stream_address_;
  f.write_ptr = static_cast<uint32_t>((user_slot - 1) & 3) << 17 | (stream_address_ & 0x1FFFF);
  return qz_test::CdcBlock(payload, f);
}

void TLanDeviceSim::DelayAnswer(const std::string& cmd, int delay_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  answer_delays_[cmd] = delay_ms;
}

void TLanDeviceSim::AnswerCommand(const std::string& cmd, const std::string& data) {
  std::lock_guard<std::mutex> guard(lock_);
  command_answers_[cmd] = data;
}

void TLanDeviceSim::SetDataConnectionDelay(int delay_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  data_delay_ms_ = delay_ms;
}

void TLanDeviceSim::SetDropsDataOnOpen(bool drops, TDrop how) {
  std::lock_guard<std::mutex> guard(lock_);
  drops_on_open_ = drops;
  drops_on_open_how_ = how;
}

void TLanDeviceSim::SetClosesReplaced(bool closes, TDrop how) {
  std::lock_guard<std::mutex> guard(lock_);
  closes_replaced_ = closes;
  closes_replaced_how_ = how;
}

void TLanDeviceSim::SetDataConnectionCount(int count) {
  std::lock_guard<std::mutex> guard(lock_);
  data_count_ = count;
}

void TLanDeviceSim::SetDataSourceIP(std::string source_ip) {
  std::lock_guard<std::mutex> guard(lock_);
  data_source_ip_ = std::move(source_ip);
}

size_t TLanDeviceSim::DataConnectionsOpened() const {
  std::lock_guard<std::mutex> guard(lock_);
  return data_opened_;
}

void TLanDeviceSim::SetAway(bool away) {
  std::unique_lock<std::mutex> guard(lock_);
  if (away) {
    GoAwayLocked(guard);
    return;
  }
  accept_cv_.wait(guard, [this] { return !going_away_ || stopping_; });
  if (away_) ComeBackLocked();
  if (never_back_ > 0) {
    restarts_over_ += std::exchange(never_back_, 0);
    restart_cv_.notify_all();
  }
}
