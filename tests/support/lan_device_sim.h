// A simulated LAN device, written from the TCP device protocol as a device
// speaks it. It listens on its own loopback address 127.0.0.N, port 1024,
// takes one request per command connection ("CONNECT", "DISCONN",
// "TRYBABY", "CMD.... ", and the block requests "BLK.... " / "BLO.... " with
// the raw image after its "ok"), answers with two letters and CR LF, and
// records every request byte for byte.
//
// Users: the device has four user slots. A LAN user is known by the server
// address field of its requests (address and port of its data server). An
// accepted "CONNECT" seats it in the slot its user field asks for when that
// slot is free, else in the lowest free one, and the device opens that
// user's data connection back, from its own address, to the server address.
// The device answers:
// - "CONNECT": "sv" from a seated user; "ab" CR LF and the 16-byte user
//   table (one 4-byte entry per slot: the user's IPv4 address, a code for a
//   USB, CAN or serial user, zero when free) when all four slots are taken.
// - "DISCONN": "ok" from a seated user whether or not its data connection is
//   up (the slot is freed, its data connections closed); "nc" from anyone
//   else. A user field "0".."3" must name the sender's slot; a blank one
//   leaves the server address alone to tell.
// - "TRYBABY": "ok" only while the sender's data connection is open, "nc"
//   otherwise (no slot, or the connection dropped).
// - "CMD.... ", "BLK.... ", "BLO.... ": only from a seated user, "nc" from
//   anyone else; a login (0x85 0x12 + password or login token) with a wrong
//   password is refused with "pw".
// Slots are freed only by "DISCONN" or a restart; a data connection that
// ends leaves the slot taken. Other users can be seated by the test.
//
// Restarts: the resets (0x85 'P', 0x85 'Q') and the partition switches
// (0x85 '1', 0x85 '2') restart the device by itself once it has answered
// them "ok": every user leaves, a partition switch closes the data
// connections while a reset ends them in silence (the restarting processor
// says nothing more on them), its Coldfire stream begins again at repeat
// address 0, and the device is away for its restart time (its own clock)
// before it answers again.
//
// Away: the device answers nothing, neither on its command port nor to a
// stand-in ping (PingGuard): connections it had taken stay unanswered, and
// its full accept queue lets the kernel drop every further connection
// attempt, so that a connect runs into its time-out as towards a device that
// is gone. A device that comes back resets what its earlier life left.
//
// Faults are scripted per request word: the next answers (any bytes, so also
// half-written ones or "ok" without CR LF), silence, a dropped connection or
// a reset. A scripted answer replaces the device's own; the device's state
// changes only when its own answer "ok" goes out unchanged.
//
// Reports go out on the data connection of the newest user as the device's
// processor makes them: binary reports of an ESP-based device
// (esp_report_builder.h) or CDC blocks of a Coldfire-based one, which
// MakeBlock wraps around text frames with the device's running repeat
// address and the user's slot. A command can be answered on the data
// connection (AnswerCommand). A command whose code byte carries the clear
// flag (bit 7) has the device empty its transmit buffer first, which it
// reports (a buffer-cleared block or report).
//
// A processor hook (IProcessor, see sim_vrx2_processor.h) plays the device's
// processor behind the data connection: what it sends when that connection
// opens and after each accepted command, and the password a login must carry.
// Without one the device's own processor greets each data connection with
// its cleared transmit buffer and its version, and answers no command there.
//
// The data connection can be scripted too: opened late, twice (the second
// replaces the first, which stays open and can go on sending, unless the
// device closes replaced connections), from another address, stopped
// part-way through a block, dropped in the middle of a stream; and the
// device can go away and come back.
//
// The device keeps its own time: it answers as soon as a request is whole,
// opens a data connection after its own delay, restarts on its own clock,
// and never looks at the program's state. What it has taken in and not yet
// handled (connections and request bytes waiting in its sockets, a request
// it is answering, a restart under way) is its work in flight
// (sim_work.h); its delays and silences are not.
//
// Threads: one accept thread, one thread per command connection and one per
// restart; every accessor may be called from the test's thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_work.h"

namespace qz_test {
class TSimVrx2Processor;
}

class TLanDeviceSim {
 public:
  static constexpr uint16_t kCommandPort = 1024;

  // What the device does in answer to one request.
  struct TReply {
    enum class TAfter { Wait, Close, Reset };
    std::string Bytes;            // written as they are; empty for none
    TAfter After = TAfter::Wait;  // Wait: the client closes the connection

