// The vocabulary that the uploader engine and the window share: result codes,
// processor type, progress rows, version and device records, message kinds,
// and the plain routines over them. Records are plain values without locks;
// who writes which one from which thread is stated in uploader.h.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "flash_variables.h"

// Uploader result code: negative failures, 0 success, positive states.
using TUp_Result = int32_t;

constexpr TUp_Result up_OsNotSupported = -22;
constexpr TUp_Result up_FpgaReadActionError = -21;
constexpr TUp_Result up_HardwareFault = -20;
constexpr TUp_Result up_ReferenceClockError = -19;
constexpr TUp_Result up_RePowerNeeded = -18;
constexpr TUp_Result up_TooManyUser = -17;
constexpr TUp_Result up_NoReset = -16;
constexpr TUp_Result up_NotFirmwareFile = -15;
constexpr TUp_Result up_NotBootloaderFile = -14;
constexpr TUp_Result up_NetworkNotSupported = -13;
constexpr TUp_Result up_CommandDenied = -12;
constexpr TUp_Result up_NoConnection = -11;
constexpr TUp_Result up_Timeout = -10;
constexpr TUp_Result up_DeviceMissing = -9;
constexpr TUp_Result up_InvalidParameter = -8;
constexpr TUp_Result up_DownloadFailed = -7;
constexpr TUp_Result up_ProgrammingFailed = -6;
constexpr TUp_Result up_ReadError = -5;
constexpr TUp_Result up_SRecordFormatError = -4;
constexpr TUp_Result up_WriteError = -3;
constexpr TUp_Result up_OpenError = -2;
constexpr TUp_Result up_FileNotFound = -1;
constexpr TUp_Result up_NoError = 0;
constexpr TUp_Result up_Canceled = 1;
constexpr TUp_Result up_FlashUnchanged = 2;
constexpr TUp_Result up_ThreadRunning = 3;

std::string UpResultToStr(TUp_Result Code);

enum TUp_ProcessorType : uint8_t { upp_USB = 0, upp_LAN = 1 };
constexpr int kProcessorCount = 2;

std::string ProcessorTypeToStr(TUp_ProcessorType upp);

// A file name without its directory: what the markers of a file's kind and
// the messages look at.
std::string FileBaseName(const std::string& FileName);

enum TUp_ProgressState : uint8_t {
  ps_None = 0,
  ps_Running = 1,
  ps_Done = 2,
  ps_Failed = 3,
  ps_Detached = 4,
  ps_Attached = 5,
};

std::string ProgressStateToStr(TUp_ProgressState State);

struct TUp_Progress {
  TUp_ProgressState State = ps_None;
  int32_t Position = 0;
  int32_t Max = 0;  // 0: the step has no amount
};

enum TUp_Step : uint8_t {
  st_ReadVersion = 0,
  st_ReadConfig = 1,
  st_ReadIDs = 2,
  st_WriteConfig = 3,
  st_TransmitCode = 4,
  st_Program = 5,
  st_Reset = 6,
};

constexpr int kStepsPerProcessor = 7;
constexpr int kProgressRows = 2 * kStepsPerProcessor;
// The fourteen rows, then the saved st_ReadConfig rows of USB and LAN.
constexpr int kProgressRecords = kProgressRows + 2;
constexpr int kSavedUsbConfigRow = kProgressRows;
constexpr int kSavedLanConfigRow = kProgressRows + 1;

using TUp_ProgressRows = std::array<TUp_Progress, kProgressRows>;
using TUp_ProgressArray = std::array<TUp_Progress, kProgressRecords>;

constexpr int ProgressRow(TUp_ProcessorType upp, TUp_Step step) {
  return step + kStepsPerProcessor * upp;
}

void ClearProgress(TUp_Progress& P);
void StartProgress(TUp_Progress& P, int32_t Max);
void AdvanceProgress(TUp_Progress& P, int32_t N);
void FinishProgress(TUp_Progress& P);
void FailProgress(TUp_Progress& P);
int32_t GetProgressPercent(const TUp_Progress& P);
bool ProgressEqual(const TUp_Progress& A, const TUp_Progress& B);
// The fourteen rows pairwise; the saved records are not compared.
bool ProgressArraysEqual(const TUp_ProgressRows& A, const TUp_ProgressRows& B);

struct TUp_VersionInfo {
  int32_t Major = -1;
  int32_t Minor = -1;
  std::string Date;
  std::string FwString;  // names the board; "W5" on the W5 LAN board
  std::string Fpga;
  int32_t HardFeature = 0;
  std::string HardFeatureString;  // "HRB" on devices of the HRB variant
  std::string IP;                 // "-" when the processor reports none
  int32_t SerialNumber = -1;
  std::string VersionText;  // the version report's text from its 11th character on
};

void ClearVersionInfo(TUp_VersionInfo& V);
// Major * 100 + Minor; -1 only for the unset pair -1/-1.
int32_t GetVersionNumber(const TUp_VersionInfo& V);
bool VersionIsW5(const TUp_VersionInfo& V);
bool VersionIsHRB(const TUp_VersionInfo& V);

struct TUp_DeviceInfo {
  TQZ_FlashVariables Flash;
  TQZ_FlashVariables PartnerFlash;
  std::string PartnerName;
  std::string InvalidPartnerIP;
  int32_t UserCount = -1;
  std::string UsersText;
  int32_t PartnerUserCount = -1;
  std::string PartnerUsersText;
  std::string PartnerDateString;
  std::string PartnerVersionString;
  TUp_VersionInfo Version;
};

void ClearDeviceInfo(TUp_DeviceInfo& D);
void ClearDeviceFlash(TUp_DeviceInfo& D);
void ClearDeviceUsers(TUp_DeviceInfo& D);
void ClearDeviceVersion(TUp_DeviceInfo& D);
int32_t GetDeviceVersionNumber(const TUp_DeviceInfo& D);
int32_t GetDeviceSerialNumber(const TUp_DeviceInfo& D);
bool DeviceIsW5(const TUp_DeviceInfo& D);
bool DeviceIsHRB(const TUp_DeviceInfo& D);
bool DeviceVersionMissing(const TUp_DeviceInfo& D);

enum TUp_MessageKind : uint8_t {
  mk_Info = 0,
  mk_Hint = 1,
  mk_Courier = 2,
  mk_Error = 3,
  mk_Warning = 4,
  mk_ErrorLog = 5,
  mk_Note = 6,
  mk_UsbStatus = 7,
  mk_LanStatus = 8,
  mk_Fpga = 9,
};

// Window placement texts for log lines: left, top, width, height joined by ",".
std::string ControlBoundsToStr(int32_t Left, int32_t Top, int32_t Width, int32_t Height);
struct TUp_Rect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
};
std::string RectToStr(const TUp_Rect& Rect);
