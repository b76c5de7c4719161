/*
 * Plays one processor of a simulated device: it takes a command as raw bytes and returns the
 * reports a real one would send. A command enters through Answer, which records it, looks for a
 * configured fault and hands the rest to Reply, where the bytes are matched and the stored items
 * read or changed. Stream then turns the reports into wire bytes with a running pointer. Tests
 * configure and inspect the same state from their own thread, so one non-recursive mutex is taken
 * in short stretches and released before calling another method that locks it.
 */
#include "sim_vrx2_processor.h"

#include <cstdio>

#include "lan_device_sim.h"

namespace qz_test {

namespace {

constexpr uint8_t kEsc = 0x85;
constexpr uint8_t kTypeMessage = 0x70;
constexpr uint8_t kTypeToolsString = 0x71;
constexpr uint8_t kTypeStatus = 0x73;
constexpr uint8_t kTypeNVS = 0x78;
constexpr uint16_t kVersionId = 0x7001;
constexpr uint16_t kTooManyUsersId = 0x7FFA;
constexpr uint16_t kBufferCleared = 0xFF;
constexpr uint8_t kUserTableArg = 0x01;

// Lowest byte first, whatever the host's byte order: 0x1A2B becomes 2B 1A 00 00.
std::string Little32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// The caller must make sure that four bytes exist from `at` on. The cast to uint8_t keeps a byte
// of 0x80 or more from being sign-extended over the higher bytes.
uint32_t ReadLittle32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + i]);
  return v;
}

bool Starts(const std::string& cmd, std::initializer_list<uint8_t> head) {
  if (cmd.size() < head.size()) return false;
  size_t i = 0;
  for (uint8_t b : head) {
    if (static_cast<uint8_t>(cmd[i++]) != b) return false;
  }
  return true;
}

// Only lengthens: a text already longer than `size` comes back whole, so callers that need an
// exact length cut it afterwards.
std::string Padded(const std::string& text, size_t size) {
  std::string s = text;
  if (s.size() < size) s.resize(size, '\0');
  return s;
}

}  // namespace

std::string TSimVrx2Processor::NetUser(const std::string& dotted_ip) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(dotted_ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                     static_cast<char>(d)};
}

TSimVrx2Processor::TSimVrx2Processor() {
  users_.fill(FreeUser());
  // Twelve characters and four zero bytes make up the 16 bytes that SetPartnerInfo also keeps to.
  partner_info_ = "240115001.14" + std::string(4, '\0');
}

void TSimVrx2Processor::SetVersion(const TVersion& version) {
  std::lock_guard<std::mutex> guard(lock_);
  version_ = version;
}

TSimVrx2Processor::TVersion TSimVrx2Processor::Version() const {
  std::lock_guard<std::mutex> guard(lock_);
  return version_;
}

void TSimVrx2Processor::SetFirmware(int major, int minor) {
  std::lock_guard<std::mutex> guard(lock_);
  version_.Major = major;
  version_.Minor = minor;
}

std::string TSimVrx2Processor::VersionText(int user) const {
  // Works on a copy, so the lock is not held while the text is put together. With the default
  // version the result is "VRX / 1A2B 1 / FW: W6-1.14 240115 / HW: 240101.01".
  TVersion v = Version();
  if (user != 0) v.User = user;
  char serial[16];
  std::snprintf(serial, sizeof serial, "%X", v.Serial);
  char minor[8];
  std::snprintf(minor, sizeof minor, "%02d", v.Minor);
  std::string text = v.Variant + " / " + serial + " " + std::to_string(v.User) +
                     " / FW: " + v.Board + "-" + std::to_string(v.Major) + "." + minor + " " +
                     v.Date + " / HW: " + v.Fpga;
  if (!v.IP.empty()) {
    const std::string b = NetUser(v.IP);
    char ip[16];
    std::snprintf(ip, sizeof ip, "%X", ReadLittle32(b, 0));
    text += std::string(" / IP: ") + ip;
  }
  return text;
}

void TSimVrx2Processor::SetInteger(uint8_t n, uint32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  integers_[n] = value;
}

std::optional<uint32_t> TSimVrx2Processor::Integer(uint8_t n) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = integers_.find(n);
  if (it == integers_.end()) return std::nullopt;
  return it->second;
}

