/*
 * Keeps the settings as raw text lines in file order, so blank lines and lines without "=" survive
 * a load and save. Every lookup scans the lines through Find, and the typed reads and writes
 * convert to and from text on top of that. A read can therefore change the list by adding a
 * default, but only Save and SaveAs carry such changes to an existing file. LoadFromFile replaces
 * the whole list once the file has been read completely.
 */
#include "app_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "logger.h"
#include "settings_keys.h"

using namespace settings_keys;

namespace {

// Folds only A-Z, independent of the locale; other bytes, such as those of UTF-8 letters, must
// match exactly.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// The whole text must be a number in T's range: "12 " and "12x" fail, as does an empty text.
// std::from_chars takes no leading "+", so it is skipped first.
template <typename T>
bool ParseDecimal(const std::string& text, T& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  const auto [end, error] = std::from_chars(first, last, value, 10);
  return error == std::errc() && end == last && first != last;
}

// Writes all of `bytes` to `fd`; false on any error.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from what was done; an
    // interrupted call is repeated.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TAppSettings::TAppSettings() {
  // On the still empty list this read also adds the setting's default line.
  AutoSave = ReadBool(kAutoSaveSettings, false);
}

bool TAppSettings::LineName(const std::string& Line, std::string& Name) {
  const size_t eq = Line.find('=');
  if (eq == std::string::npos) return false;
  Name = Line.substr(0, eq);
  return true;
}

int TAppSettings::Find(const std::string& Name) const {
  std::string name;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (LineName(lines_[i], name) && SameName(name, Name)) return static_cast<int>(i);
  }
  return -1;
}

bool TAppSettings::Value(const std::string& Name, std::string& Value) const {
  const int i = Find(Name);
  if (i < 0) return false;
  // Cuts at the first "=" only, so "Path=a=b" has the value "a=b".
  Value = lines_[i].substr(lines_[i].find('=') + 1);
  return true;
}

// Does not look for an existing line. Callers make sure the name is missing, since Find would stop
// at the earlier line.
void TAppSettings::Add(const std::string& Name, const std::string& Value) {
  lines_.push_back(Name + "=" + Value);
}

void TAppSettings::LoadFromFile(const std::string& Name) {
  FileName = Name;
  LastError = 0;
  FILE* file = std::fopen(Name.c_str(), "rb");
  if (file == nullptr && errno == ENOENT) {
    // O_EXCL makes the call create the file or fail, so a file that has appeared since the first
    // fopen is never opened here.
    const int fd = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // errno is saved before logging, which may change it.
      LastError = errno;
      Loaded = false;
      Log(log_id_, "TAppSettings.LoadFromFile can not create " + Name);
      return;
    }
    ::close(fd);
    file = std::fopen(Name.c_str(), "rb");
  }
  if (file == nullptr) {
    LastError = errno;
    Loaded = false;
    Log(log_id_, "TAppSettings.LoadFromFile can not read " + Name);
    return;
  }
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    LastError = EIO;
    Loaded = false;
    return;
  }
  // A UTF-8 byte-order mark is accepted and dropped; lines may end in LF or CR LF.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  // The old list is dropped only now, so a failed read above leaves it intact.
  lines_.clear();
  size_t start = 0;
  // "A=1\r\nB=2\n" gives two lines: the final LF ends the second and starts no third. A blank line
  // in between is kept as an empty entry.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
    start = end + 1;
  }
  // An empty or just created file gives Loaded false and IsNew true with LastError 0, which tells
  // it from a failed load.
  Loaded = !lines_.empty();
  IsNew = lines_.empty();
}

std::string TAppSettings::ReadString(const std::string& Name, const std::string& Default) {
  std::string value;
  // A line that exists with an empty value returns the empty text, not Default.
  if (Value(Name, value)) return value;
  Add(Name, Default);
  return Default;
}

int32_t TAppSettings::ReadInt(const std::string& Name, int32_t Default) {
  std::string text;
  if (!Value(Name, text)) {
    Add(Name, std::to_string(Default));
    return Default;
  }
  int32_t value;
  if (ParseDecimal(text, value)) return value;
  Log(log_id_,
      "TAppSettings.ReadInt " + Name + " is no number, default " + std::to_string(Default));
  return Default;
}

uint32_t TAppSettings::ReadUInt(const std::string& Name, uint32_t Default) {
  std::string text;
  if (!Value(Name, text)) {
    Add(Name, std::to_string(Default));
    return Default;
  }
  uint32_t value;
  // Accepts 0 to 4294967295; "-1" and "4294967296" give Default.
  if (!text.empty() && text[0] != '-' && ParseDecimal(text, value)) return value;
  Log(log_id_,
      "TAppSettings.ReadUInt " + Name + " is no number, default " + std::to_string(Default));
  return Default;
}

