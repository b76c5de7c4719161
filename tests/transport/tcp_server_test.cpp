#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "raw_socket.h"
#include "tcp_server.h"
#include "wait_hook_steps.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Records what the events saw; every field under `lock`.
struct Journal {
  std::mutex lock;
  std::vector<std::string> events;
  std::vector<std::string> errors;
  std::vector<TTCPConnectionPtr> connections;
  std::atomic<int> executes{0};
  std::atomic<int> disconnects{0};

  void Add(const std::string& e) {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(lock);
    return events;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> guard(lock);
    return errors;
  }
  TTCPConnectionPtr Connection(size_t i) {
    std::lock_guard<std::mutex> guard(lock);
    return i < connections.size() ? connections[i] : nullptr;
  }
};

// An echo server: each execute reads what is there (100 ms read time-out)
// and writes it back; read errors are recorded by class and errno.
void MakeEcho(TTCPServer& server, Journal& j, int read_timeout_ms = 100) {
  server.SetOnConnect([&j, read_timeout_ms](const TTCPConnectionPtr& c) {
    c->SetReadTimeout(read_timeout_ms);
    std::lock_guard<std::mutex> guard(j.lock);
    j.connections.push_back(c);
    j.events.push_back("connect");
  });
  server.SetOnExecute([&j](const TTCPConnectionPtr& c) {
    ++j.executes;
    try {
      const std::string data = c->ReadAvailable();
      if (!data.empty()) c->Write(data);
    } catch (const EIdSocketError& e) {
      std::lock_guard<std::mutex> guard(j.lock);
      j.errors.push_back("socket " + std::to_string(e.LastError()));
    } catch (const Exception& e) {
      std::lock_guard<std::mutex> guard(j.lock);
      j.errors.push_back(e.ClassName());
    }
  });
  server.SetOnDisconnect([&j](const TTCPConnectionPtr&) {
    j.Add("disconnect");
    ++j.disconnects;
  });
}

TEST(TcpServer, PortZeroBindsAPortThatIsReadBack) {
  Journal j;  // outlives the server whose events write it
  TTCPServer server;
  MakeEcho(server, j);
  server.SetBindIP("127.0.0.1");
  server.SetDefaultPort(0);
  server.Activate();
  EXPECT_TRUE(server.Active());
  const uint16_t port = server.DefaultPort();
  ASSERT_NE(port, 0);
  RawSocket client = RawSocket::Connect("127.0.0.1", port);
  ASSERT_TRUE(client.Valid());
  ASSERT_TRUE(WaitUntil([&] { return j.Connection(0) != nullptr; }));
  const TTCPConnectionPtr c = j.Connection(0);
  EXPECT_EQ(c->LocalPort(), port);
  EXPECT_EQ(c->LocalIP(), "127.0.0.1");
  EXPECT_EQ(c->PeerIP(), "127.0.0.1");
  EXPECT_NE(c->PeerPort(), 0);
  client.Send("ping");
  EXPECT_EQ(client.ReceiveAll(4, 2000), "ping");
}

TEST(TcpServer, EachConnectionRunsConnectExecuteAgainAndDisconnectOnItsThread) {
  TTCPServer server;
  std::mutex lock;
  std::vector<std::thread::id> ids;  // under lock
  std::atomic<int> executes{0};
  std::atomic<bool> disconnected{false};
  auto note = [&] {
    std::lock_guard<std::mutex> guard(lock);
    ids.push_back(std::this_thread::get_id());
  };
  server.SetOnConnect([&](const TTCPConnectionPtr& c) {
    c->SetReadTimeout(20);
    note();
  });
  server.SetOnExecute([&](const TTCPConnectionPtr& c) {
    note();
    ++executes;
    try {
      c->ReadAvailable();
    } catch (const Exception&) {
    }
  });
  server.SetOnDisconnect([&](const TTCPConnectionPtr&) {
    note();
    disconnected = true;
  });
  server.SetBindIP("127.0.0.1");
  server.Activate();
  RawSocket client = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  // Idle: the read time-out makes the execute event return and run again.
  EXPECT_TRUE(WaitUntil([&] { return executes.load() >= 5; }));
  EXPECT_FALSE(disconnected.load());
  client.Close();
  ASSERT_TRUE(WaitUntil([&] { return disconnected.load(); }));
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  EXPECT_NE(ids.front(), std::this_thread::get_id());
}

