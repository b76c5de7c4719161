// The LAN device: a measurement device reached over TCP/IPv4. Each request
// is one connection to the device's command port 1024 (connect, write the
// request, read the two-letter answer, disconnect); the device opens a data
// connection back to a server of this program and streams its reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base_device.h"
#include "clock.h"
#include "guarded_value.h"
#include "host_resolver.h"
#include "tcp_client.h"
#include "tcp_server.h"

class TTransmitReport;

// Waits of the command connection. The defaults are the protocol's; tests
// shorten them.
struct TLanTimeouts {
  int ConnectMs = TTCPClient::kConnectTimeoutMs;
  int ConnectAnswerMs = 500;     // the answer to "CONNECT", one receive
  int AnswerMs = 10000;          // every other answer line
  int BlockAnswerMs = 10000;     // the answers of a block transfer
  uint32_t ThreadEndMs = 30000;  // longest wait for the one-shot threads at destruction
  int DataConnectionMs = 5000;   // the device's data connection after "CONNECT"
};

// The marks of the recovery (telling a paused device from a lost data
// connection) and of the connection test it runs. One record per device:
// the marks span the reopen on purpose, as the reopen keeps the user slot for
// the next "CONNECT" and has the first block after it checked against the
// repeat address.
//
// A recovery begins with its first step after the receive time-out, which
// sets ErrorFlags bit 1; each later step starts a test (TryState 0 -> 1),
// waits for it, or takes its outcome (2 -> 0). It ends when data flow again
// (the stream readers clear ErrorFlags, the next read clears InterruptCount)
// or with its reopen (TryState and InterruptCount 0, KeptUserID taken;
// Reopened set by the reopen's open, which the first Coldfire block takes). Every
// mark is a single value written whole: the test's thread, the data server's
// threads and the reading thread meet only in them.
struct TLanRecovery {
  static constexpr uint8_t kNoUser = 255;
  // The connection test ("TRYBABY"), written by its own thread: 0 no test,
  // 1 running, 2 finished; whether the device answered "ok", its result and
  // its error text (empty after success).
  std::atomic<uint8_t> TryState{0};
  std::atomic<bool> TryOk{false};
  std::atomic<QZ_Result> TryResult{QZ_No_Err};
  TGuardedValue<std::string> TryErrorText;
  // A test belongs to the recovery that started it: each new recovery and
  // each reopen counts TryRun on, and a test started under an earlier count
  // leaves no outcome. TryLock guards TryRun and makes the count's check and
  // the outcome (TryState 2 with TryOk, TryResult, TryErrorText) one step;
  // inside it only the guarded text's and the loggers' locks.
  std::mutex TryLock;
  uint64_t TryRun = 0;
  // Bit 0 (1): the Coldfire stream got a repeated block; bit 1 (2): a pass
  // began since data last came; bit 2 (4): the last test found the
  // connection alive although no data came.
  std::atomic<uint8_t> ErrorFlags{0};
  // Passes in which the test failed softly and still no data came; non-zero:
  // an interruption error is pending.
  std::atomic<uint32_t> InterruptCount{0};
  // The user slot that the next "CONNECT" asks for.
  std::atomic<uint8_t> KeptUserID{kNoUser};
  // The recovery reopens the device: the first Coldfire block of the new data
  // connection is checked against the repeat address. Set and cleared by the
  // open (see TReopenKind).
  std::atomic<bool> Reopened{false};
};

class TQZ_NetworkDevice : public TQZ_BaseDevice {
 public:
  static constexpr uint16_t kDevicePort = 1024;
  static constexpr int32_t kPingTimeoutMs = 1500;
  static constexpr int kSendTries = 4;
  static constexpr int32_t kRepeatDelayMs = 30;
  static constexpr int32_t kFramDelayMs = 20;
  static constexpr int32_t kNvsWriteDelayMs = 30;
  static constexpr int32_t kBlockPieceDelayMs = 20;
  static constexpr int32_t kMaxBlockLen = 1048576;
  static constexpr size_t kMaxCmdLen = 255;  // the request's length byte
  static constexpr uint8_t kNoUser = 255;
  // Read time-out of the data connection: one execute call per second at
  // most while the device is silent.
  static constexpr int kDataReadTimeoutMs = 1000;
  // The current data connection and the one that replaces it.
  static constexpr size_t kMaxDataConnections = 2;
  // Data that stop for longer are taken as interrupted.
  static constexpr uint64_t kReceiveTimeoutMs = 10000;
  static constexpr uint64_t kReconnectAfterMs = 86400000;  // a day
  static constexpr int kOpenTries = 4;
  // From this firmware version (1.09) on the hardware features come as an
  // NVS answer of their own; before it as a plain tools text.
  static constexpr int32_t kFeatureNvsVersion = 109;

