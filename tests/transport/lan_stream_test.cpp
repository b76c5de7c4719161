// The two stream readers of the LAN device, fed directly with the bytes of
// one receive each: no socket, no thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdc_block_builder.h"
#include "esp_report_builder.h"
#include "network_device.h"
#include "text_frame_builder.h"
#include "transmit_report.h"

namespace {

using qz_test::CdcBlock;
using qz_test::CdcBlockFields;
using qz_test::EspReportBuilder;

// A device that is never opened: the readers need no connection.
class LanStream : public ::testing::Test {
 protected:
  TQZ_NetworkDevice d{-1, -1, nullptr, false, "127.0.0.199", ""};
  std::string All() {
    std::string s;
    d.CheckBufferCleared();
    d.ReceiveBuffer->ReadAnsiString(s, d.GetReceiveCount());
    return s;
  }
  std::string Tools() {
    std::string s;
    d.ToolsReadAll(s);
    return s;
  }
  // Coldfire blocks with a running repeat address.
  uint32_t address = 0x4000;
  std::string Block(const std::string& payload, uint32_t flags = 0) {
    CdcBlockFields f;
    f.flags = flags;
    address += static_cast<uint32_t>(payload.size());
    f.read_ptr = address;
    f.write_ptr = address & 0x1FFFF;
    return CdcBlock(payload, f);
  }
  static std::string Frame(uint16_t id, const std::string& data = "ab") {
    return qz_test::EncodeTextFrame(qz_test::TextReport(id, data));
  }
};

TEST_F(LanStream, ColdfireBlocksCutAnywhereArriveWhole) {
  const std::string a = Frame(0x7001), b = Frame(0x7002);
  const std::string wire = Block(a) + Block(b);
  for (size_t cut = 1; cut < wire.size(); cut += 7) {
    d.ServerExecute_CDC(wire.substr(0, cut));
    d.ServerExecute_CDC(d.FPendingData.empty() ? wire.substr(cut) : [&] {
      std::string s = d.FPendingData + wire.substr(cut);
      d.FPendingData.clear();
      return s;
    }());
    EXPECT_EQ(All(), a + b) << cut;
    EXPECT_TRUE(d.FPendingData.empty());
    d.FLastBlockHex.clear();
  }
}

// Bad headers are dropped up to the next magic: a wrong magic, a Size that
// is no power of two, one beyond the bound, a payload outside the body.
TEST_F(LanStream, ColdfireBadHeadersAreSkippedToTheNextMagic) {
  const std::string good = Frame(0x7003);
  std::vector<std::string> bad;
  CdcBlockFields f;
  f.size = 48;
  bad.push_back(CdcBlock("xy", f));
  f.size = 1u << 24;
  bad.push_back(qz_test::CdcHeader(f, 2));
  f.size = 64;
  f.offset = 60;
  bad.push_back(CdcBlock("abcdefgh", f));
  f = {};
  f.magic = 0xBFBFBF00;
  bad.push_back(CdcBlock("zz", f));
  for (const std::string& junk : bad) {
    d.ServerExecute_CDC(junk + Block(good));
    EXPECT_EQ(All(), good) << qz_test::BigEndianWord(junk.size());
    EXPECT_TRUE(d.FPendingData.size() < 32u + 64u);
  }
}

TEST_F(LanStream, AColdfireBlockSentTwiceIsDroppedAndFlagged) {
  const std::string block = Block(Frame(0x7004));
  d.ServerExecute_CDC(block);
  d.FErrorFlags = 0;
  d.ServerExecute_CDC(block);
  EXPECT_EQ(All(), Frame(0x7004));
  EXPECT_EQ(d.FErrorFlags.load(), 1);
}

TEST_F(LanStream, AfterAReopenTheRepeatAddressDecides) {
  const std::string first = Block(Frame(0x7005));
  d.ServerExecute_CDC(first);
  All();
  // The same block again once: dropped.
  d.FReopened = true;
  d.ServerExecute_CDC(first);
  EXPECT_EQ(All(), "");
  EXPECT_FALSE(d.FReopened.load());
  // The next one fits.
  d.FReopened = true;
  const std::string next = Block(Frame(0x7006));
  d.ServerExecute_CDC(next);
  EXPECT_EQ(All(), Frame(0x7006));
  EXPECT_EQ(d.LastResult.load(), QZ_No_Err);
  // A gap: data were lost.
  ASSERT_TRUE(d.ReceiveBuffer->WriteAnsi("old"));
  d.FReopened = true;
  address += 100;
  d.ServerExecute_CDC(Block(Frame(0x7007)));
  EXPECT_EQ(d.LastResult.load(), QZ_Err_Reconnected);
  EXPECT_EQ(d.ErrorText.Get(), "Data lost! Data transfer restarted");
  EXPECT_TRUE(d.CheckBufferCleared());
}

TEST_F(LanStream, ColdfireToolsDataAndTheConnectedUsersAnswer) {
  const std::string users(16, '\x01');
  d.ReadConnectedUsers = true;
  d.ServerExecute_CDC(Block(users, 0x02));
  EXPECT_EQ(Tools(), users);
  EXPECT_EQ(All(), qz_test::EncodeTextFrame(qz_test::TextReport(0x7030, users)));
  EXPECT_FALSE(d.ReadConnectedUsers.load());
  // While data are ignored after a buffer command, only tools data pass;
  // the device's cleared buffer ends it.
  d.IgnoreDataUntilStreamInterrupted = true;
  d.ServerExecute_CDC(Block(Frame(0x7008)));
  EXPECT_EQ(All(), "");
  d.ServerExecute_CDC(Block("", 0x01) + Block(Frame(0x7009)));
  EXPECT_FALSE(d.IgnoreDataUntilStreamInterrupted.load());
  EXPECT_EQ(All(), Frame(0x7009));
}

std::string Measurement(uint32_t i) {
  return EspReportBuilder(0x03).Pointer(i * 6).Pair(i, 0).Build();
}

TEST_F(LanStream, EspStrayBytesCostAMessageOnlyAfterTheFirstReport) {
  d.ServerExecute_ESP("abc" + Measurement(1));
  EXPECT_EQ(All(), Measurement(1));
  d.ServerExecute_ESP("abc" + Measurement(2));
  TTransmitReport lost;
  lost.SetMessage7F21("Read error on Network. Data lost!");
  EXPECT_EQ(All(), lost.ToBinString() + Measurement(2));
  // A value count above 24 is no header: resynchronised as well.
  d.ServerExecute_ESP(EspReportBuilder(0x03).Count(200).Build() + Measurement(3));
  EXPECT_EQ(All(), lost.ToBinString() + Measurement(3));
}

TEST_F(LanStream, AnEspReportCutAnywhereIsKeptUntilItIsWhole) {
  const std::string wire = Measurement(4) + Measurement(5);
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    d.ServerExecute_ESP(wire.substr(0, cut));
    std::string rest = d.FPendingData + wire.substr(cut);
    d.FPendingData.clear();
    d.ServerExecute_ESP(rest);
    EXPECT_EQ(All(), wire) << cut;
    EXPECT_TRUE(d.FPendingData.empty());
  }
}

