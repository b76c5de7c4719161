#include "logger.h"

#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "qz_exception.h"

namespace {

const std::string kCRLF = "\r\n";
const std::string kAsterisks(57, '*');

// Loggers are only appended, never removed before LogFinalize. A slot is
// written before the count that publishes it (release), and readers load the
// count first (acquire), so a reader never sees a half-made slot.
constexpr int kMaxLoggers = 1024;
std::array<std::unique_ptr<TLogger>, kMaxLoggers> logger_slots;
std::atomic<int> logger_count{0};
std::mutex create_mutex;  // serialises appends

// Guards the replaceable free-space query.
std::mutex disk_query_mutex;
DiskSpaceQuery disk_query;

uint64_t CurrentThreadId() {
  thread_local const uint64_t id = static_cast<uint64_t>(::syscall(SYS_gettid));
  return id;
}

void Put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}

void Put3(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 100 % 10);
  Put2(p + 1, v % 100);
}

std::string Format(const char* fmt, const LocalDateTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, t.year, t.month, t.day, t.hour, t.minute, t.second,
                t.millisecond);
  return buf;
}

// The fixed date and time of header, closing and limit lines.
std::string DateTimeText() {
  return Format("%04d-%02d-%02d %02d:%02d:%02d", LocalNow());
}

std::string FileStamp() {
  return Format("%04d%02d%02d_%02d%02d%02d", LocalNow());
}

std::string FileStampMs() {
  return Format("%04d%02d%02d_%02d%02d%02d.%03d", LocalNow());
}

bool FileExists(const std::string& name) {
  std::error_code ec;
  return !name.empty() && std::filesystem::exists(name, ec);
}

bool DeleteFile(const std::string& name) {
  return ::unlink(name.c_str()) == 0;
}

// Splits a file name at the point that begins its extension (in the file
// part only); the extension keeps its point.
std::pair<std::string, std::string> SplitExtension(const std::string& name) {
  const size_t slash = name.rfind('/');
  const size_t point = name.rfind('.');
  if (point == std::string::npos || (slash != std::string::npos && point < slash)) {
    return {name, ""};
  }
  return {name.substr(0, point), name.substr(point)};
}

}  // namespace

std::string LogModeToStr(TLogMode mode) {
  switch (mode) {
    case logUnlimited:
      return "logUnlimited";
    case logOverwrite:
      return "logOverwrite";
    case logCreateNew:
      return "logCreateNew";
  }
  return std::to_string(static_cast<unsigned>(mode));
}

// ---------------------------------------------------------------------------
// TLogger

TLogger::TLogger(int id) : id_(id), mem_lines_(kMemSize) {}

TLogger::~TLogger() {
  try {
    Log("TLogger.Destroy(" + std::to_string(id_) + ")");
    Open("");
  } catch (...) {
    // Nothing may leave a destructor; the file is released with the stream.
  }
}

std::string TLogger::FormatLine(const std::string& text, bool end_of_line) {
  const LocalDateTime t = LocalNow();
  const int64_t time_of_day =
      ((t.hour * 60 + t.minute) * 60 + t.second) * int64_t{1000} + t.millisecond;
  std::string line;
  line.reserve(30 + text.size() + 2);
  line.assign(30, ' ');
  if (time_of_day != last_time_) {
    Put2(&line[0], t.hour);
    line[2] = ':';
    Put2(&line[3], t.minute);
    line[5] = ':';
    Put2(&line[6], t.second);
    line[8] = '.';
    Put3(&line[9], t.millisecond);
    last_time_ = time_of_day;
  }
  const uint64_t thread_id = CurrentThreadId();
  if (thread_id != last_thread_id_) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) line[13 + i] = kHex[(thread_id >> (60 - 4 * i)) & 0x0F];
    last_thread_id_ = thread_id;
  }
  line += text;
  if (end_of_line) line += kCRLF;
  check_after_write_ = end_of_line;
  return line;
}

void TLogger::ReleaseStream() {
  stream_.reset();
  file_open_.store(false, std::memory_order_relaxed);
  // A rotation closes and reopens under the lock; lines of other threads must
  // wait for it instead of being dropped by the unlocked check.
  if (!in_check_limits_) accepting_.store(false, std::memory_order_relaxed);
}

