// The command queue of the USB thread: the commands of all users in one
// queue, written one at a time behind the owner's next-command delay and the
// target's awaited answer, with a switch of the device's command channel to
// the target user first where needed, and what a written command changes for
// the readers (delays, awaited answers, ignored data, tools-data target).
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "helpers.h"
#include "logger.h"
#include "usb_thread.h"

namespace {

// Queues the commands of all users of one USB device and writes them one at a time. AddCommand
// appends an entry; SendNextCommand takes the first one NextSendable lets through, switches the
// channel where needed and writes it through SendCommandIntern, which then sets the delay and the
// awaited answers that hold back later entries. send_lock_ spans a whole send and FLock just the
// short looks at the queue, so send_lock_ comes first and FLock second. An entry taken off the
// queue counts as in flight until its write ends, and the waiting methods rely on that. The
// entries of a leaving user are deleted, dropped with an error or kept under its former id.
constexpr uint8_t kCmdPrefix = 0x85;
constexpr uint8_t kUserSwitchBase = 0x27;

// The command bytes from position 2 (after the length byte) begin with `prefix`.
bool HasPrefix(const std::string& cmd, std::initializer_list<uint8_t> prefix) {
  // The extra 1 is the length byte at position 0. For the prefix 85 60 a command needs at least 3
  // bytes, and a shorter one is no match rather than a read past its end.
  if (cmd.size() < 1 + prefix.size()) return false;
  size_t i = 1;
  for (uint8_t b : prefix) {
    if (static_cast<uint8_t>(cmd[i++]) != b) return false;
  }
  return true;
}

// A command without any byte after the length byte yields 0, which matches none of the values
// tested in this code.
uint8_t FirstByte(const std::string& cmd) {
  return cmd.size() >= 2 ? static_cast<uint8_t>(cmd[1]) : 0;
}

}  // namespace

// The ids count from 1, so user 1 gets 02 85 28 and user 3 gets 02 85 2A. NoteChannel recognises
// the same range when the command has been written, so both must change together.
std::string TQZ_UsbThread::SwitchCommand(uint8_t UserId) {
  return std::string{'\x02', static_cast<char>(kCmdPrefix),
                     static_cast<char>(kUserSwitchBase + UserId)};
}

// Queues without waiting for the device, since a running write does not hold FLock. FLock is
// recursive because RequestHardFeature and ReadESP call this while they hold it already.
void TQZ_UsbThread::AddCommand(const std::string& Cmd, TQZ_UsbDevice* Target) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (!FOwner->Identity().ContextTool) {
    if (Target) {
      // Through the device's masking dump: a login or password never shows.
      LogBoth(Target, "TQZ_UsbThread.AddCommand: " + FOwner->CmdToText(Cmd) + " (" +
                          UserText(Target) + ")");
    } else {
      Log(LogIdNow(), "TQZ_UsbThread.AddCommand: " + Cmd);
    }
  }
  FCommands.push_back(TCommand{Cmd, Target});
  UpdateCommandCount();
}

// The caller holds FLock. The entry in flight is counted too, so a count of 0 means that nothing
// is queued and nothing is being written; each change of FCommands or FInFlight has to be followed
// by this call.
void TQZ_UsbThread::UpdateCommandCount() {
  command_count_ = static_cast<int32_t>(FCommands.size()) + (FInFlight ? 1 : 0);
}

void TQZ_UsbThread::RequestHardFeature() {
  Log(LogIdNow(), "TQZ_UsbThread.RequestHardFeature");
  bool tools = false;
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // Marked before the request can go out: its answer may come at once.
    FHardFeaturePending = true;
    AddCommand(std::string("\x04\x85\x45\x69\x05", 5), FOwner);
    tools = FOwner->Identity().ContextTool;
  }
  // Tools mode sends from the calling thread. This has to wait until FLock is released: the send
  // takes send_lock_ first and FLock after it, and the reverse order could deadlock with another
  // sender.
  if (tools) SendPendingCommand();
}

