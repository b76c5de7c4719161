#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "raw_socket.h"
#include "tcp_client.h"
#include "wait_hook_steps.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The time-out of a wait that something else ends (a line the peer's thread
// sends, an abort): only a fault lets it run out.
constexpr int kEndedByOthersMs = static_cast<int>(kLongerThanAnyTestMs);

long MsSince(Steady::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t).count());
}

// Connections that fill the queue of a listener that never accepts, so
// that the kernel drops every later SYN.
std::vector<std::unique_ptr<TTCPClient>> FillAcceptQueue(const RawListener& listener) {
  std::vector<std::unique_ptr<TTCPClient>> fillers;
  for (int i = 0; i < 4; ++i) {
    auto filler = std::make_unique<TTCPClient>("127.0.0.1", listener.Port());
    try {
      filler->Connect(200);
    } catch (const EIdSocketError&) {
    }
    fillers.push_back(std::move(filler));
  }
  return fillers;
}

// A client connected to a raw listener on 127.0.0.1, with the far end at hand.
struct Connected {
  RawListener listener;
  TTCPClient client{"127.0.0.1", listener.Port()};
  RawSocket peer;
  Connected() {
    client.Connect();
    peer = listener.Accept();
  }
};

struct LineCase {
  std::vector<std::string> sends;  // what the peer writes, with pauses between
  std::vector<std::string> lines;  // what ReadLn gives, in order
};

TEST(TcpClient, ReadsLinesEndedByCrLfOrLf) {
  const std::vector<LineCase> cases = {
      {{"ok\r\n"}, {"ok"}},
      {{"ok\n"}, {"ok"}},
      {{"\r\n"}, {""}},
      {{"ok\r\nsv\r\n"}, {"ok", "sv"}},
      {{"o", "k\r", "\n"}, {"ok"}},
      {{"a\rb\n"}, {"a\rb"}},  // only a CR right before the LF is dropped
  };
  for (const LineCase& c : cases) {
    Connected t;
    std::thread writer([&] {
      for (const std::string& s : c.sends) {
        t.peer.Send(s);
        std::this_thread::sleep_for(20ms);
      }
    });
    for (const std::string& expected : c.lines) {
      EXPECT_EQ(t.client.ReadLn(kEndedByOthersMs), expected) << c.sends[0];
      EXPECT_FALSE(t.client.ReadLnTimedOut());
    }
    writer.join();
  }
}

TEST(TcpClient, ALineThatDoesNotComeInTimeReadsEmptyAndIsFlagged) {
  Connected t;
  t.peer.Send("o");
  const auto start = Steady::now();
  EXPECT_EQ(t.client.ReadLn(200), "");
  EXPECT_TRUE(t.client.ReadLnTimedOut());
  EXPECT_GE(MsSince(start), 190);
  EXPECT_TRUE(t.client.Connected());
  // The byte that came is not lost.
  t.peer.Send("k\r\n");
  EXPECT_EQ(t.client.ReadLn(2000), "ok");
  EXPECT_FALSE(t.client.ReadLnTimedOut());
}

// The peer trickles bytes until the read has returned: a deadline that each
// byte moved on would never come.
TEST(TcpClient, TheDeadlineHoldsForTheWholeLine) {
  Connected t;
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      t.peer.Send("x");
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto start = Steady::now();
  EXPECT_EQ(t.client.ReadLn(300), "");
  const long elapsed = MsSince(start);
  stop = true;
  trickle.join();
  EXPECT_TRUE(t.client.ReadLnTimedOut());
  EXPECT_GE(elapsed, 290);
}

TEST(TcpClient, ThePeersCloseMidLineRaisesClosedGracefully) {
  Connected t;
  t.peer.Send("o");
  t.peer.Close();
  EXPECT_THROW(t.client.ReadLn(2000), EIdConnClosedGracefully);
  EXPECT_FALSE(t.client.Connected());
  EXPECT_THROW(t.client.ReadLn(100), EIdConnClosedGracefully);
}