  TQZ_NetworkDevice(int32_t LogId, int32_t DeviceIndex, TQZ_Event* ReceiveEvent,
                    bool ResetEventOnEmpty, const std::string& IP, const std::string& HostName);
  ~TQZ_NetworkDevice() override;

  std::string ToString() const override;

  // Base device operations.
  std::string GetHostName() override { return FHostName; }
  std::string GetIP() override { return FIP; }
  int32_t GetSerialNumberValue() override;
  bool CheckThreadEnd() override { return false; }
  bool OpenPort(std::string& ErrText) override;
  bool ClosePort() override;
  void DeviceRead(std::string& S, uint8_t N) override;
  bool DeviceWrite(const std::string& Cmd) override;
  void ToolsRead(std::string& S, uint8_t N) override;
  bool ConfirmPeekedData(uint16_t N) override;
  void DevicePeek(std::string& S, int32_t N) override;
  bool DevicePeekChar(uint8_t& C) override;

  // Shared helpers of the LAN side.
  void SetCryptPassword(const std::string& Value);
  std::string GetServerAddress() const;
  std::string ServerAddr() const;
  std::string ServerAddr(uint16_t Port) const;  // with another server port
  void ServerIP(const std::string& IP);
  void SetServerPort(uint16_t Port);
  bool IsServerActive() const;
  bool CheckIP(const std::string& IP);
  void SocketError(std::string& Text, int Code, const std::string& Msg);
  static std::string BindingToString(const TTCPConnection* Binding);
  static std::string IdBytesToString(const std::string& Bytes) { return Bytes; }

  // Requests of the command connection.
  virtual void BuildConnectRequest(const std::string& Word, std::string& Request,
                                   std::string& LogText);
  virtual void BuildBlockRequest(int32_t Len, int32_t Addr, bool Crypted, std::string& Request,
                                 std::string& LogText);
  virtual void BuildCmdRequest(const std::string& Cmd, std::string& Request, std::string& LogText);
  bool StartData();
  // "DISCONN" when one is owed (DeviceDisconnectNeccessary, which it takes) or
  // the data connection is up.
  bool StopData() { return StopData(false); }
  bool TestDataConnected();
  bool ReadHardFeature();
  bool SendServerCmd(const std::string& Cmd);
  // Run TestDataConnected / ReadHardFeature (for the current open) on a
  // one-shot thread of their own.
  void StartTestDataConnected();
  void StartReadHardFeature();

  // The data server, to which the device opens its data connection.
  bool StartServer();
  bool StopServer();
  void ServerConnect(const TTCPConnectionPtr& AContext);
  void ServerDisconnect(const TTCPConnectionPtr& AContext);
  virtual void ServerExecute(const TTCPConnectionPtr& AContext);
  void CheckPeer(const std::string& Data);
  // The two data streams: Coldfire CDC blocks and ESP binary reports.
  virtual void ServerExecute_CDC(std::string Data);
  virtual void ServerExecute_ESP(std::string Data);
  // Data as hex, one line per text frame (cut after every $BF).
  static void LogHexByFrames(int32_t Id, const std::string& Data);

  // Block transfer on the command connection.
  bool BlockTransferStart(int32_t Len, int32_t Addr, bool Crypted);
  bool BlockTransferContinue(const std::string& Data);
  bool BlockTransferStop();
  void BlockTransferCanceled();

  void SetTimeouts(const TLanTimeouts& Timeouts) { timeouts_ = Timeouts; }
  const TLanTimeouts& Timeouts() const { return timeouts_; }

