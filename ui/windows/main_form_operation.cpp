// The main window's function and transport choice, Start and Cancel, and the
// progress timer that follows an operation until its devices are closed.
#include <QApplication>
#include <QSignalBlocker>
#include <algorithm>

#include "config_form_diff.h"
#include "config_form_esp.h"
#include "config_form_hrb.h"
#include "logger.h"
#include "main_form.h"
#include "progress_grid_delegate.h"
#include "scope_exit.h"
#include "ui_slot.h"

namespace {

const std::string kStars(61, '*');
const std::string kStartPrefix = "TMainForm.BtnStartClick ";

}  // namespace

void TMainForm::ConnectOperationControls() {
  auto on = [this](auto* sender, auto signal, const char* where, auto body) {
    connect(sender, signal, this, [this, where, body] { UiSlot(FLogId, where, body); });
  };
  on(BtnStart, &QPushButton::clicked, "TMainForm.BtnStartClick", [this] { BtnStartClick(); });
  on(BtnCancel, &QPushButton::clicked, "TMainForm.BtnCancelClick", [this] { BtnCancelClick(); });
  on(ProgressTimer, &QTimer::timeout, "TMainForm.ProgressTimerTimer",
     [this] { ProgressTimerTimer(); });
  on(ConfigTimer, &QTimer::timeout, "TMainForm.ConfigTimerTimer", [this] { ConfigTimerTimer(); });
  for (QCheckBox* b : {CbFpgaErase, CbFpgaProgram, CbFpgaVerify}) {
    on(b, &QCheckBox::clicked, "TMainForm.SelectFpgaActionClick",
       [this] { SelectFpgaActionClick(); });
  }
  on(BtnRefreshUsb, &QPushButton::clicked, "TMainForm.BtnRefreshUsbClick",
     [this] { BtnRefreshUsbClick(); });
  on(BtnReopenUsb, &QPushButton::clicked, "TMainForm.BtnReopenClick",
     [this] { BtnReopenClick(BtnReopenUsb); });
  on(BtnReopenLan, &QPushButton::clicked, "TMainForm.BtnReopenClick",
     [this] { BtnReopenClick(BtnReopenLan); });
  // A pick of the entry already chosen changes nothing: the click handlers
  // (activated) select a one-entry list again.
  on(ComboUsb, &QComboBox::currentIndexChanged, "TMainForm.ComboUsbChange",
     [this] { ComboUsbChange(); });
  on(ComboNet, &QComboBox::currentIndexChanged, "TMainForm.ComboNetChange",
     [this] { ComboNetChange(); });
  on(ComboFile, &QComboBox::currentIndexChanged, "TMainForm.ComboFileChange",
     [this] { ComboFileChange(); });
  on(ComboUsb, &QComboBox::activated, "TMainForm.ComboUsbClick", [this] { ComboUsbClick(); });
  on(ComboNet, &QComboBox::activated, "TMainForm.ComboNetClick", [this] { ComboNetClick(); });
  on(ComboFile, &QComboBox::activated, "TMainForm.ComboFileClick", [this] { ComboFileClick(); });
  on(BtnBrowse, &QPushButton::clicked, "TMainForm.BtnBrowseClick", [this] { BtnBrowseClick(); });
  on(BtnFileInfo, &QPushButton::clicked, "TMainForm.BtnFileInfoClick",
     [this] { BtnFileInfoClick(); });
  GridProgress->setItemDelegate(new TProgressGridDelegate(
      [this](int row, int col) { return GridProgressDrawCell(col, row); }, GridProgress));
}

void TMainForm::ShowFunctionButtons() {
  QRadioButton* functions[] = {RbFirmware, RbConfig, RbFpga, RbFactory};
  QRadioButton* transports[] = {RbBoth, RbLAN, RbUSB};
  for (QRadioButton* b : functions) {
    const QSignalBlocker block(b);
    b->setChecked(b == functions[FFunction & 3]);
  }
  for (QRadioButton* b : transports) {
    const QSignalBlocker block(b);
    b->setChecked(b == transports[FSubFunction % 3]);
  }
}

