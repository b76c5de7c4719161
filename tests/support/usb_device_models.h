// Device models for the simulated USB devices, written from the wire formats:
// - TSimCdcModel: a CDC device (ESP or Coldfire based). Every command the
//   host writes goes out behind one length byte on the bulk OUT pipe; the
//   model cuts the stream into commands, records them and hands each to an
//   optional responder that queues the device's answer on the bulk IN pipe
//   (0x82). The CDC class requests (line coding, control line state) are
//   accepted.
// - TSimColdfireCdcModel: a Coldfire-based CDC device, shared by up to four
//   users like the ESP one; its data go out as CDC blocks (a 32-byte header
//   and a block of Size bytes, tests/support/cdc_block_builder.h) in 64-byte
//   packets.
// - TSimHidModel: a HID device. Output reports arrive by SET_REPORT (report
//   id in the low byte of wValue) and are recorded with their id in front;
//   input reports go out on the interrupt IN pipe (0x81) in transfers of at
//   most 64 bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cdc_block_builder.h"
#include "esp_report_builder.h"
#include "sim_vrx2_processor.h"
#include "sim_work.h"
#include "usb_test_bed.h"

namespace qz_test {

constexpr uint8_t kSimCdcBulkIn = 0x82;

// Takes every complete command (one length byte, then that many bytes) off the
// front of `stream`, as a CDC device reads its bulk OUT pipe; a command still
// arriving stays.
std::vector<std::string> TakeLengthPrefixedCommands(std::string& stream);
constexpr uint8_t kSimHidInterruptIn = 0x81;

class TSimInStream;

// A device's own clock: calls `tick` every `period` on a thread of its own
// until it is destroyed.
class TSimTicker {
 public:
  TSimTicker(std::chrono::milliseconds period, std::function<void()> tick);
  ~TSimTicker();
  TSimTicker(const TSimTicker&) = delete;
  TSimTicker& operator=(const TSimTicker&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::thread thread_;
};

class TSimCdcModel : public TSimUsbModel {
 public:
  // Runs on umockdev's worker thread for every complete command.
  using TResponder = std::function<void(TSimUsbDevice& device, const std::string& command)>;

  void SetResponder(TResponder responder);
  std::vector<std::string> Commands();
  // Every byte the host wrote, length bytes included.
  std::string RawOut();

  void OnOut(TSimUsbDevice& device, uint8_t endpoint, const std::string& data) override;
  void OnOutRefused(TSimUsbDevice& device, uint8_t endpoint, const std::string& data) override;
  // The bytes of a command cut short are gone with the reset.
  void OnReset(TSimUsbDevice& device) override;
  std::optional<std::string> OnControl(TSimUsbDevice& device, const TUsbSetup& setup,
                                       const std::string& out_data) override;

 protected:
  // A whole command of a transfer the device did not take; called without
  // the model's lock.
  virtual void Refused(const std::string& command) { (void)command; }

 private:
  std::mutex lock_;  // guards the fields below
  TResponder responder_;
  std::string stream_;  // bytes of a command not complete yet
  std::string raw_;
  std::vector<std::string> commands_;
};

// A command as a shared CDC device took it: with the user its command
// channel was switched to.
struct TSimUserCommand {
  int User = 0;  // 0: no user selected yet
  std::string Command;
  bool operator==(const TSimUserCommand& o) const { return User == o.User && Command == o.Command; }
};

// The log-offs a shared CDC device refused: a seat whose last word from the
// host began its log-off (the stop 85 60 or the end of tools mode 85 11 that
// goes before it, on the seat's channel, or the switch to the seat that goes
// before a stop) in a transfer the device did not take, and that has had
// nothing taken for it since. Kept under its model's lock.
class TSimRefusedLogOffs {
 public:
  // A command of a transfer the device did not take, on `channel`.
  void Refused(const std::string& command, int channel, const bool (&seated)[5]);
  // A command the device took on `channel` (a switch: for the user it selects).
  void Taken(const std::string& command, int channel);
  void Clear(int user) { refused_[user] = false; }  // a new login into the slot
  void ClearAll();                                  // power-on
  // The seated slots whose log-off was refused, lowest first.
  std::vector<int> Seats(const bool (&seated)[5]) const;

