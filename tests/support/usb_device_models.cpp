/*
 * Simulates the device side of USB devices for tests: CDC devices that seat up to four users and
 * answer their commands, and a HID device that exchanges fixed-size reports. TSimCdcModel cuts the
 * OUT data into commands and hands them to a responder, which the Coldfire and ESP models install
 * in their constructors. Each responder changes the model's state under the model's lock, keeps
 * what is to be sent in locals and sends after the unlock, because the block and report builders
 * take the same lock. TSimTicker and TSimInStream send from threads of their own, and their
 * destructors wait for those threads.
 */
#include "usb_device_models.h"

#include <algorithm>

#include "text_frame_builder.h"

namespace qz_test {

// A command is a count byte followed by that many bytes. Whole commands are cut off the front and
// an unfinished one stays in the stream for the next call: 02 85 28 01 gives the command 85 28 and
// leaves 01, which waits for its one byte. A count of 0 gives an empty command, so callers have to
// check the size before they read a byte.
std::vector<std::string> TakeLengthPrefixedCommands(std::string& stream) {
  std::vector<std::string> complete;
  while (!stream.empty()) {
    const size_t n = static_cast<uint8_t>(stream[0]);
    if (stream.size() < 1 + n) break;
    complete.push_back(stream.substr(1, n));
    stream.erase(0, 1 + n);
  }
  return complete;
}

namespace {

// The two request types differ only in bit 7, the direction: set means from the device to the
// host.
constexpr uint8_t kClassToInterface = 0x21;
constexpr uint8_t kClassFromInterface = 0xA1;
constexpr uint8_t kCdcSetLineCoding = 0x20;
// The same number as kClassToInterface, but compared with the request, not with the request type.
constexpr uint8_t kCdcGetLineCoding = 0x21;
constexpr uint8_t kCdcSetControlLineState = 0x22;
constexpr uint8_t kHidSetReport = 0x09;

}  // namespace

void TSimCdcModel::SetResponder(TResponder responder) {
  std::lock_guard<std::mutex> guard(lock_);
  responder_ = std::move(responder);
}

std::vector<std::string> TSimCdcModel::Commands() {
  std::lock_guard<std::mutex> guard(lock_);
  return commands_;
}

std::string TSimCdcModel::RawOut() {
  std::lock_guard<std::mutex> guard(lock_);
  return raw_;
}

// A command may arrive in several pieces, so the data goes through stream_, which outlives the
// call. The commands are recorded before the responder sees them, and the responder is called on a
// copy outside lock_, so it may call Commands() or RawOut() itself.
void TSimCdcModel::OnOut(TSimUsbDevice& device, uint8_t, const std::string& data) {
  std::vector<std::string> complete;
  TResponder responder;
  {
    std::lock_guard<std::mutex> guard(lock_);
    raw_ += data;
    stream_ += data;
    complete = TakeLengthPrefixedCommands(stream_);
    commands_.insert(commands_.end(), complete.begin(), complete.end());
    responder = responder_;
  }
  if (responder) {
    for (const auto& command : complete) responder(device, command);
  }
}

// Works out which commands were in data that the device did not take. It cuts up a copy, so the
// refused bytes reach neither stream_ nor the recorded commands. Refused() runs after the unlock,
// as the derived models take their own lock in it.
void TSimCdcModel::OnOutRefused(TSimUsbDevice&, uint8_t, const std::string& data) {
  std::vector<std::string> refused;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The rest of a command cut short begins no command of its own.
    if (!stream_.empty()) return;
    std::string rest = data;
    refused = TakeLengthPrefixedCommands(rest);
  }
  for (const auto& command : refused) Refused(command);
}

// Without this, the first bytes after a reset would be read as the rest of a command begun before
// it.
void TSimCdcModel::OnReset(TSimUsbDevice&) {
  std::lock_guard<std::mutex> guard(lock_);
  stream_.clear();
}

std::optional<std::string> TSimCdcModel::OnControl(TSimUsbDevice&, const TUsbSetup& setup,
                                                   const std::string&) {
  if (setup.RequestType == kClassToInterface &&
      (setup.Request == kCdcSetLineCoding || setup.Request == kCdcSetControlLineState)) {
    return std::string();
  }
  // The rate comes first, lowest byte first: 00 C2 01 00 is 0x0001C200, which is 115200.
  if (setup.RequestType == kClassFromInterface && setup.Request == kCdcGetLineCoding) {
    // 115200 baud, one stop bit, no parity, 8 data bits.
    return std::string("\x00\xC2\x01\x00\x00\x00\x08", 7);
  }
  return std::nullopt;
}

// The commands 85 28 to 85 2B select users 1 to 4: for 85 29 the result is 0x29 - 0x27 = 2. A
// result of 0 means that the command is no user switch, so callers can use it as a condition.
int SwitchedUser(const std::string& command) {
  if (command.size() != 2 || static_cast<uint8_t>(command[0]) != 0x85) return 0;
  const uint8_t b = static_cast<uint8_t>(command[1]);
  return b >= 0x28 && b <= 0x2B ? b - 0x27 : 0;
}