// Removes the entries of this user without recording a failed write, unlike DropCommands. A write
// already in flight is not touched; EndCommandsOf waits for that one.
void TQZ_UsbThread::DeleteCommands(TQZ_UsbDevice* Target) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (FCommands.empty()) return;
  LogBoth(Target, "TQZ_UsbThread.DeleteCommands " + std::to_string(FCommands.size()) + " for " +
                      UserText(Target));
  // Running from the back keeps the indexes of the entries still to be visited valid after an
  // erase. The other loops that erase from the queue by index downwards rely on the same.
  for (size_t k = FCommands.size(); k-- > 0;) {
    if (FCommands[k].Target != Target) continue;
    LogBoth(Target, "Delete cmd[" + std::to_string(k) + "] " + FOwner->CmdToText(FCommands[k].Cmd));
    FCommands.erase(FCommands.begin() + static_cast<ptrdiff_t>(k));
  }
  UpdateCommandCount();
}

// True means that no command of this user was lost: none was deleted from the queue and none is
// still being written. A deleted entry gives false even if the write in flight ended well.
bool TQZ_UsbThread::EndCommandsOf(TQZ_UsbDevice* Target) {
  bool deleted = false;
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    for (const TCommand& c : FCommands) deleted |= c.Target == Target;
    DeleteCommands(Target);
    // Read under the same lock as the deletion, so the bound fits the write in flight at that
    // moment. If nothing is in flight the value is old, but then under_way() is false and it goes
    // unused.
    deadline = FInFlightSince + std::chrono::milliseconds(FInFlightBoundMs);
  }
  auto under_way = [this, Target] {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    return FInFlight && FInFlightTarget == Target;
  };
  if (under_way()) {
    LogBoth(Target,
            "TQZ_UsbThread.EndCommandsOf: wait for the write under way (" + UserText(Target) + ")");
    const int64_t left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // A deadline already passed becomes 0, with which WaitState still tests once. FLock must not
    // be held here, since the sender needs it to clear FInFlight and the wait would run to its
    // end.
    WaitState(static_cast<uint32_t>(std::max<int64_t>(left, 0)), [&] { return !under_way(); });
  }
  const bool unended = under_way();
  if (unended) {
    LogBoth(Target,
            "TQZ_UsbThread.EndCommandsOf: write still under way after its time-out (" +
                UserText(Target) + ")",
            true);
  }
  return !deleted && !unended;
}

// A null Target means the entries of every user. Entries that have no target themselves, such as
// the log-offs of orphaned users, stay in the queue in both cases.
void TQZ_UsbThread::DropCommands(TQZ_UsbDevice* Target, const std::string& Why) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  for (size_t k = FCommands.size(); k-- > 0;) {
    TCommand& c = FCommands[k];
    if (!c.Target || (Target && c.Target != Target)) continue;
    DroppedWrite(c.Target, c.Cmd, Why);
    FCommands.erase(FCommands.begin() + static_cast<ptrdiff_t>(k));
  }
  UpdateCommandCount();
}

// Records the failure in the user's result, so that a command which never reached the device does
// not pass as written. Entries without a user have nobody to tell.
void TQZ_UsbThread::DroppedWrite(TQZ_UsbDevice* Target, const std::string& Cmd,
                                 const std::string& Why) {
  if (!Target) return;
  const std::string text = "Sending command(" + FOwner->CmdToText(Cmd) + ")  failed: " + Why;
  LogBoth(Target, "TQZ_UsbThread: " + text, true);
  Target->FResult.SetQueuedWriteFailed(text);
}

// Lets a leaving user's commands still go out after its object is gone: the entry loses its
// pointer and carries the user id instead, which SendDepartedCommand later switches to. The order
// is kept, since NextSendable treats all entries without a target as one user.
void TQZ_UsbThread::KeepCommandsOf(TQZ_UsbDevice* Device) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  const uint8_t user = Device->FSession.CFUserID;
  const bool seated = user >= 1 && user <= kMaxUsers && !Device->Session()->TooManyUsers;
  for (size_t k = FCommands.size(); k-- > 0;) {
    TCommand& c = FCommands[k];
    if (c.Target != Device) continue;
    if (!seated || IsToolsDataCmd(c.Cmd.substr(1))) {
      // Without a seat no user would take it for this one; an answer to
      // tools data would have nobody to go to.
      DroppedWrite(Device, c.Cmd,
                   seated ? "its user left before it was written"
                          : "the device gave the user no slot before it left");
      FCommands.erase(FCommands.begin() + static_cast<ptrdiff_t>(k));
      continue;
    }
    c.Target = nullptr;
    c.DepartedUser = user;
    LogBoth(Device, "TQZ_UsbThread.RemoveDevice: keep cmd[" + std::to_string(k) + "] " +
                        FOwner->CmdToText(c.Cmd) + " for userId=" + std::to_string(user));
  }
  UpdateCommandCount();
}

