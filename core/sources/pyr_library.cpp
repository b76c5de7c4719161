/*
 * Calls an external device library through a table of function pointers and translates its
 * one-byte codes into results of this system. TPYRLib looks its slot up again on every library
 * call, so the table must be filled before a connection is used. PYRDevice::GetData reads a record
 * through TPYRLib, passes the code to SetError, which collects the error details in FResult, and
 * then checks the record's sizes. The slots and the module handle are shared by all connections,
 * so unloading affects every one of them.
 */
#include "pyr_library.h"

#include <dlfcn.h>

#include <cstring>

#include "helpers.h"
#include "logger.h"

namespace {

// Each slot and the handle are written whole by the loader (or unloading)
// and read by the callers, so single atomics are enough.
std::array<std::atomic<TPYRProc>, kPYRSlotCount> g_slots{};
std::atomic<void*> g_handle{nullptr};

// Indexed by slot number and used only for the exception text in Bound; a new named slot must be
// entered at its own index.
const char* const kSlotNames[kPYRSlotCount] = {"",
                                               "",
                                               "",
                                               "",
                                               "",
                                               "",
                                               "",
                                               "",
                                               "",
                                               "",
                                               "",
                                               "",
                                               "",
                                               "",
                                               "GetErrorText",
                                               "GetLastError",
                                               "GetSystemError",
                                               "",
                                               "",
                                               "",
                                               "GetData"};

// Must run before a slot number is used as an index: 0 to 20 pass, while -1 would turn into a huge
// size_t.
void CheckSlot(int slot) {
  if (slot < 0 || slot >= kPYRSlotCount) {
    throw EPYRLibrary("PYR library has no entry point " + std::to_string(slot));
  }
}

// The bound entry point of `slot` as its own type.
template <class Proc>
Proc Bound(int slot) {
  // Loaded once into a local, so the null test and the returned pointer agree even if another
  // thread changes the slot in between.
  const TPYRProc p = g_slots[static_cast<size_t>(slot)].load();
  if (!p) {
    throw EPYRLibrary(std::string("PYR library entry point ") + std::to_string(slot) + " (" +
                      kSlotNames[slot] + ") is not bound");
  }
  // The compiler cannot check this cast: the caller must name the function type that belongs to
  // the slot, or the call is undefined.
  return reinterpret_cast<Proc>(p);
}

// Unloads at program exit; unloading logs nothing, so the order against the
// logging unit does not matter.
struct UnloadAtExit {
  ~UnloadAtExit() { UnloadPYRLibrary(); }
} g_unload_at_exit;

}  // namespace

void SetPYREntryPoint(int Slot, TPYRProc Proc) {
  CheckSlot(Slot);
  g_slots[static_cast<size_t>(Slot)] = Proc;
}

TPYRProc GetPYREntryPoint(int Slot) {
  CheckSlot(Slot);
  return g_slots[static_cast<size_t>(Slot)];
}

// The handle stored here is the one UnloadPYRLibrary later passes to dlclose. Storing another one
// does not close the previous module.
void SetPYRLibraryHandle(void* Handle) {
  g_handle = Handle;
}

void* GetPYRLibraryHandle() {
  return g_handle;
}

void UnloadPYRLibrary() {
  // The slots are emptied before the module is closed, so a later lookup raises EPYRLibrary
  // instead of finding an address in unloaded code. The exchange hands the handle out once, which
  // makes repeated calls harmless, including the one at exit.
  for (auto& slot : g_slots) slot = nullptr;
  if (void* handle = g_handle.exchange(nullptr)) dlclose(handle);
}

// The code is the index into the table, so the order of the names matters. Codes from 14 up,
// kPYRCommandIgnored among them, give an empty text.
std::string PYRErrorToStr(uint8_t Code) {
  static const char* const kNames[] = {
      "EcNoError",     "EcBufferTooSmall",    "EcBadFormat",    "EcLibIdNotFound", "EcLastError",
      "EcSystemError", "EcAlreadyConnected",  "EcNotPYRDevice", "EcNotConnected",  "EcError",
      "EcTimedOut",    "EcConnectionRefused", "EcClosed",       "EcDataLoss"};
  if (Code < std::size(kNames)) return kNames[Code];
  return std::string();
}

