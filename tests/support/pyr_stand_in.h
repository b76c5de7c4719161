// A stand-in for the PYR device library: binds the four entry points this
// system calls to scripted in-process functions for as long as it lives, and
// a PYR device whose transport operations do nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "pyr_library.h"

class TPYRStandIn {
 public:
  // One scripted answer of GetData.
  struct Answer {
    uint8_t code = 0;
    TPYRData data;
  };

  TPYRStandIn();   // binds the slots; only one stand-in may live at a time
  ~TPYRStandIn();  // empties every slot again
  TPYRStandIn(const TPYRStandIn&) = delete;
  TPYRStandIn& operator=(const TPYRStandIn&) = delete;

  // GetData answers in order; with none left it answers code 0 and no items.
  void PushData(uint8_t code, const TPYRData& data = TPYRData());
  // Text bytes written into the caller's buffer (up to its size) and the code
  // GetErrorText answers.
  void SetErrorText(const std::string& text, uint8_t code = 0);
  void SetLastError(uint64_t value);
  void SetSystemError(uint64_t value);

  int GetErrorTextCalls() const;
  int GetDataCalls() const;
  uint32_t LastLibId() const;

  // Builds a record of `count` items of `size` bytes taken from `items`.
  static TPYRData Record(uint64_t ms, int32_t count, int32_t size, const std::string& items);
};

class TTestPYRDevice : public PYRDevice {
 public:
  TTestPYRDevice(uint32_t lib_id, int32_t log_id, uint16_t report_id, int32_t index = 0)
      : PYRDevice(std::make_unique<TPYRLib>(lib_id, log_id), log_id, index, report_id) {}

  bool CheckThreadEnd() override { return false; }
  bool ClosePort() override {
    FSession.PortIsOpened = false;
    return true;
  }
  bool OpenPort(std::string&) override {
    FSession.PortIsOpened = true;
    return true;
  }
  bool DeviceWrite(const std::string&) override { return true; }
};