// Marks the user whom a refused command concerned. A user switch names its user itself, while 85
// 60 and 85 11 concern the channel in force. Other commands, channel 0 and users without a seat
// leave the marks as they are.
void TSimRefusedLogOffs::Refused(const std::string& command, int channel, const bool (&seated)[5]) {
  int user = SwitchedUser(command);
  if (command == std::string("\x85\x60", 2) || command == std::string("\x85\x11", 2))
    user = channel;
  if (user >= 1 && user <= 4 && seated[user]) refused_[user] = true;
}

// Drops the mark once a command for that user gets through. It needs the channel from before the
// command takes effect. A login is left out, because the channel at that point is still the
// previous user's.
void TSimRefusedLogOffs::Taken(const std::string& command, int channel) {
  const bool login = !command.empty() && static_cast<uint8_t>(command[0]) == 0xBE;
  if (const int user = SwitchedUser(command)) {
    refused_[user] = false;
  } else if (!login && channel >= 1 && channel <= 4) {
    refused_[channel] = false;
  }
}

void TSimRefusedLogOffs::ClearAll() {
  for (bool& r : refused_) r = false;
}

// Needs both arrays: a mark may outlast the seat it was set for, and then it no longer counts.
std::vector<int> TSimRefusedLogOffs::Seats(const bool (&seated)[5]) const {
  std::vector<int> users;
  for (int n = 1; n <= 4; ++n)
    if (seated[n] && refused_[n]) users.push_back(n);
  return users;
}

// The lambda handles one command in two stages. Under cf_lock_ it updates the seats and fills the
// locals; after that it sends whatever the locals hold. UserBlock and StreamFrom lock cf_lock_
// themselves, so a call to them from the first stage would deadlock.
TSimColdfireCdcModel::TSimColdfireCdcModel() {
  SetResponder([this](TSimUsbDevice& device, const std::string& command) {
    std::string version;
    int login_user = 0;
    int version_user = 0;
    bool refused = false;
    std::string users_table;
    std::string tools;
    {
      std::lock_guard<std::mutex> guard(cf_lock_);
      log_offs_.Taken(command, channel_);
      // A switch only selects who the next commands belong to. It is not listed in user_commands_
      // or taken_commands_ and gets no answer.
      if (const int user = SwitchedUser(command)) {
        current_user_ = user;
        channel_ = user;
        return;
      }
      // The two lists can name different users for one command. current_user_ follows only the
      // switches, while channel_ also follows a login: after a power-on and BE 00, the next
      // command is listed under user 0 here and under user 1 in taken_commands_.
      user_commands_.push_back(TUserCommand{current_user_, command});
      taken_commands_.push_back(TUserCommand{channel_, command});
      // With answers off, a command is recorded but changes no seat: log-offs, restarts and logins
      // below are not reached.
      if (!answer_) return;
      version = version_;
      // Missing bytes read as 0, so that short or empty commands simply match none of the two-byte
      // codes.
      const uint8_t c0 = command.empty() ? 0 : static_cast<uint8_t>(command[0]);
      const uint8_t c1 = command.size() < 2 ? 0 : static_cast<uint8_t>(command[1]);
      if (c0 == 0x85 && c1 == 0x60) {
        // channel_ keeps its value. A later 01 on it finds no seat and stays unanswered.
        if (channel_ != 0) registered_[channel_] = false;  // the user's stream stops
        return;
      }
      if (c0 == 0x85 && (c1 == 0x50 || c1 == 0x51)) {
        PowerOnLocked();
        return;
      }
      // A memory read: four address bytes, highest first, then a count. 85 40 00 01 00 00 04 reads
      // 4 bytes from 0x10000. A count of 0 leaves tools empty, and then nothing is sent.
      if (c0 == 0x85 && c1 == 0x40 && command.size() == 7) {
        uint32_t address = 0;
        for (size_t i = 2; i < 6; ++i) address = address << 8 | static_cast<uint8_t>(command[i]);
        const size_t count = static_cast<uint8_t>(command[6]);
        for (size_t i = 0; i < count; ++i) {
          const uint32_t at = address + static_cast<uint32_t>(i);
          // The first comparison keeps the unsigned subtraction from wrapping for an address below
          // the flash. Addresses outside it read as FF.
          const bool mapped = at >= flash_address_ && at - flash_address_ < flash_.size();
          tools += mapped ? flash_[at - flash_address_] : '\xFF';
        }
      } else if (c0 == 0xBE) {
        // BE n asks for slot n + 1, a bare BE for the lowest free one; a slot
        // another user holds is never given.
        if (command.size() >= 2) {
          const int n = c1 + 1;
          // BE 03 asks for slot 4, the last one; BE 04 would be slot 5 and gets no answer, not
          // even a refusal.
          if (n < 1 || n > 4) return;
          login_user = registered_[n] ? 0 : n;
        } else {
          // Stops at the first free slot: with users 1 and 3 seated it gives slot 2.
          for (int n = 1; n <= 4 && login_user == 0; ++n) {
            if (!registered_[n]) login_user = n;
          }
        }
        refused = login_user == 0;
        if (refused) {
          // The device's table of its users: 00 00 00 02 for a USB user on
          // the slot, zero bytes for a free one.
          for (int n = 1; n <= 4; ++n) {
            // Four bytes for each slot, in the order of the users. With users 1 and 3 seated the
            // 16 bytes are 00 00 00 02, 00 00 00 00, 00 00 00 02, 00 00 00 00.
            users_table += std::string(3, '\0') + (registered_[n] ? '\x02' : '\0');
          }
        }
        if (login_user != 0) {
          // The seat is taken at once, before the answer goes out, so that a second login can't
          // get the same slot. answered_ stays false until the answer is sent, which keeps
          // StreamUsers from sending data ahead of it.
          registered_[login_user] = true;
          answered_[login_user] = false;
          log_offs_.Clear(login_user);
          channel_ = login_user;
        }
      } else if (command == std::string(1, '\x01') && channel_ != 0 && registered_[channel_]) {
        version_user = channel_;
      }
    }
    const std::string version_frame = EncodeTextFrame(TextReport(0x7001, version));
    if (!tools.empty()) {
      // The answer is either stored for ReleaseToolsAnswers or sent below. Clearing tools is what
      // stops the send.
      std::lock_guard<std::mutex> guard(cf_lock_);
      if (hold_tools_) {
        held_tools_.push_back(tools);
        tools.clear();
      }
    }
    if (!tools.empty()) Send(device, NoUserBlock(tools, kToolsData));
    if (refused) {
      // The too-many-users frame (21 bytes) with the device's users table.
      Send(device,
           NoUserBlock(EncodeTextFrame(TextReport(0x7FFA, "Too Many Users.")) + users_table));
    }
    if (login_user != 0) {
      {
        // Only the answer is held back. The user already has the seat and appears in
        // SeatedUsers().
        std::lock_guard<std::mutex> guard(cf_lock_);
        if (hold_login_) {
          held_logins_.push_back(login_user);
          login_user = 0;
        }
      }
      if (login_user != 0) {
        // The version goes first. StreamFrom then lets the ticker send this user's data.
        Send(device, UserBlock(login_user, version_frame, kBufferCleared | kMultiUSB));
        StreamFrom(login_user);
      }
    }
    if (version_user != 0) Send(device, UserBlock(version_user, version_frame));
  });
}

