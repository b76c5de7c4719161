/*
 * Keeps a flag per processor and a separate union, because a request raised with no worker has no
 * flag to live in. Public methods take the lock once and change both together.
 */
#include "cancel_state.h"

void TUp_CancelState::WorkerBegins(TUp_ProcessorType upp) {
  std::lock_guard<std::mutex> guard(lock_);
  processor_[upp].worker = true;
}

void TUp_CancelState::WorkerEnds(TUp_ProcessorType upp) {
  std::lock_guard<std::mutex> guard(lock_);
  processor_[upp].worker = false;
  UpdateLocked();
}

void TUp_CancelState::Request() {
  std::lock_guard<std::mutex> guard(lock_);
  for (TProcessor& p : processor_) p.requested = p.requested || p.worker;
  any_ = true;
}

void TUp_CancelState::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  any_ = false;
  for (TProcessor& p : processor_) p.requested = false;
}

void TUp_CancelState::Update() {
  std::lock_guard<std::mutex> guard(lock_);
  UpdateLocked();
}

// The caller holds lock_, which is not recursive. The union can only fall here: with USB ended and
// LAN still requested it stays true.
void TUp_CancelState::UpdateLocked() {
  bool requested = false;
  for (TProcessor& p : processor_) {
    p.requested = p.requested && p.worker;
    requested = requested || p.requested;
  }
  any_ = any_ && requested;
}

void TUp_CancelState::ClearFor(TUp_ProcessorType upp) {
  std::lock_guard<std::mutex> guard(lock_);
  processor_[upp].requested = false;
  any_ = processor_[upp_USB].requested || processor_[upp_LAN].requested;
}

void TUp_CancelState::Hold(TUp_ProcessorType upp, bool Held) {
  std::lock_guard<std::mutex> guard(lock_);
  processor_[upp].held = Held;
}

bool TUp_CancelState::Requested(TUp_ProcessorType upp) const {
  std::lock_guard<std::mutex> guard(lock_);
  const TProcessor& p = processor_[upp];
  if (p.held) return false;
  // A worker that began after the request has no flag and reads false, even while the union is
  // still true.
  return p.worker ? p.requested : any_;
}

bool TUp_CancelState::Pending() const {
  std::lock_guard<std::mutex> guard(lock_);
  return any_;
}