// Writes a command whose user has left, with no target, so no session is marked and no answer
// awaited. If the switch fails the command itself is not written, because it would reach the user
// the channel points at.
bool TQZ_UsbThread::SendDepartedCommand(const TCommand& Command) {
  const uint8_t user = Command.DepartedUser;
  Log(LogIdNow(), "TQZ_UsbThread.SendNextCommand: " + Owner()->CmdToText(Command.Cmd) +
                      " (departed userId=" + std::to_string(user) + ")");
  if (Owner()->MultiUSB && user >= 1 && user <= kMaxUsers) {
    if (!SendCommandIntern(nullptr, SwitchCommand(user))) return false;
    {
      // The channel now points at no user of this thread.
      std::lock_guard<std::recursive_mutex> guard(FLock);
      // Without this the next command of the former current user would find itself still current,
      // skip its switch and reach the departed user's slot.
      FCurrentDevice = nullptr;
    }
    Owner()->WaitSleep(kSwitchPauseMs);
  }
  return SendCommandIntern(nullptr, Command.Cmd);
}

// Waits until the condition holds or Ms have passed. The condition is tested before the time, so
// Ms = 0 gives one test and a state reached at the last moment still counts. The event serves
// several kinds of change, which is why each wake-up tests again.
bool TQZ_UsbThread::WaitState(uint32_t Ms, const std::function<bool()>& Reached) {
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::milliseconds(Ms);
  for (;;) {
    if (Reached()) return true;
    // Rounding up keeps a rest of 0.4 ms as a wait of 1 ms; rounding down would make it 0 and end
    // the wait early.
    const int64_t left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    FStateEvent.WaitFor(static_cast<uint32_t>(left));
  }
}

void TQZ_UsbThread::FlushCommands(uint32_t Ms) {
  constexpr uint32_t kPassMs = 20;
  auto flushed = [this] { return GetCommandCount() == 0 || Terminated(); };
  if (Owner()->Identity().ContextTool) {
    // The caller sends by itself here, in at most Ms / 20 passes: 100 ms gives 5, and less than 20
    // ms gives none. The pause after a pass leaves time for a delay or an awaited answer to end.
    for (uint32_t pass = 0; !flushed() && pass < Ms / kPassMs; ++pass) {
      SendNextCommand();
      if (GetCommandCount() > 0) Owner()->WaitSleep(kPassMs);
    }
  } else {
    WaitState(Ms, flushed);
  }
  // The last command leaves the queue before its write: wait for that too.
  std::lock_guard<std::mutex> sending(send_lock_);
}

// True while the channel still belongs to the login this user has just written. Its next commands
// may then follow before its id is known, without a switch. Any later switch or other login ends
// this.
bool TQZ_UsbThread::ChannelAtOwnLogin(TQZ_UsbDevice* Device) const {
  return FLoginWritten && FChannelAtLogin == Device;
}

// Slot 0 means that the device gave none. A slot counts as held if its table entry is empty or is
// this user, so a command is not switched to a slot that someone else has taken since.
bool TQZ_UsbThread::HoldsGivenSlot(TQZ_UsbDevice* Target) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  const uint8_t slot = Target->GivenSlot();
  return slot != 0 && (!FDevices[slot] || FDevices[slot] == Target);
}

// Id 255 stands for a user without a seat. Waiting makes sense just while its login is written,
// not refused and not older than kLoginWaitMs; otherwise NextSendable drops the user's commands
// instead of holding them.
bool TQZ_UsbThread::AwaitsSeat(TQZ_UsbDevice* Device) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  const uint64_t sent = Device->Session()->LoginSentTicks;
  return !Terminated() && Device->FSession.CFUserID == 255 && !Device->Session()->TooManyUsers &&
         sent != 0 && TicksSince(sent) <= kLoginWaitMs;
}

// The command being written has left FCommands already, so the in-flight mark is asked as well;
// otherwise SendCommandsOf could report the user as done during another thread's write.
bool TQZ_UsbThread::HasCommandsOf(TQZ_UsbDevice* Device) {
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (FInFlight && FInFlightTarget == Device) return true;
  for (const TCommand& c : FCommands) {
    if (c.Target == Device) return true;
  }
  return false;
}

