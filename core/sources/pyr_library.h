// The binding to the external PYR device library: its table of entry points,
// the wrapper of one library connection, the mapping of the library's error
// codes, and the device operations that turn library results into results of
// this system. Loading the library and creating its connections happen
// outside this code: until something binds them, every slot stays empty and a
// call through an empty slot raises EPYRLibrary instead of calling null.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base_device.h"
#include "qz_exception.h"
#include "qz_types.h"

QZ_DECLARE_EXCEPTION(EPYRLibrary, Exception);

// The data record the library fills: little-endian, the layout of the
// library's interface (88 bytes on every target this builds for).
struct TPYRData {
  static constexpr int32_t kItemBytes = 64;

  uint64_t DeviceMs = 0;
  uint64_t Value2 = 0;  // only logged
  int32_t ItemCount = 0;
  int32_t ItemSize = 0;  // 16: phase values, anything else: double values
  std::array<uint8_t, kItemBytes> Items{};
};
static_assert(sizeof(TPYRData) == 88, "the library's data record is 88 bytes");

// ---- Entry-point table ----

constexpr int kPYRSlotCount = 21;
constexpr int kPYRSlotGetErrorText = 14;
constexpr int kPYRSlotGetLastError = 15;
constexpr int kPYRSlotGetSystemError = 16;
constexpr int kPYRSlotGetData = 20;
constexpr uint32_t kPYRErrorTextSize = 1024;

// The generic form in which a slot holds an entry point; it is cast back to
// the entry point's own type before a call.
using TPYRProc = void (*)();
using TPYRGetErrorText = uint8_t (*)(uint32_t LibId, char* Buffer, uint32_t Size);
using TPYRGetLastError = uint64_t (*)(uint32_t LibId);
using TPYRGetSystemError = uint64_t (*)(uint32_t LibId);
using TPYRGetData = uint8_t (*)(uint32_t LibId, TPYRData* Data);

// The library's connection code for a command it ignored; it has no name.
constexpr uint8_t kPYRCommandIgnored = 20;

// Binds or empties one slot (0 to 20; others raise EPYRLibrary). The loader,
// which is not part of this system, and the tests' stand-in call it.
void SetPYREntryPoint(int Slot, TPYRProc Proc);
TPYRProc GetPYREntryPoint(int Slot);
// The module handle of the loaded library (a dlopen handle), or null.
void SetPYRLibraryHandle(void* Handle);
void* GetPYRLibraryHandle();
// Empties every slot, unloads the module when one is loaded and forgets its
// handle. Runs once more at program exit.
void UnloadPYRLibrary();

std::string PYRErrorToStr(uint8_t Code);
QZ_Result PYRErrorToResult(uint8_t Code);
bool PYRDataHasPhases(const TPYRData& Data);
// Whether the items the record claims lie within its item bytes.
bool PYRDataFits(const TPYRData& Data);
std::string PYRDataToText(const TPYRData& Data);

// One connection of the library.
class TPYRLib {
 public:
  TPYRLib(uint32_t LibId, int32_t LogId) : LibId(LibId), LogId(LogId) {}
  virtual ~TPYRLib();
  TPYRLib(const TPYRLib&) = delete;
  TPYRLib& operator=(const TPYRLib&) = delete;

  uint8_t GetErrorText(std::string& Text);
  uint64_t GetLastError();
  uint64_t GetSystemError();
  // Copies the record to Data only when the library's code is 0.
  uint8_t GetData(TPYRData& Data);

  const uint32_t LibId;
  const int32_t LogId;
  std::array<char, kPYRErrorTextSize> ErrorBuffer{};
};

// A device served by the PYR library. Its transport operations belong to
// whoever creates such devices, so it stays abstract here.
class PYRDevice : public TQZ_BaseDevice {
 public:
  // Lib is owned by the device and must not be null.
  PYRDevice(std::unique_ptr<TPYRLib> Lib, int32_t LogId, int32_t DeviceIndex, uint16_t ReportId);

  void SetError(uint8_t Code);
  QZ_Result GetData(TPYRData& Data);

  const std::string FName;
  // Used by the thread that drives the report device only.
  int32_t LastCount = 0;
  const uint16_t ReportId;
  std::atomic<uint64_t> LibLastError{0};
  const std::unique_ptr<TPYRLib> Lib;
};
