#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "esp_report_builder.h"
#include "lan_test_fixture.h"
#include "network_device_test_peer.h"
#include "raw_socket.h"
#include "wait_until.h"

namespace {

using Reply = TLanDeviceSim::TReply;
using namespace std::chrono_literals;

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::string IPBytes(const std::string& ip) {
  std::string s;
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = ip.find('.', start);
    s.push_back(static_cast<char>(std::stoi(ip.substr(start, dot - start))));
    start = dot + 1;
  }
  return s;
}

// The 7-byte server address field as the device reads it.
std::string AddressField(const std::string& ip, uint16_t port) {
  return IPBytes(ip) + ":" + Bytes({port >> 8, port & 0xFF});
}

using LanDevice = LanDeviceTest;

TEST_F(LanDevice, EachRequestGoesOutByteForByte) {
  Start(1);
  TQZ_NetworkDevice& d = *device_;
  d.SetUp().UserID = 255;
  d.ServerIP("");   // learnt by the first request
  OwnServerPort();  // below the ephemeral range: its data server listens on it
  const uint16_t port = d.ServerPort();
  sim_->SeatOtherUser(1, TLanDeviceSim::kUsbUser);  // this system gets slot 2
  clock_.Advance(5000);
  Register();
  EXPECT_EQ(d.LastReceiveTime(), clock_.Ticks());
  const std::string server_ip = sim_->Requests().at(0).ServerIP;
  EXPECT_EQ(sim_->SlotOf(server_ip, port), 2);
  EXPECT_EQ(d.FSession.CFUserID.load(), 2);  // as the greeting told
  ASSERT_TRUE(d.TestDataConnected());
  ASSERT_TRUE(d.SendServerCmd(Bytes({0x01})));
  ASSERT_TRUE(d.BlockTransferStart(0x00010203, 0x0A0B0C0D, true));
  d.BlockTransferCanceled();
  ASSERT_TRUE(d.StopData());
  ASSERT_TRUE(sim_->WaitForRequests(6));
  const std::string addr = AddressField(server_ip, port);
  const std::vector<std::string> expected = {
      "CONNECT " + addr + "\r\n",
      // The ESP device's greeting has the feature query sent.
      "CMD.... " + addr + " " + Bytes({0x04}) + kFeatureQuery,
      "TRYBABY1" + addr + "\r\n",
      "CMD.... " + addr + " " + Bytes({0x01, 0x01}),
      "BLO.... " + addr + " " + Bytes({3, 2, 1, 0, 0x0D, 0x0C, 0x0B, 0x0A}),
      "DISCONN1" + addr + "\r\n",
  };
  const auto requests = sim_->Requests();
  ASSERT_EQ(requests.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(requests[i].Raw, expected[i]) << i;
  EXPECT_EQ(requests[0].Raw.size(), 17u);
  EXPECT_EQ(requests[3].Raw.size(), 18u);
  EXPECT_EQ(requests[4].Raw.size(), 24u);
  EXPECT_EQ(server_ip, "127.0.0.1");     // the local address of the command connection
  EXPECT_FALSE(sim_->Slots()[1].Taken);  // "DISCONN" freed the slot
  // As a close does, the next "CONNECT" waits until the data connection has gone.
  ASSERT_TRUE(WaitUntil([&] { return d.DataConnection() == nullptr; }));
  // "CONNECT" asks for the kept user id first, else the requested one.
  d.SetUp().UserID = 3;
  ASSERT_TRUE(d.StartData());
  EXPECT_EQ(sim_->SlotOf(server_ip, port), 3);
  TNetworkDeviceTestPeer::Recovery(d).KeptUserID = 1;
  EXPECT_FALSE(d.StartData());  // a user already: "sv"
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_AlreadyConnected);
  ASSERT_TRUE(sim_->WaitForRequests(8));
  EXPECT_EQ(sim_->Requests()[6].UserField, '2');
  EXPECT_EQ(sim_->Requests()[7].UserField, '0');
}

// Before any request has learnt this computer's address, a request carries
// no server address at all; a device waits in vain for the rest of it. The
// test request learns the address from its own connection.
TEST_F(LanDevice, ARequestBeforeTheServerAddressIsKnownGoesOutWithoutIt) {
  Start(28);
  TQZ_NetworkDevice& d = *device_;
  OwnServerPort();
  EXPECT_EQ(d.ServerAddr(), "");
  EXPECT_FALSE(d.SendServerCmd(Bytes({0x01})));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_RequestTimeout);
  ASSERT_TRUE(sim_->WaitForRequests(1));
  EXPECT_EQ(sim_->Requests()[0].Raw, "CMD....  " + Bytes({0x01, 0x01}));
  EXPECT_EQ(sim_->Requests()[0].ServerIP, "");
  d.TestDataConnected();  // "nc": no user yet, but the address is learnt
  ASSERT_TRUE(sim_->WaitForRequests(2));
  EXPECT_EQ(sim_->Requests()[1].ServerIP, "127.0.0.1");
  EXPECT_EQ(d.GetServerAddress(), "127.0.0.1:" + std::to_string(d.ServerPort()));
}