TEST(TcpServer, ReadAvailableWaitsTheReadTimeOutAndDeliversWhatCame) {
  TTCPServer server;
  std::atomic<long> empty_wait_ms{-1};
  std::string received;  // written by the connection thread before `done`
  std::atomic<bool> done{false};
  server.SetOnExecute([&](const TTCPConnectionPtr& c) {
    if (done) {
      c->Disconnect();
      return;
    }
    c->SetReadTimeout(200);
    const auto start = Steady::now();
    const std::string first = c->ReadAvailable();
    empty_wait_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
    if (!first.empty()) return;
    c->SetReadTimeout(3000);
    received = c->ReadAvailable();
    done = true;
  });
  server.SetBindIP("127.0.0.1");
  server.Activate();
  RawSocket client = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  ASSERT_TRUE(WaitUntil([&] { return empty_wait_ms.load() >= 0; }));
  EXPECT_GE(empty_wait_ms.load(), 190);
  client.Send("abc");
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(received, "abc");
}

TEST(TcpServer, TheConnectionListFollowsOpenConnections) {
  Journal j;  // outlives the server whose events write it
  TTCPServer server;
  MakeEcho(server, j);
  server.SetBindIP("127.0.0.1");
  server.Activate();
  RawSocket a = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  RawSocket b = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 2; }));
  a.Close();
  EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));
  EXPECT_EQ(server.Connections().size(), 1u);
}

TEST(TcpServer, APeersOrderlyCloseAndResetAreTold) {
  Journal j;  // outlives the server whose events write it
  TTCPServer server;
  MakeEcho(server, j);
  server.SetBindIP("127.0.0.1");
  server.Activate();
  {
    RawSocket client = RawSocket::Connect("127.0.0.1", server.DefaultPort());
    ASSERT_TRUE(WaitUntil([&] { return j.Connection(0) != nullptr; }));
    client.Close();
    ASSERT_TRUE(WaitUntil([&] { return j.disconnects.load() == 1; }));
  }
  {
    RawSocket client = RawSocket::Connect("127.0.0.1", server.DefaultPort());
    ASSERT_TRUE(WaitUntil([&] { return j.Connection(1) != nullptr; }));
    client.Send("x");
    ASSERT_EQ(client.ReceiveAll(1, 2000), "x");
    client.Reset();
    ASSERT_TRUE(WaitUntil([&] { return j.disconnects.load() == 2; }));
  }
  const std::vector<std::string> errors = j.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "EIdConnClosedGracefully");
  EXPECT_EQ(errors[1], "socket " + std::to_string(ECONNRESET));
  EXPECT_FALSE(j.Connection(0)->Connected());
  EXPECT_FALSE(j.Connection(0)->HasSocket());
}

TEST(TcpServer, DisconnectFromAnotherThreadWakesTheConnection) {
  Journal j;  // outlives the server whose events write it
  TTCPServer server;
  MakeEcho(server, j, TTCPConnection::kInfiniteTimeout);  // blocks in its read
  server.SetBindIP("127.0.0.1");
  server.Activate();
  RawSocket client = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  ASSERT_TRUE(WaitUntil([&] { return j.executes.load() >= 1; }));
  const TTCPConnectionPtr c = j.Connection(0);
  c->Disconnect();
  EXPECT_FALSE(c->Connected());
  ASSERT_TRUE(WaitUntil([&] { return j.disconnects.load() == 1; }));
  EXPECT_EQ(j.Errors(), std::vector<std::string>{"EIdClosedSocket"});
  EXPECT_TRUE(client.WaitForEof(2000));
  EXPECT_THROW(c->ReadAvailable(), EIdClosedSocket);
  c->Disconnect();  // again, after its socket is gone: harmless
  EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; }));
}