// Turning the hold off sends nothing by itself: logins already held wait for ReleaseLoginAnswers.
void TSimColdfireCdcModel::HoldLoginAnswers(bool hold) {
  std::lock_guard<std::mutex> guard(cf_lock_);
  hold_login_ = hold;
}

void TSimColdfireCdcModel::HoldToolsAnswers(bool hold) {
  std::lock_guard<std::mutex> guard(cf_lock_);
  hold_tools_ = hold;
}

int TSimColdfireCdcModel::HeldToolsAnswers() {
  std::lock_guard<std::mutex> guard(cf_lock_);
  return static_cast<int>(held_tools_.size());
}

// Ends the hold and takes the stored answers in one locked step, then sends them in the order they
// were held.
void TSimColdfireCdcModel::ReleaseToolsAnswers(TSimUsbDevice& device) {
  std::vector<std::string> answers;
  {
    std::lock_guard<std::mutex> guard(cf_lock_);
    hold_tools_ = false;
    answers.swap(held_tools_);
  }
  for (const std::string& tools : answers) Send(device, NoUserBlock(tools, kToolsData));
}

int TSimColdfireCdcModel::HeldLogins() {
  std::lock_guard<std::mutex> guard(cf_lock_);
  return static_cast<int>(held_logins_.size());
}

// The answers carry the version set at the time of the release, not the one in force when the
// users logged in.
void TSimColdfireCdcModel::ReleaseLoginAnswers(TSimUsbDevice& device) {
  std::vector<int> users;
  std::string version;
  {
    std::lock_guard<std::mutex> guard(cf_lock_);
    hold_login_ = false;
    users.swap(held_logins_);
    version = version_;
  }
  const std::string version_frame = EncodeTextFrame(TextReport(0x7001, version));
  for (int user : users) {
    Send(device, UserBlock(user, version_frame, kBufferCleared | kMultiUSB));
    StreamFrom(user);
  }
}

void TSimColdfireCdcModel::StreamFrom(int user) {
  std::lock_guard<std::mutex> guard(cf_lock_);
  answered_[user] = true;
}