// The result of each answer, per request.
TEST_F(LanDevice, EachAnswerGivesTheResultCodeOfItsRequest) {
  Start(2);
  TQZ_NetworkDevice& d = *device_;
  struct Row {
    const char* name;
    Reply reply;
    int connect, disconn, trybaby, cmd;  // -1: success
  };
  const std::vector<Row> rows = {
      {"ok", Reply::Answer("ok"), -1, -1, -1, -1},
      {"no answer", Reply::Silence(), 36, 36, 36, 36},
      {"sv", Reply::Answer("sv"), 44, 37, 37, 37},
      {"ta", Reply::Answer("ta"), 40, 37, 37, 37},
      {"fe+", Reply::Answer("fe42"), 40, 40, 40, 40},
      {"bu", Reply::Answer("bu"), 37, 37, 37, 40},
      {"ab", Reply::Answer("ab"), 14, 37, 37, 37},
      {"other", Reply::Answer("xy"), 37, 37, 37, 37},
      {"closed", Reply::Drop(), 38, 38, 38, 38},
      // The answer to "CONNECT" is what one receive brings up to CR LF.
      {"half-written", Reply::Raw("o", Reply::TAfter::Close), 36, 38, 38, 38},
      {"reset", Reply::Reset(), 38, 38, 38, 38},
  };
  for (const Row& row : rows) {
    auto check = [&](const char* word, int expected, const std::function<bool()>& run,
                     const std::function<QZ_Result()>& result) {
      sim_->Script(word, {row.reply});
      d.FResult.LastResult = QZ_No_Err;
      const bool ok = run();
      EXPECT_EQ(ok, expected == -1) << row.name << " " << word;
      EXPECT_EQ(static_cast<int>(result()), expected == -1 ? 0 : expected)
          << row.name << " " << word;
    };
    auto last = [&] { return d.FResult.LastResult.load(); };
    check(
        "CONNECT", row.connect, [&] { return d.StartData(); }, last);
    TNetworkDeviceTestPeer::SetDeviceDisconnectNeccessary(d, true);
    check(
        "DISCONN", row.disconn, [&] { return d.StopData(); }, last);
    check(
        "TRYBABY", row.trybaby, [&] { return d.TestDataConnected(); },
        [&] { return d.Recovery().TryResult.load(); });
    check(
        "CMD", row.cmd, [&] { return d.SendServerCmd(Bytes({0x01})); }, last);
  }
  // "ok" without CR LF is no answer to "CONNECT".
  sim_->Script("CONNECT", {Reply::Raw("ok")});
  EXPECT_FALSE(d.StartData());
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_RequestTimeout);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "CONNECT-Request timed out");
}

TEST_F(LanDevice, ADeviceThatCannotBeReachedIsConnectFailed) {
  Start(3);
  const std::string nobody = DeviceIP(4);  // no simulator listens there
  TQZ_NetworkDevice d(-1, -1, nullptr, false, nobody, "");
  TNetworkDeviceTestPeer::SetDeviceDisconnectNeccessary(d, true);
  EXPECT_FALSE(d.StartData());
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_ConnectFailed);
  EXPECT_FALSE(d.StopData());
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_ConnectFailed);
  EXPECT_FALSE(d.TestDataConnected());
  EXPECT_EQ(d.Recovery().TryResult.load(), QZ_Err_ConnectFailed);
  EXPECT_FALSE(d.SendServerCmd(Bytes({0x01})));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_ConnectFailed);
  EXPECT_EQ(d.FResult.ErrorText.Get().rfind("Command (01) failed: ", 0), 0u)
      << d.FResult.ErrorText.Get();
  EXPECT_TRUE(d.PingNeeded());
  // A block transfer whose connect fails lets go of the command client: once
  // the device is there, the next request goes out.
  EXPECT_FALSE(d.BlockTransferStart(10, 0, false));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_ConnectFailed);
  TLanDeviceSim there(nobody);
  ASSERT_TRUE(there.Listening());
  EXPECT_TRUE(d.StartData()) << d.FResult.ErrorText.Get();
  EXPECT_TRUE(d.SendServerCmd("\x85\x50")) << d.FResult.ErrorText.Get();
  EXPECT_EQ(there.Count("CMD"), 1u);
}

TEST_F(LanDevice, ABusyCommandIsTriedFourTimesThirtyMillisecondsApart) {
  Start(5);
  Register(false);
  sim_->SetDefault("CMD", Reply::Answer("bu"));
  EXPECT_FALSE(device_->DeviceWrite(Bytes({0x85, 0x42, 0x02})));
  EXPECT_EQ(device_->FResult.LastResult.load(), QZ_Err_RepeatRequest);
  EXPECT_EQ(device_->FResult.ErrorText.Get(), "Command execution denied (busy), please repeat CMD");
  ASSERT_TRUE(sim_->WaitForRequests(5));
  auto requests = sim_->Requests();
  requests.erase(requests.begin());  // the "CONNECT"
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_GE(requests[i].Ticks - requests[i - 1].Ticks, 30u) << i;
  }
}

TEST_F(LanDevice, AcceptedFramAndNvsWritesDelayTheNextCommand) {
  Start(6);
  Register(false);
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {Bytes({0x85, '#', 0x00}), 20}, {Bytes({0x02, 0x10}), 20}, {Bytes({0x85, '%', 1, 2}), 30}};
  for (const auto& [cmd, delay] : cases) {
    const size_t before = sim_->Requests().size();
    ASSERT_TRUE(device_->DeviceWrite(cmd));
    ASSERT_TRUE(device_->DeviceWrite(Bytes({0x01})));
    ASSERT_TRUE(sim_->WaitForRequests(before + 2));
    const auto r = sim_->Requests();
    EXPECT_GE(r[before + 1].Ticks - r[before].Ticks, delay) << StringToHex(cmd);
  }
}

TEST_F(LanDevice, ACommandLongerThanItsLengthByteIsRefusedBeforeAnythingIsSent) {
  Start(7);
  Register(false);
  ASSERT_TRUE(device_->SendServerCmd(std::string(255, 'a')));
  ASSERT_TRUE(sim_->WaitForRequests(2));
  EXPECT_EQ(sim_->Requests()[1].Cmd, std::string(255, 'a'));
  EXPECT_FALSE(device_->SendServerCmd(std::string(256, 'a')));
  EXPECT_EQ(device_->FResult.LastResult.load(), QZ_Err_BadFormat);
  EXPECT_EQ(device_->FResult.ErrorText.Get(), "CMD too long (256)");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sim_->Requests().size(), 2u);
}

TEST_F(LanDevice, AfterATimedOutCommandTheNextOnePingsFirst) {
  Start(8);
  sim_->Script("CMD", {Reply::Silence()});
  EXPECT_FALSE(device_->SendServerCmd(Bytes({0x01})));
  EXPECT_EQ(device_->FResult.LastResult.load(), QZ_Err_RequestTimeout);
  EXPECT_TRUE(device_->PingNeeded());
  PingFails();
  EXPECT_FALSE(device_->SendServerCmd(Bytes({0x01})));
  EXPECT_EQ(device_->FResult.LastResult.load(), QZ_Err_ConnectFailed);
  EXPECT_EQ(
      device_->FResult.ErrorText.Get().rfind("No connection to network device " + DeviceIP(8), 0),
      0u);
  // The silent command's request has reached the device, however late the
  // device's thread took it in; no other came.
  ASSERT_TRUE(sim_->WaitForRequests(1, 60000));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sim_->Requests().size(), 1u);  // no connection was made
}

