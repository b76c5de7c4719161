// The object through which a caller talks to one device: it queues commands
// while the device must not get one yet, hands them out one at a time between
// report reads, and reads the device's reports through four replaceable
// handlers chosen from the device's source kind and processor.
//
// Driven by one thread at a time (the uploader's worker or the window), so it
// has no lock of its own; the device fields it reads are atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "base_device.h"
#include "helpers.h"
#include "qz_types.h"
#include "reader_state.h"
#include "report_struct.h"

class TQZ_ReportDevice;
class TTransmitReport;

// A handler field: a member-function pointer of the report device, so that a
// handler may replace itself while it runs. Calling an empty field gives an
// error result, never a null call.
template <class Arg>
class TReportHandler {
 public:
  using Method = QZ_Result (TQZ_ReportDevice::*)(Arg&);

  TReportHandler(TQZ_ReportDevice* owner, const char* name) : owner_(owner), name_(name) {}
  TReportHandler(const TReportHandler&) = delete;
  TReportHandler& operator=(const TReportHandler&) = delete;

  TReportHandler& operator=(Method method) {
    method_ = method;
    return *this;
  }
  Method Get() const { return method_; }
  bool operator==(Method method) const { return method_ == method; }
  explicit operator bool() const { return method_ != nullptr; }

  inline QZ_Result operator()(Arg& arg);

 private:
  TQZ_ReportDevice* const owner_;
  const char* const name_;
  Method method_ = nullptr;
};

class TQZ_ReportDevice {
 public:
  static constexpr int kSavedReportsSize = 16;
  static constexpr uint64_t kNVSRepeatMs = 600;
  static constexpr uint64_t kNVSRepeatStructMs = 500;
  static constexpr int32_t kSerialMaxFrame = 260;
  static constexpr uint64_t kSerialPollMs = 1000;

  explicit TQZ_ReportDevice(TQZ_BaseDevice* Device);
  // The device outlives this object: a running FHR read that targets it ends.
  ~TQZ_ReportDevice();
  TQZ_ReportDevice(const TQZ_ReportDevice&) = delete;
  TQZ_ReportDevice& operator=(const TQZ_ReportDevice&) = delete;

  // Writes or queues one command; after a failed direct write Cmd holds the
  // device's error text.
  QZ_Result SendCommand(std::string& Cmd);
  QZ_Result DeleteCommands();
  // Commands queued and not yet sent (the reader sends them in turn).
  size_t QueuedCommandCount() const { return FCmdList.size(); }
  QZ_Result CheckDeviceError(std::string& Text);
  QZ_Result BaseProcessCommand(std::string& Answer);
  QZ_Result BaseProcessCommandStruct(TQZ_ReportStruct& Rec);
  void PushSavedReport(const TQZ_ReportStruct& Rec);
  void PopSavedReport(TQZ_ReportStruct& Rec);

  // A command that reads the device's non-volatile settings.
  static bool IsNVSCmd(const std::string& Cmd);
  // How many NVS reads were sent again for want of an answer. A repeat whose
  // first answer was only late brings two answers, so a reader that matches
  // answers to its queued requests by order cannot trust them after one.
  uint32_t NVSRepeatCount() const { return FNVSRepeats.load(); }

