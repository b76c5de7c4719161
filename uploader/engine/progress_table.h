// The progress records of the grid: the fourteen rows (seven steps of each
// processor) and the two saved configuration-read rows. Workers change their
// own processor's rows, the hot-plug thread the state of the USB reset row,
// and the window copies the records as one block on each poll; every change
// and every copy is one step under a short leaf lock, so the window never
// sees a record half written.
#pragma once

#include <cstdint>
#include <mutex>

#include "uploader_records.h"

class TUp_ProgressTable {
 public:
  // The sixteen records as one block, and one of them.
  TUp_ProgressArray GetProgress() const;
  TUp_Progress GetProgressRow(int Row) const;

  void StartProgressRow(int Row, int32_t Max);
  void AdvanceProgressRow(int Row, int32_t N);
  void FinishProgressRow(int Row);
  void FailProgressRow(int Row);
  void SetProgressRowState(int Row, TUp_ProgressState State);
  void SetProgressRow(int Row, const TUp_Progress& P);

  // A processor's rows are cleared after its read row was saved; an
  // operation clears the write, transfer, program and reset rows of both.
  void ClearUsbProgress();
  void ClearLanProgress();
  void ClearOperationProgress();

 private:
  void ClearProcessorRows(TUp_ProcessorType upp, int SavedRow);

  mutable std::mutex lock_;  // leaf lock over progress_
  TUp_ProgressArray progress_{};
};
