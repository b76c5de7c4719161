// The engine behind the main window: it selects and opens the USB and LAN
// processor of one measurement device, reads what is known of them, and runs
// each long operation on one worker (TUp_Thread) per processor; the window
// polls ThreadRunning and the progress rows, and receives messages through
// its interface (uploader_window.h). Its state lives in parts of its own:
// the devices (device_access_state.h), the images (image_state.h), the
// progress rows (progress_table.h) and the cancel requests (cancel_state.h);
// what belongs to one run, its outcome and USB return wait included, in the
// run (operation_run.h).
//
// Threads: the window's thread (construction, selection, reads, starters,
// SetCancelUpdate, the polls), at most two workers (one per processor), and
// the hot-plug thread (USBAttached / USBDetached). The logic waits on no lock;
// every field that more than one thread touches is atomic or sits behind a
// short lock of its own that is never held across a wait or a call out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base_device.h"
#include "cancel_state.h"
#include "crypt_info.h"
#include "device_access_state.h"
#include "flash_variables.h"
#include "fpga_codes.h"
#include "fpga_files.h"
#include "image_state.h"
#include "network_device.h"
#include "operation_run.h"
#include "progress_table.h"
#include "qz_event.h"
#include "report_device.h"
#include "streams.h"
#include "up_thread.h"
#include "uploader_records.h"
#include "uploader_window.h"
#include "usb_enum.h"

// Which USB vendor / product ids belong to the ESP-based devices whose
// hot-plug events concern the re-attach wait.
using TUp_UsbIdFilter = std::function<bool(uint16_t VendorId, uint16_t ProductId)>;

class TQZ_Uploader {
 public:
  // The pass of the USB re-attach wait; WaitEvent(Steps) waits Steps passes.
  static constexpr uint32_t kWaitEventPassMs = 100;
  // The log's separator lines of asterisks: before an operation, a reset or
  // a return wait; and around the steps within one.
  static constexpr int kOperationSeparatorLength = 61;
  static constexpr int kStepSeparatorLength = 50;
  static std::string Asterisks() { return std::string(kOperationSeparatorLength, '*'); }

  explicit TQZ_Uploader(int LogId);
  // Workers still running are asked to cancel and joined first (the window
  // waits for them before it destroys the uploader; this is the safety net).
  ~TQZ_Uploader();
  TQZ_Uploader(const TQZ_Uploader&) = delete;
  TQZ_Uploader& operator=(const TQZ_Uploader&) = delete;

  // Set by the window right after creation, before any operation.
  void SetProfi(bool Profi) { FProfi = Profi; }
  bool Profi() const { return FProfi; }
  void SetWindow(IUploaderWindow* Window) { FWindow = Window; }
  IUploaderWindow* Window() const { return FWindow; }
  void SetEspDeviceFilter(TUp_UsbIdFilter Filter) { FIsEspDevice = std::move(Filter); }
  // Called before a partner configuration is read: with the uploader when
  // the partner is read through the LAN processor, with nullptr through USB.
  std::function<void(TQZ_Uploader* Sender)> OnPartner;

  // The login password for the LAN processor (a secret: never logged).
  void SetPassword(const std::string& Password);

  // Every message of the engine: handed to the window unless empty; returns
  // after the window has shown it.
  void DoMessage(const std::string& Text, TUp_MessageKind Kind);

  // The window's poll: frees at most one finished worker per call, the LAN
  // worker first; True while any worker object exists.
  bool ThreadRunning() { return GetThreadRunning(); }
  bool GetThreadRunning();
  bool WorkerExists(TUp_ProcessorType upp) const;
  // The worker of upp exists and its body has returned.
  bool WorkerFinished(TUp_ProcessorType upp) const;

  // Cancel. A worker's test points ask for its own processor's request
  // (CancelRequested); the window's loops, with no worker, see the union.
  void SetCancelUpdate();
  void ClearCancel();
  void UpdateCancelFlag();
  // A test point that found the cancel: the log line "<Where> CancelUser",
  // the user's message, the request bookkeeping; up_Canceled.
  TUp_Result CanceledByUser(const std::string& Where);
  // A cancel request is pending (the union of both processors' requests).
  bool GetCancel() const { return FCancelState.Pending(); }
  // The request that a test point concerning upp's device obeys.
  bool CancelRequested(TUp_ProcessorType upp) const { return FCancelState.Requested(upp); }
  // The reset clears its own processor's request only, so that it and its
  // wait run to their end without swallowing the other worker's cancel.
  void ClearCancelForReset(TUp_ProcessorType upp) { FCancelState.ClearFor(upp); }
  // While at least one scope exists, cancel requests are refused.
  class TUninterruptibleScope {
   public:
    explicit TUninterruptibleScope(TQZ_Uploader& Owner) : owner_(Owner) {
      ++owner_.FUninterruptible;
    }
    ~TUninterruptibleScope() { --owner_.FUninterruptible; }
    TUninterruptibleScope(const TUninterruptibleScope&) = delete;
    TUninterruptibleScope& operator=(const TUninterruptibleScope&) = delete;

   private:
    TQZ_Uploader& owner_;
  };
  bool Uninterruptible() const { return FUninterruptible.load() > 0; }

