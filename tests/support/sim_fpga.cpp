/*
 * Answers the FPGA commands in place of a device and passes others to the processor behind it. A
 * command is recorded, matched with a scripted or default reply, and turned into bytes that either
 * return to the caller at once or wait in a queue. A separate thread polls that queue against the
 * test clock and hands due answers to the sender. The two attach functions at the end connect this
 * to a LAN simulator or a firmware road, and install that sender.
 */
#include "sim_fpga.h"

#include <algorithm>
#include <chrono>

#include "clock.h"
#include "lan_device_sim.h"
#include "sim_firmware_road.h"

namespace qz_test {

namespace {

constexpr char kEsc = static_cast<char>(0x85);
constexpr uint8_t kTypeToolsString = 0x71;

// Low byte first: 0x23050131 becomes the bytes 31 01 05 23.
std::string Little32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

}  // namespace

// The thread starts inside the initializer list, so the members DelayLoop uses must be declared
// before delay_thread_, as they are.
TSimFpga::TSimFpga(std::shared_ptr<TSimVrx2Processor> processor)
    : processor_(std::move(processor)),
      delay_thread_([this] { DelayLoop(); }),
      probe_(std::make_unique<TSimWork::TProbe>([this] { return Due(); })) {}

// Without a sender a due answer cannot leave, so it does not count as work in flight.
bool TSimFpga::Due() const {
  std::lock_guard<std::mutex> guard(lock_);
  const uint64_t now = GetTicks();
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const TPending& p) { return p.Due <= now && sender_; });
}

TSimFpga::~TSimFpga() {
  Stop();
}

// A send already under way finishes before this returns. A second call is harmless, because the
// thread is then no longer joinable.
void TSimFpga::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    pending_.clear();
  }
  changed_.notify_all();
  // Joined with the lock released, since DelayLoop needs it to see stopping_ and leave.
  if (delay_thread_.joinable()) delay_thread_.join();
}

void TSimFpga::SetCodes(uint32_t device_code, uint32_t user_code) {
  std::lock_guard<std::mutex> guard(lock_);
  device_code_ = device_code;
  user_code_ = user_code;
}

// Appends, so replies left from an earlier call for the same command are used first.
void TSimFpga::Script(const std::string& cmd, std::vector<TReply> replies) {
  std::lock_guard<std::mutex> guard(lock_);
  auto& queue = scripts_[cmd];
  queue.insert(queue.end(), replies.begin(), replies.end());
}

void TSimFpga::ClearScripts() {
  std::lock_guard<std::mutex> guard(lock_);
  scripts_.clear();
}

std::vector<std::string> TSimFpga::Commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}

void TSimFpga::SetDesignCheck(std::function<bool()> whole) {
  std::lock_guard<std::mutex> guard(lock_);
  design_whole_ = std::move(whole);
}

std::vector<TSimFpga::TAnswered> TSimFpga::Answered() const {
  std::lock_guard<std::mutex> guard(lock_);
  return answered_;
}

bool TSimFpga::WaitForCommands(size_t count, int ms) const {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(ms),
                           [&] { return commands_.size() >= count; });
}

void TSimFpga::SetDelayedSender(std::function<void(const std::vector<EspReportBuilder>&)> sender) {
  std::lock_guard<std::mutex> guard(lock_);
  sender_ = std::move(sender);
}

bool TSimFpga::IsFpgaCommand(const std::string& cmd) {
  if (cmd == std::string{kEsc, 'F'}) return true;
  if (cmd.size() != 3 || cmd[0] != kEsc || cmd[1] != 'D') return false;
  switch (cmd[2]) {
    case 0x02:
    case 0x13:
    case 0x03:
    case 0x05:
    case 0x06:
      return true;
    default:
      return false;
  }
}

// Called with lock_ held. The two-byte command has no status byte and gives 8 bytes, so a scripted
// status has no effect on it; the others give 5.
std::string TSimFpga::AnswerBytes(const std::string& cmd, uint8_t status) const {
  if (cmd.size() == 2) return Little32(user_code_) + Little32(device_code_);
  const std::string head(1, static_cast<char>(status));
  if (cmd[2] == 0x02) return head + Little32(device_code_);
  if (cmd[2] == 0x13) return head + Little32(user_code_);
  return head + Little32(0);  // an action's value
}

std::vector<EspReportBuilder> TSimFpga::Answer(const std::string& cmd) {
  if (!IsFpgaCommand(cmd)) return processor_->Answer(cmd);
  return FpgaAnswer(cmd);
}