  // The server-side connection over which the device sends its data, as it
  // is now (taken under the lock that guards it); null while there is none.
  TTCPConnectionPtr DataConnection() const;
  // Whether the close of the current data connection is expected (false
  // while there is none).
  bool DataCloseExpected() const;

  // A "DISCONN" is owed although no data connection is up. The request that
  // goes out for it takes it, as one step, so that only one is sent for it.
  bool DeviceDisconnectNeccessary() const { return device_disconnect_neccessary_; }
  // The missing-disconnect entry that the next "DISCONN" repeats; empty: none.
  std::string MissingDisconnect() const { return missing_disconnect_.Get(); }
  uint16_t ServerPort() const { return server_port_; }
  // The next command request checks the device with a ping first.
  bool PingNeeded() const { return ping_needed_; }
  // The query of the connected users of the current open went out; the
  // data streams route its answer.
  bool ReadConnectedUsers() const;
  // No data have arrived yet in the device's life.
  bool FirstReceive() const { return FFirstReceive; }
  // Ticks of the last data or of the last accepted "CONNECT"; 0: none yet.
  uint64_t LastReceiveTime() const { return FLastReceiveTime; }
  // Received bytes not yet taken apart.
  int32_t UnprocessedBytes() const { return FUnprocessedBytes; }
  // The daily reconnect is reopening the device.
  bool Reconnecting() const { return FReconnecting; }
  const TLanRecovery& Recovery() const { return recovery_; }
  // The marks of the current open (see TOpenState).
  // The hardware-feature query of the current open awaits its answer.
  bool HardFeaturePending() const;
  // Set by a command that makes the device empty its buffer: the data streams
  // drop what arrives until the device reports its cleared buffer.
  bool IgnoreDataUntilStreamInterrupted() const;
  // The next version request is not sent to an ESP peer.
  bool IgnoreFirstVersionCmd() const;
  // The tail of the last receive not yet taken apart, and the hex text of
  // the last CDC block header; copies taken under the stream readers' lock.
  std::string PendingData() const;
  std::string LastBlockHex() const;

  // The recovery: the data have stopped beyond the receive time-out, and
  // one step of telling a pause from a lost connection.
  virtual bool ReceiveTimeExceeded();
  virtual bool RecoverFromTCPError();
  // The daily reconnect of an open Coldfire device.
  virtual void CheckReconnect();
  virtual void TestCloseDataConnection();

 protected:
  // Whether `c` is the device's current data connection; asked by a data
  // connection's thread, under stream_lock_, before it takes a receive apart.
  virtual bool IsCurrentDataConnection(const TTCPConnectionPtr& c) const {
    return DataConnectionLocked() == c;
  }
  // The disconnect event has taken its connection, which is no longer the
  // current one, and has not yet judged its close. Runs under stream_lock_.
  virtual void DataConnectionTaken(const TTCPConnectionPtr& c) { (void)c; }
  // A connect event of the data server begins, or a disconnect event, its
  // newest accepted connection known, is about to judge its close, or the
  // server's accept loop is about to take a connection that has come (with
  // no connection named). No lock held.
  enum class TDataEvent { Connect, Disconnect, Accept };
  virtual void DataConnectionEvent(TDataEvent e, const TTCPConnectionPtr& c) {
    (void)e;
    (void)c;
  }
  // A request of the command connection, built, is about to be written; its
  // operation ("StartData", "SendServerCmd", "ReadHardFeature", ...) named.
  // No lock held.
  virtual void WritingRequest(const std::string& Operation) { (void)Operation; }

 private:
  friend class TLanRequestCycle;
  friend class TNetworkDeviceTestPeer;  // the steps only tests take