// Starts sending a data block to each seated and answered user once per period, and replaces a
// streamer already running. The tick holds a share of the device, so the device lives at least as
// long as the ticker. It copies the user list under the lock and sends afterwards, because
// UserBlock takes cf_lock_ too.
void TSimColdfireCdcModel::StreamUsers(std::shared_ptr<TSimUsbDevice> device,
                                       std::chrono::milliseconds period) {
  auto tick = [this, device] {
    std::vector<int> users;
    {
      std::lock_guard<std::mutex> guard(cf_lock_);
      for (int n = 1; n <= 4; ++n) {
        if (registered_[n] && answered_[n]) users.push_back(n);
      }
    }
    for (int n : users) Send(*device, UserBlock(n, "data"));
  };
  // Declared before the guard, so it is destroyed after the unlock. Following the swap it holds
  // the old ticker, whose destructor waits for a tick that may itself need cf_lock_.
  auto streamer = std::make_unique<TSimTicker>(period, tick);
  std::lock_guard<std::mutex> guard(cf_lock_);
  streamer_.swap(streamer);
}

// No tick runs after the return, because the ticker's destructor joins its thread. A call from
// within a tick would make that thread join itself.
void TSimColdfireCdcModel::StopStreaming() {
  std::unique_ptr<TSimTicker> streamer;
  {
    std::lock_guard<std::mutex> guard(cf_lock_);
    streamer.swap(streamer_);
  }
  // Ends here, out of the lock its ticks take.
}

// The caller holds cf_lock_. Seats, marks, pointers and the selected user go back to their start
// values; the recorded commands, backlogs and held answers stay. answered_ needs no reset, since
// it counts only together with a seat and a login clears it.
void TSimColdfireCdcModel::PowerOnLocked() {
  for (bool& r : registered_) r = false;
  log_offs_.ClearAll();
  for (uint32_t& p : pointer_) p = kPowerOnPointer;
  current_user_ = 0;
  channel_ = 0;
}

std::vector<int> TSimColdfireCdcModel::SeatedUsers() {
  std::lock_guard<std::mutex> guard(cf_lock_);
  std::vector<int> users;
  for (int n = 1; n <= 4; ++n) {
    if (registered_[n]) users.push_back(n);
  }
  return users;
}

std::vector<int> TSimColdfireCdcModel::SeatsLeftByRefusedLogOff() {
  std::lock_guard<std::mutex> guard(cf_lock_);
  return log_offs_.Seats(registered_);
}

// channel_ is still the user whom the host last reached, as the refused command has not changed
// it.
void TSimColdfireCdcModel::Refused(const std::string& command) {
  std::lock_guard<std::mutex> guard(cf_lock_);
  log_offs_.Refused(command, channel_, registered_);
}

void TSimColdfireCdcModel::OnAttach(TSimUsbDevice&) {
  std::lock_guard<std::mutex> guard(cf_lock_);
  PowerOnLocked();
}

void TSimColdfireCdcModel::SetAnswerCommands(bool answer, std::string version) {
  std::lock_guard<std::mutex> guard(cf_lock_);
  answer_ = answer;
  version_ = std::move(version);
}

void TSimColdfireCdcModel::SetFlash(uint32_t address, std::string bytes) {
  std::lock_guard<std::mutex> guard(cf_lock_);
  flash_address_ = address;
  flash_ = std::move(bytes);
}

std::vector<TSimColdfireCdcModel::TUserCommand> TSimColdfireCdcModel::TakenCommands() {
  std::lock_guard<std::mutex> guard(cf_lock_);
  return taken_commands_;
}

std::vector<TSimColdfireCdcModel::TUserCommand> TSimColdfireCdcModel::UserCommands() {
  std::lock_guard<std::mutex> guard(cf_lock_);
  return user_commands_;
}

// Gives the smallest power of two, from 32 up, that holds the payload. The refusal of a login, a
// 21-byte frame and a 16-byte table, has 37 bytes and takes a block of 64.
uint32_t TSimColdfireCdcModel::BlockSizeFor(size_t payload) {
  uint32_t size = 32;
  while (size < payload) size *= 2;
  return size;
}

// Takes cf_lock_, so it must be called without it, and needs a user from 1 to 4. Each call moves
// that user's pointer on by the payload. The low 17 bits hold the position and the bits above them
// the user less 1: for user 2 at 0x1FFFE, 4 more bytes wrap to 0x00002 and the read pointer
// becomes 0x20002. A backlog of 0x10 makes the write pointer 0x20012.
std::string TSimColdfireCdcModel::UserBlock(int user, const std::string& payload, uint32_t flags) {
  std::lock_guard<std::mutex> guard(cf_lock_);
  uint32_t& ptr = pointer_[user];
  ptr = (ptr + static_cast<uint32_t>(payload.size())) & 0x1FFFF;
  const uint32_t user_bits = static_cast<uint32_t>(user - 1) << 17;
  CdcBlockFields fields;
  fields.size = BlockSizeFor(payload.size());
  fields.flags = flags;
  fields.write_ptr = user_bits | ((ptr + backlog_[user]) & 0x1FFFF);
  fields.read_ptr = user_bits | ptr;
  return CdcBlock(payload, fields);
}