// Codes 6 to 9 have names but no result of their own; they share QZ_PYR_Error with unknown codes.
QZ_Result PYRErrorToResult(uint8_t Code) {
  switch (Code) {
    case 0:
      return QZ_No_Err;
    case 1:
      return QZ_PYR_BufferToSmall;
    case 2:
      return QZ_Err_BadFormat;
    case 3:
      return QZ_PYR_LibIdNotFound;
    case 4:
      return QZ_PYR_LastError;
    case 5:
      return QZ_System_Err;
    case 10:
      return QZ_Err_RequestTimeout;
    case 11:
      return QZ_Err_ConnectFailed;
    case 12:
      return QZ_Err_Disconnected;
    case 13:
      return QZ_Err_DataTransferInterrupted;
    case kPYRCommandIgnored:
      return QZ_CmdIgnored;
    default:
      return QZ_PYR_Error;
  }
}

bool PYRDataHasPhases(const TPYRData& Data) {
  return Data.ItemSize == 16;
}

bool PYRDataFits(const TPYRData& Data) {
  if (Data.ItemCount == 0) return true;
  if (Data.ItemCount < 0 || Data.ItemSize <= 0) return false;
  // Multiplied in 64 bits, since 65536 items of 65536 bytes would wrap to 0 in 32 bits and seem to
  // fit. 4 items of 16 bytes fill the 64 bytes exactly; 9 of 8 bytes need 72 and are refused.
  return static_cast<int64_t>(Data.ItemCount) * Data.ItemSize <= TPYRData::kItemBytes;
}

std::string PYRDataToText(const TPYRData& Data) {
  std::string s = UIntToStr(Data.DeviceMs) + ", " + UIntToStr(Data.Value2) + ", " +
                  std::to_string(Data.ItemCount) + ", " + std::to_string(Data.ItemSize);
  // Only what lies within the item bytes is shown, whatever the record claims.
  const int32_t size = Data.ItemSize > 0 ? Data.ItemSize : 0;
  int32_t offset = 0;
  for (int32_t i = 1; i <= Data.ItemCount && size > 0; ++i) {
    // Stops at the first item that would cross the end: a claim of 9 items of 8 bytes shows 8 of
    // them.
    if (offset + size > TPYRData::kItemBytes) break;
    s += " (" + std::to_string(i) + "): ";
    for (int32_t k = 0; k < size; ++k)
      s += IntToHexDigits(Data.Items[static_cast<size_t>(offset + k)], 2);
    offset += size;
  }
  return s;
}

// ---- TPYRLib ----

TPYRLib::~TPYRLib() {
  Log(LogId, "TPYRLib.Destroy lib_id=" + std::to_string(LibId));
}

uint8_t TPYRLib::GetErrorText(std::string& Text) {
  const auto proc = Bound<TPYRGetErrorText>(kPYRSlotGetErrorText);
  // Cleared first so that a shorter text is not followed by the rest of an earlier one.
  ErrorBuffer.fill(0);
  const uint8_t code = proc(LibId, ErrorBuffer.data(), kPYRErrorTextSize);
  // The library need not end the text with a zero byte.
  Text.assign(ErrorBuffer.data(), strnlen(ErrorBuffer.data(), ErrorBuffer.size()));
  return code;
}

uint64_t TPYRLib::GetLastError() {
  return Bound<TPYRGetLastError>(kPYRSlotGetLastError)(LibId);
}

uint64_t TPYRLib::GetSystemError() {
  return Bound<TPYRGetSystemError>(kPYRSlotGetSystemError)(LibId);
}