    static TReply Answer(const std::string& letters) { return {letters + "\r\n", TAfter::Wait}; }
    static TReply Raw(const std::string& bytes, TAfter after = TAfter::Wait) {
      return {bytes, after};
    }
    static TReply Silence() { return {std::string(), TAfter::Wait}; }
    static TReply Drop() { return {std::string(), TAfter::Close}; }
    static TReply Reset() { return {std::string(), TAfter::Reset}; }
  };

  // One request as it arrived, taken apart by the wire format.
  struct TRequest {
    std::string Raw;       // every byte of the request
    std::string Word;      // "CONNECT", "DISCONN", "TRYBABY", "CMD", "BLK" or "BLO"
    char UserField = 0;    // connection requests: '0'..'9' or ' '
    std::string ServerIP;  // from the 7-byte server address field ("" when absent)
    uint16_t ServerPort = 0;
    std::string Cmd;   // "CMD.... ": the command bytes
    uint32_t Len = 0;  // block requests
    uint32_t Addr = 0;
    std::string BlockData;            // the raw bytes that followed the block's "ok"
    std::vector<size_t> BlockPieces;  // sizes of the receives that brought them
    uint64_t Ticks = 0;               // process clock when the request was complete
    uint64_t WallUs = 0;              // steady clock, microseconds
  };

  // Listens on ip:1024 at once; Listening() tells whether it could.
  explicit TLanDeviceSim(std::string ip, uint16_t port = kCommandPort);
  ~TLanDeviceSim();
  TLanDeviceSim(const TLanDeviceSim&) = delete;
  TLanDeviceSim& operator=(const TLanDeviceSim&) = delete;

  bool Listening() const { return listen_fd_ >= 0; }
  // Why it could not: the error of its bind or listen (EADDRINUSE: another
  // simulator, of this test or one beside it, holds the address).
  int ListenError() const { return listen_error_; }
  const std::string& IP() const { return ip_; }

  // The next requests of `word` ("CONNECT", "DISCONN", "TRYBABY", "CMD",
  // "BLK" for both block requests, "END" for a block's final answer) get
  // these replies in order, in place of the device's own answers; afterwards
  // the default one, when SetDefault gave one, else the device's own.
  // "CMD" followed by a command's bytes scripts the replies to that command
  // alone, before the replies scripted for "CMD".
  void Script(const std::string& word, std::vector<TReply> replies);
  void SetDefault(const std::string& word, TReply reply);
  // The device answers as its own again: scripted replies, defaults, reply
  // delays and block drops still to come are gone.
  void ClearScripts();
  // The answers to `word` go out in two TCP segments: the first `at` bytes,
  // then after `pause_ms` (real time) the rest, as a device whose stack
  // sends what its firmware wrote so far. The answer itself is unchanged.
  void SplitAnswers(const std::string& word, size_t at, int pause_ms);
  // The next answer line to `word` (a request word as for Script, or "CMD"
  // followed by a command's bytes) goes out `delay_ms` (real time) after
  // the request has come, as from a device busy with something else; what
  // the request makes the device do is done at once all the same.
  void DelayReply(const std::string& word, int delay_ms);
  // The next answer line to `word` (as for DelayReply) waits until
  // ReleaseReply(word), as from a device that answers that connection only
  // after others; what the request makes the device do is done at once.
  void HoldReply(const std::string& word);
  void ReleaseReply(const std::string& word);
  // The login's password; a login with another one is refused ("pw").
  void SetPassword(const std::string& password);
  // The device's own check of a login token: accepted only when the token
  // carries `password` under the build's mask and byte order.
  void SetLoginPassword(uint32_t password);
  // Bytes of the image after which the device drops a block connection
  // (0: never).
  void DropBlockAfter(size_t bytes);
  // Bytes of the image after which the device closes its data connection,
  // while the block goes on (0: never).
  void CloseDataAfterBlock(size_t bytes);
  // Real time the device takes for each block before its answer, as a real
  // device writes its flash (0: none); for pictures of a transfer under way.
  void SetBlockPause(int ms);

  std::vector<TRequest> Requests() const;
  size_t Count(const std::string& word) const;
  // Waits (real time) until `count` requests have come; false after `ms`.
  bool WaitForRequests(size_t count, int ms = 5000) const;