void TSimVrx2Processor::SetString(uint8_t n, const std::string& text) {
  // Takes no lock here, because SetStringBytes takes it.
  SetStringBytes(n, Padded(text, kStringField));
}

void TSimVrx2Processor::SetStringBytes(uint8_t n, const std::string& bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  strings_[n] = bytes;
}

std::optional<std::string> TSimVrx2Processor::StringBytes(uint8_t n) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = strings_.find(n);
  if (it == strings_.end()) return std::nullopt;
  return it->second;
}

std::string TSimVrx2Processor::Text(uint8_t n) const {
  const std::string s = StringBytes(n).value_or(std::string());
  // Without a zero byte find gives npos and the whole string is returned; an erased item gives an
  // empty text.
  return s.substr(0, s.find('\0'));
}

void TSimVrx2Processor::ClearNVS() {
  std::lock_guard<std::mutex> guard(lock_);
  integers_.clear();
  strings_.clear();
}

void TSimVrx2Processor::SetUsers(const std::array<std::string, 4>& entries) {
  std::lock_guard<std::mutex> guard(lock_);
  // Padding and then cutting makes each entry exactly 4 bytes, which keeps UserTable at 16 bytes.
  for (size_t i = 0; i < entries.size(); ++i) users_[i] = Padded(entries[i], 4).substr(0, 4);
}

void TSimVrx2Processor::SetPartnerInfo(const std::string& info) {
  std::lock_guard<std::mutex> guard(lock_);
  partner_info_ = Padded(info, 16).substr(0, 16);
}

void TSimVrx2Processor::SetPartner(TSimVrx2Processor* partner) {
  std::lock_guard<std::mutex> guard(lock_);
  partner_ = partner;
}

void TSimVrx2Processor::SetShortAnswer(const std::string& prefix, size_t bytes, int times) {
  std::lock_guard<std::mutex> guard(lock_);
  faults_.push_back(TFault{prefix, false, bytes, times});
}

void TSimVrx2Processor::SetNoAnswer(const std::string& prefix, int times) {
  std::lock_guard<std::mutex> guard(lock_);
  faults_.push_back(TFault{prefix, true, 0, times});
}

void TSimVrx2Processor::SetLateAnswer(const std::string& prefix, int times) {
  std::lock_guard<std::mutex> guard(lock_);
  TFault f{prefix, false, 0, times};
  // Bytes is 0 in this fault, but Reply doesn't shorten the answer of a late one, so the full
  // value is held back.
  f.Late = true;
  faults_.push_back(f);
}

void TSimVrx2Processor::ClearFaults() {
  std::lock_guard<std::mutex> guard(lock_);
  faults_.clear();
  hardware_fault_ = false;
}

void TSimVrx2Processor::SetHardwareFault(bool fault) {
  std::lock_guard<std::mutex> guard(lock_);
  hardware_fault_ = fault;
}

void TSimVrx2Processor::SetUsersFull(bool full) {
  std::lock_guard<std::mutex> guard(lock_);
  users_full_ = full;
}

