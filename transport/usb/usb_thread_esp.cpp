// The ESP report reader of the USB thread: cuts the device's byte stream into
// binary reports and resynchronises on the magic, in one bulk read per step
// of the worker or one report per call in tools mode, and counts silence.
// Each complete report goes to the routing and delivery of
// usb_thread_esp_routing.cpp.
//
// Locks (order in usb_thread.h): a read step runs under read_lock_, its bulk
// reads under transfer_lock_, and the routing stages under FLock, which write
// into the users' ring buffers.
#include <algorithm>

#include "helpers.h"
#include "logger.h"
#include "usb_thread.h"

namespace {

// Collects the device's bytes in FremainingData until a whole report stands at its front, then has
// it routed, checked and delivered. ReadESPCheckHeader and ReadESPCheckValues return false after
// removing bytes up to a possible new start, so the caller begins again with what is left.
// FErrorCode tells it whether that was real data loss or an expected gap. ReadESP consumes one
// bulk read per call and also gathers orphaned users for log-off, while ReadESPOneReport reads
// just the bytes one report lacks. Silence goes to ReadESPNoReceive, which may end the thread.
constexpr uint32_t kHeaderSize = TTransmitReport::HeaderSize;
const char* const kMagic = "VRX2";
const char* const kDataLossText = "Read error on USB. Data lost!";

bool IsErrorMessage(const TTransmitReport& r) {
  return r.IsMessage() && r.GetMessageId() >= 0x7F00;
}

}  // namespace

// Shows just the header if the data is a password answer. It is recognised by its header, so the
// data has to start with a complete one; anything else is dumped in full.
std::string TQZ_UsbThread::MaskedHex(const std::string& data) {
  TTransmitReport r;
  if (data.size() >= kHeaderSize && r.FromString(data.substr(0, kHeaderSize), true) &&
      r.IsPasswordAnswer()) {
    return StringToHex(data.substr(0, kHeaderSize)) + "...";
  }
  return StringToHex(data);
}

// Marks data loss without ending the thread. ReadESP looks at FErrorCode after a failed check and
// ends it then.
void TQZ_UsbThread::SetError74() {
  FErrorCode = kErrorDataLoss;
  std::lock_guard<std::mutex> guard(error_lock_);
  FErrorText = kDataLossText;
}

void TQZ_UsbThread::LogReport(int32_t LogId, const std::string& Prefix,
                              const TTransmitReport& Report) {
  const bool error = IsErrorMessage(Report);
  LogLine(LogId, Prefix + Report.ToText(Owner()->FReported.FlagVersion), error);
  LogLine(LogId + 1, Report.ToLogLine(), error);
}

// True means that FremainingData starts with a valid header, and nothing was removed. Otherwise
// bytes are gone and the caller has to fill up again. The buffer must hold at least one header
// when this is called.
bool TQZ_UsbThread::ReadESPCheckHeader() {
  TQZ_UsbDevice* owner = Owner();
  const bool reconnect = IsReconnected || owner->Session()->IsReconnected;
  const int32_t id = LogIdNow();
  const size_t m = FremainingData.find(kMagic);
  if (m == 0) {
    TTransmitReport r;
    if (!r.FromString(FremainingData.substr(0, kHeaderSize), true)) {
      SetError74();
      const std::string hex = MaskedHex(FremainingData);
      LogError(id, "TQZ_UsbThread.ReadESPCheckHeader: invalid data=" + hex);
      LogError(id + 1, hex);
      // The magic is right but the header is not, so its size cannot be used to find the next
      // report. Everything goes and the search starts with fresh bytes.
      FremainingData.clear();
      return false;
    }
    // A second magic shows that a report was cut off and another one follows. Dropping 8 bytes and
    // returning false lets the caller top up and test the new front. After a reconnect such a cut
    // is expected and is no data loss.
    if (TTransmitReport::HasSecondMagic(FremainingData)) {
      const std::string hex = StringToHex(FremainingData.substr(0, 8));
      FremainingData.erase(0, 8);
      if (reconnect) {
        Log(id, "TQZ_UsbThread.ReadESPCheckHeader reconnected second magic: skip 8 bytes: " + hex);
        Log(id + 1, hex);
      } else {
        SetError74();
        LogError(id, "TQZ_UsbThread.ReadESPCheckHeader second magic: skip 8 bytes: " + hex);
        LogError(id + 1, hex);
      }
      return false;
    }
    return true;
  }
  // With the magic at position 5, 5 bytes go and the 11 after them stay as the start of the next
  // header. With no magic at all the whole buffer goes.
  const size_t drop = m == std::string::npos ? FremainingData.size() : m;
  bool error = false;
  // The first receive may begin in the middle of a report, so bytes before the first magic are
  // skipped without an error.
  if (FFirstReceive) {
    if (m == std::string::npos) {
      Log(id, std::string("TQZ_UsbThread.ReadESPCheckHeader first receive -> ignore bytes ") +
                  (owner->Identity().LowLevelLog ? "" : "=" + StringToHex(FremainingData)));
    } else {
      Log(id, "TQZ_UsbThread.ReadESPCheckHeader first receive: skip " + std::to_string(m) +
                  " bytes before magic");
    }
  } else if (reconnect) {
    Log(id, "TQZ_UsbThread.ReadESPCheckHeader: ignore Magic error after reconnect");
  } else {
    error = true;
    SetError74();
    if (m == std::string::npos) {
      LogError(id, "TQZ_UsbThread.ReadESPCheckHeader: magic error -> ignore bytes");
    } else {
      LogError(id, "TQZ_UsbThread.ReadESPCheckHeader: skip " + std::to_string(m) +
                       " bytes before magic");
    }
  }
  // After a reconnect everything goes, even when a magic stands further on.
  const size_t n = (!FFirstReceive && reconnect) ? FremainingData.size() : drop;
  const std::string skipped = FremainingData.substr(0, n);
  FremainingData.erase(0, n);
  LogLine(id + 1, StringToHex(skipped), error);
  LogLine(id, "skipped=" + StringToHex(skipped), error);
  if (!FremainingData.empty()) {
    LogLine(id, "remainingData=" + MaskedHex(FremainingData), error);
  }
  return false;
}

