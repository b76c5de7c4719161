#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_resolver.h"
#include "logger.h"
#include "raw_socket.h"
#include "stand_in_path.h"
#include "tcp_client.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

// A stand-in "nslookup" that records its arguments and prints `output`.
std::string FakeNslookup(const StandInPath& path, const std::string& output) {
  const std::string args = path.File("args");
  const std::string out = path.File("output");
  {
    std::ofstream f(out, std::ios::binary);
    f << output;
  }
  path.Add("nslookup",
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + args + "'\ncat '" + out + "'\n");
  return args;
}

const char kLocalServerOneAddress[] =
    "Server:\t\t127.0.0.53\n"
    "Address:\t127.0.0.53#53\n"
    "\n"
    "Non-authoritative answer:\n"
    "Name:\tdevice.example\n"
    "Address: 192.0.2.7\n";

TEST(LookupHostIPs, RunsNslookupWithTheHostAsItsOnlyArgument) {
  StandInPath path;
  const std::string args = FakeNslookup(path, kLocalServerOneAddress);
  std::string error = "stale";
  const auto list = LookupHostIPs("device.example", error);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(*list, TStringList{"192.0.2.7"});
  EXPECT_EQ(error, "");
  EXPECT_EQ(StandInPath::ReadFile(args), "device.example\n");
  EXPECT_EQ(LookupHostIP("device.example"), "192.0.2.7");
}

TEST(LookupHostIPs, KeepsOnlyTheHostsIPv4Addresses) {
  struct Case {
    std::string output;
    TStringList addresses;
    std::string single;
  };
  const std::vector<Case> cases = {
      {kLocalServerOneAddress, {"192.0.2.7"}, "192.0.2.7"},
      // Two addresses, in the order printed.
      {"Address: 127.0.0.53#53\nAddress: 192.0.2.8\nAddress: 192.0.2.7\n",
       {"192.0.2.8", "192.0.2.7"},
       ""},
      // A name server outside 127.0.0.x: its "address#53" line is not the host's.
      {"Server:\t\t192.0.2.1\nAddress:\t192.0.2.1#53\n\nName: d\nAddress: 192.0.2.9\n",
       {"192.0.2.9"},
       "192.0.2.9"},
      // IPv6 texts are no IPv4 addresses.
      {"Address: 127.0.0.53#53\nAddress: 2001:db8::5\nAddress: 192.0.2.7\n",
       {"192.0.2.7"},
       "192.0.2.7"},
      // "127.0.0" anywhere in the text drops the line.
      {"Address: 127.0.0.9\nAddress: 10.127.0.0\nAddress: 192.0.2.7\n", {"192.0.2.7"}, "192.0.2.7"},
      // Duplicates stay; CR LF line ends; lines without "Address" are skipped.
      {"Name: 192.0.2.1\r\nAddress: 192.0.2.7\r\nAddress: 192.0.2.7\r\n",
       {"192.0.2.7", "192.0.2.7"},
       ""},
      // No digit at all, or garbage after the address.
      {"Address:\nAddresses: none\nAddress: 192.0.2.7 extra\n", {}, ""},
      // Nothing resolved with a local name server.
      {"Server: 127.0.0.53\nAddress: 127.0.0.53#53\n\n** server can't find x: NXDOMAIN\n", {}, ""},
  };
  for (const Case& c : cases) {
    StandInPath path;
    FakeNslookup(path, c.output);
    std::string error;
    const auto list = LookupHostIPs("device", error);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(*list, c.addresses) << c.output;
    EXPECT_EQ(error, "");
    EXPECT_EQ(LookupHostIP("device"), c.single) << c.output;
  }
}

TEST(LookupHostIPs, WithoutNslookupTheResultIsNil) {
  StandInPath path(StandInPath::Mode::kOnly);
  std::string error;
  EXPECT_EQ(LookupHostIPs("device.example", error), nullptr);
  EXPECT_EQ(error, "Error: executable nslookup not found");
  EXPECT_EQ(LookupHostIP("device.example"), "");
}

TEST(LookupHostIPs, RefusesHostsThatCouldBeOptions) {
  StandInPath path;
  const std::string args = FakeNslookup(path, kLocalServerOneAddress);
  for (const std::string host : {"-type=any", "-", "a b", "x;y", "", "$(id)"}) {
    std::string error;
    const auto list = LookupHostIPs(host, error);
    ASSERT_NE(list, nullptr) << host;
    EXPECT_TRUE(list->empty()) << host;
    EXPECT_FALSE(error.empty()) << host;
  }
  EXPECT_FALSE(std::filesystem::exists(args));  // nslookup never ran
}

TEST(LookupHostIPs, AHangingNslookupIsKilledAndGivesAnEmptyList) {
  StandInPath path;
  // Only the kill ends it within the test's time.
  path.Add("nslookup", "echo 'Address: 192.0.2.7'\nexec sleep 600\n");
  std::string error;
  const auto list = LookupHostIPs("device", error, 300);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(kNslookupTimeLimitMs, 10000u);
}