// Only moves the reported write pointer ahead of the read pointer; no extra bytes are sent. The
// mask keeps the amount out of the user bits.
void TSimColdfireCdcModel::SetBacklog(int user, uint32_t bytes) {
  std::lock_guard<std::mutex> guard(cf_lock_);
  backlog_[user] = bytes & 0x1FFFF;
}

// Belongs to no user, so it moves no pointer and leaves the pointer fields at their defaults. It
// takes no lock.
std::string TSimColdfireCdcModel::NoUserBlock(const std::string& payload, uint32_t flags) {
  CdcBlockFields fields;
  fields.size = BlockSizeFor(payload.size());
  fields.flags = flags;
  return CdcBlock(payload, fields);
}

uint32_t TSimColdfireCdcModel::Pointer(int user) {
  std::lock_guard<std::mutex> guard(cf_lock_);
  return pointer_[user];
}

void TSimColdfireCdcModel::Send(TSimUsbDevice& device, const std::string& bytes) {
  device.SendIn(kSimCdcBulkIn, bytes, true);
}

// Works in two stages like the Coldfire responder: state under esp_lock_, then sending without it.
// A refusal goes out first; otherwise a processor, when one is set, gives the greetings and
// answers. Without a processor only logins are answered here.
TSimEspCdcModel::TSimEspCdcModel() {
  SetResponder([this](TSimUsbDevice& device, const std::string& command) {
    int login_user = 0;
    int answer_user = 0;
    int refused_user = 0;
    std::shared_ptr<TSimVrx2Processor> processor;
    {
      std::lock_guard<std::mutex> guard(esp_lock_);
      log_offs_.Taken(command, channel_);
      if (const int user = SwitchedUser(command)) {
        current_user_ = user;
        channel_ = user;
        return;
      }
      user_commands_.push_back(TUserCommand{current_user_, command});
      taken_commands_.push_back(TUserCommand{channel_, command});
      processor = processor_;
      const bool login = !command.empty() && static_cast<uint8_t>(command[0]) == 0xBE;
      // There is no return here, but with the seat gone the last branch finds no user to answer.
      if (command == std::string("\x85\x60", 2) && channel_ != 0) {
        registered_[channel_] = false;  // the user logs off
      }
      // The command ends here in either case: with restarts_on_reset_ off it is recorded, changes
      // no seat and does not reach the processor.
      if (command == std::string("\x85\x50", 2) || command == std::string("\x85\x51", 2)) {
        if (restarts_on_reset_) PowerOnLocked();  // the device restarts
        return;
      }
      // With neither login answers nor a processor, a login is only recorded and no seat is given.
      if (login && (answer_login_ || processor)) {
        // BE n asks for slot n + 1, a bare BE for the lowest free one; a
        // slot that another user holds is never given, and a device with
        // no slot for the user says so.
        if (command.size() >= 2) {
          const int n = static_cast<uint8_t>(command[1]) + 1;
          if (n < 1 || n > 4) return;
          if (registered_[n]) {
            // The refusal is addressed to the user of the slot asked for: BE 01 with slot 2 taken
            // is refused as user 2.
            refused_user = n;
          } else {
            login_user = n;
          }
        } else {
          for (int n = 1; n <= 4 && login_user == 0; ++n) {
            if (!registered_[n]) login_user = n;
          }
          // A bare BE names no slot, so its refusal is addressed to user 1.
          if (login_user == 0) refused_user = 1;
        }
        if (login_user != 0) {
          // The seat is taken before any report goes out, and answered_ holds the stream back
          // until the login is answered.
          registered_[login_user] = true;
          answered_[login_user] = false;
          log_offs_.Clear(login_user);
          channel_ = login_user;  // the new user's commands come next
        }
      } else if (!login && channel_ != 0 && registered_[channel_]) {
        // Only a logged-in user's commands are answered, as that user.
        answer_user = channel_;
      }
    }
    if (refused_user != 0) {
      SendReport(device, refused_user, TooManyUsers());
      return;
    }
    // The copied pointer keeps the processor alive even if SetProcessor replaces it meanwhile.
    // HoldLoginAnswers has no effect on this path, because the hold is looked at only after it.
    if (processor) {
      if (login_user != 0) {
        for (const auto& report : processor->Greeting(login_user))
          SendReport(device, login_user, report);
        StreamFrom(login_user);
      } else if (answer_user != 0) {
        for (const auto& report : processor->Answer(command, answer_user)) {
          SendReport(device, answer_user, report);
        }
      }
      return;
    }
    if (login_user != 0) {
      {
        std::lock_guard<std::mutex> guard(esp_lock_);
        if (hold_login_) {
          held_logins_.push_back(login_user);
          return;
        }
      }
      AnswerLogin(device, login_user);
    }
  });
}

