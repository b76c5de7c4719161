// The device's side of the firmware road for tests: where a restarting device
// is on the network. A stand-in "ping" and "nslookup" first on PATH answer
// from a small state directory that the simulated devices and the tests set:
// an address answers pings (at once, or after a number of unanswered pings,
// as a device that restarts), or is silent; a host name resolves to a list of
// addresses. Nothing reaches the network or the machine's resolver.
//
// TSimFirmwareRoad plays one processor's part of the road on top of a
// TSimVrx2Processor: it takes the code (LAN block transfer or USB code
// blocks), answers the byte count and the unscramble command with its
// programming result, and restarts on the partition switch, the factory
// partition or a reset: LAN, it stops answering pings and answers again
// after a few pings on the same or a new address; USB, it leaves the bus and
// arrives again, under a new serial-number string where its configuration
// changed it. Each step can fail. A programming answer whose time has come
// and a restart under way (its times away and back aside) are the device's
// work in flight (sim_work.h); an answer not yet due, a silence and a device
// that never comes back are not.
//
// The scripts run in their own processes; every state change is written to a
// fresh file and renamed into place, so a ping never reads half of one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lan_device_sim.h"
#include "sim_vrx2_processor.h"
#include "sim_work.h"
#include "stand_in_path.h"
#include "usb_device_models.h"

namespace qz_test {

class TSimRoadNet {
 public:
  TSimRoadNet();
  TSimRoadNet(const TSimRoadNet&) = delete;
  TSimRoadNet& operator=(const TSimRoadNet&) = delete;

  // The answers of the address to its next pings, one letter each: "y"
  // answered, "n" not; the last letter holds for every later ping.
  void Script(const std::string& ip, const std::string& answers);
  void Answer(const std::string& ip) { Script(ip, "y"); }
  void Silence(const std::string& ip) { Script(ip, "n"); }
  // Unanswered `unanswered` times, then answered (a device that restarts).
  void AnswerAfter(const std::string& ip, int unanswered) {
    Script(ip, std::string(unanswered, 'n') + "y");
  }
  // Answered `answers` times more, then silent (a device that goes away).
  void AnswerTimes(const std::string& ip, int answers) {
    Script(ip, std::string(answers, 'y') + "n");
  }
  // nslookup finds these addresses for the name (none: it finds nothing).
  void Resolve(const std::string& name, const std::vector<std::string>& addresses);
  // nslookup takes `seconds` for the name before it answers.
  void SetLookupTime(const std::string& name, int seconds);
  // nslookup answers for the name only once `file` exists: a resolver that
  // takes as long as the test lets it.
  void SetLookupUntil(const std::string& name, const std::string& file);
  // nslookup cannot be run any more.
  void RemoveResolver();

  // Every host that ping was asked about, in order; and how often one was.
  std::vector<std::string> Pinged() const;
  int PingCount(const std::string& host) const;
  // Every name nslookup was asked about, in order.
  std::vector<std::string> LookedUp() const;

 private:
  void WriteState(const std::string& file, const std::string& text) const;
  StandInPath path_;
  // One write of the state at a time: the device's threads and the test's
  // change it side by side, through one scratch name.
  mutable std::mutex write_lock_;
};

// The ESP model of a USB processor on the road: the processor answers as
// before; the road's commands go to the road as well.
class TSimRoadEspCdcModel : public TSimEspCdcModel {
 public:
  using TRoadHandler = std::function<void(TSimUsbDevice& device, const std::string& command)>;
  void SetRoadHandler(TRoadHandler handler);
  void OnOut(TSimUsbDevice& device, uint8_t endpoint, const std::string& data) override;
  // The device refuses every transfer that carries a command beginning
  // with this prefix.
  void RefuseCommand(const std::string& prefix);
  void AcceptCommands();
  bool RefusesOut(uint8_t endpoint, const std::string& data) override;

 private:
  std::mutex road_lock_;  // guards the fields below
  TRoadHandler handler_;
  std::vector<std::string> refused_;
  std::string stream_;  // bytes of a command not complete yet
};

class TSimFirmwareRoad {
 public:
  // KeepsClearing: the device answers nothing but a cleared buffer, again
  // and again, until it restarts or is made to answer otherwise (a device
  // that never restarts keeps clearing no longer than its fault is set).
  enum class TProgramming { Ready, Fault, Silent, KeepsClearing };
  enum class TRestart { Back, NeverGone, NeverBack };