  // Readers and command handlers of the other source kinds.
  QZ_Result ESPGetReport(std::string& Report);
  QZ_Result SerialGetReport(std::string& Report);
  QZ_Result USBGetReport(std::string& Report);
  QZ_Result FileGetBinReport(std::string& Report);
  QZ_Result FileGetTextReport(std::string& Report);
  QZ_Result TCPGetReport(std::string& Report);
  QZ_Result TCPArchiveGetReport(std::string& Report);
  QZ_Result DemoGetReport(std::string& Report);
  QZ_Result ProcessCommandSerial(std::string& Answer);
  QZ_Result FileProcessCommand(std::string& Answer);
  QZ_Result DemoProcessCommand(std::string& Answer);
  QZ_Result ESPGetReportStruct(TQZ_ReportStruct& Rec);
  QZ_Result UnknownGetReportStruct(TQZ_ReportStruct& Rec);
  QZ_Result DemoGetReportStruct(TQZ_ReportStruct& Rec);
  QZ_Result PYRGetReportStruct(TQZ_ReportStruct& Rec);
  QZ_Result FileProcessCommandStruct(TQZ_ReportStruct& Rec);
  QZ_Result DemoProcessCommandStruct(TQZ_ReportStruct& Rec);
  QZ_Result WriteFailResult();
  // Device-time bookkeeping of a report in text form (id as four hex digits).
  void CheckTimestampsTextReport(const std::string& Report);

  // Text frames and device time (usb_text_reader.cpp).
  void CheckTimestampsReport(const std::string& Report, int32_t Pos);
  void UpdateDeviceMs(uint16_t Id, const std::string& Data);

  // Version reports (firmware_version.cpp).
  bool ExtractFirmware(const std::string& Report);
  bool ExtractFirmwareVersionDateTextReport(const std::string& Report);
  bool ESPExtractFirmware(const std::string& Report);
  // The version text rebuilt from the fields of an ESP version message.
  std::string ESPVersionText() const;

  // Binary reports of ESP peers (transmit_report_reader.cpp).
  QZ_Result ReadTransmitReport(TTransmitReport& Report, std::string& ErrText);
  bool CheckESP_Timestamp(const TTransmitReport& Report);
  // The rules of the measurement stream, shared by the text and the record
  // reader; `Where` names the reader's step in the log lines.
  // FPGA-time checks: False drops the measurement (no version yet); ErrText
  // not empty: its FPGA time was wrong.
  bool CheckESP_VRXMeasurement(std::string& ErrText, const TTransmitReport& Report,
                               const std::string& Where);
  // Which timestamp firmware below 114 leaves to be synthesised: none, one
  // before the measurement (interval start, counter F100msCounter) or one after
  // it (interval end, counter F100msCounter + 1).
  enum TESPTimestamp : uint8_t { tsNone, tsBefore, tsAfter };
  // The device time of a measurement that passed the checks: counts the 100-ms
  // steps of interval-start firmware and moves FDeviceMs.
  TESPTimestamp ESPCountTime(const TTransmitReport& Report);
  // The heartbeat watch: the $7FF7 warning text when the device has sent
  // neither a measurement nor a timestamp for too long, else empty. A warning
  // restarts the watch.
  std::string ESPSilenceWarning(const std::string& Where);
  bool CheckESP_Version(const std::string& Data);
  // The record path's order: a timestamp before or after the measurement, an
  // FPGA-time error ($7FF4) right before it.
  void ESPGenerateTimestamps(TQZ_ReportStruct& Rec, TESPTimestamp Timestamp,
                             const TQZ_ReportStruct& Measurement, const std::string& ErrText);
  void CheckESP_Heartbeat(TQZ_ReportStruct& Rec, const TQZ_ReportStruct& Heartbeat);
  // What the stream checks take from an ESP message ($7F21, $7F51, $7FF8,
  // $7FF9, $7FF2), shared by the text and the record reader. False: the
  // message is the overflow already counted from its status report and is
  // dropped (`IgnoreLine` is logged).
  bool NoteESPMessage(uint16_t Id, const std::string& Data, const std::string& IgnoreLine);
  // An ESP device that sent neither a measurement nor a timestamp for this
  // long gets the heartbeat warning.
  static constexpr uint64_t kSilentDeviceMs = 5000;
  // The version request ($01 or $81 alone), which a version message answers.
  static bool IsVersionRequest(const std::string& Cmd) {
    return Cmd.size() == 1 && (Cmd[0] == 0x01 || static_cast<uint8_t>(Cmd[0]) == 0x81);
  }

