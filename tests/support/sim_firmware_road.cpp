#include "sim_firmware_road.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "clock.h"

namespace qz_test {

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The host is the last argument ("-c 1 -W 2 <host>"). Its state file holds
// the answers of the next pings, one letter each ("y" answered, "n" not); the
// last letter stands for every later ping. @D@ is the directory.
// A simulated device that is away answers no ping whatever its state file
// says (@G@).
constexpr const char* kPingScript = R"(for h; do :; done
printf '%s\n' "$h" >> '@D@/pinged'
@G@
f='@D@/hosts'/"$h"
echo "PING $h ($h) 56(84) bytes of data."
s=n
[ -f "$f" ] && read s < "$f"
rest=${s#?}
if [ -n "$rest" ]; then
  echo "$rest" > "$f.new" && /bin/mv "$f.new" "$f"
fi
case "$s" in
  y*) echo "64 bytes from $h: icmp_seq=1 ttl=64 time=0.05 ms"; exit 0 ;;
esac
echo "From $h icmp_seq=1 Destination Host Unreachable"
exit 1
)";

// nslookup's output for a name with the addresses of its state file.
constexpr const char* kNslookupScript = R"(printf '%s\n' "$1" >> '@D@/looked_up'
printf 'Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\n'
f='@D@/names'/"$1"
if [ -s "$f.time" ]; then read t < "$f.time"; /bin/sleep "$t"; fi
if [ -s "$f.until" ]; then read u < "$f.until"; while [ ! -e "$u" ]; do /bin/sleep 0.01; done; fi
if [ -s "$f" ]; then
  printf 'Non-authoritative answer:\n'
  while read a; do printf 'Name:\t%s\nAddress: %s\n' "$1" "$a"; done < "$f"
  exit 0
fi
printf "** server can't find %s: NXDOMAIN\n" "$1"
exit 1
)";

std::string WithDir(std::string script, const std::string& dir) {
  for (size_t at; (at = script.find("@D@")) != std::string::npos;) script.replace(at, 3, dir);
  return script;
}

}  // namespace

TSimRoadNet::TSimRoadNet() : path_(StandInPath::Mode::kOnly) {
  std::filesystem::create_directories(path_.File("hosts"));
  std::filesystem::create_directories(path_.File("names"));
  const std::string dir = path_.File("");
  std::string ping = WithDir(kPingScript, dir);
  ping.replace(ping.find("@G@"), 3, TLanDeviceSim::PingGuard());
  path_.Add("ping", ping);
  path_.Add("nslookup", WithDir(kNslookupScript, dir));
}

void TSimRoadNet::WriteState(const std::string& file, const std::string& text) const {
  // Plain POSIX calls: the state is written while other threads run
  // programs, and the sanitizers follow these descriptors exactly.
  std::lock_guard<std::mutex> guard(write_lock_);
  const std::string fresh = file + ".w";
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
  if (::rename(fresh.c_str(), file.c_str()) != 0) std::abort();
}

void TSimRoadNet::Script(const std::string& ip, const std::string& answers) {
  WriteState(path_.File("hosts/" + ip), answers + "\n");
}

void TSimRoadNet::Resolve(const std::string& name, const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& a : addresses) text += a + "\n";
  WriteState(path_.File("names/" + name), text);
}

void TSimRoadNet::SetLookupTime(const std::string& name, int seconds) {
  WriteState(path_.File("names/" + name + ".time"), std::to_string(seconds) + "\n");
}

void TSimRoadNet::SetLookupUntil(const std::string& name, const std::string& file) {
  WriteState(path_.File("names/" + name + ".until"), file + "\n");
}

void TSimRoadNet::RemoveResolver() {
  std::error_code ignored;
  std::filesystem::remove(path_.File("nslookup"), ignored);
}

std::vector<std::string> TSimRoadNet::Pinged() const {
  return ReadLines(path_.File("pinged"));
}

int TSimRoadNet::PingCount(const std::string& host) const {
  int n = 0;
  for (const std::string& h : Pinged()) n += h == host;
  return n;
}

std::vector<std::string> TSimRoadNet::LookedUp() const {
  return ReadLines(path_.File("looked_up"));
}

