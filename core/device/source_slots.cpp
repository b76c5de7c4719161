/*
 * Holds the library's shared state in one object made on first use and hands out access to it.
 * InitSources builds the device information list and the slot list, has slot 0 made, and publishes
 * that slot's library logger as the global log id; FinalizeSources takes both lists down again. A
 * slot creates its three loggers on construction and closes their files once, through Close. Apart
 * from DeviceInfoList, the functions reaching this state take its lock.
 */
#include "source_slots.h"

#include <cstring>

#include "cdc_header_block.h"
#include "helpers.h"
#include "logger.h"
#include "report_device.h"
#include "transmit_report.h"

// Inside TSourceItem's methods this name means the slot's own member; TMultiList and the free
// functions use this global.
std::atomic<int32_t> LibraryLogId{kLogIdNone};

namespace {

// Defaults for new source slots.
constexpr int64_t kDefaultSlotValue = 0;
constexpr bool kDefaultSlotFlag = true;
constexpr bool kDefaultOpt7019 = false;

// The lock is recursive because calls nest on one thread: InitSources calls GetDefaultSource, that
// calls AddSourceItem, and the slot's constructor reaches GetDllVersion through HeaderLine. A
// plain mutex would block there.
struct TSourcesState {
  // Everything below is guarded by lock, except device_info_list, which is
  // set and cleared while no device exists and has a lock of its own.
  std::recursive_mutex lock;
  std::unique_ptr<TMultiList> management_list;
  std::unique_ptr<TQZ_DeviceInfoList> device_info_list;
  bool initialized = false;
  char version_buffer[kVersionBufferSize] = {};
};

// Made at first use (the program's start), not by a static initialiser.
TSourcesState& State() {
  static TSourcesState state;
  return state;
}

}  // namespace

TSourceItem::TSourceItem(int32_t Index_, int64_t Value_, bool Flag_)
    : Index(Index_), Value(Value_), Flag(Flag_) {
  VersionText = "Device Version not received yet";
  LibraryLogId = CreateLogger();
  StreamLogId = CreateLogger();
  StreamDbgLogId = CreateLogger();
  LogSetLimits(StreamLogId, logCreateNew, kDefaultLogSizeLimit);
  LogSetLimits(StreamDbgLogId, logCreateNew, kDefaultLogSizeLimit);
  Name = "TSourceItem[" + std::to_string(Index) + "]";
  // A snapshot: ReportLog and LowLevelLog are still false here, and later changes to them do not
  // alter this text.
  const std::string header = HeaderLine();
  LogSetHeader(LibraryLogId, {header, ""});
  // No report device is set yet, so the third entry is empty; SetStreamLogs fills it when the file
  // is opened.
  LogSetHeader(StreamLogId, {header, "", GetLogHeaderLine()});
  VersionText = "Device Version not received yet";
  LogDirectory = ExtractCurrentDirPath();
  LogEnableMemory(LibraryLogId, true);
  try {
    LogSetDirectory(LibraryLogId, LogDirectory);
  } catch (const std::exception& e) {
    // Exception files then go to the working directory; starting must not fail for it.
    LogError(LibraryLogId,
             Name + ".Create: exception directory " + LogDirectory + " not usable: " + e.what());
  }
}

TSourceItem::~TSourceItem() {
  try {
    Close();
  } catch (...) {
    // A destructor passes nothing on; TMultiList::Free reports failures.
  }
}

void TSourceItem::Close() {
  if (FClosed) return;
  // Set before the closing work, so a Close that threw is not tried again by the destructor.
  FClosed = true;
  std::string ignored;
  SetLibraryLog(ignored, false, "", false);
  SetStreamLogs(ignored, false, "", false);
}

std::string TSourceItem::HeaderLine() const {
  return "QZ-DLL Version: " + std::string(GetDllVersion()) + ", ReportLog=" + BoolText(ReportLog) +
         ", LowLevelLog=" + BoolText(LowLevelLog);
}

void TSourceItem::SetOpt7019(bool Flag_) {
  if (Flag_ != Opt7019) Log(LibraryLogId, Name + ".SetOpt7019=" + BoolText(Flag_));
  Opt7019 = Flag_;
  // Passed to the device on every call, even when the slot's flag did not change and nothing was
  // logged.
  if (ReportDevice != nullptr) ReportDevice->FDevice->SetUp().Opt7019 = Flag_;
}

// Empty without a report device and for any peer other than Coldfire or ESP.
std::string TSourceItem::GetLogHeaderLine() const {
  if (ReportDevice == nullptr) return {};
  switch (ReportDevice->FDevice->FReported.PeerType.load()) {
    case peerColdfire:
      return std::string(TCDCHeaderBlock::kHexHeading);
    case peerESP:
      return std::string(TTransmitReport::kLogLineHeading);
    default:
      return {};
  }
}

// An empty file name closes the log. Closing leaves LibraryLogErrorOnly as the last opening set
// it, and ErrText is overwritten on success too.
void TSourceItem::SetLibraryLog(std::string& ErrText, bool Open, const std::string& Suffix,
                                bool ErrorOnly) {
  if (Open) {
    LibraryLogErrorOnly = ErrorOnly;
    LogOpen(LibraryLogId, LogDirectory + "QZ_DLL_LOG_" + Suffix + ".txt", ErrorOnly);
  } else {
    LogOpen(LibraryLogId, "", false);
  }
  ErrText = LogLastError(LibraryLogId);
}