std::optional<TSimVrx2Processor::TFault> TSimVrx2Processor::TakeFault(const std::string& cmd) {
  std::lock_guard<std::mutex> guard(lock_);
  // The first fault registered whose prefix matches wins, and later ones wait until it is used up.
  // An empty prefix matches every command.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (cmd.compare(0, it->Prefix.size(), it->Prefix) != 0) continue;
    // Copied first, since the erase below destroys the entry. A count of 2 serves two commands and
    // then goes; a count of -1 is never decremented and stays until ClearFaults.
    TFault f = *it;
    if (it->Times > 0 && --it->Times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

std::vector<EspReportBuilder> TSimVrx2Processor::Greeting(int user) const {
  return {EspReportBuilder(kTypeStatus).Word(kBufferCleared), VersionAnswer(user)};
}

EspReportBuilder TSimVrx2Processor::VersionAnswer(int user) const {
  bool full = false;
  {
    // The lock ends with this block because VersionText locks the same mutex again through
    // Version.
    std::lock_guard<std::mutex> guard(lock_);
    full = users_full_;
  }
  if (full)
    return EspReportBuilder(kTypeMessage).Word(kTooManyUsersId).LengthPrefixed("Too many users");
  return EspReportBuilder(kTypeMessage).Word(kVersionId).LengthPrefixed(VersionText(user));
}

EspReportBuilder TSimVrx2Processor::NVSAnswer(char key, uint8_t n, const std::string& value) {
  return EspReportBuilder(kTypeNVS).Nvs(key, n).LengthPrefixed(value);
}

EspReportBuilder TSimVrx2Processor::ToolsString(const std::string& value) {
  return EspReportBuilder(kTypeToolsString).LengthPrefixed(value);
}

std::optional<std::string> TSimVrx2Processor::NVSValue(char key, uint8_t n) const {
  if (key == 'i' && n < kIntegerItems) {
    return Little32(Integer(n).value_or(0xFFFFFFFF));
  }
  if (key == 's' && n < kStringItems) return StringBytes(n).value_or(std::string(1, '\0'));
  return std::nullopt;  // an item the device does not have: no answer
}

void TSimVrx2Processor::SetStrayAnswer(const std::string& prefix, const std::string& stray,
                                       int times) {
  std::lock_guard<std::mutex> guard(lock_);
  TFault f{prefix, false, 0, times};
  f.Stray = stray;
  faults_.push_back(f);
}

void TSimVrx2Processor::SetToolsHardFeatureAnswer(bool tools) {
  std::lock_guard<std::mutex> guard(lock_);
  tools_hard_feature_ = tools;
}

bool TSimVrx2Processor::ToolsHardFeatureAnswer() const {
  std::lock_guard<std::mutex> guard(lock_);
  return tools_hard_feature_;
}

std::string TSimVrx2Processor::UserTable() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::string s;
  for (const auto& u : users_) s += u;
  return s;
}

std::string TSimVrx2Processor::PartnerInfo() const {
  std::lock_guard<std::mutex> guard(lock_);
  return partner_info_;
}

std::vector<EspReportBuilder> TSimVrx2Processor::Answer(const std::string& cmd, int user) {
  std::vector<EspReportBuilder> out;
  TSimVrx2Processor* partner = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Recorded before any fault is looked at, so Commands also shows commands that got no answer.
    commands_.push_back(cmd);
    // Returns before late_ and the fault list are touched: a held-back answer and the remaining
    // fault counts survive a hardware fault.
    if (hardware_fault_) return {};
    out.swap(late_);  // a late answer goes out first
    // Copied so that Reply can ask the partner without this lock held; two processors that are
    // each other's partner could otherwise deadlock.
    partner = partner_;
  }
  const std::optional<TFault> fault = TakeFault(cmd);
  // A silent or stray fault skips Reply, so an NVS write or clear hit by one is not carried out
  // either.
  if (fault && fault->Silent) return out;
  if (fault && fault->Stray) {
    out.push_back(ToolsString(*fault->Stray));
    return out;
  }
  std::vector<EspReportBuilder> now = Reply(cmd, partner, fault, user);
  // The command itself has already taken effect in Reply; only its answer waits. Whatever late_
  // held before is in `out` by now, so nothing is overwritten.
  if (fault && fault->Late) {
    std::lock_guard<std::mutex> guard(lock_);
    late_ = std::move(now);
    return out;
  }
  out.insert(out.end(), now.begin(), now.end());
  return out;
}