  // Progress rows (progress_table.h). The window copies them as one block;
  // workers change their own rows.
  TUp_ProgressArray GetProgress() const { return FProgress.GetProgress(); }
  TUp_Progress GetProgressRow(int Row) const { return FProgress.GetProgressRow(Row); }
  void StartProgressRow(int Row, int32_t Max) { FProgress.StartProgressRow(Row, Max); }
  void AdvanceProgressRow(int Row, int32_t N) { FProgress.AdvanceProgressRow(Row, N); }
  void FinishProgressRow(int Row) { FProgress.FinishProgressRow(Row); }
  void FailProgressRow(int Row) { FProgress.FailProgressRow(Row); }
  void SetProgressRowState(int Row, TUp_ProgressState State) {
    FProgress.SetProgressRowState(Row, State);
  }
  void SetProgressRow(int Row, const TUp_Progress& P) { FProgress.SetProgressRow(Row, P); }
  void ClearUsbProgress() { FProgress.ClearUsbProgress(); }
  void ClearLanProgress() { FProgress.ClearLanProgress(); }
  void ClearOperationProgress() { FProgress.ClearOperationProgress(); }

  // The USB re-attach wait: Steps passes of at most the pass time on the wait
  // event; True when the event was set without a cancel request.
  bool WaitEvent(int32_t Steps);
  // The wait is the last run's (TUp_UsbReturnWait; while a worker exists,
  // its own run's); the event's reference holds until the next start.
  TQZ_Event& GetWaitEvent() { return LastRun()->UsbReturn.FWaitEvent; }
  TUp_WaitState GetWaitState() const { return LastRun()->UsbReturn.WaitState.load(); }
  void SetWaitState(TUp_WaitState State) { LastRun()->UsbReturn.WaitState = State; }
  // Tests shorten the pass; the program keeps kWaitEventPassMs.
  void SetWaitEventPassMs(uint32_t Ms) { FWaitEventPassMs = Ms; }

  // Hot-plug handlers (the hot-plug thread), registered with the uploader as Data.
  static void USBAttached(void* Data, uint16_t VendorId, uint16_t ProductId);
  static void USBDetached(void* Data, uint16_t VendorId, uint16_t ProductId);

  // The starters. RefuseStart is every starter's first step: while
  // any worker exists, whatever its processor, it logs an error and answers
  // true, and the starter touches nothing (the running operation's rows,
  // cancel requests and state stay as they are).
  bool RefuseStart(const std::string& Operation);
  // Steps between the operation's log line and the workers: progress, the
  // LAN password, the separator, the start note, cancel.
  void PrepareOperation(bool Lan, const std::string& StartNote);
  // Creates the worker of upp; false (logged) when one exists or it could not be started.
  bool CreateWorker(TUp_ProcessorType upp, bool Blowed, TUp_ThreadMethod Method);
  // Tests step in on the creating thread once a worker's thread has started,
  // before CreateWorker returns; the program sets none.
  void SetWorkerStartHook(std::function<void(TUp_ProcessorType)> Hook) {
    FWorkerStartHook = std::move(Hook);
  }
  // The one start path of every starter, after its own checks: the run
  // (made new when the request brings none) becomes the last run, the
  // preparation, the request's load step, the workers. up_ThreadRunning, or
  // up_InvalidParameter when refused, the load step's failure, or
  // up_OpenError when no worker started.
  TUp_Result StartOperation(const TUp_StartRequest& Request);
  // The run of the last start (before any, an empty one): what the window
  // reads once it has ended. Set on the window's thread; FThreadLock.
  std::shared_ptr<TUp_Run> LastRun() const;

  // The last open's or command's result and error text (the window's reads
  // and both workers write them).
  TUp_Result LastResult() const { return FDevices.LastResult(); }
  void SetLastResult(TUp_Result R) { FDevices.SetLastResult(R); }
  std::string LastError() const { return FDevices.LastError(); }
  void SetLastError(std::string Text) { FDevices.SetLastError(std::move(Text)); }
  // Where the last run left the device (its outcome, TUp_RunOutcome).
  std::string NewHost() const { return LastRun()->Outcome.NewHost.Get(); }
  void SetNewHost(std::string Text) { LastRun()->Outcome.NewHost = std::move(Text); }
  std::string NewIP() const { return LastRun()->Outcome.NewIP.Get(); }
  void SetNewIP(std::string Text) { LastRun()->Outcome.NewIP = std::move(Text); }
  std::string UsbNameNeu() const { return LastRun()->Outcome.UsbNameNeu.Get(); }
  void SetUsbNameNeu(std::string Text) { LastRun()->Outcome.UsbNameNeu = std::move(Text); }

  // Written by the processor's own worker or by the window while no worker runs.
  TUp_DeviceInfo& DeviceInfo(TUp_ProcessorType upp) { return FDeviceInfo[upp]; }
  // The configuration of the last start (not set for others): its run's.
  TQZ_FlashVariables Config() const { return LastRun()->Config; }

  // --- Device access (device_access.cpp) ---
  // Selection, login, open and close, report devices, the version read and
  // the accessors over what is known of each processor. Selection happens on
  // the window's thread while no worker runs and the processor is closed.
  static constexpr uint64_t kFirmwareVersionTimeoutMs = 5000;
  static constexpr uint64_t kFirmwareVersionPauseMs = 100;
  static constexpr int32_t kReadVersionSteps = 100;

