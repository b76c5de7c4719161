// The HID path of a USB device: opening and closing the libusb HID device,
// the reports both ways (payloads over several reports, the running counter),
// the synchronous reads and writes of tools mode, and the HID thread of
// normal mode with the check that notices when it suspended itself.
#include "helpers.h"
#include "hid_report.h"
#include "libusb_context.h"
#include "logger.h"
#include "usb_device.h"

// Runs a HID device over libusb in two modes. In normal mode the HID thread is given HIDReadReport
// and HIDWriteReport as callbacks, and readers take data through the base class. In tools mode no
// such thread is started: HIDToolsRead and HIDWrite do the transfers in the caller. Both modes
// share the device handle, the last report and the running counter, so the thread has to end
// before the device is closed. HIDCheckThreadEnd turns a thread that stopped by itself into a
// result or a recovery.
bool TQZ_UsbDevice::HIDOpen() {
  OpenLibUsbError = 0;
  try {
    LibDeviceHID = std::make_unique<TQZ_LibUsbDeviceHID>(LogId, VID, PID, SerialNumber);
    LibDeviceHID->TransferTimeoutMs = HIDTransferTimeoutMs;
    // A failed reset fails the whole open: the throw below lands in this method's own catch, which
    // drops the handle again.
    const int r = libusb_reset_device(LibDeviceHID->Device);
    if (r != 0) {
      const ELibUsb e(r, "libusb_reset_device: " + LibUsbErrorName(r));
      LogException(LogId, "LibUsb QZ_HID device reset", e);
      throw e;
    }
    Log(LogId, "LibUsb QZ_HID device reset");
    HIDInputReportLength = LibDeviceHID->HIDInputReportLength;
    HIDOutputReportLength = LibDeviceHID->HIDOutputReportLength;
    HIDReport = std::string(static_cast<size_t>(HIDInputReportLength), '\0');
    // 0xFFFF marks that no counter has been seen yet, so the first report after an open is not
    // compared with one from before it.
    HIDCounter = 0xFFFF;
    ClearOpenError();
    return true;
  } catch (const std::exception& e) {
    // A device that failed to open is not kept half open.
    LibDeviceHID.reset();
    const auto* usb = dynamic_cast<const ELibUsb*>(&e);
    // The plain libusb code is kept beside the general "device gone" error because OpenPort needs
    // it to tell a missing permission from a device in use. An exception of another type leaves 0.
    OpenLibUsbError = usb ? usb->Code() : 0;
    SetSystemError(kErrorDeviceGone,
                   "Error open Q+Z device \"" + GetDisplayName() + "\": " + e.what());
    // While the flag stays set, repeated failing opens log the error only once.
    if (!Session()->OpenErrorLogged) LogError(LogId, "### " + FResult.ErrorText.Get() + " ###");
    Session()->OpenErrorLogged = true;
    return false;
  }
}

// ClosePort calls this after HIDCloseThread, since the thread's callbacks use LibDeviceHID. A
// second call does no harm.
bool TQZ_UsbDevice::HIDClose() {
  if (LibDeviceHID) {
    LibDeviceHID.reset();
    Log(LogId, "HID Device closed " + GetDisplayName());
  }
  HIDReport.clear();
  return true;
}

// Afterwards a thread exists in either case: a suspended one is resumed and kept, a running one is
// replaced.
void TQZ_UsbDevice::HIDStartThread() {
  // A running thread is ended properly (never left running on this device).
  if (HIDThread && !HIDThread->IsSuspended()) HIDCloseThread();
  if (!HIDThread) {
    HIDThread = std::make_unique<THIDThread>(
        this, true, [this](std::string& Block) { return HIDReadReport(Block); },
        [this](const std::string& Report) { return HIDWriteReport(Report); }, GetHIDReportLength());
  } else {
    HIDThread->Resume();
  }
}

void TQZ_UsbDevice::HIDCloseThread() {
  if (!HIDThread) return;
  Log(LogId, "UsbDevice.HIDCloseThread");
  // Terminate comes before Resume, so that a suspended thread wakes with its end already requested
  // and does not go on reading.
  HIDThread->Terminate();
  HIDThread->Resume();
  // A read in progress ends at once instead of at its time-out.
  if (LibDeviceHID) LibDeviceHID->CancelTransfer();
  if (!HIDThread->WaitFinished(kHIDCloseWaitMs)) {
    LogError(LogId, "UsbDevice.HIDCloseThread: thread busy -> wait for its transfer to end");
  }
  Log(LogId, "UsbDevice.HIDCloseThread: HIDThread.Free");
  HIDThread.reset();  // joins; every transfer of the thread is bounded by its time-out
  // The cancel above would otherwise outlast the thread and stop later transfers on a device that
  // is still open.
  if (LibDeviceHID) LibDeviceHID->AllowTransfers();
}

