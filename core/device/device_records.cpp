/*
 * Publishes one error at a time while remembering a data loss and a recovery that came after it.
 * ClearLocked picks what shows next: a held loss first, then a held recovery, else no error. Its
 * callers take loss_lock_, which is not recursive, so it must not.
 */
#include "device_records.h"

void TQZ_DeviceResult::Clear() {
  std::lock_guard<std::mutex> guard(loss_lock_);
  // With another error showing, such as QZ_WriteError, the loss stays held and is published next.
  if (LastResult == QZ_Err_Reconnected) held_loss_.clear();
  ClearLocked();
}

void TQZ_DeviceResult::ReportRecovered(const std::string& Text) {
  std::lock_guard<std::mutex> guard(loss_lock_);
  if (!held_loss_.empty()) {
    held_recovery_ = Text;
    return;
  }
  LastResult = QZ_No_Err_Recovered;
  ErrorText = Text;
}

void TQZ_DeviceResult::ClearOwnError() {
  std::lock_guard<std::mutex> guard(loss_lock_);
  ClearLocked();
}

void TQZ_DeviceResult::ClearLocked() {
  SystemLastError = 0;
  if (!held_loss_.empty()) {
    LastResult = QZ_Err_Reconnected;
    ErrorText = held_loss_;
  } else if (!held_recovery_.empty()) {
    LastResult = QZ_No_Err_Recovered;
    ErrorText = held_recovery_;
    // Told once, so a further clear can reach QZ_No_Err.
    held_recovery_.clear();
  } else {
    LastResult = QZ_No_Err;
    ErrorText = std::string();
  }
}

void TQZ_DeviceResult::ReportDataLoss(const std::string& Text) {
  std::lock_guard<std::mutex> guard(loss_lock_);
  held_loss_ = Text;
  LastResult = QZ_Err_Reconnected;
  ErrorText = Text;
}

void TQZ_DeviceResult::ForgetDataLoss() {
  std::lock_guard<std::mutex> guard(loss_lock_);
  held_loss_.clear();
  held_recovery_.clear();
}

bool TQZ_DeviceResult::ShowsHeldDataLoss() {
  std::lock_guard<std::mutex> guard(loss_lock_);
  return !held_loss_.empty() && LastResult == QZ_Err_Reconnected;
}
