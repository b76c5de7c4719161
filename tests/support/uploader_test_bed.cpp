#include "uploader_test_bed.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>

#include "libusb_classes.h"
#include "usb_ids.h"
#include "usb_test_bed.h"
#include "wait_until.h"

namespace qz_test {

namespace {

std::string HexIP(const std::string& dotted) {
  // The version report names its IP as the hexadecimal 32-bit value whose
  // lowest byte is the first part.
  uint32_t v = 0;
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = dotted.find('.', at);
    v |= static_cast<uint32_t>(std::stoul(dotted.substr(at, dot - at)) & 0xFF) << (8 * part);
    at = dot == std::string::npos ? dotted.size() : dot + 1;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%X", v);
  return text;
}

const std::string kHardFeatureRead("\x85\x45\x69\x05", 4);

}  // namespace

std::string Le32(uint32_t Value) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(Value >> (8 * i));
  return s;
}

std::string TEspVersion::Text() const {
  char serial[16];
  std::snprintf(serial, sizeof serial, "%X", Serial);
  std::string s = Hardware + " / " + serial + " " + std::to_string(User) + " / FW: " + Firmware +
                  " " + Date + " / HW: " + Fpga;
  if (!IP.empty()) s += " / IP: " + HexIP(IP);
  return s;
}

EspReportBuilder EspVersionReport(const TEspVersion& Version) {
  return EspTextMessage(0x7001, Version.Text());
}

EspReportBuilder EspTextMessage(uint16_t Id, const std::string& Text) {
  return EspReportBuilder(0x70).Word(Id).LengthPrefixed(Text);
}

EspReportBuilder EspToolsAnswer(const std::string& Bytes) {
  return EspReportBuilder(0x71).LengthPrefixed(Bytes);
}

EspReportBuilder EspNvsIntegerAnswer(uint8_t Item, uint32_t Value) {
  return EspReportBuilder(0x78).Nvs('i', Item).LengthPrefixed(Le32(Value));
}

void TUploaderUsbModel::Answer(const std::string& cmd, std::vector<EspReportBuilder> reports) {
  std::lock_guard<std::mutex> guard(answers_lock_);
  answers_.emplace_back(cmd, std::move(reports));
}

void TUploaderUsbModel::OnOut(TSimUsbDevice& device, uint8_t endpoint, const std::string& data) {
  // umockdev's one worker thread calls this in order: the commands recorded
  // since the last call are the new ones.
  const size_t before = Commands().size();
  TSimEspCdcModel::OnOut(device, endpoint, data);
  const std::vector<std::string> commands = Commands();
  for (size_t i = before; i < commands.size(); ++i) {
    std::vector<EspReportBuilder> reports;
    {
      std::lock_guard<std::mutex> guard(answers_lock_);
      for (const auto& [cmd, answer] : answers_)
        if (cmd == commands[i]) reports = answer;
    }
    // Only a logged-in user's commands are answered.
    const int user = AnsweringUser();
    if (user == 0) continue;
    for (const auto& report : reports) SendReport(device, user, report);
  }
}

// The processor behind the LAN device: it greets each data connection and
// leaves every answer to the test.
class TUploaderTestBed::TLanGreeting : public TLanDeviceSim::IProcessor {
 public:
  void Set(std::vector<EspReportBuilder> reports) {
    std::lock_guard<std::mutex> guard(lock_);
    reports_ = std::move(reports);
  }
  std::string DataOpened() override {
    std::lock_guard<std::mutex> guard(lock_);
    std::string bytes = EspReportBuilder(kStatusReport).Word(kBufferCleared).Build();
    for (const EspReportBuilder& r : reports_) bytes += r.Build();
    return bytes;
  }
  std::string CommandAccepted(const std::string&) override { return std::string(); }
  std::optional<uint32_t> LoginPassword() override { return std::nullopt; }

 private:
  static constexpr uint8_t kStatusReport = 0x73;
  static constexpr uint16_t kBufferCleared = 0xFF;
  std::mutex lock_;  // guards reports_
  std::vector<EspReportBuilder> reports_{EspVersionReport(TEspVersion{})};
};

TUploaderTestBed::TUploaderTestBed(int LogId)
    : log_id_(LogId), up_(std::make_unique<TTestUploader>(LogId)) {
  ping_.Add("ping", "for h; do :; done\n" + TLanDeviceSim::PingGuard() + "[ -f '" +
                        ping_.File("down") + "' ] && exit 1\necho PING\necho 'reply'\nexit 0\n");
  up_->SetWindow(&window_);
  up_->SetEspDeviceFilter([](uint16_t vid, uint16_t pid) { return IsEspVidPid(vid, pid); });
}