// The login and a write of the password item never show their secret.
TEST_F(LanDevice, SecretsOfCommandsReachNoLogAndNoErrorText) {
  Start(9);
  Register(false);
  sim_->SetPassword("right");
  const std::string secret = "wrongpass";
  EXPECT_FALSE(device_->DeviceWrite(std::string("\x85\x12", 2) + secret));
  EXPECT_EQ(device_->FResult.ErrorText.Get(), "Login failed: invalid password");
  sim_->Script("CMD", {Reply::Answer("xx")});
  const std::string nvs_value = "topsecret";
  EXPECT_FALSE(device_->SendServerCmd(std::string("\x85%i\x01", 4) + nvs_value));
  const std::string error = device_->FResult.ErrorText.Get();
  EXPECT_EQ(error.find(StringToHex(nvs_value)), std::string::npos) << error;
  EXPECT_NE(error.find("85256901..."), std::string::npos) << error;
  // A connect failure words its text from the command too.
  TQZ_NetworkDevice gone(log_.Id(), -1, nullptr, false, DeviceIP(10), "");
  EXPECT_FALSE(gone.SendServerCmd(std::string("\x85\x12", 2) + secret));
  EXPECT_EQ(gone.FResult.ErrorText.Get().find(StringToHex(secret)), std::string::npos);
  // An ESP peer keeps the accepted command as its last one: a login without
  // its password.
  device_->FReported.PeerType = peerESP;
  sim_->SetPassword(secret);
  ASSERT_TRUE(device_->DeviceWrite(std::string("\x85\x12", 2) + secret));
  EXPECT_EQ(device_->FSession.LastCommand.Get(), "\x85\x12");
  device_.reset();
  const std::string text = log_.Text();
  EXPECT_EQ(text.find(StringToHex(secret)), std::string::npos);
  EXPECT_EQ(text.find(StringToHex(nvs_value)), std::string::npos);
  EXPECT_NE(text.find("8512..."), std::string::npos);
}

// The process-wide list of owed slots stays small and holds only entries
// that a later "CONNECT" can match.
TEST_F(LanDevice, TheMissingDisconnectListIsBoundedAndKeepsOnlyKnownSlots) {
  TMissingDisconnectList& list = MissingDisconnectList();
  for (uint16_t port = 1; port <= 100; ++port)
    list.Add(DeviceIP(26), MissingDisconnectEntry(1, port));
  ASSERT_EQ(list.Count(), TMissingDisconnectList::kMaxEntries);
  EXPECT_EQ(list.Items().back().Entry, MissingDisconnectEntry(1, 100));  // the oldest went
  list.Add(DeviceIP(26), MissingDisconnectEntry(1, 100));
  EXPECT_EQ(list.Count(), TMissingDisconnectList::kMaxEntries);  // no entry twice
  list.Clear();
  // A device gone while its slot is still unknown records nothing.
  Start(26);
  TQZ_NetworkDevice& d = *device_;
  sim_->SetGreets(false);  // gone before its processor came up: no data told the slot
  sim_->SetOpenDataConnection(true);
  std::string error;
  ASSERT_TRUE(d.OpenPort(error)) << error;
  ASSERT_EQ(d.FSession.CFUserID.load(), TQZ_NetworkDevice::kNoUser);
  PingFails();
  EXPECT_FALSE(d.ClosePort());
  EXPECT_EQ(list.Count(), 0u);
}

TEST_F(LanDevice, TooManyUsersFreesOnlyThisDevicesOwedSlot) {
  Start(11);
  TQZ_NetworkDevice& d = *device_;
  d.SetServerPort(5000);
  MissingDisconnectList().Add(DeviceIP(12), MissingDisconnectEntry(1, 0x1111));
  MissingDisconnectList().Add(DeviceIP(11), MissingDisconnectEntry(2, 0x2222));
  MissingDisconnectList().Add(DeviceIP(11), MissingDisconnectEntry(1, 0x1F90));
  // Every slot is taken, slot 1 still by this computer's earlier connection.
  sim_->SeatLanUser(1, "127.0.0.1", 0x1F90);
  sim_->SeatLanUser(2, "10.0.0.2", 0x1F90);
  sim_->SeatOtherUser(3, TLanDeviceSim::kUsbUser);
  sim_->SeatOtherUser(4, TLanDeviceSim::kCanUser);
  d.SetUp().UserID = 1;
  EXPECT_FALSE(d.StartData());
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_TooManyUser);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "CONNECT-Request to " + DeviceIP(11) +
                                           ":1024 failed: Too many users. Connected: 127.0.0.1     "
                                           "10.0.0.2     USB     CAN     ");
  EXPECT_TRUE(d.DeviceDisconnectNeccessary());
  EXPECT_EQ(d.MissingDisconnect(), "UserID=1Port=1F90");
  const auto left = MissingDisconnectList().Items();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].IP, DeviceIP(12));  // another device's entry stays
  EXPECT_EQ(left[1].Entry, "UserID=2Port=2222");
  // The owed "DISCONN" names the port of the earlier connection, and the
  // device frees that slot.
  d.FSession.CFUserID = 1;
  ASSERT_TRUE(d.StopData()) << d.FResult.ErrorText.Get();
  ASSERT_TRUE(sim_->WaitForRequests(2));
  EXPECT_EQ(sim_->Requests()[1].ServerPort, 0x1F90);
  EXPECT_FALSE(sim_->Slots()[0].Taken);
  EXPECT_EQ(d.ServerPort(), 5000);
  EXPECT_EQ(d.MissingDisconnect(), "");
  // A 4-byte "ab" has no table.
  sim_->Script("CONNECT", {Reply::Answer("ab")});
  EXPECT_FALSE(d.StartData());
  EXPECT_EQ(d.FResult.ErrorText.Get(),
            "CONNECT-Request to " + DeviceIP(11) + ":1024 failed: Too many users");
}

