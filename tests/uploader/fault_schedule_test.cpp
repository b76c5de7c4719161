// Seeded random fault schedules on the uploader's roads. From its seed a case
// draws one operation on one processor (a read of the device, a configuration
// write, a firmware update from a file or from the built-in image, an FPGA
// update with its actions from the built-in design or a file, the switch to
// the factory partition), zero to three faults of the device, each at a
// drawn moment of the device's own timeline (the number of commands it has
// taken) or inside a wait that sends no command (the programming wait, the
// return wait), and sometimes a Cancel. A configuration write may write the
// addresses with the address mode, the password and the serial number too;
// the program may log in with a password that is not the device's; a USB
// read may open the device in worker mode; and a faulty operation may be
// followed on the same device by the same operation again, faultless, which
// is judged as the first; the built-in image and the factory partition may
// go to both processors in one start, the faults striking one of them. The
// device may be one of the family that is no VRX2 one (a Coldfire CDC or a
// HID device on USB, a Coldfire processor on LAN, which may greet late):
// every operation begins with the window's read, which ends at the version,
// so that read is the run, with the faults that can strike its open, its
// version read and its close. Whatever was drawn for a VRX2 device:
// - the operation ends within the bound of the time-outs its drawn faults
//   can meet (test clock);
// - success is reported exactly when the device did it, both ways: the
//   image taken whole and equal and switched to, the values written, each
//   FPGA action answered with success; a run the device did is not reported
//   failed unless a drawn fault kept its answer from the program or it was
//   cancelled; with no fault and no Cancel it succeeds;
// - the messages agree: a failure says so, a run the device carried out
//   whole has no failure text (a cancel's aside), a failed FPGA action names
//   itself and the device's answer, a reset the device took and came back
//   from is not reported failed;
// - no image is switched to that the device did not take whole;
// - after a configuration write the program looks for the device where and
//   as it came back (USB: its new serial-number string; LAN: its address);
//   the password item is written only where the program may, and never
//   reaches the log;
// - a login the device refused fails the run with its text, and the
//   program no longer holds the password;
// - nothing is left open: no worker, the device closed and not connected,
//   no report device, no USB thread, no cancel left over;
// - the device holds no user slot of the program's, but one whose log-off
//   it refused and has taken nothing for since (a USB device whose OUT pipe
//   stalled through the close);
// - on both processors, the other one, faultless, does its part and
//   succeeds (or is cancelled with the run), and is left as the first;
// - a fresh read right after, the device back and faultless, succeeds and
//   shows the device's own values.
// For a device that is no VRX2 one, the read and a fresh one after it, the
// device healed:
// - it fails with -8 exactly when it told that the device is none, once
//   (USB: naming the device, whose ids tell it at once; LAN: naming it, or
//   "This is not an VRX2 device" once its first data told it); faultless,
//   it fails so; else with a drawn fault's own failure, told;
// - it shows no version and keeps none;
// - the device took nothing but what the open and the close send;
// - nothing is left open (no worker, no report device, no USB or HID
//   thread, the device closed), and the device holds no slot of the
//   program's.
//
// The test command runs the fixed seeds (Seeds), one test case each. More
// seeds by hand: QZ_FAULT_SEEDS=first:count runs the seeds first to
// first + count - 1 instead, inside a network namespace of their own, e.g.
//   QZ_FAULT_SEEDS=1000:200 LD_PRELOAD=libumockdev-preload.so.0
//     build-test/tests/uploader/uploader_fault_schedule_test
// A case's name carries its seed, its trace the drawn case in words. The
// draw is fixed by the seed; the simulators' threads keep their own timing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dev_resources.h"
#include "helpers.h"
#include "hex_bytes.h"
#include "kernel_view.h"
#include "login_token_decoder.h"
#include "raw_socket.h"
#include "road_test_bed.h"
#include "sim_fpga.h"
#include "usb_test_bed.h"
#include "usb_thread.h"
#include "usb_thread_list.h"

