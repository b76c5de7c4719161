/*
 * Turns result codes, states and placements into text, and keeps the progress, version and device
 * records. A progress record is started with its amount, advanced in steps and then finished or
 * failed; its percentage is computed on request. The device routines mostly pass their work on to
 * the version routines, and the full device reset is built from smaller resets that can also be
 * used alone.
 */
#include "uploader_records.h"

#include <algorithm>

// A result is a plain integer, so values without a name can arrive; 7 becomes "Unknown: 7", which
// keeps the number for the log.
std::string UpResultToStr(TUp_Result Code) {
  switch (Code) {
    case up_OsNotSupported:
      return "Operating system not supported";
    case up_FpgaReadActionError:
      return "FPGA read action error";
    case up_HardwareFault:
      return "Hardware fault";
    case up_ReferenceClockError:
      return "Reference clock error";
    case up_RePowerNeeded:
      return "Re-Power needed";
    case up_TooManyUser:
      return "Too many user";
    case up_NoReset:
      return "No reset, please reset Q+Z device manually";
    case up_NotFirmwareFile:
      return "Not a firmware file";
    case up_NotBootloaderFile:
      return "Not a bootloader file";
    case up_NetworkNotSupported:
      return "Access via network not supported, Firmwareversion >=19 needed";
    case up_CommandDenied:
      return "Command denied";
    case up_NoConnection:
      return "No connection";
    case up_Timeout:
      return "Timeout";
    case up_DeviceMissing:
      return "Q+Z device missing";
    case up_InvalidParameter:
      return "Invalid parameter";
    case up_DownloadFailed:
      return "Download failed";
    case up_ProgrammingFailed:
      return "Programming failed";
    case up_ReadError:
      return "Read error";
    case up_SRecordFormatError:
      return "Format error in S-Record";
    case up_WriteError:
      return "Write error";
    case up_OpenError:
      return "Open error";
    case up_FileNotFound:
      return "File not found";
    case up_NoError:
      return "No error";
    case up_Canceled:
      return "Canceled by user";
    case up_FlashUnchanged:
      return "Flash unchanged";
    case up_ThreadRunning:
      return "Thread running";
    default:
      return "Unknown: " + std::to_string(Code);
  }
}

// Only '/' separates directories: "fw/a.bin" gives "a.bin", and a name ending in '/' gives an
// empty text.
std::string FileBaseName(const std::string& FileName) {
  const size_t slash = FileName.find_last_of('/');
  return slash == std::string::npos ? FileName : FileName.substr(slash + 1);
}

std::string ProcessorTypeToStr(TUp_ProcessorType upp) {
  return upp == upp_USB ? "USB" : "LAN";
}

std::string ProgressStateToStr(TUp_ProgressState State) {
  switch (State) {
    case ps_None:
      return "None";
    case ps_Running:
      return "Running";
    case ps_Done:
      return "Done";
    case ps_Failed:
      return "Failed";
    case ps_Detached:
      return "Detached";
    case ps_Attached:
      return "Attached";
  }
  // Reached only by a value outside the enumeration, as every named state returns above.
  return "Unknown: " + std::to_string(static_cast<int>(State));
}

void ClearProgress(TUp_Progress& P) {
  P = TUp_Progress();
}

void StartProgress(TUp_Progress& P, int32_t Max) {
  P.State = ps_Running;
  P.Position = 0;
  P.Max = Max;
}

// State is left alone, and only the upper end is limited: at 90 of 100 a step of 25 stops at 100,
// while a negative step moves back without a lower limit. With Max 0 a positive step leaves
// Position at 0.
void AdvanceProgress(TUp_Progress& P, int32_t N) {
  // Summed in 64 bits so that a large step cannot overflow before the clamp.
  const int64_t position = static_cast<int64_t>(P.Position) + N;
  P.Position = static_cast<int32_t>(std::min<int64_t>(position, P.Max));
}

// Moving Position to Max makes a step with an amount show 100 percent even if its last advances
// were missed. A step with Max 0 still shows 0, so its end is visible only in State.
void FinishProgress(TUp_Progress& P) {
  P.State = ps_Done;
  P.Position = P.Max;
}