namespace {

constexpr uint8_t kEsc = 0x85;
constexpr uint8_t kCodeBlock = 0x26;
constexpr uint8_t kUnscramble = 0x27;
constexpr uint8_t kByteCount = '0';
constexpr uint8_t kStatusType = 0x73;
constexpr uint16_t kBufferClearedWord = 0xFF;
constexpr uint16_t kReadyWord = 0xFD;  // the text report 7E FE
constexpr uint16_t kFaultWord = 0xFB;  // the text report 7E FD
constexpr int kReadyAnswerVersion = 114;

bool IsRoadCommand(const std::string& cmd) {
  if (cmd.size() < 2 || static_cast<uint8_t>(cmd[0]) != kEsc) return false;
  const uint8_t c = static_cast<uint8_t>(cmd[1]);
  return c == kCodeBlock || c == kUnscramble || c == kByteCount || c == '1' || c == '2' ||
         c == 'P' || c == 'Q';
}

uint32_t BigEndian32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

}  // namespace

void TSimRoadEspCdcModel::SetRoadHandler(TRoadHandler handler) {
  std::lock_guard<std::mutex> guard(road_lock_);
  handler_ = std::move(handler);
}

void TSimRoadEspCdcModel::OnOut(TSimUsbDevice& device, uint8_t endpoint, const std::string& data) {
  TSimEspCdcModel::OnOut(device, endpoint, data);
  std::vector<std::string> complete;
  TRoadHandler handler;
  {
    std::lock_guard<std::mutex> guard(road_lock_);
    stream_ += data;
    complete = TakeLengthPrefixedCommands(stream_);
    handler = handler_;
  }
  if (!handler) return;
  for (const std::string& command : complete) handler(device, command);
}

void TSimRoadEspCdcModel::RefuseCommand(const std::string& prefix) {
  std::lock_guard<std::mutex> guard(road_lock_);
  refused_.push_back(prefix);
}

void TSimRoadEspCdcModel::AcceptCommands() {
  std::lock_guard<std::mutex> guard(road_lock_);
  refused_.clear();
}