TEST_F(LanDevice, AnEspPeerSkipsTheFirstVersionRequestAndTurnsCommandFiveIntoADrop) {
  Start(13);
  TQZ_NetworkDevice& d = *device_;
  Register(false);
  d.FReported.PeerType = peerESP;
  TNetworkDeviceTestPeer::SetIgnoreFirstVersionCmd(d, true);
  EXPECT_TRUE(d.DeviceWrite(Bytes({0x01})));
  EXPECT_TRUE(d.DeviceWrite(Bytes({0x05})));
  EXPECT_TRUE(d.DeviceWrite(Bytes({0x01})));
  ASSERT_TRUE(sim_->WaitForRequests(2));
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(sim_->Count("CMD"), 1u);
  EXPECT_EQ(sim_->Requests()[1].Cmd, Bytes({0x01}));
  EXPECT_EQ(d.GetSerialNumberValue(), -1);
}

TEST_F(LanDevice, ObjectTextsAndTheServerAddressField) {
  Start(14);
  device_ = std::make_unique<TQZ_NetworkDevice>(log_.Id(), -1, nullptr, false, DeviceIP(14), "");
  TQZ_NetworkDevice& d = *device_;
  EXPECT_EQ(d.ToString(), "QZ_Network: Device=" + DeviceIP(14) + ":1024, PeerType=unknown");
  EXPECT_EQ(d.ServerAddr(), "");
  EXPECT_EQ(d.GetServerAddress(), "0.0.0.0:0");
  d.SetServerPort(0);
  EXPECT_EQ(d.ServerPort(), 0);
  d.SetServerPort(8080);
  d.SetServerPort(6000);  // refused
  d.SetServerPort(8080);
  EXPECT_EQ(d.ServerPort(), 8080);
  d.ServerIP("192.0.2.10");
  EXPECT_EQ(d.ServerAddr(), Bytes({0xC0, 0x00, 0x02, 0x0A, 0x3A, 0x1F, 0x90}));
  EXPECT_EQ(d.GetServerAddress(), "192.0.2.10:8080");
  std::string text;
  d.SocketError(text, 101, "x");
  EXPECT_EQ(text, "No connection to network");
  d.SocketError(text, 113, "x");
  EXPECT_EQ(text, "No connection to network device");
  d.SocketError(text, 111, "refused");
  EXPECT_EQ(text, "NetworkDevice.SocketError(111): refused");
  device_.reset();
  const std::string log = log_.Text();
  EXPECT_NE(log.find("TQZ_NetworkDevice.SetServerPort failed, already running"), std::string::npos);
}

// The ESP reports of one greeting: type and word of each, in order.
std::vector<std::pair<uint8_t, uint16_t>> EspReportKinds(const std::string& bytes) {
  std::vector<std::pair<uint8_t, uint16_t>> kinds;
  for (size_t at = 0; at + 16 <= bytes.size();) {
    if (bytes.compare(at, 4, "VRX2") != 0) break;
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    kinds.emplace_back(byte(4), static_cast<uint16_t>(byte(6) | byte(7) << 8));
    at += 16 + 8u * byte(5);
  }
  return kinds;
}

// Reads the greeting of an ESP device's data connection: its cleared buffer,
// then its version. The device sends nothing else before it is asked.
void ReadsEspGreeting(RawSocket& data) {
  std::string greeting;
  while (EspReportKinds(greeting).size() < 2) {
    const std::string more = data.Receive(2000);
    ASSERT_FALSE(more.empty());
    greeting += more;
  }
  EXPECT_EQ(EspReportKinds(greeting),
            (std::vector<std::pair<uint8_t, uint16_t>>{{0x73, 0xFF}, {0x70, 0x7001}}));
}

// The simulated device opens its data connection back from its own address
// to the server address the "CONNECT" carried, and drops it on "DISCONN".
TEST_F(LanDevice, TheSimulatorOpensTheDataConnectionFromItsOwnAddress) {
  Start(19);
  RawListener server("127.0.0.1", 0);
  device_->SetServerPort(server.Port());
  sim_->SetOpenDataConnection(true);
  ASSERT_TRUE(device_->StartData());
  RawSocket data = server.Accept(2000);
  ASSERT_TRUE(data.Valid());
  EXPECT_EQ(data.PeerIP(), DeviceIP(19));
  ReadsEspGreeting(data);
  ASSERT_TRUE(WaitUntil([&] { return sim_->DataConnected(); }));
  ASSERT_TRUE(sim_->SendData("VRX2"));
  EXPECT_EQ(data.ReceiveAll(4, 2000), "VRX2");
  TNetworkDeviceTestPeer::SetDeviceDisconnectNeccessary(*device_, true);
  ASSERT_TRUE(device_->StopData());
  EXPECT_TRUE(data.WaitForEof(2000));
}