  // The state of one open. Made new by each OpenPort and ended by its close,
  // the loss of its data connection or the next open, so that nothing of one
  // open waits for, or is taken as, something of another: its feature query
  // and the wait for its answer belong to it alone, and each open of an ESP
  // peer asks anew; its marks end with it. The current record (open_) is
  // replaced under stream_lock_; the marks are atomic, as the driving thread
  // reads them without that lock, and a check that decides a change is made
  // under it.
  //
  // A request of an open goes out only while its data connection is not
  // lost, else the device would take it from a user it has let go: the open's
  // commands, and the feature query its first data start and the recovery's
  // connection test, which, on threads of their own, also need the open not
  // ended. SendForOpen makes that check and the request's write one step
  // under SendLock, which every change of Ended and Lost takes too (inside
  // stream_lock_).
  struct TOpenState {
    std::mutex SendLock;
    std::atomic<bool> Ended{false};
    // Its data connection was lost, or came and went, while the open ran:
    // the open fails, and no command of it goes out any more.
    std::atomic<bool> Lost{false};
    bool Holds() const { return !Ended && !Lost; }
    bool HardFeatureAsked = false;  // under stream_lock_
    // Its feature query holds FHardFeatureClient; the end of the open ends
    // that request. Under stream_lock_, with the client's taking and release.
    bool HoldsFeatureClient = false;
    std::atomic<bool> HardFeaturePending{false};
    // The feature query was accepted but its answer did not come in time: the
    // device answers in order, so an answer to it can still come, before those
    // of later NVS reads. Cleared by the next NVS answer.
    std::atomic<bool> LateHardFeatureAnswer{false};
    // The hex text of the last CDC block header of its stream: each open
    // begins a stream of its own, whose first block is no repeat of the last
    // one before (a reopen's repeat is told by its address). Under
    // stream_lock_.
    std::string LastBlockHex;
    // IgnoreDataUntilStreamInterrupted of this open.
    std::atomic<bool> IgnoreData{false};
    // ReadConnectedUsers of this open: its query went out and awaits the
    // answer.
    std::atomic<bool> ReadConnectedUsers{false};
    std::atomic<bool> IgnoreFirstVersionCmd{false};
    // A silence has been reported without recovery. Only received bytes end
    // it (the data server's thread clears it); the receive time-out's mark
    // moves for other reasons too (a reset command, an accepted "CONNECT").
    std::atomic<bool> SilenceReported{false};
    // The open has not yet reached its end. The success clears the errors its
    // attempts left, so a data loss that the repeat-address check finds on
    // its connection meanwhile is kept here and published after that clear;
    // a failed open drops it with itself. Both under stream_lock_.
    bool Running = false;
    std::string DataLost;  // the loss's error text; empty: none
  };
  using TOpenStatePtr = std::shared_ptr<TOpenState>;

  // One data connection and the marks that judge its close. Made new for
  // each connection the server accepts and changed only under stream_lock_
  // by steps that name it: no later open, request or connection can change
  // how its close is taken.
  struct TDataLink {
    TTCPConnectionPtr Connection;
    TOpenStatePtr Open;                      // the open in which it came
    bool CloseExpected = false;              // this side ends it ("DISCONN", a switch, a close)
    bool TestClose = false;                  // command 0x05 ends it
    std::weak_ptr<TTCPConnection> Replaced;  // the one it replaced, for the connect event's log
  };
  using TDataLinkPtr = std::shared_ptr<TDataLink>;
  // Marks the close of the current data connection (of `c` when given) as
  // expected; returns that link and its mark before, so that a request the
  // device did not take can give the mark back to the same link alone.
  struct TCloseMark {
    TDataLinkPtr Link;
    bool Before = false;
  };
  TCloseMark ExpectDataClose(const TTCPConnectionPtr& c = nullptr);
  void TakeBackDataClose(const TCloseMark& Mark);