void TSourceItem::SetStreamLogs(std::string& ErrText, bool Open, const std::string& Suffix,
                                bool ErrorOnly) {
  if (Open) {
    StreamLogErrorOnly = ErrorOnly;
    // The column heading goes in before the file is opened, so that the new
    // file's header carries the current one.
    TStringList header = LogGetHeader(StreamLogId);
    // Makes index 2 valid whatever the logger returned: a shorter header is padded with empty
    // lines, a longer one cut to three.
    header.resize(3);
    header[2] = GetLogHeaderLine();
    LogSetHeader(StreamLogId, header);
    LogOpen(StreamLogId, LogDirectory + "QZ_Stream_LOG_" + Suffix + ".txt", ErrorOnly);
    LogOpen(StreamDbgLogId, LogDirectory + "QZ_StreamDbg_LOG_" + Suffix + ".txt", ErrorOnly);
  } else {
    LogOpen(StreamLogId, "", false);
    LogOpen(StreamDbgLogId, "", false);
  }
  ErrText = LogLastError(StreamLogId);
}

TMultiList::~TMultiList() {
  try {
    Free();
  } catch (...) {
  }
}

// The list keeps ownership. The pointer survives later Add calls, because growth moves the owning
// pointers and not the slots, but it dies with Free.
TSourceItem* TMultiList::Get(int Index) const {
  if (Index < 0 || Index >= Count()) return nullptr;
  return FItems[Index].get();
}

int TMultiList::Add(std::unique_ptr<TSourceItem> Item) {
  FItems.push_back(std::move(Item));
  return Count() - 1;
}

// Runs once. The slots are swapped into a local vector first, so the list is already empty while
// they close; if one Close throws, unwinding still destroys them all.
void TMultiList::Free() {
  if (FFreed) return;
  FFreed = true;
  Log(LibraryLogId, "TMultiList.Destroy, count=" + std::to_string(Count()));
  std::vector<std::unique_ptr<TSourceItem>> items;
  items.swap(FItems);
  for (auto& item : items) item->Close();
}

void InitSources() {
  TSourcesState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.lock);
  if (state.initialized) return;
  state.device_info_list = std::make_unique<TQZ_DeviceInfoList>();
  state.management_list = std::make_unique<TMultiList>();
  GetDefaultSource();
  LibraryLogId = state.management_list->Get(0)->LibraryLogId;
  // Set last: if a step above throws, the state counts as uninitialised and the next call builds
  // both lists anew.
  state.initialized = true;
}

void FinalizeSources() {
  TSourcesState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.lock);
  state.device_info_list.reset();
  if (state.management_list) {
    try {
      // Called explicitly so that a failure can be logged; the list's destructor would swallow it.
      state.management_list->Free();
    } catch (const std::exception& e) {
      LogException(LibraryLogId, "Free ManagementList failed", e);
    }
    state.management_list.reset();
  }
  state.initialized = false;
  state.version_buffer[0] = '\0';
}

bool SourcesInitialized() {
  TSourcesState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.lock);
  return state.initialized;
}

// The same mutex the functions here take, so a thread holding it may still call them.
std::recursive_mutex& SourcesLock() {
  return State().lock;
}

void LockSources() {
  SourcesLock().lock();
}

void UnlockSources() {
  SourcesLock().unlock();
}

int AddSourceItem() {
  TSourcesState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.lock);
  if (!state.management_list) state.management_list = std::make_unique<TMultiList>();
  // The slot's Index is the count before adding, which equals the position Add returns: 0 for an
  // empty list.
  auto item = std::make_unique<TSourceItem>(state.management_list->Count(), kDefaultSlotValue,
                                            kDefaultSlotFlag);
  TSourceItem* slot = item.get();
  const int index = state.management_list->Add(std::move(item));
  slot->SetOpt7019(kDefaultOpt7019);
  return index;
}

int GetDefaultSource() {
  TSourcesState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.lock);
  if (!state.management_list || state.management_list->Count() == 0) AddSourceItem();
  return 0;
}

TSourceItem* GetSourceItem(int Index) {
  TSourcesState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.lock);
  return state.management_list ? state.management_list->Get(Index) : nullptr;
}

// Rewrites the shared buffer on each call, replacing whatever SetVersionBuffer put there. The
// pointer stays valid, but its text becomes empty after FinalizeSources.
const char* GetDllVersion() {
  TSourcesState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.lock);
  SetVersionBuffer(std::string(kDllVersionText) + '\0');
  return state.version_buffer;
}

void SetVersionBuffer(const std::string& Text) {
  TSourcesState& state = State();
  std::lock_guard<std::recursive_mutex> lock(state.lock);
  std::string text = Text;
  if (text.empty() || text.back() != '\0') text += '\0';
  // The size includes the zero byte: 1024 characters without one become 1025 bytes and are cut to
  // 1023 characters plus the zero.
  if (text.size() > kVersionBufferSize) {
    text.resize(kVersionBufferSize);
    text.back() = '\0';
  }
  std::memcpy(state.version_buffer, text.data(), text.size());
}

// Takes no lock, so it must not run alongside InitSources or FinalizeSources, which replace the
// pointer.
TQZ_DeviceInfoList* DeviceInfoList() {
  return State().device_info_list.get();
}