// Finds a new report inside the values of the current one, which means that the current one was
// cut short. It is removed up to the new magic, so the caller continues with the new header; true
// means that nothing was found.
bool TQZ_UsbThread::ReadESPCheckValues() {
  TTransmitReport r;
  r.FromString(FremainingData, false);
  const int k = r.FindMagicInValues();
  if (k == 0) return true;
  // k counts from 1 in units of 8 bytes behind the 16-byte header: a magic in the first value
  // removes 16 bytes, one in the third 32.
  const size_t d = kHeaderSize + 8u * static_cast<size_t>(k - 1);
  const std::string hex = StringToHex(FremainingData.substr(0, d));
  FremainingData.erase(0, d);
  const int32_t id = LogIdNow();
  const std::string at =
      "values[" + std::to_string(k) + "] -> skip " + std::to_string(d) + " bytes: " + hex;
  if (checkMissingDisconnects) {
    LogError(id, "TQZ_UsbThread.ReadESPCheckValues: ignore header in " + at);
    LogError(id + 1, "skipped " + std::to_string(d) + " bytes: " + hex);
  } else if (IsReconnected || Owner()->Session()->IsReconnected) {
    Log(id, "TQZ_UsbThread.ReadESPCheckValues: reconnected header in " + at);
    Log(id + 1, hex);
  } else {
    SetError74();
    LogError(id, "TQZ_UsbThread.ReadESPCheckValues: found header in " + at);
    LogError(id + 1, "skipped " + std::to_string(d) + " bytes: " + hex);
  }
  return false;
}

