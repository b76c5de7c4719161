#include "uploader.h"

#include <string.h>

#include "logger.h"

TQZ_Uploader::TQZ_Uploader(int LogId) : LogId(LogId) {
  ClearDeviceInfo(FDeviceInfo[upp_USB]);
  ClearDeviceInfo(FDeviceInfo[upp_LAN]);
}

TQZ_Uploader::~TQZ_Uploader() {
  if (WorkerExists(upp_USB) || WorkerExists(upp_LAN)) {
    // The workers use this object: they must end before any member goes.
    // They stay registered until then, so that the first one's cancel
    // bookkeeping cannot take back the request of the other.
    LogError(LogId, FName + ".Destroy: workers still exist, cancel and wait");
    FCancelState.Request();
    LastRun()->UsbReturn.FWaitEvent.SetEvent();
    // Only this thread sets or frees the two pointers.
    if (FLanThread) FLanThread->WaitFor();
    if (FUsbThread) FUsbThread->WaitFor();
  }
  std::unique_ptr<TUp_Thread> usb_worker, lan_worker;
  {
    std::lock_guard<std::mutex> guard(FThreadLock);
    usb_worker = std::move(FUsbThread);
    lan_worker = std::move(FLanThread);
  }
}

void TQZ_Uploader::SetPassword(const std::string& Password) {
  FDevices.SetPassword(Password);
}

void TQZ_Uploader::DoMessage(const std::string& Text, TUp_MessageKind Kind) {
  if (Text.empty() || FWindow == nullptr) return;
  FWindow->OnMessage(*this, Text, Kind);
}

bool TQZ_Uploader::GetThreadRunning() {
  std::unique_ptr<TUp_Thread> finished;
  TUp_ProcessorType finished_upp = upp_LAN;
  const char* line = nullptr;
  bool any = true;
  {
    std::lock_guard<std::mutex> guard(FThreadLock);
    // The LAN worker hides the USB worker until it is gone.
    if (FLanThread) {
      if (!FLanThread->Running()) {
        finished = std::move(FLanThread);
        line = ".GetThreadRunning: Free NetThread";
      }
    } else if (FUsbThread) {
      if (!FUsbThread->Running()) {
        finished = std::move(FUsbThread);
        finished_upp = upp_USB;
        line = ".GetThreadRunning: Free UsbThread";
      }
    } else {
      any = false;
    }
  }
  if (!any) {
    Log(LogId, FName + ".GetThreadRunning: no threads -> False");
    return false;
  }
  if (finished) {
    Log(LogId, FName + line);
    finished.reset();  // joins a worker whose body has returned
    // The cancel bookkeeping of the freed worker: its request ends, and the
    // union with the last one.
    FCancelState.WorkerEnds(finished_upp);
  }
  return true;
}

bool TQZ_Uploader::WorkerExists(TUp_ProcessorType upp) const {
  std::lock_guard<std::mutex> guard(FThreadLock);
  return upp == upp_USB ? FUsbThread != nullptr : FLanThread != nullptr;
}

bool TQZ_Uploader::WorkerFinished(TUp_ProcessorType upp) const {
  std::lock_guard<std::mutex> guard(FThreadLock);
  const auto& worker = upp == upp_USB ? FUsbThread : FLanThread;
  return worker && !worker->Running();
}

void TQZ_Uploader::SetCancelUpdate() {
  if (Uninterruptible()) {
    Log(LogId, FName + ".SetCancelUpdate -> ignore");
    DoMessage("Running operation cannot be interrupted", mk_Note);
    return;
  }
  Log(LogId, FName + ".SetCancelUpdate");
  // Only a processor with a worker is flagged: a request of a processor
  // without one would outlive the operation and stop the reset of the other.
  FCancelState.Request();
  LastRun()->UsbReturn.FWaitEvent.SetEvent();
}

void TQZ_Uploader::ClearCancel() {
  FCancelState.Clear();
}