namespace road_test {
namespace {

using qz_test::EspReportBuilder;
using qz_test::TSimFpga;

// ---------------------------------------------------------------------------
// The drawn case.

enum class TOp { Read, Config, FirmwareFile, FirmwareBuiltIn, Fpga, Factory };
constexpr int kOps = 6;
const char* OpText(TOp op) {
  switch (op) {
    case TOp::Read:
      return "read";
    case TOp::Config:
      return "configuration write";
    case TOp::FirmwareFile:
      return "firmware update from a file";
    case TOp::FirmwareBuiltIn:
      return "firmware update from the built-in image";
    case TOp::Fpga:
      return "FPGA update";
    case TOp::Factory:
      return "factory switch";
  }
  return "?";
}

enum class TFaultKind {
  Pull,           // the USB device leaves the bus and stays away
  LoseBlock,      // a USB code block is lost on its way
  Refuse,         // the device refuses one command (USB: stalls its transfer)
  Programming,    // the programming answer: silent, fault, cleared only, late
  Restart,        // the restart: never gone, never back, at once, slow back
  NvsAnswer,      // an NVS read answered short, not at all, or late
  HardwareFault,  // the processor falls silent
  StrayAnswer,    // an answer nobody asked for (wrong length, wrong item)
  FpgaAnswer,     // an FPGA action fails, is unanswered, short or slow
  Stall,          // the device takes no OUT bytes for a while
  LanScript,      // one request's answer dropped (FIN or RST), missing or wrong
  LanDelay,       // one request answered late, around its time-out
  DataDrop,       // the data connection ends (FIN, RST, or in silence)
  BlockDrop,      // the block connection or the data connection ends mid-block
  Away,           // the LAN device goes away and stays away
  Reboot,         // the LAN device reboots by itself
};
constexpr int kFaultKinds = 16;

// The waits of an operation that send no command, where a fault can strike
// all the same: the programming wait (after the byte count) and the return
// wait (after the partition switch, the factory partition or a reset).
enum class TWait { None, Programming, Return };

struct TFault {
  TFaultKind Kind;
  int At = 0;          // strikes once the device has taken this many commands
  uint32_t Value = 0;  // what exactly (per kind)
  uint32_t Extra = 0;
  TWait In = TWait::None;  // strikes inside this wait instead
};

// The device of a case: a VRX2 one (its processors ESP-based), or one of the
// family that is none (Coldfire-based): a CDC or a HID device on USB, or a
// Coldfire processor behind the LAN port.
enum class TKind { Vrx2, ColdfireUsb, Hid, ColdfireLan };

struct TCase {
  uint32_t Seed = 0;
  bool Usb = true;
  TOp Op = TOp::Read;
  int Minor = 24;  // the processor's firmware 1.<Minor>
  TUp_FpgaActions Actions = 0;
  std::vector<TFault> Faults;
  int CancelAt = -1;  // -1: no Cancel
  TWait CancelIn = TWait::None;
  bool LongStrings = false;  // configuration: string items at their length limit
  bool FpgaFromFile = false;  // FPGA: the design from a file the user chose
  // Drawn after the rest.
  uint32_t Items = 0;          // configuration: the further items written (kItem...)
  bool StaticIp = false;       // with the IP items: the address mode written static
  bool Profi = false;          // the expert build: the LAN password is read and written
  bool WrongPassword = false;  // LAN: the program logs in with a password not the device's
  bool WorkerRead = false;     // USB read: opened in worker mode, not in tools mode
  bool Again = false;          // the same operation again right after, faultless
  bool Both = false;           // both processors in one start, the other one faultless
  TKind Kind = TKind::Vrx2;    // the device
  int GreetMs = 0;             // Coldfire LAN: its processor greets this late (real time)
  int Round = 0;               // 1: that second operation
  std::string Words() const;
  // The second operation of a case: the same on the same device, faultless.
  TCase Second() const {
    TCase again = *this;
    again.Faults.clear();
    again.CancelAt = -1;
    again.CancelIn = TWait::None;
    again.WrongPassword = false;
    again.Again = false;
    again.Round = 1;
    return again;
  }
  bool Has(TFaultKind kind) const {
    return std::any_of(Faults.begin(), Faults.end(),
                       [kind](const TFault& f) { return f.Kind == kind; });
  }
};

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}
std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}
std::string Be32(uint32_t v) {
  std::string s;
  for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// The values of a case's second operation are not those of its first.
uint32_t RoundSeed(const TCase& c) {
  return c.Seed + 7919 * static_cast<uint32_t>(c.Round);
}

// The further items a configuration write may write.
constexpr uint32_t kItemIp = 1;  // address, mask, gateway and the address mode
constexpr uint32_t kItemPassword = 2;
constexpr uint32_t kItemSerial = 4;
constexpr uint32_t kOwnFeatures = 0x0305;  // the device's own: a dynamic address
constexpr uint32_t kStaticIpBit = 0x40;

std::vector<uint32_t> Seeds();

// The LAN processor's address: one of its own per seed, as the seeds run
// side by side. It goes by the seed's place in the run, as two seeds may
// share any remainder.
std::string LanAddress(uint32_t seed) {
  static const std::vector<uint32_t> seeds = Seeds();
  const size_t place =
      static_cast<size_t>(std::find(seeds.begin(), seeds.end(), seed) - seeds.begin());
  return "127.0.4." + std::to_string(1 + place % 250);
}

// A dotted address as the device stores it: the first octet in the lowest byte.
uint32_t IpValue(const std::string& dotted) {
  uint32_t value = 0;
  std::istringstream in(dotted);
  std::string octet;
  for (int i = 0; i < 4 && std::getline(in, octet, '.'); ++i)
    value |= static_cast<uint32_t>(std::stoul(octet)) << (8 * i);
  return value;
}

// What a configuration write of the case writes: new integers, over LAN a
// new nick name, and the further items drawn. The second operation of a
// case writes other values than the first.
struct TNewValues {
  uint32_t Customer = 0, CanTx = 0, CanRx = 0;
  std::string Nick;
  uint32_t Serial = 0, Password = 0, Features = 0;
  std::string Ip, Mask, Gateway;
};
TNewValues NewValues(const TCase& c) {
  const uint32_t seed = RoundSeed(c);
  std::string nick = "rack-" + std::to_string(seed % 1000);
  // At its limit a string item carries no zero byte.
  if (c.LongStrings) nick.resize(40, static_cast<char>('a' + seed % 26));
  TNewValues v;
  v.Customer = 100 + seed % 900;
  v.CanTx = 0x200 + seed % 0x100;
  v.CanRx = 0x300 + seed % 0x100;
  v.Nick = nick;
  v.Serial = 0x00C10000 + seed % 0x10000;
  v.Password = 0x5EC00000 | (seed % 0x100000);
  v.Features = (kOwnFeatures & ~kStaticIpBit) | (c.StaticIp ? kStaticIpBit : 0);
  // A static address is the device's own: it comes back where it is.
  v.Ip = c.StaticIp && !c.Usb ? LanAddress(c.Seed) : "127.0.9." + std::to_string(1 + seed % 200);
  v.Mask = seed % 2 ? "255.255.255.0" : "255.255.0.0";
  v.Gateway = "127.0.9." + std::to_string(201 + seed % 50);
  return v;
}
// The password item is written only where the program may: over USB, and
// over LAN in the expert build.
bool WritesPassword(const TCase& c) {
  return (c.Items & kItemPassword) && (c.Usb || c.Profi);
}
// The second string item of a configuration write at its limit.
std::string LongReserved(const TCase& c) {
  const uint32_t seed = RoundSeed(c);
  std::string text(40, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + (seed + i) % 26);
  return text;
}

// The image sizes of the firmware files.
constexpr size_t kUsbFileSize = 128 * 23 + 5;
constexpr size_t kLanFileSize = 1440 * 5 + 3;

// The further integer items a configuration write of the case writes, in
// their order: item and value.
std::vector<std::pair<int, uint32_t>> FurtherItems(const TCase& c) {
  if (c.Op != TOp::Config) return {};
  const TNewValues v = NewValues(c);
  std::vector<std::pair<int, uint32_t>> items;
  if (c.Items & kItemSerial) items.push_back({0, v.Serial});
  if (WritesPassword(c)) items.push_back({1, v.Password});
  if (c.Items & kItemIp) {
    items.push_back({2, IpValue(v.Ip)});
    items.push_back({3, IpValue(v.Mask)});
    items.push_back({4, IpValue(v.Gateway)});
    items.push_back({5, v.Features});
  }
  return items;
}

// The commands a refusal may hit, per operation: USB by their beginning
// (the device stalls the transfer), LAN whole (the device answers "no").
std::vector<std::string> RefusableCommands(const TCase& c) {
  const int tools = 0x10, reset_p = 'P', reset_q = 'Q';
  if (c.Usb) {
    switch (c.Op) {
      case TOp::Read:
        return {Bytes({0x85, 'E', 'i'}), Bytes({0x85, 'E', 's'}), Bytes({0x85, 'B'}), Bytes({0x81}),
                Bytes({0xBE})};
      case TOp::Config: {
        std::vector<std::string> commands = {Bytes({0x85, '%', 'i', 8}), Bytes({0x85, '%', 'i', 6}),
                                             Bytes({0x85, '%', 'i', 7}), Bytes({0x85, reset_q}),
                                             Bytes({0x85, reset_p}),     Bytes({0xBE})};
        for (const auto& [item, value] : FurtherItems(c))
          commands.push_back(Bytes({0x85, '%', 'i', item}));
        return commands;
      }
      case TOp::FirmwareFile:
      case TOp::FirmwareBuiltIn:
        return {Bytes({0x85, '&'}),  Bytes({0x85, 0x30}),    Bytes({0x85, 0x32}),
                Bytes({0x85, 0x27}), Bytes({0x85, reset_p}), Bytes({0x85, tools})};
      case TOp::Fpga:
        return {Bytes({0x85, '&'}), Bytes({0x85, 0x27}), Bytes({0x85, 'D'}), Bytes({0x85, reset_q}),
                Bytes({0x85, tools})};
      case TOp::Factory:
        return {Bytes({0x85, 0x31}), Bytes({0x85, tools})};
    }
  }
  const TNewValues v = NewValues(c);
  switch (c.Op) {
    case TOp::Read:
      return {Bytes({0x85, 'E', 'i', 0}), Bytes({0x85, 'E', 'i', 5}), Bytes({0x85, 'E', 'i', 8}),
              Bytes({0x85, 'E', 's', 0}), Bytes({0x85, 'B', 1})};
    case TOp::Config: {
      std::string nick = Bytes({0x85, '%', 's', 0}) + v.Nick;
      nick.resize(4 + 40, '\0');
      std::vector<std::string> commands = {Bytes({0x85, '%', 'i', 8}) + Le32(v.Customer),
                                           Bytes({0x85, '%', 'i', 6}) + Le32(v.CanTx),
                                           Bytes({0x85, '%', 'i', 7}) + Le32(v.CanRx),
                                           nick,
                                           Bytes({0x85, reset_q}),
                                           Bytes({0x85, reset_p}),
                                           Bytes({0x85, tools})};
      for (const auto& [item, value] : FurtherItems(c))
        commands.push_back(Bytes({0x85, '%', 'i', item}) + Le32(value));
      return commands;
    }
    case TOp::FirmwareFile:
    case TOp::FirmwareBuiltIn: {
      const size_t size = c.Op == TOp::FirmwareFile ? kLanFileSize : kDevLanSize;
      return {Bytes({0x85, 0x30}) + Be32(static_cast<uint32_t>(size)), Bytes({0x85, 0x32}),
              Bytes({0x85, reset_p}), Bytes({0x85, tools})};
    }
    case TOp::Fpga:
      return {Bytes({0x85, 'D', 3}), Bytes({0x85, 'D', 5}), Bytes({0x85, 'D', 6}),
              Bytes({0x85, reset_q}), Bytes({0x85, tools})};
    case TOp::Factory:
      return {Bytes({0x85, 0x31}), Bytes({0x85, tools})};
  }
  return {};
}

const char* kLanWords[] = {"CMD", "BLK", "CONNECT", "DISCONN", "TRYBABY", "END"};
const char* kLanReplyTexts[] = {"dropped by FIN", "dropped by RST", "unanswered", "answered no",
                                "answered half"};
TLanDeviceSim::TReply LanReply(uint32_t n) {
  using R = TLanDeviceSim::TReply;
  switch (n) {
    case 0:
      return R::Drop();
    case 1:
      return R::Reset();
    case 2:
      return R::Silence();
    case 3:
      return R::Answer("no");
    default:
      return R::Raw("o");
  }
}
const char* kDropTexts[] = {"by FIN", "by RST", "in silence"};
const TLanDeviceSim::TDrop kDrops[] = {TLanDeviceSim::TDrop::Close, TLanDeviceSim::TDrop::Reset,
                                       TLanDeviceSim::TDrop::Silence};
const char* kProgrammingTexts[] = {"silent", "fault answer", "cleared buffer only", "late"};
const char* kRestartTexts[] = {"never gone", "never back", "gone at once", "back late"};
const char* kNvsTexts[] = {"short", "unanswered", "late"};
const char* kFpgaTexts[] = {"failed", "unanswered", "short", "slow"};
const char* kActionNames[] = {"erase", "program", "verify"};
const int kActionCodes[] = {3, 5, 6};

std::string FaultWords(const TCase& c, const TFault& f) {
  std::ostringstream s;
  switch (f.Kind) {
    case TFaultKind::Pull:
      s << "device pulled for good";
      break;
    case TFaultKind::LoseBlock:
      s << "code block " << f.Value << " lost";
      break;
    case TFaultKind::Refuse:
      s << "command " << ToHex(RefusableCommands(c)[f.Value]) << "... refused";
      break;
    case TFaultKind::Programming:
      s << "programming answer " << kProgrammingTexts[f.Value];
      if (f.Value == 3) s << " by " << f.Extra << " ms";
      break;
    case TFaultKind::Restart:
      s << "restart " << kRestartTexts[f.Value];
      if (f.Value == 3) s << " (" << f.Extra << " ms)";
      break;
    case TFaultKind::NvsAnswer:
      s << "NVS item " << (f.Extra & 0xFF) << (f.Extra & 0x100 ? " (string)" : "") << " answered "
        << kNvsTexts[f.Value];
      break;
    case TFaultKind::HardwareFault:
      s << "hardware fault";
      break;
    case TFaultKind::StrayAnswer:
      s << (f.Value == 0 ? "a stray 4-byte tools answer" : "a stray NVS answer of item ")
        << (f.Value == 0 ? "" : std::to_string(f.Extra));
      break;
    case TFaultKind::FpgaAnswer:
      s << kActionNames[f.Extra] << " " << kFpgaTexts[f.Value];
      break;
    case TFaultKind::Stall:
      s << "OUT pipe stalled for " << f.Value << " ms";
      break;
    case TFaultKind::LanScript:
      s << "the next " << kLanWords[f.Value] << " " << kLanReplyTexts[f.Extra];
      break;
    case TFaultKind::LanDelay:
      s << "the next " << kLanWords[f.Value] << " answered " << f.Extra << " ms late";
      break;
    case TFaultKind::DataDrop:
      s << "data connection dropped " << kDropTexts[f.Value];
      break;
    case TFaultKind::BlockDrop:
      s << (f.Value == 0 ? "block connection" : "data connection") << " dropped after " << f.Extra
        << " image bytes";
      break;
    case TFaultKind::Away:
      s << "device away for good";
      break;
    case TFaultKind::Reboot:
      s << "device reboots";
      break;
  }
  if (f.In == TWait::Programming) {
    s << " in the programming wait";
  } else if (f.In == TWait::Return) {
    s << " in the return wait";
  } else {
    s << " after " << f.At << " commands";
  }
  return s.str();
}

std::string TCase::Words() const {
  std::ostringstream s;
  s << "seed " << Seed << ": " << (Usb ? "USB " : "LAN ") << OpText(Op) << " on firmware 1."
    << Minor;
  if (Op == TOp::Fpga) {
    s << " (";
    bool first = true;
    for (int a = 0; a < 3; ++a) {
      if (!(Actions & (1u << a))) continue;
      s << (first ? "" : ",") << kActionNames[a];
      first = false;
    }
    s << ")";
  }
  if (Faults.empty()) s << ", no fault";
  for (const TFault& f : Faults) s << "; " << FaultWords(*this, f);
  if (CancelIn == TWait::Programming) {
    s << "; Cancel in the programming wait";
  } else if (CancelIn == TWait::Return) {
    s << "; Cancel in the return wait";
  } else if (CancelAt >= 0) {
    s << "; Cancel after " << CancelAt << " commands";
  }
  if (LongStrings) s << "; strings at their length limit";
  if (FpgaFromFile) s << "; design from a file";
  if (Items & kItemIp) s << "; IP items, address mode " << (StaticIp ? "static" : "dynamic");
  if (Items & kItemPassword) s << "; password item" << (Profi ? " (expert build)" : "");
  if (Items & kItemSerial) s << "; serial number";
  if (WrongPassword) s << "; wrong login password";
  if (WorkerRead) s << "; read in worker mode";
  if (Again) s << "; the same again right after";
  if (Both) s << "; both processors at once";
  if (Kind == TKind::ColdfireUsb) s << "; on a Coldfire CDC device, no VRX2 one";
  if (Kind == TKind::Hid) s << "; on a HID device, no VRX2 one";
  if (Kind == TKind::ColdfireLan) s << "; on a Coldfire LAN device, no VRX2 one";
  if (GreetMs > 0) s << ", greeting " << GreetMs << " ms late";
  if (Round == 1) s << " (the second, faultless)";
  return s.str();
}

// The commands an operation's device takes about (so a moment drawn below it
// falls within the operation).
int CommandsOf(TOp op, bool usb) {
  if (!usb) {
    // LAN: requests on the command port.
    switch (op) {
      case TOp::Read:
        return 40;
      case TOp::Config:
        return 12;
      case TOp::FirmwareFile:
      case TOp::FirmwareBuiltIn:
        return 10;
      case TOp::Fpga:
        return 12;
      case TOp::Factory:
        return 6;
    }
  }
  switch (op) {
    case TOp::Read:
      return 40;
    case TOp::Config:
      return 12;
    case TOp::FirmwareFile:
    case TOp::FirmwareBuiltIn:
      return 36;
    case TOp::Fpga:
      return 24;
    case TOp::Factory:
      return 8;
  }
  return 10;
}

// The commands (USB: 85 10, 85 11, 85 60 in tools mode) or requests (LAN:
// CONNECT, DISCONN) of an open and a close of a device that is no VRX2 one.
uint32_t ForeignSpan(bool usb) {
  return usb ? 3 : 2;
}

class TDraw {
 public:
  explicit TDraw(uint32_t seed) : rng_(seed) {}
  // 0 .. n-1; mt19937's output is fixed by the standard, so is this.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

 private:
  std::mt19937 rng_;
};

TCase DrawCase(uint32_t seed) {
  TDraw d(seed);
  TCase c;
  c.Seed = seed;
  c.Usb = d.OneIn(2);
  c.Op = static_cast<TOp>(d.Below(kOps));
  static const int minors[] = {13, 20, 24};
  c.Minor = minors[d.Below(3)];
  if (c.Op == TOp::Fpga) {
    while (c.Actions == 0) c.Actions = static_cast<TUp_FpgaActions>(d.Below(8));
  }
  const int span = CommandsOf(c.Op, c.Usb);
  const bool firmware = c.Op == TOp::FirmwareFile || c.Op == TOp::FirmwareBuiltIn;
  const bool transfer = firmware || c.Op == TOp::Fpga;
  const bool restarts = c.Op != TOp::Read;
  const int faults = static_cast<int>(d.Below(4));
  for (int i = 0; i < faults; ++i) {
    TFault f;
    f.At = static_cast<int>(d.Below(static_cast<uint32_t>(span)));
    // Draw a kind that fits the operation.
    for (;;) {
      f.Kind = static_cast<TFaultKind>(d.Below(kFaultKinds));
      const bool usb_only = f.Kind == TFaultKind::Pull || f.Kind == TFaultKind::LoseBlock ||
                            f.Kind == TFaultKind::Stall;
      const bool lan_only = f.Kind >= TFaultKind::LanScript;
      if ((c.Usb && lan_only) || (!c.Usb && usb_only)) continue;
      if (f.Kind == TFaultKind::BlockDrop && !transfer) continue;
      if (f.Kind == TFaultKind::LoseBlock && !transfer) continue;
      if (f.Kind == TFaultKind::Programming && !firmware) continue;
      if (f.Kind == TFaultKind::Restart && !restarts) continue;
      if (f.Kind == TFaultKind::NvsAnswer && c.Op != TOp::Read) continue;
      if (f.Kind == TFaultKind::FpgaAnswer && c.Op != TOp::Fpga) continue;
      // An NVS write has no answer of the processor's: one that drops it in
      // silence cannot be told from one that took it.
      if (f.Kind == TFaultKind::HardwareFault && c.Op == TOp::Config) continue;
      break;
    }
    switch (f.Kind) {
      case TFaultKind::LoseBlock:
        f.Value = d.Below(c.Op == TOp::Fpga ? 10 : 23);
        break;
      case TFaultKind::Refuse:
        f.Value = d.Below(static_cast<uint32_t>(RefusableCommands(c).size()));
        break;
      case TFaultKind::LanScript:
        f.Value = d.Below(6);
        f.Extra = d.Below(5);
        break;
      case TFaultKind::LanDelay: {
        f.Value = d.Below(6);
        static const uint32_t delays[] = {1000, 2500, 3500};
        f.Extra = delays[d.Below(3)];
        break;
      }
      case TFaultKind::DataDrop:
        f.Value = d.Below(3);
        break;
      case TFaultKind::BlockDrop:
        f.Value = d.Below(2);
        f.Extra = 1 + d.Below(1440 * 5);
        break;
      case TFaultKind::Programming:
        f.Value = d.Below(4);
        // Around the programming wait's 60 passes of a second.
        f.Extra = 55000 + d.Below(10) * 1000;
        break;
      case TFaultKind::Restart:
        f.Value = d.Below(4);
        f.Extra = 500 + d.Below(4) * 1000;
        break;
      case TFaultKind::NvsAnswer:
        f.Value = d.Below(3);
        f.Extra = d.OneIn(4) ? 0x100 | d.Below(2) : d.Below(16);
        break;
      case TFaultKind::StrayAnswer:
        f.Value = d.Below(2);
        f.Extra = d.Below(16);
        break;
      case TFaultKind::FpgaAnswer: {
        f.Value = d.Below(4);
        int chosen[3];
        int n = 0;
        for (int a = 0; a < 3; ++a)
          if (c.Actions & (1u << a)) chosen[n++] = a;
        f.Extra = static_cast<uint32_t>(chosen[d.Below(static_cast<uint32_t>(n))]);
        break;
      }
      case TFaultKind::Stall: {
        static const uint32_t stalls[] = {200, 1500, 4000};
        f.Value = stalls[d.Below(3)];
        break;
      }
      default:
        break;
    }
    c.Faults.push_back(f);
  }
  if (c.Op != TOp::Read && d.OneIn(3))
    c.CancelAt = static_cast<int>(d.Below(static_cast<uint32_t>(span)));
  // Drawn after the rest, so that what a seed drew before stays.
  if (c.Op == TOp::Read && d.OneIn(4))
    c.CancelAt = static_cast<int>(d.Below(static_cast<uint32_t>(span)));
  // To firmware before 1.09 a stray tools string is an answer like any
  // other: no read can tell it from its own.
  if (d.OneIn(8) && !c.Has(TFaultKind::StrayAnswer)) c.Minor = 8;
  // Strikes inside a wait that sends no command.
  for (TFault& f : c.Faults) {
    const bool can = f.Kind == TFaultKind::Pull || f.Kind == TFaultKind::HardwareFault ||
                     f.Kind == TFaultKind::Away || f.Kind == TFaultKind::DataDrop ||
                     f.Kind == TFaultKind::Reboot;
    if (!can || !restarts || !d.OneIn(3)) continue;
    f.In = firmware && d.OneIn(2) ? TWait::Programming : TWait::Return;
  }
  if (c.CancelAt >= 0 && restarts && d.OneIn(3))
    c.CancelIn = firmware && d.OneIn(2) ? TWait::Programming : TWait::Return;
  if (c.Op == TOp::Config && d.OneIn(3)) c.LongStrings = true;
  if (c.Op == TOp::Fpga && d.OneIn(3)) c.FpgaFromFile = true;
  // Further configuration items, and sometimes a refusal of one of them.
  if (c.Op == TOp::Config) {
    const size_t before = RefusableCommands(c).size();
    if (d.OneIn(3)) c.Items |= kItemIp;
    if (d.OneIn(3)) c.Items |= kItemPassword;
    if (d.OneIn(3)) c.Items |= kItemSerial;
    if (c.Items & kItemIp) c.StaticIp = d.OneIn(2);
    if (!c.Usb && (c.Items & kItemPassword)) c.Profi = d.OneIn(2);
    const size_t further = RefusableCommands(c).size() - before;
    if (further > 0 && d.OneIn(4)) {
      TFault f{TFaultKind::Refuse};
      f.Value = static_cast<uint32_t>(before + d.Below(static_cast<uint32_t>(further)));
      c.Faults.push_back(f);
    }
  }
  // The program logs in once it knows the firmware: not on the first read.
  if (!c.Usb && c.Op != TOp::Read && d.OneIn(10)) c.WrongPassword = true;
  if (c.Usb && c.Op == TOp::Read && d.OneIn(2)) c.WorkerRead = true;
  if (c.Op != TOp::Read && (!c.Faults.empty() || c.CancelAt >= 0) && d.OneIn(3)) c.Again = true;
  // Both processors in one start: the built-in image, the factory partition.
  if ((c.Op == TOp::FirmwareBuiltIn || c.Op == TOp::Factory) && d.OneIn(4)) c.Both = true;
  // A device of the family that is no VRX2 one. Every operation begins with
  // the window's read, which ends at its version: only the faults that can
  // strike the open, the version read and the close stay, at a moment
  // among their few commands; the rest (and a second operation, the other
  // processor, a login) has nothing to strike.
  if (d.OneIn(8)) {
    c.Kind = !c.Usb ? TKind::ColdfireLan : d.OneIn(2) ? TKind::ColdfireUsb : TKind::Hid;
    std::vector<TFault> kept;
    for (TFault f : c.Faults) {
      bool fits = false;
      switch (f.Kind) {
        case TFaultKind::Pull:
        case TFaultKind::DataDrop:
        case TFaultKind::Away:
        case TFaultKind::Reboot:
          fits = true;
          break;
        case TFaultKind::Stall:  // a HID device takes its commands by control transfers
          fits = c.Kind == TKind::ColdfireUsb;
          break;
        case TFaultKind::LanScript:
        case TFaultKind::LanDelay:  // the connection requests, not a command's or a block's
          fits = f.Value >= 2 && f.Value <= 4;
          break;
        default:
          break;
      }
      if (!fits) continue;
      f.At = static_cast<int>(d.Below(ForeignSpan(c.Usb)));
      f.In = TWait::None;
      kept.push_back(f);
    }
    c.Faults = kept;
    // A processor that greets late is not known yet when the version read
    // begins: its first data tell what it is.
    if (c.Kind == TKind::ColdfireLan && d.OneIn(2)) c.GreetMs = 50;
    if (c.CancelAt >= 0) c.CancelAt = static_cast<int>(d.Below(ForeignSpan(c.Usb)));
    c.CancelIn = TWait::None;
    c.WrongPassword = false;
    c.Again = false;
    c.Both = false;
  }
  return c;
}

// The fixed seeds of the test command: a run of seeds, and a few more whose
// device answers an FPGA action with a failure or short, heard, or that
// write every further configuration item over USB (200), the password in
// the expert build and the IP items over LAN (268, 425, static), or log in
// with a wrong password (596), or that meet a Coldfire CDC device on USB
// (201; read in worker mode, 2324, and pulled, 1112) or a Coldfire LAN
// device that greets late (90; a Cancel in the version read, 194). The run
// (with HID devices and Coldfire LAN devices among its seeds) is as long as
// the test command's time allows.
constexpr uint32_t kFixedFirst = 1;
constexpr uint32_t kFixedCount = 66;
constexpr uint32_t kFixedMore[] = {193, 5123, 3660, 4267, 200, 268, 425,
                                   596, 201,  2324, 1112, 90,  194};

std::vector<uint32_t> Seeds() {
  uint32_t first = kFixedFirst, count = kFixedCount;
  std::vector<uint32_t> seeds;
  if (const char* env = std::getenv("QZ_FAULT_SEEDS")) {
    const std::string text(env);
    const size_t colon = text.find(':');
    first = static_cast<uint32_t>(std::stoul(text.substr(0, colon)));
    count =
        colon == std::string::npos ? 1 : static_cast<uint32_t>(std::stoul(text.substr(colon + 1)));
  } else {
    seeds.assign(std::begin(kFixedMore), std::end(kFixedMore));
  }
  for (uint32_t i = 0; i < count; ++i) seeds.push_back(first + i);
  return seeds;
}

// ---------------------------------------------------------------------------
// The bed.

const std::string kByteCountCmd("\x85\x30", 2);
const std::string kSwitchCmd("\x85\x32", 2);
const std::string kFactoryCmd("\x85\x31", 2);
const std::string kResetPCmd("\x85\x50", 2);
const std::string kResetQCmd("\x85\x51", 2);

// How the agent moves the test clock through a wait on a silent device: only
// while the program waits for a device that says nothing. The device's
// timeline and the code's own pauses on the clock have stood still for
// kIdleMs, and nothing has been on its way meanwhile: no simulator at work,
// no answer the device gave lying untaken on the wire, no thread that ran or
// waited to run for most of the time between two looks, no time the agent
// itself was held; and at the push no other thread of the process, nor of a
// process it started, is runnable. A loaded machine that holds back the
// thread which is to take an answer leaves that thread runnable or the
// answer on the wire, however long it holds it, so no stretch of real time
// is taken for a silence. kIdleMs is far longer than the code's short pauses
// of real time (under 50 ms), so an answer already taken into the code's own
// buffer is looked at before a push; it is not shorter, as every wait of
// real time on a silent device (a socket's) costs the clock kPushMs for each
// kPushEveryMs of it past kIdleMs, and the run's bound must stay tight
// enough to catch a hang.
constexpr uint64_t kIdleMs = 2000;
constexpr uint64_t kPushMs = 1000;
constexpr uint64_t kPushEveryMs = 50;
constexpr uint64_t kAskEveryMs = 10;
constexpr uint64_t kAgentGapMs = 50;  // far more than a pass of the agent's own takes

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Image(size_t size, uint32_t seed) {
  std::string image(size, '\0');
  for (size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 29 + seed + i / 113) & 0xFF);
  return image;
}

