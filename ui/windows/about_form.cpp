/*
 * Stacks three labels and an Ok button in a vertical layout that fixes the dialog's size to its
 * contents, so a setter only has to change a text for the box to follow.
 */
#include "about_form.h"

#include <QVBoxLayout>

#include "caption_width.h"

TFormAbout::TFormAbout(QWidget* parent) : QDialog(parent) {
  setObjectName("FormAbout");
  setWindowTitle("About");
  auto* layout = new QVBoxLayout(this);
  LabelTitel = new QLabel(this);
  LabelTitel->setObjectName("LabelTitel");
  QFont big = LabelTitel->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() * 1.4);
  LabelTitel->setFont(big);
  LabelVersion = new QLabel(this);
  LabelVersion->setObjectName("LabelVersion");
  LabelCopyright = new QLabel(this);
  LabelCopyright->setObjectName("LabelCopyright");
  okBtn = new QPushButton("Ok", this);
  okBtn->setObjectName("okBtn");
  okBtn->setDefault(true);
  layout->addWidget(LabelTitel);
  layout->addWidget(LabelVersion);
  layout->addWidget(LabelCopyright);
  layout->addWidget(okBtn, 0, Qt::AlignHCenter);
  connect(okBtn, &QPushButton::clicked, this, &QDialog::accept);
  firma_ = "Q+Z";
  // A fixed dialog border: the box keeps the size its contents need.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // Called once the layout and the caption exist: finding a vertical box layout, it adds a strut
  // to it instead of setting a minimum width.
  KeepCaptionWhole(*this);
}

void TFormAbout::SetTitel(const QString& value) {
  LabelTitel->setText(value);
  setWindowTitle("About " + value);
  // Struts stay in the layout, so a longer caption widens the box but a shorter one does not
  // narrow it again.
  KeepCaptionWhole(*this);
}

void TFormAbout::SetVersion(const QString& value) {
  version_ = value;
  LabelVersion->setText("Version " + value);
}

void TFormAbout::SetCopyrightDatum(const QString& value) {
  copyright_datum_ = value;
  LabelCopyright->setText(QString::fromUtf8("Copyright \u00A9 ") + value + " " + firma_);
}