std::vector<EspReportBuilder> TSimVrx2Processor::Reply(const std::string& cmd,
                                                       TSimVrx2Processor* partner,
                                                       const std::optional<TFault>& fault,
                                                       int user) {
  // Shortens a value to the fault's byte count and never lengthens it: a limit of 40 leaves a
  // 4-byte integer at 4. Version answers don't pass through it.
  const auto cut = [&](std::string value) {
    if (fault && !fault->Late) value.resize(std::min(value.size(), fault->Bytes));
    return value;
  };

  // The cast is needed where char is signed, as 0x81 would then compare as a negative number.
  if (cmd.size() == 1 && (cmd[0] == 0x01 || static_cast<uint8_t>(cmd[0]) == 0x81)) {
    return {VersionAnswer(user)};
  }
  if (cmd.size() == 4 && (Starts(cmd, {kEsc, 'E'}) || Starts(cmd, {kEsc, 'G'}))) {
    const char key = cmd[2];
    const uint8_t n = static_cast<uint8_t>(cmd[3]);
    const bool own = cmd[1] == 'E';
    if (!own && partner == nullptr) return {};
    const std::optional<std::string> value = own ? NVSValue(key, n) : partner->NVSValue(key, n);
    if (!value) return {};
    // Applies only to the processor's own read; the same item asked for through the partner still
    // gets an NVS answer.
    if (key == 'i' && n == kHardFeatureItem && own && ToolsHardFeatureAnswer())
      return {ToolsString(cut(*value))};
    return {NVSAnswer(key, n, cut(*value))};
  }
  // The exact size of 8, four header bytes and four value bytes, keeps ReadLittle32 within the
  // command.
  if (cmd.size() == 8 && Starts(cmd, {kEsc, '%', 'i'})) {
    std::lock_guard<std::mutex> guard(lock_);
    nvs_commands_.push_back(cmd);
    integers_[static_cast<uint8_t>(cmd[3])] = ReadLittle32(cmd, 4);
    return {};
  }
  // A command of exactly 4 bytes stores an empty string, which is then read back as empty and not
  // as the single zero byte of an erased item.
  if (cmd.size() >= 4 && Starts(cmd, {kEsc, '%', 's'})) {
    std::lock_guard<std::mutex> guard(lock_);
    nvs_commands_.push_back(cmd);
    strings_[static_cast<uint8_t>(cmd[3])] = cmd.substr(4);
    return {};
  }
  if (cmd.size() == 2 && Starts(cmd, {kEsc, '$'})) {
    std::lock_guard<std::mutex> guard(lock_);
    nvs_commands_.push_back(cmd);
    // Cleared directly, because ClearNVS would lock the mutex already held here.
    integers_.clear();
    strings_.clear();
    return {};
  }
  if (cmd.size() == 3 && Starts(cmd, {kEsc, 'B', kUserTableArg})) {
    return {ToolsString(cut(UserTable()))};
  }
  if (cmd.size() == 3 && Starts(cmd, {kEsc, 'H', kUserTableArg})) {
    if (partner == nullptr) return {};
    // The partner's 16 table bytes come first, then 16 bytes of this processor's own
    // partner_info_. A short answer cuts the joined value: 20 bytes leave the table and 4 bytes of
    // information.
    return {ToolsString(cut(partner->UserTable() + PartnerInfo()))};
  }
  return {};
}

std::vector<std::string> TSimVrx2Processor::Commands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}

std::vector<std::string> TSimVrx2Processor::NVSCommands() const {
  std::lock_guard<std::mutex> guard(lock_);
  return nvs_commands_;
}

size_t TSimVrx2Processor::CountCommands(const std::string& prefix) const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t n = 0;
  for (const auto& c : commands_) n += c.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

std::string TSimVrx2Processor::Stream(const std::vector<EspReportBuilder>& reports) {
  std::string bytes;
  // Held for the whole batch, so that two threads streaming at once get separate, consecutive
  // pointer ranges.
  std::lock_guard<std::mutex> guard(lock_);
  for (EspReportBuilder r : reports) {
    // Each report is built once just to learn its count from byte 5, then again with the pointer
    // set. A count of 10 advances the pointer by 24, and the mask wraps it: 0x1FFF8 goes on to
    // 0x10.
    const uint32_t count = static_cast<uint8_t>(r.Build()[5]);
    bytes += r.Pointer(stream_ptr_, 0, static_cast<uint8_t>(version_.User)).Build();
    stream_ptr_ = (stream_ptr_ + (count + 2) * 2) & 0x1FFFF;
  }
  return bytes;
}

namespace {

// Adapts the processor to the LAN simulator's hook. It shares ownership, so the processor lives at
// least as long as the hook, and it passes no user, so versions name the configured User.
class TLanProcessorHook : public TLanDeviceSim::IProcessor {
 public:
  explicit TLanProcessorHook(std::shared_ptr<TSimVrx2Processor> processor)
      : processor_(std::move(processor)) {}
  std::string DataOpened() override { return processor_->Stream(processor_->Greeting()); }
  std::string CommandAccepted(const std::string& cmd) override {
    return processor_->Stream(processor_->Answer(cmd));
  }
  // An erased integer 1 gives nullopt, which tells the simulator that there is no password.
  std::optional<uint32_t> LoginPassword() override { return processor_->Integer(1); }

 private:
  std::shared_ptr<TSimVrx2Processor> processor_;
};

}  // namespace

void AttachToLan(TLanDeviceSim& sim, const std::shared_ptr<TSimVrx2Processor>& processor) {
  sim.SetProcessorHook(std::make_shared<TLanProcessorHook>(processor));
}

}  // namespace qz_test