void TLogger::WriteRaw(const std::string& bytes) {
  if (!stream_) return;
  const size_t n = stream_->Write(bytes.data(), bytes.size());
  position_ += static_cast<int64_t>(n);
  // A failed write is not reported: logging must never break its caller. The
  // base name stays, so only a change of limits or name opens a file again.
  if (n != bytes.size()) ReleaseStream();
}

void TLogger::AfterWrite() {
  if (check_after_write_) CheckLimits();
}

void TLogger::AddToMemory(std::string line) {
  mem_lines_[static_cast<size_t>(mem_index_)] = std::move(line);
  if (++mem_index_ == kMemSize) {
    mem_index_ = 0;
    mem_wrapped_ = true;
  }
}

void TLogger::Log(const std::string& text) {
  if (!accepting_.load(std::memory_order_relaxed) && !MemEnabled()) return;
  std::lock_guard lock(lock_);
  if (stream_) {
    if (!at_line_start_) WriteRaw(kCRLF);
    only_header_ = false;
    WriteRaw(FormatLine(text, true));
    at_line_start_ = true;
    AfterWrite();
  } else if (MemEnabled()) {
    AddToMemory(FormatLine(text, false));
  }
}

void TLogger::Error(const std::string& text) {
  if (!accepting_.load(std::memory_order_relaxed) && !MemEnabled()) return;
  std::lock_guard lock(lock_);
  if (stream_) error_occurred_ = true;
  Log("ERROR: " + text);
}