// The simulated device answers raw requests as a device does, from its four
// user slots: whoever holds none is refused, "TRYBABY" needs the data
// connection, and a slot is freed only by "DISCONN" or a reboot.
TEST_F(LanDevice, TheSimulatedDeviceAnswersFromItsUserSlots) {
  Start(27);
  sim_->SetOpenDataConnection(true);
  RawListener server("127.0.0.1", 0);
  const std::string me = AddressField("127.0.0.1", server.Port());
  const std::string other = AddressField("127.0.0.1", server.Port() ^ 1);
  auto ask = [&](const std::string& request) {
    RawSocket s = RawSocket::Connect(DeviceIP(27), TLanDeviceSim::kCommandPort);
    EXPECT_TRUE(s.Send(request));
    std::string answer = s.ReceiveAll(4, 2000);
    if (answer.rfind("ab", 0) == 0) answer += s.ReceiveAll(16, 2000);
    return answer;
  };
  const std::string cmd = "CMD.... " + me + " " + Bytes({1, 0x01});
  struct Step {
    const char* what;
    std::string request;
    std::string answer;
  };
  const std::vector<Step> before = {
      {"a command from no user", cmd, "nc\r\n"},
      {"a block from no user", "BLK.... " + me + " " + std::string(8, '\0'), "nc\r\n"},
      {"a disconnect of no user", "DISCONN " + me + "\r\n", "nc\r\n"},
      {"a test of no user", "TRYBABY " + me + "\r\n", "nc\r\n"},
      {"a connect for slot 3", "CONNECT2" + me + "\r\n", "ok\r\n"},
  };
  for (const Step& step : before) EXPECT_EQ(ask(step.request), step.answer) << step.what;
  RawSocket data = server.Accept(2000);
  ASSERT_TRUE(data.Valid());
  EXPECT_EQ(data.PeerIP(), DeviceIP(27));  // back from the device's own address
  EXPECT_EQ(sim_->SlotOf("127.0.0.1", server.Port()), 3);
  ReadsEspGreeting(data);
  // The device has its end once its connect has returned, a moment after ours.
  ASSERT_TRUE(WaitUntil([&] { return sim_->DataConnected(); }));
  const std::vector<Step> seated = {
      {"a second connect", "CONNECT " + me + "\r\n", "sv\r\n"},
      {"a command of the user", cmd, "ok\r\n"},
      {"a test with the data connection up", "TRYBABY2" + me + "\r\n", "ok\r\n"},
      {"a test naming another slot", "TRYBABY0" + me + "\r\n", "nc\r\n"},
      {"a command of another data server", "CMD.... " + other + " " + Bytes({1, 1}), "nc\r\n"},
  };
  for (const Step& step : seated) EXPECT_EQ(ask(step.request), step.answer) << step.what;
  // Bit 7 of a command byte empties the device's buffer, which it reports on
  // the user's data connection; the extended prefix and frame bytes do not.
  const std::string cleared = qz_test::EspReportBuilder(0x73).Word(0xFF).Pointer(0, 0, 3).Build();
  for (const auto& [command, clears] :
       std::vector<std::pair<std::string, bool>>{{Bytes({0x80}), true},
                                                 {Bytes({0xC1}), true},
                                                 {Bytes({0x85, 0x42, 0x01}), false},
                                                 {Bytes({0xBE}), false},
                                                 {Bytes({0x01}), false}}) {
    const char length = static_cast<char>(command.size());
    EXPECT_EQ(ask("CMD.... " + me + " " + length + command), "ok\r\n");
    EXPECT_EQ(data.Receive(clears ? 2000 : 100), clears ? cleared : "") << StringToHex(command);
  }
  // The data connection ends on this side: the slot stays, the test fails.
  data.Close();
  ASSERT_TRUE(WaitUntil([&] { return !sim_->Slots()[2].DataConnected; }));
  EXPECT_EQ(ask("TRYBABY2" + me + "\r\n"), "nc\r\n");
  EXPECT_EQ(ask(cmd), "ok\r\n");
  EXPECT_EQ(ask("DISCONN2" + me + "\r\n"), "ok\r\n");  // freed without a data connection
  EXPECT_EQ(ask(cmd), "nc\r\n");
  // Four users fill the device; the fifth gets the table of all four.
  sim_->SeatLanUser(1, "10.0.0.2", 5000);
  sim_->SeatOtherUser(2, TLanDeviceSim::kUsbUser);
  sim_->SeatOtherUser(4, TLanDeviceSim::kSerialUser);
  EXPECT_EQ(ask("CONNECT0" + me + "\r\n"), "ok\r\n");  // slot 1 is taken: the free one
  EXPECT_EQ(sim_->SlotOf("127.0.0.1", server.Port()), 3);
  EXPECT_EQ(ask("CONNECT " + other + "\r\n"), "ab\r\n" + IPBytes("10.0.0.2") + Bytes({0, 0, 0, 2}) +
                                                  IPBytes("127.0.0.1") + Bytes({0, 0, 0, 4}));
  // A reboot frees every slot.
  sim_->Reboot();
  EXPECT_EQ(ask(cmd), "nc\r\n");
  EXPECT_EQ(ask("CONNECT " + other + "\r\n"), "ok\r\n");
  EXPECT_EQ(sim_->SlotOf("127.0.0.1", server.Port() ^ 1), 1);
}

// A connect that neither completes nor is refused within `ms`: nothing at the
// address answers.
bool ConnectUnanswered(const std::string& ip, int ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(TLanDeviceSim::kCommandPort);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  const bool pending =
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EINPROGRESS;
  pollfd p{fd, POLLOUT, 0};
  const bool silent = pending && ::poll(&p, 1, ms) == 0;
  ::close(fd);
  return silent;
}

