/*
 * Turns what the user types into the address of a LAN device. CheckRemoteIP takes a valid IP as it
 * stands or resolves a host name, and asks through the selection dialog when the lookup does not
 * give exactly one address. Enter in the edit and the Ok button both go through it and close the
 * dialog only when it succeeds; the result then stays in FDeviceHost and FDeviceIP. FLastInput
 * holds the text last preset or accepted, and leaving by Cancel puts it back into the edit.
 */
#include "ip_input_form.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QRadioButton>
#include <QVBoxLayout>
#include <memory>

#include "caption_width.h"
#include "host_resolver.h"
#include "input_rules.h"
#include "key_press_char.h"
#include "logger.h"
#include "ui_dialogs.h"
#include "ui_slot.h"

TFormSelectIPFromHost::TFormSelectIPFromHost(QWidget* parent) : QDialog(parent) {
  setObjectName("FormSelectIPFromHost");
  setWindowTitle("Select IP");
  auto* layout = new QVBoxLayout(this);
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  rgIPs = new QGroupBox("IPs", this);
  rgIPs->setObjectName("rgIPs");
  // Passing the group box installs the layout on it; SetIPs relies on that when it adds its
  // buttons through rgIPs->layout().
  new QVBoxLayout(rgIPs);
  choices_ = new QButtonGroup(this);
  OkBtn = new QPushButton("Ok", this);
  OkBtn->setObjectName("OkBtn");
  OkBtn->setDefault(true);
  OkBtn->setEnabled(false);
  CancelBtn = new QPushButton("Cancel", this);
  CancelBtn->setObjectName("CancelBtn");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OkBtn);
  buttons->addWidget(CancelBtn);
  layout->addWidget(Label1);
  layout->addWidget(rgIPs);
  layout->addLayout(buttons);
  // The window follows its layout's size hint, so it grows and shrinks with the number of
  // addresses SetIPs puts in.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  KeepCaptionWhole(*this);
  connect(OkBtn, &QPushButton::clicked, this, &QDialog::accept);
  connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  connect(choices_, &QButtonGroup::buttonClicked, this, [this] { rgIPsClick(); });
}

void TFormSelectIPFromHost::SetHostName(const QString& HostName) {
  Label1->setText(HostName + " is not a unique host name. Please select IP address.");
}

void TFormSelectIPFromHost::SetIPs(const TStringList& IPs) {
  // The form is reused for later lookups, so the old choices go first. buttons() returns its own
  // list, which removing buttons during the loop does not disturb.
  for (QAbstractButton* b : choices_->buttons()) {
    choices_->removeButton(b);
    delete b;
  }
  for (const std::string& ip : IPs) {
    auto* choice = new QRadioButton(QString::fromStdString(ip), rgIPs);
    choices_->addButton(choice);
    rgIPs->layout()->addWidget(choice);
  }
  // The new radio buttons start unchecked, so Ok stays off until one is clicked and rgIPsClick
  // enables it.
  OkBtn->setEnabled(false);
}

QString TFormSelectIPFromHost::GetSelectedIP() const {
  const QAbstractButton* chosen = choices_->checkedButton();
  return chosen == nullptr ? QString() : chosen->text();
}

void TFormSelectIPFromHost::rgIPsClick() {
  OkBtn->setEnabled(true);
}

TFormIpInput::TFormIpInput(int LogId, QWidget* parent) : QDialog(parent), log_id_(LogId) {
  setObjectName("FormIpInput");
  setWindowTitle("Connect to Remote Device");
  auto* layout = new QVBoxLayout(this);
  Label1 = new QLabel("Device IP or VRX2 host name:", this);
  Label1->setObjectName("Label1");
  RemoteIP = new QLineEdit(this);
  RemoteIP->setObjectName("RemoteIP");
  // The filter sees key presses before the edit does, so RemoteIPKeyPress can refuse or replace a
  // character before it appears.
  RemoteIP->installEventFilter(this);
  LabelRemoteIPerror = new QLabel(this);
  LabelRemoteIPerror->setObjectName("LabelRemoteIPerror");
  LabelRemoteIPerror->setStyleSheet("color: red");
  btn_ok = new QPushButton("Ok", this);
  btn_ok->setObjectName("btn_ok");
  btn_ok->setDefault(true);
  btn_cancel = new QPushButton("Cancel", this);
  btn_cancel->setObjectName("btn_cancel");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btn_ok);
  buttons->addWidget(btn_cancel);
  layout->addWidget(Label1);
  layout->addWidget(RemoteIP);
  layout->addWidget(LabelRemoteIPerror);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  KeepCaptionWhole(*this);
  connect(btn_ok, &QPushButton::clicked, this,
          [this] { UiSlot(log_id_, "TFormIpInput.btn_okClick", [this] { btn_okClick(); }); });
  connect(btn_cancel, &QPushButton::clicked, this, [this] {
    UiSlot(log_id_, "TFormIpInput.btn_cancelClick", [this] { btn_cancelClick(); });
  });
  // Created once as a child of this dialog, which therefore owns it, and filled anew for each
  // ambiguous name.
  select_ip_ = new TFormSelectIPFromHost(this);
}

void TFormIpInput::SetIpInput(const QString& Text) {
  Log(log_id_, "TFormIpInput.SetIpInput " + Text.toStdString());
  RemoteIP->setText(Text);
  FLastInput = Text;
}