void TMainForm::FunctionClick() {
  // The function of the checked button.
  uint8_t function;
  if (RbFirmware->isChecked()) {
    function = ft_firmware;
  } else if (RbConfig->isChecked()) {
    function = ft_config;
  } else if (RbFpga->isChecked()) {
    function = ft_fpga;
  } else if (RbFactory->isChecked()) {
    function = ft_factory;
  } else {
    return;
  }
  if (IsOperationState(activity_.Busy())) {
    // The devices are in use: the choice waits for the operation's end.
    LogError(FLogId, "TMainForm.FunctionClick refused while an operation runs");
    ShowFunctionButtons();
    return;
  }
  FFunction = function;
  // The step names are painted before the slower steps; user input
  // waits, so that no other handler runs in between.
  Log(FLogId, "TMainForm.FunctionClick " + FunctionText(FFunction));
  SetProgressRowNames();
  LetWindowBreathe();
  // The menu entries of the function.
  cmdShowConfig->setEnabled(FFunction == ft_config);
  cmdShowFpgaMessages->setEnabled(FFunction == ft_fpga);
  // Both devices dropped; those held are selected again at the end.
  const bool had_device =
      FUpdater->GetDevice(upp_USB) != nullptr || FUpdater->GetDevice(upp_LAN) != nullptr;
  DropDevice(upp_USB);
  DropDevice(upp_LAN);
  CloseConfigForms();
  ClearMessageList();
  // The transport the function allows.
  if (!FProfi && FFunction == ft_firmware) {
    RbBoth->setChecked(true);
  } else if ((FFunction == ft_config || FFunction == ft_fpga) && FSubFunction == kSubBoth) {
    (ComboUsb->count() > 0 ? RbUSB : RbLAN)->setChecked(true);
  }
  // The configuration timer follows the editors while configuring.
  if (FFunction == ft_config) {
    ConfigTimer->start();
  } else {
    ConfigTimer->stop();
  }
  const bool with_file = FFunction == ft_firmware || FFunction == ft_fpga;
  if (with_file) {
    UpdateComboFile();
    SetFileDialogFilter();
    CheckFilename(false);
  }
  // The group's height follows its layout.
  GbFpga->setVisible(FFunction == ft_fpga);
  GbFile->setVisible(FProfi && with_file);
  PnlFileFpga->setVisible(FFunction == ft_fpga);
  BtnStart->setText(QString::fromStdString(FunctionText(FFunction)));
  // The button grows with its text and keeps its place left of Cancel.
  BtnStart->resize(std::max(BtnStart->width(), BtnStart->sizeHint().width()), BtnStart->height());
  BtnStart->move(BtnCancel->x() - BtnStart->width() - 20, BtnStart->y());
  UpdateControls();
  // The devices held before are selected again.
  if (had_device) {
    if (FSubFunction != kSubLan) SelectUsb();
    if (FSubFunction != kSubUsb) SelectLAN();
  }
}