// False with no error set means there is no device or the transfers were cancelled. Other failures
// leave their code in FResult.
bool TQZ_UsbDevice::HIDReadOneReport(uint32_t& BytesRead) {
  HIDReport.clear();
  BytesRead = 0;
  if (!LibDeviceHID) return false;
  int32_t n = 0;
  const bool ok = LibDeviceHID->Read(HIDReport, HIDInputReportLength, n);
  BytesRead = static_cast<uint32_t>(std::max(n, 0));
  if (ok) return true;
  if (LibDeviceHID->TransfersCancelled()) return false;  // the thread is being ended
  const int32_t code = LibDeviceHID->GetLastError();
  SetSystemError(code, "HIDReadOneReport: Read failed");
  LogError(LogId, "### " + FResult.ErrorText.Get() + " ###");
  LogError(LogId, "### BytesToRead=" + std::to_string(HIDInputReportLength) +
                      ", BytesRead=" + std::to_string(BytesRead) + " ###");
  if (UsbErrorMeansGone(code)) SetDeviceNotConnected();
  return false;
}

// True with BytesRead 0 is a read that worked but brought nothing; callers must check for it.
bool TQZ_UsbDevice::HIDReadAndDump(uint32_t& BytesRead) {
  if (!HIDReadOneReport(BytesRead)) return false;
  if (BytesRead == 0) return true;
  const std::string text = HIDReportDump(HIDReport.substr(0, BytesRead));
  if (!Identity().ContextTool) {
    if (text == HIDLastDump && Identity().LowLevelLog) {
      Log(LogId, "################### duplicated string #####################");
    }
    HIDLastDump = text;
  }
  return true;
}

// Reads one whole message, over several reports if needed. Block keeps its header bytes and is
// filled only when the result is true; an empty read counts as false.
bool TQZ_UsbDevice::HIDReadReport(std::string& Block) {
  Block.clear();
  uint32_t n = 0;
  if (!HIDReadAndDump(n)) return false;
  if (n == 0) {
    if (Identity().LowLevelLog) {
      Log(LogId, "###################   HIDReadReport: 0 Bytes read   #####################");
    }
    return false;
  }
  THIDBlockAssembly assembly(HIDReport.substr(0, n));
  const uint8_t L = assembly.LengthByte();
  if (assembly.Multi()) {
    Log(LogId, "####   HIDReadReport: read more than one report usb_len=" + std::to_string(L) +
                   "(0x" + IntToHexDigits(L, 2) + ")");
    while (!assembly.Complete()) {
      if (!HIDReadAndDump(n)) return false;
      if (n == 0) {
        // The rest of the message did not come: nothing of it is handed on.
        LogError(LogId,
                 "####   HIDReadReport: continuation report missing, usb_len=" + std::to_string(L));
        return false;
      }
      assembly.Append(HIDReport.substr(0, n));
    }
    Log(LogId, "#### counter cleared, data=" + StringToHex(assembly.Block()));
  }
  uint32_t write_ptr = 0;
  uint32_t read_ptr = 0;
  bool result = assembly.Pointers(write_ptr, read_ptr);
  if (result) {
    // The device's counter should have advanced by the length byte less 8 since the last message.
    // With L=20 and read_ptr=0x0105 the previous value should be 0x00F9; the mask handles the
    // wrap, so read_ptr=0x0004 gives 0xFFF8. A mismatch is only logged, and the block is still
    // delivered.
    const uint32_t expected = (read_ptr - (static_cast<uint32_t>(L) - 8)) & 0xFFFF;
    if (HIDCounter != 0xFFFF && expected != HIDCounter && Identity().LowLevelLog) {
      Log(LogId, "################### unexpected counter! old=" + IntToHexDigits(HIDCounter, 4) +
                     " neu=" + UIntToHexDigits(read_ptr, 8) + " #####################");
    }
    HIDCounter = static_cast<uint16_t>(read_ptr & 0xFFFF);
    Block = assembly.Block();
  } else {
    LogError(LogId, "################### unexpected byte count, expected=" + std::to_string(n) +
                        ", got=" + IntToHexDigits(HIDCounter, 4) +
                        " new=" + std::to_string(HIDReport.size()) + " #####################");
  }
  if (Identity().LowLevelLog) {
    Log(LogId, "####   HIDReadReport: Schreibzeiger/Lesezeiger: " + UIntToHexDigits(write_ptr, 8) +
                   " " + UIntToHexDigits(read_ptr, 8));
  }
  if (result && !Block.empty()) {
    const std::string payload = HIDBlockPayload(Block);
    SaveBinaryData(payload.data(), payload.size());
  }
  return result;
}

// Collects payloads until Count bytes are there or a read fails, so Data may come back shorter.
// With Count=10 and two payloads of 6 bytes, it takes 6 and then 4.
void TQZ_UsbDevice::HIDToolsRead(std::string& Data, uint8_t Count) {
  Data.clear();
  size_t count = Count;
  while (count > 0) {
    std::string block;
    if (!HIDReadReport(block)) break;
    const std::string payload = HIDBlockPayload(block);
    if (payload.size() > count) {
      Data += payload.substr(0, count);  // the rest of this payload is dropped
      break;
    }
    Data += payload;
    count -= payload.size();
  }
}