  enum class TProcessor { ESP, Coldfire };
  void SetProcessor(TProcessor processor);
  // Coldfire: one CDC block around `payload` (text frames) with the next
  // repeat address; `flags` are the header's flags (bit 0 buffer cleared,
  // bit 1 tools data). The newest user's slot (1 while none) goes into
  // WritePtr.
  std::string MakeBlock(const std::string& payload, uint32_t flags = 0);
  // The bytes the device sends on the data connection after accepting this
  // command.
  void AnswerCommand(const std::string& cmd, const std::string& data);
  // The next answer to `cmd` on the data connection comes `delay_ms` (real
  // time) after its "ok", as from a device busy with something else.
  void DelayAnswer(const std::string& cmd, int delay_ms);

  // The user slots (1..4). Seats another user: a LAN user known by its data
  // server `ip`:`port`, without a data connection; or a user of another port
  // by its table code (kUsbUser, kCanUser, kSerialUser).
  static constexpr uint32_t kUsbUser = 2, kCanUser = 3, kSerialUser = 4;
  void SeatLanUser(uint8_t slot, const std::string& ip, uint16_t port);
  void SeatOtherUser(uint8_t slot, uint32_t code);
  struct TSlot {
    bool Taken = false;
    std::string ServerIP;  // a LAN user's data server; empty for others
    uint16_t ServerPort = 0;
    bool DataConnected = false;
  };
  std::array<TSlot, 4> Slots() const;
  // The slot (1..4) of the LAN user with this data server; 0 for none.
  uint8_t SlotOf(const std::string& ip, uint16_t port) const;
  // The device restarts now, as after a reset (see Restarts above); returns
  // once it is back, or at once when it does not come back.
  void Reboot();
  // Real time a restart keeps the device away; kNeverBack: it stays away.
  static constexpr int kDefaultRestartMs = 200;
  static constexpr int kNeverBack = -1;
  void SetRestartTime(int ms);
  // false: the device takes the reset and partition commands and stays.
  void SetRestartsOnCommand(bool restarts);
  // Restarts begun so far (one that a command makes begins as the device
  // takes the command), and those over (the device back).
  int Restarts() const;
  // Waits (real time) until `restarts` restarts are over; false after `ms`.
  bool WaitRestarted(int restarts, int ms = 10000) const;
  bool Away() const;
  // Shell lines for a stand-in ping whose host is in $h: no answer while the
  // device at that address is away.
  static std::string PingGuard();

  // The processor behind the data connection.
  class IProcessor {
   public:
    virtual ~IProcessor() = default;
    // Bytes sent once the data connection has opened.
    virtual std::string DataOpened() = 0;
    // Bytes sent on the data connection after an accepted command.
    virtual std::string CommandAccepted(const std::string& cmd) = 0;
    // The password a login token must carry; nullopt: no check of its own.
    virtual std::optional<uint32_t> LoginPassword() = 0;
    // The simulator ends: once this returns, nothing is sent through it.
    virtual void SimulatorEnds() {}
  };
  void SetProcessorHook(std::shared_ptr<IProcessor> hook);
  // false: without a hook the device sends nothing when a data connection
  // opens, as one whose processor has not come up yet; each report is then
  // the test's own.
  void SetGreets(bool greets);
  // Without a hook the device's own processor greets a data connection this
  // long (real time) after it opened, as one that comes up a moment late.
  // Its greeting is its work in flight meanwhile: no test clock passes it.
  void SetGreetingDelay(int delay_ms);