TEST(TcpClient, LinesSentBeforeTheCloseAreStillRead) {
  Connected t;
  t.peer.Send("ok\r\n");
  t.peer.Close();
  EXPECT_EQ(t.client.ReadLn(2000), "ok");
  EXPECT_THROW(t.client.ReadLn(2000), EIdConnClosedGracefully);
}

TEST(TcpClient, AnOverLongLineRaises) {
  {
    Connected t;
    ASSERT_TRUE(t.peer.Send(std::string(TTCPClient::kMaxLineLength, 'a') + "\n"));
    EXPECT_EQ(t.client.ReadLn(2000).size(), TTCPClient::kMaxLineLength);
  }
  {
    Connected t;
    ASSERT_TRUE(t.peer.Send(std::string(TTCPClient::kMaxLineLength + 10, 'a')));
    EXPECT_THROW(t.client.ReadLn(2000), EIdReadLnMaxLineLengthExceeded);
  }
}

TEST(TcpClient, ReadReceiveGivesTheBytesOfOneReceive) {
  Connected t;
  t.peer.Send("ok");  // no line end: a receive read still delivers it
  EXPECT_EQ(t.client.ReadReceive(2000), "ok");
  const auto start = Steady::now();
  EXPECT_EQ(t.client.ReadReceive(150), "");
  EXPECT_GE(MsSince(start), 140);
  // Bytes a line read left behind come first.
  t.peer.Send(
      "ab\r\n"
      "rest");
  EXPECT_EQ(t.client.ReadLn(2000), "ab");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(t.client.ReadReceive(2000), "rest");
  t.peer.Close();
  EXPECT_THROW(t.client.ReadReceive(2000), EIdConnClosedGracefully);
}

TEST(TcpClient, WritesEverythingAndKnowsItsLocalAddress) {
  Connected t;
  EXPECT_EQ(t.client.LocalIP(), "127.0.0.1");
  EXPECT_NE(t.client.LocalPort(), 0);
  std::string big(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] { got = t.peer.ReceiveAll(big.size(), 3000); });
  t.client.Write(big);
  reader.join();
  EXPECT_TRUE(got == big);
}

TEST(TcpClient, ConnectErrorsCarryErrno) {
  uint16_t closed_port;
  {
    RawListener l;
    closed_port = l.Port();
  }
  TTCPClient client("127.0.0.1", closed_port);
  try {
    client.Connect();
    FAIL() << "connected to a closed port";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), ECONNREFUSED);
    EXPECT_STREQ(e.ClassName(), "EIdSocketError");
  }
  EXPECT_FALSE(client.Connected());
  TTCPClient named("localhost", 1024);  // IPv4 texts only: no resolver is asked
  EXPECT_THROW(named.Connect(), EIdSocketError);
}

TEST(TcpClient, AConnectThatHangsEndsAfterTheTimeOut) {
  // A listener that never accepts: once its queue is full further SYNs are
  // dropped and a connect can only time out.
  RawListener listener("127.0.0.1", 0, 0);
  std::vector<std::unique_ptr<TTCPClient>> fillers;
  bool timed_out = false;
  for (int i = 0; i < 8 && !timed_out; ++i) {
    auto client = std::make_unique<TTCPClient>("127.0.0.1", listener.Port());
    const auto start = Steady::now();
    try {
      client->Connect(300);
      fillers.push_back(std::move(client));
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), ETIMEDOUT);
      EXPECT_GE(MsSince(start), 290);
      // The kernel's own give-up on the SYN comes after more than two
      // minutes; this margin is for telling the two apart, not for speed.
      EXPECT_LT(MsSince(start), 60000);
      timed_out = true;
    }
  }
  EXPECT_TRUE(timed_out);
}

