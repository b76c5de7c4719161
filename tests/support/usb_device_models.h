// Device models for the simulated USB devices, written from the wire formats:
// - TSimCdcModel: a CDC device (ESP or Coldfire based). Every command the
//   host writes goes out behind one length byte on the bulk OUT pipe; the
//   model cuts the stream into commands, records them and hands each to an
//   optional responder that queues the device's answer on the bulk IN pipe
//   (0x82). The CDC class requests (line coding, control line state) are
//   accepted.
// - TSimHidModel: a HID device. Output reports arrive by SET_REPORT (report
//   id in the low byte of wValue) and are recorded with their id in front;
//   input reports go out on the interrupt IN pipe (0x81) in transfers of at
//   most 64 bytes.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "esp_report_builder.h"
#include "sim_vrx2_processor.h"
#include "usb_test_bed.h"

namespace qz_test {

constexpr uint8_t kSimCdcBulkIn = 0x82;
constexpr uint8_t kSimHidInterruptIn = 0x81;

class TSimCdcModel : public TSimUsbModel {
 public:
  // Runs on umockdev's worker thread for every complete command.
  using TResponder = std::function<void(TSimUsbDevice& device, const std::string& command)>;

  void SetResponder(TResponder responder);
  std::vector<std::string> Commands();
  // Every byte the host wrote, length bytes included.
  std::string RawOut();

  void OnOut(TSimUsbDevice& device, uint8_t endpoint, const std::string& data) override;
  std::optional<std::string> OnControl(TSimUsbDevice& device, const TUsbSetup& setup,
                                       const std::string& out_data) override;

 private:
  std::mutex lock_;  // guards the fields below
  TResponder responder_;
  std::string stream_;  // bytes of a command not complete yet
  std::string raw_;
  std::vector<std::string> commands_;
};

// An ESP-based CDC device shared by up to four users: the command 85 (27h+n)
// switches its command channel to user n; every other command is recorded
// with the user it was addressed to. The reports of all users go out through
// the device's one transmit buffer: each carries its user id and the running
// buffer pointer, which advances by 2 x (value count + 2) words per report. With AnswerLogin a
// registration (BE ...) is answered as the device does: a cleared-buffer status and the version
// report.
class TSimEspCdcModel : public TSimCdcModel {
 public:
  struct TUserCommand {
    int User = 0;  // 0: no user selected yet
    std::string Command;
    bool operator==(const TUserCommand& o) const { return User == o.User && Command == o.Command; }
  };

  TSimEspCdcModel();
  // The commands after the user switches, each with its user.
  std::vector<TUserCommand> UserCommands();
  // Every command as written, switches included.
  std::vector<std::string> Wire() { return Commands(); }
  int CurrentUser();

  // The report as user `user` (1..16) sends it next; advances the pointer.
  std::string NextReport(int user, EspReportBuilder report);
  void SendReport(TSimUsbDevice& device, int user, EspReportBuilder report);
  uint32_t BufferPtr();
  void SetBufferPtr(uint32_t ptr);
  void SetAnswerLogin(bool answer, std::string version = "VRX2 Sim 1.09");
  // The processor behind the device: it answers every user command, as the
  // user it was addressed to, and its greeting answers a registration.
  void SetProcessor(std::shared_ptr<TSimVrx2Processor> processor);

  static EspReportBuilder ClearedBuffer() { return EspReportBuilder(0x73).Word(0xFF); }
  static EspReportBuilder Version(const std::string& text) {
    return EspReportBuilder(0x70).Word(0x7001).LengthPrefixed(text);
  }

 private:
  std::mutex esp_lock_;  // guards the fields below
  int current_user_ = 0;
  uint32_t pointer_ = 0;
  bool answer_login_ = false;
  std::string version_;
  std::vector<TUserCommand> user_commands_;
  std::shared_ptr<TSimVrx2Processor> processor_;
};

class TSimHidModel : public TSimUsbModel {
 public:
  static constexpr size_t kPacket = 64;

  // Queues an input report (its bytes after the report id).
  static void SendInputReport(TSimUsbDevice& device, const std::string& report);
  std::vector<std::string> OutputReports();

  std::optional<std::string> OnControl(TSimUsbDevice& device, const TUsbSetup& setup,
                                       const std::string& out_data) override;

 private:
  std::mutex lock_;
  std::vector<std::string> reports_;
};

}  // namespace qz_test