std::vector<EspReportBuilder> TSimFpga::FpgaAnswer(const std::string& cmd) {
  if (!IsFpgaCommand(cmd)) return {};
  std::function<bool()> design_whole;
  {
    std::lock_guard<std::mutex> guard(lock_);
    design_whole = design_whole_;
  }
  // Asked without the lock: the check reads the processor's own records.
  const bool uses_design = cmd.size() == 3 && (cmd[2] == 0x05 || cmd[2] == 0x06);
  // A missing check counts as a whole design.
  const bool broken = uses_design && design_whole && !design_whole();
  std::lock_guard<std::mutex> guard(lock_);
  commands_.push_back(cmd);
  changed_.notify_all();
  TReply reply = TReply::Ok();
  if (broken) reply = TReply::Fail(cmd[2] == 0x05 ? 100 : 11);
  auto it = scripts_.find(cmd);
  if (it != scripts_.end() && !it->second.empty()) {
    // A scripted reply replaces the design failure too, and is used up by this one command.
    reply = it->second.front();
    it->second.pop_front();
  }
  // Recorded before the silent and delayed cases part, so the list also holds replies not sent, or
  // not sent yet.
  answered_.push_back({cmd, reply});
  if (reply.Silent) return {};
  std::string bytes = AnswerBytes(cmd, reply.Status);
  // Short(3) on a 5-byte answer keeps the status and the two low bytes of the value; a count
  // beyond the length changes nothing.
  if (reply.Bytes >= 0 && static_cast<size_t>(reply.Bytes) < bytes.size())
    bytes.resize(static_cast<size_t>(reply.Bytes));
  std::vector<EspReportBuilder> reports{EspReportBuilder(kTypeToolsString).LengthPrefixed(bytes)};
  if (reply.DelayMs == 0) return reports;
  // A command at clock 1000 with a delay of 250 is due at 1250.
  pending_.push_back({GetTicks() + reply.DelayMs, std::move(reports)});
  return {};
}

std::optional<uint64_t> TSimFpga::NextDue() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::optional<uint64_t> due;
  for (const TPending& p : pending_)
    if (!due || p.Due < *due) due = p.Due;
  return due;
}

void TSimFpga::DelayLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    // The clock is the test's: it moves when the test or the code under
    // test says so, so the due answers are looked for in short real steps.
    changed_.wait_for(guard, std::chrono::milliseconds(1));
    const uint64_t now = GetTicks();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->Due > now || !sender_) {
        ++it;
        continue;
      }
      const auto reports = std::move(it->Reports);
      // From the due list to the sender without a gap.
      const TSimWork::TBusy sending;
      it = pending_.erase(it);
      // Copied so that the call can run unlocked: the sender may then take other locks, and
      // SetDelayedSender may replace the original meanwhile.
      const auto sender = sender_;
      guard.unlock();
      sender(reports);
      guard.lock();
      // The queue may have changed while unlocked, which invalidates iterators, so the search
      // starts over. Among several due answers, the one queued first goes first.
      it = pending_.begin();
    }
  }
}

namespace {

class TLanFpgaHook : public TLanDeviceSim::IProcessor {
 public:
  explicit TLanFpgaHook(std::shared_ptr<TSimFpga> fpga) : fpga_(std::move(fpga)) {}
  std::string DataOpened() override {
    return fpga_->Processor().Stream(fpga_->Processor().Greeting());
  }
  std::string CommandAccepted(const std::string& cmd) override {
    return fpga_->Processor().Stream(fpga_->Answer(cmd));
  }
  std::optional<uint32_t> LoginPassword() override { return fpga_->Processor().Integer(1); }

 private:
  std::shared_ptr<TSimFpga> fpga_;
};

}  // namespace

void AttachFpgaToLan(TLanDeviceSim& sim, const std::shared_ptr<TSimFpga>& fpga) {
  sim.SetProcessorHook(std::make_shared<TLanFpgaHook>(fpga));
  // The FPGA stores this sender itself; a shared pointer in it would make the FPGA own itself and
  // never be destroyed.
  TSimFpga* raw = fpga.get();
  fpga->SetDelayedSender([&sim, raw](const std::vector<EspReportBuilder>& reports) {
    sim.SendData(raw->Processor().Stream(reports));
  });
}

void AttachFpgaToRoad(TSimFirmwareRoad& road, const std::shared_ptr<TSimFpga>& fpga) {
  TSimFpga* raw = fpga.get();
  // FpgaAnswer rather than Answer: the road already sends the processor's own answers, which would
  // otherwise go out twice. The raw pointer does not keep the FPGA alive, so it must outlast the
  // commands the road passes on.
  road.SetExtension([raw](const std::string& cmd) { return raw->FpgaAnswer(cmd); });
  fpga->SetDelayedSender(
      [&road](const std::vector<EspReportBuilder>& reports) { road.SendReports(reports); });
}

}  // namespace qz_test