void TLogger::Write(const std::string& text) {
  if (!accepting_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(lock_);
  if (!stream_) return;
  only_header_ = false;
  if (at_line_start_) {
    WriteRaw(FormatLine(text, false));
  } else {
    WriteRaw(text);
    check_after_write_ = false;
  }
  at_line_start_ = false;
}

void TLogger::EndLine() {
  if (!IsOpen()) return;
  std::lock_guard lock(lock_);
  if (!stream_ || at_line_start_) return;
  WriteRaw(kCRLF);
  at_line_start_ = true;
  check_after_write_ = true;  // a line is complete now
  AfterWrite();
}

void TLogger::SetErrorLog(bool error_only) {
  std::lock_guard lock(lock_);
  error_log_ = error_only;
}

void TLogger::Open(const std::string& file_name) {
  std::lock_guard lock(lock_);
  if (file_name == base_file_name_ && !limits_changed_) return;
  const bool was_only_header = only_header_;
  Close();
  base_file_name_ = file_name;
  if (OpenFile()) limits_changed_ = false;
  if (!base_file_name_.empty()) return;

  // Closed (or the open failed): drop files that turned out useless. Failures
  // to delete are ignored.
  if (error_log_ && !prev_error_occurred_ && FileExists(prev_file_name_)) {
    DeleteFile(prev_file_name_);
    prev_file_name_.clear();
  }
  if (error_log_ && !error_occurred_ && FileExists(file_name_)) {
    DeleteFile(file_name_);
    file_name_.clear();
  }
  if (was_only_header && FileExists(file_name_)) {
    DeleteFile(file_name_);
    file_name_.clear();
  }
}

std::string TLogger::MakeFileName(const std::string& base) {
  if (mode_ != logCreateNew) return base;
  const auto [stem, ext] = SplitExtension(base);
  return stem + "_" + FileStamp() + ext;
}

std::string TLogger::NextFileName() {
  std::string name = MakeFileName(base_file_name_);
  if (mode_ != logCreateNew) return name;
  // Within one second the time suffix repeats; a counter keeps the files this
  // logger already began in that second from being overwritten.
  const std::string stamp = FileStamp();
  if (stamp != used_stamp_) {
    used_stamp_ = stamp;
    used_names_.clear();
  }
  const auto [stem, ext] = SplitExtension(name);
  for (int n = 1; std::find(used_names_.begin(), used_names_.end(), name) != used_names_.end();
       ++n) {
    name = stem + "_" + std::to_string(n) + ext;
  }
  return name;
}

bool TLogger::OpenFile() {
  last_error_.clear();
  std::string pending;
  pending.swap(pending_file_name_);
  if (base_file_name_.empty()) return true;

  const double free_percent = GetFreeDiskPercent(base_file_name_);
  if (free_percent < kMinFreeDiskPercent) {  // NaN counts as enough
    last_error_ = "Insufficient free disk space (" + PercentToStr(free_percent) +
                  "), Logfile not created: " + base_file_name_;
    file_name_.clear();
    base_file_name_.clear();
    return false;
  }

  file_name_ = pending.empty() ? NextFileName() : pending;
  try {
    // Opening always empties the file.
    stream_ = std::make_unique<TFileStream>(file_name_, fmCreate);
    position_ = 0;
    file_open_.store(true, std::memory_order_relaxed);
    accepting_.store(true, std::memory_order_relaxed);
    if (mode_ == logCreateNew) used_names_.push_back(file_name_);
    error_occurred_ = false;
    open_ticks_ = GetTicks();
    WriteLine(DateTimeText() + " Log file opened: " + file_name_);
    WriteLine("ID=" + std::to_string(id_) + ", SizeLimit=" + std::to_string(size_limit_) +
              ", Type=" + LogModeToStr(mode_) + ", errorLog=" + BoolText(error_log_));
    for (const std::string& line : header_) WriteLine(line);
    if (!stream_) throw EWriteError("Stream write error");
    only_header_ = true;
    return true;
  } catch (const std::exception&) {
    last_error_ = "Logfile not created: " + file_name_;
    ReleaseStream();
    file_name_.clear();
    base_file_name_.clear();
    return false;
  }
}

void TLogger::Close() {
  if (stream_) {
    const std::string closed = "Log file closed, " + DateTimeText();
    if (mode_ == logOverwrite) {
      // Older content may follow in the file: the block marks where the
      // newest content ends.
      check_after_write_ = false;
      WriteRaw(kCRLF + kAsterisks + kCRLF + kAsterisks + kCRLF);
      WriteLine(closed);
      WriteRaw(kAsterisks + kCRLF + kAsterisks + kCRLF);
    } else {
      WriteLine(closed);
    }
    ReleaseStream();
  }
  last_thread_id_ = 0;
  last_time_ = -1;
}

void TLogger::CheckLimits() {
  if (in_check_limits_ || !stream_) return;
  in_check_limits_ = true;
  struct Reset {
    TLogger& logger;
    ~Reset() {
      logger.in_check_limits_ = false;
      logger.accepting_.store(logger.file_open_.load(std::memory_order_relaxed),
                              std::memory_order_relaxed);
    }
  } reset{*this};

  const bool time_limit =
      error_log_ && mode_ != logOverwrite && TicksSince(open_ticks_) > kErrorLogTimeLimitMs;
  const bool size_limit = mode_ != logUnlimited && position_ >= static_cast<int64_t>(size_limit_);
  if (!time_limit && !size_limit) return;

  if (size_limit) {
    WriteLine("LogSizeLimit (" + std::to_string(size_limit_) + ") reached " + DateTimeText());
  } else {
    WriteLine("LogTimeLimit (half an hour) reached " + DateTimeText());
  }
  if (!stream_) return;

  if (mode_ == logOverwrite) {
    try {
      stream_->SetSize(position_);
      stream_->Seek(0, TSeekOrigin::soBeginning);
      position_ = 0;
    } catch (const std::exception&) {
      ReleaseStream();
      return;
    }
    last_thread_id_ = 0;
    last_time_ = -1;
    WriteLine("Log file overwritten: " + file_name_ + ", " + DateTimeText());
    return;
  }

  pending_file_name_ = NextFileName();
  // Reopening the name of a kept file would empty it: the ended file when it
  // holds an error, or one kept by an earlier time rotation (every other file
  // of this logger is deleted when it ends). The next file then gets a free
  // "_N" name beside them.
  const bool name_is_kept =
      pending_file_name_ == file_name_ ? error_occurred_ : FileExists(pending_file_name_);
  if (mode_ != logCreateNew && time_limit && name_is_kept) {
    const auto [stem, ext] = SplitExtension(base_file_name_);
    for (int n = 1; pending_file_name_ == file_name_ || FileExists(pending_file_name_); ++n)
      pending_file_name_ = stem + "_" + std::to_string(n) + ext;
  }
  WriteLine("Continue in next Log file: " + pending_file_name_);
  if (time_limit) {
    if (!prev_file_name_.empty()) {
      if (error_occurred_ || prev_error_occurred_) {
        WriteLine("keep Previous logfile: " + prev_file_name_ + " ErrorOccurred: actual=" +
                  BoolText(error_occurred_) + " Previous=" + BoolText(prev_error_occurred_));
      } else if (DeleteFile(prev_file_name_)) {
        WriteLine("Previous logfile deleted: " + prev_file_name_);
      } else {
        WriteLine("Previous logfile delete failed: " + prev_file_name_);
      }
    }
    prev_file_name_ = file_name_;
    prev_error_occurred_ = error_occurred_;
  }
  const std::string base = base_file_name_;
  const std::string next = pending_file_name_;
  Open("");
  last_thread_id_ = 0;
  last_time_ = -1;
  pending_file_name_ = next;
  Open(base);
}

void TLogger::SetLimits(TLogMode mode, uint32_t size_limit) {
  std::lock_guard lock(lock_);
  if (mode == logUnlimited) {
    size_limit = 0;
  } else if (size_limit == 0) {
    size_limit = kDefaultLogSizeLimit;
  }
  if (mode != mode_ || size_limit != size_limit_) limits_changed_ = true;
  mode_ = mode;
  size_limit_ = size_limit;
}

void TLogger::SetHeader(TStringList header) {
  std::lock_guard lock(lock_);
  header_ = std::move(header);
}

TStringList TLogger::Header() {
  std::lock_guard lock(lock_);
  return header_;
}

void TLogger::SetDirectory(const std::string& directory) {
  std::string dir = directory;
  // The root keeps its delimiter: a program started in a top-level directory
  // has "/" as the parent of its working directory.
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) throw Exception("Log directory must not be empty");
  std::filesystem::create_directories(dir);  // raises std::filesystem_error on failure
  std::lock_guard lock(lock_);
  directory_ = dir == "/" ? dir : dir + "/";
}