void TMainForm::SelectDeviceClick() {
  // The transport of the checked button; its status lines start anew.
  const uint8_t old = FSubFunction;
  uint8_t sub;
  if (RbBoth->isChecked()) {
    sub = kSubBoth;
  } else if (RbUSB->isChecked()) {
    sub = kSubUsb;
  } else if (RbLAN->isChecked()) {
    sub = kSubLan;
  } else {
    return;
  }
  if (IsOperationState(activity_.Busy())) {
    LogError(FLogId, "TMainForm.SelectDeviceClick refused while an operation runs");
    ShowFunctionButtons();
    return;
  }
  if (!FCheckingFile) ClearMessageList();
  FSubFunction = sub;
  if (sub == kSubBoth) {
    if (old == kSubLan) AddMessage("-", mk_UsbStatus);
    if (old == kSubUsb) AddMessage("-", mk_LanStatus);
  } else if (sub == kSubUsb) {
    DropDevice(upp_LAN);
    AddMessage("-", mk_LanStatus);
  } else {
    DropDevice(upp_USB);
    AddMessage("-", mk_UsbStatus);
  }
  Log(FLogId, "TMainForm.SelectDeviceClick SubFunction=" + SubFunctionText(FSubFunction));
  if (FCheckingFile) return;
  // Each side's controls enabled with its transport.
  const bool usb_side = FSubFunction != kSubLan;
  const bool lan_side = FSubFunction != kSubUsb;
  auto show_side = [this](QWidget* panel, bool enabled) {
    panel->setEnabled(enabled);
    const QColor colour = enabled ? palette().color(QPalette::WindowText) : QColor(192, 192, 192);
    if (panel->palette().color(QPalette::WindowText) != colour) {
      QPalette p = panel->palette();
      p.setColor(QPalette::WindowText, colour);
      panel->setPalette(p);
    }
  };
  show_side(PnlUsb, usb_side);
  ComboUsb->setEnabled(usb_side);
  BtnRefreshUsb->setEnabled(usb_side);
  show_side(PnlLan, lan_side);
  ComboNet->setEnabled(lan_side);
  // The USB side: its half of the grid reset, its device selected again.
  if (usb_side) {
    Log(FLogId, "TMainForm.SelectDeviceClick -> USB");
    ResetProgressColumns(upp_USB);
    // An empty list is listed again, without messages, with the device
    // lists; their first entry is then selected.
    if (ComboUsb->currentIndex() >= 0) {
      SelectUsb();
    } else {
      DropDevice(upp_USB);
    }
    if (!FUpdater->GetDevice(upp_USB)) ResetProgressColumns(upp_USB);
  }
  const TQZ_BaseDevice* usb = FUpdater->GetDevice(upp_USB);
  if (FSubFunction == kSubBoth && usb && usb->FReported.IsHRB) {
    // An HRB device has no LAN side: Both becomes USB.
    FCheckingFile = true;
    const TScopeExit clear{[this] { FCheckingFile = false; }};
    Log(FLogId, "TMainForm.SelectDeviceClick SubFunction Both umbiegen auf USB wegen HRB");
    RbUSB->setChecked(true);
  } else if (lan_side) {
    // The LAN side likewise.
    Log(FLogId, "TMainForm.SelectDeviceClick -> LAN");
    ResetProgressColumns(upp_LAN);
    if (ComboNet->currentIndex() > 0) {
      SelectLAN();
    } else {
      DropDevice(upp_LAN);
    }
    if (!FUpdater->GetDevice(upp_LAN)) ResetProgressColumns(upp_LAN);
  }
  // The file choice follows the transport.
  if (FFunction == ft_firmware || FFunction == ft_fpga) {
    UpdateComboFile();
    SetFileDialogFilter();
    CheckFilename(true);
  }
  UpdateControls();
}

void TMainForm::UpdateControls() {
  const TQZ_BaseDevice* usb = FUpdater->GetDevice(upp_USB);
  const bool hrb_device = usb && usb->FReported.IsHRB;
  // Nothing is chosen anew while the window is busy.
  GbFunction->setEnabled(activity_.Idle());
  GbDevice->setEnabled(activity_.Idle());
  // An HRB device has no LAN side.
  if (hrb_device) {
    RbBoth->setEnabled(false);
    const QSignalBlocker block(ComboNet);
    ComboNet->setCurrentIndex(-1);
  } else {
    RbBoth->setEnabled(FFunction == ft_firmware || FFunction == ft_factory);
  }
  // Only while idle: the transport handler must not run inside a read.
  // (The customer build disables the whole transport panel; that is no
  // reason to leave Both.)
  if (activity_.Idle() && RbBoth->isChecked() && !RbBoth->isEnabledTo(PnlSub)) {
    (hrb_device || ComboUsb->count() > 0 ? RbUSB : RbLAN)->setChecked(true);
  }
  // Start, by the rules of the chosen function.
  TStartInputs in;
  in.Busy = activity_.Busy();
  in.SelectionComplete = DevicesSelected();
  in.Profi = FProfi;
  in.Function = FFunction;
  in.FileChosen = ComboFile->currentIndex() >= 0;
  if (FFunction == ft_config) {
    // A question only: the input check and the record wait for Start.
    const TConfigEditor* editor = ConfigEditorInUse();
    in.ConfigChanged = editor && editor->Changed();
  }
  in.FpgaErase = CbFpgaErase->isChecked();
  in.FpgaProgram = CbFpgaProgram->isChecked();
  in.FpgaVerify = CbFpgaVerify->isChecked();
  in.DeviceUnable = !UnableReason().empty();
  const bool start = StartEnabled(in);
  BtnStart->setEnabled(start);
  // The panel behind Start shows whether it is enabled.
  const QColor action = start ? QColor(255, 251, 240) : palette().color(QPalette::Button);
  if (PnlAction->palette().color(QPalette::Window) != action) {
    QPalette p = PnlAction->palette();
    p.setColor(QPalette::Window, action);
    PnlAction->setAutoFillBackground(true);
    PnlAction->setPalette(p);
  }
  GbFile->setEnabled(activity_.Idle());
  BtnFileInfo->setEnabled(activity_.Idle() && ComboFile->currentIndex() >= 0);
  ShowFirmwareLabel();
}