  // A new USB enumeration; frees the old list (deselect first). Its count.
  int32_t EnumUsbDevices(bool ShowErrors);
  // Entry Index of the last enumeration, or nullptr.
  TQZ_UsbDevice* GetUsbDevice(int32_t Index) const;
  // Selects a device of the list (not owned), or none.
  void SetUsbDevice(TQZ_UsbDevice* Device);
  // Selects a LAN device, which the uploader owns from now on, or none.
  void SetNetDevice(std::unique_ptr<TQZ_NetworkDevice> Device);
  // A LAN device is selected and its firmware is above 1.00.
  bool LoginNeeded() const;
  bool PasswordEmpty() const { return FDevices.PasswordEmpty(); }

  // 0, up_OpenError or up_DeviceMissing; the text in LastError().
  TUp_Result OpenDevice(TUp_ProcessorType upp, bool ToolsMode, bool ShowErrors);
  void CloseDevice(TUp_ProcessorType upp, bool ShowSplashNote);
  // The close at the end of a step or an operation: when anything of the
  // session is left, the device connected or the report device of a
  // session that a device gone meanwhile ended.
  void CloseDeviceLeftOpen(TUp_ProcessorType upp, bool ShowSplashNote);
  // Empties the device's receive and tools buffers and takes back their
  // cleared flags, so no stale state reaches the next reader.
  void ClearDeviceOpen(TUp_ProcessorType upp);
  // The report device of upp; with Create made when missing and a device is
  // selected. Freed by CloseDevice.
  TQZ_ReportDevice* GetReportDevice(TUp_ProcessorType upp, bool Create);
  // Waits for the version report of the opened processor.
  TUp_Result GetDeviceFirmwareVersion(TUp_ProcessorType upp);
  // The selected USB and LAN devices are the two processors of one device.
  bool CheckSameDevice();

  // The selected device of a processor, or nullptr (window thread).
  TQZ_BaseDevice* GetDevice(TUp_ProcessorType upp) const { return FDevices.Device(upp); }
  TQZ_UsbDevice* UsbDevice() const { return FDevices.UsbDevice(); }
  TQZ_NetworkDevice* NetDevice() const { return FDevices.NetDevice(); }
  uint16_t ServerPort() const { return FDevices.ServerPort(); }
  // Set by the USB open; read while no worker runs.
  std::string UsbName() const { return FDevices.UsbName(); }
  std::string UsbDevicePath() const { return FDevices.UsbDevicePath(); }

  TQZ_FlashVariables GetFlashVariables(TUp_ProcessorType upp) const {
    return FDeviceInfo[upp].Flash;
  }
  TQZ_FlashVariables GetPartnerFlashVariables(TUp_ProcessorType upp) const {
    return FDeviceInfo[upp].PartnerFlash;
  }
  TUp_VersionInfo GetVersionInfo(TUp_ProcessorType upp) const { return FDeviceInfo[upp].Version; }
  int32_t GetFirmwareVersionNumber(TUp_ProcessorType upp) const {
    return GetDeviceVersionNumber(FDeviceInfo[upp]);
  }
  // The LAN processor's firmware names the W5 board; the USB processor's
  // hardware names the HRB variant.
  bool IsW5() const { return DeviceIsW5(FDeviceInfo[upp_LAN]); }
  bool IsHRB() const { return DeviceIsHRB(FDeviceInfo[upp_USB]); }
  static TUp_ProcessorType GetPartnerProcessor(TUp_ProcessorType upp) {
    return upp == upp_USB ? upp_LAN : upp_USB;
  }
  // The configuration of upp was already read through the partner of the
  // same device; then its saved read row is restored.
  bool IsConfigAlreadyRead(TUp_ProcessorType upp);

  // The window's splash and event loop; they act on the window's thread only.
  void ShowSplash(const std::string& Text);
  void HideSplash();
  bool OnMainThread() const;
  void ProcessWindowEvents();

  // --- Command writing and configuration write (command_write.cpp) ---
  static constexpr uint64_t kWaitCmdsPerCommandMs = 200;
  static constexpr uint64_t kWaitCmdsMinMs = 1000;
  static constexpr uint64_t kReadStatusPendingMaxMs = 5000;
  static constexpr uint64_t kReadStatusAnswerMs = 1000;
  static constexpr uint64_t kReadStatusPauseMs = 100;
  static constexpr uint64_t kClearAllPauseMs = 500;
  static constexpr size_t kNvsStringLength = 40;