void TLogger::WriteExceptionFile() {
  if (IsOpen() || !MemEnabled()) return;
  std::lock_guard lock(lock_);
  if (stream_) return;
  const std::string name =
      directory_ + "ExceptionLog_" + std::to_string(id_) + "_" + FileStampMs() + ".txt";
  try {
    std::string text;
    for (const std::string& line : MemLines()) text += line + "\n";
    TFileStream file(name, fmCreate);
    file.WriteBuffer(text.data(), text.size());
  } catch (const std::exception&) {
    // A failed exception file must not hide the exception being handled.
  }
}

std::string TLogger::LastError() {
  std::lock_guard lock(lock_);
  return last_error_;
}

std::string TLogger::FileName() {
  std::lock_guard lock(lock_);
  return file_name_;
}

std::string TLogger::BaseFileName() {
  std::lock_guard lock(lock_);
  return base_file_name_;
}

std::string TLogger::PrevFileName() {
  std::lock_guard lock(lock_);
  return prev_file_name_;
}

std::string TLogger::Directory() {
  std::lock_guard lock(lock_);
  return directory_;
}

TStringList TLogger::MemLines() {
  std::lock_guard lock(lock_);
  TStringList lines;
  if (mem_wrapped_) {
    lines.insert(lines.end(), mem_lines_.begin() + mem_index_, mem_lines_.end());
  }
  lines.insert(lines.end(), mem_lines_.begin(), mem_lines_.begin() + mem_index_);
  return lines;
}

// ---------------------------------------------------------------------------
// The logger list and the routines by log id

int CreateLogger() {
  std::lock_guard lock(create_mutex);
  const int id = logger_count.load(std::memory_order_relaxed);
  if (id >= kMaxLoggers) return kLogIdNone;  // logs through this id are dropped
  logger_slots[static_cast<size_t>(id)] = std::make_unique<TLogger>(id);
  logger_count.store(id + 1, std::memory_order_release);
  return id;
}

TLogger* GetLogger(int id) {
  if (id < 0 || id >= logger_count.load(std::memory_order_acquire)) return nullptr;
  return logger_slots[static_cast<size_t>(id)].get();
}