TEST_F(LanStream, TheEspHardwareFeatureAnswerReachesTheReaderOnlyWithOpt7019) {
  std::string features("\x78\x56\x34\x12", 4);
  const std::string answer = EspReportBuilder(0x78).Nvs('i', 5).LengthPrefixed(features).Build();
  for (bool opt : {false, true}) {
    d.Opt7019 = opt;
    d.FHardFeaturePending = true;
    d.ServerExecute_ESP(answer);
    EXPECT_EQ(d.HardFeature32.load(), 0x12345678u);
    EXPECT_FALSE(d.FHardFeaturePending.load());
    EXPECT_EQ(All(), opt ? answer : "") << opt;
  }
}

TEST_F(LanStream, TheEspConnectedUsersAnswerGoesToBothBuffers) {
  const std::string users(16, '\x02');
  d.ReadConnectedUsers = true;
  d.ServerExecute_ESP(EspReportBuilder(0x76).ValueBytes(users).Build());
  EXPECT_EQ(Tools(), users);
  TTransmitReport m;
  m.SetMessage7030(users);
  EXPECT_EQ(All(), m.ToBinString());
}

TEST_F(LanStream, AnEspMeasurementEndsTheAwaitedIntervalAnswer) {
  d.SetLastCommand(std::string(1, '\x23'));
  d.SetCmdResponse(crt_interval);
  d.FlagVersion = 1;
  d.ServerExecute_ESP(Measurement(6));  // rate index 3
  EXPECT_EQ(d.CmdResponse.load(), crt_none);
  EXPECT_EQ(d.LastValueCount.load(), 1);
}

}  // namespace