  // What an empty handler field gives.
  QZ_Result MissingHandler(const char* Name, std::string& Report);
  QZ_Result MissingHandler(const char* Name, TQZ_ReportStruct& Rec);

  const std::string FName;
  const int32_t LogId;
  bool FDemoResync = false;
  std::deque<std::string> FCmdList;  // oldest first
  TQZ_BaseDevice* const FDevice;     // not owned; outlives this object

  TReportHandler<std::string> FGetReport{this, "FGetReport"};
  // The next format or checksum error of a text reader is swallowed: set
  // where a stream may begin cut (the constructor of a USB or LAN source, a
  // reconnect or a cleared buffer told by CheckDeviceError), cleared by a
  // good report.
  bool FIgnoreNextFormatError = false;
  TReportHandler<std::string> FProcessCommand{this, "FProcessCommand"};
  TReportHandler<TQZ_ReportStruct> FGetReportStruct{this, "FGetReportStruct"};
  TReportHandler<TQZ_ReportStruct> FProcessCommandStruct{this, "FProcessCommandStruct"};

  bool FCmdDone = true;
  bool FVersionReceived = false;
  int32_t FDeviceBufferSize = 0;
  std::array<TQZ_ReportStruct, kSavedReportsSize> FSavedReports{};
  int32_t FSavedReadIndex = 0;
  int32_t FSavedWriteIndex = 0;

  // Each reader family's own parse state (reader_state.h).
  TESPStreamState FESPStream;    // esp_text_reader.cpp, transmit_report_reader.cpp
  TUSBTextState FUSBText;        // usb_text_reader.cpp
  TTCPTextState FTCPText;        // tcp_text_reader.cpp
  TSerialLineState FSerialLine;  // serial_text_reader.cpp

  // The device time, which every reader keeps from the timestamps and
  // measurements it reads.
  int64_t FDeviceMs = -1;  // -1 = unknown
  int32_t FMeasSinceTimestamp = 0;
  uint32_t F100msCounter = 0;

  // Version fields, taken over from a version report.
  std::string FVersionString;
  int32_t FMajor = -1;
  int32_t FMinor = -1;
  std::string FVersionNumberText;
  int32_t FVersion = -1;
  std::string FDate;
  std::string FFPGAVersion;
  std::string FFwString;
  std::string FHardFeatureString;
  std::string FIP;
  int32_t FSerialNumber = -1;
  uint8_t FUserID = 255;
  uint16_t FFeature = 0x8000;
  // The FPGA time of a measurement marks the end of its interval (firmware
  // above 1.10; a binary file's guessed from its data).
  bool FVRXMeasIntervalEnd = false;

  bool FLogReportData = false;

 private:
  // Counted by whichever thread drives the queue, read by the reader's.
  std::atomic<uint32_t> FNVSRepeats{0};
  void ResetVersionFields();
  // The model prefix, version number, flag letters and date of a Coldfire
  // version text; true when the version number was taken.
  bool ParseColdfireVersion(const std::string& Text);
  // Hands what a version report gave on to the device and its information record.
  void PublishSerialAndIP(const char* Stage);
  // Skips the receive buffer to the next report magic after a bad header.
  void ResyncTransmitReports();
  // Writes C for the command handlers; R is the taken-over error on failure.
  bool WriteQueued(const std::string& C, std::string& ErrText, QZ_Result& R);
  // Which queued command to write next, or none; shared by both paths.
  bool NextCommand(const char* Stage, uint64_t RepeatMs, std::string& C);
  void LogStreamCmd(const std::string& Cmd);
};

template <class Arg>
QZ_Result TReportHandler<Arg>::operator()(Arg& arg) {
  // Copy first: the handler may install another one while it runs.
  const Method method = method_;
  if (!method) return owner_->MissingHandler(name_, arg);
  return (owner_->*method)(arg);
}
