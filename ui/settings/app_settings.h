// The program's settings store: an ordered list of name=value lines kept in
// memory and loaded from and saved to one plain text file. Typed reads add a
// missing name with its default; writes change a line only when its value
// differs. Names match without regard to ASCII letter case; the first of two
// lines with one name is the one that counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TAppSettings {
 public:
  TAppSettings();

  // Remembers Name as FileName. A missing file is created empty; a file that
  // can neither be read nor created leaves the list as it is, sets LastError
  // to the system's error code and Loaded to false.
  void LoadFromFile(const std::string& Name);

  std::string ReadString(const std::string& Name, const std::string& Default);
  // A value that is no decimal number of the type reads as Default (logged);
  // its line is kept as it is.
  int32_t ReadInt(const std::string& Name, int32_t Default);
  uint32_t ReadUInt(const std::string& Name, uint32_t Default);
  bool ReadBool(const std::string& Name, bool Default);

  // A name that is empty or holds "=", CR or LF, and a value that holds CR or
  // LF, would break the line format: such a write is refused with a log line.
  void WriteString(const std::string& Name, const std::string& Value);
  void WriteInt(const std::string& Name, int32_t Value);
  void WriteUInt(const std::string& Name, uint32_t Value);
  void WriteBool(const std::string& Name, bool Value);

  // Removes every line whose name begins with Prefix (case-sensitive).
  void DeleteKeysWithPrefix(const std::string& Prefix);
  // Removes every line whose name is Name (matched like the reads).
  void DeleteKey(const std::string& Name);

  // Sets INI_Version, then writes all lines to FileName when it is set: into a
  // temporary file beside it that is renamed over it, so a crash mid-write
  // leaves the old file whole. A write error is swallowed (logged).
  void Save();
  void SaveAs(const std::string& Name);

  // A list kept as CountKey (the number of entries) and Prefix + index, index
  // 0 to count - 1. ReadList gives the entries that are not empty, in order;
  // WriteList writes the count and each entry (lines of a longer list
  // written before stay, unread).
  std::vector<std::string> ReadList(const std::string& CountKey, const std::string& Prefix);
  void WriteList(const std::string& CountKey, const std::string& Prefix,
                 const std::vector<std::string>& List);

  // Known LAN hosts keep their address under a reserved prefix, so that a
  // host name never collides with a settings key ("Debug", "F", "Function")
  // and removing one host removes no other ("pc1" and "pc10").
  static std::string HostAddressKey(const std::string& Host);
  std::string ReadHostAddress(const std::string& Host);
  void WriteHostAddress(const std::string& Host, const std::string& Address);
  void DeleteHostAddress(const std::string& Host);

  // Log lines of the store (refused writes, unreadable numbers, save errors).
  void SetLogId(int LogId) { log_id_ = LogId; }

  const std::vector<std::string>& Lines() const { return lines_; }
  // The name of a line: the text before its first "="; false for a line
  // without "=", which is kept but never matched.
  static bool LineName(const std::string& Line, std::string& Name);

  bool AutoSave = false;
  bool IsNew = false;
  std::string FileName;
  bool Loaded = false;
  int32_t IniVersion = 0;
  int LastError = 0;

 private:
  // Index of the first line named Name, or -1.
  int Find(const std::string& Name) const;
  bool Value(const std::string& Name, std::string& Value) const;
  void Add(const std::string& Name, const std::string& Value);

  std::vector<std::string> lines_;
  int log_id_ = -1;
};
