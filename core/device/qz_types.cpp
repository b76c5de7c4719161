/*
 * Turns result codes, device enumerations and numbers into log text. The enumerations index name
 * tables by their numeric value, and each function has its own answer for a value past its table:
 * a fixed text, the number or an empty string. Phase values build on FloatToText but join cycles
 * and fraction as text where they can, which keeps digits that a single double in 15-digit form
 * would lose.
 */
#include "qz_types.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace {

// Position is the code's value, so a new QZ_Result needs its name at the same index and a larger
// size here. With too few names the array still compiles and the remaining entries are empty.
constexpr std::array<std::string_view, 51> kResultNames = {
    "QZ_No_Err",
    "QZ_No_Err",
    "QZ_No_Err_Recovered",
    "QZ_System_Err",
    "QZ_Err_BadFormat",
    "QZ_Err_BadFormatIgnore",
    "QZ_Err_ReceiveBufferCleared",
    "QZ_Err_ReceiveBufferOverflow",
    "QZ_Err_DataTransferInterrupted",
    "QZ_DLL_internalError",
    "QZ_CmdIgnored",
    "QZ_WriteError",
    "QZ_DeviceNotConnected",
    "QZ_DeviceNotFound",
    "QZ_TooManyUser",
    "QZ_HardwareFault",
    "QZ_Err_Exception",
    "QZ_Err_SourceNotFound",
    "QZ_Err_DeviceResetted",
    "QZ_CAN_Err",
    "QZ_Err_EndOfFile",
    "QZ_FTDI_ConfigError",
    "QZ_FTDI_LoadError",
    "QZ_FTDI_ReadError",
    "QZ_FTDI_VCPError",
    "QZ_Err_ServerDown",
    "QZ_RpcCallFailed",
    "QZ_RpcCallDenied",
    "QZ_RpcResponseBadFormat",
    "QZ_ServerNotConnected",
    "QZ_NetworkNotConnected",
    "QZ_SocketError",
    "QZ_Err_CreateServerFailed",
    "QZ_Err_StartServerFailed",
    "QZ_Err_StopServerFailed",
    "QZ_Err_ConnectFailed",
    "QZ_Err_RequestTimeout",
    "QZ_Err_RequestDenied",
    "QZ_Err_RequestFailed",
    "QZ_Err_ReceiveServerFailed",
    "QZ_Err_RepeatRequest",
    "QZ_Err_PingFailed",
    "QZ_Err_Reconnected",
    "QZ_Err_Disconnected",
    "QZ_Err_AlreadyConnected",
    "QZ_PYR_BufferToSmall",
    "QZ_PYR_LibIdNotFound",
    "QZ_PYR_LastError",
    "QZ_PYR_Error",
    "QZ_Err_NoWatch",
    "QZ_Err_WatchErrorMsg",
};

// Ends at QZ_FPGANet (12); SourceTypeToStr writes higher values as numbers.
constexpr std::array<std::string_view, 13> kSourceTypeNames = {
    "QZ_Serial",  "QZ_HID",     "QZ_CDC",        "QZ_Remote",     "QZ_BinFile",
    "QZ_TxtFile", "QZ_RawFile", "QZ_CAN_Quelto", "QZ_TCP_Device", "QZ_TCP_Archive",
    "QZ_Simul",   "QZ_FPGAUSB", "QZ_FPGANet",
};

template <size_t N>
std::string NameOrEmpty(const std::array<std::string_view, N>& names, unsigned value) {
  // With four names, value 3 gives the last one and 4 gives an empty string.
  return value < N ? std::string(names[value]) : std::string();
}

}  // namespace

std::string ResultToStr(QZ_Result value) {
  return value < kResultNames.size() ? std::string(kResultNames[value]) : "kein QZ_Result";
}

std::string SourceTypeToStr(TSourceType value) {
  return value < kSourceTypeNames.size() ? std::string(kSourceTypeNames[value])
                                         : std::to_string(static_cast<unsigned>(value));
}

std::string PeerTypeToStr(TPeerType value) {
  static constexpr std::array<std::string_view, 4> names = {"unknown", "Coldfire", "ESP", "PYR"};
  return NameOrEmpty(names, value);
}

std::string FPGATypeToStr(TFPGAType value) {
  static constexpr std::array<std::string_view, 4> names = {"unknown", "cleared", "Altera",
                                                            "MicroSemi"};
  return NameOrEmpty(names, value);
}

std::string StartStateToStr(TDeviceStartState value) {
  static constexpr std::array<std::string_view, 3> names = {"unknown", "ColdStart", "WarmStart"};
  return NameOrEmpty(names, value);
}

std::string CmdResponseToStr(TCmdResponseType value) {
  static constexpr std::array<std::string_view, 8> names = {
      "none", "interval", "mode", "scrambler", "channel", "PhaseReset", "Login", "readNVS"};
  // A value of 8 prints as "unknown 8".
  return value < names.size() ? std::string(names[value])
                              : "unknown " + std::to_string(static_cast<unsigned>(value));
}

std::string FloatToText(double value) {
  // Handled first because to_chars would write these in lower case; a NaN's sign is dropped.
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  // %.15g, but independent of the locale that the window toolkit may set.
  char buf[64];
  // Fifteen digits with sign, point and exponent fit well within 64 characters, so the error code
  // is not checked.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
  return std::string(buf, r.ptr);
}

std::string TQZ_Phase::ToString() const {
  // Cutting the first character is right only for a leading "0": 2 cycles with 1.5 would become
  // "2.5" instead of "3.5".
  if (Fraction >= 1.0 || Fraction <= -1.0) return FloatToText(ToDouble());
  if (Fraction < 0.0 || (Cycles < 0 && Fraction > 0.0)) {
    // The fraction's own text minus its leading "0" makes no number here
    // ("-0.25" would give "-.25" after the cycles, and -3 with 0.25 is -2.75,
    // not "-3.25"); write the whole value instead.
    return FloatToText(ToDouble());
  }
  // NaN passes both tests above, as its comparisons are false; "NAN" and the "-0" of a negative
  // zero then fail the check below and take the whole-value path.
  const std::string fraction = FloatToText(Fraction);  // "0.25", or "0" for zero
  // A tiny fraction is written with an exponent ("1e-05") and one next to 1
  // rounds to "1": cutting the first character would give a wrong number.
  if (fraction != "0" && fraction.compare(0, 2, "0.") != 0) return FloatToText(ToDouble());
  // 123456789012345 cycles with 0.25 give "123456789012345.25", where FloatToText of the sum would
  // drop the ".25". A fraction of "0" leaves nothing after the cut, so 7 prints as "7".
  return std::to_string(Cycles) + fraction.substr(1);
}
