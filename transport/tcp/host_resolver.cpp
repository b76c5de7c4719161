/*
 * Turns a host name into IPv4 texts by running nslookup and filtering its output, and runs single
 * jobs on threads that an owner can wait for. A lookup passes from the argument check through the
 * child process to the line parser. A thread runs its function and then sets an end flag under its
 * own mutex; the thread group reads that flag to drop finished handles, count running ones and
 * wait.
 */
#include "host_resolver.h"

#include <chrono>

#include "hooked_wait.h"
#include "logger.h"
#include "process.h"

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::unique_ptr<TStringList> LookupHostIPs(const std::string& Host, std::string& ErrorText,
                                           uint32_t time_limit_ms) {
  ErrorText.clear();
  // The host becomes nslookup's argument: a leading "-" would be an option.
  if (!IsValidHostArgument(Host)) {
    ErrorText = "Error: invalid host name";
    return std::make_unique<TStringList>();
  }
  TProcessResult run;
  try {
    run = RunProcess("nslookup", {Host}, time_limit_ms);
  } catch (const EProcessStartError&) {
    ErrorText = "Error: executable nslookup not found";
    return nullptr;
  }
  // A lookup that ran too long leaves ErrorText empty, and whatever nslookup printed before is
  // discarded.
  if (run.TimedOut) return std::make_unique<TStringList>();
  return std::make_unique<TStringList>(NslookupAddresses(run.Output));
}

TStringList NslookupAddresses(const std::string& output) {
  TStringList result;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (line.find("Address") == std::string::npos) continue;
    size_t first = 0;
    while (first < line.size() && !IsDigit(line[first])) ++first;
    std::string address = line.substr(first);
    // Blanks and control characters at the end (a CR of CR LF output).
    while (!address.empty() && static_cast<unsigned char>(address.back()) < 33) address.pop_back();
    if (address.find("127.0.0") != std::string::npos) continue;
    // "192.0.2.1#53" names the name server, not the host.
    if (address.find('#') != std::string::npos) continue;
    if (!IsValidIP(address)) continue;
    result.push_back(address);
  }
  return result;
}

std::string LookupHostIP(const std::string& Host) {
  std::string error_text;
  const std::unique_ptr<TStringList> list = LookupHostIPs(Host, error_text);
  // Duplicates count, so a host listed twice with the same address also gives an empty string.
  if (list && list->size() == 1) return list->front();
  return std::string();
}

TTCPThread::TTCPThread(Token, int32_t LogId, TFn Fn, void* Data, const std::string& Name)
    : TThread(kWorkerThreadStackSize),
      name_("TTCPThread" + Name),
      log_id_(LogId),
      fn_(std::move(Fn)),
      data_(Data) {
  SetFreeOnTerminate(true);
}

std::shared_ptr<TTCPThread> TTCPThread::Create(int32_t LogId, TFn Fn, void* Data,
                                               const std::string& Name) {
  auto thread = std::make_shared<TTCPThread>(Token{}, LogId, std::move(Fn), Data, Name);
  // Logged before Start, so that this line precedes those of Execute.
  Log(LogId, thread->name_ + ".Created");
  thread->Start();
  return thread;
}

void TTCPThread::Execute() {
  try {
    Log(log_id_, name_ + ".Execute");
    if (fn_ && fn_(data_)) {
      Log(log_id_, name_ + ".Execute -> ok");
    } else {
      LogError(log_id_, name_ + ".Execute failed");
    }
    Terminate();
    Log(log_id_, name_ + ".Execute END");
  } catch (const std::exception& e) {
    LogException(log_id_, name_ + ".Execute exception", e);
  }
  // Reached after a normal return and after a caught exception alike. The flag comes last, so a
  // waiter that sees it knows that Fn has returned.
  std::lock_guard<std::mutex> guard(end_lock_);
  ended_ = true;
  end_cv_.notify_all();
}

bool TTCPThread::WaitForEnd(uint32_t timeout_ms) {
  std::unique_lock<std::mutex> guard(end_lock_);
  return WaitCondition(guard, end_cv_, static_cast<int>(timeout_ms), [this] { return ended_; });
}

bool TTCPThread::Ended() const {
  std::lock_guard<std::mutex> guard(end_lock_);
  return ended_;
}

void TTCPThreads::Start(int32_t LogId, TTCPThread::TFn Fn, void* Data, const std::string& Name) {
  // Holding lock_ from Create to push_back keeps Running and WaitAll from missing a thread that
  // already runs. The lock order is lock_ first, then a thread's end_lock_ inside Ended.
  std::lock_guard<std::mutex> guard(lock_);
  std::erase_if(threads_, [](const std::shared_ptr<TTCPThread>& t) { return t->Ended(); });
  threads_.push_back(TTCPThread::Create(LogId, std::move(Fn), Data, Name));
}

bool TTCPThreads::WaitAll(uint32_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Waiting on a copy leaves lock_ free for Start and Running. Threads started after the copy are
  // not waited for.
  std::vector<std::shared_ptr<TTCPThread>> threads;
  {
    std::lock_guard<std::mutex> guard(lock_);
    threads = threads_;
  }
  for (const auto& t : threads) {
    // The waits share one deadline: of 1000 ms, a first thread that takes 300 leaves the second at
    // most 700. After the deadline a wait of 0 still accepts an ended thread.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!t->WaitForEnd(left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0)) return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  std::erase_if(threads_, [](const std::shared_ptr<TTCPThread>& t) { return t->Ended(); });
  return true;
}

size_t TTCPThreads::Running() const {
  std::lock_guard<std::mutex> guard(lock_);
  size_t count = 0;
  for (const auto& t : threads_) {
    if (!t->Ended()) ++count;
  }
  return count;
}
