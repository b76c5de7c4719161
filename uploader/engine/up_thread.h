// The worker that runs one operation body for one processor. It starts at
// once; the uploader frees it through its ThreadRunning poll once the body
// has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "qz_thread.h"
#include "uploader_records.h"

// An operation body bound to the uploader: (processor, blowed) -> result code.
using TUp_ThreadMethod = std::function<TUp_Result(TUp_ProcessorType, bool)>;

class TUp_Thread final : public TThread {
 public:
  // Raises std::system_error when the thread cannot be started.
  TUp_Thread(int LogId, TUp_ProcessorType upp, bool Blowed, TUp_ThreadMethod Method);
  ~TUp_Thread() override;

  // True from creation until the body has returned (or raised).
  bool Running() const { return FRunning.load(); }
  TUp_ProcessorType Upp() const { return FUpp; }
  TUp_Result Result() const { return FResult.load(); }

 protected:
  void Execute() override;

 private:
  const bool FBlowed;
  const std::string FName = "TUp_Thread";
  const TUp_ThreadMethod FMethod;
  const int LogId;
  std::atomic<TUp_Result> FResult{up_NoError};
  std::atomic<bool> FRunning{true};
  const TUp_ProcessorType FUpp;
};
