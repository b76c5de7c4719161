#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lan_device_sim.h"
#include "manual_clock.h"
#include "missing_disconnect_list.h"
#include "network_device.h"
#include "scripted_window.h"
#include "streams.h"
#include "uploader.h"
#include "uploader_test_log.h"
#include "wait_until.h"

namespace {

using TReply = TLanDeviceSim::TReply;

std::string Image(size_t size) {
  std::string image(size, '\0');
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return image;
}

// An image stream that asks for a cancel once `at` bytes were read from it,
// as a user who presses Cancel while the transfer runs.
class TCancelAtStream : public TMemoryStream {
 public:
  TCancelAtStream(TQZ_Uploader& Up, int64_t At) : up_(Up), at_(At) {}
  size_t Read(void* buffer, size_t count) override {
    const size_t n = TMemoryStream::Read(buffer, count);
    if (GetPosition() >= at_ && !done_) {
      done_ = true;
      up_.SetCancelUpdate();
    }
    return n;
  }

 private:
  TQZ_Uploader& up_;
  const int64_t at_;
  bool done_ = false;
};

TEST(ScrambledImageName, MarkerInTheFileNameOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/fw/W6_1.20_Blow.bin", true},
      {"W6_Blow.bin", true},
      {"/fw/_Blow.bin", false},  // at the name's first character
      {"_Blow", false},
      {"/fw/W6_1.20_blow.bin", false},  // case-sensitive
      {"/fw/Release_Blow/W6_1.20.bin", false},
      {"/fw/x_Blow/W6_Blow.bin", true},
      {"", false},
  };
  for (const auto& [name, scrambled] : cases)
    EXPECT_EQ(IsScrambledImageName(name), scrambled) << name;
}

class LanCodeTransferTest : public ::testing::Test {
 protected:
  // Each test has a device address of its own, so that tests may run side by side.
  static std::string TestIP() {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::map<std::string, int> hosts = {{"OneBlockTransferInPiecesOr1440Bytes", 155},
                                              {"FaultsOfTheTransfer", 156},
                                              {"APieceLostOnTheWayFailsTheTransfer", 157}};
    return "127.0.0." + std::to_string(hosts.at(name));
  }
  void SetUp() override {
    ASSERT_TRUE(sim_.Listening());
    up_ = std::make_unique<TQZ_Uploader>(log_.Id());
    up_->SetWindow(&window_);
    auto device = std::make_unique<TQZ_NetworkDevice>(log_.Id(), -1, nullptr, false, sim_.IP(), "");
    TLanTimeouts t;
    t.ConnectAnswerMs = 1500;  // one receive: long enough for a loaded machine
    t.AnswerMs = 1000;
    t.BlockAnswerMs = 1000;
    device->SetTimeouts(t);
    // The device takes a block only from its user: a "CONNECT" makes this
    // system one (its data connection is not needed here). The address it
    // learns is the one an open would give.
    ASSERT_TRUE(device->StartData()) << device->FResult.ErrorText.Get();
    up_->SetNetDevice(std::move(device));
  }
  void TearDown() override {
    up_.reset();
    MissingDisconnectList().Clear();
  }

  ScopedManualClock clock_;
  TUploaderTestLog log_;
  TScriptedWindow window_;
  TLanDeviceSim sim_{TestIP()};
  std::unique_ptr<TQZ_Uploader> up_;
};

TEST_F(LanCodeTransferTest, OneBlockTransferInPiecesOr1440Bytes) {
  struct Case {
    size_t size;
    bool blowed;
    std::string word;
  };
  for (const Case& c :
       std::vector<Case>{{1440 * 2 + 1, false, "BLK"}, {1440, true, "BLO"}, {1, false, "BLK"}}) {
    const size_t before = sim_.Requests().size();
    const std::string image = Image(c.size);
    TMemoryStream stream;
    stream.WriteBuffer(image.data(), image.size());
    TUp_ProcessorRun run;
    EXPECT_EQ(up_->TransmitESPCode(upp_LAN, stream, c.blowed, run), up_NoError);
    const auto requests = sim_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.Word, c.word);
    EXPECT_EQ(r.Len, c.size);
    EXPECT_EQ(r.Addr, 0u);
    EXPECT_EQ(r.BlockData, image);
    EXPECT_EQ(run.BytesSent, static_cast<int32_t>(c.size));
    const TUp_Progress row = up_->GetProgressRow(ProgressRow(upp_LAN, st_TransmitCode));
    EXPECT_EQ(row.State, ps_Done);
    EXPECT_EQ(row.Position, static_cast<int32_t>(c.size));
  }
  EXPECT_TRUE(window_.Messages().empty());
  const std::string log = log_.Text();
  EXPECT_NE(log.find("TQZ_Uploader.TransmitESPCode LAN file size=2881 blowed=False"),
            std::string::npos);
  EXPECT_NE(log.find("TQZ_Uploader.TransmitESPCode LAN code finished: 0x000B41 (2.81 KB)"),
            std::string::npos);
  // Each piece is handed over as one write of at most 1440 bytes.
  EXPECT_NE(log.find("BlockTransferContinue len=1 total=2880"), std::string::npos);
}

