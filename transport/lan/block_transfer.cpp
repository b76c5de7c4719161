// A firmware or code image as one block transfer on the command connection:
// the block request, the device's "ok", the raw image in paced pieces, the
// device's final answer.
#include <exception>

#include "helpers.h"
#include "lan_wire.h"
#include "logger.h"
#include "network_device.h"

// Takes an image to the device in separate calls: BlockTransferStart acquires and connects the
// command client and waits for the go-ahead, BlockTransferContinue writes one piece per call, and
// BlockTransferStop reads the verdict and closes. BlockTransferCanceled ends a transfer without
// reading an answer. block_transfer_held_ carries ownership of the client from call to call, so a
// successful start has to be followed by a stop or a cancel. Failures of start, continue and stop
// are returned as false with the reason in FResult, though a read error in the stop reaches the
// caller as an exception.
bool TQZ_NetworkDevice::BlockTransferStart(int32_t Len, int32_t Addr, bool Crypted) {
  LogN(".BlockTransferStart len=" + std::to_string(Len) + ", addr=" + std::to_string(Addr) +
       ", crypted=" + (Crypted ? "True" : "False"));
  FBlockBytesSent = 0;
  const std::string what = "(" + std::to_string(Len) + " " + std::to_string(Addr) + ")";
  // A length of exactly kMaxBlockLen still passes. The refusal comes before the client is taken,
  // so there is nothing to give back.
  if (Len > kMaxBlockLen) {
    FResult.ErrorText = "BLOCK too large (" + IntToStrSep(Len, '.') + ")";
    FResult.LastResult = QZ_Err_BadFormat;
    LogErrorN(".BlockTransferStart failed: " + FResult.ErrorText.Get());
    return false;
  }
  {
    const int32_t d = GetDelayNextCmdMs();
    if (d != 0) {
      // For an ESP peer a delay of exactly 1 ms is dropped instead of waited for; any other
      // nonzero delay is waited out in full.
      if (FReported.PeerType == peerESP && d == 1) {
        SetDelayNextCmdMs(0);
      } else {
        LogErrorN(".BlockTransferStart: delay cmd [ms] " + std::to_string(d));
        WaitSleep(static_cast<uint32_t>(d));
      }
    }
  }
  TTCPClient& client = *DeviceManagementConnection;
  // The whole transfer holds the command client, so no request cycle can
  // run on it in between.
  if (!block_transfer_held_) {
    // Does not wait for a running request: if the client is in use, the start fails at once and
    // leaves that request's connection alone.
    if (!client.TryAcquire()) {
      FResult.ErrorText = std::string("Previous Request is running");
      FResult.LastResult = QZ_Err_RepeatRequest;
      LogErrorN(".BlockTransferStart failed: " + FResult.ErrorText.Get());
      return false;
    }
    block_transfer_held_ = true;
  }
  // For the failure paths only; a successful start keeps the client. The socket goes first and the
  // flag is cleared before Release, because from then on another request may own the client.
  auto release = [&] {
    client.DisconnectSocket();
    block_transfer_held_ = false;
    client.Release();
  };
  LogN(".BlockTransferStart: Peer=" + client.Host() + ":" + std::to_string(client.Port()));
  try {
    client.Connect(timeouts_.ConnectMs);
  } catch (const std::exception& e) {
    FResult.ErrorText = "BlockTransferStart " + what + " failed: " + Blanked(e.what());
    FResult.LastResult = QZ_Err_ConnectFailed;
    LogExceptionN(".BlockTransferStart.Connect " + what + " failed: " + FResult.ErrorText.Get(), e);
    release();
    return false;
  }
  bool result = false;
  std::string log_text;
  try {
    std::string request;
    BuildBlockRequest(Len, Addr, Crypted, request, log_text);
    client.Write(request);
    LogN(".BlockTransferStart " + log_text +
         " -> Warte auf Antwort, ticks=" + std::to_string(GetTicks()));
    LogStream("{" + log_text + "}");
    const std::string answer = client.ReadLn(timeouts_.BlockAnswerMs);
    // Taken right after the read, as the flag belongs to the last ReadLn.
    const bool timed_out = client.ReadLnTimedOut();
    LogN(".BlockTransferStart Antwort=" + AnswerText(answer) +
         " ticks=" + std::to_string(GetTicks()));
    if (answer == "ok") {
      result = true;
      FResult.ClearOwnError();
      LogN(".BlockTransferStart ok");
    } else {
      if (answer.empty()) {
        FResult.LastResult = QZ_Err_RequestTimeout;
        // "bu" has to be the whole answer, while "fe" is only a prefix: "fe12" asks for a repeat,
        // "bus" counts as a denial.
        FResult.ErrorText = "Request " + log_text + " timed out";
      } else if (answer == "bu" || answer.rfind("fe", 0) == 0) {
        FResult.LastResult = QZ_Err_RepeatRequest;
        FResult.ErrorText = std::string("Block execution denied (busy), please repeat BLOCK");
      } else {
        FResult.LastResult = QZ_Err_RequestDenied;
        FResult.ErrorText = "Request " + log_text + " failed: " + AnswerText(answer);
      }
      LogErrorN(".BlockTransferStart " + FResult.ErrorText.Get());
    }
    if (timed_out) {
      LogN(".BlockTransferStart DisconnectSocket");
      client.DisconnectSocket();
    }
  } catch (const EIdConnClosedGracefully& e) {
    // An exception can still come after "ok" has set the result, so it is taken back here.
    result = false;
    FResult.ErrorText = "BlockTransferStart " + what + " failed: TCP connection closed";
    FResult.LastResult = QZ_Err_RequestFailed;
    LogExceptionN(".BlockTransferStart failed: " + FResult.ErrorText.Get(), e);
  } catch (const std::exception& e) {
    result = false;
    FResult.ErrorText = "BlockTransferStart " + what + " failed: " + Blanked(e.what());
    FResult.LastResult = QZ_Err_RequestFailed;
    LogExceptionN(".BlockTransferStart failed: " + FResult.ErrorText.Get(), e);
  }
  // Every failure after the connect ends here. With the flag cleared, a later stop or cancel finds
  // nothing held and does not release the client a second time.
  if (!result) {
    LogErrorN(".BlockTransferStart failed -> disconnec");
    client.Disconnect();
    release();
    return false;
  }
  // Paces the first piece: BlockTransferContinue waits this long before it writes.
  SetDelayNextCmdMs(kBlockPieceDelayMs);
  return result;
}

