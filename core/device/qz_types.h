// Result codes and the small enumerations that describe a device connection,
// each with the text that log lines use.
#pragma once

#include <cstdint>
#include <string>

enum QZ_Result : uint8_t {
  QZ_No_Err = 0,
  QZ_No_Err1 = 1,  // prints as "QZ_No_Err"; never stored as a device's last result
  QZ_No_Err_Recovered = 2,
  QZ_System_Err = 3,  // always comes with an OS error code and a text
  QZ_Err_BadFormat = 4,
  QZ_Err_BadFormatIgnore = 5,
  QZ_Err_ReceiveBufferCleared = 6,
  QZ_Err_ReceiveBufferOverflow = 7,
  QZ_Err_DataTransferInterrupted = 8,
  QZ_DLL_internalError = 9,  // also: operation not supported
  QZ_CmdIgnored = 10,
  QZ_WriteError = 11,
  QZ_DeviceNotConnected = 12,
  QZ_DeviceNotFound = 13,
  QZ_TooManyUser = 14,
  QZ_HardwareFault = 15,
  QZ_Err_Exception = 16,
  QZ_Err_SourceNotFound = 17,
  QZ_Err_DeviceResetted = 18,
  QZ_CAN_Err = 19,
  QZ_Err_EndOfFile = 20,
  QZ_FTDI_ConfigError = 21,
  QZ_FTDI_LoadError = 22,
  QZ_FTDI_ReadError = 23,
  QZ_FTDI_VCPError = 24,
  QZ_Err_ServerDown = 25,
  QZ_RpcCallFailed = 26,
  QZ_RpcCallDenied = 27,
  QZ_RpcResponseBadFormat = 28,
  QZ_ServerNotConnected = 29,
  QZ_NetworkNotConnected = 30,
  QZ_SocketError = 31,
  QZ_Err_CreateServerFailed = 32,
  QZ_Err_StartServerFailed = 33,
  QZ_Err_StopServerFailed = 34,
  // 35..44: outcomes of requests on the LAN command connection
  QZ_Err_ConnectFailed = 35,
  QZ_Err_RequestTimeout = 36,
  QZ_Err_RequestDenied = 37,
  QZ_Err_RequestFailed = 38,
  QZ_Err_ReceiveServerFailed = 39,
  QZ_Err_RepeatRequest = 40,
  QZ_Err_PingFailed = 41,
  QZ_Err_Reconnected = 42,
  QZ_Err_Disconnected = 43,
  QZ_Err_AlreadyConnected = 44,
  // 45..48: results of the PYR device library
  QZ_PYR_BufferToSmall = 45,
  QZ_PYR_LibIdNotFound = 46,
  QZ_PYR_LastError = 47,
  QZ_PYR_Error = 48,
  QZ_Err_NoWatch = 49,
  QZ_Err_WatchErrorMsg = 50,
};

enum TSourceType : uint8_t {
  QZ_Serial = 0,
  QZ_HID = 1,
  QZ_CDC = 2,
  QZ_Remote = 3,  // a LAN device
  QZ_BinFile = 4,
  QZ_TxtFile = 5,
  QZ_RawFile = 6,
  QZ_CAN_Quelto = 7,
  QZ_TCP_Device = 8,
  QZ_TCP_Archive = 9,
  QZ_Simul = 10,
  QZ_FPGAUSB = 11,
  QZ_FPGANet = 12,
  QZ_PYR = 13,  // has no text of its own: prints as "13"
};

enum TPeerType : uint8_t { peerUnknown = 0, peerColdfire = 1, peerESP = 2, peerPYR = 3 };

enum TFPGAType : uint8_t { ft_Unknown = 0, ft_Cleared = 1, ft_Altera = 2, ft_MicroSemi = 3 };

enum TDeviceStartState : uint8_t { ssUnknown = 0, ssColdStart = 1, ssWarmStart = 2 };

// The answer of the device that a sent command still waits for.
enum TCmdResponseType : uint8_t {
  crt_none = 0,
  crt_interval = 1,
  crt_mode = 2,
  crt_scrambler = 3,
  crt_channel = 4,
  crt_phaseReset = 5,
  crt_login = 6,
  crt_readNVS = 7,
};

std::string ResultToStr(QZ_Result value);
std::string SourceTypeToStr(TSourceType value);
std::string PeerTypeToStr(TPeerType value);
std::string FPGATypeToStr(TFPGAType value);
std::string StartStateToStr(TDeviceStartState value);
std::string CmdResponseToStr(TCmdResponseType value);

// Float text: the shortest form with up to 15 significant digits, "." as the
// decimal separator, independent of the locale.
std::string FloatToText(double value);

// The 16-byte value of one channel in a phase report.
struct TQZ_Phase {
  int64_t Cycles = 0;
  double Fraction = 0.0;

  double ToDouble() const { return static_cast<double>(Cycles) + Fraction; }
  std::string ToString() const;
};
static_assert(sizeof(TQZ_Phase) == 16);
