// One processor of a simulated VRX2 device (the USB or the LAN processor of
// an ESP-based device), written from the device's command and report
// formats. It answers what the processors answer, as binary reports:
// - the version request (01h / 81h): the version message 7001h;
// - NVS reads 85 'E' 'i' n / 85 'E' 's' n from its own table and 85 'G' 'i' n
//   / 85 'G' 's' n from its partner's: an NVS answer (78h) whose word carries
//   the key letter and the index, with the value little-endian or the
//   string's stored bytes; with ToolsHardFeatureAnswer, as firmware before
//   1.09 does, the read of its hardware-feature word (integer 5) gets the
//   value as a tools string (71h) instead, naming no item;
// - NVS writes 85 '%' 'i' n v0..v3 and 85 '%' 's' n text, and the clear 85 '$'
//   (no answer; the LAN device confirms them on the command connection);
// - the user tables: 85 'B' 01 gives its four 4-byte user entries, 85 'H' 01
//   the partner's four entries and 16 bytes of partner information, each as
//   a tools string (71h).
// A string item is kept as written: the write pads the text with zero bytes
// to 40 bytes, and the read answers those bytes. An erased integer reads as
// FFFFFFFFh, an erased string as one zero byte.
//
// Faults, per command prefix: a short answer (only the first bytes of the
// value), no answer at all, a late answer; and a hardware fault, in which the processor
// falls silent for every command (its transport then reports the missing
// data once its receive time has passed); a device whose users are all
// taken refuses the version request.
//
// The transports' simulators carry the reports: AttachToLan hands the
// processor to a TLanDeviceSim (the reports go out on its data connection,
// the first ones when that connection opens); the USB ESP model takes it
// through TSimEspCdcModel::SetCommandHandler. The processor knows nothing of
// either, so more behaviour (code transfer, programming result, resets) can
// be added to Answer as further commands.
//
// Threads: answered on the simulators' threads, configured from the test's;
// one mutex guards the state. A partner is asked without the own lock held.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "esp_report_builder.h"

class TLanDeviceSim;

namespace qz_test {

class TSimVrx2Processor {
 public:
  static constexpr size_t kStringField = 40;  // bytes of a stored string item
  static constexpr int kIntegerItems = 16;
  static constexpr int kStringItems = 2;
  static constexpr uint8_t kHardFeatureItem = 5;  // the hardware-feature word

  // Entries of a user table, 4 bytes each, as the device stores them.
  static std::string FreeUser() { return std::string(4, '\0'); }
  static std::string UsbUser() { return std::string("\x02\0\0\0", 4); }
  static std::string CanUser() { return std::string("\x03\0\0\0", 4); }
  static std::string SerialUser() { return std::string("\x04\0\0\0", 4); }
  // A network client: its IPv4 address, first octet first.
  static std::string NetUser(const std::string& dotted_ip);

  struct TVersion {
    std::string Variant = "VRX";  // "HRB3" marks the HRB variant
    uint32_t Serial = 0x1A2B;
    int User = 1;
    std::string Board = "W6";  // "W6" / "W5" LAN, "Y6" USB
    int Major = 1;
    int Minor = 14;
    std::string Date = "240115";
    std::string Fpga = "240101.01";
    std::string IP;  // dotted; empty: the report carries none
  };

  TSimVrx2Processor();

  void SetVersion(const TVersion& version);
  TVersion Version() const;
  void SetFirmware(int major, int minor);
  // The version text as the version message carries it, naming `user`, the
  // slot the device serves (0: the version's own User).
  std::string VersionText(int user = 0) const;

  void SetInteger(uint8_t n, uint32_t value);
  std::optional<uint32_t> Integer(uint8_t n) const;  // nullopt: erased
  // Stores text as a write stores it (zero bytes up to 40 bytes).
  void SetString(uint8_t n, const std::string& text);
  // Stores exactly these bytes (a device that keeps other padding).
  void SetStringBytes(uint8_t n, const std::string& bytes);
  std::optional<std::string> StringBytes(uint8_t n) const;  // nullopt: erased
  // The stored text up to its first zero byte.
  std::string Text(uint8_t n) const;
  void ClearNVS();