// Returns the index of the first entry that may go now, or the queue's size if there is none; the
// caller holds FLock. Order is kept per user, not over the whole queue: with A1, B1, A2 queued and
// A awaiting an answer, A1 is held, B1 is chosen, and A2 cannot overtake A1.
size_t TQZ_UsbThread::NextSendable() {
  for (size_t k = 0; k < FCommands.size(); ++k) {
    TQZ_UsbDevice* target = FCommands[k].Target;
    bool earlier = false;  // an earlier entry of the same user goes first
    for (size_t j = 0; j < k && !earlier; ++j) earlier = FCommands[j].Target == target;
    if (earlier) continue;
    const bool login = FirstByte(FCommands[k].Cmd) == 0xBE;
    if (target && !login && target->FSession.CFUserID == 255 && !target->Session()->TooManyUsers &&
        !FOwner->Identity().ContextTool && !ChannelAtOwnLogin(target)) {
      if (!AwaitsSeat(target)) {
        DroppedWrite(target, FCommands[k].Cmd, "the device gave the user no slot");
        FCommands.erase(FCommands.begin() + static_cast<ptrdiff_t>(k));
        UpdateCommandCount();
        FStateEvent.SetEvent();
        // Undoes the loop's increment, because the erase moved the next entry to this index. At k
        // = 0 the unsigned value wraps and the increment brings it back to 0.
        --k;
        continue;
      }
      Log(target->LogId, "TQZ_UsbThread.SendNextCommand: wait for the user's slot");
      continue;  // stays, and so do this user's later entries
    }
    // A second login may go while the answer to a first one is awaited, so a login that stays
    // unanswered does not block its own repetition. Any other command waits until the answer has
    // come.
    if (target && target->FSession.CmdResponse != crt_none &&
        !(target->FSession.CmdResponse == crt_login && login)) {
      Log(target->LogId, "TQZ_UsbThread.SendNextCommand: wait CmdResponse " +
                             CmdResponseToStr(target->FSession.CmdResponse));
      continue;  // stays, and so do this user's later entries
    }
    return k;
  }
  return FCommands.size();
}

// Runs after a complete write, so the noted channel state follows what the device has really
// received. A switch counts from 0x28 up to 0x27 + kMaxUsers; 0x27 itself would be user 0 and is
// ignored.
void TQZ_UsbThread::NoteChannel(TQZ_UsbDevice* Target, const std::string& Cmd) {
  const bool login = Target && FirstByte(Cmd) == 0xBE;
  const bool switched = Cmd.size() == 3 && FirstByte(Cmd) == kCmdPrefix &&
                        static_cast<uint8_t>(Cmd[2]) > kUserSwitchBase &&
                        static_cast<uint8_t>(Cmd[2]) <= kUserSwitchBase + kMaxUsers;
  if (!login && !switched) return;
  std::lock_guard<std::recursive_mutex> guard(FLock);
  if (login) {
    // The device takes the next commands for the user logging in, whose id
    // is not known yet.
    Target->Session()->LoginSentTicks = GetTicks();
    // From here on the device may hold a slot for this user, so a log-off is due. It is cleared
    // when a stop or reset for the user has been written.
    Target->Session()->LogOffOwed = true;
    FCurrentDevice = nullptr;
    FLoginWritten = true;
    FChannelAtLogin = Target;
  } else {
    // The channel has left the login, so a user still without an id loses its right to send on it
    // and has to wait for its seat.
    FChannelAtLogin = nullptr;
  }
}

bool TQZ_UsbThread::SendPendingCommand() {
  SendNextCommand();
  return !Terminated();
}

// Sends until this user has nothing left, which also writes other users' entries that come first.
// Just its own failed writes make the result false. Commands held back by a delay or an awaited
// answer remain queued and do not count as failed.
bool TQZ_UsbThread::SendCommandsOf(TQZ_UsbDevice* Target) {
  bool written = true;
  while (HasCommandsOf(Target)) {
    TQZ_UsbDevice* user = nullptr;
    const TSendResult r = SendNextCommand(&user);
    if (r == TSendResult::none) break;  // held back, or dropped unwritten
    if (user == Target && r == TSendResult::failed) written = false;
  }
  return written;
}