TEST(TcpClient, OrderlyDisconnectEndsWithoutAResetEvenWithUnreadData) {
  Connected t;
  t.peer.Send("unread");
  std::this_thread::sleep_for(20ms);
  t.client.Disconnect();
  EXPECT_FALSE(t.client.Connected());
  EXPECT_FALSE(t.client.HasSocket());
  bool reset = true;
  EXPECT_TRUE(t.peer.WaitForEof(2000, &reset));
  EXPECT_FALSE(reset);
  EXPECT_THROW(t.client.Write("x"), EIdClosedSocket);
  EXPECT_THROW(t.client.ReadLn(10), EIdClosedSocket);
  // The same object connects again.
  t.client.Connect();
  RawSocket again = t.listener.Accept();
  again.Send("ok\n");
  EXPECT_EQ(t.client.ReadLn(2000), "ok");
}

TEST(TcpClient, DisconnectSocketClosesAtOnce) {
  Connected t;
  t.client.DisconnectSocket();
  EXPECT_FALSE(t.client.HasSocket());
  EXPECT_FALSE(t.client.Connected());
  t.client.Disconnect();  // nothing left to do
  EXPECT_TRUE(t.peer.WaitForEof(2000));
}

TEST(TcpClient, APeerResetIsASocketError104) {
  Connected t;
  t.peer.Reset();
  try {
    t.client.ReadLn(2000);
    FAIL() << "no error after a reset";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), ECONNRESET);
  }
  EXPECT_FALSE(t.client.Connected());
}

TEST(TcpClient, WritingToAClosedPeerRaisesWithoutSigpipe) {
  Connected t;
  t.peer.Reset();
  std::this_thread::sleep_for(20ms);
  bool raised = false;
  for (int i = 0; i < 100 && !raised; ++i) {
    try {
      t.client.Write(std::string(65536, 'x'));
    } catch (const EIdSocketError& e) {
      raised = true;
      EXPECT_TRUE(e.LastError() == EPIPE || e.LastError() == ECONNRESET) << e.LastError();
    }
  }
  EXPECT_TRUE(raised);  // and the process is still here
}

// Connected() must see the end of a connection before any read has met it:
// the block transfer and the recovery decide on it alone.
TEST(TcpClient, ConnectedSeesAPeersCloseOrResetWithoutARead) {
  for (const bool reset : {false, true}) {
    Connected t;
    EXPECT_TRUE(t.client.Connected());
    if (reset) {
      t.peer.Reset();
    } else {
      t.peer.Close();
    }
    EXPECT_TRUE(WaitUntil([&] { return !t.client.Connected(); })) << reset;
    EXPECT_TRUE(t.client.HasSocket());
  }
}

TEST(TcpClient, AnAnswerSentJustBeforeTheCloseCanStillBeRead) {
  Connected t;
  t.peer.Send("ok\r\nsv\r\n");
  t.peer.Close();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(t.client.Connected());  // the bytes wait in the kernel
  EXPECT_EQ(t.client.ReadLn(2000), "ok");
  EXPECT_TRUE(t.client.Connected());  // "sv" waits in the client
  EXPECT_EQ(t.client.ReadLn(2000), "sv");
  EXPECT_FALSE(t.client.Connected());
}

TEST(TcpClient, AWriteAfterAResetIsError104EveryTimeAndEndsConnected) {
  Connected t;
  t.peer.Reset();
  std::this_thread::sleep_for(20ms);
  int raised = 0;
  for (int i = 0; i < 3; ++i) {
    try {
      t.client.Write("x");
    } catch (const EIdSocketError& e) {
      ++raised;
      EXPECT_EQ(e.LastError(), ECONNRESET);  // never 32, the broken pipe of later writes
    }
  }
  EXPECT_EQ(raised, 3);
  EXPECT_FALSE(t.client.Connected());
}

