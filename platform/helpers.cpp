/*
 * Converts between raw bytes, numbers and texts, and splits, checks and measures them. Most of the
 * work rests on a few shared routines: AppendHex produces the digits of the byte dumps,
 * TryStrToInt does the decimal parsing behind StrToInt and IsByteStr, and Fixed2 supplies the
 * decimals for percentages and sizes. Strings serve both as text and as byte containers, so bytes
 * pass through unsigned char before they are shifted, compared or printed. The functions keep no
 * state between calls; what they read from outside is the clock and the working directory.
 */
#include "helpers.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>

#include "qz_exception.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHex(std::string& out, const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Where char is signed, 0x85 would be negative and its shifted value would index before
    // kHexDigits.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
}

// Two decimals, halves rounded away from zero (1.125 gives 1.13), as the
// number texts of the original platform do.
std::string Fixed2(double value) {
  // to_chars alone would turn the exact half 1.125 into 1.12; scaling first gives 112.5, rounded
  // to 113, hence 1.13. From 1e15 upwards a double has hardly any decimals left to round, so the
  // scaling is skipped.
  if (std::fabs(value) < 1e15) value = std::round(value * 100.0) / 100.0;
  if (value == 0) value = 0;  // no "-0.00"
  // The largest double has 309 digits before the point; with sign, point and two decimals it still
  // fits, so the conversion result needs no error check.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  return std::string(buf, r.ptr);
}

}  // namespace

bool TryStrToInt(const std::string& text, int32_t& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a leading "-" but not a "+", so the plus is stepped over here.
  if (first != last && *first == '+') ++first;
  if (first == last) return false;
  const auto r = std::from_chars(first, last, value, 10);
  // Both tests are needed: "12a" parses as 12 without an error but stops before the "a", while
  // 2147483648 is consumed whole and reports a range error. After "12a" value already holds 12, so
  // callers may use it only when the result is true.
  return r.ec == std::errc() && r.ptr == last;
}

int32_t StrToInt(const std::string& text) {
  int32_t value = 0;
  if (!TryStrToInt(text, value)) throw EConvertError("'" + text + "' is not a valid integer value");
  return value;
}

std::string StringToHex(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHex(out, bytes.data(), bytes.size());
  return out;
}

std::string RawToHex(const std::string& raw) {
  return StringToHex(raw);
}