bool TSimRoadEspCdcModel::RefusesOut(uint8_t, const std::string& data) {
  std::lock_guard<std::mutex> guard(road_lock_);
  if (refused_.empty() || !stream_.empty()) return false;
  std::string rest = data;
  for (const std::string& command : TakeLengthPrefixedCommands(rest))
    for (const std::string& prefix : refused_)
      if (command.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

class TSimFirmwareRoad::TLanHook : public TLanDeviceSim::IProcessor {
 public:
  explicit TLanHook(TSimFirmwareRoad& road) : road_(road) {}
  std::string DataOpened() override {
    road_.Opened();
    return road_.processor_->Stream(road_.processor_->Greeting());
  }
  std::string CommandAccepted(const std::string& cmd) override {
    bool restart = false;
    std::vector<EspReportBuilder> reports = road_.Road(cmd, restart);
    for (auto& r : road_.processor_->Answer(cmd)) reports.push_back(r);
    for (auto& r : road_.Extended(cmd)) reports.push_back(r);
    const std::string bytes = road_.processor_->Stream(reports);
    if (restart) road_.RestartLan();
    return bytes;
  }
  std::optional<uint32_t> LoginPassword() override { return road_.processor_->Integer(1); }
  // The road's own threads send through the simulator: they end first.
  void SimulatorEnds() override { road_.StopThreads(); }

 private:
  TSimFirmwareRoad& road_;
};

TSimFirmwareRoad::TSimFirmwareRoad(std::shared_ptr<TSimVrx2Processor> processor)
    : processor_(std::move(processor)),
      probe_(std::make_unique<TSimWork::TProbe>([this] { return AnswerDue(); })) {}

TSimFirmwareRoad::~TSimFirmwareRoad() {
  probe_.reset();
  StopThreads();
  if (usb_model_) {
    usb_model_->SetRoadHandler(nullptr);
    usb_model_->SetStream(nullptr);
  }
}

void TSimFirmwareRoad::StopThreads() {
  std::vector<std::thread> threads;
  {
    // Under the lock that every start of a thread holds: none starts after.
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    threads.swap(restart_threads_);
  }
  for (auto& t : threads) t.join();
}

void TSimFirmwareRoad::AttachLan(TLanDeviceSim& sim, TSimRoadNet& net) {
  net.Answer(sim.IP());
  sim.SetProcessorHook(std::make_shared<TLanHook>(*this));
  std::lock_guard<std::mutex> guard(lock_);
  lan_ = &sim;
  net_ = &net;
  ApplyLanRestart();
}

void TSimFirmwareRoad::ApplyLanRestart() {
  if (lan_ == nullptr) return;
  // The device restarts by itself; the road says whether it comes back. Its
  // time away is the road's pings (the engine waits on its test clock), so
  // the simulator's own restart is over at once.
  lan_->SetRestartsOnCommand(restart_ != TRestart::NeverGone);
  lan_->SetRestartTime(restart_ == TRestart::NeverBack ? TLanDeviceSim::kNeverBack : 0);
}

std::shared_ptr<TSimUsbDevice> TSimFirmwareRoad::AttachUsb(const TSimUsbSpec& spec) {
  usb_model_ = std::make_shared<TSimRoadEspCdcModel>();
  usb_model_->SetProcessor(processor_);
  usb_model_->SetRoadHandler([this](TSimUsbDevice& device, const std::string& command) {
    if (!command.empty() && static_cast<uint8_t>(command[0]) == 0xBE) Opened();
    bool restart = false;
    std::vector<EspReportBuilder> reports = Road(command, restart);
    for (auto& r : Extended(command)) reports.push_back(r);
    // Only a logged-in user's commands are answered.
    if (const int user = usb_model_->AnsweringUser()) {
      for (const auto& r : reports) usb_model_->SendReport(device, user, r);
    }
    if (restart) RestartUsb();
  });
  auto device = TUsbTestBed::Instance().Add(spec);
  device->SetModel(usb_model_);
  usb_model_->StreamOnOwnTiming(device);
  std::lock_guard<std::mutex> guard(lock_);
  // The model's lock is a leaf under the road's.
  usb_model_->SetRestartsOnReset(restart_ != TRestart::NeverGone);
  usb_spec_ = spec;
  usb_device_ = device;
  return device;
}

void TSimFirmwareRoad::SetExtension(TExtension extension) {
  std::lock_guard<std::mutex> guard(lock_);
  extension_ = std::move(extension);
}

std::vector<EspReportBuilder> TSimFirmwareRoad::Extended(const std::string& cmd) {
  TExtension extension;
  {
    std::lock_guard<std::mutex> guard(lock_);
    extension = extension_;
  }
  return extension ? extension(cmd) : std::vector<EspReportBuilder>();
}

void TSimFirmwareRoad::SetOnOpen(TOpenHandler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  on_open_ = std::move(handler);
  opens_ = 0;
}

void TSimFirmwareRoad::Opened() {
  TOpenHandler handler;
  int opens = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    handler = on_open_;
    opens = ++opens_;
  }
  if (handler) handler(opens);
}

void TSimFirmwareRoad::SendReports(const std::vector<EspReportBuilder>& reports) {
  if (lan_ != nullptr) {
    lan_->SendData(processor_->Stream(reports));
    return;
  }
  const std::shared_ptr<TSimUsbDevice> device = UsbDevice();
  if (!device || !usb_model_) return;
  // The device's own reports go to the user logged in, when there is one.
  const int user = usb_model_->AnsweringUser();
  if (user == 0) return;
  for (const auto& r : reports) usb_model_->SendReport(*device, user, r);
}

std::shared_ptr<TSimUsbDevice> TSimFirmwareRoad::UsbDevice() const {
  std::lock_guard<std::mutex> guard(lock_);
  return usb_device_;
}

void TSimFirmwareRoad::SetProgramming(TProgramming programming) {
  std::lock_guard<std::mutex> guard(lock_);
  programming_ = programming;
}

void TSimFirmwareRoad::SetRestart(TRestart restart) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    restart_ = restart;
    ApplyLanRestart();
  }
  // A USB device that does not restart keeps its users through a reset.
  if (usb_model_) usb_model_->SetRestartsOnReset(restart != TRestart::NeverGone);
}

void TSimFirmwareRoad::SetReturnIP(const std::string& ip) {
  std::lock_guard<std::mutex> guard(lock_);
  return_ip_ = ip;
  ApplyLanRestart();
}

