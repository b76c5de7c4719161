/*
 * Lists the values in which two configurations differ, in a window of its own. ShowDifferences
 * empties the table, fills it with the rows that CompareConfigs returns, and keeps that result's
 * mask and row count beside the table.
 */
#include "config_form_diff.h"

#include <QHeaderView>
#include <QVBoxLayout>

#include "config_diff.h"

TConfigFormDiff::TConfigFormDiff(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("ConfigFormDiff");
  setWindowTitle("VRX2 Configuration Differences");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  ListView1 = new QTableWidget(0, 3, this);
  ListView1->setObjectName("ListView1");
  ListView1->setHorizontalHeaderLabels({"Name", "Me", "Partner"});
  ListView1->setColumnWidth(0, 100);
  ListView1->setColumnWidth(1, 280);
  ListView1->setColumnWidth(2, 280);
  ListView1->setShowGrid(true);
  // The rows keep the order of CompareConfigs. With sorting on, setItem could move a row while
  // ShowDifferences is still filling its cells.
  ListView1->setSortingEnabled(false);
  ListView1->horizontalHeader()->setSectionsClickable(false);
  ListView1->verticalHeader()->setVisible(false);
  ListView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListView1->setSelectionBehavior(QAbstractItemView::SelectRows);
  layout->addWidget(ListView1);
  resize(665, 113);
}

void TConfigFormDiff::ClearDifferences() {
  ListView1->setRowCount(0);
  DiffMask = 0;
  DiffCount = 0;
}

void TConfigFormDiff::ShowDifferences(const TQZ_FlashVariables& Me,
                                      const TQZ_FlashVariables& Partner) {
  ClearDifferences();
  const TConfigDiff d = CompareConfigs(Me, Partner);
  for (const TConfigDiffRow& r : d.Rows) {
    const int row = ListView1->rowCount();
    ListView1->insertRow(row);
    ListView1->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(r.Name)));
    ListView1->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(r.Me)));
    ListView1->setItem(row, 2, new QTableWidgetItem(QString::fromStdString(r.Partner)));
  }
  DiffMask = d.Mask;
  DiffCount = static_cast<int>(d.Rows.size());
  // Five rows fit the initial height, 5 * 17 + 28 = 113. Six rows give 130; the width stays as the
  // user left it.
  if (DiffCount > 5) resize(width(), DiffCount * 17 + 28);
}