// Handles a read that brought nothing. While commands are pending, silence is not counted and just
// an overdue login ends the thread. Otherwise it ends at once if FTerminateOnTimeout is set, or
// after more than FTimeoutCountLimit silent reads.
void TQZ_UsbThread::ReadESPNoReceive() {
  TQZ_UsbDevice* owner = Owner();
  const int32_t id = LogIdNow();
  if (GetCommandCount() > 0) {
    Log(id, "TQZ_UsbThread.ReadESPNoReceive: pending commands");
    if (owner->FSession.CmdResponse != crt_login) {
      // 0 means that the clock is not running. The first silent read during a login starts it, and
      // a later one compares it with kLoginWaitMs, so the time counts from the first silence and
      // not from the login.
      FLoginWaitTicks = 0;
    } else if (FLoginWaitTicks == 0) {
      Log(id, "TQZ_UsbThread.ReadESPNoReceive: start login ticks");
      FLoginWaitTicks = GetTicks();
    } else if (TicksSince(FLoginWaitTicks) > kLoginWaitMs) {
      const std::string text =
          "TQZ_UsbThread.ReadESPNoReceive wait login expired: terminate Thread";
      LogError(id, "TQZ_UsbThread: " + text);
      FailThread(kErrorTimeout, text, TEndCause::loginWait);
    }
    return;
  }
  if (FTerminateOnTimeout) {
    const std::string text =
        "TQZ_UsbThread.ReadESPNoReceive terminate on timeout: terminate Thread";
    // Silence after an expected stop is the normal end and is logged without error; the thread
    // ends either way.
    LogLine(id, "TQZ_UsbThread: " + text, !FStopExpected);
    FailThread(kErrorTimeout, text, TEndCause::silence);
    return;
  }
  if (owner->FReported.ReferenceClockError) {
    LogError(id, "TQZ_UsbThread.ReadESPNoReceive: timeout during reference clock error -> ignore");
    return;
  }
  const int32_t count = ++FTimeoutCount;
  // With a limit of 3, the silent reads 1 to 3 give a warning and the fourth ends the thread.
  if (count > FTimeoutCountLimit) {
    const std::string text = "TQZ_UsbThread.ReadESPNoReceive timeout count (" +
                             std::to_string(FTimeoutCountLimit) + ") expired: terminate Thread";
    LogError(id, "TQZ_UsbThread: " + text);
    FailThread(kErrorTimeout, text, TEndCause::silence);
  } else {
    LogWarning(id, "TQZ_UsbThread.ReadESPNoReceive: timeout count=" + std::to_string(count) +
                       " -> ignore");
  }
}