std::string ArrayOfByteToHex(const std::vector<uint8_t>& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHex(out, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return out;
}

std::string ArrayOfByteToString(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string StringToHexGrouped(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 2 + 2);
  const size_t n = bytes.size();
  // The minimum keeps short input within bounds: three bytes 85 38 01 give "8538 01", and two
  // bytes give "8538" without a trailing blank.
  AppendHex(out, bytes.data(), std::min<size_t>(n, 2));
  if (n > 2) {
    out.push_back(' ');
    AppendHex(out, bytes.data() + 2, std::min<size_t>(n - 2, 2));
  }
  if (n > 4) {
    out.push_back(' ');
    AppendHex(out, bytes.data() + 4, n - 4);
  }
  return out;
}

std::string DoubleToHex(double value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  std::string out;
  AppendHex(out, bytes, sizeof bytes);
  return out;
}

std::string IntToHexDigits(int32_t value, int digits) {
  // Negative values show their 32-bit two's complement.
  auto v = static_cast<uint32_t>(value);
  std::string out;
  // The body runs once even for 0, which therefore gives "0" and not an empty text.
  do {
    out.insert(out.begin(), kHexDigits[v & 0x0F]);
    v >>= 4;
  } while (v != 0);
  // digits is a minimum width and never cuts: 0x1A3 gives "01A3" for 4 and "1A3" for 2. Comparing
  // as int makes a negative width mean no padding.
  if (digits > static_cast<int>(out.size()))
    out.insert(0, static_cast<size_t>(digits) - out.size(), '0');
  return out;
}

std::string InsertThousandSeparator(std::string s, char separator) {
  // Each step looks at the length after the previous insertions, so the
  // positions 3, 7, 11, ... already account for the separators before them.
  for (size_t pos : {3u, 7u, 11u, 15u, 19u}) {
    // For "1234567" position 3 gives "1234,567", now 8 long, and position 7 then gives
    // "1,234,567". The strict comparison leaves "123" without a leading separator.
    if (s.size() > pos) s.insert(s.size() - pos, 1, separator);
  }
  return s;
}

std::string IntToStrSep(int32_t value, char separator) {
  return InsertThousandSeparator(std::to_string(value), separator);
}

std::string Int64ToStrSep(int64_t value, char separator) {
  return InsertThousandSeparator(std::to_string(value), separator);
}

std::string UInt64ToStrSep(uint64_t value, char separator) {
  return InsertThousandSeparator(std::to_string(value), separator);
}

std::string UIntToStr(uint64_t value) {
  return std::to_string(value);
}

// Locale-independent: "." is the decimal separator whatever locale the window
// toolkit installs.
std::string PercentToStr(double value) {
  return Fixed2(value) + "%";
}

// The quotient uses "," for thousands and "." for decimals, independent of the
// locale (1,024.00 KB).
std::string SizeToStr(int64_t bytes) {
  // Each limit belongs to the smaller unit: 1024 stays "1024 Bytes", 1025 becomes "1.00 KB", and
  // 1048576 is still "1,024.00 KB".
  if (bytes <= 1024) return std::to_string(bytes) + " Bytes";
  double divisor = 1073741824.0;
  const char* unit = " GB";
  if (bytes <= 1048576) {
    divisor = 1024.0;
    unit = " KB";
  } else if (bytes <= 1073741824) {
    divisor = 1048576.0;
    unit = " MB";
  }
  const std::string fixed = Fixed2(static_cast<double>(bytes) / divisor);
  const size_t point = fixed.find('.');
  // Only the whole part is grouped, because InsertThousandSeparator counts from the end of its
  // text and would count the decimals too. Fixed2 writes two decimals here, so the point is
  // present.
  return InsertThousandSeparator(fixed.substr(0, point), ',') + fixed.substr(point) + unit;
}

uint16_t SwapWord(uint16_t value) {
  // The operands are promoted to int, so the left shift keeps the high byte above bit 15 until the
  // cast drops it: 0x1234 becomes 0x3412.
  return static_cast<uint16_t>((value << 8) | (value >> 8));
}

uint32_t SwapDWord(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) |
         (value << 24);
}

std::string WordToBinStr(uint16_t value) {
  // The braces build a string of exactly these two characters, zero bytes included; 0x0012 gives
  // the bytes 00 12.
  return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
}

std::string IntToBinStr(int32_t value) {
  return LongWordToBinStr(static_cast<uint32_t>(value));
}

std::string LongWordToBinStr(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>((value >> 16) & 0xFF),
          static_cast<char>((value >> 8) & 0xFF), static_cast<char>(value & 0xFF)};
}

std::string DWordToIP(uint32_t value) {
  return std::to_string(value & 0xFF) + "." + std::to_string((value >> 8) & 0xFF) + "." +
         std::to_string((value >> 16) & 0xFF) + "." + std::to_string(value >> 24);
}

uint32_t IPToDWord(const std::string& text) {
  TStringList parts;
  // SplitString yields no empty part after a final point, so "1.2.3." has three parts and is
  // refused by the count; an empty part in the middle fails in StrToInt instead.
  SplitString(text, ".", parts);
  if (parts.size() < 4) throw EConvertError("'" + text + "' is not a valid IP address");
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto part = static_cast<uint32_t>(StrToInt(parts[static_cast<size_t>(i)]));
    // Part i lands in byte i, so the parts 1, 2, 3, 4 give 0x04030201, the order DWordToIP reads
    // back.
    value |= (part & 0xFF) << (8 * i);
  }
  return value;
}

