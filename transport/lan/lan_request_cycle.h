// One request cycle of the command connection (connect, write, read the
// answer, disconnect) and the small helpers of the requests that run it.
#pragma once

#include <string.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "helpers.h"
#include "lan_wire.h"
#include "network_device.h"

namespace lan_requests {

inline bool BeginsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// "ab" CR LF and the device's 16-byte table of its users.
constexpr size_t kTooManyUsersAnswerSize = 20;

inline bool IsLoginCmd(const std::string& cmd) {
  return cmd.size() >= 2 && cmd.compare(0, 2, "\x85\x12") == 0;
}

}  // namespace lan_requests

// One request cycle on a client that the caller holds: connect, write, read
// the answer, disconnect. Every path ends with the client disconnected.
class TLanRequestCycle {
 public:
  // NotSent: the open the request was made for no longer holds.
  enum class TOutcome { Answered, ConnectFailed, PeerClosed, Failed, NotSent };

  TLanRequestCycle(TQZ_NetworkDevice& device, TTCPClient& client, std::string operation)
      : d_(device), client_(client), op_(std::move(operation)) {}

  // The answer is what one receive brings ("CONNECT"), else one line.
  bool single_receive = false;
  bool log_peer = true;
  // The open the request is made for; null for the requests that begin or
  // end a use of the device ("CONNECT", "DISCONN").
  TQZ_NetworkDevice::TOpenStatePtr open;
  // The open must not have ended either (the requests of its own threads).
  bool open_not_ended = true;
  // A request of a data server's thread, which a stop of this side ends.
  TQZ_NetworkDevice::TServerThreadRequest* server_request = nullptr;
  std::function<void()> on_connected;       // after the connect
  std::function<void()> before_write;       // before the request is built and written
  std::function<void()> before_disconnect;  // after the answer or a failed exchange

  TOutcome outcome = TOutcome::Failed;
  bool written = false;  // the request went out
  uint64_t ticket = 0;   // the request's place among those written (see AcceptedCommand)
  std::string answer;    // the answer text (before CR LF)
  std::string raw;       // the bytes of a single receive
  std::string error;     // the connect error text or the exception message
  bool timed_out = false;
  std::exception_ptr exception;  // of a failed connect or a failed exchange

  // Logs the cycle's exception with `text` in front (with the device's name).
  void LogException(const std::string& text) const {
    try {
      if (exception) std::rethrow_exception(exception);
    } catch (const std::exception& e) {
      d_.LogExceptionN(text, e);
      return;
    }
    d_.LogErrorN(text);
  }

  void Run(const std::function<void(std::string& request, std::string& log_text)>& build,
           std::string& log_text) {
    if (open && (open_not_ended ? !open->Holds() : open->Lost.load())) {
      outcome = TOutcome::NotSent;
      return;
    }
    if (log_peer) {
      d_.LogN("." + op_ + ": Peer=" + client_.Host() + ":" + std::to_string(client_.Port()));
    }
    try {
      client_.Connect(d_.timeouts_.ConnectMs);
    } catch (const EIdSocketError& e) {
      d_.SocketError(error, e.LastError(), e.what());
      ConnectFailed();
      return;
    } catch (const std::exception& e) {
      error = Blanked(e.what());
      ConnectFailed();
      return;
    }
    try {
      if (on_connected) on_connected();
      if (before_write) before_write();
      std::string request;
      build(request, log_text);
      bool written = true;
      d_.WritingRequest(op_);
      try {
        if (open) {
          written = d_.SendForOpen(open, client_, request, open_not_ended, ticket);
        } else if (server_request != nullptr) {
          written = d_.SendForServerThread(*server_request, client_, request, ticket);
        } else {
          d_.WriteInOrder(client_, request, ticket);
        }
      } catch (...) {
        Wipe(request);
        throw;
      }
      Wipe(request);  // a login carries the password
      this->written = written;
      if (!written) {
        outcome = TOutcome::NotSent;
        Disconnect();
        return;
      }
      d_.LogN("." + op_ + " " + log_text + " -> Warte auf Antwort");
      if (single_receive) {
        raw = ReadWholeAnswer(d_.timeouts_.ConnectAnswerMs);
        const size_t end = raw.find("\r\n");
        answer = end == std::string::npos ? std::string() : raw.substr(0, end);
      } else {
        answer = client_.ReadLn(d_.timeouts_.AnswerMs);
        timed_out = client_.ReadLnTimedOut();
      }
      d_.LogN("." + op_ + " Antwort=" + AnswerText(answer));
      if (timed_out) {
        d_.LogN("." + op_ + " DisconnectSocket");
        client_.DisconnectSocket();
      }
      outcome = TOutcome::Answered;
    } catch (const EIdConnClosedGracefully& e) {
      outcome = TOutcome::PeerClosed;
      error = Blanked(e.what());
      exception = std::current_exception();
    } catch (const std::exception& e) {
      outcome = TOutcome::Failed;
      error = Blanked(e.what());
      exception = std::current_exception();
    }
    if (before_disconnect) before_disconnect();
    Disconnect();
  }

  // TCP may cut an answer anywhere: the receives are joined until the
  // answer's line end has come, and for "ab" its user table too, within the
  // one time-out of the answer. No answer is longer than "ab" with its table:
  // what a device sends beyond that is not read, so a flood neither fills
  // memory nor reaches the log.
  std::string ReadWholeAnswer(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string bytes;
    for (;;) {
      if (bytes.size() > lan_requests::kTooManyUsersAnswerSize)
        bytes.resize(lan_requests::kTooManyUsersAnswerSize);
      const size_t end = bytes.find("\r\n");
      if (end != std::string::npos && (bytes.compare(0, end, "ab") != 0 ||
                                       bytes.size() >= lan_requests::kTooManyUsersAnswerSize)) {
        return bytes;
      }
      if (bytes.size() >= lan_requests::kTooManyUsersAnswerSize) return bytes;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return bytes;
      std::string more;
      try {
        more = client_.ReadReceive(static_cast<int>(left));
      } catch (const EIdConnClosedGracefully&) {
        if (bytes.empty()) throw;
        return bytes;  // what came before the close is the answer
      }
      if (more.empty()) return bytes;
      bytes += more;
    }
  }

  void Disconnect() {
    client_.Disconnect();
    if (client_.Connected()) {
      d_.LogErrorN("." + op_ + " NOT disconnected -> free client");
      client_.DisconnectSocket();
    }
  }

 private:
  static void Wipe(std::string& bytes) { explicit_bzero(bytes.data(), bytes.size()); }

  // Each operation words and logs its own text for the failure.
  void ConnectFailed() {
    outcome = TOutcome::ConnectFailed;
    exception = std::current_exception();
    client_.DisconnectSocket();
  }

  TQZ_NetworkDevice& d_;
  TTCPClient& client_;
  const std::string op_;
};
