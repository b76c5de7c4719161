/*
 * Tells an FPGA design file's kind from its extension, splits the header off an encrypted one,
 * turns a DAT header into report lines and unscrambles "_blow" images. The functions keep no state
 * of their own: results go into the caller's TUp_FpgaInfo, strings and streams.
 * SetFpgaInfoFileName has to come first for a new file, because it resets the fields that
 * ReadEncryptedFpgaHeader then fills. The added-byte count found there is what the uploader later
 * hands to UnBlow, and DatFileInfo needs a "_blow" image after that pass, not before it.
 */
#include "fpga_files.h"

#include <bit>
#include <cstring>

#include "crypt_info.h"
#include "helpers.h"
#include "image_secrets_data.h"
#include "logger.h"

namespace {

// UnBlowWith copies four bytes straight into a uint32_t, so its masks and rotations hit the
// intended bytes on a little-endian machine only.
static_assert(std::endian::native == std::endian::little, "words are read in memory order");

constexpr int kTableLength = 20;
// UnBlowWith wraps its index after 16, so this count and that literal must change together.
constexpr int kUsedTableEntries = 17;

constexpr bool UsedStepsArePositive(const std::array<int32_t, 60>& table) {
  for (int i = 0; i < kUsedTableEntries; ++i)
    if (table[i] <= 0) return false;
  return true;
}
// A step of 0 or less would repair one word again and again or walk backwards.
static_assert(UsedStepsArePositive(kUnscrambleTables),
              "every used step of the unscramble table must be positive");

// A dot in a folder name does not count: "a.dat/b" gives an empty extension.
std::string Extension(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  const size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return name.substr(dot);
}

// Takes 1 to 4 bytes, last byte first, so 34 12 gives 0x1234 on a machine of either byte order.
// The stream position moves.
uint32_t ReadLE(TStream& s, int64_t offset, int size) {
  uint8_t bytes[4] = {};
  s.SetPosition(offset);
  s.ReadBuffer(bytes, static_cast<size_t>(size));
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | bytes[i];
  return v;
}

}  // namespace

uint8_t GetFpgaFileType(const TUp_FpgaInfo& Info) {
  const std::string ext = Extension(Info.FileName);
  if (ext == ".dat" || ext == ".da3") return 3;
  if (ext == ".jbc" || ext == ".jb3") return 2;
  return 0;
}

bool IsFpgaFileEncrypted(const TUp_FpgaInfo& Info) {
  const std::string ext = Extension(Info.FileName);
  return ext == ".da3" || ext == ".jb3";
}

void SetFpgaInfoFileName(TUp_FpgaInfo& Info, const std::string& FileName) {
  Info.AddedBytes = 0;
  Info.PadCount = 0;
  Info.FileName = FileName;
  Info.HeaderBytes.fill(0xFF);
  Info.HeaderSerial = 0xFFFFFFFF;
  // Must follow the assignment of FileName, which GetFpgaFileType reads.
  Info.FileType = GetFpgaFileType(Info);
  // The previous file's codes must not stand for this one: the board check
  // of an update compares them with the device's.
  Info.FileDeviceID.clear();
  Info.FileUserCode.clear();
}

int32_t FpgaTypeFromUserCode(uint32_t UserCode) {
  switch ((UserCode >> 4) & 0xF) {
    case 2:
    case 4:
      return 2;
    case 3:
    case 5:
      return 3;
    // A digit of 0 does not settle the kind, so the whole code decides: 0x20031601 is listed and
    // gives 2, an unlisted code gives 3.
    case 0:
      switch (UserCode) {
        case 0x20031601:
        case 0x20060401:
        case 0x22091201:
        case 0x22111701:
          return 2;
        default:
          return 3;
      }
    default:
      return 0;
  }
}

// To be called after each change of UserCode, as the derived type does not follow by itself.
void UpdateFpgaInfoType(TUp_FpgaInfo& Info) {
  Info.UserCodeFpgaType = FpgaTypeFromUserCode(Info.UserCode);
}