std::string IPToBinStr(const std::string& text) {
  std::string bytes;
  std::string rest = text;
  if (rest.empty()) return {};
  for (int i = 0; i < 3; ++i) {
    const size_t point = rest.find('.');
    // Too few points give an empty result, whereas a part that is not a number raises
    // EConvertError from StrToInt.
    if (point == std::string::npos) return {};
    bytes.push_back(static_cast<char>(StrToInt(rest.substr(0, point)) & 0xFF));
    rest.erase(0, point + 1);
  }
  // The last part is everything after the third point, so a fifth part makes StrToInt raise.
  bytes.push_back(static_cast<char>(StrToInt(rest) & 0xFF));
  return bytes;
}

std::string BinStrToIP(const std::string& bytes) {
  if (bytes.size() != 4) return {};
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out;
}

bool IsByteStr(const std::string& text) {
  int32_t value = 0;
  return TryStrToInt(text, value) && value >= 0 && value <= 255;
}

bool IsValidIP(const std::string& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) < 33) ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) < 33) --last;
  if (first == last) return false;

  bool result = true;
  int points = 0;
  // Start of the current run of digits; npos means that no digit has followed the last point.
  size_t run_start = std::string::npos;
  for (size_t i = first; i < last; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (run_start == std::string::npos) run_start = i;
    } else if (c == '.') {
      ++points;
      if (run_start == std::string::npos) {
        result = false;  // an empty part; the scan goes on
      } else {
        const bool ok = IsByteStr(text.substr(run_start, i - run_start));
        run_start = std::string::npos;
        if (!ok) return false;
      }
    } else {
      return false;
    }
  }
  // A final point leaves run_start at npos, so "1.2.3." fails here. The last part has no point
  // behind it and is checked separately below.
  if (!result || points != 3 || run_start == std::string::npos) return false;
  return IsByteStr(text.substr(run_start, last - run_start));
}

bool IsValidHostArgument(const std::string& text) {
  if (IsValidIP(text)) return true;
  // A command-line tool would take a leading "-" as the start of an option, so it is refused
  // although "-" is allowed later in a name.
  if (text.empty() || text[0] == '-') return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string ReplaceCRLF(const std::string& text, char replacement) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = replacement;
  }
  return out;
}

// Existing entries of list stay. "a,,b" adds "a", an empty part and "b", but "a," adds only "a",
// and an empty text adds nothing.
bool SplitString(const std::string& text, const std::string& delimiter, TStringList& list) {
  size_t start = 0;
  while (start < text.size()) {
    // An empty delimiter is never found, so the text stays whole.
    const size_t p = delimiter.empty() ? std::string::npos : text.find(delimiter, start);
    if (p == std::string::npos) {
      list.push_back(text.substr(start));
      break;
    }
    list.push_back(text.substr(start, p - start));
    start = p + delimiter.size();
  }
  return true;
}

int64_t MillisecondsBetweenDates(WallTime a, WallTime b) {
  using namespace std::chrono;
  // Subtracting the earlier time from the later makes the order of the arguments irrelevant. A gap
  // of 1499999 ns gives 1 ms, one of 1500000 ns gives 2.
  const int64_t ns = duration_cast<nanoseconds>(a > b ? a - b : b - a).count();
  return (ns + 500000) / 1000000;  // rounded half up
}

int64_t MillisecondsSince(WallTime t) {
  return MillisecondsBetweenDates(t, Clock().Now());
}

bool IsToolsDataCmd(const std::string& command) {
  if (command.size() < 2 || static_cast<unsigned char>(command[0]) != 0x85) return false;
  const auto second = static_cast<unsigned char>(command[1]);
  // The codes are contiguous up to 0x3E and then only even ones, so 0x39 matches but 0x3F and 0x41
  // do not.
  return (second >= 0x38 && second <= 0x3E) || second == 0x40 || second == 0x42 || second == 0x44 ||
         second == 0x46 || second == 0x48;
}

std::string GetWorkingDir() {
  std::string buf(256, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the buffer is too small, and the loop retries with twice the size; any other
    // failure gives an empty text.
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

std::string ExtractCurrentDirPath() {
  const std::string dir = GetWorkingDir();
  const size_t slash = dir.rfind('/');
  // "/data/run" gives "/data/", and "/data" gives "/". A failed GetWorkingDir has no slash and
  // gives an empty text.
  return slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
}