  // After an accepted "CONNECT", open the data connection back: after
  // `delay_ms` (real time), `count` times, from `source_ip` (empty: its own).
  void SetOpenDataConnection(bool open);
  void SetDataConnectionDelay(int delay_ms);
  void SetDataConnectionCount(int count);
  void SetDataSourceIP(std::string source_ip);
  // Data connections opened so far.
  size_t DataConnectionsOpened() const;
  // The newest user's data connection.
  bool DataConnected() const;
  bool SendData(const std::string& bytes);
  // Sends the first `count` bytes of `block` and stops there, as a device
  // that falls silent part-way through a block.
  bool SendPartOf(const std::string& block, size_t count);
  // How a data connection ends: in order (FIN), by a reset (RST), or in
  // silence: the device forgets it without a word (a reboot, a cable
  // pulled), and the other side, told nothing, hears nothing more.
  enum class TDrop { Close, Reset, Silence };
  // Opens one more data connection for the newest user; the one before
  // stays open, replaced, unless the device closes replaced connections.
  bool OpenReplacementDataConnection();
  // A device that replaces its data connection (a second one after
  // "CONNECT", or OpenReplacementDataConnection) ends the one it replaced
  // (`how`) the moment the new one is up, by itself.
  void SetClosesReplaced(bool closes, TDrop how = TDrop::Close);
  // Sends on the newest replaced data connection, as a device whose old
  // stream goes on after its replacement has opened.
  bool SendOnReplacedConnection(const std::string& bytes);
  // Ends the newest user's replaced data connections (`how`), as a device
  // that lets an old stream go a while after its replacement; false: none.
  bool EndReplacedConnections(TDrop how = TDrop::Close);
  // Ends the newest user's data connections, as a device that drops them;
  // its slot stays taken.
  void CloseData(TDrop how = TDrop::Close);
  // When the command `cmd` comes, the device drops the sender's data
  // connection the moment it has taken the command, and answers it only
  // `answer_after_ms` (real time) later: a data connection that ends while an
  // open still runs. Once; the slot stays taken.
  void DropDataOnCommand(const std::string& cmd, TDrop how, int answer_after_ms);
  // The device drops each data connection the moment it has opened it.
  void SetDropsDataOnOpen(bool drops, TDrop how = TDrop::Close);
  // Away (see above) and back: the device answers again, its slots as they
  // were (a cable pulled and put back). Back, a restart that was never to
  // come back is over (the device powered on again).
  void SetAway(bool away);

 private:
  // One user slot; a LAN user's data connections belong to it.
  struct TUserSlot {
    bool taken = false;
    std::string entry;  // its 4 bytes of the user table
    std::string server_ip;
    uint16_t server_port = 0;
    uint64_t seat = 0;  // tells one seating from the next
    int data_fd = -1;
    // Its data connection is being opened: the program may already have
    // taken it, so what the device sends meanwhile waits for it.
    bool data_opening = false;
    std::vector<int> replaced_fds;  // replaced data connections, still open
  };
  // Data connections ended in silence: kept open, never used again, closed
  // only with the simulator. Under lock_.
  std::vector<int> silent_fds_;
  // What the device itself answers to a request, and what it then does.
  struct TVerdict {
    TReply reply;
    int slot = -1;  // the sender's slot (0-based), or the one it gets
  };

  void AcceptLoop();
  void Serve(int fd);
  // The restart of the device (users gone, data connections ended `how`),
  // on the calling thread, which holds it as the device's work in flight
  // (a TBusy); its time away is not. `begun`: counted already, by the
  // command that began it.
  void Restart(TDrop how, bool begun = false);
  // Whether the device's own sockets hold what it has yet to take in: a
  // connection in its accept queue, request bytes on a connection it reads.
  bool HasWork();
  // A connection whose bytes the device is to read (true) or not (false).
  void Watch(int fd, bool watched);
  // Whether what the device sent on its connections lies untaken on the
  // host's ends: bytes unread (also after the device closed its side), a
  // data connection not accepted yet.
  bool HostHasUntaken(const qz_test::TSimWork::TTableOnce& table);
  // A connection the device opened or accepted: its host's end is known by
  // the connection's addresses until the host has closed it too.
  void Connected(int fd);
  void GoAwayLocked(std::unique_lock<std::mutex>& guard);
  // Stops the accept loop and fills the accept queue.
  void FillAcceptQueueLocked(std::unique_lock<std::mutex>& guard);
  void ComeBackLocked();
  void WakeAcceptLoop();
  TVerdict Judge(const TRequest& r);                              // under lock_
  int SenderSlot(const TRequest& r) const;                        // under lock_; -1 for none
  TReply NextReply(const std::string& word);                      // under lock_
  bool HasScript(const std::string& word) const;                  // under lock_
  size_t Record(const TRequest& request);                         // its index
  void CloseSlotData(TUserSlot& slot, TDrop how = TDrop::Close);  // under lock_
  void EndDataFd(int fd, TDrop how);                              // under lock_
  // Frees `slot` (1..4) and seats a user with the user-table entry `entry`.
  TUserSlot& SeatLocked(uint8_t slot, std::string entry);  // under lock_
  void OpenDataConnections(int slot, uint64_t seat);
  bool OpenOneDataConnection(int slot, uint64_t seat);
  // What the device sends on the data connection for an accepted command, in
  // the order the commands were taken (`ticket`): a late answer holds back
  // those after it, as the device's processor answers one command at a time.
  // It goes to the seat that sent the command (`seat`) alone: a user seated
  // in the slot since then gets none of it.
  void AfterCommand(int slot, uint64_t seat, const std::string& cmd, uint64_t ticket);
  // Until the opening of the slot's data connection, if one runs, has ended.
  void WaitDataOpenedLocked(std::unique_lock<std::mutex>& guard, int slot, uint64_t seat);
  bool SendToSlot(int slot, uint64_t seat, const std::string& bytes);
  // What the device's own processor sends when the data connection of
  // `slot` opens.
  std::string OwnGreeting(int slot);
  int NewestSlot() const;  // under lock_; 0-based, -1 before any user

