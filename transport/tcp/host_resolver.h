// Host names to IPv4 addresses through the system "nslookup", and the
// one-shot worker thread of the LAN device.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helpers.h"
#include "qz_thread.h"

// nslookup is killed after this long; its list is then empty.
constexpr uint32_t kNslookupTimeLimitMs = 10000;

// The IPv4 addresses that "nslookup <Host>" prints, in its order, duplicates
// kept: from every line that holds "Address", the text from its first digit
// on, unless it holds "127.0.0" or "#" (the name server's own line) or is no
// IPv4 text. nullptr with ErrorText "Error: executable nslookup not found"
// when nslookup cannot be started. A Host that is not a plain host name or
// IPv4 text is refused without running nslookup: an empty list with an
// ErrorText. nslookup is killed after `time_limit_ms` (tests shorten it).
std::unique_ptr<TStringList> LookupHostIPs(const std::string& Host, std::string& ErrorText,
                                           uint32_t time_limit_ms = kNslookupTimeLimitMs);

// The address texts of an nslookup output, by the rules of LookupHostIPs.
TStringList NslookupAddresses(const std::string& output);

// The single address that LookupHostIPs finds, or "" for none, more than one
// or an error.
std::string LookupHostIP(const std::string& Host);

// Runs Fn(Data) once on a thread of its own (4 MiB stack) and frees itself
// afterwards. Fn keeps alive what it uses (for instance by capturing a
// shared_ptr); Data is handed to it unchanged and is not owned.
class TTCPThread final : public TThread {
 public:
  using TFn = std::function<bool(void* Data)>;

  // Starts the thread at once. The returned handle may be kept or dropped:
  // the running thread holds itself until Fn has returned.
  static std::shared_ptr<TTCPThread> Create(int32_t LogId, TFn Fn, void* Data,
                                            const std::string& Name);

  const std::string& Name() const { return name_; }

  // Waits at most `timeout_ms` (real time) until Fn has returned and the
  // thread touches nothing of Data any more; true when it has. Any thread
  // but the thread itself may wait; the handle keeps the object alive.
  bool WaitForEnd(uint32_t timeout_ms);
  bool Ended() const;

 protected:
  void Execute() override;

 private:
  struct Token {};  // construction only through Create

 public:
  TTCPThread(Token, int32_t LogId, TFn Fn, void* Data, const std::string& Name);

 private:
  const std::string name_;  // "TTCPThread" + the name given
  const int32_t log_id_;
  const TFn fn_;
  void* const data_;
  mutable std::mutex end_lock_;
  std::condition_variable end_cv_;
  bool ended_ = false;  // under end_lock_
};

// The one-shot threads of one owner (a LAN device), kept so that the owner
// can know that none of them still runs before it frees what they use.
class TTCPThreads {
 public:
  // Starts a TTCPThread and keeps its handle; handles of ended threads are
  // dropped on the way.
  void Start(int32_t LogId, TTCPThread::TFn Fn, void* Data, const std::string& Name);
  // Waits at most `timeout_ms` in all until every kept thread has ended;
  // true when they have.
  bool WaitAll(uint32_t timeout_ms);
  size_t Running() const;

 private:
  mutable std::mutex lock_;  // guards threads_
  std::vector<std::shared_ptr<TTCPThread>> threads_;
};