// The simulated device greets each data connection with its cleared buffer
// and its version, and restarts by itself on a reset or partition switch:
// its users leave, a switch closes their data connections while a reset
// leaves them silent, and while away nothing answers, neither a connect nor
// a ping, until it is back after its own restart time.
TEST_F(LanDevice, TheSimulatedDeviceGreetsAndRestartsByItself) {
  Start(29);
  sim_->SetOpenDataConnection(true);
  RawListener server("127.0.0.1", 0);
  const std::string me = AddressField("127.0.0.1", server.Port());
  auto ask = [&](const std::string& request) {
    RawSocket s = RawSocket::Connect(DeviceIP(29), TLanDeviceSim::kCommandPort);
    EXPECT_TRUE(s.Send(request));
    return s.ReceiveAll(4, 2000);
  };
  struct Case {
    const char* what;
    std::string command;
    bool closes;  // the data connection ends in order, else in silence
  };
  const std::vector<Case> cases = {{"reset", Bytes({0x85, 'P'}), false},
                                   {"configuration reset", Bytes({0x85, 'Q'}), false},
                                   {"factory partition", Bytes({0x85, '1'}), true},
                                   {"partition switch", Bytes({0x85, '2'}), true}};
  int restarts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->SetRestartTime(TLanDeviceSim::kNeverBack);
    ASSERT_EQ(ask("CONNECT " + me + "\r\n"), "ok\r\n");
    RawSocket data = server.Accept(2000);
    ASSERT_TRUE(data.Valid());
    ReadsEspGreeting(data);
    const std::string length(1, static_cast<char>(c.command.size()));
    EXPECT_EQ(ask("CMD.... " + me + " " + length + c.command), "ok\r\n");
    ASSERT_TRUE(WaitUntil([&] { return sim_->Away(); }));
    ++restarts;
    EXPECT_EQ(sim_->Restarts(), restarts);
    EXPECT_FALSE(device_->CheckIP(DeviceIP(29)));
    EXPECT_TRUE(ConnectUnanswered(DeviceIP(29), 300));
    bool reset = false;
    if (c.closes) {
      EXPECT_TRUE(data.WaitForEof(2000, &reset));
      EXPECT_FALSE(reset);
    } else {
      EXPECT_FALSE(data.WaitForEof(300));
    }
    // Back: every user has left.
    sim_->SetRestartTime(50);
    sim_->SetAway(false);
    EXPECT_TRUE(device_->CheckIP(DeviceIP(29)));
    EXPECT_EQ(ask("TRYBABY " + me + "\r\n"), "nc\r\n");
  }
  // On its own clock: away for its restart time, then back by itself.
  sim_->SetRestartTime(50);
  ASSERT_EQ(ask("CONNECT " + me + "\r\n"), "ok\r\n");
  ASSERT_TRUE(server.Accept(2000).Valid());
  EXPECT_EQ(ask("CMD.... " + me + " " + Bytes({2, 0x85, 'P'})), "ok\r\n");
  // The restarts above are over, brought back by hand; this one by itself.
  ASSERT_TRUE(sim_->WaitRestarted(restarts + 1));
  EXPECT_FALSE(sim_->Away());
  EXPECT_EQ(ask("TRYBABY " + me + "\r\n"), "nc\r\n");
  // A Coldfire processor greets with one block: buffer cleared (flag bit 0),
  // its version report inside.
  sim_->SetProcessor(TLanDeviceSim::TProcessor::Coldfire);
  EXPECT_EQ(ask("CONNECT " + me + "\r\n"), "ok\r\n");
  RawSocket data = server.Accept(2000);
  ASSERT_TRUE(data.Valid());
  std::string block;
  while (block.size() < 32) {
    const std::string more = data.Receive(2000);
    ASSERT_FALSE(more.empty());
    block += more;
  }
  EXPECT_EQ(block.substr(0, 4), "\xBF\xBF\xBF\xBF");
  EXPECT_EQ(static_cast<uint8_t>(block[19]) & 1, 1);  // flags, most significant byte first
  while (block.find("VERSION") == std::string::npos) {
    const std::string more = data.Receive(2000);
    ASSERT_FALSE(more.empty());
    block += more;
  }
}

TEST_F(LanDevice, ARequestCycleLogsItsStepsAndTheStreamLogItsBytes) {
  Start(20);
  ASSERT_TRUE(device_->StartData());
  const std::string addr = StringToHex(AddressField("127.0.0.1", 0));
  device_.reset();
  const std::string text = log_.Text();
  for (const std::string& line : {
           "TQZ_NetworkDevice.StartData: Peer=" + DeviceIP(20) + ":1024",
           "TQZ_NetworkDevice.StartData CONNECT " + addr + " -> Warte auf Antwort",
           std::string("TQZ_NetworkDevice.StartData Antwort=ok"),
           std::string("TQZ_NetworkDevice.StartData successful"),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// What "DISCONN" leaves owed, by its outcome.
TEST_F(LanDevice, StopDataSendsOnlyWhatIsOwedAndKeepsTheDebtOnlyForARepeat) {
  Start(21);
  TQZ_NetworkDevice& d = *device_;
  EXPECT_TRUE(d.StopData());  // nothing owed, no data connection: no request
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sim_->Requests().size(), 0u);
  struct Row {
    Reply reply;
    bool owed_after;
    bool close_expected;
  };
  // The close of the data connection is expected while a "DISCONN" may
  // have reached the device; a scripted answer leaves the device's state,
  // and its data connection, as they were.
  const std::vector<Row> rows = {{Reply::Answer("no"), false, false},
                                 {Reply::Silence(), false, false},
                                 {Reply::Answer("fe"), true, true}};
  Register();
  const TTCPConnectionPtr data = d.DataConnection();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply.Bytes);
    sim_->Script("DISCONN", {row.reply});
    TNetworkDeviceTestPeer::SetDeviceDisconnectNeccessary(d, true);
    d.FResult.LastResult = QZ_No_Err;
    d.StopData();
    EXPECT_EQ(d.DeviceDisconnectNeccessary(), row.owed_after);
    ASSERT_EQ(d.DataConnection(), data);
    EXPECT_EQ(d.DataCloseExpected(), row.close_expected);
  }
  // The device's own "ok": it ends the data connection, the close expected.
  TNetworkDeviceTestPeer::SetDeviceDisconnectNeccessary(d, true);
  d.FResult.LastResult = QZ_No_Err;  // a repeat left from before keeps the debt
  EXPECT_TRUE(d.StopData());
  EXPECT_FALSE(d.DeviceDisconnectNeccessary());
  EXPECT_TRUE(WaitUntil([&] { return !d.DataConnection(); }));
  EXPECT_TRUE(d.IsServerActive());
  EXPECT_EQ(log_.Text().find("unexpected"), std::string::npos);
  // Nothing owed and no data connection: no request.
  const size_t sent = sim_->Requests().size();
  EXPECT_TRUE(d.StopData());
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sim_->Requests().size(), sent);
  d.StopServer();
}

TEST_F(LanDevice, ATestRequestOfADeviceThatDoesNotAnswerThePingIsNotSent) {
  Start(22);
  PingFails();
  EXPECT_FALSE(device_->TestDataConnected());
  EXPECT_EQ(device_->Recovery().TryResult.load(), QZ_Err_PingFailed);
  EXPECT_EQ(device_->Recovery().TryErrorText.Get(), "No connection to " + DeviceIP(22) + ":1024");
  EXPECT_EQ(device_->Recovery().TryState.load(), 2);
  EXPECT_FALSE(device_->Recovery().TryOk.load());
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(sim_->Requests().size(), 0u);
}