void TQZ_Uploader::UpdateCancelFlag() {
  FCancelState.Update();
}

TUp_Result TQZ_Uploader::CanceledByUser(const std::string& Where) {
  LogError(LogId, Where + " CancelUser");
  DoMessage("Canceled by user", mk_Info);
  UpdateCancelFlag();
  return up_Canceled;
}

bool TQZ_Uploader::WaitEvent(int32_t Steps) {
  const std::shared_ptr<TUp_Run> run = LastRun();
  TQZ_Event& event = run->UsbReturn.FWaitEvent;
  const int row = ProgressRow(upp_USB, st_Reset);
  StartProgressRow(row, Steps);
  bool answer = false;
  int32_t timeouts = 0;
  while (true) {
    if (event.WaitFor(FWaitEventPassMs.load()) == TQZ_Event::kSignaled) {
      Log(LogId, "WaitEvent: signaled, ms=" +
                     std::to_string(static_cast<int64_t>(timeouts) * kWaitEventPassMs));
      answer = !CancelRequested(upp_USB);
      AdvanceProgressRow(row, 1);
      break;
    }
    ++timeouts;
    AdvanceProgressRow(row, 1);
    if (timeouts >= Steps) {
      LogError(LogId, "WaitEvent: Timeout");
      break;
    }
  }
  if (answer)
    FinishProgressRow(row);
  else
    FailProgressRow(row);
  return answer;
}

bool TQZ_Uploader::IsEspDevice(uint16_t VendorId, uint16_t ProductId) const {
  return FIsEspDevice && FIsEspDevice(VendorId, ProductId);
}

void TQZ_Uploader::USBAttached(void* Data, uint16_t VendorId, uint16_t ProductId) {
  auto* self = static_cast<TQZ_Uploader*>(Data);
  if (self == nullptr) return;
  try {
    self->HotplugAttached(VendorId, ProductId);
  } catch (const std::exception& e) {
    LogException(self->LogId, self->FName + ".USBAttached", e);
  }
}

void TQZ_Uploader::USBDetached(void* Data, uint16_t VendorId, uint16_t ProductId) {
  auto* self = static_cast<TQZ_Uploader*>(Data);
  if (self == nullptr) return;
  try {
    self->HotplugDetached(VendorId, ProductId);
  } catch (const std::exception& e) {
    LogException(self->LogId, self->FName + ".USBDetached", e);
  }
}

void TQZ_Uploader::HotplugAttached(uint16_t VendorId, uint16_t ProductId) {
  if (!IsEspDevice(VendorId, ProductId)) return;
  const std::shared_ptr<TUp_Run> run = LastRun();
  TUp_UsbReturnWait& wait = run->UsbReturn;
  Log(LogId, FName + ".USBAttached FUsbNameNeu=" + run->Outcome.UsbNameNeu.Get());
  const TUp_WaitState state = wait.WaitState.load();
  if (state == waitDetachedAttach) {
    Log(LogId, FName + ".USBAttached -> state waitAttached");
    wait.WaitState = waitAttached;
    SetProgressRowState(ProgressRow(upp_USB, st_Reset), ps_Attached);
    Log(LogId, FName + ".USBAttached signal waitEvent");
    wait.FWaitEvent.SetEvent();
  } else if (state == waitDetachAttach || state == waitAttached) {
    LogError(LogId, FName + ".USBAttached: unexpected waitState: " +
                        std::to_string(static_cast<int>(state)));
  }
}