void TMainForm::BtnStartClick() {
  if (!activity_.Idle()) {
    // A nested event loop (a question, a read) must not start a second
    // operation on a device in use.
    LogError(FLogId, kStartPrefix + "refused: the window is busy");
    return;
  }
  // The editors' "Write configuration" reaches here with Start disabled too.
  if (const std::string unable = UnableReason(); !unable.empty()) {
    LogError(FLogId, kStartPrefix + "refused: " + unable);
    AddMessage(unable, mk_Warning);
    return;
  }
  Log(FLogId, kStars);
  Log(FLogId, kStartPrefix + "Function=" + FunctionText(FFunction));
  ClearMessages();
  // A configuration write takes the record from the editor in use.
  if (FFunction == ft_config) {
    const bool hrb = FUpdater->IsHRB();
    ClearFlashVariables(FWriteConfig);
    const std::string error = config_source_ ? config_source_(hrb, FWriteConfig) : "";
    if (!error.empty()) {
      AddMessage(error, mk_Error);
      if (TConfigEditor* editor = ConfigEditorInUse()) {
        ShowSideWindow(editor);
        editor->raise();
      }
      return;
    }
    if (FWriteConfig.ChangeMask == 0) {
      AddMessage("Firmware configuration already set; remain unchanged", mk_Hint);
      return;
    }
  }
  UpdateControls();
  // A configuration write that did not start gives the editors back.
  TUp_Result result = up_NoError;
  std::vector<TConfigEditor*> paused;
  const TScopeExit end{[this, &result, &paused] {
    if (result != up_ThreadRunning) {
      activity_.BecomeIdle();
      for (TConfigEditor* editor : paused) editor->ResumeEditing();
    }
    UpdateControls();
  }};
  // The login, then the check for other users of the device.
  if (CheckLogin() != 0) return;
  Log(FLogId, kStars);
  Log(FLogId, kStartPrefix + "CheckConnectedUser");
  if (starter_->CheckConnectedUser() != 0) return;
  // The operation, by the dispatch table.
  TOperationRequest request;
  request.Dispatch = DispatchOperation(variant_, FFunction, FSubFunction);
  const TOperationDispatch& d = request.Dispatch;
  if (d.Call == oc_None) return;
  Log(FLogId, kStars);
  if (!d.FunctionLog.empty()) Log(FLogId, kStartPrefix + d.FunctionLog);
  activity_.BeginOperation(d.Busy);
  Log(FLogId, kStartPrefix + d.OperationLog);
  if (d.Call == oc_Fpga) {
    request.FileName = ComboFile->currentText().toStdString();
    request.Erase = CbFpgaErase->isChecked();
    request.Program = CbFpgaProgram->isChecked();
    request.Verify = CbFpgaVerify->isChecked();
  } else if (d.Call == oc_FpgaStream) {
    request.Program = request.Verify = true;
  }
  if (d.Call == oc_Config) {
    // Nothing is edited while the write runs; the read after it fills and
    // enables the editors again.
    for (TConfigEditor* editor : {ConfigEditor(false), ConfigEditor(true)}) {
      if (!editor) continue;
      if (editor->UIEnabled()) paused.push_back(editor);
      editor->DisableUI();
    }
    request.Config = &FWriteConfig;
    result = starter_->Start(request);
    ClearFlashVariables(FWriteConfig);
  } else {
    result = starter_->Start(request);
  }
  // A start that failed with no device open has nothing to follow.
  activity_.Follow();
  if (result == up_ThreadRunning || DeviceConnected(upp_USB) || DeviceConnected(upp_LAN)) {
    ProgressTimer->start();
  }
}