  // One command, queued on the report device or written straight; a
  // time-out is repeated once (never the LAN reset).
  TUp_Result WriteDevice(TQZ_BaseDevice* Device, const std::string& Cmd);
  // Waits until the device's queued commands have been written. A failed
  // write is -3 (-11 when the device is gone, which ends the wait at once),
  // its reason in the device's ErrorText, and closes the device.
  // AllSent (when given): every command that was pending went out by its
  // own write, also when a cancel or a time-out ended the wait.
  TUp_Result WaitCmdsSend(TQZ_BaseDevice* Device, bool* AllSent = nullptr);
  TUp_Result QueuedWriteFailed(TQZ_BaseDevice* Device, int32_t Left, bool Gone);
  TUp_Result QueuedWriteFailed(TQZ_BaseDevice* Device, int32_t Left) {
    return QueuedWriteFailed(Device, Left, DeviceGone(Device, false));
  }
  // A queued command of the step that the device did not take: no answer
  // can come, so the step's wait for one ends at once. Takes the failure
  // (no later step is judged by it), logs it under Where and leaves its
  // reason in Why and the device's ErrorText; false when there is none.
  bool TakeRefusedWrite(TQZ_BaseDevice& Device, const std::string& Where, std::string& Why);
  // Status request 0x85 'B' (Partner: 'H') + Arg; its answer of up to Len
  // bytes in Answer. 0 when it came whole, else why not: the request's
  // failure, 1 cancelled, -5 short, -10 not sent, -11 the device is gone
  // (which ends its waits at once).
  TUp_Result ReadStatus(TQZ_BaseDevice* Device, bool Partner, const std::string& Arg, uint8_t Len,
                        std::string& Answer);
  // Writes Config's changed items (or clears the store) to processor upp.
  // Written (when given): the change-mask bits of the items the device
  // took, all of them after a clear it took (kClearWritten).
  static constexpr int32_t kClearWritten = -1;
  // The write took every item of Items that Config was to change (a clear:
  // the clear).
  static bool ItemsWritten(const TQZ_FlashVariables& Config, int32_t Written, int32_t Items);
  // What the device holds of the items that decide where and under which
  // name it is found, after a write of Config over Current that took
  // Written: an item counts as given only once its write has succeeded.
  static TQZ_FlashVariables TakenConfig(const TQZ_FlashVariables& Config,
                                        const TQZ_FlashVariables& Current, int32_t Written);
  TUp_Result WriteFlashESP(TUp_ProcessorType upp, const TQZ_FlashVariables& Config,
                           int32_t* Written = nullptr);
  TUp_Result NVSClear(TQZ_BaseDevice* Device);
  TUp_Result NVSWriteInteger(TQZ_BaseDevice* Device, uint8_t Nr, int32_t Value);
  TUp_Result NVSWriteString(TQZ_BaseDevice* Device, uint8_t Nr, const std::string& Text);

  // --- Configuration read (config_read.cpp) ---
  // On the window's thread: each answer is awaited at most
  // kNvsAnswerTimeoutMs, in passes that let the window handle its events.
  static constexpr uint64_t kNvsAnswerTimeoutMs = 5000;
  static constexpr uint64_t kNvsAnswerPauseMs = 10;

  // Fills Flash (and for newer devices PartnerFlash) of upp; upp is open and
  // its version was read.
  TUp_Result GetDeviceFlash(TUp_ProcessorType upp);
  // The readers: all integer requests at once (1.09 and later), one at a
  // time (older or unknown firmware), the partner's items, an HRB device's.
  TUp_Result ReadFlashESP(TUp_ProcessorType upp);
  TUp_Result ReadFlashESPAlt(TUp_ProcessorType upp);
  TUp_Result ReadFlashESPPartner(TUp_ProcessorType upp, bool PartnerVersionUnknown);
  TUp_Result ReadFlashHRB(TUp_ProcessorType upp);
  // One item, written straight to the device; Prefix is 0x85 'E' 's' or 0x85 'G' 's'.
  TUp_Result NVSReadInteger(TQZ_BaseDevice* Device, uint8_t Nr, int32_t& Value);
  TUp_Result NVSReadString(TQZ_BaseDevice* Device, const std::string& Prefix, uint8_t Nr,
                           std::string& Text);

  // --- Other connected users (connected_users.cpp) ---
  // On the window's thread before an operation: 0 go on, -17 the user
  // refused, -9 no device, -13 firmware too old, or an open or read failure;
  // -8 (refused, nothing touched) while any worker exists.
  TUp_Result CheckConnectedUser();
  // One user table of upp (Partner: the partner's, through upp); Quiet
  // keeps a read failure in the log.
  TUp_Result CheckConnectedUser(TUp_ProcessorType upp, bool Partner, bool Quiet);

  const std::string& Name() const { return FName; }
  int GetLogId() const { return LogId; }

  // Firmware images (window thread, before the workers of an operation).
  // The mixed two-processor image: 0 valid, -8 not one (-1 file not opened).
  int32_t CheckMixedFile(const std::string& FileName);
  int32_t CheckMixedStream(TStream& Stream);
  // Splits FFileName / Stream into FLanStream and FUsbStream: 0, -1 or -7.
  int32_t DoUnMix();
  int32_t DoUnMixStream(TStream& Stream);
  // The user's firmware file: 0 taken, else a result code.
  int32_t SetFWFileName(const std::string& FileName, bool Both);
  // The built-in image and its version lines (loaded once).
  void LoadFirmwareInfo();
  std::unique_ptr<TMemoryStream> GetFirmwareResource();
  void GetResourceFirmwareVersion(std::string& Text);
  // Cuts the crypt information off both halves.
  void ExtractCryptInfo();
  // Builds FCryptKey from the build's base value and the diversifier.
  void SetCryptKey(uint32_t Diversifier);
  // A decrypted firmware half; Cipher stays unchanged.
  std::unique_ptr<TMemoryStream> Decrypt(TMemoryStream& Cipher, const TUp_CryptInfo& Info);