 private:
  bool refused_[5] = {};
};

// An ESP-based CDC device shared by up to four users: the command 85 (27h+n)
// switches its command channel to user n; every other command is recorded
// with the user it was addressed to. The reports of all users go out through
// the device's one transmit buffer: each carries its user id and the running
// buffer pointer, which advances by 2 x (value count + 2) words per report.
// With AnswerLogin a registration is answered as the device does: BE n takes
// slot n + 1, a bare BE the lowest free slot, with a cleared-buffer status
// and the version report; a slot another user holds, or a full device,
// gives the too-many-users status instead. The command channel follows the
// user switches and the last login; only a command on the channel of a
// logged-in user is answered (by the processor, as that user). A stop
// (85 60) frees the slot of the user it is addressed to; a restart (a reset
// command, or the device arriving on the bus) starts from the device's
// power-on state: no users, its transmit pointer at 0. A self-powered
// device that only left the bus keeps its state when it comes back; one
// that does not restart on a reset keeps it through the reset command.
class TSimEspCdcModel : public TSimCdcModel {
 public:
  using TUserCommand = TSimUserCommand;

  TSimEspCdcModel();
  // The commands after the user switches, each with its user.
  std::vector<TUserCommand> UserCommands();
  // Every command as written, switches included.
  std::vector<std::string> Wire() { return Commands(); }
  int CurrentUser();
  // The logged-in user whose commands the device takes now; 0 none.
  int AnsweringUser();

  // The report as user `user` (1..16) sends it next; advances the pointer.
  std::string NextReport(int user, EspReportBuilder report);
  // Queues the report on the bulk IN pipe, through the stream when one is set.
  void SendReport(TSimUsbDevice& device, int user, EspReportBuilder report);
  // The device's reports (its answers included) go out through `stream`, on
  // the stream's timing; none: each report ends a transfer of its own.
  void SetStream(std::shared_ptr<TSimInStream> stream);
  // Streams through a FIFO of the device's own timing (kOwnTimingChunk bytes
  // every kOwnTimingPeriod), so that the host's reads end where that timing
  // puts them.
  void StreamOnOwnTiming(std::shared_ptr<TSimUsbDevice> device);
  static constexpr size_t kOwnTimingChunk = 100;
  static constexpr std::chrono::milliseconds kOwnTimingPeriod{1};
  uint32_t BufferPtr();
  void SetBufferPtr(uint32_t ptr);
  void SetAnswerLogin(bool answer, std::string version = "VRX2 Sim 1.09");
  // The device streams on its own timing: every `period` each logged-in
  // user gets its next measurement report, so a user whose stop reached the
  // device receives no more. A user's stream begins with its login's answer:
  // nothing of it comes before that. Ends with StopStreaming (or the model).
  void StreamUsers(std::shared_ptr<TSimUsbDevice> device, std::chrono::milliseconds period);
  void StopStreaming();
  // A device slow to answer a login: it takes the login (slot and channel)
  // at once and answers once released.
  void HoldLoginAnswers(bool hold);
  int HeldLogins();
  void ReleaseLoginAnswers(TSimUsbDevice& device);
  // Every command but the switches, with the user the device took it for:
  // its channel, which follows the switches and the last login (0: none).
  std::vector<TUserCommand> TakenCommands();
  // The processor behind the device: it answers every user command, as the
  // user it was addressed to, and its greeting answers a registration.
  void SetProcessor(std::shared_ptr<TSimVrx2Processor> processor);
  void OnAttach(TSimUsbDevice& device) override;

  static constexpr uint32_t kPowerOnPointer = 0;
  // Keeps its users and its transmit pointer when it comes back on the bus.
  void SetSelfPowered(bool self_powered);
  // false: the device takes a reset command (85 50, 85 51) and goes on as
  // it was, its users seated.
  void SetRestartsOnReset(bool restarts);
  // The slots (1..4) held by a logged-in user, lowest first.
  std::vector<int> SeatedUsers();
  // Of those, the slots whose log-off the device refused (TSimRefusedLogOffs).
  std::vector<int> SeatsLeftByRefusedLogOff();

  static EspReportBuilder ClearedBuffer() { return EspReportBuilder(0x73).Word(0xFF); }
  static EspReportBuilder TooManyUsers() { return EspReportBuilder(0x73).Word(0xFE); }
  static EspReportBuilder Version(const std::string& text) {
    return EspReportBuilder(0x70).Word(0x7001).LengthPrefixed(text);
  }

 protected:
  void Refused(const std::string& command) override;

 private:
  void PowerOnLocked();
  void AnswerLogin(TSimUsbDevice& device, int user);
  // The user's login answer has gone out: its stream, which that answer
  // begins, goes on.
  void StreamFrom(int user);

