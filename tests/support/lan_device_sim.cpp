#include "lan_device_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "cdc_block_builder.h"
#include "clock.h"
#include "esp_report_builder.h"
#include "login_token_decoder.h"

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

// Reads until `buffer` holds `count` bytes; false on the peer's end, an
// error or kSilenceMs without data.
bool ReadUpTo(int fd, std::string& buffer, size_t count, std::vector<size_t>* pieces = nullptr) {
  char chunk[65536];
  while (buffer.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kSilenceMs) <= 0) return false;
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

}  // namespace

TLanDeviceSim::TLanDeviceSim(std::string ip, uint16_t port) : ip_(std::move(ip)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = Address(ip_, port);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

TLanDeviceSim::~TLanDeviceSim() {
  stopping_ = true;
  if (listen_fd_ >= 0) {
    const char b = 1;
    if (::write(wake_[1], &b, 1) < 0) {
    }
    accept_thread_.join();
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connection_threads_);
  }
  for (auto& t : threads) t.join();
  CloseData();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TLanDeviceSim::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> guard(lock_);
    open_fds_.push_back(fd);
    connection_threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

TLanDeviceSim::TReply TLanDeviceSim::NextReply(const std::string& word) {
  std::lock_guard<std::mutex> guard(lock_);
  auto& queue = scripts_[word];
  if (!queue.empty()) {
    TReply r = queue.front();
    queue.pop_front();
    return r;
  }
  auto it = defaults_.find(word);
  return it != defaults_.end() ? it->second : TReply::Answer("ok");
}

bool TLanDeviceSim::HasScript(const std::string& word) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = scripts_.find(word);
  return it != scripts_.end() && !it->second.empty();
}

size_t TLanDeviceSim::Record(const TRequest& request) {
  std::lock_guard<std::mutex> guard(lock_);
  requests_.push_back(request);
  return requests_.size() - 1;
}