void ReadEncryptedFpgaHeader(TStream& File, TUp_FpgaInfo& Info, TMemoryStream& Body) {
  uint8_t header[kEncryptedFpgaHeaderSize] = {};
  const size_t got = File.Read(header, sizeof header);
  // The serial is little-endian: 01 02 00 00 gives 0x00000201. Each field is tested by its own end
  // offset, so a short file leaves the later ones at their reset values.
  if (got >= 4)
    Info.HeaderSerial = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                        static_cast<uint32_t>(header[2]) << 16 |
                        static_cast<uint32_t>(header[3]) << 24;
  if (got >= 12) std::memcpy(Info.HeaderBytes.data(), header + 4, 8);
  if (got >= 13) Info.AddedBytes = header[12];
  if (got >= 14) Info.PadCount = header[13];
  // The caller reuses one body stream for successive files, so the previous file's bytes must go
  // first.
  Body.Clear();
  char piece[256];
  for (size_t n; (n = File.Read(piece, sizeof piece)) > 0;) Body.WriteBuffer(piece, n);
  Body.SetPosition(0);
}

std::unique_ptr<TStringList> DatFileInfo(TStream& Stream, std::string& DeviceID,
                                         std::string& SiliconSignature) {
  DeviceID.clear();
  SiliconSignature.clear();
  const int64_t size = Stream.GetSize();
  // The last fixed field is the single byte at offset 69, so this check covers every fixed offset
  // read below, including the header size at 24.
  constexpr int64_t kFixedPart = 70;
  if (size < kFixedPart)
    throw EImageFormatError("DAT header too short: size=" + std::to_string(size) +
                            " needed=" + std::to_string(kFixedPart));
  const uint8_t header_size = static_cast<uint8_t>(ReadLE(Stream, 24, 1));
  // Three lookup entries of 9 bytes follow the header: a header size of 70 needs a file of at
  // least 97 bytes.
  if (size < header_size + 27)
    throw EImageFormatError("DAT lookup table beyond the file: header size=" +
                            std::to_string(header_size) + " size=" + std::to_string(size));

  auto lines = std::make_unique<TStringList>();
  auto add = [&](const std::string& label, const std::string& value) {
    lines->push_back(label + value);
  };
  auto dec = [&](int64_t offset, int bytes) {
    return std::to_string(ReadLE(Stream, offset, bytes));
  };
  // Signed, so FF FF FF FF is shown as -1.
  auto sdec = [&](int64_t offset) {
    return std::to_string(static_cast<int32_t>(ReadLE(Stream, offset, 4)));
  };
  auto hex = [&](int64_t offset, int bytes) {
    return UIntToHexDigits(ReadLE(Stream, offset, bytes), 2 * bytes);
  };

  lines->push_back("Header    ----------------------------------------------------");
  // ReadString takes bytes from the current position, whereas the lambdas seek to their own
  // offset.
  Stream.SetPosition(0);
  add("Designer version number: ", Stream.ReadString(24));
  add("Header Size:             ", dec(24, 1));
  add("Image Size:              ", sdec(25));
  add("DAT File Version:        ", dec(29, 1));
  add("Tools Version Number:    ", dec(30, 2));
  add("Map Version Number:      ", dec(32, 2));
  add("Feature Flag:            0x", hex(34, 2));
  add("Device Family:           0x", hex(36, 1));
  lines->push_back("Constant Data Block   ----------------------------------------");
  DeviceID = hex(37, 4);
  add("Device ID:               0x", DeviceID);
  add("Device ID Mask:          0x", hex(41, 4));
  SiliconSignature = hex(45, 4);
  // The signature has eight digits, so 12345678 becomes 123456.78.
  SiliconSignature.insert(6, ".");
  add("Silicon Signature:       0x", SiliconSignature);
  add("Checksum:                ", dec(49, 2));
  add("# BER Bits:              ", dec(51, 2));
  add("# Components:            ", dec(53, 2));
  add("Data Size:               ", dec(55, 2));
  add("Erase Data Size:         ", dec(57, 2));
  add("Verify Data Size:        ", dec(59, 2));
  add("ENVM Data Size:          ", dec(61, 2));
  add("ENVM Verify Data Size:   ", dec(63, 2));
  add("UEK1_EXISTS Flag:        ", dec(65, 1));
  add("UEK2_EXISTS Flag:        ", dec(66, 1));
  add("SEC_ERASE Flag:          ", dec(67, 1));
  add("# Records:               ", dec(68, 1));
  add("UEK3_EXISTS Flag:        ", dec(69, 1));
  lines->push_back("Data Lookup Table   ------------------------------------------");
  const char* names[3] = {"Data 1", "Data 2", "Data x"};
  for (int r = 0; r < 3; ++r) {
    // Each entry is an ID byte, a 4-byte pointer and a 4-byte length, hence the stride of 9.
    const int64_t at = header_size + 9 * r;
    const std::string name = names[r];
    add(name + " ID:               ", dec(at, 1));
    add(name + " Ptr:              0x", hex(at + 1, 4));
    add(name + " # Bytes:          ", sdec(at + 5));
  }
  return lines;
}

