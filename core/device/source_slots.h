// The device library's own process-wide state: the source slots (this
// program uses exactly one, slot 0, whose three loggers keep lines in memory
// for exception logs), the process-wide device information list, the
// library's version text and log id. InitSources and FinalizeSources are
// called explicitly from the program's start and end, after the logging unit
// is initialised and before it is finalised.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device_info.h"

class TQZ_ReportDevice;

inline constexpr const char* kDllVersionText = "21.2.4 26-06-03";
inline constexpr size_t kVersionBufferSize = 1024;

// One data source of the library with its three loggers. Used from the
// thread that runs the library's start and end, and under SourcesLock.
class TSourceItem {
 public:
  TSourceItem(int32_t Index, int64_t Value, bool Flag);
  ~TSourceItem();
  TSourceItem(const TSourceItem&) = delete;
  TSourceItem& operator=(const TSourceItem&) = delete;

  void SetOpt7019(bool Flag);
  // The column heading of the binary stream log for the report device's peer.
  std::string GetLogHeaderLine() const;
  // Opens (Open) or closes the slot's log files; ErrText gets the logger's
  // last open error.
  void SetLibraryLog(std::string& ErrText, bool Open, const std::string& Suffix, bool ErrorOnly);
  void SetStreamLogs(std::string& ErrText, bool Open, const std::string& Suffix, bool ErrorOnly);
  // Closes the log files; the destructor does it when it has not been done.
  void Close();

  const int32_t Index;
  const int64_t Value;  // given to the constructor; read by nothing here
  const bool Flag;      // given to the constructor; read by nothing here
  bool Opt7019 = false;
  std::string LogDirectory;
  int32_t LibraryLogId = -1;
  int32_t StreamLogId = -1;
  int32_t StreamDbgLogId = -1;
  std::string Name;
  bool LibraryLogErrorOnly = false;
  bool StreamLogErrorOnly = false;
  TQZ_ReportDevice* ReportDevice = nullptr;  // not owned; nothing in this program sets it
  std::string VersionText;
  bool LowLevelLog = false;
  bool ReportLog = false;

 private:
  std::string HeaderLine() const;
  bool FClosed = false;
};

// The list of source slots; owns them. Guarded by SourcesLock.
class TMultiList {
 public:
  TMultiList() = default;
  ~TMultiList();
  TMultiList(const TMultiList&) = delete;
  TMultiList& operator=(const TMultiList&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  TSourceItem* Get(int Index) const;
  int Add(std::unique_ptr<TSourceItem> Item);
  // Logs the count and frees the slots; may pass on what a slot's closing raised.
  void Free();

 private:
  std::vector<std::unique_ptr<TSourceItem>> FItems;
  bool FFreed = false;
};

// The library log id: slot 0's library logger. Set by InitSources.
extern std::atomic<int32_t> LibraryLogId;

void InitSources();
void FinalizeSources();
bool SourcesInitialized();

// Re-entrant; guards the slot list and the version buffer.
std::recursive_mutex& SourcesLock();
void LockSources();
void UnlockSources();

int AddSourceItem();
int GetDefaultSource();
// nullptr for an index outside the list.
TSourceItem* GetSourceItem(int Index);
// The version text and its zero byte in the version buffer.
const char* GetDllVersion();
// Copies Text with a terminating zero byte to the start of the version
// buffer; a text that does not fit is cut.
void SetVersionBuffer(const std::string& Text);

// The process-wide device information list; nullptr before InitSources and
// after FinalizeSources (no device exists then). Not guarded by SourcesLock:
// the list has its own lock.
TQZ_DeviceInfoList* DeviceInfoList();