void TQZ_UsbDevice::HIDThreadRead(std::string& Data, uint8_t Count) {
  TQZ_BaseDevice::DeviceRead(Data, Count);
}

bool TQZ_UsbDevice::HIDWrite(const std::string& Cmd) {
  if (Identity().LowLevelLog) Log(LogId, "#### HIDWrite: " + CmdToText(Cmd) + " ###");
  HIDPending += static_cast<char>(Cmd.size() & 0xFF);
  HIDPending += Cmd;
  // At least 1, because with a length of 0 the loop below would erase nothing and never end.
  const size_t r = static_cast<size_t>(std::max(GetHIDReportLength(), 1));
  bool result = true;
  while (result && !HIDPending.empty()) {
    // The last report is filled up with zeros. With 64-byte reports, a 70-byte command and its
    // length byte make 71 bytes: one full report, then 7 bytes plus 57 zeros.
    if (HIDPending.size() < r) HIDPending.resize(r, '\0');
    if (!HIDWriteReport(HIDPending.substr(0, r))) {
      LogError(LogId, "#### HIDWrite failed: " + CmdToText(Cmd) + " ###");
      result = false;
    }
    HIDPending.erase(0, r);
  }
  // The rest of a command that failed part-way never goes out: the device
  // would take it for a command of its own.
  if (!result) HIDPending.clear();
  if (result) Log(LogId, "{" + CmdToText(HIDPending) + "}");
  return result;
}

bool TQZ_UsbDevice::HIDWriteReport(const std::string& Report) {
  if (!LibDeviceHID) {
    LogError(LogId, "HIDWriteReport: LibDeviceHID = nil");
    return false;
  }
  // One zero byte goes ahead of the report and counts in the written length: a 64-byte report must
  // give 65. A shorter write is a failure even when the call succeeded, and is then stored with
  // code 0.
  const std::string out = std::string(1, '\0') + Report;
  int32_t written = 0;
  const bool ok = LibDeviceHID->Write(reinterpret_cast<const uint8_t*>(out.data()),
                                      static_cast<int32_t>(out.size()), written);
  if (!ok || written != static_cast<int32_t>(out.size())) {
    SetSystemError(ok ? 0 : LibDeviceHID->GetLastError(),
                   "HIDWriteReport: Write(" + CmdToText(Report) + ")  failed");
    LogError(LogId, "### " + FResult.ErrorText.Get() + " ###");
    if (ok) {
      LogError(LogId, "BytesToWrite=" + std::to_string(out.size()) +
                          ", BytesWritten=" + std::to_string(written));
    }
    return false;
  }
  if (Identity().LowLevelLog) Log(LogId, "#### HIDWriteReport: --> " + CmdToText(Report));
  return true;
}

// True means the stream is over and FResult tells why; false means nothing happened or the
// recovery left the device connected.
bool TQZ_UsbDevice::HIDCheckThreadEnd() {
  if (!HIDThread) return false;
  // A body that ended by itself (an exception) has stopped reading as well.
  const bool ended = HIDThread->Finished() && !HIDThread->Terminated();
  if (!HIDThread->SuspendedItself() && !ended) return false;
  // Without recovery the causes are tested from the most specific to the most general; otherwise
  // an unplugged device or a refused command would be reported as a hardware fault.
  if (Identity().RecoverMode == 0 && LibDeviceHID &&
      UsbErrorMeansGone(LibDeviceHID->GetLastError())) {
    // Not silent but unplugged: no hardware fault.
    SetDeviceNotConnected();
    LogError(LogId, "TQZ_UsbDevice.HIDCheckThreadEnd: device gone -> no recover");
    return true;
  }
  if (const std::string refused = HIDThread->RefusedWrite();
      Identity().RecoverMode == 0 && !refused.empty()) {
    // The device did not take a command: a failed write, not a silence.
    FResult.LastResult = QZ_WriteError;
    FResult.ErrorText.Set("Writing to USB device failed: " + refused);
    LogError(LogId, "TQZ_UsbDevice.HIDCheckThreadEnd: " + FResult.ErrorText.Get());
    return true;
  }
  if (Identity().RecoverMode == 0) {
    FResult.LastResult = QZ_HardwareFault;
    FResult.ErrorText.Set(
        "UsbDevice does not send measurement data: Please check measurement hardware!");
    LogError(LogId, FResult.ErrorText.Get() + " -> no recover");
    return true;
  }
  // With any other RecoverMode the cause is not examined first; the recovery's result decides.
  RecoverFromUSBError();
  return FResult.LastResult == QZ_DeviceNotConnected;
}