TEST(TcpClient, ABrokenConnectionConnectsAgainAndAWorkingOneDoesNot) {
  Connected t;
  try {
    t.client.Connect();
    FAIL() << "connected twice";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), EISCONN);
  }
  t.peer.Reset();
  ASSERT_TRUE(WaitUntil([&] { return !t.client.Connected(); }));
  t.client.Connect();  // no "Already connected."
  RawSocket again = t.listener.Accept();
  ASSERT_TRUE(again.Valid());
  again.Send("ok\n");
  EXPECT_EQ(t.client.ReadLn(2000), "ok");
  EXPECT_TRUE(t.client.Connected());
}

// The LAN device frees itself, or recovers, while another thread holds a
// client in a read: an abort must wake it at once.
TEST(TcpClient, AnAbortFromAnotherThreadWakesABlockedReadAtOnce) {
  struct Case {
    const char* name;
    std::function<void(TTCPClient&)> op;
  };
  const std::string big(32 * 1024 * 1024, 'x');  // more than the socket buffers hold
  const std::vector<Case> cases = {
      {"ReadLn", [](TTCPClient& c) { c.ReadLn(kEndedByOthersMs); }},
      {"ReadReceive", [](TTCPClient& c) { c.ReadReceive(kEndedByOthersMs); }},
      {"Write", [&big](TTCPClient& c) { c.Write(big); }},
  };
  for (const Case& c : cases) {
    Connected t;  // the peer reads nothing: a big write blocks for room
    ASSERT_TRUE(t.client.TryAcquire());
    std::atomic<bool> closed{false};
    std::atomic<long> took_ms{-1};
    std::thread holder([&] {
      const auto start = Steady::now();
      try {
        c.op(t.client);
      } catch (const EIdClosedSocket&) {
        closed = true;
      } catch (const Exception&) {
      }
      took_ms = MsSince(start);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(t.client.Abort());
    holder.join();
    // Only the abort can have ended it: nothing else would for longer than
    // the test runs.
    EXPECT_TRUE(closed.load()) << c.name;
    // Every further operation of this holder fails at once ...
    EXPECT_THROW(t.client.ReadLn(10000), EIdClosedSocket);
    t.client.Disconnect();
    t.client.Release();
    // ... and the next holder works as usual.
    ASSERT_TRUE(t.client.TryAcquire());
    t.client.Connect();
    RawSocket again = t.listener.Accept();
    again.Send("ok\n");
    EXPECT_EQ(t.client.ReadLn(2000), "ok") << c.name;
    t.client.Release();
  }
}

TEST(TcpClient, AnAbortWakesAConnectThatHangs) {
  RawListener listener("127.0.0.1", 0, 0);  // never accepts: later SYNs are dropped
  const auto fillers = FillAcceptQueue(listener);
  TTCPClient client("127.0.0.1", listener.Port());
  ASSERT_TRUE(client.TryAcquire());
  std::atomic<bool> closed{false};
  std::thread holder([&] {
    try {
      // The kernel gives up on its own after minutes: before, only the
      // abort ends it.
      client.Connect(kEndedByOthersMs);
    } catch (const EIdClosedSocket&) {
      closed = true;
    } catch (const Exception&) {
    }
  });
  std::this_thread::sleep_for(100ms);
  client.Abort();
  holder.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(client.HasSocket());
}

TEST(TcpClient, AnAbortOfAClientNoOneHoldsDoesNothing) {
  Connected t;
  EXPECT_FALSE(t.client.Abort());
  EXPECT_FALSE(t.client.Aborted());
  t.peer.Send("ok\n");
  EXPECT_EQ(t.client.ReadLn(2000), "ok");
}

// Other threads ask Connected() and abort while the holder connects, reads
// and closes again and again (run under ThreadSanitizer).
TEST(TcpClient, ConnectedAndAbortAreSafeFromOtherThreadsDuringUse) {
  RawListener listener;
  TTCPClient client("127.0.0.1", listener.Port());
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop) {
      client.Connected();
      client.HasSocket();
      client.Abort();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 200; ++i) {
    if (!client.TryAcquire()) continue;
    try {
      client.Connect();
      RawSocket peer = listener.Accept(100);
      peer.Send("ok\n");
      client.ReadLn(100);
    } catch (const Exception&) {
    }
    client.Disconnect();
    client.Release();
  }
  stop = true;
  watcher.join();
}

TEST(TcpClient, TheInUseFlagIsTakenByOneHolderAtATime) {
  TTCPClient client;
  {
    TTCPClientUse use(client);
    EXPECT_TRUE(use.Held());
    EXPECT_TRUE(client.InUse());
    TTCPClientUse second(client);
    EXPECT_FALSE(second.Held());
  }
  EXPECT_FALSE(client.InUse());
  // Many threads race for it: exactly one wins each round.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (client.TryAcquire()) ++winners;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners.load(), 1);
    client.Release();
  }
}