  // FPGA files (window thread, while no FPGA worker runs).
  void SetFpgaFileName(const std::string& FileName);
  // A decrypted FPGA file, keyed by FFpgaInfo's header serial.
  std::unique_ptr<TMemoryStream> Decrypt(TMemoryStream& Cipher);
  // The header report of the file, or nullptr.
  std::unique_ptr<TStringList> GetFpgaFileInfo(const std::string& FileName);

  const std::string& FileName() const { return FImages.FileName(); }
  TMemoryStream* LanStream() const { return FImages.Stream(upp_LAN); }
  TMemoryStream* UsbStream() const { return FImages.Stream(upp_USB); }
  TMemoryStream* FpgaStream() const { return FImages.FpgaStream(); }
  const TUp_FpgaInfo& FpgaInfo() const { return FImages.FpgaInfo(); }
  TUp_FpgaInfo& FpgaInfo() { return FImages.FpgaInfo(); }
  const TUp_CryptInfo& CryptInfo(TUp_ProcessorType upp) const { return FImages.CryptInfo(upp); }
  int32_t ResourceUsbVersion() const { return FImages.ResourceUsbVersion(); }

  // --- Return of a device after a switch or reset, and the address helpers
  // (device_return.cpp) ---
  // The pings and passes of the road's waits; tests shorten them.
  struct TUp_ReturnLimits {
    int32_t PingsUntilGone = 350;  // first phase of the LAN wait
    uint32_t AnsweredPingPauseMs = 50;
    int32_t PingsUntilBack = 350;    // second phase, per candidate address
    int32_t UsbWaitSteps = 600;      // WaitEvent passes of the USB wait
    uint32_t UsbFailPauseMs = 5000;  // after a USB wait without the device's return
    int32_t ProgramPasses = 60;      // passes of about 1 s of the programming wait
  };
  static constexpr int32_t kReturnPingTimeoutMs = 1500;
  // Where a device's LAN processor is after its configuration was cleared.
  static constexpr const char* kClearedConfigIP = "192.168.1.99";
  void SetReturnLimits(const TUp_ReturnLimits& Limits) { FReturnLimits = Limits; }
  // Tests point it at a loopback address.
  void SetClearedConfigIP(std::string IP) { FClearedConfigIP = std::move(IP); }
  // LAN worker, device open: 0 back (its address in the outcome's NewIP),
  // -16, or 1. It looks for the device where the outcome expects it.
  TUp_Result WaitDeviceReadyNet(TUp_RunOutcome& Outcome);
  // USB worker, device open: 0 back, -16 never left, -9 left and not back,
  // or 1 cancelled (in any state).
  TUp_Result WaitDeviceReadyUsb();
  // After a restart command upp took and a return wait that a cancel ended:
  // the restart is under way, so the command took effect (see the source).
  bool RestartUnderWay(TUp_ProcessorType upp);
  // The USB return wait is armed before a restart command is written (a
  // device may leave within a millisecond of it) and disarmed when the
  // command did not go out.
  void ArmUsbReturnWait();
  void DisarmUsbReturnWait();
  // Window thread: how the partner of upp is named (cached).
  std::string GetPartnerName(TUp_ProcessorType upp);
  // The first address of Host that answers a ping, or "".
  std::string GetIPviaHost(const std::string& Host);
  bool CheckIP(const std::string& IP);
  std::string GetInvalidPartnerIP() const { return FDeviceInfo[upp_USB].InvalidPartnerIP; }
  // Line 0 the nick name of the configuration written, line 1 the LAN
  // address the device has afterwards.
  std::unique_ptr<TStringList> GetConfigHostAndIP();
  // --- end of the return waits and address helpers ---

  // --- Code transfer and programming result (code_transfer.cpp) ---
  static constexpr int64_t kLanCodePiece = 1440;
  static constexpr int64_t kUsbCodePiece = 128;
  static constexpr uint64_t kProgramPassMs = 1000;
  // From this firmware on the device answers 7E FE / 7E FD; before it, it
  // clears its buffer.
  static constexpr int32_t kReadyAnswerVersion = 114;
  // Sends the whole stream to upp (opened in tools mode), counting the bytes
  // sent in Run; for a scrambled image on USB then unscrambles and waits for
  // the result. 0, 1, or a failure.
  TUp_Result TransmitESPCode(TUp_ProcessorType upp, TStream& Stream, bool Blowed,
                             TUp_ProcessorRun& Run);
  // The device's programming result: 0 ready, -7 fault, -6 none, 1 cancelled.
  // WasOpen: the device was open when the operation began the steps this
  // wait ends (without it: as the wait finds it); a loss seen before the
  // wait began ends it at once all the same.
  TUp_Result WaitESPReady(TQZ_BaseDevice* Device, std::optional<bool> WasOpen = std::nullopt);
  // The device is gone, on either transport: it was open (WasOpen) and its
  // session has ended since (a LAN data connection lost, a USB thread ended
  // unrecovered), or it is not connected (a USB device off the bus). No
  // answer can come; every wait of the operation ends at once on it.
  static bool DeviceGone(const TQZ_BaseDevice* Device, bool WasOpen);
  // The end of a step on a gone device: logged, the device closed so that
  // the reset that follows opens it anew; up_NoConnection.
  TUp_Result EndOnGoneDevice(TUp_ProcessorType upp, const std::string& Where);
  // The LAN transfer's stop: true when the device confirmed the block;
  // otherwise Error says why (a connection error included).
  bool StopLanBlockTransfer(TQZ_NetworkDevice& Net, std::string& Error);
  // --- end of the code transfer ---