  explicit TSimFirmwareRoad(std::shared_ptr<TSimVrx2Processor> processor);
  ~TSimFirmwareRoad();
  TSimFirmwareRoad(const TSimFirmwareRoad&) = delete;
  TSimFirmwareRoad& operator=(const TSimFirmwareRoad&) = delete;

  const std::shared_ptr<TSimVrx2Processor>& Processor() const { return processor_; }

  // The LAN processor behind `sim`, reachable by pings through `net`.
  void AttachLan(TLanDeviceSim& sim, TSimRoadNet& net);
  // The USB processor: the device of `spec` is added to the test bed with
  // the road's model. Returns it.
  std::shared_ptr<TSimUsbDevice> AttachUsb(const TSimUsbSpec& spec);
  std::shared_ptr<TSimUsbDevice> UsbDevice() const;

  // What the device answers to the byte count / unscramble command.
  void SetProgramming(TProgramming programming);
  // The programming answer comes this long after the byte count or the
  // unscramble command, on the test clock (0: at once).
  void SetAnswerDelay(uint64_t ms);
  // What it does on a switch, a factory partition or a reset.
  void SetRestart(TRestart restart);
  // LAN: the address it answers on after a restart ("": its own), and the
  // pings it takes to come back.
  void SetReturnIP(const std::string& ip);
  static constexpr int kDefaultDowntimePings = 2;
  void SetDowntimePings(int pings);
  // USB: the serial-number string it arrives with ("": the one it had).
  void SetReturnSerial(const std::string& serial);
  // USB: it arrives with the serial-number string its stored configuration
  // tells (unless a return serial is set): the serial number (integer 0) as
  // 8 hexadecimal digits, and "_" and the nick name (string 0) when there
  // is one.
  void SetUsbSerialFromNvs(bool from_nvs);
  // USB: a restart on the device's own clock: it leaves the bus LeaveMs
  // after it took the command and arrives again BackMs later. A LeaveMs of 0
  // leaves within the host's write of the command, before the write returns;
  // a BackMs of 0 arrives at once.
  static constexpr int kDefaultLeaveMs = 10;
  static constexpr int kDefaultBackMs = 10;
  // How long the write of the command takes once a device that leaves at
  // once is gone (real time, the device's own).
  static constexpr int kLeaveWithinWriteMs = 50;
  void SetRestartTiming(int LeaveMs, int BackMs);
  // USB: the code block with this offset is lost on its way.
  void LoseCodeBlockAt(uint32_t offset);
  // USB: the device stalls the transfer of every command that begins with
  // this prefix (it neither takes nor answers it).
  void RefuseUsbCommand(const std::string& prefix);
  // USB: the device takes every command again.
  void AcceptUsbCommands();
  // USB: a device off the bus (pulled, or one that did not come back from
  // a restart) is plugged in again once its restart has played out; one
  // on the bus stays as it is. Returns the device on the bus.
  std::shared_ptr<TSimUsbDevice> PlugInAgain();

  // More of the processor: answers to commands the road does not know (the
  // FPGA's, for example), sent after the processor's own; and a way for it
  // to send reports later, on whichever transport the processor is behind.
  using TExtension = std::function<std::vector<EspReportBuilder>(const std::string& cmd)>;
  void SetExtension(TExtension extension);
  void SendReports(const std::vector<EspReportBuilder>& reports);

  // Called on the device's own thread each time a user opens the device
  // (USB: it registers, before the host's write of that returns; LAN: its
  // data connection opens, before the greeting goes out), with the number
  // of opens since it was set. A test's user acts there, at a moment of the
  // device's timeline.
  using TOpenHandler = std::function<void(int Opens)>;
  void SetOnOpen(TOpenHandler handler);

  // USB: the device streams a measurement report to each logged-in user
  // every `period`, as a device in measurement does; until StopUsbStreaming.
  void StreamUsbUsers(std::chrono::milliseconds period);
  void StopUsbStreaming();

  // A test's next run on the same device: the code taken, the lost blocks
  // and the road's commands are forgotten (the restarts are kept).
  void NewRun();

