// The two stream readers of the LAN device, fed directly with the bytes of
// one receive each: no socket, no thread.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cdc_block_builder.h"
#include "esp_report_builder.h"
#include "network_device.h"
#include "network_device_test_peer.h"
#include "text_frame.h"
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
    d.ServerExecute_CDC(d.PendingData().empty() ? wire.substr(cut) : [&] {
      std::string s = d.PendingData() + wire.substr(cut);
      TNetworkDeviceTestPeer::ClearPendingData(d);
      return s;
    }());
    EXPECT_EQ(All(), a + b) << cut;
    EXPECT_TRUE(d.PendingData().empty());
    TNetworkDeviceTestPeer::ClearLastBlockHex(d);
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
    EXPECT_TRUE(d.PendingData().size() < 32u + 64u);
  }
}

TEST_F(LanStream, AColdfireBlockSentTwiceIsDroppedAndFlagged) {
  const std::string block = Block(Frame(0x7004));
  d.ServerExecute_CDC(block);
  TNetworkDeviceTestPeer::Recovery(d).ErrorFlags = 0;
  d.ServerExecute_CDC(block);
  EXPECT_EQ(All(), Frame(0x7004));
  EXPECT_EQ(d.Recovery().ErrorFlags.load(), 1);
}

TEST_F(LanStream, AfterAReopenTheRepeatAddressDecides) {
  const std::string first = Block(Frame(0x7005));
  d.ServerExecute_CDC(first);
  All();
  // The same block again once: dropped.
  TNetworkDeviceTestPeer::Recovery(d).Reopened = true;
  d.ServerExecute_CDC(first);
  EXPECT_EQ(All(), "");
  EXPECT_FALSE(d.Recovery().Reopened.load());
  // The next one fits.
  TNetworkDeviceTestPeer::Recovery(d).Reopened = true;
  const std::string next = Block(Frame(0x7006));
  d.ServerExecute_CDC(next);
  EXPECT_EQ(All(), Frame(0x7006));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);
  // A gap: data were lost.
  ASSERT_TRUE(d.ReceiveBuffer->WriteAnsi("old"));
  TNetworkDeviceTestPeer::Recovery(d).Reopened = true;
  address += 100;
  d.ServerExecute_CDC(Block(Frame(0x7007)));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_Reconnected);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "Data lost! Data transfer restarted");
  EXPECT_TRUE(d.CheckBufferCleared());
}

TEST_F(LanStream, ColdfireToolsDataAndTheConnectedUsersAnswer) {
  const std::string users(16, '\x01');
  TNetworkDeviceTestPeer::SetReadConnectedUsers(d, true);
  d.ServerExecute_CDC(Block(users, 0x02));
  EXPECT_EQ(Tools(), users);
  EXPECT_EQ(All(), qz_test::EncodeTextFrame(qz_test::TextReport(0x7030, users)));
  EXPECT_FALSE(d.ReadConnectedUsers());
  // While data are ignored after a buffer command, only tools data pass;
  // the device's cleared buffer ends it.
  TNetworkDeviceTestPeer::SetIgnoreDataUntilStreamInterrupted(d, true);
  d.ServerExecute_CDC(Block(Frame(0x7008)));
  EXPECT_EQ(All(), "");
  d.ServerExecute_CDC(Block("", 0x01) + Block(Frame(0x7009)));
  EXPECT_FALSE(d.IgnoreDataUntilStreamInterrupted());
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
    std::string rest = d.PendingData() + wire.substr(cut);
    TNetworkDeviceTestPeer::ClearPendingData(d);
    d.ServerExecute_ESP(rest);
    EXPECT_EQ(All(), wire) << cut;
    EXPECT_TRUE(d.PendingData().empty());
  }
}

TEST_F(LanStream, TheEspHardwareFeatureAnswerReachesTheReaderOnlyWithOpt7019) {
  std::string features("\x78\x56\x34\x12", 4);
  const std::string answer = EspReportBuilder(0x78).Nvs('i', 5).LengthPrefixed(features).Build();
  for (bool opt : {false, true}) {
    d.SetUp().Opt7019 = opt;
    TNetworkDeviceTestPeer::SetHardFeaturePending(d, true);
    d.ServerExecute_ESP(answer);
    EXPECT_EQ(d.FReported.HardFeature32.load(), 0x12345678u);
    EXPECT_FALSE(d.HardFeaturePending());
    EXPECT_EQ(All(), opt ? answer : "") << opt;
  }
}