TUploaderTestBed::~TUploaderTestBed() {
  // The uploader closes and frees its devices while their simulators still answer.
  up_.reset();
  if (usb_model_) usb_model_->SetStream(nullptr);
  if (usb_sim_) TUsbTestBed::Instance().Remove(usb_sim_);
}

TLanDeviceSim& TUploaderTestBed::AddLanDevice(const std::string& Ip, int AnswerMs) {
  lan_ = std::make_unique<TLanDeviceSim>(Ip);
  // Another run of the same test on this machine holds the address: its
  // device would answer ours.
  EXPECT_TRUE(lan_->Listening()) << Ip << ":1024 is in use by another test run";
  lan_->SetProcessor(TLanDeviceSim::TProcessor::ESP);
  lan_greeting_ = std::make_shared<TLanGreeting>();
  lan_->SetProcessorHook(lan_greeting_);
  lan_->SetOpenDataConnection(true);
  lan_->AnswerCommand(kHardFeatureRead, EspNvsIntegerAnswer(5, kHardFeature).Build());
  lan_answer_ms_ = AnswerMs;
  RenewLanDevice();
  return *lan_;
}

void TUploaderTestBed::RenewLanDevice() {
  auto device = std::make_unique<TQZ_NetworkDevice>(log_id_, -1, nullptr, false, lan_->IP(), "");
  TLanTimeouts t;
  t.AnswerMs = lan_answer_ms_;
  t.BlockAnswerMs = lan_answer_ms_;
  // The answer to "CONNECT" is one receive: generous for a loaded machine.
  t.ConnectAnswerMs = 3000;
  device->SetTimeouts(t);
  // The address the device reaches this program under, as an open finds it.
  device->ServerIP("127.0.0.1");
  up_->SetNetDevice(std::move(device));
}

bool TUploaderTestBed::SendLan(const EspReportBuilder& Report, bool Delivered) {
  return SendLan(Report.Build(), Delivered);
}

bool TUploaderTestBed::SendLan(const std::string& bytes, bool Delivered) {
  TQZ_NetworkDevice* device = up_->NetDevice();
  const uint32_t before = device->GetReceiveCount();
  if (!WaitUntil([&] { return lan_->DataConnected(); }) || !lan_->SendData(bytes)) return false;
  return !Delivered ||
         WaitUntil([&] { return device->GetReceiveCount() >= before + bytes.size(); });
}

void TUploaderTestBed::SetLanGreeting(std::vector<EspReportBuilder> Reports) {
  lan_greeting_->Set(std::move(Reports));
}

bool TUploaderTestBed::LanGreeted() {
  // The features are asked for once the first report has shown the peer, and
  // their answer follows the whole greeting on the same stream. The device
  // object keeps the features of an earlier open: only the query the device
  // took after this open's "CONNECT" tells that this greeting has come.
  const auto asked_since_connect = [this] {
    bool asked = false;
    for (const auto& r : lan_->Requests()) {
      if (r.Word == "CONNECT") asked = false;
      if (r.Word == "CMD" && r.Cmd == kHardFeatureRead) asked = true;
    }
    return asked;
  };
  // The query was pending before the device took it; its answer ends it,
  // and the greeting is wholly taken in once no received byte waits.
  TQZ_NetworkDevice* device = up_->NetDevice();
  return WaitUntil(asked_since_connect) && WaitUntil([&] {
           return device->FReported.HardFeature32.load() == kHardFeature &&
                  !device->HardFeaturePending() && device->UnprocessedBytes() == 0;
         });
}

void TUploaderTestBed::PingFails() {
  std::ofstream(ping_.File("down")) << "x";
}

TUploaderUsbModel& TUploaderTestBed::AddUsbDevice(const std::string& Serial,
                                                  const TEspVersion& Version) {
  usb_model_ = std::make_shared<TUploaderUsbModel>();
  usb_model_->SetAnswerLogin(true, Version.Text());
  usb_model_->Answer(kHardFeatureRead, {EspNvsIntegerAnswer(5, kHardFeature)});
  const TSimUsbSpec spec = EspCdcSpec(Serial);
  usb_sim_ = TUsbTestBed::Instance().Add(spec);
  usb_sim_->SetModel(usb_model_);
  usb_model_->StreamOnOwnTiming(usb_sim_);
  up_->SetUsbDevice(nullptr);
  if (up_->EnumUsbDevices(true) > 0) up_->SetUsbDevice(up_->GetUsbDevice(0));
  return *usb_model_;
}

void TUploaderTestBed::PullUsb() {
  TUsbTestBed::Instance().Remove(usb_sim_);
}

void TUploaderTestBed::SendUsb(const EspReportBuilder& Report, int User) {
  usb_model_->SendReport(*usb_sim_, User, Report);
}

}  // namespace qz_test