// As in the Coldfire model, the tick copies the users under the lock and sends outside it. The
// value rises by 1 with each tick, even one that finds no user, and the users served in one tick
// get the same value.
void TSimEspCdcModel::StreamUsers(std::shared_ptr<TSimUsbDevice> device,
                                  std::chrono::milliseconds period) {
  auto tick = [this, device] {
    std::vector<int> users;
    int32_t value = 0;
    {
      std::lock_guard<std::mutex> guard(esp_lock_);
      for (int n = 1; n <= 4; ++n) {
        if (registered_[n] && answered_[n]) users.push_back(n);
      }
      value = ++stream_value_;
    }
    for (int n : users) SendReport(*device, n, EspReportBuilder(0x01).Value(value));
  };
  // Declared before the guard, so that the old ticker is joined after esp_lock_ is free again.
  auto streamer = std::make_unique<TSimTicker>(period, tick);
  std::lock_guard<std::mutex> guard(esp_lock_);
  streamer_.swap(streamer);
}

void TSimEspCdcModel::StopStreaming() {
  std::unique_ptr<TSimTicker> streamer;
  {
    std::lock_guard<std::mutex> guard(esp_lock_);
    streamer.swap(streamer_);
  }
  // Ends here, out of the lock its ticks take.
}

// The order matters to the host: the cleared buffer, then the version, and only then streamed
// data.
void TSimEspCdcModel::AnswerLogin(TSimUsbDevice& device, int user) {
  std::string version;
  {
    std::lock_guard<std::mutex> guard(esp_lock_);
    version = version_;
  }
  SendReport(device, user, ClearedBuffer());
  SendReport(device, user, Version(version));
  StreamFrom(user);
}

void TSimEspCdcModel::StreamFrom(int user) {
  std::lock_guard<std::mutex> guard(esp_lock_);
  answered_[user] = true;
}

void TSimEspCdcModel::HoldLoginAnswers(bool hold) {
  std::lock_guard<std::mutex> guard(esp_lock_);
  hold_login_ = hold;
}

int TSimEspCdcModel::HeldLogins() {
  std::lock_guard<std::mutex> guard(esp_lock_);
  return static_cast<int>(held_logins_.size());
}

// A later login is answered directly, because the hold ends in the same locked step that takes the
// list.
void TSimEspCdcModel::ReleaseLoginAnswers(TSimUsbDevice& device) {
  std::vector<int> users;
  {
    std::lock_guard<std::mutex> guard(esp_lock_);
    hold_login_ = false;
    users.swap(held_logins_);
  }
  for (int user : users) AnswerLogin(device, user);
}

std::vector<TSimEspCdcModel::TUserCommand> TSimEspCdcModel::TakenCommands() {
  std::lock_guard<std::mutex> guard(esp_lock_);
  return taken_commands_;
}

// The caller holds esp_lock_. Unlike the Coldfire model, this one has a single buffer pointer for
// its users together.
void TSimEspCdcModel::PowerOnLocked() {
  for (bool& r : registered_) r = false;
  log_offs_.ClearAll();
  current_user_ = 0;
  channel_ = 0;
  pointer_ = kPowerOnPointer;
}

// Builds the report twice: first to read its count byte at offset 5, then with the current pointer
// set. The pointer then moves on by (count + 2) * 2 and wraps at 18 bits: a count of 4 adds 12, so
// 0x3FFFC becomes 0x00008. Reading and moving it under one lock gives reports from different
// threads different pointers.
std::string TSimEspCdcModel::NextReport(int user, EspReportBuilder report) {
  std::lock_guard<std::mutex> guard(esp_lock_);
  uint32_t& ptr = pointer_;
  const std::string probe = report.Build();
  const uint32_t count = static_cast<uint8_t>(probe[5]);
  const std::string bytes = report.Pointer(ptr, 0, static_cast<uint8_t>(user)).Build();
  ptr = (ptr + (count + 2) * 2) & 0x3FFFF;
  return bytes;
}

// Takes esp_lock_ twice, so it must be called without it. The copied stream pointer keeps the
// stream alive through the write even if SetStream replaces it.
void TSimEspCdcModel::SendReport(TSimUsbDevice& device, int user, EspReportBuilder report) {
  const std::string bytes = NextReport(user, std::move(report));
  std::shared_ptr<TSimInStream> stream;
  {
    std::lock_guard<std::mutex> guard(esp_lock_);
    stream = stream_;
  }
  if (stream) {
    stream->Write(bytes);
  } else {
    device.SendIn(kSimCdcBulkIn, bytes);
  }
}

// A self-powered device keeps its seats and its pointer while it is unplugged, so users may still
// be seated after it returns.
void TSimEspCdcModel::OnAttach(TSimUsbDevice&) {
  std::lock_guard<std::mutex> guard(esp_lock_);
  if (!self_powered_) PowerOnLocked();
}

void TSimEspCdcModel::SetSelfPowered(bool self_powered) {
  std::lock_guard<std::mutex> guard(esp_lock_);
  self_powered_ = self_powered;
}