  void SetUsers(const std::array<std::string, 4>& entries);
  // 8 date characters, 4 version characters and 4 further bytes.
  void SetPartnerInfo(const std::string& info);
  // The processor on the other side of the device (not owned; may be null).
  void SetPartner(TSimVrx2Processor* partner);

  // The next `times` commands beginning with `prefix` (-1: all of them) get
  // only the first `bytes` bytes of their answer's value.
  void SetShortAnswer(const std::string& prefix, size_t bytes, int times = -1);
  // ... get no answer.
  void SetNoAnswer(const std::string& prefix, int times = -1);
  // ... get their answer late: it goes out just before the answer to the
  // next command (a repeat of the request, say), so both arrive.
  void SetLateAnswer(const std::string& prefix, int times = -1);
  // ... get, in place of their answer, a tools string of these bytes that
  // answers nothing (an answer left over from elsewhere); a repeat of the
  // request gets the answer.
  void SetStrayAnswer(const std::string& prefix, const std::string& stray, int times = 1);
  void ClearFaults();
  // The read of the hardware-feature word is answered with a plain tools
  // string, as firmware before 1.09 answers it.
  void SetToolsHardFeatureAnswer(bool tools);
  void SetHardwareFault(bool fault);
  // All four users are taken by others: the processor refuses a further
  // user, answering its greeting's and every version request's place with the
  // message 7FFAh "Too many users".
  void SetUsersFull(bool full);

  // What the processor sends when a connection to it opens: its cleared
  // transmit buffer and its version.
  // On a device shared by several users the version names the slot the
  // device gave the connection (0: the version's own User).
  std::vector<EspReportBuilder> Greeting(int user = 0) const;
  // The reports that answer one command (none for most commands).
  // A version request is answered for `user` as Greeting is.
  std::vector<EspReportBuilder> Answer(const std::string& cmd, int user = 0);

  std::vector<std::string> Commands() const;
  // The NVS writes and clears executed, in order.
  std::vector<std::string> NVSCommands() const;
  size_t CountCommands(const std::string& prefix) const;

  // The reports as a LAN processor streams them: its own running buffer
  // pointer and user id.
  std::string Stream(const std::vector<EspReportBuilder>& reports);

  // The answer's value for this processor's NVS item or user table; used
  // for the partner commands of the other processor.
  std::optional<std::string> NVSValue(char key, uint8_t n) const;
  std::string UserTable() const;
  std::string PartnerInfo() const;

 private:
  struct TFault {
    std::string Prefix;
    bool Silent = false;
    size_t Bytes = 0;
    int Times = -1;
    bool Late = false;
    std::optional<std::string> Stray = std::nullopt;
  };
  // The fault that applies to cmd, consuming one of its uses.
  std::optional<TFault> TakeFault(const std::string& cmd);
  // What cmd is answered with, fault applied.
  std::vector<EspReportBuilder> Reply(const std::string& cmd, TSimVrx2Processor* partner,
                                      const std::optional<TFault>& fault, int user);
  static EspReportBuilder NVSAnswer(char key, uint8_t n, const std::string& value);
  static EspReportBuilder ToolsString(const std::string& value);
  bool ToolsHardFeatureAnswer() const;
  // The version message, or the refusal of a further user.
  EspReportBuilder VersionAnswer(int user) const;

  mutable std::mutex lock_;  // guards everything below
  TVersion version_;
  std::map<uint8_t, uint32_t> integers_;
  std::map<uint8_t, std::string> strings_;
  std::array<std::string, 4> users_;
  std::string partner_info_;
  TSimVrx2Processor* partner_ = nullptr;
  std::vector<TFault> faults_;
  bool hardware_fault_ = false;
  bool users_full_ = false;
  bool tools_hard_feature_ = false;
  std::vector<std::string> commands_;
  std::vector<std::string> nvs_commands_;
  std::vector<EspReportBuilder> late_;  // held back until the next command
  uint32_t stream_ptr_ = 0;
};

// Puts the processor behind the LAN simulator: its greeting when the data
// connection opens, its answers after each accepted command; the login is
// checked against its NVS password (integer 1) when it has one.
void AttachToLan(TLanDeviceSim& sim, const std::shared_ptr<TSimVrx2Processor>& processor);

}  // namespace qz_test