void TSimFirmwareRoad::SetDowntimePings(int pings) {
  std::lock_guard<std::mutex> guard(lock_);
  downtime_pings_ = pings;
}

void TSimFirmwareRoad::SetUsbSerialFromNvs(bool from_nvs) {
  std::lock_guard<std::mutex> guard(lock_);
  serial_from_nvs_ = from_nvs;
}

void TSimFirmwareRoad::StreamUsbUsers(std::chrono::milliseconds period) {
  if (usb_model_) usb_model_->StreamUsers(UsbDevice(), period);
}

void TSimFirmwareRoad::StopUsbStreaming() {
  if (usb_model_) usb_model_->StopStreaming();
}

void TSimFirmwareRoad::NewRun() {
  std::lock_guard<std::mutex> guard(lock_);
  usb_code_.clear();
  lost_blocks_.clear();
  road_commands_.clear();
}

void TSimFirmwareRoad::SetReturnSerial(const std::string& serial) {
  std::lock_guard<std::mutex> guard(lock_);
  return_serial_ = serial;
}

void TSimFirmwareRoad::SetRestartTiming(int LeaveMs, int BackMs) {
  std::lock_guard<std::mutex> guard(lock_);
  leave_ms_ = LeaveMs;
  back_ms_ = BackMs;
}

void TSimFirmwareRoad::LoseCodeBlockAt(uint32_t offset) {
  std::lock_guard<std::mutex> guard(lock_);
  lost_blocks_.push_back(offset);
}

void TSimFirmwareRoad::RefuseUsbCommand(const std::string& prefix) {
  if (usb_model_) usb_model_->RefuseCommand(prefix);
}

std::shared_ptr<TSimUsbDevice> TSimFirmwareRoad::PlugInAgain() {
  // A restart still under way plays out first: it may bring the device back.
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait_for(guard, std::chrono::seconds(10),
                    [&] { return restarts_over_ >= restarts_begun_; });
  if (usb_device_ && !usb_device_->Gone()) return usb_device_;
  usb_device_ = TUsbTestBed::Instance().Add(usb_spec_);
  usb_device_->SetModel(usb_model_);
  usb_model_->StreamOnOwnTiming(usb_device_);
  return usb_device_;
}

void TSimFirmwareRoad::AcceptUsbCommands() {
  if (usb_model_) usb_model_->AcceptCommands();
}

int TSimFirmwareRoad::Restarts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return restarts_;
}

std::vector<std::string> TSimFirmwareRoad::RoadCommands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return road_commands_;
}

bool TSimFirmwareRoad::SawCommand(const std::string& prefix) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& c : road_commands_)
    if (c.compare(0, prefix.size(), prefix) == 0) return true;
  return false;
}

std::string TSimFirmwareRoad::UsbCode() const {
  std::lock_guard<std::mutex> guard(lock_);
  return usb_code_;
}

std::vector<int> TSimFirmwareRoad::UsbSeatedUsers() const {
  const std::shared_ptr<TSimUsbDevice> device = UsbDevice();
  if (!device || device->Gone() || !usb_model_) return {};
  return usb_model_->SeatedUsers();
}

std::vector<int> TSimFirmwareRoad::UsbSeatsLeftByRefusedLogOff() const {
  const std::shared_ptr<TSimUsbDevice> device = UsbDevice();
  if (!device || device->Gone() || !usb_model_) return {};
  return usb_model_->SeatsLeftByRefusedLogOff();
}

bool TSimFirmwareRoad::WaitRestarted(int restarts, int ms) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(ms),
                           [&] { return restarts_over_ >= restarts; });
}

uint32_t TSimFirmwareRoad::LanBytesReceived() const {
  if (lan_ == nullptr) return 0;
  const auto requests = lan_->Requests();
  for (auto it = requests.rbegin(); it != requests.rend(); ++it)
    if (it->Word == "BLK" || it->Word == "BLO") return static_cast<uint32_t>(it->BlockData.size());
  return 0;
}