// The device's own values, as a read must show them.
struct TOwnValues {
  uint32_t Serial = 0x1A2B;
  uint32_t Features = kOwnFeatures;
  uint32_t CanTx = 0x123;
  uint32_t CanRx = 0x321;
  uint32_t Customer = 42;
  std::string Nick = "Lab Rack";
};

class FaultScheduleTest : public RoadFileTest, public ::testing::WithParamInterface<uint32_t> {
 public:
  void TearDown() override {
    StopAgent();
    WaitForWorkers();
    if (fpga_) fpga_->Stop();
    RoadFileTest::TearDown();
    // After the uploader, which may still hold what it was given of them.
    foreign_lists_.clear();
  }

  // The moments of the device's timeline: the commands it has taken (USB),
  // the requests it got (LAN).
  size_t Taken() const {
    if (c_kind_ != TKind::Vrx2 && usb_faulted_) return ForeignCommands().size();
    if (!usb_faulted_) return lan_sim_ ? lan_sim_->Requests().size() : 0;
    return usb_processor_ ? usb_processor_->Commands().size() : 0;
  }

  // The faults and the Cancel strike on a thread of their own, each once
  // the device's timeline has reached its moment.
  // What strikes at a moment of the device's timeline (At), or once its
  // own condition (When) holds.
  struct TAction {
    size_t At = 0;
    std::function<void()> Do = nullptr;
    std::function<bool()> When = nullptr;
  };
  void StartAgent(std::vector<TAction> actions) {
    stop_agent_ = false;
    agent_ = std::thread([this, actions = std::move(actions)]() mutable {
      using Clock = std::chrono::steady_clock;
      const pid_t self = static_cast<pid_t>(::gettid());
      std::vector<bool> done(actions.size(), false);
      size_t seen = Taken();
      uint64_t pushes = 0;
      uint64_t paused = clock_.Skipped();  // the code's own pauses so far
      auto moved = Clock::now();
      auto pushed = moved;
      auto asked = moved;
      auto looked = moved;
      std::map<pid_t, uint64_t> was_held;  // each thread's time held, at the last look
      while (!stop_agent_) {
        // A wait on a device that says nothing passes on the test clock
        // (see kIdleMs): the clock moves on kPushMs at most every
        // kPushEveryMs, so a wait of real time (a socket's) passes too, and
        // what it costs the clock is known.
        const auto now = Clock::now();
        const size_t taken = Taken();
        const uint64_t own = clock_.Skipped() - pushes * kPushMs;
        // A time the agent itself was held back is no stillness: it saw
        // nothing of it.
        const bool unseen = now - looked > std::chrono::milliseconds(kAgentGapMs);
        looked = now;
        if (taken != seen || own != paused || unseen || qz_test::TSimWork::Pending() ||
            qz_test::TSimWork::Untaken()) {
          seen = taken;
          paused = own;
          moved = now;
        }
        // The threads are looked at every kAskEveryMs. One that has run or
        // waited runnable for most of the time since the last look is at
        // work or held back by load: the process is not still, and a
        // stall's end begins a new stillness (a thread that polls runs
        // short passes). The clock moves on only at a look that sees none
        // runnable now.
        if (now - asked >= std::chrono::milliseconds(kAskEveryMs)) {
          const uint64_t since_ns = static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(now - asked).count());
          asked = now;
          std::map<pid_t, uint64_t> held;
          bool busy = false;
          for (const qz_test::TThreadState& t : qz_test::ThreadStates(self)) {
            busy = busy || t.Busy;
            held[t.Tid] = t.HeldNs;
            const auto before = was_held.find(t.Tid);
            if (before != was_held.end() && t.HeldNs - before->second > since_ns / 2) moved = now;
          }
          was_held = std::move(held);
          if (!busy && now - moved > std::chrono::milliseconds(kIdleMs) &&
              now - pushed > std::chrono::milliseconds(kPushEveryMs)) {
            clock_.Skip(kPushMs);
            ++pushes;
            pushed = now;
          }
        }
        agent_pushes_ = pushes;
        for (size_t i = 0; i < actions.size(); ++i) {
          if (done[i]) continue;
          if (actions[i].When ? !actions[i].When() : actions[i].At > taken) continue;
          done[i] = true;
          actions[i].Do();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void StopAgent() {
    stop_agent_ = true;
    if (agent_.joinable()) agent_.join();
  }
  // The device has begun the wait: it took the command the wait follows.
  std::function<bool()> InWait(TWait wait) {
    if (wait == TWait::Programming) return [this] { return Road().SawCommand(kByteCountCmd); };
    return [this] {
      for (const std::string& cmd : {kSwitchCmd, kFactoryCmd, kResetPCmd, kResetQCmd})
        if (Road().SawCommand(cmd)) return true;
      return false;
    };
  }

  void SetOwnValues(qz_test::TSimVrx2Processor& p) {
    p.SetInteger(0, own_.Serial);
    p.SetInteger(5, own_.Features);
    p.SetInteger(6, own_.CanTx);
    p.SetInteger(7, own_.CanRx);
    p.SetInteger(8, own_.Customer);
    p.SetString(0, own_.Nick);
  }

  // The window's read of the device: open, version, configuration, close.
  // USB opens in tools mode, as the FPGA codes' read does: a normal open's
  // USB thread first looks for users left over in real time, which the road
  // clock's fifty-fold shorter waits of the reader would not see the end of.
  TUp_Result ReadDevice(TUp_ProcessorType upp) { return ReadDevice(upp, upp == upp_USB); }
  TUp_Result ReadDevice(TUp_ProcessorType upp, bool tools) {
    // In worker mode the USB thread logs its user in on real time, while
    // the version wait pauses on the road clock: the clock stands still
    // until the device has answered the login and a moment more for the
    // program to take the answer (a second at most, for a device that
    // never answers it).
    if (upp == upp_USB && !tools && usb_road_) {
      using Clock = std::chrono::steady_clock;
      const auto until = Clock::now() + std::chrono::seconds(1);
      // Asked on any thread that moves the clock: the moment of the seat
      // is kept once, by whichever sees it first.
      auto seated = std::make_shared<std::atomic<int64_t>>(0);
      clock_.Hold.Set([this, until, seated] {
        const auto now = Clock::now();
        const int64_t ticks = now.time_since_epoch().count();
        int64_t none = 0;
        if (seated->load() == 0 && !usb_road_->UsbSeatedUsers().empty())
          seated->compare_exchange_strong(none, ticks);
        const int64_t at = seated->load();
        const bool taking = at == 0 || now < Clock::time_point(Clock::duration(at)) +
                                                 std::chrono::milliseconds(200);
        return taking && now < until;
      });
    }
    TUp_Result r = up_->OpenDevice(upp, tools, true);
    if (r == up_NoError) r = up_->GetDeviceFirmwareVersion(upp);
    clock_.Hold.Clear();
    if (r == up_NoError) r = up_->GetDeviceFlash(upp);
    up_->CloseDevice(upp, false);
    return r;
  }
  // What the read showed is what the device answered: its own values, and
  // for a string answered short (self-consistent at its length) that answer,
  // unless the read asked again.
  void ExpectOwnValues(TUp_ProcessorType upp, const qz_test::TSimVrx2Processor& p,
                       const TCase& c) {
    std::string nick = p.Text(0);
    for (const TFault& f : c.Faults) {
      const std::string ask = Bytes({0x85, 'E', 's', 0});
      if (f.Kind == TFaultKind::NvsAnswer && f.Value == 0 && f.Extra == 0x100 &&
          p.CountCommands(ask) == 1)
        nick = p.StringBytes(0).value_or("").substr(0, 7);
    }
    ExpectOwnValues(upp, p, nick);
  }
  void ExpectOwnValues(TUp_ProcessorType upp, const qz_test::TSimVrx2Processor& p) {
    ExpectOwnValues(upp, p, p.Text(0));
  }
  void ExpectOwnValues(TUp_ProcessorType upp, const qz_test::TSimVrx2Processor& p,
                       const std::string& nick) {
    const TQZ_FlashVariables f = up_->GetFlashVariables(upp);
    EXPECT_TRUE(f.Valid);
    EXPECT_EQ(static_cast<uint32_t>(f.SerialNumber), p.Integer(0).value_or(~0u));
    EXPECT_EQ(f.HardFeature32, p.Integer(5).value_or(~0u));
    EXPECT_EQ(f.CANTxID, p.Integer(6).value_or(~0u));
    EXPECT_EQ(f.CANRxID, p.Integer(7).value_or(~0u));
    EXPECT_EQ(static_cast<uint32_t>(f.Customer), p.Integer(8).value_or(~0u));
    EXPECT_EQ(f.NickName, nick);
    const TUp_VersionInfo v = up_->GetVersionInfo(upp);
    EXPECT_EQ(v.Major, p.Version().Major);
    EXPECT_EQ(v.Minor, p.Version().Minor);
  }
  // The image of the run's last LAN block transfer, as the device took it.
  std::string LanBlock() const {
    std::string block;
    const auto requests = lan_sim_->Requests();
    for (size_t i = lan_requests_from_; i < requests.size(); ++i)
      if (requests[i].Word == "BLK" || requests[i].Word == "BLO") block = requests[i].BlockData;
    return block;
  }
  // The processor the faults strike, and the other one of a case on both.
  TSimFirmwareRoad& Road() { return usb_faulted_ ? *usb_road_ : *lan_road_; }
  qz_test::TSimVrx2Processor& Processor() {
    return usb_faulted_ ? *usb_processor_ : *lan_processor_;
  }
  TSimFirmwareRoad& OtherRoad() { return usb_faulted_ ? *lan_road_ : *usb_road_; }
  qz_test::TSimVrx2Processor& OtherProcessor() {
    return usb_faulted_ ? *lan_processor_ : *usb_processor_;
  }

  // The device back on its wire and faultless, for the fresh read.
  void Heal(const TCase& c) {
    Processor().ClearFaults();
    Road().SetProgramming(TSimFirmwareRoad::TProgramming::Ready);
    Road().SetAnswerDelay(0);
    Road().SetRestart(TSimFirmwareRoad::TRestart::Back);
    fpga_->ClearScripts();
    HealSide(c, c.Usb);
    if (c.Both) HealSide(c, !c.Usb);
    up_->ClearCancel();
  }
  void HealSide(const TCase& c, bool usb) {
    if (usb) {
      usb_road_->SetRestartTiming(TSimFirmwareRoad::kDefaultLeaveMs,
                                  TSimFirmwareRoad::kDefaultBackMs);
      usb_road_->AcceptUsbCommands();
      usb_road_->UsbDevice()->LimitOut(-1);
      usb_road_->PlugInAgain();
      // The device's restart may still be on its way.
      EXPECT_TRUE(WaitUntil(
          [&] {
            up_->SetUsbDevice(nullptr);
            return up_->EnumUsbDevices(false) == 1;
          },
          std::chrono::seconds(20)));
      up_->SetUsbDevice(up_->GetUsbDevice(0));
    } else {
      lan_sim_->ClearScripts();
      lan_road_->SetDowntimePings(TSimFirmwareRoad::kDefaultDowntimePings);
      lan_sim_->SetAway(false);
      net_.Answer(lan_ip_);
      // The user gives the device's own password.
      if (const auto password = lan_processor_->Integer(1))
        up_->SetPassword(qz_test::LoginTokenFor(*password, c.Seed));
    }
  }

  void RunAndJudge(const TCase& c);

  // What a fault that strikes at a moment does then, for the kinds that
  // strike the device's wire (set by its moment, not ahead of the run).
  std::function<void()> Strike(const TFault& f) {
    switch (f.Kind) {
      case TFaultKind::Pull:
        return [this] { qz_test::TUsbTestBed::Instance().Remove(UsbSim()); };
      case TFaultKind::Stall: {
        // On the test clock, the one the program's waits run on.
        const uint64_t ms = f.Value;
        return [this, ms] { UsbSim()->StallOut([this] { return clock_.Ticks(); }, ms); };
      }
      case TFaultKind::LanScript: {
        const std::string word = kLanWords[f.Value];
        const TLanDeviceSim::TReply reply = LanReply(f.Extra);
        return [this, word, reply] { lan_sim_->Script(word, {reply}); };
      }
      case TFaultKind::LanDelay: {
        const std::string word = kLanWords[f.Value];
        const int ms = static_cast<int>(f.Extra);
        return [this, word, ms] { lan_sim_->DelayReply(word, ms); };
      }
      case TFaultKind::DataDrop: {
        const TLanDeviceSim::TDrop how = kDrops[f.Value];
        return [this, how] { lan_sim_->CloseData(how); };
      }
      case TFaultKind::Away:
        return [this] {
          net_.Silence(lan_ip_);
          lan_sim_->SetAway(true);
        };
      case TFaultKind::Reboot:
        return [this] { lan_sim_->Reboot(); };
      default:
        ADD_FAILURE() << "no strike for " << FaultWords(TCase(), f);
        return [] {};
    }
  }
  // The simulated USB device of the case, as it is on the bus now.
  std::shared_ptr<qz_test::TSimUsbDevice> UsbSim() const {
    return usb_road_ ? usb_road_->UsbDevice() : foreign_usb_;
  }

  // A device of the family that is no VRX2 one (see RunForeign).
  void RunForeign(const TCase& c);
  void AddForeignUsb(const TCase& c);
  // The USB device on the bus (again, after a pull), enumerated and selected.
  void PlugForeignUsb();
  void JudgeForeignRead(const TCase& c, TUp_Result result, size_t messages_from,
                        size_t commands_from);
  // The commands the device took: USB, as written; LAN, each request's word,
  // a command's bytes after "CMD", what no word begins after "?".
  std::vector<std::string> ForeignCommands() const;

  // The device holds no slot of the program's. A restart the device began
  // plays out first: its users leave with it. A USB device that refused a
  // user's log-off (its OUT pipe stalled through every attempt) keeps that
  // seat, as a LAN device keeps one whose log-off it never answered; only
  // such a seat, and only while the device has taken nothing for it since.
  void ExpectNoSlot(bool usb) {
    if (usb) {
      EXPECT_TRUE(usb_road_->WaitRestarted(usb_road_->Restarts()));
      const std::vector<int> refused = usb_road_->UsbSeatsLeftByRefusedLogOff();
      EXPECT_EQ(usb_road_->UsbSeatedUsers(), refused) << "a user is left logged on";
      for (const int seat : refused) std::cerr << "KEPT seat " << seat << ": its log-off refused\n";
      return;
    }
    // The device took each restart command before its answer went out; the
    // restart itself may begin a moment later.
    const int begun = lan_road_->Restarts();
    EXPECT_TRUE(WaitUntil([&] { return lan_sim_->Restarts() >= begun; }, std::chrono::seconds(10)));
    EXPECT_TRUE(lan_sim_->WaitRestarted(lan_sim_->Restarts()));
    int taken = 0;
    for (const auto& slot : lan_sim_->Slots()) taken += slot.Taken ? 1 : 0;
    EXPECT_EQ(taken, 0) << "a user is left logged on";
  }

  std::shared_ptr<TSimFpga> fpga_;
  // The device that is no VRX2 one, on USB: the lists its objects come from
  // (the uploader's own lists only ESP devices), each kept as long as the
  // uploader, and its model.
  TKind c_kind_ = TKind::Vrx2;
  qz_test::TSimUsbSpec foreign_spec_;
  std::shared_ptr<qz_test::TSimUsbDevice> foreign_usb_;
  std::shared_ptr<qz_test::TSimColdfireCdcModel> coldfire_model_;
  std::shared_ptr<qz_test::TSimHidModel> hid_model_;
  std::vector<std::unique_ptr<TQZ_LocalDeviceList>> foreign_lists_;
  size_t fpga_answered_from_ = 0;  // the run's FPGA answers begin here
  size_t lan_requests_from_ = 0;   // the run's LAN requests begin here
  bool usb_faulted_ = true;        // the faults strike the USB processor
  std::shared_ptr<qz_test::TSimVrx2Processor> partner_ =
      std::make_shared<qz_test::TSimVrx2Processor>();
  TOwnValues own_;
  std::thread agent_;
  std::atomic<bool> stop_agent_{false};
  std::atomic<uint64_t> agent_pushes_{0};  // the agent's pushes of the clock so far
};

// What a wait of real time costs the test clock at most: the agent's pushes
// once all has stood still for kIdleMs (fewer where a look found a thread
// at work), and one push more for where it ends.
constexpr uint64_t Pushed(uint64_t real_ms) {
  return (real_ms > kIdleMs ? (real_ms - kIdleMs) / kPushEveryMs * kPushMs : 0) + kPushMs;
}

// The bound of a run, on what the test clock skipped (the code's long pauses
// and the agent's pushes; real time is not counted, so a loaded machine
// does not cross it): each drawn fault adds the time-outs of the steps it
// can stretch, a failed step the reset after it; a faultless run adds none.
// The margin is what the prompt steps of a run pause for (answered pings,
// version reads, the pause after a failed USB wait).
uint64_t BoundMs(const TCase& c, const TQZ_Uploader::TUp_ReturnLimits& limits) {
  using U = TQZ_Uploader;
  // One step that waits its time-out out: LAN, the bed's socket waits of
  // 3 s; USB, a transfer's time-out, the login wait and the reconnect.
  const uint64_t step =
      c.Usb ? Pushed(1000) + 5000 + TQZ_UsbDevice::kReconnectTimeoutMs + 2 * kPushMs : Pushed(3000);
  const uint64_t nvs = U::kNvsAnswerTimeoutMs + kPushMs;
  // Each pass of the programming wait: its pause and its read (the device's
  // read time-out, pushed through).
  const uint64_t programming =
      static_cast<uint64_t>(limits.ProgramPasses) * (U::kProgramPassMs + kPushMs);
  const uint64_t action = U::kFpgaActionTimeoutMs + kPushMs;
  const uint64_t usb_wait =
      static_cast<uint64_t>(limits.UsbWaitSteps) * U::kWaitEventPassMs + limits.UsbFailPauseMs;
  const uint64_t lan_wait =
      static_cast<uint64_t>(limits.PingsUntilGone) *
          (U::kReturnPingTimeoutMs + limits.AnsweredPingPauseMs) +
      static_cast<uint64_t>(limits.PingsUntilBack) * U::kReturnPingTimeoutMs;
  const uint64_t return_wait = c.Usb ? usb_wait : lan_wait;
  const bool firmware = c.Op == TOp::FirmwareFile || c.Op == TOp::FirmwareBuiltIn;
  uint64_t bound = 20000;
  for (const TFault& f : c.Faults) {
    switch (f.Kind) {
      case TFaultKind::Pull:
        bound += usb_wait + step;
        break;
      case TFaultKind::LoseBlock:
        bound += programming + step;
        break;
      case TFaultKind::DataDrop:
        // A connection ended in silence is not known to be gone: the wait
        // for the device's answer on it meets its time-out.
        if (f.Value == 2) bound += firmware ? programming : c.Op == TOp::Fpga ? action : 0;
        bound += step + nvs;
        break;
      case TFaultKind::Refuse:
      case TFaultKind::StrayAnswer:
      case TFaultKind::BlockDrop:
        bound += step + nvs;
        break;
      case TFaultKind::Programming:
        bound += programming + step;
        break;
      case TFaultKind::Restart:
        bound += 2 * return_wait + step;
        break;
      case TFaultKind::NvsAnswer:
        bound += 2 * nvs + step;
        break;
      case TFaultKind::HardwareFault:
        // Silent for every read after it: each one waits its time-out.
        bound += 20 * nvs + 2 * step + (firmware ? programming : 0) +
                 (c.Op == TOp::Fpga ? action : 0);
        break;
      case TFaultKind::FpgaAnswer:
        bound += action + step;
        break;
      case TFaultKind::Stall:
        bound += f.Value + step;
        break;
      case TFaultKind::LanScript:
      case TFaultKind::LanDelay:
        bound += 2 * step;
        break;
      case TFaultKind::Away:
        // Each request of the run's open, its close, the reset's open and
        // the close after meets its connect time-out.
        bound += return_wait + 5 * step;
        break;
      case TFaultKind::Reboot:
        bound += return_wait + 2 * step;
        break;
    }
  }
  if (c.CancelAt >= 0) bound += (c.Usb ? limits.UsbFailPauseMs : 0) + step;
  // The other processor's faultless part pauses on the same clock, with its
  // pause after a cancelled USB wait.
  if (c.Both) bound += 20000 + (c.CancelAt >= 0 ? limits.UsbFailPauseMs : 0);
  return bound;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool IsFailureKind(TUp_MessageKind kind) {
  return kind == mk_Error || kind == mk_Warning || kind == mk_ErrorLog;
}

// The text of an FPGA action's status, as the device's status table names it.
std::string StatusText(uint8_t status) {
  static const std::map<int, std::string> kTexts = {
      {0, "Success"},        {6, "ID Code error"},        {8, "Erase error"},
      {11, "Verify error"},  {100, "CRC mismatch"},       {151, "Action not supported"},
      {152, "Code not enabled"}, {180, "DAT access failure"}};
  const auto it = kTexts.find(status);
  if (it != kTexts.end()) return it->second;
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02X", status);
  return "unknown: " + std::to_string(status) + "=0x" + hex;
}

TEST_P(FaultScheduleTest, TheRoadHoldsItsRules) {
  const TCase c = DrawCase(GetParam());
  SCOPED_TRACE(c.Words());
  std::cerr << "CASE " << c.Words() << "\n";
  const TUp_ProcessorType upp = c.Usb ? upp_USB : upp_LAN;
  if (c.Kind != TKind::Vrx2) {
    ASSERT_NO_FATAL_FAILURE(RunForeign(c));
    if (HasFailure()) std::cerr << "FAILED CASE " << c.Words() << "\n";
    return;
  }

  // The device: the processor with its own values and a partner, an FPGA;
  // both processors simulated for a case on both, each the other's partner.
  usb_faulted_ = c.Usb;
  if (c.Usb || c.Both) {
    ASSERT_NO_FATAL_FAILURE(AddUsb(1, c.Usb ? c.Minor : 24));
  } else {
    SetVersion(upp_USB, 1, 32, "Y6");  // the partner runs the built-in USB half
  }
  if (!c.Usb || c.Both) {
    // An address of its own per seed: the seeds run side by side.
    ASSERT_NO_FATAL_FAILURE(AddLanAt(LanAddress(c.Seed), 1, c.Usb ? 24 : c.Minor));
  } else {
    SetVersion(upp_LAN, 2, 7, "W6");  // the partner runs the built-in LAN half
  }
  qz_test::TSimVrx2Processor& processor = Processor();
  up_->SetProfi(c.Profi);
  // Over USB the device's serial-number string tells its stored serial
  // number and nick name, as it comes back from a restart.
  if (usb_road_) usb_road_->SetUsbSerialFromNvs(true);
  SetOwnValues(processor);
  qz_test::TSimVrx2Processor* partner = partner_.get();
  if (c.Both) partner = &OtherProcessor();
  SetOwnValues(*partner);
  // Firmware before 1.09 answers the hardware-feature read as a tools string.
  processor.SetToolsHardFeatureAnswer(c.Minor < 9);
  processor.SetPartner(partner);
  if (c.Both) partner->SetPartner(&processor);
  fpga_ = std::make_shared<TSimFpga>(c.Usb ? usb_processor_ : lan_processor_);
  fpga_->SetCodes(0x3F8141CF, 0x23050131);
  qz_test::AttachFpgaToRoad(Road(), fpga_);
  // The design the device took, for its FPGA's program and verify.
  std::string design;
  if (c.Op == TOp::Fpga) design = FileBytes(QZ_TEST_FPGA_FILE);
  fpga_->SetDesignCheck([this, design, usb = c.Usb] {
    const std::string taken = usb ? usb_road_->UsbCode() : LanBlock();
    return taken.size() >= design.size() && taken.compare(0, design.size(), design) == 0;
  });
  // The window's read before the operation (the FPGA's codes for its update).
  if (c.Both) {
    ASSERT_EQ(ReadDevice(c.Usb ? upp_LAN : upp_USB), up_NoError);
  }
  if (c.Op != TOp::Read) {
    ASSERT_EQ(ReadDevice(upp), up_NoError);
    if (c.Op == TOp::Fpga) {
      std::string id, code, type;
      ASSERT_EQ(up_->OpenDevice(upp, true, true), up_NoError);
      ASSERT_EQ(up_->GetFpgaIDs(upp, id, code, type), up_NoError);
      up_->CloseDevice(upp, false);
    }
  }

  ASSERT_NO_FATAL_FAILURE(RunAndJudge(c));
  if (c.Again) {
    const TCase again = c.Second();
    SCOPED_TRACE(again.Words());
    ASSERT_NO_FATAL_FAILURE(RunAndJudge(again));
  }
  if (HasFailure()) std::cerr << "FAILED CASE " << c.Words() << "\n";
}

// One operation of the case on the device as it is, judged; then the
// device healed and read afresh.
void FaultScheduleTest::RunAndJudge(const TCase& c) {
  const TUp_ProcessorType upp = c.Usb ? upp_USB : upp_LAN;
  qz_test::TSimVrx2Processor& processor = Processor();
  // What the device takes is this run's alone.
  Road().NewRun();
  if (c.Both) OtherRoad().NewRun();
  fpga_answered_from_ = fpga_->Answered().size();
  if (lan_sim_) lan_requests_from_ = lan_sim_->Requests().size();
  const int restarts_before = Road().Restarts();
  const int other_restarts_before = c.Both ? OtherRoad().Restarts() : 0;
  // What the operation sends.
  std::string image;
  TQZ_FlashVariables config = up_->DeviceInfo(upp).Flash;
  const TNewValues values = NewValues(c);
  std::string fpga_file;
  if (c.Op == TOp::FirmwareFile) {
    image = Image(c.Usb ? kUsbFileSize : kLanFileSize, c.Seed);
    ASSERT_EQ(up_->SetFWFileName(WriteFile(c.Usb ? "Y6_1.31.bin" : "W6_2.08.bin", image), false),
              up_NoError);
  } else if (c.Op == TOp::FirmwareBuiltIn) {
    image = c.Usb ? DevUsbHalf() : DevLanHalf();
  } else if (c.Op == TOp::Fpga) {
    image = FileBytes(QZ_TEST_FPGA_FILE);
    if (c.FpgaFromFile) fpga_file = WriteFile("design.dat", image);
  } else if (c.Op == TOp::Config) {
    config.Valid = true;
    config.Customer = static_cast<int32_t>(values.Customer);
    config.CANTxID = values.CanTx;
    config.CANRxID = values.CanRx;
    config.ChangeMask = cm_Customer | cm_CANTxID | cm_CANRxID;
    // Over USB a new nick name would rename the device on the bus.
    if (!c.Usb) {
      config.NickName = values.Nick;
      config.ChangeMask |= cm_NickName;
    }
    if (c.LongStrings) {
      config.ReservedString1 = LongReserved(c);
      config.ChangeMask |= cm_ReservedString1;
    }
    // The further items as an editor sets them, byte-reversed copies aside.
    if (c.Items & kItemSerial) {
      config.SerialNumber = static_cast<int32_t>(values.Serial);
      config.ChangeMask |= cm_SerialNumber;
    }
    if (c.Items & kItemPassword) {
      config.Password = values.Password;
      config.ChangeMask |= cm_Password;
    }
    if (c.Items & kItemIp) {
      config.IpAddress = values.Ip;
      config.IpAddressValue = static_cast<int32_t>(IpValue(values.Ip));
      config.Subnetmask = values.Mask;
      config.SubnetmaskValue = static_cast<int32_t>(IpValue(values.Mask));
      config.Gateway = values.Gateway;
      config.GatewayValue = static_cast<int32_t>(IpValue(values.Gateway));
      config.HardFeature32 = values.Features;
      config.HardFeature = static_cast<uint16_t>(values.Features);
      config.ChangeMask |= cm_IpAddress | cm_Subnetmask | cm_Gateway | cm_HardFeature;
    }
  }
  // Someone gave the device another password since the program logged in.
  if (c.WrongPassword) processor.SetInteger(1, values.Password ^ 0x00A5A5A5);
  const std::optional<uint32_t> password_before = processor.Integer(1);

  // The faults, set now or at their moment.
  std::vector<TAction> actions;
  const auto at_moment = [&](const TFault& f, std::function<void()> act) {
    if (f.In == TWait::None)
      actions.push_back({static_cast<size_t>(f.At), std::move(act)});
    else
      actions.push_back({0, std::move(act), InWait(f.In)});
  };
  for (const TFault& f : c.Faults) {
    switch (f.Kind) {
      case TFaultKind::Pull:
      case TFaultKind::Stall:
      case TFaultKind::LanScript:
      case TFaultKind::LanDelay:
      case TFaultKind::DataDrop:
      case TFaultKind::Away:
      case TFaultKind::Reboot:
        at_moment(f, Strike(f));
        break;
      case TFaultKind::LoseBlock:
        usb_road_->LoseCodeBlockAt(128 * f.Value);
        break;
      case TFaultKind::Refuse:
        if (c.Usb)
          usb_road_->RefuseUsbCommand(RefusableCommands(c)[f.Value]);
        else
          lan_sim_->Script("CMD" + RefusableCommands(c)[f.Value],
                           {TLanDeviceSim::TReply::Answer("no")});
        break;
      case TFaultKind::Programming: {
        using P = TSimFirmwareRoad::TProgramming;
        static const P kinds[] = {P::Silent, P::Fault, P::KeepsClearing, P::Ready};
        Road().SetProgramming(kinds[f.Value]);
        if (f.Value == 3) Road().SetAnswerDelay(f.Extra);
        break;
      }
      case TFaultKind::Restart:
        if (f.Value == 0) Road().SetRestart(TSimFirmwareRoad::TRestart::NeverGone);
        if (f.Value == 1) Road().SetRestart(TSimFirmwareRoad::TRestart::NeverBack);
        if (c.Usb && f.Value == 2) usb_road_->SetRestartTiming(0, TSimFirmwareRoad::kDefaultBackMs);
        if (c.Usb && f.Value == 3)
          usb_road_->SetRestartTiming(TSimFirmwareRoad::kDefaultLeaveMs, static_cast<int>(f.Extra));
        // LAN: back after one ping, or after more pings than the wait makes.
        if (!c.Usb && f.Value == 2) lan_road_->SetDowntimePings(1);
        if (!c.Usb && f.Value == 3) lan_road_->SetDowntimePings(limits_.PingsUntilBack + 5);
        break;
      case TFaultKind::NvsAnswer: {
        const bool string_item = (f.Extra & 0x100) != 0;
        const std::string prefix =
            Bytes({0x85, 'E', string_item ? 's' : 'i', static_cast<int>(f.Extra & 0xFF)});
        if (f.Value == 0) processor.SetShortAnswer(prefix, string_item ? 7 : 2, 1);
        if (f.Value == 1) processor.SetNoAnswer(prefix, 1);
        if (f.Value == 2) processor.SetLateAnswer(prefix, 1);
        break;
      }
      case TFaultKind::HardwareFault:
        at_moment(f, [&processor] { processor.SetHardwareFault(true); });
        break;
      case TFaultKind::StrayAnswer: {
        EspReportBuilder stray =
            f.Value == 0 ? EspReportBuilder(0x71).LengthPrefixed(Bytes({0x12, 0x34, 0x56, 0x78}))
                         : EspReportBuilder(0x78)
                               .Nvs('i', static_cast<uint8_t>(f.Extra))
                               .LengthPrefixed(Bytes({0x05, 0x60, 0, 0}));
        at_moment(f, [this, stray] { Road().SendReports({stray}); });
        break;
      }
      case TFaultKind::FpgaAnswer: {
        static const TSimFpga::TReply replies[] = {
            TSimFpga::TReply::Fail(100), TSimFpga::TReply::None(), TSimFpga::TReply::Short(3),
            TSimFpga::TReply::Ok(TQZ_Uploader::kFpgaActionTimeoutMs - 2000)};
        const std::string cmd = Bytes({0x85, 'D', kActionCodes[f.Extra]});
        fpga_->Script(cmd, {replies[f.Value]});
        // The slow answer is due on the test clock: its time passes at once.
        if (f.Value == 3) {
          actions.push_back({0, [this] { clock_.Skip(TQZ_Uploader::kFpgaActionTimeoutMs - 2000); },
                             [this, cmd] {
                               const auto sent = fpga_->Commands();
                               return std::find(sent.begin(), sent.end(), cmd) != sent.end();
                             }});
        }
        break;
      }
      case TFaultKind::BlockDrop:
        if (f.Value == 0)
          lan_sim_->DropBlockAfter(f.Extra);
        else
          lan_sim_->CloseDataAfterBlock(f.Extra);
        break;
    }
  }
  if (c.CancelAt >= 0) {
    TFault cancel{TFaultKind::Pull, c.CancelAt};
    cancel.In = c.CancelIn;
    at_moment(cancel, [this] { up_->SetCancelUpdate(); });
  }

  // The operation.
  const size_t taken_before = Taken();
  for (auto& a : actions) a.At += taken_before;
  const size_t messages_before = window_.Messages().size();
  StartAgent(std::move(actions));
  const uint64_t skipped_before = clock_.Skipped();
  TUp_Result result = up_NoError;
  switch (c.Op) {
    case TOp::Read:
      // In worker mode the device streams its measurement to its user.
      if (c.WorkerRead) usb_road_->StreamUsbUsers(std::chrono::milliseconds(100));
      result = ReadDevice(upp, c.Usb && !c.WorkerRead);
      if (c.WorkerRead) usb_road_->StopUsbStreaming();
      break;
    case TOp::Config:
      ASSERT_EQ(up_->DoConfig(upp, config), up_ThreadRunning);
      break;
    case TOp::FirmwareFile:
      ASSERT_EQ(up_->DoUpdate(upp), up_ThreadRunning);
      break;
    case TOp::FirmwareBuiltIn:
      ASSERT_EQ(up_->DoUpdateStream(), up_ThreadRunning);
      break;
    case TOp::Fpga:
      if (c.FpgaFromFile) {
        // The file's board code is not the device's: the user goes on.
        window_.ScriptAnswers({true});
        ASSERT_EQ(up_->DoFpga(upp, fpga_file, c.Actions & 1, c.Actions & 2, c.Actions & 4),
                  up_ThreadRunning);
      } else {
        ASSERT_EQ(up_->DoFpgaStream(upp, ft_MicroSemi, c.Actions & 1, c.Actions & 2, c.Actions & 4),
                  up_ThreadRunning);
      }
      break;
    case TOp::Factory:
      if (c.Both) {
        ASSERT_EQ(up_->DoFactoryBoth(), up_ThreadRunning);
      } else {
        ASSERT_EQ(up_->DoFactoryPartition(upp), up_ThreadRunning);
      }
      break;
  }
  const TUp_ProcessorType other = c.Usb ? upp_LAN : upp_USB;
  TUp_Result other_result = up_NoError;
  if (c.Both) {
    ASSERT_TRUE(up_->WorkerExists(upp) && up_->WorkerExists(other)) << "not a worker for each";
  }
  if (c.Op != TOp::Read) {
    // The worker's body has returned; the faults and the Cancel end with it,
    // so that none comes after the run, and then the poll frees it.
    EXPECT_TRUE(
        WaitUntil([&] { return up_->WorkerResult(upp).has_value(); }, std::chrono::seconds(120)));
    result = up_->WorkerResult(upp).value_or(up_NoError);
    if (c.Both) {
      EXPECT_TRUE(WaitUntil([&] { return up_->WorkerResult(other).has_value(); },
                            std::chrono::seconds(120)));
      other_result = up_->WorkerResult(other).value_or(up_NoError);
    }
  }
  const uint64_t took = clock_.Skipped() - skipped_before;
  StopAgent();
  WaitForWorkers();
  const bool faultless = c.Faults.empty() && c.CancelAt < 0 && !c.WrongPassword;
  std::vector<TMessageRecord> messages;
  {
    const auto all = window_.Messages();
    for (size_t i = messages_before; i < all.size(); ++i)
      messages.push_back({all[i].Text, all[i].Kind});
  }
  const auto said = [&](const std::string& text, TUp_MessageKind kind) {
    return std::find(messages.begin(), messages.end(), TMessageRecord{text, kind}) !=
           messages.end();
  };

  // It ended in time: no wait was sat out that the drawn case does not reach.
  EXPECT_LE(took, BoundMs(c, limits_)) << "result " << result;
  // Nothing is left open: the window's end condition is reached.
  EXPECT_FALSE(up_->ThreadRunning());
  TQZ_BaseDevice* device = up_->GetDevice(upp);
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(device->IsConnected());
  EXPECT_FALSE(device->FSession.PortIsOpened.load());
  EXPECT_EQ(device->ReceiveBuffer->Count(), 0u);
  EXPECT_EQ(device->ToolsBuffer->Count(), 0u);
  EXPECT_EQ(up_->GetReportDevice(upp, false), nullptr);
  if (c.Usb || c.Both) {
    EXPECT_EQ(up_->UsbDevice()->UsbThread.load(), nullptr);
    EXPECT_EQ(TQZ_UsbThreadList::Count(), 0);
  }
  // A run leaves no cancel behind: the poll that freed its worker ended it.
  if (c.Op != TOp::Read) {
    EXPECT_FALSE(up_->GetCancel()) << "a cancel outlived the run";
  }

  // The device holds no slot of the program's: every session ended with its
  // log-off. A LAN device takes it only with its own "ok", so a log-off
  // whose answer was scripted away, or a device gone for good (away, or not
  // back from its restart), may keep it; a USB device keeps one whose
  // log-off it refused.
  // A restart the device began plays out first: its users leave with it.
  {
    bool may_keep = c.Has(TFaultKind::Away);
    for (const TFault& f : c.Faults) {
      if (f.Kind == TFaultKind::LanScript && std::string(kLanWords[f.Value]) == "DISCONN")
        may_keep = true;
      if (f.Kind == TFaultKind::Restart && f.Value == 1) may_keep = true;
    }
    if (c.Usb || !may_keep) ExpectNoSlot(c.Usb);
  }

  // The other processor of a case on both, faultless: it did its part and
  // succeeded (or was cancelled with the run), and is left as the first.
  if (c.Both) {
    TQZ_BaseDevice* other_device = up_->GetDevice(other);
    ASSERT_NE(other_device, nullptr);
    EXPECT_FALSE(other_device->IsConnected());
    EXPECT_FALSE(other_device->FSession.PortIsOpened.load());
    EXPECT_EQ(other_device->ToolsBuffer->Count(), 0u);
    EXPECT_EQ(up_->GetReportDevice(other, false), nullptr);
    ExpectNoSlot(!c.Usb);
    TSimFirmwareRoad& road = OtherRoad();
    const bool back = road.Restarts() > other_restarts_before;
    bool did = false;
    if (c.Op == TOp::FirmwareBuiltIn) {
      const std::string half = c.Usb ? DevLanHalf() : DevUsbHalf();
      const std::string taken = c.Usb ? LanBlock() : usb_road_->UsbCode();
      const bool whole = taken.size() >= half.size() && taken.compare(0, half.size(), half) == 0 &&
                         (!c.Usb || taken.size() == half.size());
      const bool switched = road.SawCommand(kSwitchCmd);
      if (switched) {
        EXPECT_TRUE(whole) << "the other processor switched to an image not whole";
      }
      did = whole && switched && back;
    } else {
      did = road.SawCommand(kFactoryCmd) && back;
    }
    if (c.CancelAt >= 0) {
      EXPECT_TRUE(other_result == up_NoError || other_result == up_Canceled)
          << "the other processor failed: " << other_result;
    } else {
      EXPECT_EQ(other_result, up_NoError) << "the other, faultless processor failed";
    }
    if (other_result == up_NoError) {
      EXPECT_TRUE(did) << "success reported for what the other processor did not do";
    }
  }

  // What the device did.
  const std::string taken_image = c.Usb ? usb_road_->UsbCode() : LanBlock();
  // A scrambled half may carry the padding of its last block.
  const bool padded = c.Usb && c.Op != TOp::FirmwareFile;
  const bool image_whole = !image.empty() && taken_image.size() >= image.size() &&
                           taken_image.compare(0, image.size(), image) == 0 &&
                           (padded || taken_image.size() == image.size());
  const bool switched = Road().SawCommand(kSwitchCmd);
  // No image is switched to that the device did not take whole.
  if (switched) {
    EXPECT_TRUE(image_whole) << "the switch followed an image taken " << taken_image.size()
                             << " of " << image.size() << " bytes";
  }
  // A restart the drawn faults keep from coming back, or may keep from
  // coming back within the program's wait.
  bool never_back = false, late_return = false;
  for (const TFault& f : c.Faults) {
    if (f.Kind != TFaultKind::Restart) continue;
    never_back |= f.Value == 1;
    late_return |= f.Value == 1 || f.Value == 3;
  }
  // The device restarted and came back.
  const bool restarted = Road().Restarts() > restarts_before && !never_back;
  // Faults after which the device may have done it unheard: its answer lost
  // or late past its time-out, its return too late for the wait.
  bool unheard = late_return;
  for (const TFault& f : c.Faults) {
    switch (f.Kind) {
      case TFaultKind::LanDelay:
      case TFaultKind::DataDrop:
      case TFaultKind::BlockDrop:
      case TFaultKind::HardwareFault:
      case TFaultKind::Stall:
      case TFaultKind::Pull:
      case TFaultKind::Away:
      case TFaultKind::Reboot:
      case TFaultKind::LanScript:
        unheard = true;
        break;
      case TFaultKind::StrayAnswer:
        unheard |= c.Op == TOp::Fpga || c.Op == TOp::Read;
        break;
      default:
        break;
    }
  }
  // Each FPGA action as the device answered it: only after the one before
  // succeeded, and the run succeeds only if each chosen one did.
  bool actions_ok = true;
  if (c.Op == TOp::Fpga) {
    // A request the program repeated (its answer late) counts once, as
    // the device answered it last.
    std::vector<TSimFpga::TAnswered> answered;
    const auto all_answered = fpga_->Answered();
    for (size_t i = fpga_answered_from_; i < all_answered.size(); ++i) {
      const TSimFpga::TAnswered& a = all_answered[i];
      if (std::find(std::begin(kActionCodes), std::end(kActionCodes),
                    a.Cmd.size() == 3 ? a.Cmd[2] : -1) == std::end(kActionCodes))
        continue;
      if (!answered.empty() && answered.back().Cmd == a.Cmd)
        answered.back() = a;
      else
        answered.push_back(a);
    }
    size_t next = 0;
    bool failed_before = false;
    for (int a = 0; a < 3; ++a) {
      if (!(c.Actions & (1u << a))) continue;
      const bool sent = next < answered.size() &&
                        answered[next].Cmd == Bytes({0x85, 'D', kActionCodes[a]});
      if (!sent || failed_before) {
        actions_ok = false;
        failed_before = true;
        continue;
      }
      const TSimFpga::TReply reply = answered[next++].Reply;
      std::string name = kActionNames[a];
      name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
      // A failed action names itself and what the device answered, when
      // the answer could reach the program.
      if (unheard) {
      } else if (reply.Silent) {
        EXPECT_TRUE(said(name + " failed: Response to " + kActionNames[a] + " command missing",
                         mk_ErrorLog));
      } else if (reply.Status != 0) {
        EXPECT_TRUE(said(name + " failed: " + StatusText(reply.Status), mk_ErrorLog));
      } else if (reply.Bytes >= 0) {
        const bool named = std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
          return m.Kind == mk_ErrorLog && m.Text.rfind(name + " failed: ", 0) == 0;
        });
        EXPECT_TRUE(named) << "a short answer to " << kActionNames[a] << " not told";
      }
      if (reply.Silent || reply.Status != 0 || reply.Bytes >= 0) {
        actions_ok = false;
        failed_before = true;
      }
    }
    // Each action in its order, none after a failed one, none not chosen.
    EXPECT_EQ(next, answered.size()) << "an FPGA action was sent out of turn";
  }
  // The further configuration items, each as the device stored it; the
  // password only where the program may write it.
  bool further_stored = true;
  for (const auto& [item, value] : FurtherItems(c))
    further_stored &= processor.Integer(static_cast<uint8_t>(item)) == value;
  if ((c.Items & kItemPassword) && !WritesPassword(c)) {
    EXPECT_EQ(processor.Integer(1), password_before) << "the password written without access";
  }
  bool done = false;
  switch (c.Op) {
    case TOp::Read:
      done = true;  // judged by its values below
      break;
    case TOp::Config:
      done = processor.Integer(8) == values.Customer && processor.Integer(6) == values.CanTx &&
             processor.Integer(7) == values.CanRx && (c.Usb || processor.Text(0) == values.Nick) &&
             (!c.LongStrings || processor.StringBytes(1) == LongReserved(c)) && further_stored;
      break;
    case TOp::FirmwareFile:
    case TOp::FirmwareBuiltIn:
      done = image_whole && switched && restarted;
      break;
    case TOp::Fpga:
      // A design that did not arrive whole is never programmed nor
      // verified; a reset follows an erase or a program.
      done = actions_ok && (image_whole || !(c.Actions & 6)) && ((c.Actions & 3) == 0 || restarted);
      break;
    case TOp::Factory:
      done = Road().SawCommand(kFactoryCmd) && restarted;
      break;
  }
  // After a configuration write the program looks for the device where
  // and as it came back: over USB under its new serial-number string, over
  // LAN at its address (a static one written is the device's own).
  if (c.Op == TOp::Config && restarted && !unheard) {
    if (c.Usb) {
      EXPECT_TRUE(usb_road_->WaitRestarted(usb_road_->Restarts()));
      const auto device = usb_road_->UsbDevice();
      ASSERT_NE(device, nullptr);
      std::string name = device->Spec().Serial;
      std::replace(name.begin(), name.end(), ' ', '_');
      char ids[32];
      std::snprintf(ids, sizeof ids, "VID_%04X&PID_%04X#", device->Spec().VID, device->Spec().PID);
      EXPECT_EQ(up_->UsbNameNeu(), ids + name) << "the device expected under another name";
    } else {
      const auto where = up_->GetConfigHostAndIP();
      ASSERT_NE(where, nullptr);
      ASSERT_GE(where->size(), 2u);
      EXPECT_EQ((*where)[1], lan_ip_) << "the device expected at another address";
    }
  }
  const bool canceled = result == up_Canceled;
  // Success exactly when the device did it.
  if (result == up_NoError) {
    EXPECT_TRUE(done) << "success reported for what the device did not do";
    if (c.Op == TOp::Read) ExpectOwnValues(upp, processor, c);
  } else if (done && c.Op != TOp::Read && !unheard) {
    EXPECT_TRUE(canceled && c.CancelAt >= 0)
        << "failure " << result << " reported for what the device did";
  }
  if (faultless) {
    EXPECT_EQ(result, up_NoError) << "a faultless run failed";
  }
  // The messages agree: a failure names itself, a run the device carried out
  // whole (its restart included) has none but a cancel's.
  const auto failure_texts = [&] {
    std::vector<std::string> texts;
    for (const auto& m : messages)
      if (IsFailureKind(m.Kind) || EndsWith(m.Text, "Canceled by user")) texts.push_back(m.Text);
    return texts;
  };
  if (result != up_NoError) {
    EXPECT_FALSE(failure_texts().empty()) << "failure " << result << " without a message";
  }
  const bool carried_out =
      c.Op == TOp::Read ? result == up_NoError : done && (restarted || c.Actions == 4);
  if (carried_out && !unheard) {
    for (const std::string& text : failure_texts()) {
      const bool cancel_text = c.CancelAt >= 0 && text.find("anceled") != std::string::npos;
      EXPECT_TRUE(cancel_text) << "failure text \"" << text << "\" after a run the device did";
    }
  }
  // A reset the device took and came back from is never reported failed.
  if ((Road().SawCommand(kResetPCmd) || Road().SawCommand(kResetQCmd)) && !late_return &&
      !c.Has(TFaultKind::Restart) && !unheard && c.CancelAt < 0) {
    for (const auto& m : messages) {
      EXPECT_EQ(m.Text.rfind("Reset " + std::string(c.Usb ? "USB" : "LAN") + " failed", 0),
                std::string::npos)
          << m.Text;
    }
  }

  // A wrong password: the device refused the login, the run failed with
  // its text, and the program no longer holds the password.
  if (c.WrongPassword) {
    EXPECT_NE(result, up_NoError) << "a run logged in with a wrong password";
    if (c.Faults.empty() && c.CancelAt < 0) {
      EXPECT_TRUE(said("Login failed: invalid password", mk_Error));
      EXPECT_TRUE(up_->PasswordEmpty());
    }
  }
  // The password never reaches the log, in either byte order.
  if (c.Items & kItemPassword) {
    const std::string log = log_.Text();
    const uint32_t p = values.Password;
    const uint32_t swapped = (p >> 24) | ((p >> 8) & 0xFF00) | ((p << 8) & 0xFF0000) | (p << 24);
    for (const uint32_t v : {p, swapped}) {
      for (const char* format : {"%08X", "%08x"}) {
        char hex[9];
        std::snprintf(hex, sizeof hex, format, v);
        EXPECT_EQ(log.find(hex), std::string::npos) << "the password in the log: " << hex;
      }
    }
  }

  // A fresh read right after, the device back and faultless.
  Heal(c);
  ASSERT_NE(up_->GetDevice(upp), nullptr);
  EXPECT_EQ(ReadDevice(upp), up_NoError);
  ExpectOwnValues(upp, processor);
  EXPECT_FALSE(up_->GetDevice(upp)->IsConnected());
  if (c.Both) {
    EXPECT_EQ(ReadDevice(other), up_NoError);
    ExpectOwnValues(other, OtherProcessor());
  }
}

// A device of the family that is no VRX2 one. Every operation begins with
// the window's read, which ends at the version: -8 and the warning that
// names the device (or, for a processor that shows what it is only by its
// first data, "This is not an VRX2 device"), and the window starts no
// operation on a device its read found to be none. So the case's run is
// that read, whatever its operation; then, the device healed, a fresh one.
void FaultScheduleTest::RunForeign(const TCase& c) {
  const TUp_ProcessorType upp = c.Usb ? upp_USB : upp_LAN;
  c_kind_ = c.Kind;
  usb_faulted_ = c.Usb;
  if (c.Usb) {
    ASSERT_NO_FATAL_FAILURE(AddForeignUsb(c));
  } else {
    ASSERT_NO_FATAL_FAILURE(AddLanAt(LanAddress(c.Seed)));
    // No version of it was ever read.
    ClearDeviceVersion(up_->DeviceInfo(upp_LAN));
    // The device's own Coldfire processor greets, in CDC blocks.
    lan_sim_->SetProcessorHook(nullptr);
    lan_sim_->SetProcessor(TLanDeviceSim::TProcessor::Coldfire);
    lan_sim_->SetGreetingDelay(c.GreetMs);
  }
  const size_t taken_before = Taken();
  std::vector<TAction> actions;
  for (const TFault& f : c.Faults) actions.push_back({taken_before + f.At, Strike(f)});
  if (c.CancelAt >= 0) {
    actions.push_back({taken_before + c.CancelAt, [this] { up_->SetCancelUpdate(); }});
  }
  const size_t messages_before = window_.Messages().size();
  const size_t commands_before = ForeignCommands().size();
  StartAgent(std::move(actions));
  const uint64_t skipped_before = clock_.Skipped();
  const TUp_Result result = ReadDevice(upp, c.Usb && !c.WorkerRead);
  const uint64_t took = clock_.Skipped() - skipped_before;
  StopAgent();
  EXPECT_LE(took, BoundMs(c, limits_)) << "result " << result;
  ASSERT_NO_FATAL_FAILURE(JudgeForeignRead(c, result, messages_before, commands_before));

  // The device back and faultless: a fresh read ends at the version alike.
  if (c.Usb) {
    foreign_usb_->LimitOut(-1);
    ASSERT_NO_FATAL_FAILURE(PlugForeignUsb());
  } else {
    lan_sim_->ClearScripts();
    lan_sim_->SetAway(false);
    net_.Answer(lan_ip_);
  }
  up_->ClearCancel();
  const TCase healed = c.Second();
  SCOPED_TRACE(healed.Words());
  const size_t messages_again = window_.Messages().size();
  const size_t commands_again = ForeignCommands().size();
  const TUp_Result again = ReadDevice(upp);
  JudgeForeignRead(healed, again, messages_again, commands_again);
}

void FaultScheduleTest::AddForeignUsb(const TCase& c) {
  usb_ = true;
  const bool hid = c.Kind == TKind::Hid;
  const TUsbIdPair ids = hid ? kMakerHidPair : kColdfireCdcPair;
  foreign_spec_.Kind = hid ? qz_test::TSimUsbKind::Hid : qz_test::TSimUsbKind::ColdfireCdc;
  foreign_spec_.VID = ids.VID;
  foreign_spec_.PID = ids.PID;
  foreign_spec_.Serial = kUsbSerial;
  if (hid) {
    hid_model_ = std::make_shared<qz_test::TSimHidModel>();
  } else {
    coldfire_model_ = std::make_shared<qz_test::TSimColdfireCdcModel>();
    coldfire_model_->SetAnswerCommands(true);
  }
  ASSERT_NO_FATAL_FAILURE(PlugForeignUsb());
}

void FaultScheduleTest::PlugForeignUsb() {
  if (!foreign_usb_ || foreign_usb_->Gone()) {
    foreign_usb_ = qz_test::TUsbTestBed::Instance().Add(foreign_spec_);
    if (hid_model_) {
      foreign_usb_->SetModel(hid_model_);
    } else {
      foreign_usb_->SetModel(coldfire_model_);
    }
  }
  up_->SetUsbDevice(nullptr);
  std::string errors;
  foreign_lists_.push_back(hid_model_ ? QZ_EnumHIDDevices(log_.Id(), errors)
                                      : QZ_EnumCDCDevices(log_.Id(), errors));
  ASSERT_EQ(foreign_lists_.back()->Count(), 1) << errors;
  up_->SetUsbDevice(foreign_lists_.back()->GetItem(0));
}

std::vector<std::string> FaultScheduleTest::ForeignCommands() const {
  if (!usb_faulted_) {
    std::vector<std::string> out;
    if (!lan_sim_) return out;
    // A connection that brought no byte (one a restart cut) took nothing.
    for (const auto& r : lan_sim_->Requests()) {
      if (r.Raw.empty()) continue;
      out.push_back(r.Word == "CMD" ? "CMD" + r.Cmd : r.Word.empty() ? "?" + r.Raw : r.Word);
    }
    return out;
  }
  if (hid_model_) return hid_model_->Commands();
  if (coldfire_model_) return coldfire_model_->Commands();
  return {};
}

// What an open and a close send to a device that is no VRX2 one, and the
// version read sends nothing: USB, the tools mode's start (85 10) and end
// (85 11), or a login (BE, BE n) or the HID thread's first version request
// (01); the user switches (85 28..2B) and the stop (85 60). LAN, without
// tools mode: the connection requests alone.
bool OpenOrCloseCommand(bool usb, const std::string& cmd) {
  if (!usb) return cmd == "CONNECT" || cmd == "DISCONN" || cmd == "TRYBABY";
  if (cmd == Bytes({0x01}) || cmd == Bytes({0xBE})) return true;
  if (cmd.size() == 2 && static_cast<uint8_t>(cmd[0]) == 0xBE)
    return static_cast<uint8_t>(cmd[1]) < 4;
  if (cmd.size() != 2 || static_cast<uint8_t>(cmd[0]) != 0x85) return false;
  const uint8_t b = static_cast<uint8_t>(cmd[1]);
  return b == 0x10 || b == 0x11 || b == 0x60 || (b >= 0x28 && b <= 0x2B);
}

void FaultScheduleTest::JudgeForeignRead(const TCase& c, TUp_Result result, size_t messages_from,
                                         size_t commands_from) {
  const TUp_ProcessorType upp = c.Usb ? upp_USB : upp_LAN;
  TQZ_BaseDevice* device = up_->GetDevice(upp);
  ASSERT_NE(device, nullptr);
  const std::vector<TMessageRecord> messages = MessagesFrom(messages_from);
  const TMessageRecord named{GetDeviceName(device) + " is not an VRX2 device", mk_Warning};
  const TMessageRecord later{"This is not an VRX2 device", mk_Warning};
  const auto count = [&](const TMessageRecord& m) {
    return std::count(messages.begin(), messages.end(), m);
  };
  const auto told = count(named) + count(later);
  // -8 exactly when the read told that the device is none, once.
  EXPECT_EQ(result == up_InvalidParameter, told > 0)
      << "result " << result << ", told " << told << " times";
  EXPECT_LE(told, 1) << "told more than once";
  // A USB device's processor is known from its ids before anything is read.
  if (c.Usb && told > 0) {
    EXPECT_EQ(count(named), 1) << "a USB device not named at once";
  }
  const bool faultless = c.Faults.empty() && c.CancelAt < 0;
  if (faultless) {
    EXPECT_EQ(result, up_InvalidParameter) << "a faultless read of a device that is no VRX2 one";
  }
  // Else a drawn fault struck first: its own failure, told; a cancel only
  // when one was drawn.
  if (result == up_Canceled) {
    EXPECT_GE(c.CancelAt, 0) << "cancelled without a cancel";
  }
  bool failure_told = false;
  for (const auto& m : messages) {
    failure_told |= IsFailureKind(m.Kind) || m.Text == "Canceled by user";
    // No success text, no version shown.
    EXPECT_FALSE(m.Kind == mk_UsbStatus || m.Kind == mk_LanStatus) << m;
  }
  // A read error whose device left no text of its own (a lost data
  // connection) is told by the window, which adds its own line then.
  EXPECT_TRUE(failure_told || result == up_ReadError)
      << "failure " << result << " without a message";
  EXPECT_TRUE(DeviceVersionMissing(up_->DeviceInfo(upp)))
      << "a version kept of a device that is none";
  // Only the open's and the close's commands reached the device: nothing of
  // a read, a write or an operation.
  const std::vector<std::string> commands = ForeignCommands();
  for (size_t i = commands_from; i < commands.size(); ++i) {
    EXPECT_TRUE(OpenOrCloseCommand(c.Usb, commands[i])) << "the device took " << ToHex(commands[i]);
  }
  // Nothing is left open.
  EXPECT_FALSE(up_->ThreadRunning());
  EXPECT_FALSE(device->IsConnected());
  EXPECT_FALSE(device->FSession.PortIsOpened.load());
  EXPECT_EQ(device->ReceiveBuffer->Count(), 0u);
  EXPECT_EQ(device->ToolsBuffer->Count(), 0u);
  EXPECT_EQ(up_->GetReportDevice(upp, false), nullptr);
  if (c.CancelAt < 0) {
    EXPECT_FALSE(up_->GetCancel()) << "a cancel outlived the read";
  }
  if (c.Usb) {
    auto* usb = dynamic_cast<TQZ_UsbDevice*>(device);
    ASSERT_NE(usb, nullptr);
    // A close whose budget the thread outran (a Coldfire device closed
    // before its login's answer came) leaves it attached until it ends by
    // itself at its next silent read; the next open lets it go.
    if (TQZ_UsbThread* t = usb->UsbThread.load()) {
      EXPECT_TRUE(WaitUntil([t] { return t->Terminated(); }, std::chrono::seconds(10)))
          << "a USB thread runs on after the close";
    } else {
      EXPECT_EQ(TQZ_UsbThreadList::Count(), 0);
      EXPECT_TRUE(usb->IsUsbClosed());
    }
    EXPECT_EQ(usb->HIDThread, nullptr);
    // The device holds no slot of the program's (one off the bus holds none),
    // but one whose log-off it refused (see ExpectNoSlot).
    if (coldfire_model_ && !foreign_usb_->Gone()) {
      EXPECT_EQ(coldfire_model_->SeatedUsers(), coldfire_model_->SeatsLeftByRefusedLogOff())
          << "a user is left logged on";
    }
  } else {
    // A LAN device takes the log-off only with its own "ok": one away, or
    // whose answer was scripted away, may keep the slot.
    bool may_keep = false;
    for (const TFault& f : c.Faults) {
      may_keep |= f.Kind == TFaultKind::Away;
      may_keep |= f.Kind == TFaultKind::LanScript && std::string(kLanWords[f.Value]) == "DISCONN";
    }
    if (!may_keep) ExpectNoSlot(false);
  }
}

// A machine that stalls while an answer is on its way, as a loaded one does:
// from the program's first pause on the clock after the device has given its
// answer to the read's first NVS request, every thread that pauses on the
// clock is held runnable for kStallMs, longer than the agent's stillness and
// the pushes that would run the answer's wait out. The agent takes that for
// no silence: the clock is not pushed while the machine stands, and the read
// succeeds.
class MachineStallTest : public FaultScheduleTest {
 public:
  static constexpr auto kStallMs = std::chrono::milliseconds(kIdleMs + 1000);
};

TEST_P(MachineStallTest, IsNoSilenceOfTheDevice) {
  const bool usb = GetParam() == 0;
  usb_faulted_ = usb;
  if (usb) {
    ASSERT_NO_FATAL_FAILURE(AddUsb());
  } else {
    ASSERT_NO_FATAL_FAILURE(AddLanAt("127.0.7.10"));  // an address no other test listens at
  }
  qz_test::TSimVrx2Processor& processor = Processor();
  SetOwnValues(processor);
  processor.SetPartner(partner_.get());
  SetOwnValues(*partner_);
  auto begun = std::make_shared<std::atomic<bool>>(false);
  auto pushes_at_stall = std::make_shared<std::atomic<uint64_t>>(0);
  auto pushes_after_stall = std::make_shared<std::atomic<uint64_t>>(0);
  const std::string nvs_read = Bytes({0x85, 'E'});
  clock_.StallPauses(
      [&processor, nvs_read] {
        return processor.CountCommands(nvs_read) > 0 && !qz_test::TSimWork::Pending();
      },
      kStallMs,
      [this, begun, pushes_at_stall] {
        *pushes_at_stall = agent_pushes_.load();
        *begun = true;
      },
      [this, pushes_after_stall] { *pushes_after_stall = agent_pushes_.load(); });
  StartAgent({});
  const TUp_Result result = ReadDevice(usb ? upp_USB : upp_LAN);
  StopAgent();
  clock_.StallPauses([] { return false; }, kStallMs, [] {}, [] {});
  ASSERT_TRUE(*begun) << "the program never paused after the device's first NVS answer";
  EXPECT_EQ(*pushes_after_stall, *pushes_at_stall)
      << "the clock was pushed while the machine stood";
  EXPECT_EQ(result, up_NoError);
  ExpectOwnValues(usb ? upp_USB : upp_LAN, processor);
}

INSTANTIATE_TEST_SUITE_P(Transports, MachineStallTest, ::testing::Values(0u, 1u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           return std::string(info.param == 0 ? "Usb" : "Lan");
                         });

// What the agent looks at, each able to tell both ways.
// An answer the LAN device gave lies untaken until the host has read it.
TEST(AgentViewTest, AnAnswerOnTheWireIsUntakenUntilTheHostReadsIt) {
  TLanDeviceSim sim("127.0.7.11");  // an address no other test listens at
  ASSERT_TRUE(sim.Listening());
  RawSocket host = RawSocket::Connect("127.0.7.11", 1024);
  ASSERT_TRUE(host.Valid());
  EXPECT_FALSE(qz_test::TSimWork::Untaken());
  // A user with no slot asks whether its data connection is up.
  ASSERT_TRUE(host.Send(std::string("TRYBABY0\x7F\0\0\x01:\x04\0\r\n", 17)));
  EXPECT_TRUE(WaitUntil([&] { return qz_test::TSimWork::Untaken(); }));
  // The device has answered; the answer waits.
  EXPECT_TRUE(WaitUntil([&] { return sim.Requests().size() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return !qz_test::TSimWork::Pending(); }));
  EXPECT_TRUE(qz_test::TSimWork::Untaken());
  EXPECT_FALSE(host.ReceiveAll(4, 5000).empty());
  EXPECT_TRUE(WaitUntil([&] { return !qz_test::TSimWork::Untaken(); }));
}

// A transfer the USB device completed is untaken until the host reaps it.
TEST(AgentViewTest, ACompletedTransferIsUntakenUntilTheHostReapsIt) {
  auto device = qz_test::TUsbTestBed::Instance().Add(qz_test::EspCdcSpec("view"));
  const int fd = ::open(device->NodePath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char bytes[4] = {1, 2, 3, 4};
  usbdevfs_urb urb{};
  urb.type = USBDEVFS_URB_TYPE_BULK;
  urb.endpoint = device->BulkOutEndpoint();
  urb.buffer = bytes;
  urb.buffer_length = sizeof bytes;
  EXPECT_FALSE(qz_test::TSimWork::Untaken());
  ASSERT_EQ(::ioctl(fd, USBDEVFS_SUBMITURB, &urb), 0);
  EXPECT_TRUE(qz_test::TSimWork::Untaken());
  void* reaped = nullptr;
  EXPECT_EQ(::ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0);
  EXPECT_EQ(reaped, &urb);
  EXPECT_FALSE(qz_test::TSimWork::Untaken());
  ::close(fd);
  qz_test::TUsbTestBed::Instance().Remove(device);
}

// A thread at work is busy and held all the while, one that waits is neither; a
// process started is seen too.
TEST(AgentViewTest, ARunnableThreadIsBusyAndAWaitingOneIsNot) {
  const pid_t self = static_cast<pid_t>(::gettid());
  auto busy_of = [self](pid_t tid) {
    const std::vector<pid_t> busy = qz_test::BusyThreads(self);
    return std::find(busy.begin(), busy.end(), tid) != busy.end();
  };
  std::atomic<bool> stop{false};
  std::atomic<pid_t> spinning{0}, waiting{0};
  std::thread spinner([&] {
    spinning = static_cast<pid_t>(::gettid());
    while (!stop) {
    }
  });
  std::mutex lock;
  std::condition_variable woken;
  std::thread waiter([&] {
    waiting = static_cast<pid_t>(::gettid());
    std::unique_lock<std::mutex> guard(lock);
    woken.wait(guard, [&] { return stop.load(); });
  });
  EXPECT_TRUE(WaitUntil([&] { return spinning != 0 && waiting != 0; }));
  EXPECT_TRUE(WaitUntil([&] { return busy_of(spinning); }));
  EXPECT_FALSE(busy_of(self));
  // Blocked in its wait from a moment on, and never runnable after it.
  EXPECT_TRUE(WaitUntil([&] { return !busy_of(waiting); }));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(busy_of(waiting));
  // Between two looks, the thread at work was held (ran or waited to run)
  // all the while, the waiting one not at all.
  auto held_of = [self](pid_t tid) {
    for (const qz_test::TThreadState& t : qz_test::ThreadStates(self))
      if (t.Tid == tid) return t.HeldNs;
    return uint64_t{0};
  };
  const uint64_t spun = held_of(spinning), waited = held_of(waiting);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint64_t spun_more = held_of(spinning), waited_more = held_of(waiting);
  const auto between =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from);
  EXPECT_GT(spun_more - spun, static_cast<uint64_t>(between.count()) / 2);
  EXPECT_EQ(waited_more, waited);
  {
    std::lock_guard<std::mutex> guard(lock);
    stop = true;
  }
  woken.notify_all();
  spinner.join();
  waiter.join();
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) {
    }
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(WaitUntil([&] { return busy_of(child); }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

std::string SeedName(const ::testing::TestParamInfo<uint32_t>& info) {
  const TCase c = DrawCase(info.param);
  std::string op = OpText(c.Op);
  for (char& ch : op)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  static const char* const kKindNames[] = {"", "_coldfire", "_hid", "_coldfire"};
  return "Seed" + std::to_string(info.param) + (c.Usb ? "_usb_" : "_lan_") + op +
         kKindNames[static_cast<int>(c.Kind)];
}

INSTANTIATE_TEST_SUITE_P(Seeds, FaultScheduleTest, ::testing::ValuesIn(Seeds()), SeedName);

}  // namespace
}  // namespace road_test