void TMainForm::WriteConfigBtnClick() {
  // The editors write the configuration and nothing else.
  if (FFunction != ft_config) {
    LogError(FLogId, "TMainForm.WriteConfigBtnClick refused: function " + FunctionText(FFunction));
    return;
  }
  BtnStartClick();
}

TConfigEditor* TMainForm::ConfigEditor(bool Hrb) const {
  if (Hrb) return side_.ConfigHRB;
  return side_.ConfigESP;
}

TConfigEditor* TMainForm::ConfigEditorInUse() const {
  return ConfigEditor(FUpdater->IsHRB());
}

void TMainForm::CloseConfigForms() {
  for (QWidget* w :
       std::initializer_list<QWidget*>{side_.ConfigDiff, side_.ConfigESP, side_.ConfigHRB}) {
    if (w) w->close();
  }
}

void TMainForm::BtnCancelClick() {
  Log(FLogId, "TMainForm.BtnCancelClick");
  FUpdater->SetCancelUpdate();
}

bool TMainForm::DeviceConnected(TUp_ProcessorType upp) const {
  TQZ_BaseDevice* device = FUpdater->GetDevice(upp);
  return device && device->IsConnected();
}

void TMainForm::SetIndicator(QWidget* Panel, bool On) {
  const QColor colour = On ? QColor(144, 238, 144) : palette().color(QPalette::Button);
  if (Panel->palette().color(QPalette::Window) == colour) return;
  QPalette p = Panel->palette();
  p.setColor(QPalette::Window, colour);
  Panel->setAutoFillBackground(true);
  Panel->setPalette(p);
}

void TMainForm::ProgressTimerTimer() {
  // The rows change far less often than the timer ticks.
  const TUp_ProgressArray all = FUpdater->GetProgress();
  TUp_ProgressRows copy;
  std::copy_n(all.begin(), kProgressRows, copy.begin());
  if (!ProgressArraysEqual(copy, FProgress)) {
    FProgress = copy;
    FillProgressGrid(FProgress);
  }
  // The indicators of the devices.
  const bool usb_on = DeviceConnected(upp_USB);
  const bool lan_on = DeviceConnected(upp_LAN);
  SetIndicator(PnlUsb, usb_on);
  SetIndicator(PnlLan, lan_on);
  // The tick ends the operation in two steps (the activity state holds the rule).
  const TActivityState::TTick tick =
      activity_.Tick(usb_on, lan_on, [this] { return WorkersRunning(); });
  switch (tick.Action) {
    case TActivityState::TTickAction::Follow:
      break;
    case TActivityState::TTickAction::StillConnected:
      if (tick.StillConnectedNews != 0) {
        Log(FLogId, std::string("TMainForm.ProgressTimerTimer LastRun, but ") +
                        (tick.StillConnectedNews == 1 ? "UsbDevice" : "NetDevice") +
                        " still connected");
      }
      break;
    case TActivityState::TTickAction::Stop:
      Log(FLogId, "TMainForm.ProgressTimerTimer LastRun -> disable ProgressTimer");
      ProgressTimer->stop();
      if (tick.Ended) {
        UpdateControls();
        ReadAgain(tick.ReadAgain);
      }
      break;
    case TActivityState::TTickAction::LastRun:
      Log(FLogId, "TMainForm.ProgressTimerTimer not FUpdater.ThreadRunning -> LastRun");
      // A failed login drops the uploader's login text: the next Start asks.
      if (!FLoginText.empty() && FUpdater->PasswordEmpty()) {
        Log(FLogId, "TMainForm.ProgressTimerTimer reset password");
        FLoginText.clear();
      }
      break;
  }
}

bool TMainForm::WorkersRunning() {
  // Each query frees at most one finished worker: ask again while one was
  // freed, so that the tick after the workers' end is the one that finds
  // them gone, and the next one ends the operation (two ticks in all, also
  // with a worker on each processor).
  for (;;) {
    const bool usb = FUpdater->WorkerExists(upp_USB);
    const bool lan = FUpdater->WorkerExists(upp_LAN);
    if (!FUpdater->ThreadRunning()) return false;
    if (FUpdater->WorkerExists(upp_USB) == usb && FUpdater->WorkerExists(upp_LAN) == lan) {
      return true;
    }
  }
}