  std::mutex esp_lock_;  // guards the fields below
  bool hold_login_ = false;
  std::vector<int> held_logins_;
  std::vector<TUserCommand> taken_commands_;
  int current_user_ = 0;  // the last switch, as UserCommands records it
  int channel_ = 0;       // the user the device takes commands for: 0 none
  bool self_powered_ = false;
  bool restarts_on_reset_ = true;
  uint32_t pointer_ = kPowerOnPointer;
  bool answer_login_ = false;
  std::string version_;
  std::vector<TUserCommand> user_commands_;
  std::shared_ptr<TSimVrx2Processor> processor_;
  std::shared_ptr<TSimInStream> stream_;
  bool registered_[5] = {};  // slots 1..4 in use
  bool answered_[5] = {};    // the slot's login answered: its stream has begun
  TSimRefusedLogOffs log_offs_;
  int32_t stream_value_ = 0;
  std::unique_ptr<TSimTicker> streamer_;  // last: it ends before the fields it uses
};

// A device's transmit FIFO on a bulk IN pipe, drained on the device's own
// timing: every `period` it hands at most `chunk` bytes to the USB
// controller, which sends them in 64-byte packets; a short last packet, or a
// FIFO that has run empty, ends the host's transfer. So a host read ends
// where the device's timing put it, not at a report boundary. What the FIFO
// holds is the device's work in flight (sim_work.h).
class TSimInStream {
 public:
  TSimInStream(std::shared_ptr<TSimUsbDevice> device, uint8_t endpoint, size_t chunk,
               std::chrono::milliseconds period);
  ~TSimInStream();
  TSimInStream(const TSimInStream&) = delete;
  TSimInStream& operator=(const TSimInStream&) = delete;

  void Write(const std::string& bytes);
  // Bytes written and not yet handed to the controller.
  size_t Queued();

 private:
  void Run();

  const std::shared_ptr<TSimUsbDevice> device_;
  const uint8_t endpoint_;
  const size_t chunk_;
  const std::chrono::milliseconds period_;
  std::mutex lock_;  // guards the fields below
  std::condition_variable changed_;
  std::string fifo_;
  bool stop_ = false;
  std::thread thread_;
  std::unique_ptr<TSimWork::TProbe> probe_;  // last made, first gone
};

// The user a command switches the device's command channel to: 85 (27h + n)
// selects user n (1..4); 0 for any other command.
int SwitchedUser(const std::string& command);

// A Coldfire-based CDC device. Each user's blocks carry the user in the write
// pointer (bits 17-18 above the 17-bit pointer of the device's transmit
// ring) and a running pointer that advances by the payload; the read pointer
// lags behind it by what the device still holds of that user (nothing unless
// a test gives a backlog). The header's repeat address is the read pointer.
// With AnswerCommands it answers as the device does: a login (BE n: slot
// n + 1, a bare BE: the lowest free one) with the new user's first block,
// its buffer cleared and the device shared, carrying the version frame; a slot another user holds,
// or no slot free, with the too-many-users frame and the device's users
// table (37 bytes) in a block of no user; the
// version request (01) of a logged-in user with the version frame; a flash
// read (85 40, address, count) with that many flash bytes as tools data. A
// stop (85 60) ends the stream of the user it is addressed to and frees its
// slot; a restart (85 50 or 85 51, or arriving on the bus) starts from the
// power-on state: no users, every pointer at its start.
class TSimColdfireCdcModel : public TSimCdcModel {
 public:
  using TUserCommand = TSimUserCommand;
  // Header flags.
  static constexpr uint32_t kBufferCleared = 0x01;
  static constexpr uint32_t kToolsData = 0x02;
  static constexpr uint32_t kChannelSelection = 0x04;
  static constexpr uint32_t kRepeatAddress = 0x08;
  static constexpr uint32_t kMultiUSB = 0x20;

  TSimColdfireCdcModel();
  std::vector<TUserCommand> UserCommands();
  // Every command but the switches, with the user the device took it for:
  // its channel, which follows the switches and the last login (0: none).
  std::vector<TUserCommand> TakenCommands();

  // The next block of `user` (1..4) with `payload`: Size is the smallest
  // power of two from 32 that holds it.
  std::string UserBlock(int user, const std::string& payload, uint32_t flags = 0);
  // A block with both pointers zero (the device's own, no user's).
  static std::string NoUserBlock(const std::string& payload, uint32_t flags = 0);
  static uint32_t BlockSizeFor(size_t payload);
  // The device holds this many more bytes of the user's data in its ring.
  void SetBacklog(int user, uint32_t bytes);
  // Queues bytes on the bulk IN pipe as the device sends them: in 64-byte
  // packets, a short last packet ending the transfer.
  static void Send(TSimUsbDevice& device, const std::string& bytes);
  uint32_t Pointer(int user);