  // What happened. A restart counts once it has begun (LAN: the command
  // taken; USB: the device leaving the bus), before the device is back.
  int Restarts() const;
  // The road's commands in order (code blocks, byte count, unscramble,
  // switch, factory partition, resets).
  std::vector<std::string> RoadCommands() const;
  bool SawCommand(const std::string& prefix) const;
  // KeepsClearing: the runs of cleared-buffer reports that have ended, and
  // the reports they sent.
  int ClearingsEnded() const { return clearings_ended_; }
  int ClearedSent() const { return cleared_sent_; }
  // USB: the code bytes the device took, by offset.
  std::string UsbCode() const;
  // USB: the slots (1..4) a logged-in user holds; a device off the bus holds
  // none, as it comes back from its power-on state.
  std::vector<int> UsbSeatedUsers() const;
  // USB: of those, the slots whose last word from the host was a log-off the
  // device did not take (TSimEspCdcModel::SeatsLeftByRefusedLogOff).
  std::vector<int> UsbSeatsLeftByRefusedLogOff() const;
  // Waits (real time, bounded) until a USB restart has played out.
  bool WaitRestarted(int restarts, int ms = 10000) const;

 private:
  class TLanHook;
  // The road's answer to one command: the reports to send, and whether the
  // command restarts the device.
  std::vector<EspReportBuilder> Road(const std::string& cmd, bool& restart);
  uint32_t LanBytesReceived() const;
  void RestartLan();
  // Tells the LAN simulator how the device restarts (lock_ held).
  void ApplyLanRestart();
  void RestartUsb();
  // The USB device leaves the bus for its restart.
  void LeaveBus(const std::shared_ptr<TSimUsbDevice>& device);
  // Ends the road's own threads; none starts after it (the destructor, and
  // a LAN simulator that ends before the road).
  void StopThreads();
  // KeepsClearing: the cleared-buffer reports, until the device restarts
  // or its programming answer is set otherwise (lock_ held by the caller).
  // lan_restarts: the LAN device's restarts when it began.
  void KeepClearing(int lan_restarts);
  // The answer, sent once the answer delay is over (lock_ held by the caller).
  void AnswerLater(std::vector<EspReportBuilder> answer);
  // An answer of AnswerLater is due and not yet sent.
  bool AnswerDue() const;
  EspReportBuilder ProgrammingAnswer() const;

  const std::shared_ptr<TSimVrx2Processor> processor_;
  TLanDeviceSim* lan_ = nullptr;  // set before the device is used
  TSimRoadNet* net_ = nullptr;
  std::shared_ptr<TSimRoadEspCdcModel> usb_model_;

  mutable std::mutex lock_;  // guards everything below
  mutable std::condition_variable changed_;
  std::shared_ptr<TSimUsbDevice> usb_device_;
  TSimUsbSpec usb_spec_;
  TProgramming programming_ = TProgramming::Ready;
  TRestart restart_ = TRestart::Back;
  std::string return_ip_;
  int downtime_pings_ = kDefaultDowntimePings;
  std::string return_serial_;
  bool serial_from_nvs_ = false;
  int leave_ms_ = kDefaultLeaveMs;
  int back_ms_ = kDefaultBackMs;
  uint64_t answer_delay_ms_ = 0;
  std::vector<uint32_t> lost_blocks_;
  std::vector<std::string> road_commands_;
  std::string usb_code_;
  int restarts_ = 0;        // begun (Restarts)
  int restarts_over_ = 0;   // played out: the USB device back on the bus, or not coming
  int restarts_begun_ = 0;  // USB restarts whose thread was started
  std::vector<std::thread> restart_threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> clearings_ended_{0};
  std::atomic<int> cleared_sent_{0};
  TExtension extension_;  // under lock_
  TOpenHandler on_open_;  // under lock_
  int opens_ = 0;         // under lock_
  // A user opened the device: the handler, called without the lock held.
  void Opened();
  // The extension's answers to cmd, asked without the lock held.
  std::vector<EspReportBuilder> Extended(const std::string& cmd);
  // For AnswerDue, apart from lock_, which is held while a thread starts.
  mutable std::mutex due_lock_;              // a leaf; guards due_
  std::multiset<uint64_t> due_;              // the times of the answers not yet sent
  std::unique_ptr<TSimWork::TProbe> probe_;  // last made, first gone
};

}  // namespace qz_test
