/*
 * Runs the bound method once on its own thread and leaves its result and its end in atomics for
 * the polling thread.
 */
#include "up_thread.h"

#include "logger.h"

namespace {
const char* BoolText(bool value) {
  return value ? "True" : "False";
}
}  // namespace

TUp_Thread::TUp_Thread(int LogId, TUp_ProcessorType upp, bool Blowed, TUp_ThreadMethod Method)
    : TThread(kWorkerThreadStackSize),
      FBlowed(Blowed),
      FMethod(std::move(Method)),
      LogId(LogId),
      FUpp(upp) {
  Log(LogId, FName + ".Create: upp=" + ProcessorTypeToStr(FUpp) + ", blowed=" + BoolText(FBlowed));
  // Comes last, since Execute may run at once and reads the members.
  Start();
}

TUp_Thread::~TUp_Thread() {
  Log(LogId, FName + ".Destroy: upp=" + ProcessorTypeToStr(FUpp) + ", blowed=" + BoolText(FBlowed));
  // Waits here, while the members that Execute uses still exist.
  TerminateAndWait();
}

void TUp_Thread::Execute() {
  const std::string upp = ProcessorTypeToStr(FUpp);
  try {
    Log(LogId, FName + ".Execute START " + upp);
    FResult = FMethod(FUpp, FBlowed);
    Log(LogId, FName + ".Execute " + upp + ", Result=" + UpResultToStr(FResult));
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".Execute " + upp, e);
  } catch (...) {
    LogError(LogId, FName + ".Execute " + upp + ": unknown exception");
  }
  // Cleared after FResult is stored, and after an exception too: a poll that sees false reads the
  // final result.
  FRunning = false;
  Log(LogId, FName + ".Execute END " + upp);
}
