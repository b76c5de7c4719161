// The ESP report reader of the USB thread: cuts the device's byte stream into
// binary reports, resynchronises on the magic, routes each report to the user
// it belongs to and delivers it there (receive buffer, tools buffer, or
// consumed here).
//
// Locks (order in usb_thread.h): a read step runs under read_lock_, its bulk
// reads under transfer_lock_, and the routing stages under FLock, which write
// into the users' ring buffers.
#include <algorithm>

#include "helpers.h"
#include "logger.h"
#include "usb_thread.h"

namespace {

constexpr uint32_t kHeaderSize = TTransmitReport::HeaderSize;
constexpr uint64_t kLoginWaitMs = 5000;
constexpr uint64_t kRepeatAddrWaitMs = 1000;
const char* const kMagic = "VRX2";
const char* const kDataLossText = "Read error on USB. Data lost!";

// A hex dump of stream bytes; a password answer at the front shows only its
// header.
std::string MaskedHex(const std::string& data) {
  TTransmitReport r;
  if (data.size() >= kHeaderSize && r.FromString(data.substr(0, kHeaderSize), true) &&
      r.IsPasswordAnswer()) {
    return StringToHex(data.substr(0, kHeaderSize)) + "...";
  }
  return StringToHex(data);
}

bool IsErrorMessage(const TTransmitReport& r) {
  return r.IsMessage() && r.GetMessageId() >= 0x7F00;
}

void LogLine(int32_t id, const std::string& text, bool error) {
  error ? LogError(id, text) : Log(id, text);
}

uint32_t LittleDword(const std::string& d) {
  uint32_t h = 0;
  for (size_t i = 0; i < 4 && i < d.size(); ++i)
    h |= uint32_t{static_cast<uint8_t>(d[i])} << (8 * i);
  return h;
}

}  // namespace

void TQZ_UsbThread::Deliver(TQZ_UsbDevice* Device, const std::string& Bytes) {
  if (Device->ReceiveBuffer->WriteAnsi(Bytes)) return;
  // Full: the overflow is flagged on the user and the newest report kept.
  Device->SetBufferOverflow();
  Device->ReceiveBuffer->Reset();
  Device->ReceiveBuffer->WriteAnsi(Bytes);
}

void TQZ_UsbThread::SetError74() {
  FErrorCode = kErrorDataLoss;
  std::lock_guard<std::mutex> guard(error_lock_);
  FErrorText = kDataLossText;
}

void TQZ_UsbThread::DropReport(const TTransmitReport& Report) {
  // Only the report itself: in the single-report read bytes of the next
  // report may follow it.
  FremainingData.erase(
      0, std::min<size_t>(FremainingData.size(), static_cast<size_t>(Report.GetSize())));
}

bool TQZ_UsbThread::HasMissingDisconnect(uint8_t UserId) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  const std::string entry = "UserID=" + std::to_string(UserId);
  return std::find(MissingDisconnects.begin(), MissingDisconnects.end(), entry) !=
         MissingDisconnects.end();
}

std::vector<std::string> TQZ_UsbThread::GetMissingDisconnects() {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  return MissingDisconnects;
}

void TQZ_UsbThread::LogReport(int32_t LogId, const std::string& Prefix,
                              const TTransmitReport& Report) {
  const bool error = IsErrorMessage(Report);
  LogLine(LogId, Prefix + Report.ToText(Owner()->FlagVersion), error);
  LogLine(LogId + 1, Report.ToLogLine(), error);
}

// ---------------------------------------------------------------------------
// Cutting the stream