  // An empty receive buffer on reading outside tools mode: recover, report
  // the silent device, or wait once for the receive event. True when the
  // caller should fetch again.
  bool HandleNothingRead();
  void ClearInterruption();
  // Log lines with the object's name in front.
  void LogN(const std::string& Text) const;
  void LogErrorN(const std::string& Text) const;
  void LogExceptionN(const std::string& Text, const std::exception& E) const;
  void LogStream(const std::string& Text) const;
  // Waits out the next-command delay before a request; `what` names the
  // operation in the log line.
  void WaitCommandDelay(const std::string& what);
  void WipePassword();
  // Writes into the receive buffer; a full buffer is reset and written
  // again (the newest data are kept).
  void WriteReceive(const std::string& Data, bool LogCleared);
  void ReceiveOverflow(bool LogCleared);
  void CheckMeasurementAnswer(const TTransmitReport& Report, TCmdResponseType Awaited);
  TOpenStatePtr CurrentOpen() const;  // takes stream_lock_
  // Ends `open` and with it every wait of it. Under stream_lock_.
  void EndOpenLocked(const TOpenStatePtr& open);
  // The data connection of `open` is lost. Under stream_lock_.
  void LoseOpenLocked(const TOpenStatePtr& open);
  // Writes `bytes`, a request of `open`, on `client` only while the open
  // holds (with `EndedToo` false: while its data connection is not lost);
  // false (nothing written) when it does not. Never under stream_lock_.
  bool SendForOpen(const TOpenStatePtr& open, TTCPClient& client, const std::string& bytes,
                   bool EndedToo, uint64_t& Ticket);
  // Requests are counted as they are written: the ticket is drawn with the
  // write, under write_order_lock_, so that tickets follow the order of the
  // writes. An accepted command becomes LastCommand only when no command
  // written after it has: the answers of the feature query's thread and the
  // driving thread's commands come in either order.
  void WriteInOrder(TTCPClient& client, const std::string& bytes, uint64_t& Ticket);
  void AcceptedCommand(uint64_t Ticket, const std::string& Cmd);
  // Why a request of `open` did not go out.
  std::string NotSentText(const TOpenState& open) const;
  void EndOpen();  // the current one; takes stream_lock_
  // The open of the data connection whose data came asks for the hardware
  // features, once. Under stream_lock_.
  void AskHardFeatureLocked();
  void StartReadHardFeature(const TOpenStatePtr& open);
  bool ReadHardFeature(const TOpenStatePtr& open);
  // The feature query of `open` takes FHardFeatureClient, waiting (within a
  // request's own time) while the query of an open before still lets it go;
  // false when the open ends first or the time passes.
  bool TakeFeatureClient(const TOpenStatePtr& open);
  void ReleaseFeatureClient(const TOpenStatePtr& open);
  // The hardware-feature query of `open` no longer awaits its answer. The
  // first form under stream_lock_, the second takes it.
  void EndHardFeatureWaitLocked(const TOpenStatePtr& open);
  void EndHardFeatureWait(const TOpenStatePtr& open);
  // A command waits until the feature query of its open has its answer, so
  // that no answer of the one can be taken for one of the other; the end of
  // the open ends the wait. An NVS read always (its answer is told from the
  // feature answer by its kind, but only in the order the device answers);
  // any command while the features come as a plain tools text, which nothing
  // tells from another tools answer.
  void AwaitHardFeatureAnswer(const std::string& Cmd);
  // Firmware before 1.09 answers the feature query with a plain tools text.
  bool FeatureAnswerIsPlainTools() const;
  // Records the slot left without a "DISCONN"; `Operation` names the caller
  // in the log line.
  void AddMissingDisconnect(const std::string& Operation);
  // Waits (real time, woken by the data server's events and the end of a
  // feature wait) until `ready` holds, at most `ms`; true when it does.
  // `ready` runs under stream_lock_, so it reads the current connection and
  // the open's marks directly; the wait returns with the lock let go.
  bool WaitDataConnection(const std::function<bool()>& ready, int ms);
  void NotifyDataConnection();        // takes stream_lock_
  void NotifyDataConnectionLocked();  // under stream_lock_
  // Up to 200 ms for the disconnect event of the data connection.
  void AwaitDataConnectionClosed();
  // The "TRYBABY" request itself, its result and error text left in the
  // arguments.
  bool TestDataConnectedCycle(const TOpenStatePtr& open, std::string& Error, QZ_Result& Result);
  // The test of recovery count `Run`, for `open`; its outcome is kept only
  // while that count holds.
  bool TestDataConnected(uint64_t Run, const TOpenStatePtr& open);
  // A new recovery, or a reopen, begins: nothing of a test started before
  // it is taken.
  void ForgetConnectionTest();
  bool OpenAttempts(const TOpenStatePtr& open);
  bool OpenToolsMode(const TOpenStatePtr& open);
  // StopData; with `Lost`, the "DISCONN" that a lost data connection owes is
  // sent whatever else is owed. The loss's own mark stays with its handler:
  // no other thread takes it for its own.
  bool StopData(bool Lost);
  // The drop handling of a data connection that ended unasked: the owed
  // "DISCONN", the server stopped, the device closed with the lost-connection
  // result, the slot recorded as owed. Logged under `Operation`, the caller.
  void DataConnectionLost(const std::string& Operation);
  // The recovery's last resort: close, then open again up to four times.
  bool CloseAndReopen();
  // Opens the device again after this side closed it, for the recovery or
  // the daily reconnect: the first Coldfire block of the new data connection
  // is checked against the repeat address, and a data loss it shows reaches
  // the next reader.
  enum class TReopenKind : uint8_t { None, Recovery, DailyReconnect };
  bool OpenAgain(TReopenKind Kind, std::string& ErrText);
  // The repeat-address check found lost data: reported to the reader at once,
  // or, while the open runs, at its success. Under stream_lock_.
  void ReportDataLostLocked(const std::string& Text);

