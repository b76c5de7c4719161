// The FPGA of a simulated VRX2 processor, written from the FPGA commands and
// their answers as the processor sends them (tools strings of a status byte
// and 32-bit little-endian values):
// - 85 'F': user code (4) and device code (4);
// - 85 'D' 02: status and device code; 85 'D' 13: status and user code;
// - 85 'D' 03 / 05 / 06 (erase, program, verify): status and a value.
// Every other command goes to the processor behind it (TSimVrx2Processor).
//
// Each answer can be scripted: another status byte, only its first bytes
// (a short answer), silence, or a delay on the process clock (the test
// clock in tests): a delayed answer goes out once the clock has passed the
// command's time plus the delay, so a test moves the clock instead of
// sleeping. An action that the script leaves alone succeeds at once. A
// delayed answer whose time has come is the device's work in flight
// (sim_work.h) until it is sent.
//
// Threads: answered on the LAN simulator's threads, delayed answers on a
// thread of its own; configured and read from the test's thread. One mutex
// guards the state; the processor is asked without it held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim_vrx2_processor.h"
#include "sim_work.h"

class TLanDeviceSim;

namespace qz_test {

class TSimFirmwareRoad;

class TSimFpga {
 public:
  struct TReply {
    uint8_t Status = 0;
    int Bytes = -1;  // only this many bytes of the answer; -1 all
    uint64_t DelayMs = 0;
    bool Silent = false;

    static TReply Ok(uint64_t delay_ms = 0) { return {0, -1, delay_ms, false}; }
    static TReply Fail(uint8_t status) { return {status, -1, 0, false}; }
    static TReply Short(int bytes) { return {0, bytes, 0, false}; }
    static TReply None() { return {0, -1, 0, true}; }
  };

  explicit TSimFpga(std::shared_ptr<TSimVrx2Processor> processor);
  ~TSimFpga();
  TSimFpga(const TSimFpga&) = delete;
  TSimFpga& operator=(const TSimFpga&) = delete;

  TSimVrx2Processor& Processor() { return *processor_; }

  // The codes the reads answer (the device code as the JTAG chain gives it,
  // top bits included).
  void SetCodes(uint32_t device_code, uint32_t user_code);
  // The next answers to the command (its whole bytes, e.g. "\x85" "D\x03"),
  // in order; afterwards Ok().
  void Script(const std::string& cmd, std::vector<TReply> replies);
  // Every scripted answer not yet given is dropped.
  void ClearScripts();
  // Whether the design the processor took is whole (asked at each program
  // and verify): one that is not fails them, program with a CRC mismatch
  // (100), verify with a verify error (11), unless a script says otherwise.
  void SetDesignCheck(std::function<bool()> whole);

  // Every FPGA command received, in order.
  std::vector<std::string> Commands() const;
  // Each FPGA command with the reply the device gave it, in order.
  struct TAnswered {
    std::string Cmd;
    TReply Reply;
  };
  std::vector<TAnswered> Answered() const;
  // Waits (real time, bounded) until `count` FPGA commands have come.
  bool WaitForCommands(size_t count, int ms = 10000) const;
  // The clock time the next delayed answer is due at; nothing when none waits.
  std::optional<uint64_t> NextDue() const;

  // The reports that answer one command at once; a delayed answer is handed
  // to the sender later. The processor answers every other command.
  std::vector<EspReportBuilder> Answer(const std::string& cmd);
  // The same for the FPGA commands only; nothing for any other.
  std::vector<EspReportBuilder> FpgaAnswer(const std::string& cmd);
  // Where delayed answers go (the transport's simulator).
  void SetDelayedSender(std::function<void(const std::vector<EspReportBuilder>&)> sender);
  // Ends the thread of delayed answers; the answers still due are dropped.
  void Stop();

 private:
  static bool IsFpgaCommand(const std::string& cmd);
  // A delayed answer is due and not yet sent.
  bool Due() const;
  std::string AnswerBytes(const std::string& cmd, uint8_t status) const;
  void DelayLoop();

  const std::shared_ptr<TSimVrx2Processor> processor_;
  mutable std::mutex lock_;  // guards everything below
  mutable std::condition_variable changed_;
  uint32_t device_code_ = 0x3F8141CF;
  uint32_t user_code_ = 0x23050131;
  std::map<std::string, std::deque<TReply>> scripts_;
  std::function<bool()> design_whole_;
  std::vector<std::string> commands_;
  std::vector<TAnswered> answered_;
  struct TPending {
    uint64_t Due;
    std::vector<EspReportBuilder> Reports;
  };
  std::vector<TPending> pending_;
  std::function<void(const std::vector<EspReportBuilder>&)> sender_;
  bool stopping_ = false;
  std::thread delay_thread_;
  std::unique_ptr<TSimWork::TProbe> probe_;  // last made, first gone
};

// Puts the processor with its FPGA behind the LAN simulator, as AttachToLan
// does for the processor alone. Stop the FPGA before the simulator goes: its
// delayed answers are sent through it.
void AttachFpgaToLan(TLanDeviceSim& sim, const std::shared_ptr<TSimFpga>& fpga);
// Adds the FPGA to a processor on the firmware road (LAN or USB), whose
// processor must be the FPGA's. Stop the FPGA before the road goes.
void AttachFpgaToRoad(TSimFirmwareRoad& road, const std::shared_ptr<TSimFpga>& fpga);

}  // namespace qz_test