// Lines of a memory-logging logger that contain "TTCPThread".
TStringList ThreadLines(int id) {
  TStringList lines;
  for (const std::string& l : GetLogger(id)->MemLines()) {
    const size_t p = l.find("TTCPThread");
    if (p != std::string::npos) lines.push_back(l.substr(p));
  }
  return lines;
}

// The logging unit ends with each test, as it ends with the program.
class TTCPThreadTest : public ::testing::Test {
 protected:
  void TearDown() override { LogFinalize(); }
};

TEST_F(TTCPThreadTest, RunsTheFunctionOnceAndLogsItsSteps) {
  for (const bool ok : {true, false}) {
    const int id = CreateLogger();
    LogEnableMemory(id, true);
    std::atomic<int> calls{0};
    int data = 42;
    std::atomic<void*> seen{nullptr};
    std::weak_ptr<TTCPThread> watch;
    {
      auto t = TTCPThread::Create(
          id,
          [&](void* d) {
            seen = d;
            ++calls;
            return ok;
          },
          &data, "(ReadHardFeature)");
      watch = t;
      EXPECT_EQ(t->Name(), "TTCPThread(ReadHardFeature)");
    }  // the handle is dropped at once: the thread frees itself
    ASSERT_TRUE(WaitUntil([&] { return watch.expired(); }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(seen.load(), &data);
    const TStringList expected = {
        "TTCPThread(ReadHardFeature).Created",
        "TTCPThread(ReadHardFeature).Execute",
        ok ? "TTCPThread(ReadHardFeature).Execute -> ok"
           : "TTCPThread(ReadHardFeature).Execute failed",
        "TTCPThread(ReadHardFeature).Execute END",
    };
    EXPECT_EQ(ThreadLines(id), expected);
  }
}

TEST_F(TTCPThreadTest, AnExceptionOfTheFunctionIsLoggedAndTheThreadStillFreesItself) {
  StandInPath files;  // a scratch directory for the logger's exception file
  const int id = CreateLogger();
  LogEnableMemory(id, true);
  LogSetDirectory(id, files.File(""));
  std::weak_ptr<TTCPThread> watch = TTCPThread::Create(
      id, [](void*) -> bool { throw std::runtime_error("no device"); }, nullptr, "");
  ASSERT_TRUE(WaitUntil([&] { return watch.expired(); }));
  const TStringList expected = {"TTCPThread.Created", "TTCPThread.Execute",
                                "TTCPThread.Execute exception"};
  EXPECT_EQ(ThreadLines(id), expected);
  bool message_logged = false;
  for (const std::string& l : GetLogger(id)->MemLines()) {
    message_logged = message_logged || l.find("no device") != std::string::npos;
  }
  EXPECT_TRUE(message_logged);
}

TEST_F(TTCPThreadTest, RunsOnAFourMebibyteStack) {
  size_t stack = 0;
  auto t = TTCPThread::Create(
      kLogIdNone,
      [&](void*) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return true;
      },
      nullptr, "");
  t->WaitFor();
  EXPECT_GE(stack, kWorkerThreadStackSize);
}

// A LAN device frees what its one-shot threads use only after they have
// ended; it wakes a thread blocked on a request by aborting its client.
TEST_F(TTCPThreadTest, TheOwnerKnowsWhenItsThreadsHaveEndedAndWaitsBounded) {
  RawListener device;
  struct Work {
    TTCPClient client;
    std::atomic<bool> reading{false};
    std::string answer = "untouched";
  };
  auto work = std::make_unique<Work>();
  work->client.SetHost("127.0.0.1");
  work->client.SetPort(device.Port());
  TTCPThreads threads;
  threads.Start(
      -1,
      [](void* data) {
        Work& w = *static_cast<Work*>(data);
        TTCPClientUse use(w.client);
        try {
          w.client.Connect();
          w.reading = true;
          w.answer = w.client.ReadLn(10000);  // the device never answers
        } catch (const Exception&) {
          w.answer = "aborted";
        }
        w.client.Disconnect();
        return true;
      },
      work.get(), "(Test)");
  RawSocket peer = device.Accept();
  ASSERT_TRUE(WaitUntil([&] { return work->reading.load(); }));
  EXPECT_EQ(threads.Running(), 1u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(threads.WaitAll(50));  // bounded: the blocked thread is reported
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  EXPECT_TRUE(work->client.Abort());
  EXPECT_TRUE(threads.WaitAll(kLongerThanAnyTestMs));
  EXPECT_EQ(threads.Running(), 0u);
  EXPECT_EQ(work->answer, "aborted");
  work.reset();  // nothing of the thread touches it any more
}

}  // namespace