// Does one bulk read and cuts it into reports; an incomplete one stays in FremainingData for the
// next call. For a 32-byte report, a read of 20 bytes fills the header with 16 and adds 4 values
// bytes, and the next call takes the missing 12.
void TQZ_UsbThread::ReadESP() {
  std::lock_guard<std::recursive_mutex> reading(read_lock_);
  TQZ_UsbDevice* owner = Owner();
  const int32_t id = LogIdNow();
  if (FSimulateDataLoss) {
    TTransmitReport loss;
    loss.SetMessage7F21("Simulate data loss");
    LogError(id, "TQZ_UsbThread.ReadESP simul data loss -> " +
                     loss.ToText(owner->FReported.FlagVersion));
    Deliver(owner, loss.ToBinString());
    LogError(id, "TQZ_UsbThread.ReadESP simul data loss repeat addr=" +
                     UIntToHexDigits(owner->Session()->RepeatAddress, 8) +
                     " FremainingData=" + MaskedHex(FremainingData));
    FailThread(kErrorDataLoss, kDataLossText, TEndCause::dataLoss);
    FSimulateDataLoss = false;
    return;
  }
  const uint32_t n = ReadUSB(owner->Identity().ContextTool ? kToolsReadSize : kReadBufferSize);
  const bool check = checkMissingDisconnects;
  if (n == 0) {
    if (Terminated()) return;  // the read failed and ended the thread
    if (check) {
      Log(id, "ReadESP: nothing received during CheckMissingDisconnects");
    } else {
      // During the check for missing disconnects, silence just means that no orphaned user is
      // sending, so it does not count towards a time-out.
      ReadESPNoReceive();
    }
    return;
  }
  if (check || owner->Identity().LowLevelLog) {
    LogLine(id, "TQZ_UsbThread.ReadESP Buffer BytesRead=" + std::to_string(n), check);
  }
  LogLine(id + 1, "received len=" + std::to_string(n), check);
  owner->AddBytesReceived(n);
  const std::string buffer = ReadBufferData(n);

  size_t p = 0;
  bool data_loss = false;
  // p is the part of this read already moved to FremainingData. It is tested just between rounds,
  // so a report completed by the last byte is still processed in its round.
  while (p < n && !data_loss) {
    if (FremainingData.size() < kHeaderSize) {
      const size_t take = std::min<size_t>(kHeaderSize - FremainingData.size(), n - p);
      FremainingData.append(buffer, p, take);
      p += take;
      if (owner->Identity().LowLevelLog) {
        Log(id, "TQZ_UsbThread.ReadESP(" + std::to_string(take) +
                    "): " + StringToHex(buffer.substr(p - take, take)));
      }
    }
    if (FremainingData.size() < kHeaderSize) {
      Log(id, "TQZ_UsbThread.ReadESP: Too less bytes expected=16 read=" +
                  std::to_string(FremainingData.size()));
      continue;
    }
    if (!ReadESPCheckHeader()) {
      // Without the data-loss code the skip was an expected one, and the loop goes on with the
      // rest of the read.
      if (FErrorCode == kErrorDataLoss) {
        LogError(id, "TQZ_UsbThread.ReadESP: header with format error");
        data_loss = true;
      } else {
        LogError(id, "TQZ_UsbThread.ReadESP: invalid header -> continue");
      }
      continue;
    }
    TTransmitReport header;
    header.FromString(FremainingData.substr(0, kHeaderSize), true);
    const size_t s = static_cast<size_t>(header.GetSize());
    if (FremainingData.size() < s) {
      const size_t take = std::min(s - FremainingData.size(), n - p);
      // The read is used up, so the loop ends here and the header waits for its values.
      if (take == 0) continue;
      FremainingData.append(buffer, p, take);
      p += take;
      if (check || owner->Identity().LowLevelLog) {
        // The values of a password answer come without the header that
        // MaskedHex would know them by.
        const std::string values = header.IsPasswordAnswer()
                                       ? std::string("...")
                                       : MaskedHex(buffer.substr(p - take, take));
        LogLine(id, "TQZ_UsbThread.ReadESP(" + std::to_string(take) + "): " + values, check);
      }
    }
    if (FremainingData.size() < s) {
      Log(id, "TQZ_UsbThread.ReadESP: Too less bytes expected=" + std::to_string(s) +
                  " read=" + std::to_string(FremainingData.size()));
      continue;
    }
    if (!ReadESPCheckValues()) {
      if (FErrorCode == kErrorDataLoss) {
        LogError(id, "TQZ_UsbThread.ReadESP: values with format error");
        data_loss = true;
      } else {
        LogError(id, "TQZ_UsbThread.ReadESP: invalid values -> continue");
      }
      continue;
    }
    TTransmitReport report;
    report.FromString(FremainingData.substr(0, s), false);
    // In this mode reports are not delivered. They just show which user ids the device still sends
    // for; each id is noted once. The repeat address moves on all the same, so these reports count
    // as taken.
    if (check) {
      const uint8_t u = report.IsTooManyUsers() ? 255 : report.GetUserID();
      // A too-many-users answer carries no user that a log-off could
      // address, and an id without a slot none that exists.
      if (u != 255 && !ValidLogOffId(u)) {
        FremainingData.clear();
        owner->SetRepeatAddress(report.GetNextBufferPtr());
        continue;
      }
      LogError(id, "TQZ_UsbThread.ReadESP orphaned userId=" + std::to_string(u));
      if (u != 255 && !HasMissingDisconnect(u)) {
        AddMissingDisconnect(u);
        LogError(id, "TQZ_UsbThread.ReadESP MissingDisconnect=UserID=" + std::to_string(u));
      }
      LogError(id, "TQZ_UsbThread.ReadESP: ignore " + report.ToText(owner->FReported.FlagVersion));
      LogError(id + 1, "ignore " + report.ToLogLine());
      FremainingData.clear();
      owner->SetRepeatAddress(report.GetNextBufferPtr());
      continue;
    }
    LogReport(id, "TQZ_UsbThread.ReadESP: ", report);
    // One hold of FLock spans routing, address check and delivery, so the user table the target
    // was chosen from stays the same until the report is delivered.
    std::lock_guard<std::recursive_mutex> guard(FLock);
    TQZ_UsbDevice* target = ReadESPRoute(report, "TQZ_UsbThread.ReadESP");
    if (!target) continue;
    if (!ReadESPCheckRepeatAddr(target, report)) {
      LogError(target->LogId, "TQZ_UsbThread.ReadESP: CheckRepeatAddr failed");
      continue;
    }
    ReadESPAccept(target, report, "TQZ_UsbThread.ReadESP");
  }

  if (data_loss) {
    LogError(id, "TQZ_UsbThread.ReadESP data loss repeat addr=" +
                     UIntToHexDigits(owner->Session()->RepeatAddress, 8));
    // The loss is noted at the owner before the thread ends. The unread rest of this buffer is
    // given up, as its place in the stream is no longer certain.
    owner->SetDataLoss(true);
    FailThread(kErrorDataLoss, kDataLossText, TEndCause::dataLoss);
    return;
  }
  if (owner->Identity().LowLevelLog) {
    Log(id, "TQZ_UsbThread.ReadESP while END BytesRead=(" + std::to_string(n) + ")");
  }
  if (!FremainingData.empty()) {
    Log(id + 1, "remaining len=" + std::to_string(FremainingData.size()));
  }
  std::lock_guard<std::recursive_mutex> guard(FLock);
  // Log-offs of orphaned users wait while new users are still being taken in. Then each noted
  // entry moves to the command queue, where SendNextCommand reads the user id from its text.
  if (FNewDevices.empty() && !MissingDisconnects.empty()) {
    Log(id, "TQZ_UsbThread.ReadESP: MissingDisconnects.Count=" +
                std::to_string(MissingDisconnects.size()) + " -> disconnect orphaned users");
    for (size_t k = MissingDisconnects.size(); k-- > 0;) {
      const std::string entry = MissingDisconnects[k];
      // A log-off with the same text that is still queued is not added again, but its note is
      // removed too, so each entry is handled once.
      const bool queued = std::any_of(FCommands.begin(), FCommands.end(),
                                      [&](const TCommand& c) { return c.Cmd == entry; });
      if (queued) {
        Log(id, "TQZ_UsbThread.ReadESP: ignore disconnect=" + entry);
      } else {
        Log(id, "TQZ_UsbThread.ReadESP: disconnect=" + entry);
        AddCommand(entry, nullptr);
      }
      MissingDisconnects.erase(MissingDisconnects.begin() + static_cast<ptrdiff_t>(k));
    }
  }
}