// Sends at most one command. The result is none if nothing was taken off the queue, failed if the
// taken command did not go out, and written otherwise. Taken is set just when an entry was
// removed, so the caller should initialise its variable.
TQZ_UsbThread::TSendResult TQZ_UsbThread::SendNextCommand(TQZ_UsbDevice** Taken) {
  using R = TSendResult;
  auto outcome = [](bool ok) { return ok ? R::written : R::failed; };
  if (GetCommandCount() == 0) return R::none;
  // One sender at a time; the owner stays while the lock is held. FLock is
  // taken only to read and remove the head, so queueing never waits for the
  // device.
  std::lock_guard<std::mutex> sending(send_lock_);
  TQZ_UsbDevice* owner = Owner();
  const int32_t delay = owner->GetDelayNextCmdMs();
  if (delay != 0) {
    // For an ESP a delay of exactly 1 is cleared and the command goes out at once; larger values
    // are waited for.
    if (owner->FReported.PeerType == peerESP && delay == 1) {
      owner->SetDelayNextCmdMs(0);
    } else {
      Log(LogIdNow(), "TQZ_UsbThread.SendNextCommand: delay cmd ms=" + std::to_string(delay));
      // The worker looks again in its next step; a caller sending itself
      // (tools mode, or after the thread's end) waits the delay out.
      if (!owner->Identity().ContextTool && !Terminated()) return R::none;
      owner->WaitSleep(static_cast<uint32_t>(delay));
    }
  }
  TCommand head;
  {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    const size_t next = NextSendable();
    if (next == FCommands.size()) return R::none;
    head = FCommands[next];
    FCommands.erase(FCommands.begin() + static_cast<ptrdiff_t>(next));
    // Marked under the same lock as the removal, so no other thread can see the command neither
    // queued nor in flight.
    FInFlight = true;
    FInFlightTarget = head.Target;
    FInFlightSince = std::chrono::steady_clock::now();
    // The 3 extra bytes are the switch command that may go first, and the two pauses are those
    // SwitchUser makes around it. A 5-byte command thus gets 8 times kWriteMsPerByte plus 2
    // pauses. EndCommandsOf waits no longer than this.
    FInFlightBoundMs =
        kWriteMsPerByte * static_cast<uint32_t>(head.Cmd.size() + 3) + 2 * kSwitchPauseMs;
    UpdateCommandCount();
  }
  // However the write ends (written, refused, dropped, thrown), it is no
  // longer pending afterwards.
  struct TWriteEnd {
    TQZ_UsbThread& Thread;
    // Declared after the send_lock_ guard and so destroyed before it: the mark is cleared before
    // another sender can set its own. The event follows after FLock is released, so a woken thread
    // can take it at once.
    ~TWriteEnd() {
      {
        std::lock_guard<std::recursive_mutex> guard(Thread.FLock);
        Thread.FInFlight = false;
        Thread.FInFlightTarget = nullptr;
        Thread.UpdateCommandCount();
      }
      Thread.FStateEvent.SetEvent();  // for EndCommandsOf
    }
  } write_end{*this};
  if (Taken) *Taken = head.Target;
  const bool users_query = HasPrefix(head.Cmd, {0x85, 0x42, 0x01});
  try {
    if (!head.Target && head.DepartedUser != 0) return outcome(SendDepartedCommand(head));
    if (!head.Target) {
      // An entry with neither user nor departed id is text and not command bytes. From "UserID=3"
      // the 7 characters of the name are skipped and 3 is read; text without a number gives 0, and
      // ValidLogOffId decides whether it may be used.
      const size_t at = head.Cmd.find("UserID=");
      if (at != std::string::npos) {
        const int user = std::atoi(head.Cmd.c_str() + at + 7);
        if (ValidLogOffId(user)) return outcome(SendCommandDisconnect(static_cast<uint8_t>(user)));
      }
      return R::failed;
    }
    TQZ_UsbDevice* target = head.Target;
    if (head.Cmd.size() < 2) {
      LogBoth(target, "TQZ_UsbThread.SendNextCommand: cmd is empty", true);
      DroppedWrite(target, head.Cmd, "the command is empty");
      return R::failed;
    }
    const std::string text = owner->CmdToText(head.Cmd);
    Log(LogIdNow(), "TQZ_UsbThread.SendNextCommand: " + text + " (" + UserText(target) + ")");
    const bool login = FirstByte(head.Cmd) == 0xBE;
    const bool stop = HasPrefix(head.Cmd, {0x85, 0x60});
    const bool leaving = stop || HasPrefix(head.Cmd, {0x85, 0x11});
    if (target->Session()->TooManyUsers && !login && !(leaving && HoldsGivenSlot(target))) {
      // A user the device refused holds no slot: a command of it would reach
      // whichever user the channel points at. Its stop has nothing to end.
      // One refused at a later login leaves, switched to the slot it holds.
      LogError(LogIdNow(), "TQZ_UsbThread.SendNextCommand TooManyUsers, Kdo abweisen: " + text +
                               " (" + UserText(target) + ")");
      if (!stop) DroppedWrite(target, head.Cmd, "the device has too many users");
      FStateEvent.SetEvent();
      // A stop counts as written although nothing goes out, since the refused user has no slot to
      // end. Any other command is reported as failed.
      return outcome(stop);
    }
    bool switch_first = false;
    const uint8_t second = head.Cmd.size() >= 3 ? static_cast<uint8_t>(head.Cmd[2]) : 0;
    // This group and a stop switch even if the channel seems to point at the user already. A login
    // goes without a switch, since it is what gets the user its id.
    if ((FirstByte(head.Cmd) == 0x85 && second >= 0x74 && second <= 0x77) || stop) {
      switch_first = true;
    } else if (login) {
      switch_first = false;
    } else if (CurrentDevice() != target) {
      // SendCommandDisconnect moves the channel without changing FCurrentDevice. The user can
      // therefore look current while the channel points at the logged-off one, and
      // FDisconnectedUserId is what tells.
      switch_first = true;
    } else if (FDisconnectedUserId != 0) {
      switch_first = true;
      FDisconnectedUserId = 0;
    }
    // The command has left the queue by now and is not put back if the switch fails.
    // SendCommandIntern has recorded the failure for this user.
    if (switch_first && !SwitchUser(target)) return R::failed;
    // The next 16 bytes of tools data are the users' table only for a query
    // that goes out: one dropped or refused above, or failed here, awaits
    // nothing. Marked before the write, since the answer may come before the
    // write returns.
    if (users_query) {
      ReadConnectedUsers = true;
      Log(target->LogId, "TQZ_UsbThread.SendNextCommand -> ReadConnectedUsers");
    }
    const bool written = SendCommandIntern(target, head.Cmd);
    if (!written && users_query) ReadConnectedUsers = false;
    return outcome(written);
  } catch (const std::exception& e) {
    if (users_query) ReadConnectedUsers = false;
    LogException(LogIdNow(), "TQZ_UsbThread.SendNextCommand failed", e);
    DroppedWrite(head.Target, head.Cmd, e.what());
    throw;
  }
}