bool TAppSettings::ReadBool(const std::string& Name, bool Default) {
  std::string value;
  // Only the exact text "True" is true. Anything else on an existing line, even "true" or "1",
  // reads as false and not as Default.
  if (Value(Name, value)) return value == "True";
  Add(Name, Default ? "True" : "False");
  return Default;
}

void TAppSettings::WriteString(const std::string& Name, const std::string& Value) {
  if (Name.empty() || Name.find('=') != std::string::npos || HasLineBreak(Name) ||
      HasLineBreak(Value)) {
    Log(log_id_, "TAppSettings.WriteString refused: name or value would break the line format");
    return;
  }
  const int i = Find(Name);
  if (i < 0) {
    // An empty value is not added for a missing name, but it does blank an existing line.
    if (!Value.empty()) Add(Name, Value);
    return;
  }
  // A changed line takes the caller's spelling of the name; an unchanged one keeps its own.
  if (lines_[i].substr(lines_[i].find('=') + 1) != Value) lines_[i] = Name + "=" + Value;
}

void TAppSettings::WriteInt(const std::string& Name, int32_t Value) {
  WriteString(Name, std::to_string(Value));
}

void TAppSettings::WriteUInt(const std::string& Name, uint32_t Value) {
  WriteString(Name, std::to_string(Value));
}

void TAppSettings::WriteBool(const std::string& Name, bool Value) {
  WriteString(Name, Value ? "True" : "False");
}

void TAppSettings::DeleteKeysWithPrefix(const std::string& Prefix) {
  std::string name;
  // Walking backwards keeps an erase from shifting lines not yet visited.
  for (size_t i = lines_.size(); i-- > 0;) {
    if (LineName(lines_[i], name) && name.rfind(Prefix, 0) == 0) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

std::vector<std::string> TAppSettings::ReadList(const std::string& CountKey,
                                                const std::string& Prefix) {
  std::vector<std::string> list;
  const int32_t count = ReadInt(CountKey, 0);
  for (int32_t i = 0; i < count; ++i) {
    // A missing entry is added as an empty line by this read and then skipped. With a count of 3
    // and entry 1 empty, the result holds entries 0 and 2.
    std::string entry = ReadString(Prefix + std::to_string(i), "");
    if (!entry.empty()) list.push_back(std::move(entry));
  }
  return list;
}

void TAppSettings::WriteList(const std::string& CountKey, const std::string& Prefix,
                             const std::vector<std::string>& List) {
  WriteInt(CountKey, static_cast<int32_t>(List.size()));
  for (size_t i = 0; i < List.size(); ++i) WriteString(Prefix + std::to_string(i), List[i]);
}

void TAppSettings::DeleteKey(const std::string& Name) {
  std::string name;
  // Goes on after a match, because a remaining duplicate would otherwise become the line that
  // counts.
  for (size_t i = lines_.size(); i-- > 0;) {
    if (LineName(lines_[i], name) && SameName(name, Name)) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void TAppSettings::Save() {
  // Comes before the FileName check, so the version is in the list even when nothing is written.
  WriteInt(kIniVersion, IniVersion);
  if (FileName.empty()) return;
  // A settings file made read-only stays as it is.
  if (::access(FileName.c_str(), F_OK) == 0 && ::access(FileName.c_str(), W_OK) != 0) {
    Log(log_id_, "TAppSettings.Save " + FileName + " is read-only");
    return;
  }
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  // mkostemp replaces the X's in place, so temp then holds the real name for the rename or the
  // unlink.
  std::string temp = FileName + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    Log(log_id_, "TAppSettings.Save can not write " + FileName);
    return;
  }
  ::fchmod(fd, 0644);
  // The data is flushed to disk before the rename puts it under the settings file's name.
  const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  // The rename runs only when write, flush and close all succeeded; on any failure the temporary
  // file is removed.
  if (!written || !closed || std::rename(temp.c_str(), FileName.c_str()) != 0) {
    ::unlink(temp.c_str());
    Log(log_id_, "TAppSettings.Save can not write " + FileName);
  }
}

void TAppSettings::SaveAs(const std::string& Name) {
  // The new name stays, so later Save calls write there too.
  FileName = Name;
  Save();
}

std::string TAppSettings::HostAddressKey(const std::string& Host) {
  return kHostAddressPrefix + Host;
}

std::string TAppSettings::ReadHostAddress(const std::string& Host) {
  std::string value;
  // Uses Value rather than ReadString, so asking for an unknown host adds no line.
  return Value(HostAddressKey(Host), value) ? value : std::string();
}

void TAppSettings::WriteHostAddress(const std::string& Host, const std::string& Address) {
  WriteString(HostAddressKey(Host), Address);
}

void TAppSettings::DeleteHostAddress(const std::string& Host) {
  DeleteKey(HostAddressKey(Host));
}