TEST_F(LanCodeTransferTest, FaultsOfTheTransfer) {
  struct Case {
    std::string label;
    size_t size;
    std::function<void()> fault;
    int64_t cancel_at;  // -1: no cancel
    TUp_Result result;
    std::string message;  // with kind
    TUp_MessageKind kind;
    int32_t sent;
  };
  const std::vector<Case> cases = {
      {"block refused", 3000, [&] { sim_.Script("BLK", {TReply::Answer("no")}); }, -1,
       up_WriteError, "Transmit LAN code failed at 0=(0x0): Request BLK", mk_Error, 0},
      {"too large", 1048577, [] {}, -1, up_WriteError,
       "Transmit LAN code failed at 0=(0x0): BLOCK too large (1.048.577)", mk_Error, 0},
      {"final answer refused", 3000, [&] { sim_.Script("END", {TReply::Answer("er")}); }, -1,
       up_WriteError, "Transmit LAN code failed: Blocktransfer denied: er", mk_Error, 3000},
      {"final answer missing", 3000, [&] { sim_.Script("END", {TReply::Silence()}); }, -1,
       up_WriteError, "Transmit LAN code failed: Blocktransfer timed out", mk_Error, 3000},
      // Seen at the stop as a closed connection or as an error of the read.
      {"connection reset instead of the final answer", 3000,
       [&] { sim_.Script("END", {TReply::Reset()}); }, -1, up_WriteError,
       "Transmit LAN code failed: ", mk_Error, 3000},
      {"cancel before the third piece", 5000, [] {}, 2880, up_Canceled, "LAN: Canceled by user",
       mk_Info, 2880},
  };
  // The row's state while the error box is up (it holds the worker).
  TUp_ProgressState shown_with_error = ps_None;
  window_.SetOnMessage([&](const TScriptedWindow::TMessage& m) {
    if (m.Kind == mk_Error) {
      shown_with_error = up_->GetProgressRow(ProgressRow(upp_LAN, st_TransmitCode)).State;
    }
  });
  for (const Case& c : cases) {
    c.fault();
    shown_with_error = ps_None;
    const size_t messages = window_.Messages().size();
    const std::string image = Image(c.size);
    TCancelAtStream stream(*up_, c.cancel_at < 0 ? INT64_MAX : c.cancel_at);
    stream.WriteBuffer(image.data(), image.size());
    TUp_ProcessorRun run;
    EXPECT_EQ(up_->TransmitESPCode(upp_LAN, stream, false, run), c.result) << c.label;
    const auto all = window_.Messages();
    ASSERT_EQ(all.size(), messages + 1) << c.label;
    EXPECT_EQ(all.back().Text.rfind(c.message, 0), 0u) << c.label << ": " << all.back().Text;
    EXPECT_EQ(all.back().Kind, c.kind) << c.label;
    const TUp_Progress row = up_->GetProgressRow(ProgressRow(upp_LAN, st_TransmitCode));
    EXPECT_EQ(row.State, ps_Failed) << c.label;
    if (c.kind == mk_Error) {
      EXPECT_EQ(shown_with_error, ps_Failed) << c.label;
    }
    EXPECT_EQ(row.Position, c.sent) << c.label;
    EXPECT_EQ(run.BytesSent, c.sent) << c.label;
  }
  window_.SetOnMessage(nullptr);
  // The cancelled transfer was abandoned: the device never gave its final answer.
  EXPECT_TRUE(WaitUntil([&] { return sim_.Requests().back().BlockData.size() == 2880u; }));
  EXPECT_FALSE(up_->GetCancel());
}

TEST_F(LanCodeTransferTest, APieceLostOnTheWayFailsTheTransfer) {
  sim_.DropBlockAfter(1440);
  const std::string image = Image(1440 * 40);
  TMemoryStream stream;
  stream.WriteBuffer(image.data(), image.size());
  TUp_ProcessorRun run;
  EXPECT_EQ(up_->TransmitESPCode(upp_LAN, stream, false, run), up_WriteError);
  const TUp_Progress row = up_->GetProgressRow(ProgressRow(upp_LAN, st_TransmitCode));
  EXPECT_EQ(row.State, ps_Failed);
  // The pieces after the loss may all be in the kernel's send buffer before
  // the device's reset arrives: the stop then fails, not a piece.
  EXPECT_LE(row.Position, 1440 * 40);
  const auto messages = window_.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().Text.rfind("Transmit LAN code failed: ", 0), 0u);
  EXPECT_EQ(messages.back().Kind, mk_Error);
}

}  // namespace