bool TQZ_UsbThread::ReadESPCheckHeader() {
  TQZ_UsbDevice* owner = Owner();
  const bool reconnect = IsReconnected || owner->IsReconnected;
  const int32_t id = LogIdNow();
  const size_t m = FremainingData.find(kMagic);
  if (m == 0) {
    TTransmitReport r;
    if (!r.FromString(FremainingData.substr(0, kHeaderSize), true)) {
      SetError74();
      const std::string hex = MaskedHex(FremainingData);
      LogError(id, "TQZ_UsbThread.ReadESPCheckHeader: invalid data=" + hex);
      LogError(id + 1, hex);
      FremainingData.clear();
      return false;
    }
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
  const size_t drop = m == std::string::npos ? FremainingData.size() : m;
  bool error = false;
  if (FFirstReceive) {
    if (m == std::string::npos) {
      Log(id, std::string("TQZ_UsbThread.ReadESPCheckHeader first receive -> ignore bytes ") +
                  (owner->LowLevelLog ? "" : "=" + StringToHex(FremainingData)));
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

bool TQZ_UsbThread::ReadESPCheckValues() {
  TTransmitReport r;
  r.FromString(FremainingData, false);
  const int k = r.FindMagicInValues();
  if (k == 0) return true;
  const size_t d = kHeaderSize + 8u * static_cast<size_t>(k - 1);
  const std::string hex = StringToHex(FremainingData.substr(0, d));
  FremainingData.erase(0, d);
  const int32_t id = LogIdNow();
  const std::string at =
      "values[" + std::to_string(k) + "] -> skip " + std::to_string(d) + " bytes: " + hex;
  if (checkMissingDisconnects) {
    LogError(id, "TQZ_UsbThread.ReadESPCheckValues: ignore header in " + at);
    LogError(id + 1, "skipped " + std::to_string(d) + " bytes: " + hex);
  } else if (IsReconnected || Owner()->IsReconnected) {
    Log(id, "TQZ_UsbThread.ReadESPCheckValues: reconnected header in " + at);
    Log(id + 1, hex);
  } else {
    SetError74();
    LogError(id, "TQZ_UsbThread.ReadESPCheckValues: found header in " + at);
    LogError(id + 1, "skipped " + std::to_string(d) + " bytes: " + hex);
  }
  return false;
}

void TQZ_UsbThread::ReadESPNoReceive() {
  TQZ_UsbDevice* owner = Owner();
  const int32_t id = LogIdNow();
  if (GetCommandCount() > 0) {
    Log(id, "TQZ_UsbThread.ReadESPNoReceive: pending commands");
    if (owner->CmdResponse != crt_login) {
      FLoginWaitTicks = 0;
    } else if (FLoginWaitTicks == 0) {
      Log(id, "TQZ_UsbThread.ReadESPNoReceive: start login ticks");
      FLoginWaitTicks = GetTicks();
    } else if (TicksSince(FLoginWaitTicks) > kLoginWaitMs) {
      const std::string text =
          "TQZ_UsbThread.ReadESPNoReceive wait login expired: terminate Thread";
      LogError(id, "TQZ_UsbThread: " + text);
      FailThread(kErrorTimeout, text);
    }
    return;
  }
  if (FTerminateOnTimeout) {
    const std::string text =
        "TQZ_UsbThread.ReadESPNoReceive terminate on timeout: terminate Thread";
    LogLine(id, "TQZ_UsbThread: " + text, !FStopExpected);
    FailThread(kErrorTimeout, text);
    return;
  }
  if (owner->ReferenceClockError) {
    LogError(id, "TQZ_UsbThread.ReadESPNoReceive: timeout during reference clock error -> ignore");
    return;
  }
  const int32_t count = ++FTimeoutCount;
  if (count > FTimeoutCountLimit) {
    const std::string text = "TQZ_UsbThread.ReadESPNoReceive timeout count (" +
                             std::to_string(FTimeoutCountLimit) + ") expired: terminate Thread";
    LogError(id, "TQZ_UsbThread: " + text);
    FailThread(kErrorTimeout, text);
  } else {
    LogWarning(id, "TQZ_UsbThread.ReadESPNoReceive: timeout count=" + std::to_string(count) +
                       " -> ignore");
  }
}

void TQZ_UsbThread::ReadESP() {
  std::lock_guard<std::recursive_mutex> reading(read_lock_);
  TQZ_UsbDevice* owner = Owner();
  const int32_t id = LogIdNow();
  if (FSimulateDataLoss) {
    TTransmitReport loss;
    loss.SetMessage7F21("Simulate data loss");
    LogError(id, "TQZ_UsbThread.ReadESP simul data loss -> " + loss.ToText(owner->FlagVersion));
    Deliver(owner, loss.ToBinString());
    LogError(id, "TQZ_UsbThread.ReadESP simul data loss repeat addr=" +
                     UIntToHexDigits(owner->RepeatAddress, 8) +
                     " FremainingData=" + MaskedHex(FremainingData));
    Terminate();
    LogTerminated();
    FSimulateDataLoss = false;
    return;
  }
  const uint32_t n = ReadUSB(owner->ContextTool ? kToolsReadSize : kReadBufferSize);
  const bool check = checkMissingDisconnects;
  if (n == 0) {
    if (Terminated()) return;  // the read failed and ended the thread
    if (check) {
      Log(id, "ReadESP: nothing received during CheckMissingDisconnects");
    } else {
      ReadESPNoReceive();
    }
    return;
  }
  if (check || owner->LowLevelLog) {
    LogLine(id, "TQZ_UsbThread.ReadESP Buffer BytesRead=" + std::to_string(n), check);
  }
  LogLine(id + 1, "received len=" + std::to_string(n), check);
  owner->AddBytesReceived(n);
  const std::string buffer = ReadBufferData(n);

  size_t p = 0;
  bool data_loss = false;
  while (p < n && !data_loss) {
    if (FremainingData.size() < kHeaderSize) {
      const size_t take = std::min<size_t>(kHeaderSize - FremainingData.size(), n - p);
      FremainingData.append(buffer, p, take);
      p += take;
      if (owner->LowLevelLog) {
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
      if (take == 0) continue;
      FremainingData.append(buffer, p, take);
      p += take;
      if (check || owner->LowLevelLog) {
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
      LogError(id, "TQZ_UsbThread.ReadESP: ignore " + report.ToText(owner->FlagVersion));
      LogError(id + 1, "ignore " + report.ToLogLine());
      FremainingData.clear();
      owner->SetRepeatAddress(report.GetNextBufferPtr());
      continue;
    }
    LogReport(id, "TQZ_UsbThread.ReadESP: ", report);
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
                     UIntToHexDigits(owner->RepeatAddress, 8));
    owner->SetDataLoss(true);
    Terminate();
    LogTerminated();
    return;
  }
  if (owner->LowLevelLog) {
    Log(id, "TQZ_UsbThread.ReadESP while END BytesRead=(" + std::to_string(n) + ")");
  }
  if (!FremainingData.empty()) {
    Log(id + 1, "remaining len=" + std::to_string(FremainingData.size()));
  }
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (FNewDevices.empty() && !MissingDisconnects.empty()) {
    Log(id, "TQZ_UsbThread.ReadESP: MissingDisconnects.Count=" +
                std::to_string(MissingDisconnects.size()) + " -> disconnect orphaned users");
    for (size_t k = MissingDisconnects.size(); k-- > 0;) {
      const std::string entry = MissingDisconnects[k];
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

bool TQZ_UsbThread::ReadESPOneReport() {
  std::lock_guard<std::recursive_mutex> reading(read_lock_);
  TQZ_UsbDevice* owner = Owner();
  const int32_t id = LogIdNow();
  auto read_more = [&](size_t needed) {
    const uint32_t k = ReadUSB(static_cast<uint32_t>(needed));
    if (k == 0) {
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
    if (owner->LowLevelLog) {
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
  if (FremainingData.size() < s && !read_more(s - FremainingData.size())) return false;
  if (FremainingData.size() < s) {
    if (owner->LowLevelLog) {
      Log(id, "TQZ_UsbThread.ReadESPOneReport values - too less bytes needed=" + std::to_string(s) +
                  " got=" + std::to_string(FremainingData.size()) + ": " +
                  MaskedHex(FremainingData));
    }
    return false;
  }
  if (!ReadESPCheckValues()) {
    LogError(id, "TQZ_UsbThread.ReadESPOneReport: invalid values");
    return false;
  }
  TTransmitReport report;
  report.FromString(FremainingData.substr(0, s), false);
  LogReport(id, "TQZ_UsbThread.ReadESPOneReport: ", report);
  std::lock_guard<std::recursive_mutex> guard(FLock);
  TQZ_UsbDevice* target = ReadESPRoute(report, "TQZ_UsbThread.ReadESPOneReport");
  if (!target || !ReadESPCheckRepeatAddr(target, report)) return false;
  ReadESPAccept(target, report, "TQZ_UsbThread.ReadESPOneReport");
  return true;
}

// ---------------------------------------------------------------------------
// Routing

TQZ_UsbDevice* TQZ_UsbThread::ReadESPRoute(const TTransmitReport& Report, const char* Stage) {
  const std::string stage = Stage;
  uint8_t u = Report.IsTooManyUsers() ? 255 : Report.GetUserID();
  TQZ_UsbDevice* target = nullptr;
  if (u == 255) {
    target = ReadESPCheckTooMany(Report);
  } else if (u > kMaxUsers) {
    // No slot for users 5 and up: dropped (logged once), the stream moves on
    // past it.
    ValidLogOffId(u);
    FOwner->SetRepeatAddress(Report.GetNextBufferPtr());
    DropReport(Report);
    return nullptr;
  } else if (!FDevices[u]) {
    target = ReadESPCheckNewTarget(Report);
    if (!target) {
      LogError(LogIdNow(), stage + ": new target not found");
      return nullptr;
    }
    if (target->CFUserID != u) {
      Log(LogIdNow(), stage + ": change userId old=" + std::to_string(u) +
                          " new=" + std::to_string(target->CFUserID.load()));
      u = target->CFUserID;
    }
  } else {
    target = FDevices[u];
  }
  if (!target) return nullptr;
  if (target->LogId != LogIdNow()) {
    if (target->LowLevelLog) {
      Log(target->LogId,
          stage + "(" + std::to_string(FremainingData.size()) + "): " + MaskedHex(FremainingData));
    }
    const bool error = IsErrorMessage(Report);
    LogLine(target->LogId, stage + ": " + Report.ToText(FOwner->FlagVersion), error);
    LogLine(target->LogId + 1, Report.ToLogLine(), error);
  }
  return target;
}

void TQZ_UsbThread::ReadESPAccept(TQZ_UsbDevice* Target, const TTransmitReport& Report,
                                  const char* Stage) {
  FTimeoutCount = 0;
  FFirstReceive = false;
  if (Target->CmdResponse == crt_login && Target->LoginState == registered) {
    LogBoth(Target, std::string(Stage) + " Login ok: -> reset wait CmdResponse crt_login");
    Target->SetCmdResponse(crt_none);
  }
  if (FErrorCode == kErrorDataLoss) {
    // The loss reaches the reader as a text report ahead of what follows it.
    TTransmitReport loss;
    loss.SetMessage7F21(ErrorText());
    LogError(LogIdNow(), "Lesen jetzt ok -> Fehlermeldung ERROR_BAD_FORMAT nachholen: " +
                             loss.ToText(FOwner->FlagVersion));
    Deliver(Target, loss.ToBinString());
    FErrorCode = 0;
    std::lock_guard<std::mutex> guard(error_lock_);
    FErrorText.clear();
  }
  ReadESPProcessReport(Target, Report);
}

TQZ_UsbDevice* TQZ_UsbThread::ReadESPCheckNewTarget(const TTransmitReport& Report) {
  uint8_t u = Report.GetUserID();
  const int32_t id = LogIdNow();
  TQZ_UsbDevice* target = nullptr;
  auto it = std::find_if(FNewDevices.begin(), FNewDevices.end(), [&](TQZ_UsbDevice* d) {
    return d->CFUserID == u || (d->CFUserID == 255 && d->UserID == u);
  });
  if (it == FNewDevices.end()) {
    it = std::find_if(FNewDevices.begin(), FNewDevices.end(),
                      [](TQZ_UsbDevice* d) { return d->UserID == 255 && d->CFUserID == 255; });
  }
  if (it != FNewDevices.end()) {
    TQZ_UsbDevice* d = *it;
    if (d->LoginState == waitBufferCleared && Report.IsBufferCleared()) {
      d->SetLoginState(waitVersion);
    } else if (d->LoginState == waitVersion && Report.IsMessage() &&
               Report.GetMessageId() == 0x7001) {
      d->SetLoginState(registered);
    }
    if (d->LoginState == registered) {
      target = d;
    } else {
      Log(id, "TQZ_UsbThread.ReadESPCheckNewTarget: target not registered");
    }
  } else if (Report.IsNVS()) {
    for (int j = 1; j <= kMaxUsers; ++j) {
      if (!FDevices[j]) continue;
      Log(id, "TQZ_UsbThread.ReadESPCheckNewTarget NVS userId(" + std::to_string(u) +
                  ") umbiegen auf FDevices[" + std::to_string(j) + "]=" + UserText(FDevices[j]));
      target = FDevices[j];
      u = target->CFUserID;
      break;
    }
  }
  if (!target && it == FNewDevices.end()) {
    if (!HasMissingDisconnect(u)) {
      LogError(id, "TQZ_UsbThread.ReadESPCheckNewTarget FDevices[" + std::to_string(u) +
                       "]=nil, aber FNewDevices NICHT gefunden");
    } else {
      LogError(id, "TQZ_UsbThread.ReadESPCheckNewTarget orphaned userId=" + std::to_string(u));
    }
  }
  if (target && u >= 1 && u <= kMaxUsers) {
    Log(id, "TQZ_UsbThread.ReadESPCheckNewTarget FDevices[" + std::to_string(u) +
                "]=" + UserText(target));
    FCurrentDevice = target;
    if (target != FOwner) {
      target->SetRepeatAddress(FOwner->RepeatAddress);
      target->SetHardFeature32(FOwner->HardFeature32);
    }
    const std::string entry = "UserID=" + std::to_string(u);
    for (size_t k = MissingDisconnects.size(); k-- > 0;) {
      if (MissingDisconnects[k] != entry) continue;
      Log(id, "TQZ_UsbThread.ReadESPCheckNewTarget delete MissingDisconnect=" + entry);
      MissingDisconnects.erase(MissingDisconnects.begin() + static_cast<ptrdiff_t>(k));
    }
    FClosedDevices &= static_cast<uint8_t>(~(1u << (u - 1)));
    RegisterDevice(target, u);  // its slot, and its id last
    return target;
  }
  if (target) return target;
  Log(id, "TQZ_UsbThread.ReadESPCheckNewTarget: -> ignore report");
  DropReport(Report);
  FOwner->SetRepeatAddress(Report.GetNextBufferPtr());
  if (!HasMissingDisconnect(u)) {
    const uint8_t bit = static_cast<uint8_t>(1u << (u - 1));
    if (FClosedDevices & bit) {
      Log(id, "TQZ_UsbThread.ReadESPCheckNewTarget no MissingDisconnect: userId=" +
                  std::to_string(u) + " FClosedDevices=" + IntToHexDigits(FClosedDevices, 2));
      FClosedDevices &= static_cast<uint8_t>(~bit);
    } else {
      AddMissingDisconnect(u);
      LogError(id,
               "TQZ_UsbThread.ReadESPCheckNewTarget MissingDisconnect=UserID=" + std::to_string(u));
    }
  }
  FTimeoutCount = 0;
  return nullptr;
}

TQZ_UsbDevice* TQZ_UsbThread::ReadESPCheckTooMany(const TTransmitReport& Report) {
  for (TQZ_UsbDevice* d : FNewDevices) {
    if (d->TooManyUsers) continue;
    d->SetTooManyUsers();
    Log(LogIdNow(), "TQZ_UsbThread.ReadESPCheckTooMany userid = $FF, target=" + UserText(d));
    return d;
  }
  LogError(LogIdNow(),
           "TQZ_UsbThread.ReadESPCheckTooMany userid = $FF, aber in FNewDevices "
           "NICHT gefunden -> ignore");
  LogDevices();
  LogNewDevices();
  DropReport(Report);
  FOwner->SetRepeatAddress(Report.GetNextBufferPtr());
  return nullptr;
}

bool TQZ_UsbThread::ReadESPCheckRepeatAddr(TQZ_UsbDevice* Target, const TTransmitReport& Report) {
  const uint32_t p = Report.GetBufferPtr();
  const uint32_t r = FOwner->RepeatAddress;
  const int32_t id = LogIdNow();
  const std::string u = "BufferPtr[" + std::to_string(Report.GetUserID()) + "]: ";
  if (p == r || r == 0) {
    FOwner->SetRepeatAddress(Report.GetNextBufferPtr());
    if (IsReconnected) {
      FRepeatedReportPtr = p;
      Log(id, "TQZ_UsbThread.ReadESPCheckRepeatAddr reset IsReconnected");
      IsReconnected = false;
    }
    if (FOwner->IsReconnected) FOwner->SetDeviceBufferAmount(0);
    return true;
  }
  if (!IsReconnected && p == FRepeatedReportPtr) {
    LogBoth(Target, "TQZ_UsbThread.ReadESPCheckRepeatAddr " + u + "ignore repeated report", true);
    DropReport(Report);
    FRepeatedReportPtr = Report.GetNextBufferPtr();
    return false;
  }
  const std::string mismatch = "TQZ_UsbThread.ReadESPCheckRepeatAddr " + u + "expected=0x" +
                               UIntToHexDigits(r, 5) + " found=0x" + UIntToHexDigits(p, 5);
  LogWarning(id, mismatch);
  if (Target->LogId != id) LogError(Target->LogId, mismatch);
  if (IsReconnected || FOwner->IsReconnected) {
    const uint64_t since = FRepeatAddrTicks;
    if (since != 0 && TicksSince(since) > kRepeatAddrWaitMs) {
      FOwner->SetReconnectFailed(false, Report.IsBufferCleared());
      if (Target != FOwner) Target->SetReconnectFailed(false, Report.IsBufferCleared());
    }
    LogBoth(Target, "TQZ_UsbThread.ReadESPCheckRepeatAddr " + u + "ignore report during reconnect",
            true);
    DropReport(Report);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Delivery

void TQZ_UsbThread::ReadESPProcessReport(TQZ_UsbDevice* Target, const TTransmitReport& Report) {
  const size_t s = static_cast<size_t>(Report.GetSize());
  const int32_t id = LogIdNow();
  const int32_t tid = Target->LogId;
  const bool old_firmware = Target->FirmwareVersionNumber < 109;
  bool tools = false;
  bool deliverable = true;
  if (Report.IsToolsData()) {
    if (Report.IsToolsString() && FHardFeaturePending && old_firmware && Target->Opt7019) {
      Log(tid, "response to readHardFeature");
    } else {
      tools = true;
    }
  } else if (Report.IsNVS() && !Report.IsNVSBlob() && !FHardFeaturePending) {
    tools = true;
  } else if (Report.IsDebugText()) {
    if (Target->LowLevelLog) Log(tid, "Debug" + Report.ValuesToString());
    Log(tid + 2, Report.ToText(FOwner->FlagVersion));
    deliverable = false;
  } else if (Report.IsBufferCleared()) {
    Target->ReceiveBuffer->Clear();
    Log(tid, "TQZ_UsbThread.ReadESPProcessReport TransmitReport BufferCleared ###");
    Target->ReceiveBuffer->SetReceivedDataIgnored();
    deliverable = false;
  } else if (Report.IsJTAGResponse()) {
    Log(tid, "TQZ_UsbThread.ReadESPProcessReport JTAG response ###");
    tools = true;
  } else if (Report.IsDummyData()) {
    Log(tid, "TQZ_UsbThread.ReadESPProcessReport Dummy data ###");
    deliverable = false;
  }

  if (Report.Is7020()) {
    Log(tid, "TQZ_UsbThread.ReadESPProcessReport TransmitReport Is7020 old: CmdResponse=" +
                 CmdResponseToStr(Target->CmdResponse));
    if (Target->CmdResponse != crt_channel) Target->SetCmdResponse(crt_none);
    Log(tid, "TQZ_UsbThread.ReadESPProcessReport TransmitReport Is7020 new: CmdResponse=" +
                 CmdResponseToStr(Target->CmdResponse));
  } else if (Report.IsNVS() && Target->CmdResponse == crt_readNVS) {
    Target->SetCmdResponse(crt_none);
    Log(tid, "TQZ_UsbThread.ReadESPProcessReport TransmitReport IsNVS -> CmdResponse=" +
                 CmdResponseToStr(Target->CmdResponse));
  }

  auto hard_feature = [&](uint32_t h, int32_t log_id) {
    Log(log_id,
        "TQZ_UsbThread.ReadESPProcessReport HardFeature Received 0x" + UIntToHexDigits(h, 8));
    for (int i = 1; i <= kMaxUsers; ++i) {
      if (FDevices[i]) FDevices[i]->SetHardFeature32(h);
    }
    FHardFeaturePending = false;
  };

  if (tools) {
    const std::string d = Report.GetData();
    if (Target->LowLevelLog) {
      Log(tid, "TQZ_UsbThread.ReadESPProcessReport ToolsData Received(" +
                   std::to_string(Report.GetValuesSize()) + "->" + std::to_string(d.size()) +
                   "): " + Report.DataToHex());
    }
    if (Report.IsToolsString() && FHardFeaturePending && old_firmware) {
      hard_feature(LittleDword(d), id);
    } else {
      Target->ToolsBuffer->WriteAnsi(d);
      if (ReadConnectedUsers && d.size() == 16) {
        ReadConnectedUsers = false;
        Log(tid, "TQZ_UsbThread.ReadESPProcessReport ConnectedUsers Received 0x" + StringToHex(d));
        TTransmitReport users;
        users.SetMessage7030(d);
        Log(tid, "TQZ_UsbThread.ReadESPProcessReport ConnectedUsers tReport=" +
                     users.ToText(FOwner->FlagVersion));
        Deliver(Target, users.ToBinString());
      }
    }
  } else if (deliverable) {
    bool deliver = true;
    if (Report.Is7019()) {
      if (!Target->LowLevelLog) {
        Log(id, "TQZ_UsbThread.ReadESPProcessReport Received(" + std::to_string(s) +
                    "): " + MaskedHex(FremainingData.substr(0, s)));
      }
      hard_feature(LittleDword(Report.GetData()), tid);
      deliver = Target->Opt7019;
    }
    if (deliver) {
      const std::string raw = FremainingData.substr(0, s);
      Deliver(Target, raw);
      Target->SaveBinaryData(raw.data(), raw.size());
      if (Report.IsVRXMeasurement()) ProcessMeasurementAnswer(Target, Report);
    }
  }
  FremainingData.erase(0, std::min(s, FremainingData.size()));
}

void TQZ_UsbThread::ProcessMeasurementAnswer(TQZ_UsbDevice* Target, const TTransmitReport& Report) {
  const int32_t tid = Target->LogId;
  FOwner->LastValueCount = Report.GetValueCount();
  const uint16_t old = Target->VRXReportHeader;
  Target->SetVRXReportHeader(Report.GetVRXReportHeader(Target->FlagVersion));
  const TCmdResponseType waiting = Target->CmdResponse;
  if (waiting == crt_none) return;
  const uint16_t header = Target->VRXReportHeader;
  const std::string last = Target->LastCommand.Get();
  const uint8_t c = last.empty() ? 0xFF : static_cast<uint8_t>(last[0]);
  const std::string pre = "TQZ_UsbThread.ReadESPProcessReport VRXMeasurement";
  const std::string hdr = IntToHexDigits(header, 4);
  switch (waiting) {
    case crt_interval:
      if (((header >> 8) & 0xF) == (c & 0xF)) {
        Log(tid, pre + ", interval ok: Cmd=" + IntToHexDigits(c, 2) + ", Header=" + hdr);
        Target->SetCmdResponse(crt_none);
      }
      break;
    case crt_mode:
      if (((header >> 12) & 0xF) == (c & 0xF)) {
        Log(tid, pre + ", mode ok: Cmd=" + IntToHexDigits(c, 2) + ", Header=" + hdr);
        Target->SetCmdResponse(crt_none);
      }
      break;
    case crt_scrambler: {
      const int expected = c == 0x50 ? 0x00 : c == 0x5E ? 0x10 : c == 0x5F ? 0x20 : -1;
      if (old == 0xFFFF && (header & 0x30) == expected) {
        Log(tid, pre + ", scrambler ok: old=FFFF, new=" + hdr);
        Target->SetCmdResponse(crt_none);
      } else if (old != 0xFFFF && (old & 0x30) != (header & 0x30)) {
        Log(tid, pre + ", scrambler changed: old=" + IntToHexDigits(old, 4) + ", new=" + hdr);
        Target->SetCmdResponse(crt_none);
      } else if (old != 0xFFFF && (header & 0x30) == expected) {
        Log(tid, pre + ", same scrambler: old=" + IntToHexDigits(old, 4) + ", new=" + hdr);
        Target->SetCmdResponse(crt_none);
      }
      break;
    }
    case crt_channel:
      Log(tid, pre + " for channel cmd");
      Target->SetCmdResponse(crt_none);
      break;
    case crt_phaseReset:
      Log(tid, pre + " for phase reset");
      Target->SetCmdResponse(crt_none);
      break;
    default:
      break;
  }
  Log(tid, pre + " CmdResponse=" + CmdResponseToStr(Target->CmdResponse));
}