TEST(TcpServer, DeactivateJoinsConnectionsAndStopsListening) {
  Journal j;  // outlives the server whose events write it
  TTCPServer server;
  MakeEcho(server, j);
  server.SetBindIP("127.0.0.1");
  server.Activate();
  const uint16_t port = server.DefaultPort();
  RawSocket a = RawSocket::Connect("127.0.0.1", port);
  RawSocket b = RawSocket::Connect("127.0.0.1", port);
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 2; }));
  server.Deactivate();
  // Every disconnect event has run when Deactivate returns.
  EXPECT_EQ(j.disconnects.load(), 2);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.ConnectionCount(), 0u);
  EXPECT_TRUE(a.WaitForEof(2000));
  EXPECT_FALSE(RawSocket::Connect("127.0.0.1", port).Valid());
  server.Deactivate();  // a second stop does nothing
}

TEST(TcpServer, RestartsOnTheSamePort) {
  Journal j;  // outlives the server whose events write it
  TTCPServer server;
  MakeEcho(server, j);
  // A point of this test's own: a port the kernel chose could be given to
  // another test's socket while the server is down.
  server.SetBindIP("127.0.10.3");
  server.SetDefaultPort(1024);
  server.Activate();
  const uint16_t port = server.DefaultPort();
  {
    RawSocket client = RawSocket::Connect("127.0.10.3", port);
    client.Send("one");
    EXPECT_EQ(client.ReceiveAll(3, 2000), "one");
    server.Deactivate();  // this side closes first: its sockets sit in TIME_WAIT
  }
  server.SetDefaultPort(port);
  server.Activate();
  EXPECT_EQ(server.DefaultPort(), port);
  RawSocket client = RawSocket::Connect("127.0.10.3", port);
  client.Send("two");
  EXPECT_EQ(client.ReceiveAll(3, 2000), "two");
}

TEST(TcpServer, APortInUseIsASocketError) {
  RawListener other("127.0.0.1", 0);
  TTCPServer server;
  server.SetBindIP("127.0.0.1");
  server.SetDefaultPort(other.Port());
  try {
    server.Activate();
    FAIL() << "bound a port in use";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.LastError(), EADDRINUSE);
  }
  EXPECT_FALSE(server.Active());
}

TEST(TcpServer, AnExceptionFromAnEventEndsOnlyThatConnection) {
  Journal j;  // outlives the server whose events write it
  TTCPServer server;
  MakeEcho(server, j);
  server.SetOnExecute([&j](const TTCPConnectionPtr& c) {
    c->SetReadTimeout(100);
    const std::string data = c->ReadAvailable();  // may raise: the server copes
    if (data == "boom") throw std::runtime_error("handler failed");
    if (!data.empty()) c->Write(data);
  });
  server.SetBindIP("127.0.0.1");
  server.Activate();
  RawSocket a = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  a.Send("boom");
  EXPECT_TRUE(a.WaitForEof(2000));
  RawSocket b = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  b.Send("fine");
  EXPECT_EQ(b.ReceiveAll(4, 2000), "fine");
}

