// Loggers named by integer log ids. Every routine does nothing (and returns
// an empty or false result) for an id that names no logger.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "helpers.h"
#include "streams.h"

// "none": an object that has no logger yet logs through this id.
constexpr int kLogIdNone = -1;

enum TLogMode : uint8_t { logUnlimited = 0, logOverwrite = 1, logCreateNew = 2 };

constexpr uint32_t kDefaultLogSizeLimit = 20971520;

std::string LogModeToStr(TLogMode mode);

// One logger: at most one open log file with a 30-column line prefix (time
// and thread), size and time limits with rotation, deletion of files that
// turned out useless, a free-disk guard, and a ring of the last lines kept
// while no file is open. The free functions below are the interface the rest
// of the system uses; the class is public for tests and diagnostics.
class TLogger {
 public:
  static constexpr int kMemSize = 1000;
  static constexpr uint64_t kErrorLogTimeLimitMs = 30 * 60 * 1000;
  static constexpr double kMinFreeDiskPercent = 10.0;

  explicit TLogger(int id);
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  int Id() const { return id_; }
  void Log(const std::string& text);
  void Error(const std::string& text);
  void Write(const std::string& text);
  void EndLine();
  void Open(const std::string& file_name);
  void SetErrorLog(bool error_only);
  void SetLimits(TLogMode mode, uint32_t size_limit);
  void SetHeader(TStringList header);
  TStringList Header();
  void SetDirectory(const std::string& directory);
  void EnableMemory(bool enabled) { mem_enabled_.store(enabled, std::memory_order_relaxed); }
  // Writes the ring into an exception file when no file is open and the ring is on.
  void WriteExceptionFile();

  bool IsOpen() const { return file_open_.load(std::memory_order_relaxed); }
  bool MemEnabled() const { return mem_enabled_.load(std::memory_order_relaxed); }
  std::string LastError();
  std::string FileName();
  std::string BaseFileName();
  std::string PrevFileName();
  std::string Directory();
  // The ring's lines, oldest first.
  TStringList MemLines();

 private:
  std::string FormatLine(const std::string& text, bool end_of_line);
  // Writes bytes into the open file; a short write releases the stream.
  void WriteRaw(const std::string& bytes);
  void WriteLine(const std::string& text) { WriteRaw(FormatLine(text, true)); }
  void AfterWrite();
  void AddToMemory(std::string line);
  bool OpenFile();
  std::string MakeFileName(const std::string& base);
  std::string NextFileName();
  void Close();
  void CheckLimits();
  void ReleaseStream();

  // Everything below is guarded by lock_, except the atomics, which the free
  // functions read before taking the lock to skip building unused lines.
  const int id_;
  std::recursive_mutex lock_;
  std::atomic<bool> file_open_{false};
  std::atomic<bool> accepting_{false};  // a file is open, or a rotation is reopening one
  std::atomic<bool> mem_enabled_{false};
  bool check_after_write_ = false;
  bool in_check_limits_ = false;
  std::unique_ptr<TFileStream> stream_;
  int64_t position_ = 0;  // write position in stream_, kept here to save a system call per line
  std::string base_file_name_;
  std::string file_name_;
  bool only_header_ = false;
  uint64_t last_thread_id_ = 0;
  int64_t last_time_ = -1;  // time of day in ms of the last formatted line; -1 = none
  bool at_line_start_ = false;
  uint64_t open_ticks_ = 0;
  bool error_log_ = false;
  std::string last_error_;
  bool error_occurred_ = false;
  std::string prev_file_name_;
  bool prev_error_occurred_ = false;
  TStringList header_;
  uint32_t size_limit_ = 0;
  TLogMode mode_ = logUnlimited;
  bool limits_changed_ = false;
  std::vector<std::string> mem_lines_;
  int mem_index_ = 0;
  bool mem_wrapped_ = false;
  std::string directory_;
  // Names begun within the second of used_stamp_ (mode logCreateNew), so that a
  // new file never overwrites one this logger just ended.
  std::string used_stamp_;
  TStringList used_names_;
  std::string pending_file_name_;  // the name announced by a rotation
};

int CreateLogger();
TLogger* GetLogger(int id);

void Log(int id, const std::string& text);
void LogWarning(int id, const std::string& text);
void LogError(int id, const std::string& text);
void LogException(int id, const std::string& text, const std::exception& e);
void LogWrite(int id, const std::string& text);
void LogEndLine(int id);
bool LogIsOpen(int id);
void LogOpen(int id, const std::string& file_name, bool error_only);
std::string LogLastError(int id);
// A copy of the extra header lines (empty when there are none).
TStringList LogGetHeader(int id);
void LogSetHeader(int id, TStringList header);
void LogSetLimits(int id, TLogMode mode, uint32_t size_limit);
void LogEnableMemory(int id, bool enabled);
void LogSetDirectory(int id, const std::string& directory);

struct TDiskSpace {
  int64_t Size = 0;
  int64_t Free = 0;
  std::string ErrorText;
};

void GetDiskSpace(TDiskSpace& space, const std::string& path);
double GetFreeDiskPercent(const std::string& path);

// Tests replace the file-system query behind GetDiskSpace; an empty function
// restores the real one.
using DiskSpaceQuery = std::function<void(TDiskSpace& space, const std::string& path)>;
void SetDiskSpaceQuery(DiskSpaceQuery query);

// Explicit start and end of the logging unit (called by the program's start
// and end, not by static initialisers). Finalisation logs
// "LogUnit.finalization" through id 0 and frees every logger.
void LogInitialize();
void LogFinalize();