  // --- Before a request whose answer WaitESPReady takes ---
  // Takes in what the device sent before (USB in tools mode reads only on
  // demand), then empties the receive buffer and takes back its cleared
  // flag: nothing from before the request can count as its answer.
  void ClearBeforeProgrammingRequest(TQZ_BaseDevice* Device);
  // One report of the programming wait, waiting up to the device's read
  // time-out and no longer than the report takes to come.
  void ReadProgrammingReport(TQZ_ReportDevice& Reports, TQZ_BaseDevice& Device,
                             std::string& Report);
  // --- end ---

  // --- Configuration write and factory partition (config_factory_reset.cpp) ---
  // Starters (window thread): 3 when the workers were started.
  TUp_Result DoConfig(TUp_ProcessorType upp, const TQZ_FlashVariables& Config);
  TUp_Result DoFactoryBoth();
  TUp_Result DoFactoryPartition(TUp_ProcessorType upp);
  // Worker bodies; the configuration write works on its run's copy.
  TUp_Result DoConfigThread(TUp_ProcessorType upp, bool Blowed, TUp_Run& Run);
  TUp_Result DoFactoryThread(TUp_ProcessorType upp, bool Blowed, TUp_Run& Run);
  // The USB name of a device that holds Taken's serial number and nick name.
  std::string ExpectedUsbNameAfter(const TQZ_FlashVariables& Taken,
                                   const TQZ_FlashVariables& Current) const;
  // Where upp is expected after a configuration write: as Taken has it
  // (the LAN processor at an address or under a host name, the USB device
  // under its name); OldIP is where the LAN processor is now.
  void ExpectDeviceAsGiven(TUp_RunOutcome& Outcome, TUp_ProcessorType upp,
                           const TQZ_FlashVariables& Taken, const TQZ_FlashVariables& Current,
                           const std::string& OldIP);
  // The address of the LAN processor that holds Taken after it held
  // Current, or, with Host set, empty: it is looked up under Host.
  std::string ExpectedLanAddress(const TQZ_FlashVariables& Taken, const TQZ_FlashVariables& Current,
                                 const std::string& OldIP, std::string& Host) const;
  // Where upp is expected after a run that changes no configuration: the
  // USB device under its name, the LAN processor at its address.
  void ExpectDeviceAsItIs(TUp_RunOutcome& Outcome);
  // --- end of configuration and factory partition ---

  // --- The restart of a processor, the reset and its waits (device_reset.cpp;
  // SendQueuedCommands in command_write.cpp) ---
  // From this firmware on a configuration write resets with 0x85 'Q'
  // (neither on a W5 board nor on an HRB device).
  static constexpr int32_t kResetQVersion = 114;
  // After a configuration or FPGA write the reset of upp sends 0x85 'Q' when
  // its firmware takes it (kResetQVersion or later, neither a W5 board nor
  // an HRB device), else 0x85 'P'.
  bool TakesResetQ(TUp_ProcessorType upp) const;
  // The reset that ends a configuration or FPGA write and follows every
  // failed update: restarts upp and waits for its return; 0, or the failing
  // step's result. No cancel stops it until its command has gone out (a new
  // one may end the wait after it), and a reset that did not reach the
  // device says so. The run's part of upp chooses the command; the run's
  // outcome says where the device is expected.
  TUp_Result DoReset(TUp_ProcessorType upp, TUp_Run& Run);
  // The return wait of upp's kind.
  TUp_Result WaitDeviceReady(TUp_ProcessorType upp, TUp_Run& Run);
  // A command written while the device's command delay runs waits in the
  // report device's queue and leaves only while reports are read; the
  // return wait closes the device and would drop a switch or reset unsent.
  // Sends what is queued (at most kQueuedCommandsMs): 0, up_Timeout, or the
  // result of a queued command whose write failed, mapped as a write of Cmd.
  static constexpr uint64_t kQueuedCommandsMs = 1000;
  TUp_Result SendQueuedCommands(TUp_ProcessorType upp, const std::string& Cmd);
  // WriteDevice of a command that restarts the processor, sent for certain.
  TUp_Result WriteRestartCommand(TUp_ProcessorType upp, const std::string& Cmd);
  // --- end of the restart and the reset ---

  // --- Firmware update (firmware_update.cpp) ---
  // Starters (window thread): 3 when the workers were started.
  // One processor from the chosen file; -1 no file or not readable.
  TUp_Result DoUpdate(TUp_ProcessorType upp);
  // Both processors from the two halves of the chosen mixed file.
  TUp_Result DoUpdateBoth();
  // Both processors from the built-in image, those whose firmware differs:
  // 0 both current, -8 no valid built-in image.
  TUp_Result DoUpdateStream();
  // The worker body: sends its run's image of upp.
  TUp_Result DoUpdateThread(TUp_ProcessorType upp, bool Blowed, TUp_Run& Run);
  // --- end of the firmware update ---

  int32_t ResourceLanVersion() const { return FImages.ResourceLanVersion(); }
  const std::string& ResourceUsbVersionText() const { return FImages.ResourceUsbVersionText(); }
  const std::string& ResourceLanVersionText() const { return FImages.ResourceLanVersionText(); }