void TSimEspCdcModel::SetRestartsOnReset(bool restarts) {
  std::lock_guard<std::mutex> guard(esp_lock_);
  restarts_on_reset_ = restarts;
}

std::vector<int> TSimEspCdcModel::SeatedUsers() {
  std::lock_guard<std::mutex> guard(esp_lock_);
  std::vector<int> users;
  for (int n = 1; n <= 4; ++n)
    if (registered_[n]) users.push_back(n);
  return users;
}

void TSimEspCdcModel::Refused(const std::string& command) {
  std::lock_guard<std::mutex> guard(esp_lock_);
  log_offs_.Refused(command, channel_, registered_);
}

std::vector<int> TSimEspCdcModel::SeatsLeftByRefusedLogOff() {
  std::lock_guard<std::mutex> guard(esp_lock_);
  return log_offs_.Seats(registered_);
}

// Null makes SendReport hand its bytes straight to the device. Bytes still queued in the old
// stream are dropped when that stream ends.
void TSimEspCdcModel::SetStream(std::shared_ptr<TSimInStream> stream) {
  {
    std::lock_guard<std::mutex> guard(esp_lock_);
    stream_.swap(stream);
  }
  // The old stream ends here, out of the lock.
}

void TSimEspCdcModel::StreamOnOwnTiming(std::shared_ptr<TSimUsbDevice> device) {
  SetStream(std::make_shared<TSimInStream>(std::move(device), kSimCdcBulkIn, kOwnTimingChunk,
                                           kOwnTimingPeriod));
}

uint32_t TSimEspCdcModel::BufferPtr() {
  std::lock_guard<std::mutex> guard(esp_lock_);
  return pointer_;
}

void TSimEspCdcModel::SetBufferPtr(uint32_t ptr) {
  std::lock_guard<std::mutex> guard(esp_lock_);
  pointer_ = ptr;
}

void TSimEspCdcModel::SetAnswerLogin(bool answer, std::string version) {
  std::lock_guard<std::mutex> guard(esp_lock_);
  answer_login_ = answer;
  version_ = std::move(version);
}

void TSimEspCdcModel::SetProcessor(std::shared_ptr<TSimVrx2Processor> processor) {
  std::lock_guard<std::mutex> guard(esp_lock_);
  processor_ = std::move(processor);
}

std::vector<TSimEspCdcModel::TUserCommand> TSimEspCdcModel::UserCommands() {
  std::lock_guard<std::mutex> guard(esp_lock_);
  return user_commands_;
}

int TSimEspCdcModel::CurrentUser() {
  std::lock_guard<std::mutex> guard(esp_lock_);
  return current_user_;
}

// Differs from CurrentUser(): it also follows a login without a switch, and it is 0 once the user
// has lost the seat.
int TSimEspCdcModel::AnsweringUser() {
  std::lock_guard<std::mutex> guard(esp_lock_);
  return channel_ != 0 && registered_[channel_] ? channel_ : 0;
}

// Cuts the report into pieces of at most kPacket bytes, the last one possibly shorter. An empty
// report sends nothing.
void TSimHidModel::SendInputReport(TSimUsbDevice& device, const std::string& report) {
  for (size_t at = 0; at < report.size(); at += kPacket) {
    device.SendIn(kSimHidInterruptIn, report.substr(at, kPacket), true);
  }
}

// The length byte counts the payload and the 8 bytes of the two pointers, so 10 bytes of payload
// give 18. It is a single byte: a payload of 248 would give 0.
std::vector<std::string> TSimHidModel::Message(const std::string& payload) {
  std::lock_guard<std::mutex> guard(lock_);
  return MessageLocked(payload, static_cast<uint8_t>(payload.size() + 8));
}

std::vector<std::string> TSimHidModel::MessageWithLength(const std::string& payload,
                                                         uint8_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  return MessageLocked(payload, length);
}

// The caller holds lock_. Both pointers move on by the payload before they are written, so a
// message carries the positions behind itself.
std::vector<std::string> TSimHidModel::MessageLocked(const std::string& payload, uint8_t length) {
  read_ptr_ += static_cast<uint32_t>(payload.size());
  write_ptr_ += static_cast<uint32_t>(payload.size());
  // Length byte and payload, padded so that the pointers end the last report.
  std::string stream(1, static_cast<char>(length));
  stream += payload;
  // Rounds up. If the length byte, payload and pointers fill kDataPerReport exactly, one report is
  // enough; one byte more takes two.
  const size_t reports = (stream.size() + 8 + kDataPerReport - 1) / kDataPerReport;
  // This only pads, as the rounding leaves at least 8 bytes for the pointers.
  stream.resize(reports * kDataPerReport - 8, '\0');
  stream += BigEndianWord(write_ptr_) + BigEndianWord(read_ptr_);
  std::vector<std::string> out;
  for (size_t r = 0; r < reports; ++r) {
    out.push_back(stream.substr(r * kDataPerReport, kDataPerReport) + std::string(1, '\0'));
  }
  return out;
}