bool TFormIpInput::CheckRemoteIP(const QString& Typed) {
  // A pasted text's surrounding blanks are no part of the address or name.
  const std::string Text = TrimmedAddressInput(Typed.toStdString());
  const QString Input = QString::fromStdString(Text);
  const std::string where = "TFormIpInput.CheckRemoteIP " + Text;
  Log(log_id_, where);
  // The results are cleared before any check, so a failed one cannot leave the address of an
  // earlier device behind.
  FDeviceHost.clear();
  FDeviceIP.clear();
  FErrorText.clear();
  bool result = false;
  if (Text.empty()) {
    // Blank input fails with FErrorText empty, so the error label is not touched.
    result = false;
  } else if (IsValidIP(Text)) {
    FDeviceIP = Text;
    result = true;
  } else if (IsLetterHostName(Text) && IsValidHostArgument(Text)) {
    // Only a plain host name reaches the resolver (a leading "-" would read
    // as an option of nslookup).
    std::string error;
    const std::unique_ptr<TStringList> ips = LookupHostIPs(Text, error);
    // A null list means that the lookup itself failed, with the reason in error. An empty list is
    // a different case and ends in the last branch, where nothing can be chosen.
    if (!ips) {
      RemoteIP->setFocus();
      LogError(log_id_, where + " failed: " + error);
      FErrorText = error;
    } else if (ips->size() == 1) {
      FDeviceIP = ips->front();
      FDeviceHost = Text;
      Log(log_id_, where + " -> " + FDeviceIP);
      result = true;
    } else {
      select_ip_->SetHostName(Input);
      select_ip_->SetIPs(*ips);
      // Cancelling gives the same empty string as no choice, so one test below covers both.
      const QString chosen = UiDialogs().ShowModal(*select_ip_) == QDialog::Accepted
                                 ? select_ip_->GetSelectedIP()
                                 : QString();
      if (!chosen.isEmpty()) {
        FDeviceIP = chosen.toStdString();
        Log(log_id_, where + " -> " + FDeviceIP);
        result = true;
      } else {
        RemoteIP->setFocus();
        LogError(log_id_, where + " IP not selected");
        FErrorText = "IP not selected";
      }
    }
  } else {
    FErrorText = "invalid IP";
  }
  if (!FErrorText.empty()) LabelRemoteIPerror->setText(QString::fromStdString(FErrorText));
  return result;
}

// Changes only the text role in a copy of the edit's palette, leaving its other colours alone.
void TFormIpInput::SetInputColour(Qt::GlobalColor colour) {
  QPalette p = RemoteIP->palette();
  p.setColor(QPalette::Text, colour);
  RemoteIP->setPalette(p);
}

// Returning true keeps the key from the edit; false lets it through. Keys without a character,
// such as the arrows, pass untouched and do not change the colour.
bool TFormIpInput::eventFilter(QObject* watched, QEvent* event) {
  if (watched != RemoteIP || event->type() != QEvent::KeyPress)
    return QDialog::eventFilter(watched, event);
  const auto* key = static_cast<QKeyEvent*>(event);
  const std::optional<char> c = KeyPressChar(*key);
  if (!c) return false;
  const std::string shown = key->text().toStdString();
  // Starts as true so that the key is swallowed if UiSlot returns without the handler having given
  // its answer.
  bool consumed = true;
  UiSlot(log_id_, "TFormIpInput.RemoteIPKeyPress", [&] { consumed = RemoteIPKeyPress(*c, shown); });
  return consumed;
}

bool TFormIpInput::RemoteIPKeyPress(char Key, const std::string& Shown) {
  // Red marks text that has not been checked since the last key; a successful Enter or Esc turns
  // it black again.
  SetInputColour(Qt::red);
  const TKeyResult r = IpInputKey(Key);
  switch (r.Action) {
    case TKeyAction::kPass:
      // An unchanged character is left to the edit. When IpInputKey answers with a different one,
      // that is inserted at the cursor here and the typed key is consumed, otherwise both would
      // appear.
      if (r.Key == Key) return false;
      RemoteIP->insert(QString(QChar(r.Key)));
      return true;
    case TKeyAction::kEnter:
      if (CheckRemoteIP(RemoteIP->text())) {
        SetInputColour(Qt::black);
        Log(log_id_,
            "RemoteIPKeyPress.Enter: FDeviceHost=" + FDeviceHost + " FDeviceIP=" + FDeviceIP);
        // Closes as the default button would, without a second lookup (and a
        // second choice among several addresses) for the same text.
        FLastInput = RemoteIP->text();
        accept();
        return true;
      }
      // The failed Enter is consumed as well: passed on, it would reach the dialog and press the
      // default Ok button, running the whole check a second time.
      UiDialogs().Beep();
      LogError(log_id_,
               "RemoteIPKeyPress.Enter: ungültigeEingabe=" + RemoteIP->text().toStdString());
      return true;
    case TKeyAction::kEscape:
      RemoteIP->setText(FLastInput);
      SetInputColour(Qt::black);
      return false;  // on to the dialog, which closes as Cancel
    case TKeyAction::kDrop:
      break;
  }
  UiDialogs().Beep();
  LogError(log_id_, "RemoteIPKeyPress: ungültiges Zeichen=" + Shown);
  return true;
}

// On failure the dialog stays open, and FLastInput keeps the earlier text for a later Cancel.
void TFormIpInput::btn_okClick() {
  if (CheckRemoteIP(RemoteIP->text())) {
    FLastInput = RemoteIP->text();
    accept();
  }
}

void TFormIpInput::btn_cancelClick() {
  reject();
}

// The dialog object can be shown again, so the abandoned text is replaced before closing. After
// Esc the text is already restored, and setting it again changes nothing.
void TFormIpInput::reject() {
  RemoteIP->setText(FLastInput);
  QDialog::reject();
}