TEST_F(LanStream, TheEspConnectedUsersAnswerGoesToBothBuffers) {
  const std::string users(16, '\x02');
  TNetworkDeviceTestPeer::SetReadConnectedUsers(d, true);
  d.ServerExecute_ESP(EspReportBuilder(0x76).ValueBytes(users).Build());
  EXPECT_EQ(Tools(), users);
  TTransmitReport m;
  m.SetMessage7030(users);
  EXPECT_EQ(All(), m.ToBinString());
}

TEST_F(LanStream, AnEspMeasurementEndsTheAwaitedIntervalAnswer) {
  d.SetLastCommand(std::string(1, '\x23'));
  d.SetCmdResponse(crt_interval);
  d.FReported.FlagVersion = 1;
  d.ServerExecute_ESP(Measurement(6));  // rate index 3
  EXPECT_EQ(d.FSession.CmdResponse.load(), crt_none);
  EXPECT_EQ(d.FSession.LastValueCount.load(), 1);
}

}  // namespace

namespace {

// Each awaited answer of an ESP peer and the measurement that ends it.
TEST_F(LanStream, AnEspMeasurementEndsEachAwaitedAnswerByItsOwnRule) {
  struct Row {
    const char* name;
    TCmdResponseType awaited;
    uint8_t cmd;        // the first byte of the last command
    uint16_t before;    // VRXReportHeader before the report
    uint8_t type;       // mode (high nibble) and interval index (low nibble)
    uint8_t scrambler;  // of the report
    bool ends;
  };
  const std::vector<Row> rows = {
      {"interval matches", crt_interval, 0x23, 0xFFFF, 0x03, 0, true},
      {"interval differs", crt_interval, 0x23, 0xFFFF, 0x04, 0, false},
      {"mode matches", crt_mode, 0x42, 0xFFFF, 0x23, 0, true},
      {"mode differs", crt_mode, 0x42, 0xFFFF, 0x13, 0, false},
      {"scrambler 0 from none", crt_scrambler, 0x50, 0xFFFF, 0x03, 0, true},
      {"scrambler 1 from none", crt_scrambler, 0x5E, 0xFFFF, 0x03, 1, true},
      {"scrambler 2 from none", crt_scrambler, 0x5F, 0xFFFF, 0x03, 2, true},
      {"scrambler not yet", crt_scrambler, 0x5E, 0xFFFF, 0x03, 0, false},
      {"scrambler changed", crt_scrambler, 0x5E, 0x0300, 0x03, 1, true},
      {"same scrambler, as asked", crt_scrambler, 0x5E, 0x0310, 0x03, 1, true},
      {"same scrambler, not as asked", crt_scrambler, 0x5E, 0x0300, 0x03, 0, false},
      {"channel", crt_channel, 0x31, 0xFFFF, 0x03, 0, true},
      {"phase reset", crt_phaseReset, 0x0A, 0xFFFF, 0x03, 0, true},
  };
  d.FReported.FlagVersion = 0;
  uint32_t at = 0;
  for (const Row& row : rows) {
    d.SetLastCommand(std::string(1, static_cast<char>(row.cmd)));
    d.FReported.VRXReportHeader = row.before;
    d.SetCmdResponse(row.awaited);
    const std::string report =
        EspReportBuilder(row.type).Pointer(at += 6, row.scrambler).Pair(1, 0).Build();
    d.ServerExecute_ESP(report);
    EXPECT_EQ(All(), report) << row.name;
    EXPECT_EQ(d.FSession.CmdResponse.load(), row.ends ? crt_none : row.awaited) << row.name;
    EXPECT_EQ(d.FReported.VRXReportHeader.load(), row.type * 256 + row.scrambler * 16) << row.name;
  }
}

// Reports of the largest value count go through; one more is no header.
TEST_F(LanStream, AnEspReportOfTwentyFourValuesIsTakenAndOfTwentyFiveIsNot) {
  d.ServerExecute_ESP(Measurement(1));
  All();
  EspReportBuilder largest(0x03);
  largest.Pointer(12);
  for (int i = 0; i < 24; ++i) largest.Pair(static_cast<uint32_t>(i), 0);
  const std::string report = largest.Build();
  ASSERT_EQ(report.size(), 16u + 24 * 8);
  d.ServerExecute_ESP(report);
  EXPECT_EQ(All(), report);
  EXPECT_EQ(d.FSession.LastValueCount.load(), 24);
  EspReportBuilder too_many(0x03);
  too_many.Pointer(24);
  for (int i = 0; i < 25; ++i) too_many.Pair(static_cast<uint32_t>(i), 0);
  d.ServerExecute_ESP(too_many.Build() + Measurement(2));
  TTransmitReport lost;
  lost.SetMessage7F21("Read error on Network. Data lost!");
  EXPECT_EQ(All(), lost.ToBinString() + Measurement(2));
}

// One to three bytes after the last report are kept until the rest comes.
TEST_F(LanStream, OneToThreeTrailingEspBytesAreKept) {
  for (size_t n = 1; n <= 3; ++n) {
    const std::string next = Measurement(static_cast<uint32_t>(10 + n));
    d.ServerExecute_ESP(Measurement(static_cast<uint32_t>(n)) + next.substr(0, n));
    EXPECT_EQ(All(), Measurement(static_cast<uint32_t>(n))) << n;
    EXPECT_EQ(d.PendingData(), next.substr(0, n)) << n;
    std::string rest = d.PendingData() + next.substr(n);
    TNetworkDeviceTestPeer::ClearPendingData(d);
    d.ServerExecute_ESP(rest);
    EXPECT_EQ(All(), next) << n;
  }
}

// A full receive buffer is reset and the new data are written again, for
// each stream.
TEST_F(LanStream, AFullReceiveBufferKeepsTheNewDataAndSaysSo) {
  struct Row {
    const char* name;
    std::function<std::string()> send;  // feeds the reader, gives what must be kept
  };
  const std::vector<Row> rows = {
      {"Coldfire payload",
       [&] {
         d.ServerExecute_CDC(Block(Frame(0x7001)));
         return Frame(0x7001);
       }},
      {"ESP report",
       [&] {
         d.ServerExecute_ESP(Measurement(1));
         return Measurement(1);
       }},
  };
  for (const Row& row : rows) {
    d.ClearError();
    d.ReceiveBuffer->Reset();
    const uint32_t free_bytes = d.ReceiveBuffer->GetSize() - d.GetReceiveCount();
    ASSERT_TRUE(d.ReceiveBuffer->WriteAnsi(std::string(free_bytes - 4, 'x'))) << row.name;
    const std::string kept = row.send();
    EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_ReceiveBufferOverflow) << row.name;
    EXPECT_EQ(d.FResult.ErrorText.Get(), "NetworkDevice: Receive buffer overflow, buffer cleared");
    EXPECT_EQ(All(), kept) << row.name;
  }
}

