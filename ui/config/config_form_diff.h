// The differences between the configurations that a processor and its
// partner hold: one row per differing value, "Me" beside "Partner".
#pragma once

#include <QTableWidget>
#include <QWidget>
#include <cstdint>

#include "flash_variables.h"

class TConfigFormDiff : public QWidget {
 public:
  explicit TConfigFormDiff(QWidget* parent = nullptr);

  void ClearDifferences();
  void ShowDifferences(const TQZ_FlashVariables& Me, const TQZ_FlashVariables& Partner);

  QTableWidget* ListView1;
  int32_t DiffMask = 0;
  int DiffCount = 0;
};
