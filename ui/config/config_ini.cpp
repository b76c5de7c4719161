/*
 * Converts a configuration record to key=value lines and back. WriteConfigIni puts the values into
 * the store; ReadConfigIni looks each key up through a Reader, which remembers the first value
 * that does not convert. The caller's values are replaced only after all keys were read without an
 * error, so a bad file changes nothing.
 */
#include "config_ini.h"

#include <cctype>
#include <charconv>

#include "app_settings.h"

const char* const kConfigIniFileName = "DI_VA-Rodovove_Standard.ini";
const char* const kConfigIniExtension = "ini";
const char* const kConfigIniFilter =
    "DI_VA-Rodovove ini files (DI_VA-Rodovove*.ini);;all ini files (*.ini)";

namespace {

// Compares without regard to case. Both strings must end together, so "PPI" does not match "PPIx".
// The casts are needed because tolower is undefined for negative char values.
bool SameKey(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return i == a.size() && b[i] == 0;
}

// The value of the first line named `key`; false when there is none.
bool Find(const TAppSettings& store, const char* key, std::string& value) {
  std::string name;
  for (const std::string& line : store.Lines()) {
    if (TAppSettings::LineName(line, name) && SameKey(name, key)) {
      // Skips the name and the "=" behind it. This needs LineName to return the name exactly as it
      // stands in the line, since its length is the offset.
      value = line.substr(name.size() + 1);
      return true;
    }
  }
  return false;
}

// Each read leaves `out` alone when the key is missing or its value is bad, so the defaults of
// TConfigIniValues survive.
class Reader {
 public:
  explicit Reader(const TAppSettings& store) : store_(store) {}

  void Text(const char* key, std::string& out) {
    std::string v;
    if (Find(store_, key, v)) out = v;
  }
  // The low 32 bits of a 64-bit value.
  void Unsigned(const char* key, uint32_t& out) {
    std::string v;
    if (!Find(store_, key, v)) return;
    int64_t n = 0;
    if (!TryParseIniInt64(v, n)) return Fail(key, v);
    // Cutting to 32 bits lets a negative number stand for its bit pattern: -1 becomes 0xFFFFFFFF.
    out = static_cast<uint32_t>(n);
  }
  void Signed(const char* key, int32_t& out) {
    std::string v;
    if (!Find(store_, key, v)) return;
    int64_t n = 0;
    if (!TryParseIniInt64(v, n)) return Fail(key, v);
    // Hexadecimal text is taken as a bit pattern, so "$FFFFFFFF" gives -1, while the same number
    // in decimal, 4294967295, is out of range and fails.
    const bool hex = v.find_first_of("$xX") != std::string::npos;
    if (hex && n >= 0 && n <= 0xFFFFFFFFLL) {
      out = static_cast<int32_t>(static_cast<uint32_t>(n));
    } else if (n >= INT32_MIN && n <= INT32_MAX) {
      out = static_cast<int32_t>(n);
    } else {
      Fail(key, v);
    }
  }
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  void Fail(const char* key, const std::string& value) {
    if (error_.empty()) error_ = std::string("Invalid value in INI file: ") + key + "=" + value;
  }
  const TAppSettings& store_;
  std::string error_;
};

}  // namespace

bool TryParseIniInt64(const std::string& text, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // A sign or prefix without digits, or an empty text, is no number.
  if (i == text.size()) return false;
  const char* first = text.data() + i;
  const char* last = text.data() + text.size();
  uint64_t magnitude = 0;
  const auto r = std::from_chars(first, last, magnitude, base);
  // from_chars skips no blanks and takes no sign for an unsigned type, so " 5" and "--5" fail
  // here, as do overflow and trailing characters.
  if (r.ec != std::errc() || r.ptr != last) return false;
  if (base == 16) {
    // Hexadecimal digits give the 64 bits as they stand.
    value = static_cast<int64_t>(magnitude);
    if (negative) value = static_cast<int64_t>(0 - magnitude);
    return true;
  }
  if (negative) {
    // The negative range reaches one further than the positive one: a magnitude of 2^63 is still
    // valid and gives INT64_MIN.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    value = static_cast<int64_t>(0 - magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(magnitude);
  }
  return true;
}

// Customer and ReservedInt9 are signed in the record but go out as unsigned 32-bit values, which
// is how ReadConfigIni takes them back. The key names must match the ones used there.
void WriteConfigIni(TAppSettings& store, const TQZ_FlashVariables& config) {
  store.WriteString("IpAddress", config.IpAddress);
  store.WriteString("Subnetmask", config.Subnetmask);
  store.WriteString("Gateway", config.Gateway);
  store.WriteUInt("CANrx", config.CANRxID);
  store.WriteUInt("CANtx", config.CANTxID);
  store.WriteString("NickName", config.NickName);
  store.WriteInt("HardFeature", config.HardFeature);
  store.WriteUInt("HardFeature32", config.HardFeature32);
  store.WriteUInt("Customer", static_cast<uint32_t>(config.Customer));
  store.WriteUInt("Reserved", static_cast<uint32_t>(config.ReservedInt9));
  store.WriteString("ReservedString", config.ReservedString1);
  store.WriteUInt("PPI", static_cast<uint32_t>(config.PPI));
}

bool ReadConfigIni(const TAppSettings& store, TConfigIniValues& values, std::string& error) {
  TConfigIniValues v;
  Reader r(store);
  r.Text("IpAddress", v.IpAddress);
  r.Text("Subnetmask", v.Subnetmask);
  r.Text("Gateway", v.Gateway);
  r.Unsigned("CANrx", v.CANrx);
  r.Unsigned("CANtx", v.CANtx);
  r.Text("NickName", v.NickName);
  r.Signed("HardFeature", v.HardFeature);
  r.Unsigned("HardFeature32", v.HardFeature32);
  r.Unsigned("Customer", v.Customer);
  r.Unsigned("Reserved", v.Reserved);
  r.Text("ReservedString", v.ReservedString);
  r.Unsigned("PPI", v.PPI);
  if (!r.Ok()) {
    error = r.Error();
    return false;
  }
  values = v;
  return true;
}