  const std::string FHostName;
  const std::string FIP;
  const std::string FDeviceName;
  const uint16_t FPort = kDevicePort;
  const std::string FName = "TQZ_NetworkDevice";
  // The server's IP as the device reaches it and its 4 octets; written by
  // the driving thread and the recovery's thread.
  TGuardedValue<std::string> FServerIP;
  TGuardedValue<std::string> FServerIPBytes;
  std::atomic<uint16_t> server_port_{0};
  std::string FCryptPassword;  // the driving thread only
  // The reopen that the next open is; the driving thread only.
  TReopenKind reopen_kind_ = TReopenKind::None;
  TLanTimeouts timeouts_;
  // Single values shared with the data server's threads and the one-shot
  // threads: atomic (scalars) or guarded (strings).
  std::atomic<bool> device_disconnect_neccessary_{false};
  TGuardedValue<std::string> missing_disconnect_;
  TGuardedValue<std::string> FPingError;
  std::atomic<bool> ping_needed_{false};
  std::atomic<bool> FReconnecting{false};
  std::atomic<int32_t> FBlockBytesSent{0};
  std::atomic<bool> FFirstReceive{true};
  std::atomic<bool> FDataLostPending{false};
  std::atomic<uint64_t> FLastReceiveTime{0};
  // Ticks of the last successful open; 0 before it and while an open runs.
  std::atomic<uint64_t> FOpenTicks{0};
  std::atomic<int32_t> FUnprocessedBytes{0};
  // Orders the writes of the command connection's requests and the drawing
  // of their tickets (request_tickets_); a leaf lock, taken inside an open's
  // SendLock and the server-thread requests' lock.
  std::mutex write_order_lock_;
  uint64_t request_tickets_ = 0;
  // Guards last_command_ticket_, the ticket of the command LastCommand names,
  // together with setting LastCommand; inside it only the leaf locks of
  // guarded values and loggers.
  std::mutex last_command_lock_;
  uint64_t last_command_ticket_ = 0;
  TLanRecovery recovery_;

