/*
 * Reads 32-bit numbers typed as hexadecimal text: a password for the remote login, and a serial
 * number with its password. A key filter refuses unsuitable characters while typing, but the
 * conversion on Ok decides, since text can also be pasted. Values are stored only after they
 * convert; otherwise an error box appears and the dialog stays open. In the serial number dialog,
 * typing and Inc only raise FSerialEdited, and a timer then derives the default password from the
 * serial number while the Default box is ticked.
 */
#include "number_forms.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "caption_width.h"
#include "input_rules.h"
#include "key_press_char.h"
#include "logger.h"
#include "qz_exception.h"
#include "ui_dialogs.h"
#include "ui_slot.h"

namespace {

// A read-only text of its own lines: the dialog, of fixed size, is as large
// as the lines need, at any font and scale.
QLabel* MakeMemo(QWidget* parent, const char* name, const QString& text) {
  auto* memo = new QLabel(text, parent);
  memo->setObjectName(name);
  memo->setTextFormat(Qt::PlainText);
  return memo;
}

// The passwords are secrets: the edits never show them in the clear.
QLineEdit* MakeHexEdit(QWidget* parent, const char* name, bool secret) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  // Eight hexadecimal digits are exactly 32 bits: FFFFFFFF is the largest value. The limit also
  // cuts pasted text.
  edit->setMaxLength(8);
  if (secret) edit->setEchoMode(QLineEdit::Password);
  return edit;
}

// Makes ok the default button, which Enter presses from the edits. The row has no parent until the
// caller adds it to the dialog's layout, which then takes it over.
QHBoxLayout* ButtonRow(QPushButton* ok, QPushButton* cancel) {
  ok->setDefault(true);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(ok);
  row->addWidget(cancel);
  return row;
}

// The message of a failed conversion, as the box shows it; a password's text
// is masked in it.
template <typename Fn>
bool Converted(Fn&& convert, std::string& error, const std::string& secret = {}) {
  // Only EConvertError becomes a message; other exceptions go on to the caller. On success error
  // is left as it was, so callers start with an empty one.
  try {
    convert();
    return true;
  } catch (const EConvertError& e) {
    // The mask keeps the length of the text: "12G4" is reported as '$****'.
    error = secret.empty()
                ? e.what()
                : "'$" + std::string(secret.size(), '*') + "' is not a valid integer value";
    return false;
  }
}

}  // namespace

// Returns true only for a refused key, which then never reaches the edit. Text that is not a
// single ASCII character arrives from KeyPressChar as '\0' and is judged as that.
bool THexKeyFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  // Enter and Esc belong to the dialog's default and cancel buttons.
  const std::optional<char> c = KeyPressChar(*static_cast<QKeyEvent*>(event));
  if (!c || *c == kKeyEnter || *c == kKeyEscape) return false;
  if (HexInputKey(*c).Action == TKeyAction::kPass) {
    // The callback runs before the edit has handled the key, so reading the text there would still
    // give the old content. It should do no more than note that an edit is coming.
    passed_(watched);
    return false;
  }
  UiDialogs().Beep();
  return true;
}

TFormLogin::TFormLogin(QWidget* parent) : QDialog(parent) {
  Build();
}

// Hands the token maker the caller's source of random values instead of leaving it
// default-constructed.
TFormLogin::TFormLogin(TLoginTokenMaker::TRandom random, QWidget* parent)
    : QDialog(parent), token_maker_(std::move(random)) {
  Build();
}