void TSimHidModel::SendMessage(TSimUsbDevice& device, const std::string& payload) {
  for (const std::string& report : Message(payload)) SendInputReport(device, report);
}

uint32_t TSimHidModel::ReadPointer() {
  std::lock_guard<std::mutex> guard(lock_);
  return read_ptr_;
}

// Moves the read pointer alone. Later messages move both pointers equally, so the gap to the write
// pointer remains.
void TSimHidModel::SetReadPointer(uint32_t ptr) {
  std::lock_guard<std::mutex> guard(lock_);
  read_ptr_ = ptr;
}

// Rebuilds the commands from the recorded reports at each call. The first byte of a report is its
// id and is dropped; the rest is joined, since a command may span several reports. Each command
// starts at a report boundary: with a count of kReportBytes - 1 it fills one report, and with
// kReportBytes it takes two.
std::vector<std::string> TSimHidModel::Commands() {
  std::string stream;
  for (const std::string& report : OutputReports()) stream += report.substr(1);
  std::vector<std::string> commands;
  size_t at = 0;
  while (at < stream.size()) {
    const size_t n = static_cast<uint8_t>(stream[at]);
    commands.push_back(stream.substr(at + 1, n));
    // The zero bytes behind a command fill its last report.
    at += (1 + n + kReportBytes - 1) / kReportBytes * kReportBytes;
  }
  return commands;
}

std::vector<std::string> TSimHidModel::OutputReports() {
  std::lock_guard<std::mutex> guard(lock_);
  return reports_;
}

// Records set-report requests and answers other requests with no value. The low byte of the
// request's value is the report id, which is stored ahead of the data because Commands() expects
// it there.
std::optional<std::string> TSimHidModel::OnControl(TSimUsbDevice&, const TUsbSetup& setup,
                                                   const std::string& out_data) {
  if (setup.RequestType != kClassToInterface || setup.Request != kHidSetReport) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> guard(lock_);
  reports_.push_back(std::string(1, static_cast<char>(setup.Value & 0xFF)) + out_data);
  return std::string();
}

// The first tick comes after a full period, not at once. The wait ends early when stop_ is set.
// lock_ is released during the tick, so the destructor can set stop_ while one runs. The thread
// starts within the initializer, so the members it uses have to be declared before thread_.
TSimTicker::TSimTicker(std::chrono::milliseconds period, std::function<void()> tick)
    : thread_([this, period, tick = std::move(tick)] {
        std::unique_lock<std::mutex> guard(lock_);
        while (!changed_.wait_for(guard, period, [&] { return stop_; })) {
          guard.unlock();
          tick();
          guard.lock();
        }
      }) {}

// Waits for a running tick to end, so the caller must not hold a lock that the tick takes.
TSimTicker::~TSimTicker() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// A chunk of 0 is raised to 1, as empty pieces would never drain the FIFO. The probe reports
// whether bytes are still queued.
TSimInStream::TSimInStream(std::shared_ptr<TSimUsbDevice> device, uint8_t endpoint, size_t chunk,
                           std::chrono::milliseconds period)
    : device_(std::move(device)),
      endpoint_(endpoint),
      chunk_(std::max<size_t>(chunk, 1)),
      period_(period),
      thread_([this] { Run(); }),
      probe_(std::make_unique<TSimWork::TProbe>([this] { return Queued() > 0; })) {}

// The probe goes first, because its callback reads this object. The thread is then stopped and
// joined; bytes still queued are not sent.
TSimInStream::~TSimInStream() {
  probe_.reset();
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void TSimInStream::Write(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    fifo_ += bytes;
  }
  changed_.notify_all();
}

size_t TSimInStream::Queued() {
  std::lock_guard<std::mutex> guard(lock_);
  return fifo_.size();
}

// Sends the queued bytes piece by piece, with a pause of period_ after each. With a chunk of 64,
// 100 queued bytes go out as 64, which leaves the transfer open, and 36, which ends it.
void TSimInStream::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stop_) {
    changed_.wait(guard, [&] { return stop_ || !fifo_.empty(); });
    if (stop_) break;
    const std::string piece = fifo_.substr(0, chunk_);
    fifo_.erase(0, piece.size());
    // A short last packet ends the host's transfer, and so does a FIFO that
    // has run empty.
    const bool ends = piece.size() % 64 != 0 || fifo_.empty();
    {
      // From the FIFO to the controller without a gap.
      const TSimWork::TBusy handing;
      // The busy mark is set before this unlock, because the piece has left fifo_ and Queued() no
      // longer counts it. Write() can add bytes while the piece is being sent.
      guard.unlock();
      device_->SendIn(endpoint_, piece, ends);
    }
    std::this_thread::sleep_for(period_);
    guard.lock();
  }
}

}  // namespace qz_test
