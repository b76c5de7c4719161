#include <gtest/gtest.h>

#include <iterator>

#include "qz_types.h"

TEST(ResultCodes, TextsOfValues) {
  EXPECT_EQ(ResultToStr(QZ_No_Err), "QZ_No_Err");
  EXPECT_EQ(ResultToStr(QZ_No_Err1), "QZ_No_Err");
  EXPECT_EQ(ResultToStr(QZ_Err_ConnectFailed), "QZ_Err_ConnectFailed");
  EXPECT_EQ(ResultToStr(QZ_Err_WatchErrorMsg), "QZ_Err_WatchErrorMsg");
  EXPECT_EQ(ResultToStr(static_cast<QZ_Result>(51)), "kein QZ_Result");
  EXPECT_EQ(ResultToStr(static_cast<QZ_Result>(255)), "kein QZ_Result");
}

// Logs and other tools read the names by number: every value keeps its text.
TEST(ResultCodes, EveryValueHasItsName) {
  const char* const names[] = {
      "QZ_No_Err",
      "QZ_No_Err",  // value 1 prints like 0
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
  static_assert(std::size(names) == 51);
  for (int v = 0; v < 256; ++v) {
    const std::string expected = v < 51 ? names[v] : "kein QZ_Result";
    EXPECT_EQ(ResultToStr(static_cast<QZ_Result>(v)), expected) << v;
  }
}

TEST(DeviceEnumerations, TextsOfValues) {
  EXPECT_EQ(SourceTypeToStr(QZ_CAN_Quelto), "QZ_CAN_Quelto");
  EXPECT_EQ(SourceTypeToStr(QZ_FPGANet), "QZ_FPGANet");
  EXPECT_EQ(SourceTypeToStr(QZ_PYR), "13");
  EXPECT_EQ(PeerTypeToStr(peerESP), "ESP");
  EXPECT_EQ(PeerTypeToStr(static_cast<TPeerType>(4)), "");
  EXPECT_EQ(FPGATypeToStr(ft_MicroSemi), "MicroSemi");
  EXPECT_EQ(StartStateToStr(ssWarmStart), "WarmStart");
  EXPECT_EQ(CmdResponseToStr(crt_phaseReset), "PhaseReset");
  EXPECT_EQ(CmdResponseToStr(static_cast<TCmdResponseType>(8)), "unknown 8");
}

TEST(Phase, TextOfCyclesAndFraction) {
  struct Case {
    int64_t cycles;
    double fraction;
    const char* text;
  } cases[] = {
      {12, 0.25, "12.25"},
      {7, 0.0, "7"},
      {3, 1.5, "4.5"},
      {-2, -1.0, "-3"},
      // Negative cycles with a positive fraction: the value, not the two texts joined.
      {-3, 0.25, "-2.75"},
      {-1, 0.5, "-0.5"},
      {-3, 0.0, "-3"},
      {2, -0.25, "1.75"},
      {0, 0.125, "0.125"},
      // Fractions whose own text has no "0." to cut: an exponent, or rounded up to 1.
      {7, 0.00001, "7.00001"},
      {7, 0.9999999999999999, "8"},
      {7, -0.0, "7"},
  };
  for (const auto& c : cases) {
    TQZ_Phase p{c.cycles, c.fraction};
    EXPECT_EQ(p.ToString(), c.text) << c.cycles << " " << c.fraction;
  }
  EXPECT_EQ(FloatToText(0.1 + 0.2), "0.3");
  EXPECT_EQ(FloatToText(1234567.5), "1234567.5");
}