void TMainForm::ReadAgain(TReadAgain What) {
  const TScopeExit idle{[this] {
    activity_.EndReadAgain();
    UpdateControls();
  }};
  if (What == ra_NewConfig) {
    CheckNewConfig();
  } else if (What == ra_Devices) {
    ReadDevicesAgain();
  } else if (What == ra_Versions) {
    ReadVersionsAgain();
  }
}

void TMainForm::ConfigTimerTimer() {
  UpdateControls();
}

void TMainForm::SelectFpgaActionClick() {
  UpdateControls();
}

void TMainForm::BtnRefreshUsbClick() {
  if (!activity_.Idle()) return;
  EnumUSB(true);
}

void TMainForm::BtnReopenClick(QObject* Sender) {
  if (!activity_.Idle()) return;
  if (Sender == BtnReopenUsb) {
    Log(FLogId, "TMainForm.BtnReopenClick USB");
    DropDevice(upp_USB);
    SelectUsb();
  } else if (Sender == BtnReopenLan) {
    Log(FLogId, "TMainForm.BtnReopenClick LAN");
    SelectLAN();
  }
}

void TMainForm::ComboUsbChange() {
  if (activity_.Idle()) SelectUsb();
}

void TMainForm::ComboNetChange() {
  if (activity_.Idle()) SelectLAN();
}

void TMainForm::ComboFileChange() {
  if (activity_.Idle()) SelectFile();
}

void TMainForm::ComboUsbClick() {
  if (ComboUsb->count() == 1) ComboUsbChange();
}

void TMainForm::ComboNetClick() {
  if (ComboNet->count() == 1) ComboNetChange();
}

void TMainForm::ComboFileClick() {
  if (ComboFile->count() == 1) ComboFileChange();
}

// The progress grid.

void TMainForm::SetGridText(int Row, int Col, const std::string& Text) {
  grid_texts_[Row][Col] = Text;
  QTableWidgetItem* item = GridProgress->item(Row, Col);
  const QString q = QString::fromStdString(Text);
  if (!item) {
    GridProgress->setItem(Row, Col, new QTableWidgetItem(q));
  } else if (item->text() != q) {
    item->setText(q);
  }
}

void TMainForm::SetProgressRowNames() {
  const auto* names = ProgressRowNames(FFunction);
  if (!names) return;
  for (int row = 1; row < kGridRows; ++row) SetGridText(row, 0, (*names)[row - 1]);
}

void TMainForm::FillProgressGrid(const TUp_ProgressRows& Progress) {
  TGridTexts texts = grid_texts_;
  FillProgressTexts(FFunction, Progress, texts);
  for (int row = 1; row < kGridRows; ++row) {
    for (int col = 1; col < kGridColumns; ++col) {
      if (texts[row][col] != grid_texts_[row][col]) SetGridText(row, col, texts[row][col]);
    }
  }
}

void TMainForm::ClearProgressHalf(TUp_ProcessorType upp) {
  // The cells show the records: emptied, the half reads "-" without bars.
  for (int step = 0; step < kStepsPerProcessor; ++step) {
    FProgress[ProgressRow(upp, static_cast<TUp_Step>(step))] = TUp_Progress{};
  }
  FillProgressGrid(FProgress);
  GridProgress->viewport()->update();
}

void TMainForm::ResetProgressColumns(TUp_ProcessorType upp) {
  if (FUpdater) {
    const TUp_ProgressArray all = FUpdater->GetProgress();
    std::copy_n(all.begin(), kProgressRows, FProgress.begin());
  }
  ClearProgressHalf(upp);
  shown_.HalfReset(upp);
  const int first = upp == upp_USB ? 1 : 4;
  QComboBox* own = upp == upp_USB ? ComboUsb : ComboNet;
  SetGridText(0, first + 1, own->currentText().toStdString());
  const TUp_ProcessorType other = upp == upp_USB ? upp_LAN : upp_USB;
  if (!FUpdater || !FUpdater->GetDevice(other)) SetGridText(0, upp == upp_USB ? 5 : 2, "");
  GridProgress->viewport()->update();
}

TCellLook TMainForm::GridProgressDrawCell(int ACol, int ARow) const {
  return ProgressCellLook(FFunction, ARow, ACol, FProgress);
}
