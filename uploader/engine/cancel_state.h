// The cancel requests of a running operation: one for each processor's
// worker, and their union, which is also the request of the window's own
// loops while no worker runs. The user's thread raises a request, workers
// take theirs back; each change and each question is one step under a
// short leaf lock, so a request raised while a worker clears its own is
// never half lost.
#pragma once

#include <mutex>

#include "uploader_records.h"

class TUp_CancelState {
 public:
  // The user's cancel: flags each processor that has a worker, and the union
  // (with no worker at all, only the union: the window's loops see it).
  void Request(bool UsbWorker, bool LanWorker);
  // Every request ends (an operation starts).
  void Clear();
  // Requests of processors without a worker end; the union ends with the
  // last processor's request.
  void Update(bool UsbWorker, bool LanWorker);
  // A worker about to reset its device: its own request ends, so that the
  // reset and its wait run to their end; the other worker's stays.
  void ClearFor(TUp_ProcessorType upp);
  // The reset of upp is on its way to its device: until it lets go, no
  // request stops upp's test points; one raised meanwhile stays in force and
  // is seen after it.
  void Hold(TUp_ProcessorType upp, bool Held);
  // A test point: a worker asks for its own processor's request; where the
  // processor has no worker (a read on the window's thread), the union counts.
  bool Requested(TUp_ProcessorType upp, bool HasWorker) const;
  // The union.
  bool Pending() const;

 private:
  mutable std::mutex lock_;  // leaf lock over the three flags
  bool any_ = false;
  bool usb_ = false;
  bool lan_ = false;
  bool usb_held_ = false;
  bool lan_held_ = false;
};