EspReportBuilder TSimFirmwareRoad::ProgrammingAnswer() const {
  const auto v = processor_->Version();
  const bool old = v.Major * 100 + v.Minor < kReadyAnswerVersion;
  // Older firmware reports readiness by clearing its buffer and has no fault answer.
  if (old) return EspReportBuilder(kStatusType).Word(kBufferClearedWord);
  return EspReportBuilder(kStatusType).Word(kReadyWord);
}

std::vector<EspReportBuilder> TSimFirmwareRoad::Road(const std::string& cmd, bool& restart) {
  restart = false;
  if (!IsRoadCommand(cmd)) return {};
  const uint8_t c = static_cast<uint8_t>(cmd[1]);
  const bool lan = lan_ != nullptr;
  const uint32_t lan_received = lan && c == kByteCount ? LanBytesReceived() : 0;
  const int lan_restarts = lan && c == kByteCount ? lan_->Restarts() : 0;
  std::lock_guard<std::mutex> guard(lock_);
  road_commands_.push_back(cmd);
  if (c == kCodeBlock && cmd.size() > 6) {
    const uint32_t offset = BigEndian32(cmd, 2);
    for (uint32_t lost : lost_blocks_)
      if (lost == offset) return {};
    const std::string data = cmd.substr(6);
    if (usb_code_.size() < offset + data.size()) usb_code_.resize(offset + data.size(), '\xFF');
    usb_code_.replace(offset, data.size(), data);
    return {};
  }
  if ((c == kByteCount || c == kUnscramble) && cmd.size() == 6) {
    // The device checks the count against the bytes it took.
    const uint32_t received = lan ? lan_received : static_cast<uint32_t>(usb_code_.size());
    const bool lost = !lan && !lost_blocks_.empty();
    if (programming_ == TProgramming::Silent) return {};
    const auto v = processor_->Version();
    const bool old = v.Major * 100 + v.Minor < kReadyAnswerVersion;
    // An image that is not whole is never ready, however the device reports
    // its readiness: old firmware, which clears its buffer for it, says
    // nothing at all then.
    const bool whole = BigEndian32(cmd, 2) == received && !lost;
    std::vector<EspReportBuilder> answer;
    if (programming_ == TProgramming::Fault || !whole) {
      if (!old) answer.push_back(EspReportBuilder(kStatusType).Word(kFaultWord));
    } else if (programming_ == TProgramming::KeepsClearing) {
      KeepClearing(lan_restarts);
      return {};
    } else {
      answer.push_back(ProgrammingAnswer());
    }
    if (answer_delay_ms_ == 0 || answer.empty()) return answer;
    AnswerLater(std::move(answer));
    return {};
  }
  if (cmd.size() == 2 && (c == '1' || c == '2' || c == 'P' || c == 'Q')) {
    restart = restart_ != TRestart::NeverGone;
  }
  return {};
}

