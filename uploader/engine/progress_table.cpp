/*
 * Guards the progress records with one mutex, so that other threads see a change or a copy only as
 * a whole. The row methods act on one record through at(), which throws for a row out of range;
 * the clear methods find their rows by processor and step through ProgressRow.
 */
#include "progress_table.h"

TUp_ProgressArray TUp_ProgressTable::GetProgress() const {
  std::lock_guard<std::mutex> guard(lock_);
  return progress_;
}

TUp_Progress TUp_ProgressTable::GetProgressRow(int Row) const {
  std::lock_guard<std::mutex> guard(lock_);
  return progress_.at(Row);
}

void TUp_ProgressTable::StartProgressRow(int Row, int32_t Max) {
  std::lock_guard<std::mutex> guard(lock_);
  StartProgress(progress_.at(Row), Max);
}

void TUp_ProgressTable::AdvanceProgressRow(int Row, int32_t N) {
  std::lock_guard<std::mutex> guard(lock_);
  AdvanceProgress(progress_.at(Row), N);
}

void TUp_ProgressTable::FinishProgressRow(int Row) {
  std::lock_guard<std::mutex> guard(lock_);
  FinishProgress(progress_.at(Row));
}

void TUp_ProgressTable::FailProgressRow(int Row) {
  std::lock_guard<std::mutex> guard(lock_);
  FailProgress(progress_.at(Row));
}

void TUp_ProgressTable::SetProgressRowState(int Row, TUp_ProgressState State) {
  std::lock_guard<std::mutex> guard(lock_);
  progress_.at(Row).State = State;
}

void TUp_ProgressTable::SetProgressRow(int Row, const TUp_Progress& P) {
  std::lock_guard<std::mutex> guard(lock_);
  progress_.at(Row) = P;
}

void TUp_ProgressTable::ClearUsbProgress() {
  // Takes no lock itself: ClearProcessorRows does, and a std::mutex must not be locked twice by
  // one thread.
  ClearProcessorRows(upp_USB, kSavedUsbConfigRow);
}

void TUp_ProgressTable::ClearLanProgress() {
  ClearProcessorRows(upp_LAN, kSavedLanConfigRow);
}

void TUp_ProgressTable::ClearProcessorRows(TUp_ProcessorType upp, int SavedRow) {
  std::lock_guard<std::mutex> guard(lock_);
  // Saved first, because the loop clears the read row too. A second clear with no read in between
  // overwrites the saved row with a cleared one.
  progress_[SavedRow] = progress_[ProgressRow(upp, st_ReadConfig)];
  for (int step = 0; step < kStepsPerProcessor; ++step)
    ClearProgress(progress_[ProgressRow(upp, static_cast<TUp_Step>(step))]);
}

void TUp_ProgressTable::ClearOperationProgress() {
  std::lock_guard<std::mutex> guard(lock_);
  // Eight rows, four for each processor; the configuration-read rows and their saved copies keep
  // their contents.
  for (TUp_ProcessorType upp : {upp_USB, upp_LAN})
    for (TUp_Step step : {st_WriteConfig, st_TransmitCode, st_Program, st_Reset})
      ClearProgress(progress_[ProgressRow(upp, step)]);
}