// The LAN device stops and frees its data server from inside the server's
// own disconnect event.
TEST(TcpServer, StopAndFreeFromInsideADisconnectEvent) {
  auto server = std::make_unique<TTCPServer>();
  TTCPServer* raw = server.get();
  std::mutex lock;
  std::unique_ptr<TTCPServer> owned = std::move(server);  // under lock
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<bool> freed{false};
  raw->SetOnConnect([&](const TTCPConnectionPtr& c) {
    c->SetReadTimeout(50);
    ++connects;
  });
  raw->SetOnExecute([](const TTCPConnectionPtr& c) {
    try {
      c->ReadAvailable();
    } catch (const Exception&) {
    }
  });
  raw->SetOnDisconnect([&](const TTCPConnectionPtr&) {
    ++disconnects;
    std::unique_ptr<TTCPServer> victim;
    {
      std::lock_guard<std::mutex> guard(lock);
      victim = std::move(owned);
    }
    if (!victim) return;  // the other connections' events during the stop
    victim->Deactivate();
    victim.reset();  // the server object is gone while this event still runs
    freed = true;
  });
  raw->SetBindIP("127.0.0.1");
  raw->Activate();
  const uint16_t port = raw->DefaultPort();
  RawSocket a = RawSocket::Connect("127.0.0.1", port);
  RawSocket b = RawSocket::Connect("127.0.0.1", port);
  RawSocket c = RawSocket::Connect("127.0.0.1", port);
  ASSERT_TRUE(WaitUntil([&] { return connects.load() == 3; }));
  a.Close();  // its disconnect event stops the server
  ASSERT_TRUE(WaitUntil([&] { return freed.load(); }));
  // The stop joined the two other connection threads after their events.
  EXPECT_EQ(disconnects.load(), 3);
  EXPECT_TRUE(b.WaitForEof(2000));
  EXPECT_TRUE(c.WaitForEof(2000));
  EXPECT_FALSE(RawSocket::Connect("127.0.0.1", port).Valid());
}

// The device stops its server from a disconnect event while its owner, on
// another thread, stops and frees it: the owner's stop must not return while
// that event still runs, or the event outlives the device it works on.
TEST(TcpServer, AStopFromOutsideWaitsForAnEventThatIsStoppingTheServer) {
  for (const bool free_it : {false, true}) {
    auto server = std::make_unique<TTCPServer>();
    TTCPServer* raw = server.get();
    std::atomic<bool> stop_begun{false};
    std::atomic<bool> event_done{false};
    raw->SetOnExecute([](const TTCPConnectionPtr& c) {
      c->SetReadTimeout(50);
      try {
        c->ReadAvailable();
      } catch (const Exception&) {
      }
    });
    raw->SetOnDisconnect([&](const TTCPConnectionPtr&) {
      raw->Deactivate();
      stop_begun = true;
      std::this_thread::sleep_for(300ms);  // the rest of the device's clean-up
      event_done = true;
    });
    raw->SetBindIP("127.0.0.1");
    raw->Activate();
    RawSocket a = RawSocket::Connect("127.0.0.1", raw->DefaultPort());
    ASSERT_TRUE(WaitUntil([&] { return raw->ConnectionCount() == 1; }));
    a.Close();
    ASSERT_TRUE(WaitUntil([&] { return stop_begun.load(); }));
    if (free_it) {
      server.reset();
    } else {
      raw->Deactivate();
    }
    EXPECT_TRUE(event_done.load()) << (free_it ? "freed" : "deactivated");
    server.reset();
  }
}

// The data server takes a device's data connection only from the device.
TEST(TcpServer, APeerOtherThanTheAllowedOneIsClosedAtOnceWithAnErrorLine) {
  TLogCapture log;
  Journal j;  // outlives the server whose events write it
  TTCPServer server;
  MakeEcho(server, j);
  server.SetBindIP("127.0.0.1");
  server.SetAllowedPeerIP("127.0.0.2");
  server.SetLogId(log.Id());
  server.Activate();
  RawSocket stranger = RawSocket::Connect("127.0.0.1", server.DefaultPort(), "127.0.0.3");
  ASSERT_TRUE(stranger.Valid());
  EXPECT_TRUE(stranger.WaitForEof(2000));
  RawSocket device = RawSocket::Connect("127.0.0.1", server.DefaultPort(), "127.0.0.2");
  device.Send("data");
  EXPECT_EQ(device.ReceiveAll(4, 2000), "data");
  EXPECT_EQ(j.Events(), std::vector<std::string>{"connect"});  // the stranger had no event
  server.Deactivate();
  const std::string text = log.Text();
  EXPECT_NE(text.find("TTCPServer: connection from 127.0.0.3:"), std::string::npos) << text;
  EXPECT_NE(text.find("refused, only 127.0.0.2 may connect"), std::string::npos) << text;
}