  static constexpr uint32_t kPowerOnPointer = 0x100;
  void SetAnswerCommands(bool answer, std::string version = "VRX2 Coldfire 2.01");
  // The device streams on its own timing: every `period` each logged-in
  // user gets its next data block, so a user whose stop reached the device
  // receives no more. A user's stream begins with its login's answer (its
  // buffer cleared, the device shared): nothing of it comes before that.
  // Ends with StopStreaming (or the model).
  void StreamUsers(std::shared_ptr<TSimUsbDevice> device, std::chrono::milliseconds period);
  void StopStreaming();
  // A device slow to answer a login: it takes the login (slot and channel)
  // at once and answers once released.
  void HoldLoginAnswers(bool hold);
  int HeldLogins();
  void ReleaseLoginAnswers(TSimUsbDevice& device);
  // The flash contents from `address` on (unwritten flash reads as FF).
  void SetFlash(uint32_t address, std::string bytes);
  // A device slow to answer a flash read: it takes the read at once and
  // sends the flash bytes once released.
  void HoldToolsAnswers(bool hold);
  int HeldToolsAnswers();
  void ReleaseToolsAnswers(TSimUsbDevice& device);
  // The slots (1..4) held by a logged-in user, lowest first.
  std::vector<int> SeatedUsers();
  // Of those, the slots whose log-off the device refused (TSimRefusedLogOffs).
  std::vector<int> SeatsLeftByRefusedLogOff();
  void OnAttach(TSimUsbDevice& device) override;

 protected:
  void Refused(const std::string& command) override;

 private:
  void PowerOnLocked();
  // The user's login answer has gone out: its stream, which that answer
  // begins, goes on.
  void StreamFrom(int user);

  std::mutex cf_lock_;    // guards the fields below
  TSimRefusedLogOffs log_offs_;
  int current_user_ = 0;  // the last switch, as UserCommands records it
  int channel_ = 0;       // the user the device takes commands for: 0 none
  bool answer_ = false;
  std::string version_;
  bool registered_[5] = {};  // slots 1..4 in use
  bool answered_[5] = {};    // the slot's login answered: its stream has begun
  uint32_t flash_address_ = 0;
  std::string flash_;
  uint32_t pointer_[5] = {kPowerOnPointer, kPowerOnPointer, kPowerOnPointer, kPowerOnPointer,
                          kPowerOnPointer};
  uint32_t backlog_[5] = {};
  std::vector<TUserCommand> user_commands_;
  std::vector<TUserCommand> taken_commands_;
  bool hold_login_ = false;
  std::vector<int> held_logins_;
  bool hold_tools_ = false;
  std::vector<std::string> held_tools_;
  std::unique_ptr<TSimTicker> streamer_;  // last: it ends before the fields it uses
};

// The HID device's messages: a length byte (payload length + 8), the
// payload, and the device's write and read pointers (big-endian) closing the
// last report, in as many 128-byte input reports as needed, each report's
// last byte unused (so a report carries 127 bytes of the message, and a
// single report at most 118 payload bytes). The read pointer advances by the
// payload. Commands come as output reports: a length byte, the command and
// zero bytes up to a whole number of 128-byte reports.
class TSimHidModel : public TSimUsbModel {
 public:
  static constexpr size_t kPacket = 64;
  static constexpr size_t kReportBytes = 128;
  static constexpr size_t kDataPerReport = 127;

  // Queues an input report (its bytes after the report id).
  static void SendInputReport(TSimUsbDevice& device, const std::string& report);
  std::vector<std::string> OutputReports();
  // The commands in the output reports, in order.
  std::vector<std::string> Commands();

  // The input reports of one message (each without the report id).
  std::vector<std::string> Message(const std::string& payload);
  // As Message, with a length byte of the test's choice.
  std::vector<std::string> MessageWithLength(const std::string& payload, uint8_t length);
  void SendMessage(TSimUsbDevice& device, const std::string& payload);
  uint32_t ReadPointer();
  void SetReadPointer(uint32_t ptr);

  std::optional<std::string> OnControl(TSimUsbDevice& device, const TUsbSetup& setup,
                                       const std::string& out_data) override;

 private:
  std::vector<std::string> MessageLocked(const std::string& payload, uint8_t length);

  std::mutex lock_;  // guards the fields below
  std::vector<std::string> reports_;
  uint32_t read_ptr_ = 0x10000;
  uint32_t write_ptr_ = 0x20000;
};

}  // namespace qz_test