// Writes the piece as it is and reads no answer; a refusal by the device shows only in
// BlockTransferStop. On failure the client stays held, so the caller still has to stop or cancel.
bool TQZ_NetworkDevice::BlockTransferContinue(const std::string& Data) {
  const size_t n = Data.size();
  LogN(".BlockTransferContinue len=" + std::to_string(n) +
       " total=" + std::to_string(FBlockBytesSent.load()));
  const int32_t d = GetDelayNextCmdMs();
  if (d != 0) {
    LogN(".BlockTransferContinue: delay cmd [ms] " + std::to_string(d));
    WaitSleep(static_cast<uint32_t>(d));
  }
  TTCPClient& client = *DeviceManagementConnection;
  // Checked after the pause, so that a close noticed during the wait is caught before the write.
  if (!block_transfer_held_ || !client.Connected()) {
    FResult.ErrorText = std::string("Can not continue block transfer: not connected to device");
    FResult.LastResult = QZ_Err_BadFormat;
    LogErrorN(".BlockTransferContinue failed: " + FResult.ErrorText.Get());
    return false;
  }
  try {
    client.Write(Data);
  } catch (const EIdSocketError& e) {
    // Only the wording differs for 104; both branches end with the same result code.
    if (e.LastError() == 104) {
      FResult.ErrorText = std::string("BlockTransferContinue failed: Peer closed TCP connection");
      LogExceptionN(".BlockTransferContinue failed: Peer closed connection", e);
    } else {
      FResult.ErrorText = "BlockTransferContinue failed: " + std::string(e.what());
      LogExceptionN(".BlockTransferContinue failed: " + FResult.ErrorText.Get(), e);
    }
    FResult.LastResult = QZ_Err_RequestFailed;
    return false;
  } catch (const std::exception& e) {
    FResult.ErrorText = "BlockTransferContinue failed: " + Blanked(e.what());
    FResult.LastResult = QZ_Err_RequestFailed;
    LogExceptionN(".BlockTransferContinue failed: " + FResult.ErrorText.Get(), e);
    return false;
  }
  LogStream("{continue len=" + std::to_string(n) + "}");
  // Counts only pieces whose write returned: after 128, 128 and 9 bytes it stands at 265.
  FBlockBytesSent += static_cast<int32_t>(n);
  SetDelayNextCmdMs(kBlockPieceDelayMs);
  return true;
}

