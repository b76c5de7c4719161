#include "cancel_state.h"

void TUp_CancelState::Request(bool UsbWorker, bool LanWorker) {
  std::lock_guard<std::mutex> guard(lock_);
  usb_ = usb_ || UsbWorker;
  lan_ = lan_ || LanWorker;
  any_ = true;
}

void TUp_CancelState::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  any_ = usb_ = lan_ = false;
}

void TUp_CancelState::Update(bool UsbWorker, bool LanWorker) {
  std::lock_guard<std::mutex> guard(lock_);
  usb_ = usb_ && UsbWorker;
  lan_ = lan_ && LanWorker;
  any_ = any_ && (usb_ || lan_);
}

void TUp_CancelState::ClearFor(TUp_ProcessorType upp) {
  std::lock_guard<std::mutex> guard(lock_);
  (upp == upp_USB ? usb_ : lan_) = false;
  any_ = usb_ || lan_;
}

void TUp_CancelState::Hold(TUp_ProcessorType upp, bool Held) {
  std::lock_guard<std::mutex> guard(lock_);
  (upp == upp_USB ? usb_held_ : lan_held_) = Held;
}

bool TUp_CancelState::Requested(TUp_ProcessorType upp, bool HasWorker) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (upp == upp_USB ? usb_held_ : lan_held_) return false;
  if (!HasWorker) return any_;
  return upp == upp_USB ? usb_ : lan_;
}

bool TUp_CancelState::Pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  return any_;
}
