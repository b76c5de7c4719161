// The About box shown by the Help menu.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QString>

class TFormAbout : public QDialog {
 public:
  explicit TFormAbout(QWidget* parent = nullptr);

  QString Titel() const { return LabelTitel->text(); }
  // Sets the title label and the caption "About " + value.
  void SetTitel(const QString& value);
  QString Version() const { return version_; }
  // Sets the version label to "Version " + value.
  void SetVersion(const QString& value);
  QString CopyrightDatum() const { return copyright_datum_; }
  // Sets the copyright label from the year and the company.
  void SetCopyrightDatum(const QString& value);
  QString Firma() const { return firma_; }
  // Takes effect at the next SetCopyrightDatum.
  void SetFirma(const QString& value) { firma_ = value; }

  QLabel* LabelTitel;
  QLabel* LabelVersion;
  QLabel* LabelCopyright;
  QPushButton* okBtn;

 private:
  QString version_;
  QString copyright_datum_;
  QString firma_;
};