  // FPGA update (fpga_update.cpp). The code reads run on the window's thread
  // while it reads a device; the starters there too; DoFpgaThread on the
  // processor's worker.
  // Waits of the code reads and of an FPGA action's answer.
  static constexpr uint64_t kFpgaCodeReadTimeoutMs = 10000;
  static constexpr uint64_t kFpgaCodeReadPauseMs = 100;
  static constexpr uint64_t kFpgaActionTimeoutMs = 90000;
  // The shortest pass of the action wait: a reader that returns at once (a
  // device gone) must not turn the 90 s wait into a busy loop.
  static constexpr uint64_t kFpgaActionMinPassMs = 10;
  uint8_t GetFPGATypeFromDeviceCode(uint32_t DeviceCode);
  // Reads the device and user code of upp's FPGA (device open) into
  // FFpgaInfo; the three texts for display ("unknown" when not read).
  TUp_Result GetFpgaIDs(TUp_ProcessorType upp, std::string& DeviceID, std::string& UserCode,
                        std::string& FpgaType);
  TUp_Result ReadFPGA_CodesFromESP(TUp_ProcessorType upp, uint32_t& DeviceCode, uint32_t& UserCode);
  TUp_Result ReadFPGA_DeviceCodeFromESP(TUp_ProcessorType upp, uint32_t& DeviceCode);
  TUp_Result ReadFPGA_UserCodeFromESP(TUp_ProcessorType upp, uint32_t& UserCode);
  // Starters (window thread): 3 started, -8 refused.
  TUp_Result DoFpga(TUp_ProcessorType upp, const std::string& FileName, bool Erase, bool Program,
                    bool Verify);
  TUp_Result DoFpgaStream(TUp_ProcessorType upp, uint8_t FpgaType, bool Erase, bool Program,
                          bool Verify);
  // The worker body: its run's actions on its run's image.
  TUp_Result DoFpgaThread(TUp_ProcessorType upp, bool Blowed, TUp_Run& Run);
  // Waits for the answer to an FPGA action: 0, 1 cancelled, -10 none, -21
  // failed, -11 the LAN device lost its data connection.
  // WasOpen as for WaitESPReady.
  TUp_Result ReadFPGA_Response(TQZ_ReportDevice& ReportDevice, int Row, std::string& ErrText,
                               uint32_t& Value, std::optional<bool> WasOpen = std::nullopt);
  void LoadFpgaInfo();
  void LoadFpgaResource();
  void GetResourceFpgaUserCode(std::string& Text);
  uint32_t ResourceFpgaUserCode() const { return FImages.ResourceFpgaUserCode(); }
  bool FpgaFromResource() const { return FImages.FpgaFromResource(); }
  // A Yes/No question to the user: 6 for Yes, 7 for anything else.
  static constexpr int kAnswerYes = 6;
  static constexpr int kAnswerNo = 7;
  int AskYesNo(const std::string& Text, const std::string& Caption);
  // The Altera Jam STAPL player: not on this platform (-22).
  TUp_Result AlteraPlayerInit();
  TUp_Result AlteraExecute(TStream* Stream, int Row);
  TUp_Result AlteraReadUserCode(TStream* Stream, uint32_t& UserCode);