uint8_t TPYRLib::GetData(TPYRData& Data) {
  const auto proc = Bound<TPYRGetData>(kPYRSlotGetData);
  TPYRData own;
  const uint8_t code = proc(LibId, &own);
  if (code == 0) {
    Log(LogId, "TPYRLib.GetData=" + PYRDataToText(own));
    Data = own;
  } else {
    // A failed call need not have filled the record: show the code instead.
    Log(LogId, "TPYRLib.GetData=error " + std::to_string(code) + " " + PYRErrorToStr(code));
  }
  return code;
}

// ---- PYRDevice ----

PYRDevice::PYRDevice(std::unique_ptr<TPYRLib> Lib, int32_t LogId, int32_t DeviceIndex,
                     uint16_t ReportId)
    : TQZ_BaseDevice(QZ_PYR, LogId, DeviceIndex, nullptr, true),
      FName("PYRDevice[" + std::to_string(DeviceIndex) + "]"),
      ReportId(ReportId),
      Lib(std::move(Lib)) {
  // The parameter hides the member and is null after the move, so the test has to name this->Lib.
  if (!this->Lib) throw EPYRLibrary("PYRDevice needs a library connection");
  FReported.PeerType = peerPYR;
}

// Turns a library code into the device's stored error. Code 0 clears it; for other codes the text
// comes from the library, except for an ignored command, whose text is fixed here. A failure to
// fetch the text is logged but does not replace the original code.
void PYRDevice::SetError(uint8_t Code) {
  if (Code == 0) {
    ClearError();
    return;
  }
  uint8_t text_code = 0;
  if (Code == kPYRCommandIgnored) {
    FResult.ErrorText = std::string("Command ignored");
  } else {
    std::string text;
    text_code = Lib->GetErrorText(text);
    FResult.ErrorText = text;
  }
  Log(LogId, FName + ".SetError(" + PYRErrorToStr(Code) + ") Text=" + FResult.ErrorText.Get());
  if (text_code != 0) {
    LogError(LogId, FName + ".SetError: GetErrorText failed " + PYRErrorToStr(text_code));
  }
  FResult.LastResult = PYRErrorToResult(Code);
  if (Code == 5) {
    // Only the low 32 bits of the system error are kept: 0x100000005 is stored as 5.
    FResult.SystemLastError = static_cast<int32_t>(static_cast<uint32_t>(Lib->GetSystemError()));
  } else if (Code == 4) {
    LibLastError = Lib->GetLastError();
  }
}

QZ_Result PYRDevice::GetData(TPYRData& Data) {
  // Exceptions end here as QZ_Err_Exception, including the EPYRLibrary raised for an unbound slot,
  // so callers see only results.
  try {
    const uint8_t code = Lib->GetData(Data);
    SetError(code);
    QZ_Result r = FResult.LastResult;
    if (r != QZ_No_Err) return r;
    // The library reported success, so SetError has stored no error; a record with impossible
    // sizes needs its own result and text.
    if (!PYRDataFits(Data)) {
      // The record's own sizes decide how much is copied out of it later.
      FResult.LastResult = QZ_Err_BadFormat;
      FResult.ErrorText = "PYR data record with " + std::to_string(Data.ItemCount) + " items of " +
                          std::to_string(Data.ItemSize) + " bytes exceeds its " +
                          std::to_string(TPYRData::kItemBytes) + " item bytes";
      LogError(LogId, FName + ".GetData " + FResult.ErrorText.Get());
      return QZ_Err_BadFormat;
    }
    LastCount = Data.ItemCount;
    // A negative LogId is tested first, because -1 + 1 would address log 0.
    if (LogId >= 0) Log(LogId + 1, PYRDataToText(Data));
    return r;
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".GetData failed", e);
    // Leave the failure on the device too, so that the reader can report it.
    FResult.LastResult = QZ_Err_Exception;
    FResult.ErrorText = FName + ".GetData failed: " + ExceptionClassName(e) + " " + e.what();
    return QZ_Err_Exception;
  }
}