void TLanDeviceSim::Serve(int fd) {
  TRequest r;
  std::string& raw = r.Raw;
  bool complete = ReadUpTo(fd, raw, 7);
  if (complete) {
    const std::string head = raw.substr(0, 7);
    if (head == "CONNECT" || head == "DISCONN" || head == "TRYBABY") {
      r.Word = head;
      complete = ReadUpTo(fd, raw, 17);
      if (complete) {
        r.UserField = raw[7];
        ParseServerAddress(raw.substr(8, 7), r);
      }
    } else if (head == "CMD....") {
      r.Word = "CMD";
      complete = ReadUpTo(fd, raw, 17);
      if (complete) complete = ReadUpTo(fd, raw, 17 + static_cast<uint8_t>(raw[16]));
      if (complete) {
        ParseServerAddress(raw.substr(8, 7), r);
        r.Cmd = raw.substr(17);
      }
    } else if (head == "BLK...." || head == "BLO....") {
      r.Word = head.substr(0, 3);
      complete = ReadUpTo(fd, raw, 24);
      if (complete) {
        ParseServerAddress(raw.substr(8, 7), r);
        r.Len = Little32(raw, 16);
        r.Addr = Little32(raw, 20);
      }
    } else {
      r.Word = "?";
    }
  }
  r.Ticks = GetTicks();
  r.WallUs = SteadyUs();
  bool away = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    away = away_;
  }
  if (away) {
    Record(r);
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    std::lock_guard<std::mutex> guard(lock_);
    std::erase(open_fds_, fd);
    ::close(fd);
    return;
  }
  TReply reply = TReply::Answer("er");  // a request the device does not know
  if (complete && r.Word != "?") {
    // A script for this very command ("CMD" + its bytes) goes before the word's.
    const std::string own = "CMD" + r.Cmd;
    reply = r.Word == "CMD" && HasScript(own) ? NextReply(own)
                                              : NextReply(r.Word == "BLO" ? "BLK" : r.Word);
    const bool login = r.Word == "CMD" && r.Cmd.size() >= 2 && r.Cmd.compare(0, 2, "\x85\x12") == 0;
    if (login && reply.Bytes == "ok\r\n") {
      std::shared_ptr<IProcessor> hook;
      {
        std::lock_guard<std::mutex> guard(lock_);
        hook = hook_;
      }
      const std::optional<uint32_t> password = hook ? hook->LoginPassword() : std::nullopt;
      const auto token = DecodeLoginToken(r.Cmd.substr(2));
      if (password && (!token || token->Password != *password)) reply = TReply::Answer("pw");
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (login && has_password_ && r.Cmd.substr(2) != password_) reply = TReply::Answer("pw");
    if (login && login_password_) {
      const auto token = DecodeLoginToken(r.Cmd.substr(2));
      if (!token || token->Password != *login_password_) reply = TReply::Answer("pw");
    }
  }
  if (!complete) {
    Record(r);
  } else {
    bool open_data = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_data = open_data_;
    }
    const bool accepted = reply.Bytes == "ok\r\n";
    if (r.Word == "DISCONN" && accepted) CloseData();
    // Recorded before the answer: a test that has the answer finds the request.
    const size_t index = Record(r);
    SendAll(fd, reply.Bytes);
    if (r.Word == "CONNECT" && accepted && open_data) OpenDataConnections(r.ServerIP, r.ServerPort);
    if (r.Word == "CMD" && accepted) AfterCommand(r.Cmd);
    if ((r.Word == "BLK" || r.Word == "BLO") && accepted && reply.After == TReply::TAfter::Wait) {
      size_t drop_after = 0;
      int pause_ms = 0;
      {
        std::lock_guard<std::mutex> guard(lock_);
        drop_after = drop_block_after_;
        pause_ms = block_pause_ms_;
      }
      const size_t want = drop_after != 0 && drop_after < r.Len ? drop_after : r.Len;
      const bool all = ReadUpTo(fd, r.BlockData, want, &r.BlockPieces) && want == r.Len;
      {
        std::lock_guard<std::mutex> guard(lock_);
        requests_[index] = r;
      }
      if (all) {
        if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        reply = NextReply("END");
        SendAll(fd, reply.Bytes);
      } else {
        reply = TReply::Reset();
      }
    }
  }
  if (reply.After == TReply::TAfter::Reset) {
    linger l{1, 0};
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

bool TLanDeviceSim::DataConnected() const {
  std::lock_guard<std::mutex> guard(lock_);
  return data_fd_ >= 0;
}

bool TLanDeviceSim::SendData(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  return data_fd_ >= 0 && SendAll(data_fd_, bytes);
}

bool TLanDeviceSim::SendOnReplacedConnection(const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  return !old_data_fds_.empty() && SendAll(old_data_fds_.back(), bytes);
}

void TLanDeviceSim::CloseData() {
  std::lock_guard<std::mutex> guard(lock_);
  if (data_fd_ >= 0) ::close(data_fd_);
  data_fd_ = -1;
  for (int fd : old_data_fds_) ::close(fd);
  old_data_fds_.clear();
}

void TLanDeviceSim::OpenDataConnections(const std::string& server_ip, uint16_t server_port) {
  int delay_ms = 0;
  int count = 1;
  std::string source;
  {
    std::lock_guard<std::mutex> guard(lock_);
    delay_ms = data_delay_ms_;
    count = data_count_;
    source = data_source_ip_.empty() ? ip_ : data_source_ip_;
  }
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  CloseData();  // a new "CONNECT" ends the old stream
  {
    std::lock_guard<std::mutex> guard(lock_);
    last_server_ip_ = server_ip;
    last_server_port_ = server_port;
  }
  for (int i = 0; i < count; ++i) OpenOneDataConnection(server_ip, server_port, source);
}

bool TLanDeviceSim::OpenOneDataConnection(const std::string& server_ip, uint16_t server_port,
                                          const std::string& source) {
  // The device connects from its address to the one it was given.
  const int data = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in local = Address(source, 0);
  const sockaddr_in server = Address(server_ip, server_port);
  if (::bind(data, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(data, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(data);
    return false;
  }
  std::shared_ptr<IProcessor> hook;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (data_fd_ >= 0) old_data_fds_.push_back(data_fd_);
    data_fd_ = data;
    ++data_opened_;
    hook = hook_;
  }
  if (hook) SendData(hook->DataOpened());
  return true;
}

bool TLanDeviceSim::OpenReplacementDataConnection() {
  std::string server_ip;
  uint16_t server_port = 0;
  std::string source;
  {
    std::lock_guard<std::mutex> guard(lock_);
    server_ip = last_server_ip_;
    server_port = last_server_port_;
    source = data_source_ip_.empty() ? ip_ : data_source_ip_;
  }
  return !server_ip.empty() && OpenOneDataConnection(server_ip, server_port, source);
}

void TLanDeviceSim::AfterCommand(const std::string& cmd) {
  std::string answer;
  TProcessor processor;
  std::shared_ptr<IProcessor> hook;
  {
    std::lock_guard<std::mutex> guard(lock_);
    processor = processor_;
    hook = hook_;
    auto it = command_answers_.find(cmd);
    if (it != command_answers_.end()) answer = it->second;
  }
  const uint8_t b = cmd.empty() ? 0 : static_cast<uint8_t>(cmd[0]);
  if (b >= 0x80 && b != 0x85 && !(b >= 0xBC && b <= 0xBF)) {
    // The device empties its transmit buffer and says so.
    SendData(processor == TProcessor::Coldfire
                 ? MakeBlock(std::string(), 0x01)
                 : qz_test::EspReportBuilder(0x73).Word(0xFF).Pointer(0).Build());
  }
  if (!answer.empty()) SendData(answer);
  if (hook) SendData(hook->CommandAccepted(cmd));
}

void TLanDeviceSim::SetProcessorHook(std::shared_ptr<IProcessor> hook) {
  std::lock_guard<std::mutex> guard(lock_);
  hook_ = std::move(hook);
}

void TLanDeviceSim::SetProcessor(TProcessor processor) {
  std::lock_guard<std::mutex> guard(lock_);
  processor_ = processor;
}

void TLanDeviceSim::SetUserSlot(uint8_t slot) {
  std::lock_guard<std::mutex> guard(lock_);
  user_slot_ = slot;
}

std::string TLanDeviceSim::MakeBlock(const std::string& payload, uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  qz_test::CdcBlockFields f;
  f.size = 64;
  while (f.size < payload.size()) f.size *= 2;
  f.flags = flags;
  // ReadPtr: the repeat address after this block; WritePtr: the user slot
  // above the 17-bit pointer, equal to it (nothing more waits in the device).
  stream_address_ = (stream_address_ + static_cast<uint32_t>(payload.size())) & 0x000FFFFF;
  f.read_ptr = stream_address_;
  f.write_ptr = static_cast<uint32_t>((user_slot_ - 1) & 3) << 17 | (stream_address_ & 0x1FFFF);
  return qz_test::CdcBlock(payload, f);
}

void TLanDeviceSim::AnswerCommand(const std::string& cmd, const std::string& data) {
  std::lock_guard<std::mutex> guard(lock_);
  command_answers_[cmd] = data;
}

void TLanDeviceSim::SetDataConnectionDelay(int delay_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  data_delay_ms_ = delay_ms;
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
  std::lock_guard<std::mutex> guard(lock_);
  away_ = away;
}