// The channel selection of a Coldfire block header becomes a $7021 report
// in front of the block's payload.
TEST_F(LanStream, AColdfireChannelSelectionIsInsertedAsAReport) {
  d.ServerExecute_CDC(Block(Frame(0x7001)));
  All();
  d.ServerExecute_CDC(Block(Frame(0x7002), 0x04 | 5u << 8));
  std::string report;
  BuildReport7021(report, 5);
  EXPECT_EQ(All(), report + Frame(0x7002));
}

// After a reopen, a block whose repeat address starts the device's data anew
// tells of a restarted device.
TEST_F(LanStream, AfterAReopenARestartedDeviceIsNamed) {
  d.ServerExecute_CDC(Block(Frame(0x7005)));
  All();
  TNetworkDeviceTestPeer::Recovery(d).Reopened = true;
  const std::string payload = Frame(0x7006);
  CdcBlockFields f;
  f.read_ptr = static_cast<uint32_t>(payload.size());
  f.write_ptr = f.read_ptr;
  d.ServerExecute_CDC(CdcBlock(payload, f));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_Reconnected);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "Data lost! Device restarted");
}

// A report that spans the end of the device's transmit ring and holds the
// magic again is taken apart from that second magic on.
TEST_F(LanStream, AReportOverTheRingEndResynchronisesOnItsSecondMagic) {
  d.ServerExecute_ESP(Measurement(1));
  All();
  // A cut report at the ring's end: its header claims two values, the
  // device's next report follows half-way through the first one.
  const std::string cut =
      EspReportBuilder(0x03).Pointer(0x1FFFE).Pair(1, 0).Pair(2, 0).Build().substr(0, 20);
  const std::string next = EspReportBuilder(0x03).Pointer(0).Pair(3, 0).Pair(4, 0).Build();
  d.ServerExecute_ESP(cut + next);
  EXPECT_EQ(All(), next);
}

}  // namespace