// An ESP peer awaits the answers of its commands; the hardware-feature query
// runs on a thread of its own.
TEST_F(LanDevice, AcceptedCommandsOfAnEspPeerSetTheAwaitedAnswer) {
  Start(23);
  TQZ_NetworkDevice& d = *device_;
  Register(false);
  d.FReported.PeerType = peerESP;
  const std::vector<std::pair<std::string, TCmdResponseType>> cases = {
      {Bytes({0x0A}), crt_phaseReset}, {Bytes({0x21}), crt_interval},
      {Bytes({0x41}), crt_mode},       {Bytes({0x51}), crt_scrambler},
      {Bytes({0x31}), crt_channel},    {Bytes({0x85, 'E', 'i', 7}), crt_readNVS},
  };
  for (const auto& [cmd, awaited] : cases) {
    d.SetCmdResponse(crt_none);
    ASSERT_TRUE(d.DeviceWrite(cmd));
    EXPECT_EQ(d.FSession.CmdResponse.load(), awaited) << StringToHex(cmd);
    EXPECT_EQ(d.FSession.LastCommand.Get(), cmd);
  }
  // A refused NVS read gives back what was awaited before.
  d.SetCmdResponse(crt_mode);
  sim_->Script("CMD", {Reply::Answer("no")});
  EXPECT_FALSE(d.DeviceWrite(Bytes({0x85, 'E', 'i', 7})));
  EXPECT_EQ(d.FSession.CmdResponse.load(), crt_mode);
  // The hardware-feature query: NVS integer 5, answered on the data stream.
  d.SetCmdResponse(crt_none);
  d.StartReadHardFeature();
  ASSERT_TRUE(WaitUntil([&] {
    return d.FSession.LastCommand.Get() == Bytes({0x85, 0x45, 0x69, 0x05});
  }));
  EXPECT_EQ(d.FSession.CmdResponse.load(), crt_readNVS);
  EXPECT_EQ(sim_->Requests().back().Cmd, Bytes({0x85, 0x45, 0x69, 0x05}));
}

TEST_F(LanDevice, CommandsThatMakeTheDeviceDropDataSetTheirFlags) {
  Start(24);
  TQZ_NetworkDevice& d = *device_;
  Register(false);  // no stream, so no buffer-cleared report ends the flag
  ASSERT_TRUE(d.ReceiveBuffer->WriteAnsi("stale"));
  ASSERT_TRUE(d.DeviceWrite(Bytes({0x81})));  // a buffer command: what came before is void
  EXPECT_TRUE(d.IgnoreDataUntilStreamInterrupted());
  EXPECT_EQ(d.GetReceiveCount(), 0u);
  TNetworkDeviceTestPeer::SetIgnoreDataUntilStreamInterrupted(d, false);
  sim_->Script("CMD", {Reply::Answer("no")});
  EXPECT_FALSE(d.DeviceWrite(Bytes({0x81})));
  EXPECT_FALSE(d.IgnoreDataUntilStreamInterrupted());  // restored after the failure
  ASSERT_TRUE(d.DeviceWrite(Bytes({0xBC})));
  EXPECT_FALSE(d.IgnoreDataUntilStreamInterrupted());
  ASSERT_TRUE(d.DeviceWrite(Bytes({0x85, 0x42, 0x01})));
  EXPECT_TRUE(d.ReadConnectedUsers());
  ASSERT_TRUE(d.DeviceWrite(Bytes({0x85, 0x50})));
  EXPECT_TRUE(d.FSession.ResetCmdSent.load());
  // A partition switch, once the device is back from its reset, expects the
  // close of the data connection it ends.
  ASSERT_TRUE(sim_->WaitRestarted(1));
  ASSERT_TRUE(d.StartServer());
  ASSERT_TRUE(d.StartData()) << d.FResult.ErrorText.Get();
  ASSERT_TRUE(sim_->OpenReplacementDataConnection());
  ASSERT_TRUE(WaitUntil([&] { return d.DataConnection() != nullptr; }));
  EXPECT_FALSE(d.DataCloseExpected());
  ASSERT_TRUE(d.DeviceWrite(Bytes({0x85, '2'})));
  EXPECT_TRUE(d.DataCloseExpected() || !d.DataConnection());
  EXPECT_TRUE(WaitUntil([&] { return !d.DataConnection(); }) || d.DataCloseExpected());
  d.StopServer();
  EXPECT_EQ(log_.Text().find("unexpected"), std::string::npos);
}

TEST_F(LanDevice, ReadingClearsAPendingInterruptionOnlyWhenDataCome) {
  Start(25);
  TQZ_NetworkDevice& d = *device_;
  TNetworkDeviceTestPeer::Recovery(d).InterruptCount = 2;
  d.FResult.LastResult = QZ_Err_DataTransferInterrupted;
  std::string s;
  d.DeviceRead(s, 4);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(d.Recovery().InterruptCount.load(), 2u);
  ASSERT_TRUE(d.ReceiveBuffer->WriteAnsi("data"));
  d.DeviceRead(s, 4);
  EXPECT_EQ(s, "data");
  EXPECT_EQ(d.Recovery().InterruptCount.load(), 0u);
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);
  TNetworkDeviceTestPeer::Recovery(d).InterruptCount = 1;
  d.FResult.LastResult = QZ_Err_DataTransferInterrupted;
  ASSERT_TRUE(d.ReceiveBuffer->WriteAnsi("xy"));
  d.DevicePeek(s, 2);
  EXPECT_EQ(d.Recovery().InterruptCount.load(), 1u);  // a peek clears nothing
  ASSERT_TRUE(d.ConfirmPeekedData(2));
  EXPECT_EQ(d.Recovery().InterruptCount.load(), 0u);
}

// ---- Block transfer ----

std::string Image(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 + (i >> 11));
  return s;
}

TEST_F(LanDevice, ABlockOfExactlyOneMebibyteGoesThroughInPieces) {
  Start(15);
  TQZ_NetworkDevice& d = *device_;
  Register(false);
  TLanTimeouts t = d.Timeouts();
  t.BlockAnswerMs = TLanTimeouts().BlockAnswerMs;  // the device takes in a whole MiB first
  d.SetTimeouts(t);
  const std::string image = Image(1048576);
  d.FResult.LastResult = QZ_Err_BadFormatIgnore;  // the final "ok" leaves it as it was
  ASSERT_TRUE(d.BlockTransferStart(static_cast<int32_t>(image.size()), 0, false));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_No_Err);
  d.FResult.LastResult = QZ_Err_BadFormatIgnore;
  for (size_t at = 0; at < image.size(); at += 1440) {
    ASSERT_TRUE(d.BlockTransferContinue(image.substr(at, 1440))) << at;
  }
  EXPECT_TRUE(d.BlockTransferStop());
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_BadFormatIgnore);
  ASSERT_TRUE(sim_->WaitForRequests(2));
  const auto r = sim_->Requests()[1];
  EXPECT_EQ(r.Word, "BLK");
  EXPECT_EQ(r.Len, 1048576u);
  EXPECT_TRUE(r.BlockData == image);
  // One more byte is refused before any connection.
  EXPECT_FALSE(d.BlockTransferStart(1048577, 0, false));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_BadFormat);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "BLOCK too large (1.048.577)");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sim_->Requests().size(), 2u);
}

