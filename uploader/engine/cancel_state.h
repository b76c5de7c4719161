// The cancel requests of a running operation: one for each processor's
// worker, and their union, which is also the request of the window's own
// loops while no worker runs. The user's thread raises a request, workers
// take theirs back. The state knows itself which processors have a worker
// (from before a worker's thread starts until it has been freed), so each
// change and each question, with the look at the workers it depends on, is
// one step under a short leaf lock: a request is never half lost, nor taken
// back on an out-of-date view of the workers.
#pragma once

#include <mutex>

#include "uploader_records.h"

class TUp_CancelState {
 public:
  // A worker of upp is about to start: requests raised from now on flag it.
  void WorkerBegins(TUp_ProcessorType upp);
  // The worker of upp is gone (freed, or it never started): its request ends,
  // and the union with the last processor's request.
  void WorkerEnds(TUp_ProcessorType upp);
  // The user's cancel: flags each processor that has a worker, and the union
  // (with no worker at all, only the union: the window's loops see it).
  void Request();
  // Every request ends (an operation starts).
  void Clear();
  // Requests of processors without a worker end; the union ends with the
  // last processor's request.
  void Update();
  // A worker about to reset its device: its own request ends, so that the
  // reset and its wait run to their end; the other worker's stays.
  void ClearFor(TUp_ProcessorType upp);
  // The reset of upp is on its way to its device: until it lets go, no
  // request stops upp's test points; one raised meanwhile stays in force and
  // is seen after it.
  void Hold(TUp_ProcessorType upp, bool Held);
  // A test point: a worker asks for its own processor's request; where the
  // processor has no worker (a read on the window's thread), the union counts.
  bool Requested(TUp_ProcessorType upp) const;
  // The union.
  bool Pending() const;

 private:
  struct TProcessor {
    bool worker = false;  // a worker of this processor exists
    bool requested = false;
    bool held = false;
  };
  void UpdateLocked();

  mutable std::mutex lock_;  // leaf lock over all of it
  bool any_ = false;
  TProcessor processor_[kProcessorCount];
};