void TFormLogin::Build() {
  setObjectName("FormLogin");
  setWindowTitle("Remote login");
  auto* layout = new QVBoxLayout(this);
  Memo1 = MakeMemo(this, "Memo1",
                   "Please enter password for remote login\nat your Q+Z device (8 hex digits):");
  Memo1->setEnabled(false);
  NumberInput = MakeHexEdit(this, "NumberInput", true);
  // The login has nothing that depends on the text while it is typed, hence the empty callback.
  NumberInput->installEventFilter(new THexKeyFilter(this, [](QObject*) {}));
  okBtn = new QPushButton("Ok", this);
  okBtn->setObjectName("okBtn");
  cancelBtn = new QPushButton("Cancel", this);
  cancelBtn->setObjectName("cancelBtn");
  layout->addWidget(Memo1);
  layout->addWidget(NumberInput);
  layout->addLayout(ButtonRow(okBtn, cancelBtn));
  layout->setSizeConstraint(QLayout::SetFixedSize);
  KeepCaptionWhole(*this);
  connect(okBtn, &QPushButton::clicked, this,
          [this] { UiSlot(-1, "TFormLogin.okBtnClick", [this] { okBtnClick(); }); });
  connect(cancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

// Converts first, so a text that is refused changes neither the edit nor the stored value.
bool TFormLogin::SetPassword(const QString& Text) {
  uint32_t value = 0;
  if (!TryHexTextToUInt32(Text.toStdString(), value)) return false;
  NumberInput->setText(Text);
  FPasswordValue = value;
  return true;
}

// Uses the value stored by the last successful SetPassword or Ok; text typed but not yet confirmed
// has no effect.
std::string TFormLogin::GetLoginToken() {
  return token_maker_.Token(FPasswordValue);
}

void TFormLogin::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  NumberInput->setFocus();
}

void TFormLogin::okBtnClick() {
  const std::string text = NumberInput->text().toStdString();
  std::string error;
  if (text.empty()) {
    error = "Password input missing";
  } else {
    // The return value is not needed, because a failure always leaves a message in error: text is
    // not empty here, so the masked form is used. The assignment happens after the conversion, so
    // a failure keeps the previous password value.
    Converted([&] { FPasswordValue = HexTextToUInt32(text); }, error, text);
  }
  if (!error.empty()) {
    UiDialogs().ErrorBox(QString::fromStdString(error));
    NumberInput->setFocus();
    return;  // the dialog stays open
  }
  accept();
}

TFormSerialNumber::TFormSerialNumber(QWidget* parent) : QDialog(parent) {
  setObjectName("FormSerialNumber");
  setWindowTitle("Unique Serial Number");
  auto* layout = new QVBoxLayout(this);
  Memo1 = MakeMemo(this, "Memo1",
                   "Please enter unique serial number for your Q+Z device\n(up to 8 hex digits):");
  NumberInput = MakeHexEdit(this, "NumberInput", false);
  IncBtn = new QPushButton("Inc", this);
  IncBtn->setObjectName("IncBtn");
  Memo2 =
      MakeMemo(this, "Memo2", "Please enter unique password for your Q+Z device\n(8 hex digits):");
  PasswordInput = MakeHexEdit(this, "PasswordInput", true);
  cbDefault = new QCheckBox("Default", this);
  cbDefault->setObjectName("cbDefault");
  cbDefault->setToolTip("Calculate password out of serial number");
  // Ticked before the toggled signal is connected, so cbDefaultClick does not run here; FDefaultOn
  // is set from the box at the end instead.
  cbDefault->setChecked(true);
  OkBtn = new QPushButton("Ok", this);
  OkBtn->setObjectName("OkBtn");
  CancelBtn = new QPushButton("Cancel", this);
  CancelBtn->setObjectName("CancelBtn");
  auto* serial_row = new QHBoxLayout;
  serial_row->addWidget(NumberInput);
  serial_row->addWidget(IncBtn);
  auto* password_row = new QHBoxLayout;
  password_row->addWidget(PasswordInput);
  password_row->addWidget(cbDefault);
  layout->addWidget(Memo1);
  layout->addLayout(serial_row);
  layout->addWidget(Memo2);
  layout->addLayout(password_row);
  layout->addLayout(ButtonRow(OkBtn, CancelBtn));
  layout->setSizeConstraint(QLayout::SetFixedSize);
  KeepCaptionWhole(*this);

  // One filter serves both edits. Only keys in the serial number count as an edit of it, so typing
  // a password does not trigger a recalculation that would overwrite it.
  auto* keys = new THexKeyFilter(this, [this](QObject* edit) {
    if (edit == NumberInput) FSerialEdited = true;
  });
  NumberInput->installEventFilter(keys);
  PasswordInput->installEventFilter(keys);

  // The timer runs while the dialog is shown: a closed dialog stays idle.
  PasswordTimer = new QTimer(this);
  // Several keys within one interval of 100 ms lead to a single calculation, made once the edit
  // holds the new text.
  PasswordTimer->setInterval(100);
  connect(PasswordTimer, &QTimer::timeout, this, [this] {
    UiSlot(-1, "TFormSerialNumber.PasswordTimerTimer", [this] { PasswordTimerTimer(); });
  });
  connect(cbDefault, &QCheckBox::toggled, this, [this](bool checked) {
    UiSlot(-1, "TFormSerialNumber.cbDefaultClick", [&] { cbDefaultClick(checked); });
  });
  connect(IncBtn, &QPushButton::clicked, this,
          [this] { UiSlot(-1, "TFormSerialNumber.IncBtnClick", [this] { IncBtnClick(); }); });
  connect(OkBtn, &QPushButton::clicked, this,
          [this] { UiSlot(-1, "TFormSerialNumber.OkBtnClick", [this] { OkBtnClick(); }); });
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  FDefaultOn = cbDefault->isChecked();
}

void TFormSerialNumber::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  PasswordTimer->start();
  NumberInput->setFocus();
  NumberInput->selectAll();
}