// Position and Max stay, so the row still shows how far the step came.
void FailProgress(TUp_Progress& P) {
  P.State = ps_Failed;
}

int32_t GetProgressPercent(const TUp_Progress& P) {
  // A step without an amount would otherwise divide by zero.
  if (P.Max == 0) return 0;
  // The product is formed in 64 bits, because a Position above about 21 million times 100 no
  // longer fits in 32. The fraction is cut off: 2 of 3 gives 66.
  return static_cast<int32_t>(static_cast<int64_t>(P.Position) * 100 / P.Max);
}

bool ProgressEqual(const TUp_Progress& A, const TUp_Progress& B) {
  return A.State == B.State && A.Position == B.Position && A.Max == B.Max;
}

bool ProgressArraysEqual(const TUp_ProgressRows& A, const TUp_ProgressRows& B) {
  for (int i = 0; i < kProgressRows; ++i)
    if (!ProgressEqual(A[i], B[i])) return false;
  return true;
}

void ClearVersionInfo(TUp_VersionInfo& V) {
  V = TUp_VersionInfo();
}

// Version 1.14 becomes 114, the scale that kFlashExtendedItemsVersion uses. Without the first test
// the unset pair would give -101.
int32_t GetVersionNumber(const TUp_VersionInfo& V) {
  if (V.Major == -1 && V.Minor == -1) return -1;
  return V.Major * 100 + V.Minor;
}

// The marker may stand anywhere in the text, but upper and lower case must match.
bool VersionIsW5(const TUp_VersionInfo& V) {
  return V.FwString.find("W5") != std::string::npos;
}

bool VersionIsHRB(const TUp_VersionInfo& V) {
  return V.HardFeatureString.find("HRB") != std::string::npos;
}

// The three group resets cover all but the last two fields. A field added to the record has to go
// into one of the groups or be cleared here.
void ClearDeviceInfo(TUp_DeviceInfo& D) {
  ClearDeviceFlash(D);
  ClearDeviceUsers(D);
  ClearDeviceVersion(D);
  D.PartnerName.clear();
  D.InvalidPartnerIP.clear();
}

// Both records lose Valid, so FlashVariablesDiffer reports no difference until both have been read
// again.
void ClearDeviceFlash(TUp_DeviceInfo& D) {
  ClearFlashVariables(D.Flash);
  ClearFlashVariables(D.PartnerFlash);
}

// The partner's date and version texts are reset here, not in ClearDeviceVersion, which touches
// only the device's own version.
void ClearDeviceUsers(TUp_DeviceInfo& D) {
  D.UserCount = -1;
  D.PartnerUserCount = -1;
  D.UsersText.clear();
  D.PartnerUsersText.clear();
  D.PartnerDateString.clear();
  D.PartnerVersionString.clear();
}

void ClearDeviceVersion(TUp_DeviceInfo& D) {
  ClearVersionInfo(D.Version);
}

int32_t GetDeviceVersionNumber(const TUp_DeviceInfo& D) {
  return GetVersionNumber(D.Version);
}

// Taken from the version record, not from Flash.SerialNumber; -1 after a reset.
int32_t GetDeviceSerialNumber(const TUp_DeviceInfo& D) {
  return D.Version.SerialNumber;
}

bool DeviceIsW5(const TUp_DeviceInfo& D) {
  return VersionIsW5(D.Version);
}

bool DeviceIsHRB(const TUp_DeviceInfo& D) {
  return VersionIsHRB(D.Version);
}

// Only the text decides; Major and Minor are not consulted.
bool DeviceVersionMissing(const TUp_DeviceInfo& D) {
  return D.Version.VersionText.empty();
}

std::string ControlBoundsToStr(int32_t Left, int32_t Top, int32_t Width, int32_t Height) {
  return std::to_string(Left) + "," + std::to_string(Top) + "," + std::to_string(Width) + "," +
         std::to_string(Height);
}

// Edges become sizes: left 10, top 20, right 110, bottom 70 gives "10,20,100,50".
std::string RectToStr(const TUp_Rect& Rect) {
  return ControlBoundsToStr(Rect.Left, Rect.Top, Rect.Right - Rect.Left, Rect.Bottom - Rect.Top);
}