  // The command clients are made once and kept: another thread may still ask
  // one whether it is connected, so none is freed before the destructor; a
  // client whose connection broke connects again.
  const std::unique_ptr<TTCPClient> DeviceManagementConnection;
  const std::unique_ptr<TTCPClient> FTryClient;
  const std::unique_ptr<TTCPClient> FHardFeatureClient;
  // The data server, made by the open. Its start and stop are serialised
  // by server_lock_, which guards FServer and retired_servers_; server_stopping_
  // tells a stop from a connection thread that another one is under way (that
  // one may be joining the calling thread, so waiting for the lock could
  // deadlock). A server stopped from its own connection thread is kept in
  // retired_servers_ and freed by the driving thread, whose free waits for
  // that thread's last event.
  std::mutex server_lock_;
  std::unique_ptr<TTCPServer> FServer;
  std::vector<std::unique_ptr<TTCPServer>> retired_servers_;
  std::atomic<bool> server_stopping_{false};
  std::atomic<bool> server_exists_{false};  // FServer is set
  std::atomic<bool> server_active_{false};  // FServer is listening
  void FreeRetiredServers();                // the driving thread, under server_lock_
  // Takes server_lock_ on the driving thread; on the window's thread with the
  // wait hook, as a stop from a server thread holds it through its steps.
  void LockServer(std::unique_lock<std::mutex>& guard);
  // The requests that a data server's thread makes (the "DISCONN" that a lost
  // data connection owes, those of a stop from an event) are for a connection
  // that is gone: a stop of this side ends them instead of waiting for them,
  // and none goes out after it. A "DISCONN" that one of them owed and had not
  // written passes to the stop, which sends it itself. Ended is made new by
  // the next server start, when no thread of an earlier server runs any more.
  // A leaf lock, which also holds a request's write.
  struct TServerThreadRequest {
    TTCPClient* Client = nullptr;  // held by the request while it runs
    bool Owes = false;             // carries an owed "DISCONN" not yet written
    bool Ended = false;            // a stop of this side ended it
  };
  struct TServerThreadRequests {
    std::mutex Lock;
    bool Ended = false;
    // The "DISCONN" of a lost data connection, owed from the moment its close
    // is taken until its handler's request carries it.
    bool LossOwed = false;
    std::vector<TServerThreadRequest*> Requests;
    // Loss handlers running on a server thread; read by waits without the lock.
    std::atomic<int> Handlers{0};
  };
  TServerThreadRequests server_thread_requests_;
  bool OnServerThread() const;  // a data server's event runs on this thread
  // Registers a request of a server thread; it takes what is owed (the
  // device's mark, and with `Lost` the loss's), which `Taken` tells. False
  // when the requests have been ended: nothing is taken, nothing goes out.
  bool BeginServerThreadRequest(TServerThreadRequest& Request, bool Lost, bool& Taken);
  void EndServerThreadRequest(TServerThreadRequest& Request);
  // Writes the request unless the requests have been ended meanwhile.
  bool SendForServerThread(TServerThreadRequest& Request, TTCPClient& client,
                           const std::string& bytes, uint64_t& Ticket);
  // A data connection's close was taken as its loss.
  void OweLossDisconn();
  // Ends them; true when an owed "DISCONN" has not been written, which the
  // caller then owes.
  bool EndServerThreadRequests();
  // The end of a session that keeps the data server: its server threads'
  // requests are ended (what they owed passes to this side), and a loss
  // handler of it has finished, so that the next open meets none of it.
  void EndSessionRequests();
  // The lock of the current data connection: every decision about which
  // connection is the current one is made under it together with what it
  // changes (a replacement, taking a receive apart, taking a close, clearing
  // it), and the current one is read under it alone. It also serialises the
  // stream readers of all data connections and guards open_, FPendingData
  // and the parse state; the readers run under it (from ServerExecute) and
  // use the fields directly. The waits for the data
  // connection wait on it (data_wait_cv_). Taken after server_lock_; inside
  // it only an open's SendLock (which holds at most a request's write and the
  // loggers) and the leaf locks of buffers, loggers, guarded values,
  // connections and the server's own list.
  mutable std::mutex stream_lock_;
  std::condition_variable data_wait_cv_;
  TOpenStatePtr open_ = std::make_shared<TOpenState>();  // never null
  TDataLinkPtr link_;  // the current data connection; null while none
  // The accept order of the newest connection whose close was taken: that
  // one and every older one never become current again.
  uint64_t closed_order_ = 0;
  TTCPConnectionPtr DataConnectionLocked() const {
    return link_ ? link_->Connection : TTCPConnectionPtr();
  }
  // Makes `c` the current data connection with a link of its own unless the
  // current one was accepted after it; true when it did. Under stream_lock_.
  bool AdoptLocked(const TTCPConnectionPtr& c);
  // Takes the current data connection away, its close with it (see
  // closed_order_). Under stream_lock_.
  void TakeLinkLocked();
  // The data connection the server accepted last (null: none); takes
  // server_lock_, so never under stream_lock_.
  TTCPConnectionPtr NewestDataConnection();
  std::string FPendingData;
  bool block_transfer_held_ = false;  // the block transfer holds the command client
  // The close that command 0x05 asked for has come: the next open keeps the
  // user slot. Set by the data server's thread, taken by the open.
  std::atomic<bool> test_close_came_{false};
  TTCPThreads one_shot_threads_;
};