TEST_F(LanDevice, BlockAnswersGiveTheirResults) {
  Start(16);
  TQZ_NetworkDevice& d = *device_;
  Register(false);
  struct Row {
    Reply reply;
    QZ_Result result;
    std::string text;
  };
  const std::string request_text =
      "BLK.... " + StringToHex(AddressField("127.0.0.1", d.ServerPort())) + " 10 0";
  const std::vector<Row> rows = {
      {Reply::Answer("bu"), QZ_Err_RepeatRequest,
       "Block execution denied (busy), please repeat BLOCK"},
      {Reply::Answer("fe7"), QZ_Err_RepeatRequest,
       "Block execution denied (busy), please repeat BLOCK"},
      {Reply::Answer("fx"), QZ_Err_RequestDenied, "Request " + request_text + " failed: fx"},
      {Reply::Silence(), QZ_Err_RequestTimeout, "Request " + request_text + " timed out"},
      {Reply::Drop(), QZ_Err_RequestFailed,
       "BlockTransferStart (10 0) failed: TCP connection closed"},
  };
  int restarts = 0;
  for (const Row& row : rows) {
    sim_->Script("BLK", {row.reply});
    EXPECT_FALSE(d.BlockTransferStart(10, 0, false));
    EXPECT_EQ(d.FResult.LastResult.load(), row.result) << row.text;
    EXPECT_EQ(d.FResult.ErrorText.Get(), row.text);
    EXPECT_FALSE(d.BlockTransferContinue("0123456789"));
    EXPECT_EQ(d.FResult.ErrorText.Get(),
              "Can not continue block transfer: not connected to device");
    EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_BadFormat);
    // The failed start has let go of the command client: the next request
    // (the update's reset, say) goes out.
    const size_t cmds = sim_->Count("CMD");
    EXPECT_TRUE(d.SendServerCmd("\x85\x50")) << row.text << ": " << d.FResult.ErrorText.Get();
    EXPECT_EQ(sim_->Count("CMD"), cmds + 1) << row.text;
    // The device restarts and takes this system as its user again.
    ASSERT_TRUE(sim_->WaitRestarted(++restarts));
    ASSERT_TRUE(d.StartData()) << d.FResult.ErrorText.Get();
  }
  // The final answer.
  sim_->Script("END", {Reply::Answer("no")});
  ASSERT_TRUE(d.BlockTransferStart(10, 0, false));
  ASSERT_TRUE(d.BlockTransferContinue("0123456789"));
  EXPECT_FALSE(d.BlockTransferStop());
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_RequestDenied);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "Blocktransfer denied: no");
  sim_->Script("END", {Reply::Silence()});
  ASSERT_TRUE(d.BlockTransferStart(10, 0, false));
  ASSERT_TRUE(d.BlockTransferContinue("0123456789"));
  EXPECT_FALSE(d.BlockTransferStop());
  EXPECT_EQ(d.FResult.ErrorText.Get(), "Blocktransfer timed out");
  // The device drops the connection in the middle.
  sim_->DropBlockAfter(5);
  ASSERT_TRUE(d.BlockTransferStart(10, 0, false));
  d.BlockTransferContinue("01234");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(d.BlockTransferContinue("56789"));
  EXPECT_FALSE(d.BlockTransferStop());
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_RequestFailed);
  sim_->DropBlockAfter(0);
  // Cancelled: the connection goes, nothing more is read.
  ASSERT_TRUE(d.BlockTransferStart(10, 0, false));
  d.BlockTransferCanceled();
  EXPECT_FALSE(d.BlockTransferContinue("0123456789"));
}

// No two cycles share the command connection: a block transfer holds it.
TEST_F(LanDevice, ABlockTransferHoldsTheCommandClientForItsWholeLength) {
  Start(17);
  TQZ_NetworkDevice& d = *device_;
  Register(false);
  ASSERT_TRUE(d.BlockTransferStart(4, 0, false));
  EXPECT_FALSE(d.SendServerCmd(Bytes({0x01})));
  EXPECT_EQ(d.FResult.LastResult.load(), QZ_Err_RepeatRequest);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "Previous Request is running");
  // "DISCONN" takes a temporary client instead.
  TNetworkDeviceTestPeer::SetDeviceDisconnectNeccessary(d, true);
  EXPECT_TRUE(d.StopData());
  ASSERT_TRUE(d.BlockTransferContinue("abcd"));
  EXPECT_TRUE(d.BlockTransferStop());
  ASSERT_TRUE(sim_->WaitForRequests(2));
  EXPECT_EQ(sim_->Count("DISCONN"), 1u);
  EXPECT_EQ(sim_->Count("CMD"), 0u);
  // The "DISCONN" has freed the slot: a user again, the next request goes out.
  ASSERT_TRUE(d.StartData());
  EXPECT_TRUE(d.SendServerCmd(Bytes({0x01})));
}

// A device freed while its one-shot test request waits for an answer: the
// destructor wakes the request and frees nothing under it.
TEST_F(LanDevice, FreeingWaitsForTheOneShotThreadsAndWakesThem) {
  Start(18);
  TLanTimeouts t = device_->Timeouts();
  t.AnswerMs = kLongerThanAnyTestMs;  // only the wake-up ends the wait in time
  device_->SetTimeouts(t);
  sim_->Script("TRYBABY", {Reply::Silence()});
  device_->StartTestDataConnected();
  ASSERT_TRUE(sim_->WaitForRequests(1));
  device_.reset();
}

}  // namespace
