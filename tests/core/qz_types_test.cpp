#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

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
// The names come with their numbers, as one text: the check reads data of
// its own, so a name mistyped in the code's table cannot be copied into it.
TEST(ResultCodes, EveryValueHasItsName) {
  const std::string listed =
      "0 QZ_No_Err, 1 QZ_No_Err1, 2 QZ_No_Err_Recovered, 3 QZ_System_Err, 4 QZ_Err_BadFormat, "
      "5 QZ_Err_BadFormatIgnore, 6 QZ_Err_ReceiveBufferCleared, 7 QZ_Err_ReceiveBufferOverflow, "
      "8 QZ_Err_DataTransferInterrupted, 9 QZ_DLL_internalError, 10 QZ_CmdIgnored, "
      "11 QZ_WriteError, 12 QZ_DeviceNotConnected, 13 QZ_DeviceNotFound, 14 QZ_TooManyUser, "
      "15 QZ_HardwareFault, 16 QZ_Err_Exception, 17 QZ_Err_SourceNotFound, "
      "18 QZ_Err_DeviceResetted, 19 QZ_CAN_Err, 20 QZ_Err_EndOfFile, 21 QZ_FTDI_ConfigError, "
      "22 QZ_FTDI_LoadError, 23 QZ_FTDI_ReadError, 24 QZ_FTDI_VCPError, 25 QZ_Err_ServerDown, "
      "26 QZ_RpcCallFailed, 27 QZ_RpcCallDenied, 28 QZ_RpcResponseBadFormat, "
      "29 QZ_ServerNotConnected, 30 QZ_NetworkNotConnected, 31 QZ_SocketError, "
      "32 QZ_Err_CreateServerFailed, 33 QZ_Err_StartServerFailed, 34 QZ_Err_StopServerFailed, "
      "35 QZ_Err_ConnectFailed, 36 QZ_Err_RequestTimeout, 37 QZ_Err_RequestDenied, "
      "38 QZ_Err_RequestFailed, 39 QZ_Err_ReceiveServerFailed, 40 QZ_Err_RepeatRequest, "
      "41 QZ_Err_PingFailed, 42 QZ_Err_Reconnected, 43 QZ_Err_Disconnected, "
      "44 QZ_Err_AlreadyConnected, 45 QZ_PYR_BufferToSmall, 46 QZ_PYR_LibIdNotFound, "
      "47 QZ_PYR_LastError, 48 QZ_PYR_Error, 49 QZ_Err_NoWatch, 50 QZ_Err_WatchErrorMsg.";
  std::map<int, std::string> names;
  std::istringstream in(listed);
  int number = 0;
  std::string name;
  while (in >> number >> name) {
    name.pop_back();  // the "," or the final "."
    EXPECT_TRUE(names.emplace(number, name).second) << number;
  }
  ASSERT_EQ(names.size(), 51u);
  EXPECT_EQ(names.rbegin()->first, 50);
  names[1] = "QZ_No_Err";  // value 1 has no text of its own: it prints like 0
  for (int v = 0; v < 256; ++v) {
    const auto listed_name = names.find(v);
    const std::string expected =
        listed_name != names.end() ? listed_name->second : "kein QZ_Result";
    EXPECT_EQ(ResultToStr(static_cast<QZ_Result>(v)), expected) << v;
  }
  // The enumerators carry the numbers of their names.
  EXPECT_EQ(ResultToStr(QZ_No_Err_Recovered), names[2]);
  EXPECT_EQ(ResultToStr(QZ_Err_RequestTimeout), names[36]);
  EXPECT_EQ(ResultToStr(QZ_Err_Reconnected), names[42]);
  EXPECT_EQ(ResultToStr(QZ_PYR_Error), names[48]);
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