// On the window's thread a silent peer holds no wait without the wait hook.
// Told by steps, each one wait that times out, not by how long the hook was
// left: each step waits its time however loaded the machine, and no two in a
// row go without the hook.
constexpr int kSilentStepMs = 150;
constexpr int kSilentSteps = 12;

struct SilentPeerCase {
  const char* name;
  // Runs `steps` waits of kSilentStepMs that time out, each after `step`.
  std::function<void(uint16_t silent_port, const std::function<void()>& step)> wait;
};

class TcpClientSilentPeer : public testing::TestWithParam<SilentPeerCase> {};

TEST_P(TcpClientSilentPeer, RunsTheWaitHookAllThroughTheWait) {
  // Never accepts: once its queue is full, further SYNs are dropped.
  RawListener listener("127.0.0.1", 0, 0);
  const auto fillers = FillAcceptQueue(listener);
  TWaitHookSteps hook;
  const auto start = Steady::now();
  GetParam().wait(listener.Port(), [&] { hook.NextStep(); });
  EXPECT_EQ(hook.Steps(), static_cast<size_t>(kSilentSteps));
  EXPECT_GE(MsSince(start), kSilentSteps * (kSilentStepMs - 10));
  EXPECT_TRUE(hook.NoTwoStepsInARowWithoutTheHook());
}

// A connection to a peer that accepts and stays silent.
struct TSilentConnection {
  RawListener answering{"127.0.0.1", 0};
  TTCPClient client{"127.0.0.1", answering.Port()};
  RawSocket peer;
  TSilentConnection() {
    client.Connect();
    peer = answering.Accept();
  }
};

INSTANTIATE_TEST_SUITE_P(
    Waits, TcpClientSilentPeer,
    testing::Values(SilentPeerCase{"Connect",
                                   [](uint16_t port, const std::function<void()>& step) {
                                     TTCPClient client("127.0.0.1", port);
                                     for (int i = 0; i < kSilentSteps; ++i) {
                                       step();
                                       EXPECT_THROW(client.Connect(kSilentStepMs), EIdSocketError);
                                     }
                                   }},
                    SilentPeerCase{"ReadLn",
                                   [](uint16_t, const std::function<void()>& step) {
                                     TSilentConnection c;
                                     for (int i = 0; i < kSilentSteps; ++i) {
                                       step();
                                       EXPECT_EQ(c.client.ReadLn(kSilentStepMs), "");
                                       EXPECT_TRUE(c.client.ReadLnTimedOut());
                                     }
                                   }},
                    SilentPeerCase{"ReadReceive",
                                   [](uint16_t, const std::function<void()>& step) {
                                     TSilentConnection c;
                                     for (int i = 0; i < kSilentSteps; ++i) {
                                       step();
                                       EXPECT_EQ(c.client.ReadReceive(kSilentStepMs), "");
                                     }
                                   }}),
    [](const testing::TestParamInfo<SilentPeerCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