 protected:
  // Hands the password to the LAN device so that its open logs in with it.
  void HandPasswordToLanDevice();
  // Leaves the device of upp as closed as before its open: the transport
  // closed, its buffers empty, its report device freed. The close's and
  // the failed open's one routine.
  void ReleaseDevice(TUp_ProcessorType upp);
  // Configuration read helpers (config_read.cpp).
  bool ReadsPassword(TUp_ProcessorType upp) const;
  std::string CutNickName(const std::string& Where, const std::string& Text);
  TUp_Result ReadFlashBatch(TUp_ProcessorType upp, bool Partner, bool PartnerVersionUnknown);
  TUp_Result WaitNVSAnswer(TQZ_ReportDevice& Reports, const std::string& Where, uint8_t Nr,
                           uint32_t& Value);
  // One pass's end: false when the wait is over (hardware fault, a request
  // the device refused, time, cancel). Seen: the fault the pass saw, else
  // the device's result.
  bool NVSWaitGoesOn(TQZ_BaseDevice& Device, const std::string& Where, uint64_t Start,
                     QZ_Result& Seen);
  bool NVSWaitCanceled(const std::string& Where);
  // A batch of requests starts from an empty tools buffer: what earlier
  // requests left there is no answer of this batch's.
  void BeginToolsRequests(TQZ_BaseDevice& Device, const std::string& Where);
  // The answer to the read of NVS item Key/Nr, and only its own: one that
  // names another item is never taken for it (see TToolsAnswers).
  // An ESP processor from the batch read's firmware on answers every NVS read
  // with an NVS answer that names its item; data naming none (a tools
  // string) then answers no read.
  bool NamesNVSAnswers(const TQZ_BaseDevice& Device) const;
  std::string TakeNVSAnswer(TQZ_BaseDevice& Device, const std::string& Where, char Key, uint8_t Nr,
                            uint32_t Max);
  // A missing or wrong answer: -20 after a hardware fault, else -5.
  static TUp_Result NVSAnswerFailure(QZ_Result Seen);
  TUp_Result EndSingleRead(TUp_ProcessorType upp, TUp_Result Result, const std::string& Error);
  // --- Batch read after an NVS repeat (config_read.cpp) ---
  // Reads integer items 0 to Last again one at a time into Flash, after the
  // late answers still under way were dropped.
  TUp_Result ReadItemsInTurn(TQZ_BaseDevice& Device, TQZ_ReportDevice& Reports,
                             const std::string& Where, const std::string& Prefix, uint8_t Last,
                             bool Password, TQZ_FlashVariables& Flash);
  void DropStrayNVSAnswers(TQZ_BaseDevice& Device, const std::string& Where);
  // NVSReadInteger with the request's prefix (0x85 'E' 'i' or 0x85 'G' 'i');
  // without ReadsStream it leaves the device's report stream to its reader.
  TUp_Result NVSReadIntegerOf(TQZ_BaseDevice* Device, const std::string& Prefix, uint8_t Nr,
                              int32_t& Value, bool ReadsStream);
  // Connected-user helpers (connected_users.cpp).
  std::string DecodeUserEntry(const std::string& Entry, bool& Other) const;
  TUp_Result CheckConnectedUserTables();
  void HotplugAttached(uint16_t VendorId, uint16_t ProductId);
  void HotplugDetached(uint16_t VendorId, uint16_t ProductId);
  bool IsEspDevice(uint16_t VendorId, uint16_t ProductId) const;
  // Decrypts with the key of Diversifier and wipes the key again.
  std::unique_ptr<TMemoryStream> DecryptWith(TMemoryStream& Cipher, uint32_t Diversifier,
                                             const std::array<uint8_t, 8>& HeaderBytes,
                                             uint8_t PadCount);
  // FPGA helpers (fpga_update.cpp). One code read: writes Cmd and waits for
  // its answer (empty: none); 0, 1 cancelled, or the write's failure.
  TUp_Result ReadFpgaCodeAnswer(TUp_ProcessorType upp, const std::string& Routine,
                                const std::string& Cmd, std::string& Answer, uint64_t& ElapsedMs);
  // The answer of a status code read (status, code): 0 with Code, or -21;
  // TellShort: a short answer is also told the user.
  TUp_Result TakeStatusAnswer(const std::string& Routine, const std::string& Answer, bool TellShort,
                              uint32_t& Code);
  // The starters' common end: the run (actions, FPGA type, the image: the
  // file's itself, or a copy of the built-in one), then the start path.
  TUp_Result StartFpgaWorker(TUp_ProcessorType upp, TUp_FpgaActions Actions,
                             const std::string& StartNote, bool Blowed);
  // One ping of the return waits and address helpers (device_return.cpp):
  // False (with the reason) also for a host text that may not reach ping,
  // or when ping cannot be run.
  bool PingHost(const std::string& Host, std::string& ErrorText);
  bool UsbDeviceIsHRB() const;

  const std::string FName = "TQZ_Uploader";
  const int LogId;
  // Set once by the window before any worker exists.
  bool FProfi = false;
  IUploaderWindow* FWindow = nullptr;
  TUp_UsbIdFilter FIsEspDevice;

  // The parts of the state, each with its own threading rule.
  TUp_DeviceAccessState FDevices;  // the selected devices, their login, last result and names
  TUp_ImageState FImages;          // the images to send and what is known of them
  TUp_ProgressTable FProgress;     // the progress rows
  TUp_CancelState FCancelState;    // the cancel requests
  // Workers inside a wait that must not be interrupted (a count: with two
  // workers, one leaving its wait must not lift the other's refusal).
  std::atomic<int> FUninterruptible{0};

  // What is known of each processor: written by the processor's own worker
  // or by the window while no worker runs.
  std::array<TUp_DeviceInfo, kProcessorCount> FDeviceInfo;

  // Return waits (device_return.cpp); set before any worker starts.
  TUp_ReturnLimits FReturnLimits;
  std::string FClearedConfigIP = kClearedConfigIP;

  // The pass of the USB re-attach wait, whose state is the run's.
  std::atomic<uint32_t> FWaitEventPassMs{kWaitEventPassMs};

  // The workers. FThreadLock (a leaf lock) guards the two pointers, which the
  // window's thread sets and frees (the cancel state keeps its own count of
  // the workers), and the last run, which the hot-plug thread reads; a worker
  // is joined outside the lock.
  mutable std::mutex FThreadLock;
  std::shared_ptr<TUp_Run> FLastRun = std::make_shared<TUp_Run>();
  std::unique_ptr<TUp_Thread> FUsbThread;
  std::unique_ptr<TUp_Thread> FLanThread;
  std::function<void(TUp_ProcessorType)> FWorkerStartHook;  // set before any worker exists
};

// A firmware file name that marks a scrambled image: "_Blow" in the file's
// own name, after its first character.
bool IsScrambledImageName(const std::string& FileName);

// The name under which a USB device comes back after a configuration write
// gave it this serial number and nick name.
std::string ExpectedUsbName(uint16_t VendorId, uint16_t ProductId, int32_t SerialNumber,
                            const std::string& NickName);

// How messages and log lines name a device: empty for none; a LAN device by
// its host name, or its IP when that is empty; a USB device by its display name.
std::string GetDeviceName(TQZ_BaseDevice* Device);
