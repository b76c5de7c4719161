// What the simulated devices of this process still have to do by themselves:
// requests they have taken in (or that wait in their sockets) and not yet
// handled, answers they are still sending. The test clocks move on only once
// there is none, so that a loaded machine, which stretches the devices' real
// time, never turns an answer into a time-out of the code under test.
//
// Only work a device does without anything more from the code under test
// counts: a device that waits for the host (for more bytes, for its data to
// be taken) is idle, and so is one in a delay or silence a test has set,
// which runs on its own real time as before. So a time-out that a test
// expects still comes quickly on the test clock. The simulators mark their
// own work (TBusy, TPause) and show what their own sockets and queues hold
// (TProbe); nothing here looks at the code under test.
//
// What a device has given and the code under test has not taken yet is told
// apart (TUntakenProbe): an answer on the wire, which the kernel shows on the
// host's end of the connection by its addresses, or in the test bed's own
// record of the transfers it completed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "kernel_view.h"

namespace qz_test {

class TSimWork {
 public:
  // Held while a simulator handles what it has taken in. Movable, so that
  // the handling goes on on another thread without a gap.
  class TBusy {
   public:
    TBusy() { Count() += 1; }
    TBusy(TBusy&& other) noexcept : held_(other.held_) { other.held_ = false; }
    TBusy& operator=(TBusy&&) = delete;
    ~TBusy() {
      if (held_) Count() -= 1;
    }

   private:
    bool held_ = true;
  };

  // Inside a TBusy: a delay the device takes on purpose (or a wait for one),
  // during which the clocks run.
  class TPause {
   public:
    TPause() { Count() -= 1; }
    ~TPause() { Count() += 1; }
    TPause(const TPause&) = delete;
    TPause& operator=(const TPause&) = delete;
  };

  // A function of a simulator's, asked while it is registered; it runs under
  // the registry's lock and may take only locks that are never held while a
  // registration is made or dropped.
  template <typename F>
  class TRegistered {
   public:
    using Function = F;
    explicit TRegistered(F f) {
      std::lock_guard<std::mutex> guard(Lock());
      it_ = Registry<F>().insert(Registry<F>().end(), std::move(f));
    }
    ~TRegistered() {
      std::lock_guard<std::mutex> guard(Lock());
      Registry<F>().erase(it_);
    }
    TRegistered(const TRegistered&) = delete;
    TRegistered& operator=(const TRegistered&) = delete;

   private:
    typename std::list<F>::iterator it_;
  };

  // Work that a simulator's own state shows (bytes waiting in its sockets, a
  // transmit queue not yet drained).
  using TProbe = TRegistered<std::function<bool()>>;

  // What a simulator has given the code under test that it has not taken
  // yet, as the wire shows it: bytes the device sent that lie unread on the
  // host's end of a connection (in the kernel's table, read at most once per
  // question, by `table`), a transfer the device completed that the host
  // has not reaped.
  using TTableOnce = std::function<const TTcpTable&()>;
  using TUntakenProbe = TRegistered<std::function<bool(const TTableOnce& table)>>;

  // True while some simulator has given something the host has not taken.
  static bool Untaken() {
    std::optional<TTcpTable> read;
    const TTableOnce table = [&]() -> const TTcpTable& {
      if (!read) read = TTcpTable::Read();
      return *read;
    };
    std::lock_guard<std::mutex> guard(Lock());
    const auto& untaken = Registry<TUntakenProbe::Function>();
    return std::any_of(untaken.begin(), untaken.end(), [&](const auto& u) { return u(table); });
  }

  // True while some simulator has work in flight.
  static bool Pending() {
    if (Count().load() > 0) return true;
    std::lock_guard<std::mutex> guard(Lock());
    const auto& probes = Registry<TProbe::Function>();
    return std::any_of(probes.begin(), probes.end(), [](const auto& p) { return p(); });
  }

  // Waits (real time) until no simulator has work in flight. A simulator
  // stuck in its work must not hang the test: after kMostMs the clock goes
  // on, as without this wait.
  static constexpr int kMostMs = 10000;
  static void WaitDone() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMostMs);
    while (Pending() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

 private:
  static std::atomic<int>& Count() {
    static std::atomic<int> count{0};
    return count;
  }
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  template <typename F>
  static std::list<F>& Registry() {
    static std::list<F> registered;
    return registered;
  }
};

}  // namespace qz_test