bool TQZ_NetworkDevice::BlockTransferStop() {
  LogN(".BlockTransferStop");
  LogN(".BlockTransferStop -> no delay next command");
  // The last piece left its pacing delay behind, which would otherwise hold up the next command.
  SetDelayNextCmdMs(0);
  TTCPClient& client = *DeviceManagementConnection;
  // Does nothing when no transfer is held, so the early exit below can call it in either case.
  auto release = [&] {
    if (!block_transfer_held_) return;
    block_transfer_held_ = false;
    client.Release();
  };
  // Covers two cases: without a held transfer only the error is reported; with one whose
  // connection has closed, the socket is dropped and the client given back too.
  if (!block_transfer_held_ || !client.Connected()) {
    FResult.ErrorText = std::string("Blocktransfer unexpected closed connection");
    FResult.LastResult = QZ_Err_RequestFailed;
    LogErrorN(".BlockTransferStop connection closed");
    LogStream("{no stop, connection closed}");
    if (block_transfer_held_) client.DisconnectSocket();
    release();
    return false;
  }
  LogN(".BlockTransferStop -> Warte auf Antwort");
  std::string answer;
  try {
    answer = client.ReadLn(timeouts_.BlockAnswerMs);
  } catch (...) {
    // The connection's exceptions reach the caller, after the client is
    // given back.
    client.DisconnectSocket();
    release();
    throw;
  }
  Log(LogId, "Antwort=" + AnswerText(answer));
  bool result = false;
  // Success rests on the device's exact "ok" alone; an empty line counts as a time-out and
  // anything else as a denial.
  if (answer == "ok") {
    result = true;
    LogN(".BlockTransferStop successful");
    LogStream("{stop = ok}");
  } else if (answer.empty()) {
    FResult.LastResult = QZ_Err_RequestTimeout;
    FResult.ErrorText = std::string("Blocktransfer timed out");
    LogStream("{stop = timeout}");
    LogErrorN(".BlockTransferStop " + FResult.ErrorText.Get());
  } else {
    FResult.LastResult = QZ_Err_RequestDenied;
    FResult.ErrorText = "Blocktransfer denied: " + AnswerText(answer);
    LogStream("{stop = " + AnswerText(answer) + "}");
    LogErrorN(".BlockTransferStop " + FResult.ErrorText.Get());
  }
  LogN(".BlockTransferStop disconnect client");
  // The connection serves one transfer only and is closed after a denial or time-out as well as
  // after "ok".
  client.Disconnect();
  if (client.Connected()) {
    LogErrorN(".BlockTransferStop NOT disconnected -> free client");
    client.DisconnectSocket();
  }
  release();
  return result;
}

// Leaves FResult untouched, so an error from an earlier piece stays readable. Without a held
// transfer it only logs.
void TQZ_NetworkDevice::BlockTransferCanceled() {
  TTCPClient& client = *DeviceManagementConnection;
  if (block_transfer_held_ && client.Connected()) {
    LogN(".BlockTransferCanceled disconnect client");
    client.Disconnect();
    if (client.Connected()) {
      LogErrorN(".BlockTransferCanceled NOT disconnected -> free client");
      client.DisconnectSocket();
    }
  } else {
    LogErrorN(".BlockTransferCanceled connection is already closed");
    if (block_transfer_held_) client.DisconnectSocket();
  }
  // Reached from both branches, so the client is given back even if the connection had already
  // gone.
  if (block_transfer_held_) {
    block_transfer_held_ = false;
    client.Release();
  }
  LogStream("{canceled}");
}