void TSimFirmwareRoad::AnswerLater(std::vector<EspReportBuilder> answer) {
  // The device programs on its own clock, the test clock.
  if (stopping_) return;
  const uint64_t due = GetTicks() + answer_delay_ms_;
  {
    std::lock_guard<std::mutex> guard(due_lock_);
    due_.insert(due);
  }
  restart_threads_.emplace_back([this, answer = std::move(answer), due] {
    while (GetTicks() < due && !stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // From due to sent without a gap.
    std::optional<TSimWork::TBusy> sending;
    if (!stopping_) sending.emplace();
    {
      std::lock_guard<std::mutex> guard(due_lock_);
      due_.erase(due_.find(due));
    }
    if (sending) SendReports(answer);
  });
}

bool TSimFirmwareRoad::AnswerDue() const {
  std::lock_guard<std::mutex> guard(due_lock_);
  return !due_.empty() && *due_.begin() <= GetTicks();
}

void TSimFirmwareRoad::SetAnswerDelay(uint64_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  answer_delay_ms_ = ms;
}

void TSimFirmwareRoad::KeepClearing(int lan_restarts) {
  // On a thread of its own: the reports go out while the host reads.
  if (stopping_) return;
  // A restart ends it, also one the device makes by itself, and so does a
  // device made to answer otherwise.
  restart_threads_.emplace_back([this, restarts = restarts_, lan_restarts] {
    struct TEnd {
      std::atomic<int>& ended;
      ~TEnd() { ++ended; }
    } end{clearings_ended_};
    constexpr int kReports = 750;  // 15 s of real time at most
    for (int i = 0; i < kReports && !stopping_; ++i) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (restarts_ != restarts || programming_ != TProgramming::KeepsClearing) return;
      }
      if (lan_ != nullptr && lan_->Restarts() != lan_restarts) return;
      SendReports({EspReportBuilder(kStatusType).Word(kBufferClearedWord)});
      ++cleared_sent_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

void TSimFirmwareRoad::RestartLan() {
  std::string back_ip;
  TRestart restart;
  int downtime;
  {
    std::lock_guard<std::mutex> guard(lock_);
    restart = restart_;
    back_ip = return_ip_.empty() ? lan_->IP() : return_ip_;
    downtime = downtime_pings_;
  }
  // The simulator restarts the device itself (users, data connections and
  // its time away); the road keeps the pings that find it back.
  net_->Silence(lan_->IP());
  if (restart == TRestart::Back) net_->AnswerAfter(back_ip, downtime);
  std::lock_guard<std::mutex> guard(lock_);
  ++restarts_;
  ++restarts_over_;
  changed_.notify_all();
}

void TSimFirmwareRoad::LeaveBus(const std::shared_ptr<TSimUsbDevice>& device) {
  // The restart counts from here: the host may see the device back before
  // its restart has played out.
  {
    std::lock_guard<std::mutex> guard(lock_);
    ++restarts_;
    changed_.notify_all();
  }
  TUsbTestBed::Instance().Remove(device);
}

void TSimFirmwareRoad::RestartUsb() {
  // Runs on umockdev's worker thread, inside the host's write of the command.
  std::shared_ptr<TSimUsbDevice> device;
  TSimUsbSpec spec;
  TRestart restart;
  int leave_ms, back_ms;
  // The serial-number string of the stored configuration, asked without
  // the lock held.
  char serial_number[9];
  std::snprintf(serial_number, sizeof serial_number, "%08X",
                static_cast<unsigned>(processor_->Integer(0).value_or(~0u)));
  const std::string nick = processor_->Text(0);
  const std::string stored = nick.empty() ? serial_number : serial_number + ("_" + nick);
  {
    std::lock_guard<std::mutex> g(lock_);
    device = usb_device_;
    spec = usb_spec_;
    if (serial_from_nvs_) spec.Serial = stored;
    if (!return_serial_.empty()) spec.Serial = return_serial_;
    restart = restart_;
    leave_ms = leave_ms_;
    back_ms = back_ms_;
  }
  // A device that restarts the moment it has the command is off the bus
  // before the host's write of it returns (the command itself was taken).
  const bool left = leave_ms == 0 && !stopping_;
  if (left) {
    LeaveBus(device);
    // The write completes only a while after the device is gone, so the
    // host's hot-plug service sees the leave before the write returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLeaveWithinWriteMs));
  }
  // The rest runs on a thread of its own: the worker thread must go on
  // serving the host while the device is away. It is the command's work,
  // handed on without a gap; its times away are the device's own.
  std::lock_guard<std::mutex> guard(lock_);
  if (stopping_) return;
  ++restarts_begun_;
  restart_threads_.emplace_back(
      [this, device, spec, restart, leave_ms, back_ms, left, working = TSimWork::TBusy()] {
        TUsbTestBed& bed = TUsbTestBed::Instance();
        const auto pause = [](int ms) {
          const TSimWork::TPause paused;
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        };
        // What the device still had to send goes with the restart.
        usb_model_->SetStream(nullptr);
        if (!left) {
          // The device's own timing, whatever the host does meanwhile.
          if (leave_ms > 0) pause(leave_ms);
          if (stopping_) return;
          LeaveBus(device);
        }
        std::shared_ptr<TSimUsbDevice> back;
        if (restart == TRestart::Back) {
          if (back_ms > 0) pause(back_ms);
          if (stopping_) return;
          back = bed.Add(spec);
          back->SetModel(usb_model_);
          usb_model_->StreamOnOwnTiming(back);
        }
        std::lock_guard<std::mutex> g(lock_);
        if (back) {
          usb_device_ = back;
          usb_spec_ = spec;
        }
        ++restarts_over_;
        changed_.notify_all();
      });
}

}  // namespace qz_test