void TFormSerialNumber::hideEvent(QHideEvent* event) {
  PasswordTimer->stop();
  QDialog::hideEvent(event);
}

// A serial number that does not convert leaves the password as it is, without a message, since
// this also runs in the middle of typing.
void TFormSerialNumber::CalcDefaultPassword() {
  uint32_t serial = 0;
  if (!TryHexTextToUInt32(NumberInput->text().toStdString(), serial)) return;
  PasswordInput->setText(QString::fromStdString(UInt32ToHex8(DefaultPasswordOfSerial(serial))));
}

void TFormSerialNumber::PasswordTimerTimer() {
  if (!FSerialEdited) return;
  // The flag is cleared even with Default off. Nothing is lost by that, because ticking the box
  // calculates from the current serial number itself.
  FSerialEdited = false;
  if (FDefaultOn) CalcDefaultPassword();
}

void TFormSerialNumber::cbDefaultClick(bool checked) {
  // Calculates only on the change from off to on. Unticking keeps the present password in the edit
  // as a starting point for an own one.
  if (checked != FDefaultOn && checked) CalcDefaultPassword();
  FDefaultOn = checked;
}

void TFormSerialNumber::IncBtnClick() {
  std::string error;
  uint32_t serial = 0;
  if (!Converted([&] { serial = HexTextToUInt32(NumberInput->text().toStdString()); }, error)) {
    UiDialogs().ErrorBox(QString::fromStdString(error));
    return;
  }
  // The sum is unsigned and wraps: 0000000F becomes 00000010, and FFFFFFFF becomes 00000000.
  NumberInput->setText(QString::fromStdString(UInt32ToHex8(serial + 1)));
  // setText sends no key press through the filter, so the edit is noted by hand and the default
  // password follows at the next timer tick.
  FSerialEdited = true;
}

void TFormSerialNumber::OkBtnClick() {
  const std::string serial_text = NumberInput->text().toStdString();
  const std::string password_text = PasswordInput->text().toStdString();
  std::string error;
  // Marks a failure and names the edit to focus. The serial number is checked before the password,
  // so with both wrong only the first is reported.
  QLineEdit* failed = nullptr;
  if (serial_text.empty()) {
    error = "unique serial number input missing";
    failed = NumberInput;
  } else if (password_text.empty()) {
    error = "unique password input missing";
    failed = PasswordInput;
  } else {
    // Both values are taken only when both convert.
    uint32_t serial = 0;
    uint32_t password = 0;
    if (!Converted([&] { serial = HexTextToUInt32(serial_text); }, error)) {
      failed = NumberInput;
    } else if (!Converted([&] { password = HexTextToUInt32(password_text); }, error,
                          password_text)) {
      failed = PasswordInput;
    } else {
      FSerialValue = serial;
      FPasswordValue = password;
    }
  }
  if (failed != nullptr) {
    UiDialogs().ErrorBox(QString::fromStdString(error));
    failed->setFocus();
    return;  // the dialog stays open
  }
  NumberInput->setFocus();
  accept();
}