void Log(int id, const std::string& text) {
  if (TLogger* l = GetLogger(id)) l->Log(text);
}

void LogWarning(int id, const std::string& text) {
  if (TLogger* l = GetLogger(id)) l->Log("WARN:  " + text);
}

void LogError(int id, const std::string& text) {
  if (TLogger* l = GetLogger(id)) l->Error(text);
}

void LogException(int id, const std::string& text, const std::exception& e) {
  TLogger* l = GetLogger(id);
  if (!l) return;
  l->Error(text);
  l->Log("EXCEP: " + ExceptionClassName(e) + " " + e.what());
  // C++ gives no address at which a caught exception was raised.
  l->Log("ExceptAdr:   $0000000000000000");
  l->WriteExceptionFile();
}

void LogWrite(int id, const std::string& text) {
  if (TLogger* l = GetLogger(id)) l->Write(text);
}

void LogEndLine(int id) {
  if (TLogger* l = GetLogger(id)) l->EndLine();
}

bool LogIsOpen(int id) {
  TLogger* l = GetLogger(id);
  return l && l->IsOpen();
}

void LogOpen(int id, const std::string& file_name, bool error_only) {
  TLogger* l = GetLogger(id);
  if (!l) return;
  if (!file_name.empty()) l->SetErrorLog(error_only);
  l->Open(file_name);
}

std::string LogLastError(int id) {
  TLogger* l = GetLogger(id);
  return l ? l->LastError() : std::string();
}

TStringList LogGetHeader(int id) {
  TLogger* l = GetLogger(id);
  return l ? l->Header() : TStringList();
}

void LogSetHeader(int id, TStringList header) {
  if (TLogger* l = GetLogger(id)) l->SetHeader(std::move(header));
}

void LogSetLimits(int id, TLogMode mode, uint32_t size_limit) {
  if (TLogger* l = GetLogger(id)) l->SetLimits(mode, size_limit);
}

void LogEnableMemory(int id, bool enabled) {
  if (TLogger* l = GetLogger(id)) l->EnableMemory(enabled);
}

void LogSetDirectory(int id, const std::string& directory) {
  if (TLogger* l = GetLogger(id)) l->SetDirectory(directory);
}

// ---------------------------------------------------------------------------
// Free disk space

void SetDiskSpaceQuery(DiskSpaceQuery query) {
  std::lock_guard lock(disk_query_mutex);
  disk_query = std::move(query);
}

void GetDiskSpace(TDiskSpace& space, const std::string& path) {
  space.Size = 0;
  space.Free = 0;
  space.ErrorText.clear();
  try {
    DiskSpaceQuery query;
    {
      std::lock_guard lock(disk_query_mutex);
      query = disk_query;
    }
    if (query) {
      query(space, path);
      return;
    }
    const size_t slash = path.rfind('/');
    struct statvfs fs {};
    if (slash == std::string::npos || ::statvfs(path.substr(0, slash + 1).c_str(), &fs) != 0) {
      space.Size = -1;
      space.Free = -1;
      return;
    }
    space.Size = static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_frsize);
    space.Free = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
  } catch (const std::exception& e) {
    space.ErrorText = ExceptionClassName(e) + ": " + e.what();
  }
}

double GetFreeDiskPercent(const std::string& path) {
  TDiskSpace space;
  GetDiskSpace(space, path);
  if (!space.ErrorText.empty()) return 0.0;
  if (space.Size == 0) return std::numeric_limits<double>::quiet_NaN();  // not a number: enough
  return static_cast<double>(space.Free) / static_cast<double>(space.Size) * 100.0;
}

// ---------------------------------------------------------------------------
// The logging unit

void LogInitialize() {
  // The list is static storage and usable from the start; initialisation
  // only matters after a finalisation (tests), when ids begin at 0 again.
}

void LogFinalize() {
  Log(0, "LogUnit.finalization");
  std::lock_guard lock(create_mutex);
  const int count = logger_count.exchange(0, std::memory_order_acq_rel);
  for (int i = 0; i < count; ++i) logger_slots[static_cast<size_t>(i)].reset();
}