// Delivers at most one report and returns true just when it did. A partial report stays in
// FremainingData, so the next call goes on from there. Unlike ReadESP, it does not end the thread
// after a format error.
bool TQZ_UsbThread::ReadESPOneReport() {
  std::lock_guard<std::recursive_mutex> reading(read_lock_);
  TQZ_UsbDevice* owner = Owner();
  const int32_t id = LogIdNow();
  // True means that some bytes came, not that all needed ones did, so the caller tests the size
  // again. It asks for exactly what is missing and so does not reach into the next report.
  auto read_more = [&](size_t needed) {
    const uint32_t k = ReadUSB(static_cast<uint32_t>(needed));
    if (k == 0) {
      // A read that failed has ended the thread already and must not be counted as silence as
      // well.
      if (!Terminated()) ReadESPNoReceive();
      return false;
    }
    FremainingData += ReadBufferData(k);
    Log(id + 1, "received len=" + std::to_string(k));
    owner->AddBytesReceived(k);
    return true;
  };
  if (FremainingData.size() < kHeaderSize && !read_more(kHeaderSize - FremainingData.size())) {
    return false;
  }
  if (FremainingData.size() < kHeaderSize) {
    if (owner->Identity().LowLevelLog) {
      Log(id, "TQZ_UsbThread.ReadESPOneReport header - too less bytes needed=16 got=" +
                  std::to_string(FremainingData.size()) + ": " + StringToHex(FremainingData));
    }
    return false;
  }
  if (!ReadESPCheckHeader()) {
    LogError(id, "TQZ_UsbThread.ReadESPOneReport: invalid header");
    return false;
  }
  TTransmitReport header;
  header.FromString(FremainingData.substr(0, kHeaderSize), true);
  const size_t s = static_cast<size_t>(header.GetSize());
  // A report without values is complete with its header and needs no second read.
  if (FremainingData.size() < s && !read_more(s - FremainingData.size())) return false;
  if (FremainingData.size() < s) {
    if (owner->Identity().LowLevelLog) {
      Log(id, "TQZ_UsbThread.ReadESPOneReport values - too less bytes needed=" + std::to_string(s) +
                  " got=" + std::to_string(FremainingData.size()) + ": " +
                  MaskedHex(FremainingData));
    }
    return false;
  }
  // The buffer now starts with the header found inside the values, and the next call continues
  // with it.
  if (!ReadESPCheckValues()) {
    LogError(id, "TQZ_UsbThread.ReadESPOneReport: invalid values");
    return false;
  }
  TTransmitReport report;
  report.FromString(FremainingData.substr(0, s), false);
  LogReport(id, "TQZ_UsbThread.ReadESPOneReport: ", report);
  std::lock_guard<std::recursive_mutex> guard(FLock);
  TQZ_UsbDevice* target = ReadESPRoute(report, "TQZ_UsbThread.ReadESPOneReport");
  // False also covers a whole report that had no target or failed the address check, so the caller
  // cannot take false for silence.
  if (!target || !ReadESPCheckRepeatAddr(target, report)) return false;
  ReadESPAccept(target, report, "TQZ_UsbThread.ReadESPOneReport");
  return true;
}