// GetFpgaFileInfo passes this null on without logging an error.
std::unique_ptr<TStringList> GetJbcFileInfo(TStream&, std::string& DeviceID,
                                            std::string& UserCode) {
  DeviceID.clear();
  UserCode.clear();
  return nullptr;
}

// The record holds a reference to the entries, which stays valid because the built-in table lives
// as long as the program.
TUnscrambleTable BuiltInUnscrambleTable() {
  return TUnscrambleTable{kUnscrambleTables, kUnscrambleXor};
}

bool UnBlow(int LogId, TStream& Stream, std::string& ErrMsg, uint8_t AddedBytes) {
  return UnBlowWith(BuiltInUnscrambleTable(), LogId, Stream, ErrMsg, AddedBytes);
}

bool UnBlowWith(const TUnscrambleTable& Table, int LogId, TStream& Stream, std::string& ErrMsg,
                uint8_t AddedBytes) {
  ErrMsg.clear();
  const int64_t size = Stream.GetSize();
  // Checked before anything is written, so a refusal here leaves the stream untouched and SetSize
  // never gets a negative size.
  if (AddedBytes > size) {
    ErrMsg = "UnBlow failed: added bytes=" + std::to_string(AddedBytes) +
             " exceed the size=" + std::to_string(size);
    return false;
  }
  const auto* steps = Table.Entries.data();
  const auto* kinds = steps + kTableLength;
  const auto* masks = kinds + kTableLength;
  auto read = [&](int64_t off) {
    uint32_t w = 0;
    Stream.SetPosition(off);
    Stream.ReadBuffer(&w, 4);
    return w;
  };
  auto write = [&](int64_t off, uint32_t w) {
    Stream.SetPosition(off);
    Stream.WriteBuffer(&w, 4);
  };
  int64_t off = 0;
  int i = 0;
  try {
    while (off < size) {
      // A step of 0 or less (a table other than the build's) ends the pass
      // rather than repairing one word without end.
      if (steps[i] <= 0) break;
      // The step is added before the first read, so the word at offset 0 is never repaired. A
      // first step of 3 goes to offset 12.
      off += 4 * static_cast<int64_t>(steps[i]);
      if (off + 4 > size) break;
      uint32_t w = read(off);
      const int32_t kind = kinds[i];
      if (kind == 0) {
        const uint32_t m = static_cast<uint32_t>(masks[i]);
        // Swaps the masked bits between the two halves of the word: with m=0x00FF, 0x11223344
        // becomes 0x11443322.
        w = (w & ~(m | (m << 16))) | ((w & m) << 16) | ((w & (m << 16)) >> 16);
        write(off, w);
      } else if (kind >= 1 && kind <= 3) {
        // Rotates left by whole bytes: kind 1 turns 0x11223344 into 0x22334411. Any other kind
        // leaves the word as it is.
        const int bits = 8 * kind;
        write(off, (w << bits) | (w >> (32 - bits)));
      }
      i = i + 1 > 16 ? 0 : i + 1;
    }
  } catch (const std::exception&) {
    // Words repaired before the failure stay changed, so the stream is of no further use to the
    // caller.
    ErrMsg = "UnBlow failed at repairCnt=" + std::to_string(i) + " off=" + std::to_string(off) +
             "=0x" + UIntToHexDigits(static_cast<uint32_t>(off), 8) +
             " ctype=" + std::to_string(kinds[i]);
    return false;
  }
  // Comes after the repairs, since a rotation would also move the bits of the constant. One to
  // three bytes after the last whole word stay as they are.
  for (int64_t x = 0; x + 4 <= size; x += 4) write(x, read(x) ^ Table.Xor);
  if (AddedBytes != 0) {
    Log(LogId, "UnBlow: remove " + std::to_string(AddedBytes));
    Log(LogId, "Unblow remove " + std::to_string(AddedBytes) + " added bytes");
    // The cut comes last because the added bytes complete the final word: at size 100 with 3
    // added, cutting first would leave byte 96 outside the XOR.
    Stream.SetSize(size - AddedBytes);
  }
  return true;
}