void TQZ_Uploader::HotplugDetached(uint16_t VendorId, uint16_t ProductId) {
  if (!IsEspDevice(VendorId, ProductId)) return;
  Log(LogId, FName + ".USBDetached");
  const std::shared_ptr<TUp_Run> run = LastRun();
  TUp_UsbReturnWait& wait = run->UsbReturn;
  const TUp_WaitState state = wait.WaitState.load();
  if (state == waitDetachAttach) {
    Log(LogId, FName + ".USBDetached: usb device detached");
    Log(LogId, std::string(kStepSeparatorLength, '*'));
    wait.WaitState = waitDetachedAttach;
    SetProgressRowState(ProgressRow(upp_USB, st_Reset), ps_Detached);
    Log(LogId, FName + ".USBDetached -> state waitDetachedAttach");
  } else if (state == waitDetachedAttach || state == waitAttached) {
    LogError(LogId, FName + ".USBDetached: unexpected detach of actual usb device, state=" +
                        std::to_string(static_cast<int>(state)));
  }
}

bool TQZ_Uploader::RefuseStart(const std::string& Operation) {
  for (TUp_ProcessorType upp : {upp_USB, upp_LAN}) {
    if (!WorkerExists(upp)) continue;
    LogError(LogId, FName + "." + Operation + ": refused, the " + ProcessorTypeToStr(upp) +
                        " worker still exists");
    return true;
  }
  return false;
}

void TQZ_Uploader::PrepareOperation(bool Lan, const std::string& StartNote) {
  ClearOperationProgress();
  if (Lan) HandPasswordToLanDevice();
  Log(LogId, Asterisks());
  DoMessage(StartNote, mk_Info);
  ClearCancel();
}

bool TQZ_Uploader::CreateWorker(TUp_ProcessorType upp, bool Blowed, TUp_ThreadMethod Method) {
  // At most one worker per processor: a second one would have to free a
  // worker that may still run.
  if (WorkerExists(upp)) {
    LogError(LogId, FName + ".CreateWorker: refused, the " + ProcessorTypeToStr(upp) +
                        " worker still exists");
    return false;
  }
  // The cancel state counts the worker before its thread runs: a request
  // raised while it runs reaches it, and no other worker's bookkeeping can
  // take it back on a view from before it existed.
  FCancelState.WorkerBegins(upp);
  try {
    auto worker = std::make_unique<TUp_Thread>(LogId, upp, Blowed, std::move(Method));
    if (FWorkerStartHook) FWorkerStartHook(upp);
    std::lock_guard<std::mutex> guard(FThreadLock);
    (upp == upp_USB ? FUsbThread : FLanThread) = std::move(worker);
    return true;
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".CreateWorker " + ProcessorTypeToStr(upp), e);
    FCancelState.WorkerEnds(upp);
    return false;
  }
}

TUp_Result TQZ_Uploader::StartOperation(const TUp_StartRequest& Request) {
  if (RefuseStart("StartOperation")) return up_InvalidParameter;
  if (!Request.LogText.empty()) Log(LogId, FName + Request.LogText);
  // Each start has a run of its own: nothing the last one left reaches it,
  // and the window reads this one's outcome once it has ended.
  std::shared_ptr<TUp_Run> run = Request.Run ? Request.Run : std::make_shared<TUp_Run>();
  // The run's configuration is the one copy: not set unless the request
  // brings one.
  if (Request.Config)
    run->Config = *Request.Config;
  else
    ClearFlashVariables(run->Config);
  {
    std::lock_guard<std::mutex> guard(FThreadLock);
    FLastRun = run;
  }
  PrepareOperation(Request.Lan, Request.StartNote);
  if (Request.Load) {
    const TUp_Result loaded = Request.Load(*run);
    if (loaded != up_NoError) return loaded;
  }
  const TUp_RunMethod method = Request.Method;
  const auto body = [run, method](TUp_ProcessorType p, bool b) { return method(p, b, *run); };
  bool started = false;
  if (Request.Usb) started |= CreateWorker(upp_USB, Request.Blowed, body);
  if (Request.Lan) started |= CreateWorker(upp_LAN, Request.Blowed, body);
  return started ? up_ThreadRunning : up_OpenError;
}

std::shared_ptr<TUp_Run> TQZ_Uploader::LastRun() const {
  std::lock_guard<std::mutex> guard(FThreadLock);
  return FLastRun;
}
