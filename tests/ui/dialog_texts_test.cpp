// Every text of the dialogs shows whole at the size the dialog is shown in:
// each label's, button's and group's size hint against its shown geometry
// inside the dialog. CTest runs these at scale 1 and, as "@scale2", with
// QT_SCALE_FACTOR=2.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <cmath>

#include "about_form.h"
#include "ip_input_form.h"
#include "number_forms.h"
#include "ui_test_support.h"

namespace {

std::string Name(const QWidget* w) {
  return (w->objectName().isEmpty() ? std::string(w->metaObject()->className())
                                    : w->objectName().toStdString());
}

// The width an edit needs to show `digits` of its widest hexadecimal digit.
int EditWidthFor(const QLineEdit& edit, int digits) {
  int widest = 0;
  for (const QChar c : QString("0123456789ABCDEF")) {
    widest = std::max(widest, edit.fontMetrics().horizontalAdvance(c));
  }
  QStyleOptionFrame option;
  option.initFrom(&edit);
  const QRect contents = edit.style()->subElementRect(QStyle::SE_LineEditContents, &option, &edit);
  const int frame = edit.width() - contents.width();
  const QMargins margins = edit.textMargins();
  // A line edit keeps 2 pixels of its own on each side of the text.
  return widest * digits + frame + margins.left() + margins.right() + 4;
}

// The width a window manager needs to show `title` whole: the title in a
// bold font of the application's size, and the frame's icon and buttons.
int TitleBarWidth(const QString& title) {
  QFont font = QApplication::font();
  font.setBold(true);
  return QFontMetrics(font).horizontalAdvance(title) + 96;
}

void ExpectTextsWhole(QDialog& dialog) {
  dialog.show();
  QApplication::processEvents();
  const QRect inside = dialog.rect();
  EXPECT_GE(dialog.width(), TitleBarWidth(dialog.windowTitle()))
      << "the caption of " << dialog.windowTitle().toStdString() << " is cut";
  int checked = 0;
  for (QWidget* w : dialog.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&dialog)) continue;
    QSize need;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      if (label->text().isEmpty()) continue;
      need = label->wordWrap()
                 ? QSize(label->minimumSizeHint().width(), label->heightForWidth(label->width()))
                 : label->sizeHint();
    } else if (auto* memo = qobject_cast<QPlainTextEdit*>(w)) {
      // A read-only text box: its lines and the document's margins.
      const QStringList lines = memo->toPlainText().split('\n');
      int widest = 0;
      for (const QString& line : lines) {
        widest = std::max(widest, memo->fontMetrics().horizontalAdvance(line));
      }
      const int margin =
          int(std::ceil(memo->document()->documentMargin())) * 2 + memo->frameWidth() * 2;
      need = QSize(widest + margin, int(lines.size()) * memo->fontMetrics().lineSpacing() + margin);
      EXPECT_EQ(memo->verticalScrollBar()->maximum(), 0) << Name(w) << " scrolls";
    } else if (qobject_cast<QAbstractButton*>(w) != nullptr ||
               qobject_cast<QGroupBox*>(w) != nullptr) {
      need = w->minimumSizeHint();
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      if (edit->maxLength() > 8) continue;
      need = QSize(EditWidthFor(*edit, edit->maxLength()), edit->minimumSizeHint().height());
    } else {
      continue;
    }
    ++checked;
    const QRect shown(w->mapTo(&dialog, QPoint(0, 0)), w->size());
    EXPECT_GE(w->width(), need.width()) << Name(w) << " in " << dialog.windowTitle().toStdString();
    EXPECT_GE(w->height(), need.height())
        << Name(w) << " in " << dialog.windowTitle().toStdString();
    EXPECT_TRUE(inside.contains(shown))
        << Name(w) << " lies outside " << dialog.windowTitle().toStdString();
  }
  EXPECT_GT(checked, 2) << dialog.windowTitle().toStdString();
  dialog.hide();
}

class DialogTexts : public testing::Test {
 protected:
  TRecordedDialogs dialogs_;
};

TEST_F(DialogTexts, RemoteLogin) {
  TFormLogin form;
  ExpectTextsWhole(form);
}

TEST_F(DialogTexts, SerialNumber) {
  TFormSerialNumber form;
  form.NumberInput->setText("0000FFFF");
  form.CalcDefaultPassword();
  ExpectTextsWhole(form);
}

TEST_F(DialogTexts, AddressWithAndWithoutItsErrorText) {
  TFormIpInput form(-1);
  ExpectTextsWhole(form);
  form.RemoteIP->setText("10.0.0");
  form.btn_ok->click();
  ASSERT_EQ(form.LabelRemoteIPerror->text(), "invalid IP");
  ExpectTextsWhole(form);
}

TEST_F(DialogTexts, AddressChoiceForALongHostName) {
  TFormSelectIPFromHost form;
  form.SetHostName("a-rather-long-host-name-of-the-measurement-lab");
  form.SetIPs({"127.0.1.6", "127.0.1.7"});
  ExpectTextsWhole(form);
}

TEST_F(DialogTexts, About) {
  TFormAbout form;
  form.SetTitel("Q+Z VRX2 Uploader Profi");
  form.SetVersion("1.0.0 2026-07-30");
  form.SetCopyrightDatum("2026");
  ExpectTextsWhole(form);
}

}  // namespace
