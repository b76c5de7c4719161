// A simulated LAN device, written from the TCP device protocol as a device
// speaks it: it listens on its own loopback address 127.0.0.N, port 1024,
// takes one request per command connection ("CONNECT", "DISCONN",
// "TRYBABY", "CMD.... ", and the block requests "BLK.... " / "BLO.... " with
// the raw image after its "ok"), answers with two letters and CR LF, and
// records every request byte for byte. After an accepted "CONNECT" it can
// open the data connection back, from its own address, to the server address
// that the request carried.
//
// Faults are scripted per request word: the next answers (any bytes, so also
// half-written ones or "ok" without CR LF), silence, a dropped connection or
// a reset. A login (0x85 0x12 + password, or + login token) with a wrong
// password is refused with "pw".
//
// Reports go out on the data connection as the device's processor makes
// them: binary reports of an ESP-based device (esp_report_builder.h) or CDC
// blocks of a Coldfire-based one, which MakeBlock wraps around text frames
// with the device's running repeat address. A command can be answered on the
// data connection (AnswerCommand), and a buffer command (first byte $80 or
// above but $85 and $BC-$BF) is answered by the processor's buffer-cleared
// block or report, as the devices do.
//
// A processor hook (IProcessor, see sim_vrx2_processor.h) plays the device's
// processor behind the data connection: what it sends when that connection
// opens and after each accepted command, and the password a login must carry.
//
// The data connection can be scripted too: opened late, twice (the second
// replaces the first, which stays open), from another address, dropped in the
// middle of a stream; and the device can go away (every command connection is
// reset at once) and come back.
//
// Threads: one accept thread and one thread per command connection; every
// accessor may be called from the test's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  const std::string& IP() const { return ip_; }

  // The next requests of `word` ("CONNECT", "DISCONN", "TRYBABY", "CMD",
  // "BLK" for both block requests, "END" for a block's final answer) get
  // these replies in order; afterwards the default one. Defaults: "ok".
  // "CMD" followed by a command's bytes scripts the replies to that command
  // alone, before the replies scripted for "CMD".
  void Script(const std::string& word, std::vector<TReply> replies);
  void SetDefault(const std::string& word, TReply reply);
  // The login's password; a login with another one is refused ("pw").
  void SetPassword(const std::string& password);
  // The device's own check of a login token: accepted only when the token
  // carries `password` under the build's mask and byte order.
  void SetLoginPassword(uint32_t password);
  // Bytes of the image after which the device drops a block connection
  // (0: never).
  void DropBlockAfter(size_t bytes);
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
  // bit 1 tools data). The device's user slot (1..4) goes into WritePtr.
  std::string MakeBlock(const std::string& payload, uint32_t flags = 0);
  void SetUserSlot(uint8_t slot);
  // The bytes the device sends on the data connection after accepting this
  // command.
  void AnswerCommand(const std::string& cmd, const std::string& data);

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
  };
  void SetProcessorHook(std::shared_ptr<IProcessor> hook);

  // After an accepted "CONNECT", open the data connection back: after
  // `delay_ms` (real time), `count` times, from `source_ip` (empty: its own).
  void SetOpenDataConnection(bool open);
  void SetDataConnectionDelay(int delay_ms);
  void SetDataConnectionCount(int count);
  void SetDataSourceIP(std::string source_ip);
  // Data connections opened so far.
  size_t DataConnectionsOpened() const;
  bool DataConnected() const;
  bool SendData(const std::string& bytes);
  // Opens one more data connection to the last server address; the one
  // before stays open, replaced.
  bool OpenReplacementDataConnection();
  // Sends on the newest replaced data connection, as a device whose old
  // stream goes on after its replacement has opened.
  bool SendOnReplacedConnection(const std::string& bytes);
  // Closes the data connection (in order), as a device that drops it.
  void CloseData();
  // Away: command connections are reset at once and no data connection is
  // opened; back: the device answers again.
  void SetAway(bool away);

 private:
  void AcceptLoop();
  void Serve(int fd);
  TReply NextReply(const std::string& word);
  bool HasScript(const std::string& word) const;
  size_t Record(const TRequest& request);  // its index

  const std::string ip_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a byte ends the accept loop
  std::thread accept_thread_;

  mutable std::mutex lock_;  // guards everything below
  std::vector<std::thread> connection_threads_;
  std::vector<int> open_fds_;
  std::map<std::string, std::deque<TReply>> scripts_;
  std::map<std::string, TReply> defaults_;
  std::string password_;
  bool has_password_ = false;
  std::optional<uint32_t> login_password_;  // under lock_
  size_t drop_block_after_ = 0;
  int block_pause_ms_ = 0;
  std::vector<TRequest> requests_;
  bool open_data_ = false;
  int data_delay_ms_ = 0;
  int data_count_ = 1;
  std::string data_source_ip_;
  size_t data_opened_ = 0;
  int data_fd_ = -1;
  std::vector<int> old_data_fds_;  // replaced data connections, still open
  TProcessor processor_ = TProcessor::ESP;
  uint32_t stream_address_ = 0x1000;  // the Coldfire repeat address
  uint8_t user_slot_ = 1;
  std::map<std::string, std::string> command_answers_;
  bool away_ = false;
  std::shared_ptr<IProcessor> hook_;
  void OpenDataConnections(const std::string& server_ip, uint16_t server_port);
  bool OpenOneDataConnection(const std::string& server_ip, uint16_t server_port,
                             const std::string& source);
  std::string last_server_ip_;  // of the last accepted "CONNECT"
  uint16_t last_server_port_ = 0;
  void AfterCommand(const std::string& cmd);
  std::atomic<bool> stopping_{false};
};