// Succeeds without writing if the device serves one user, or if neither the session nor the
// identity has an id, as 255 means none. FCurrentDevice changes after a successful write, so after
// a failure the next command switches again.
bool TQZ_UsbThread::SwitchUser(TQZ_UsbDevice* Target) {
  TQZ_UsbDevice* owner = Owner();
  if (!owner->MultiUSB) return true;
  uint8_t n = Target->FSession.CFUserID;
  if (n == 255) n = Target->Identity().UserID;
  if (n == 255) return true;
  Log(LogIdNow(), "TQZ_UsbThread.SendNextCommand switch to: " + UserText(Target));
  owner->WaitSleep(kSwitchPauseMs);
  const bool ok = SendCommandIntern(Target, SwitchCommand(n));
  if (ok) {
    {
      std::lock_guard<std::recursive_mutex> guard(FLock);
      FCurrentDevice = Target;
    }
    owner->WaitSleep(kSwitchPauseMs);
  }
  return ok;
}

// Logs off a user that has no object in this thread: first the switch to its slot, then the stop,
// which the device applies to the user the channel points at. With no target, no other session is
// marked as stopped.
bool TQZ_UsbThread::SendCommandDisconnect(uint8_t UserId) {
  Log(LogIdNow(), "TQZ_UsbThread.SendCommandDisconnect switch to user " + std::to_string(UserId));
  bool ok = SendCommandIntern(nullptr, SwitchCommand(UserId));
  if (ok) {
    // Set before the stop is sent, because the channel has moved already: even if the stop fails,
    // the next command of the current user has to switch back.
    FDisconnectedUserId = UserId;
    Owner()->WaitSleep(kSwitchPauseMs);
    Log(LogIdNow(), "TQZ_UsbThread.SendCommandDisconnect send stop");
    ok = SendCommandIntern(nullptr, std::string("\x02\x85\x60", 3));
  }
  return ok;
}