  const std::string ip_;
  const uint16_t port_;
  int listen_fd_ = -1;      // non-blocking
  int listen_error_ = 0;    // errno of a failed bind or listen
  int wake_[2] = {-1, -1};  // a byte has the accept loop look at its state again
  std::thread accept_thread_;

  mutable std::mutex lock_;                 // guards everything below
  std::condition_variable data_opened_cv_;  // a slot's data connection opening ended
  std::vector<std::thread> connection_threads_;
  std::vector<int> open_fds_;
  std::map<std::string, std::deque<TReply>> scripts_;
  std::map<std::string, TReply> defaults_;
  struct TSplit {
    size_t at = 0;
    int pause_ms = 0;
  };
  std::map<std::string, TSplit> splits_;
  struct TDropOn {
    TDrop how = TDrop::Close;
    int answer_after_ms = 0;
  };
  std::map<std::string, TDropOn> drops_on_command_;
  std::map<std::string, int> reply_delays_;
  std::map<std::string, bool> held_replies_;  // true once released
  std::condition_variable held_cv_;
  uint64_t answer_tickets_ = 0;  // handed to accepted commands in turn
  uint64_t answers_done_ = 0;    // tickets whose answers are out
  std::condition_variable answers_cv_;
  std::string password_;
  bool has_password_ = false;
  std::optional<uint32_t> login_password_;
  size_t drop_block_after_ = 0;
  size_t close_data_after_block_ = 0;
  int block_pause_ms_ = 0;
  std::vector<TRequest> requests_;
  bool open_data_ = false;
  int data_delay_ms_ = 0;
  int data_count_ = 1;
  bool closes_replaced_ = false;
  bool drops_on_open_ = false;
  TDrop drops_on_open_how_ = TDrop::Close;
  TDrop closes_replaced_how_ = TDrop::Close;
  std::string data_source_ip_;
  size_t data_opened_ = 0;
  std::array<TUserSlot, 4> slots_;
  uint64_t seats_ = 0;
  int newest_ = -1;  // the slot of the last accepted "CONNECT"
  TProcessor processor_ = TProcessor::ESP;
  // The Coldfire repeat address: where the device's sent data have got to;
  // a restart begins it anew.
  uint32_t stream_address_ = 0x1000;
  std::map<std::string, std::string> command_answers_;
  std::map<std::string, int> answer_delays_;
  bool away_ = false;
  bool going_away_ = false;            // a going away is under way (see GoAwayLocked)
  bool accept_held_ = false;           // the accept loop is to accept nothing
  bool accept_paused_ = false;         // the accept loop has seen accept_held_
  std::condition_variable accept_cv_;  // accept_paused_ or going_away_ changed
  int filler_fd_ = -1;                 // the connection that fills the accept queue while away
  std::vector<int> away_fds_;          // taken while away: never answered
  int restart_ms_ = kDefaultRestartMs;
  bool restarts_on_command_ = true;
  bool greets_ = true;
  int greeting_delay_ms_ = 0;
  int restarts_ = 0;
  int restarts_over_ = 0;
  int never_back_ = 0;                          // restarts that do not come back by themselves
  mutable std::condition_variable restart_cv_;  // a restart ended, or the simulator ends
  std::shared_ptr<IProcessor> hook_;
  // The device's own processor, which greets while no hook is set.
  std::shared_ptr<qz_test::TSimVrx2Processor> own_esp_;
  std::atomic<bool> stopping_{false};
  // For HasWork, apart from lock_, which may be held while the device waits.
  std::mutex work_lock_;                              // a leaf; guards watched_
  std::vector<int> watched_;                          // connections the device reads
  std::set<qz_test::TTcpEnd> host_ends_;              // of the connections the host holds
  std::atomic<bool> accepting_{true};                 // the accept loop takes connections
  std::unique_ptr<qz_test::TSimWork::TProbe> probe_;  // last made, first gone
  std::unique_ptr<qz_test::TSimWork::TUntakenProbe> untaken_probe_;
};