// A peer that resets its connection before the server has accepted it is
// still known by the address it came from: its connection is taken, runs its
// events and ends as reset, and is never refused as a foreign peer.
TEST(TcpServer, AConnectionResetBeforeItsAcceptIsTakenFromItsPeer) {
  TLogCapture log;
  Journal j;  // outlives the server whose events write it
  TTCPServer server;
  MakeEcho(server, j);
  server.SetBindIP("127.0.0.1");
  server.SetAllowedPeerIP("127.0.0.2");
  server.SetMaxConnections(64);
  server.SetLogId(log.Id());
  server.Activate();
  constexpr int kBurst = 30;
  for (int i = 0; i < kBurst; ++i) {
    RawSocket peer = RawSocket::Connect("127.0.0.1", server.DefaultPort(), "127.0.0.2");
    ASSERT_TRUE(peer.Valid());
    peer.Reset();
  }
  EXPECT_TRUE(WaitUntil([&] { return j.disconnects.load() == kBurst; }))
      << j.disconnects.load() << "\n"
      << log.Written();
  server.Deactivate();
  EXPECT_EQ(log.Text().find("refused"), std::string::npos) << log.Text();
}

// A deactivation on the window's thread waits for the connection threads as
// every wait there does: while a disconnect event still runs, the wait hook
// runs all through. Told by steps, each a deactivation whose event runs on
// past the hook's period, not by how long the hook was left: no two steps in
// a row go without it, however loaded the machine.
TEST(TcpServer, ADeactivationRunsTheWaitHookWhileAnEventStillRuns) {
  constexpr int kSteps = 12;
  constexpr auto kEvent = std::chrono::milliseconds(150);
  std::atomic<bool> connected{false};
  TTCPServer server;
  server.SetBindIP("127.0.0.1");
  server.SetOnConnect([&](const TTCPConnectionPtr&) { connected = true; });
  server.SetOnDisconnect([&](const TTCPConnectionPtr&) { std::this_thread::sleep_for(kEvent); });
  TWaitHookSteps hook;
  const auto start = Steady::now();
  for (int step = 0; step < kSteps; ++step) {
    connected = false;
    server.Activate();
    RawSocket client = RawSocket::Connect("127.0.0.1", server.DefaultPort());
    ASSERT_TRUE(client.Valid());
    ASSERT_TRUE(WaitUntil([&] { return connected.load(); }));
    hook.NextStep();
    server.Deactivate();
  }
  EXPECT_GE(Steady::now() - start, kSteps * kEvent);
  EXPECT_TRUE(hook.NoTwoStepsInARowWithoutTheHook());
}

TEST(TcpServer, AConnectionBeyondTheMostAtATimeIsClosedAtOnce) {
  Journal j;  // outlives the server whose events write it
  TTCPServer server;
  MakeEcho(server, j);
  server.SetBindIP("127.0.0.1");
  server.SetMaxConnections(2);
  server.Activate();
  RawSocket a = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  RawSocket b = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 2; }));
  RawSocket c = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  EXPECT_TRUE(c.WaitForEof(2000));
  a.Close();
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));
  RawSocket d = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  d.Send("ok");
  EXPECT_EQ(d.ReceiveAll(2, 2000), "ok");
}

// Where the newest connection wins, the limit never refuses it: the oldest
// open connection is ended for it, with an error line, and one whose close
// is under way no longer counts.
TEST(TcpServer, WhereTheNewestWinsTheOldestConnectionMakesRoomForIt) {
  TLogCapture log;
  Journal j;  // outlives the server whose events write it
  TTCPServer server;
  MakeEcho(server, j);
  server.SetBindIP("127.0.0.1");
  server.SetMaxConnections(2);
  server.SetNewestWins(true);
  server.SetLogId(log.Id());
  server.Activate();
  RawSocket a = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));
  RawSocket b = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 2; }));
  RawSocket c = RawSocket::Connect("127.0.0.1", server.DefaultPort());
  EXPECT_TRUE(a.WaitForEof(5000));
  c.Send("ok");
  EXPECT_EQ(c.ReceiveAll(2, 5000), "ok");
  b.Send("ok");
  EXPECT_EQ(b.ReceiveAll(2, 5000), "ok");
  server.Deactivate();
  const std::string text = log.Text();
  EXPECT_NE(text.find("connections -> the oldest"), std::string::npos) << text;
  EXPECT_EQ(text.find("refused"), std::string::npos) << text;
}

double ProcessCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// An execute event that returns without reading (the LAN device's early
// return while it has no server), or reads with no wait, must not make the
// connection's thread spin.
TEST(TcpServer, AnIdleConnectionCostsNoCpuWhateverItsEventDoes) {
  struct Case {
    const char* name;
    TTCPServer::TConnectionEvent execute;
  };
  const std::vector<Case> cases = {
      {"returns at once", [](const TTCPConnectionPtr&) {}},
      {"reads without waiting",
       [](const TTCPConnectionPtr& c) {
         c->SetReadTimeout(0);
         c->ReadAvailable();
       }},
  };
  for (const Case& c : cases) {
    std::atomic<int> executes{0};
    TTCPServer server;
    server.SetOnExecute([&](const TTCPConnectionPtr& connection) {
      ++executes;
      c.execute(connection);
    });
    server.SetBindIP("127.0.0.1");
    server.Activate();
    RawSocket client = RawSocket::Connect("127.0.0.1", server.DefaultPort());
    ASSERT_TRUE(WaitUntil([&] { return executes.load() > 0; }));
    const double cpu_before = ProcessCpuMs();
    const int executes_before = executes.load();
    std::this_thread::sleep_for(500ms);
    const double cpu_ms = ProcessCpuMs() - cpu_before;
    const int calls = executes.load() - executes_before;
    EXPECT_LT(cpu_ms, 100.0) << c.name;
    EXPECT_LE(calls, 500 / TTCPServer::kIdleBackoffMs + 2) << c.name;
    // The back-off still lets data and the peer's close through at once.
    client.Close();
    const auto closed_at = Steady::now();
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 0; })) << c.name;
    EXPECT_LT(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - closed_at).count(),
        1000)
        << c.name;
  }
}

// The LAN device stops its server from the disconnect event only; the driving
// thread frees it afterwards, and must not do so while that event still runs.
TEST(TcpServer, StoppedFromItsDisconnectEventAndFreedAfterwardsOnTheDrivingThread) {
  auto server = std::make_unique<TTCPServer>();
  TTCPServer* raw = server.get();
  std::atomic<bool> stopped{false};
  std::atomic<bool> event_running{false};
  std::atomic<int> events_after_free{0};
  std::atomic<bool> freed{false};
  raw->SetOnExecute([&](const TTCPConnectionPtr& c) {
    if (freed) ++events_after_free;
    c->SetReadTimeout(50);
    try {
      c->ReadAvailable();
    } catch (const Exception&) {
    }
  });
  raw->SetOnDisconnect([&](const TTCPConnectionPtr&) {
    event_running = true;
    raw->Deactivate();
    EXPECT_FALSE(raw->Active());
    stopped = true;
    std::this_thread::sleep_for(100ms);  // the rest of the device's clean-up
    event_running = false;
  });
  raw->SetBindIP("127.0.0.1");
  raw->Activate();
  const uint16_t port = raw->DefaultPort();
  RawSocket a = RawSocket::Connect("127.0.0.1", port);
  ASSERT_TRUE(WaitUntil([&] { return raw->ConnectionCount() == 1; }));
  a.Close();
  ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
  EXPECT_FALSE(RawSocket::Connect("127.0.0.1", port).Valid());
  server.reset();  // waits for the event that stopped it
  freed = true;
  EXPECT_FALSE(event_running.load());
  EXPECT_EQ(events_after_free.load(), 0);
}

}  // namespace