// Writes one command and, after a complete write, updates what depends on it. True means that all
// bytes went out. A refused or partial write ends the thread; a closed device is just recorded for
// the user and returns false.
bool TQZ_UsbThread::SendCommandIntern(TQZ_UsbDevice* Target, const std::string& Cmd) {
  TQZ_UsbDevice* owner = Owner();
  const std::string text = owner->CmdToText(Cmd);
  uint32_t done = 0;
  bool written = false;
  std::string libusb_text;
  int32_t libusb_code = 0;
  {
    std::lock_guard<TTransferLock> guard(transfer_lock_);
    if (!FLibDeviceCDC) {
      if (Target) {
        Target->SetSystemErrorText(0, "Sending command(" + text + ")  failed",
                                   "FLibDeviceCDC = nil");
        Target->FResult.SetQueuedWriteFailed(Target->FResult.ErrorText.Get());
      }
      return false;
    }
    written = FLibDeviceCDC->WRITE(reinterpret_cast<const uint8_t*>(Cmd.data()),
                                   static_cast<uint32_t>(Cmd.size()), done);
    // Read under the same lock as the write, before another transfer on this device can replace
    // the error.
    libusb_code = FLibDeviceCDC->GetLastError();
    libusb_text = FLibDeviceCDC->LastErrorText();
  }
  if (!written) {
    if (Target) {
      Target->SetSystemErrorText(libusb_code, "Sending command(" + text + ")  failed", libusb_text);
      LogBoth(Target, "TQZ_UsbThread: " + Target->FResult.ErrorText.Get(), true);
      Target->FResult.SetQueuedWriteFailed(Target->FResult.ErrorText.Get());
    }
    FWriteCutShort = true;
    FailThread(libusb_code, "Sending command(" + text + ")  failed: " + libusb_text,
               TEndCause::writeRefused);
    return false;
  }
  // The write reported success but took too few bytes, for example 3 of 5. The device then holds a
  // cut command, so the thread ends here as well, with its own cause.
  if (done < Cmd.size()) {
    FWriteCutShort = true;
    const std::string error = "Sending command Timeout, requested=" + std::to_string(Cmd.size()) +
                              ", written=" + std::to_string(done) + ", data=" + text;
    LogError(LogIdNow(), "TQZ_UsbThread: " + error);
    if (Target) Target->FResult.SetQueuedWriteFailed(error);
    FailThread(kErrorTimeout, error, TEndCause::writeCut);
    return false;
  }
  NoteChannel(Target, Cmd);
  const std::string braced = "{" + text + "}";
  Log(LogIdNow(), braced);
  Log(LogIdNow() + 1, braced);
  if (Target && Target->LogId != LogIdNow()) {
    Log(Target->LogId, braced);
    Log(Target->LogId + 1, braced);
  }

  const uint8_t first = FirstByte(Cmd);
  // Commands from 0x80 up, except 0x85 and 0xBC to 0xBF, make the user's waiting data outdated:
  // 0x8A clears its buffer and sets the ignore mark, while the login 0xBE does neither. A refused
  // user keeps its data, which may hold the refusal.
  if (Target && first >= 0x80 && first != 0x85 && !(first >= 0xBC && first <= 0xBF)) {
    if (Target->Session()->TooManyUsers) {
      Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: TooManyUsers -> Do not ignore data");
    } else if (Target->FSession.CFUserID != 255) {
      const uint8_t id = Target->FSession.CFUserID;
      if (id >= 1 && id <= kMaxUsers) IgnoreDataUntilStreamInterrupted[id] = true;
      Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: IgnoreDataUntilStreamInterrupted[" +
                          std::to_string(id) + "]");
      Target->ReceiveBuffer->Clear();
    }
  }
  const bool reset = HasPrefix(Cmd, {0x85, 0x50}) || HasPrefix(Cmd, {0x85, 0x51});
  if (reset) {
    Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern ResetCmdSent");
    owner->SetResetCmdSet();
  }
  const bool esp = owner->FReported.PeerType == peerESP;
  if (reset || HasPrefix(Cmd, {0x85, 0x60})) {
    if (Target) {
      Log(LogIdNow(),
          "TQZ_UsbThread.SendCommandIntern: Stop/Reset gesendet (" + UserText(Target) + ")");
      Target->Session()->StopSent = true;
      Target->Session()->LogOffOwed = false;
      // The owner's stop makes the following silence expected, so ReadESPNoReceive does not log it
      // as an error.
      if (Target == owner) FStopExpected = true;
      FStateEvent.SetEvent();
    } else {
      Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: Stop/Reset gesendet (target = nil)");
      FStateEvent.SetEvent();
    }
  } else if (!esp && HasPrefix(Cmd, {0x85, 0x30})) {
    FStopExpected = true;
  }
  if (esp && HasPrefix(Cmd, {0x85, 0x32})) FStopExpected = true;

  const uint8_t second = Cmd.size() >= 3 ? static_cast<uint8_t>(Cmd[2]) : 0;
  // The first match wins, so order matters: on an ESP, 85 25 gets 30 ms and not the general 5 ms,
  // and 85 38 to 85 3F leave the delay as it is. It is set at the owner and holds for all users,
  // but is looked at just at the start of SendNextCommand; between a switch and its command the
  // pause in SwitchUser counts.
  if (!esp && (HasPrefix(Cmd, {0x85, 0x23}) || HasPrefix(Cmd, {0x85, 0x43}) || first == 0x02 ||
               first == 0x03)) {
    LogBoth(Target, "TQZ_UsbThread.SendCommandIntern: FRAM access -> delay next command");
    owner->SetDelayNextCmdMs(20);
  } else if (HasPrefix(Cmd, {0x85, 0x25})) {
    LogBoth(Target, "TQZ_UsbThread.SendCommandIntern: NVS access -> delay next command");
    owner->SetDelayNextCmdMs(30);
  } else if (esp && HasPrefix(Cmd, {0x85, 0x32})) {
    LogBoth(Target, "TQZ_UsbThread.SendCommandIntern: switch partition -> delay next command");
    owner->SetDelayNextCmdMs(50);
  } else if (esp && !(Cmd.size() >= 3 && first == 0x85 && second >= 0x38 && second <= 0x3F)) {
    LogBoth(Target, "TQZ_UsbThread.SendCommandIntern: ESP -> delay next command");
    owner->SetDelayNextCmdMs(5);
  }
  if (HasPrefix(Cmd, {0x04, 0x73})) {
    Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: ESP repeat addr -> start timeout");
    FRepeatAddrTicks = GetTicks();
  }
  const std::string bytes = Cmd.substr(1);
  if (IsToolsDataCmd(bytes)) {
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // The answer belongs to the user that asked for it, or to nobody.
    FToolsDataTarget = Target;
    // Tells an answer that belongs to nobody from the case that no answer is expected, as the
    // target is null in both.
    FToolsDataNobody = !Target;
    Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: ToolsData expected, userid=" +
                        std::to_string(Target ? Target->FSession.CFUserID.load() : 255));
  }
  if (Target) {
    Target->SetLastCommand(bytes);
    // On an ESP some commands are answered by a report. The kind noted here keeps NextSendable
    // from sending this user's next command until that answer has been handled; other users go on.
    if (Target->FReported.PeerType == peerESP) {
      if (TQZ_BaseDevice::Is7020Cmd(bytes)) {
        // The top bit does not matter for the kind: 0xCA and 0x4A both give 0x4A and await a mode
        // answer.
        const uint8_t c = static_cast<uint8_t>(bytes[0]) & 0x7F;
        if (c == 0x0A) {
          Target->SetCmdResponse(crt_phaseReset);
        } else if (c >= 0x20 && c <= 0x2F) {
          Target->SetCmdResponse(crt_interval);
        } else if (c >= 0x40 && c <= 0x4F) {
          Target->SetCmdResponse(crt_mode);
        } else if (c >= 0x50 && c <= 0x5F) {
          const uint16_t header = Target->FReported.VRXReportHeader;
          // With both bits of 0x30 set, as in 0x0030, no answer is awaited, since waiting for one
          // that does not come would hold up the user's queue. 0xFFFF has these bits too but is
          // excluded and does wait.
          if (header != 0xFFFF && (header & 0x30) == 0x30) {
            Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: Header=" + IntToHexDigits(header, 4) +
                                " invalid scrambler cmd -> no wait CmdResponse");
          } else {
            Target->SetCmdResponse(crt_scrambler);
          }
        }
      } else if (TQZ_BaseDevice::IsChannelCmd(bytes)) {
        Target->SetCmdResponse(crt_channel);
        Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: IsChannelCmd -> wait CmdResponse=" +
                            CmdResponseToStr(crt_channel));
      } else if (TQZ_BaseDevice::IsReadNVSCmd(bytes)) {
        Target->SetCmdResponse(crt_readNVS);
        Log(LogIdNow(), "TQZ_UsbThread.SendCommandIntern: IsReadNVSCmd -> wait CmdResponse=" +
                            CmdResponseToStr(crt_readNVS));
      }
    }
  }
  return true;
}
