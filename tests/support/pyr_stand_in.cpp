/*
 * Answers four PYR library entry points from one process-wide script. Constructing a TPYRStandIn
 * claims and resets that script, then binds the slots; its setters change what the bound functions
 * answer, and its getters read back what they recorded. Every access to the script holds its
 * mutex, so a test may queue answers while another thread calls the library.
 */
#include "pyr_stand_in.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

// The entry points are plain functions, so the script is process-wide.
struct Script {
  std::mutex mutex;  // guards everything below
  bool active = false;
  std::deque<TPYRStandIn::Answer> answers;
  std::string error_text;
  uint8_t error_text_code = 0;
  uint64_t last_error = 0;
  uint64_t system_error = 0;
  int error_text_calls = 0;
  int data_calls = 0;
  // Written by all four bound functions, so it holds the id of the latest call of whichever kind.
  uint32_t last_lib_id = 0;
};

Script& script() {
  static Script s;
  return s;
}

uint8_t StandInGetErrorText(uint32_t lib_id, char* buffer, uint32_t size) {
  Script& s = script();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.error_text_calls;
  s.last_lib_id = lib_id;
  // With the text "ABCDE", a size of 8 copies 5 bytes and a terminating 0, while a size of 4
  // copies "ABCD" and leaves no terminator.
  const size_t n = std::min<size_t>(s.error_text.size(), size);
  std::memcpy(buffer, s.error_text.data(), n);
  if (n < size) buffer[n] = 0;
  return s.error_text_code;
}

uint64_t StandInGetLastError(uint32_t lib_id) {
  Script& s = script();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.last_lib_id = lib_id;
  return s.last_error;
}

uint64_t StandInGetSystemError(uint32_t lib_id) {
  Script& s = script();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.last_lib_id = lib_id;
  return s.system_error;
}

uint8_t StandInGetData(uint32_t lib_id, TPYRData* data) {
  Script& s = script();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.data_calls;
  s.last_lib_id = lib_id;
  if (s.answers.empty()) {
    *data = TPYRData();
    return 0;
  }
  // Copied out first, because pop_front destroys the element.
  const TPYRStandIn::Answer a = s.answers.front();
  s.answers.pop_front();
  *data = a.data;
  return a.code;
}

}  // namespace

TPYRStandIn::TPYRStandIn() {
  Script& s = script();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.active) throw std::logic_error("only one PYR stand-in at a time");
    s.active = true;
    s.answers.clear();
    s.error_text.clear();
    s.error_text_code = 0;
    s.last_error = s.system_error = 0;
    s.error_text_calls = s.data_calls = 0;
    s.last_lib_id = 0;
  }
  SetPYREntryPoint(kPYRSlotGetErrorText, reinterpret_cast<TPYRProc>(&StandInGetErrorText));
  SetPYREntryPoint(kPYRSlotGetLastError, reinterpret_cast<TPYRProc>(&StandInGetLastError));
  SetPYREntryPoint(kPYRSlotGetSystemError, reinterpret_cast<TPYRProc>(&StandInGetSystemError));
  SetPYREntryPoint(kPYRSlotGetData, reinterpret_cast<TPYRProc>(&StandInGetData));
}

TPYRStandIn::~TPYRStandIn() {
  UnloadPYRLibrary();
  Script& s = script();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.active = false;
}

void TPYRStandIn::PushData(uint8_t code, const TPYRData& data) {
  Script& s = script();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.answers.push_back(Answer{code, data});
}

void TPYRStandIn::SetErrorText(const std::string& text, uint8_t code) {
  Script& s = script();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.error_text = text;
  s.error_text_code = code;
}

void TPYRStandIn::SetLastError(uint64_t value) {
  Script& s = script();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.last_error = value;
}

void TPYRStandIn::SetSystemError(uint64_t value) {
  Script& s = script();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.system_error = value;
}

int TPYRStandIn::GetErrorTextCalls() const {
  Script& s = script();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.error_text_calls;
}

int TPYRStandIn::GetDataCalls() const {
  Script& s = script();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.data_calls;
}

uint32_t TPYRStandIn::LastLibId() const {
  Script& s = script();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.last_lib_id;
}

// Count and size are stored as given, unchecked against the bytes: count 3 and size 8 announce 24
// bytes even when items holds 10. Items beyond the record's capacity are cut off.
TPYRData TPYRStandIn::Record(uint64_t ms, int32_t count, int32_t size, const std::string& items) {
  TPYRData d;
  d.DeviceMs = ms;
  d.ItemCount = count;
  d.ItemSize = size;
  std::memcpy(d.Items.data(), items.data(), std::min(items.size(), d.Items.size()));
  return d;
}
