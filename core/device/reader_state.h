// The parse state of the report device's reader families, one record per
// family. A record is written by its family's routines alone (a reader that
// hands over to another family, such as the binary-file reader probing for
// an ESP stream, goes through that family's routines), never by a transport.
// It starts new with the report device, which the uploader makes for each
// open, so nothing of a stream read before survives into the next open's.
//
// Not locked: the thread that drives the report device is the only one that
// touches them (see report_device.h).
#pragma once

#include <cstdint>
#include <string>

#include "helpers.h"

// The ESP readers, text (esp_text_reader.cpp) and record
// (transmit_report_reader.cpp), which share the rules of the measurement
// stream: the FPGA-time check, the heartbeat watch, the overflow and
// reference-clock marks, and the text reports held back.
struct TESPStreamState {
  int32_t FExpectedFPGATime = -1;  // FPGA time of the last measurement; -1 = none
  uint8_t FModeRate = 255;         // type byte of the last measurement; 255 = none
  int32_t FLast100msFPGATime = 0;  // FPGA time at the last 100-ms counting step
  bool FReferenceClockError = false;
  bool FOverflowSeen = false;     // the overflow status came; its message is dropped
  TStringList FSavedTextReports;  // held back by the text reader, oldest first
  // The heartbeat watch: ticks of the first report read since its restart,
  // of the last accepted timestamp and of the last measurement; 0 = none.
  uint64_t FHeartbeatTicks = 0;
  uint64_t FTimestampTicks = 0;
  uint64_t FMeasurementTicks = 0;
  bool FTimestampWithoutHistory = false;
  bool FHeartbeatWarned = false;

  // After a warning, and for a connection that is gone: the watch counts anew.
  void RestartWatch() {
    FHeartbeatTicks = 0;
    FTimestampTicks = 0;
    FMeasurementTicks = 0;
  }
};

// The USB text reader (usb_text_reader.cpp) of text frames from USB and LAN
// Coldfire devices: where the frame stream stands between two calls.
struct TUSBTextState {
  // The end byte of the frame returned last had not arrived: it goes first.
  bool FIgnoreNextBF = false;
  // A broken frame was consumed: the stream is skipped up to and including
  // the next end byte.
  bool FMissingBF = false;
};

// The TCP stream reader (tcp_text_reader.cpp).
struct TTCPTextState {
  // A format error was met: the stream is skipped up to the next start byte.
  bool FMissingBF = false;
};

// The serial-line reader (serial_text_reader.cpp): the frame being collected,
// the line's last end and acknowledge bytes, and the command being sent byte
// by byte.
struct TSerialLineState {
  std::string FSerialFrame;  // unescaped frame bytes, at most kSerialMaxFrame
  int32_t FSerialLenFound = 0;
  int32_t FSerialChecksum = 0;
  int32_t FSerialEscape = 0;
  uint8_t FSerialLastByte = 0;
  uint8_t FLastEOL = 0;
  uint8_t FLastAckn = 0;
  int64_t FSerialLastByteTime = -1;  // ticks of the last byte received; -1 = none yet
  std::string FSerialCommand;
  int32_t FSerialCmdPos = 0;  // from 1
  std::string FSerialEcho;

  // A line as it begins: no frame yet, and end and acknowledge bytes that no
  // byte of the device matches.
  static TSerialLineState NewLine() {
    TSerialLineState s;
    s.FSerialLastByte = 0x20;
    s.FLastEOL = 0xFF;
    s.FLastAckn = 0xFE;
    return s;
  }
  // A frame begins: what was collected of the last one goes.
  void ResetFrame() {
    FSerialFrame.clear();
    FSerialLenFound = 0;
    FSerialChecksum = 0;
    FSerialEscape = 0;
  }
};
