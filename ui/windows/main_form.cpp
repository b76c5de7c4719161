/*
 * Runs the main window from construction to destruction. The constructor builds the controls and
 * lets FormCreate open the logs, the engine and the settings; SetSideWindows then wires the other
 * windows, and LosGehts places them, fills the device lists and restores the last choices, so it
 * has to come after SetSideWindows. Engine workers reach the message list through AddMessage,
 * which passes the text to the main thread. What a close may do is decided by activity_: while a
 * wait or an operation runs, the close is put off and a timer polls until it can be repeated.
 */
#include "main_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QScreen>
#include <QSignalBlocker>
#include <cmath>
#include <filesystem>

#include "about_form.h"
#include "caption_width.h"
#include "config_form_diff.h"
#include "config_form_esp.h"
#include "config_form_hrb.h"
#include "engine_starters.h"
#include "host_resolver.h"
#include "input_rules.h"
#include "libusb_classes.h"
#include "logger.h"
#include "message_lines.h"
#include "messages_form.h"
#include "number_forms.h"
#include "scope_exit.h"
#include "settings_keys.h"
#include "splash_form.h"
#include "ui_dialogs.h"
#include "ui_slot.h"
#include "usb_enum.h"

using namespace settings_keys;

namespace {

// The editors' "Change": the dialog starts from the shown serial number (its
// default password derived when that box is on), a known password wins over
// the derived one, and OK hands both values back.
bool RunSerialNumberDialog(TFormSerialNumber& dialog, TSerialNumberRequest& r) {
  dialog.NumberInput->setText(QString::fromStdString(r.SerialNumber));
  if (dialog.cbDefault->isChecked()) dialog.CalcDefaultPassword();
  if (!r.Password.empty()) dialog.PasswordInput->setText(QString::fromStdString(r.Password));
  // After a cancel r is as it came: the two New values are written only once the dialog was
  // accepted.
  if (UiDialogs().ShowModal(dialog) != QDialog::Accepted) return false;
  r.NewSerialNumber = dialog.SerialValue();
  r.NewPassword = dialog.PasswordValue();
  return true;
}

}  // namespace

TMainForm::TMainForm(const TMainFormSetup& setup, QWidget* parent)
    : QMainWindow(parent), setup_(setup), close_timer_(new QTimer(this)), hand_over_(this) {
  setObjectName("MainForm");
  BuildLayout();
  BuildMenu();
  close_timer_->setInterval(kClosePollMs);
  connect(close_timer_, &QTimer::timeout, this,
          [this] { UiSlot(FLogId, "TMainForm.CloseTimer", [this] { PollDeferredClose(); }); });
  // Needs the finished controls and menu, whose entries it hides and checks. It also creates
  // FLogId, so the placer, which takes that id, is made after it.
  FormCreate();
  placer_ = new TWindowPlacer(*this, FLogId);
  // From here on (the start-up's look-ups ran before the window is shown).
  InstallWindowWaitHook();
}

// The order carries dependencies: the variant decides what is shown, the directories must be known
// before a log opens, the engine and the settings take the log id, and the settings supply the
// lists used further down.
void TMainForm::FormCreate() {
  // The build, and the menu entries it offers.
  variant_ = BuildVariantFromTitle(setup_.Title);
  Window1->menuAction()->setVisible(!FFpgaBuild);
  cmdShowConfig->setVisible(!FFpgaBuild);
  cmdShowFpgaMessages->setVisible(FProfi);

  // The program's directory and its debug directory.
  FExeDir =
      setup_.ExeDir.empty() ? QCoreApplication::applicationDirPath().toStdString() : setup_.ExeDir;
  // Both directories end in a slash, so that file names can be appended directly: "/opt/app"
  // becomes "/opt/app/", and the debug directory "/opt/app/Debug/".
  if (FExeDir.empty() || FExeDir.back() != '/') FExeDir += "/";
  FDebugDir = FExeDir + "Debug";
  std::error_code ignored;
  // The error code overload reports a failure instead of throwing, so the start-up goes on where
  // the directory cannot be created.
  std::filesystem::create_directories(FDebugDir, ignored);
  FDebugDir += "/";

  // The main and the stream log; their files open from the menu.
  FLogId = CreateLogger();
  FStreamLogId = CreateLogger();
  LogSetLimits(FLogId, logCreateNew, 0);
  LogSetLimits(FStreamLogId, logCreateNew, 0);

  // The caption: title, version and date.
  setWindowTitle(QString::fromStdString(setup_.Title + "  - " + kVersion + " " + kDate));

  // The engine; it reaches the window only through its window interface.
  FUpdater = std::make_unique<TQZ_Uploader>(FLogId);
  FUpdater->SetProfi(FProfi);
  engine_window_ = std::make_unique<TQtUploaderWindow>(
      [this](const std::string& text, TUp_MessageKind kind) { AddMessage(text, kind); }, hand_over_,
      FLogId);
  // The engine gets a plain pointer while this window keeps the ownership, so engine_window_ has
  // to outlive FUpdater; the destructor resets them in that order.
  FUpdater->SetWindow(engine_window_.get());
  // The sender serves only as a flag: a non-null one is passed on as LanSender = true.
  FUpdater->OnPartner = [this](TQZ_Uploader* Sender) { PartnerNotify(Sender != nullptr); };
  starter_ = std::make_unique<TEngineStarters>(*FUpdater);

  // The settings store.
  FFileExtensions.clear();
  FSettings = std::make_unique<TAppSettings>();
  FSettings->SetLogId(FLogId);
  FSettings->LoadFromFile(FExeDir + setup_.AppName + ".ini");

  // Debug switches; a checked log opens now.
  cmdDebugLog->setChecked(FSettings->ReadBool(kDebugLog, FProfi));
  cmdDebugStream->setChecked(FSettings->ReadBool(kDebugStream, FProfi));
  cmdDebugErrorOnly->setChecked(FSettings->ReadBool(kDebugErrorOnly, true));
  // All three switches are restored before a log opens, because OpenDebugLog reads
  // cmdDebugErrorOnly at that moment.
  if (cmdDebugLog->isChecked()) MenuClick(cmdDebugLog);
  if (cmdDebugStream->isChecked()) MenuClick(cmdDebugStream);

  // Recent files, expert build only.
  FFileList.clear();
  if (FProfi) {
    FFileList = FSettings->ReadList(kFileCount, kFilePrefix);
    for (const std::string& name : FFileList) Log(FLogId, "TMainForm.FormCreate add file " + name);
  }

  // Known hosts that still resolve to exactly one address.
  FHostList.clear();
  // A host without an address is left out of FHostList and loses its stored address. SaveSettings
  // writes the shortened list: of stored hosts a, b and c, with b unresolved, a and c remain.
  for (const std::string& host : FSettings->ReadList(kHostCount, kHostPrefix)) {
    const std::string ip = LookupHostIP(host);
    if (!ip.empty()) {
      FSettings->WriteHostAddress(host, ip);
      FHostList.push_back(host);
      Log(FLogId, "TMainForm.FormCreate add Host=" + host + ", IP=" + ip);
    } else {
      FSettings->DeleteHostAddress(host);
    }
  }

  // The last host and the known addresses.
  FHost = FSettings->ReadString(kHost, "");
  Log(FLogId, "TMainForm.FormCreate FHost=" + FHost);
  FIPList = FSettings->ReadList(kIPCount, kIPPrefix);
  for (const std::string& ip : FIPList) Log(FLogId, "TMainForm.FormCreate add IP " + ip);
  FIP = FSettings->ReadString(kIP, "");
  Log(FLogId, "TMainForm.FormCreate FIP=" + FIP);

  // Scaling.
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  FCurrentDPI = screen ? int(std::lround(screen->logicalDotsPerInch())) : 96;
  // kDesignDpi is a double, so the quotient keeps its fraction: 144 dots per inch give 144 / 96 =
  // 1.5, and a grid column designed 204 wide becomes 306. Without a screen the factor is 1.
  factor_ = FCurrentDPI / kDesignDpi;
  Log(FLogId, "TMainForm.FormCreate FCurrentDPI=" + std::to_string(FCurrentDPI) +
                  ", faktor=" + QString::number(factor_, 'g', 15).toStdString() +
                  ", Bounds=" + BoundsToStr({x(), y(), width(), height()}));

  // Only the height can be changed by the user.
  setMinimumWidth(width());
  setMaximumWidth(width());

  // Progress grid headings and widths.
  const char* headings[] = {"Description", "State", "USB name", "%", "State", "LAN name", "%"};
  const int widths[] = {80, 60, 204, 30, 60, 204, 30};
  for (int c = 0; c < 7; ++c) {
    SetGridText(0, c, headings[c]);
    GridProgress->setColumnWidth(c, int(std::lround(widths[c] * factor_)));
  }

  // Both halves of the grid, then the status lines.
  ResetProgressColumns(upp_USB);
  ResetProgressColumns(upp_LAN);
  // The USB line is added before the LAN line, so the two status lines take the top of the list,
  // the two rows ClearMessages keeps.
  AddMessage("-", mk_UsbStatus);
  AddMessage("-", mk_LanStatus);

  // The file dialog starts where the last file was.
  FileDialogDirectory = QString::fromStdString(
      FFileList.empty() ? FExeDir : std::filesystem::path(FFileList[0]).parent_path().string());

  UsbRegister();

  // Visibility by build, one rule after the other.
  RbFactory->setVisible(FProfi);
  RbFpga->setVisible(FProfi);
  PnlSub->setEnabled(FProfi);
  PnlInfoProfi->setVisible(FProfi);
  PnlDeviceInfo->setVisible(!FProfi);
  PnlInfoFPGA->setVisible(FFpgaBuild);
  if (FFpgaBuild) {
    GbFunction->setVisible(false);
    PnlLan->setVisible(false);
  }
  GbFpga->setVisible(FProfi || FFpgaBuild);
  for (QCheckBox* b : {CbFpgaErase, CbFpgaProgram, CbFpgaVerify}) b->setVisible(!FFpgaBuild);
  LblFpgaCodeCaption->setVisible(FFpgaBuild);
  LblFpgaUserCode->setVisible(FFpgaBuild);
  GbFile->setVisible(FProfi);

  // The narrower FPGA-only layout.
  if (FFpgaBuild) {
    LblLanHeading->setVisible(false);
    const int fpga_widths[] = {110, 80, 318, 40};
    for (int c = 0; c < 4; ++c) {
      GridProgress->setColumnWidth(c, int(std::lround(fpga_widths[c] * factor_)));
    }
    // Columns 4 to 6 are the LAN half. Width 0 takes them out of view but keeps the column numbers
    // the same in both layouts.
    for (int c = 4; c < 7; ++c) GridProgress->setColumnWidth(c, 0);
    // Wider where the caption needs it (up to the maximum width): the
    // window manager cuts a longer one in the middle.
    const QString caption = windowTitle() + QString::fromStdString(BuiltInSuffix());
    // The caption can raise the width above 576 design units, but not past the maximum. With a
    // factor of 1 and a maximum of 700, a caption needing 640 gives 640, one needing 900 gives
    // 700, and a short one leaves 576.
    const int w =
        std::max(int(std::lround(576 * factor_)), std::min(CaptionWidth(caption), maximumWidth()));
    // The minimum was pinned to the full width above and has to come down first, or the resize
    // could not make the window narrower.
    setMinimumWidth(w);
    resize(w, height());
    BtnCancel->move(width() - 130, BtnCancel->y());
    // Placed from Cancel's new position, so Cancel has to move first.
    BtnStart->move(BtnCancel->x() - BtnStart->width() - 20, BtnStart->y());
  }

  // The controls, then the caption with the built-in image.
  UpdateControls();
  setWindowTitle(windowTitle() + QString::fromStdString(BuiltInSuffix()));

  DebugMonitors();
  Log(FLogId, "TMainForm.FormCreate END");
}

// Empty for the expert build and when the image cannot be read, so callers append the result
// without a check. The text starts with its own separator. FUpdater must exist.
std::string TMainForm::BuiltInSuffix() const {
  if (FProfi) return "";
  try {
    std::string text;
    // The FPGA-only build names the user code of its built-in FPGA image.
    if (FFpgaBuild) {
      FUpdater->GetResourceFpgaUserCode(text);
      return " - FPGA user code " + text;
    }
    FUpdater->GetResourceFirmwareVersion(text);
    return " - Firmware version " + text;
  } catch (const std::exception& e) {
    // A build without its built-in image still starts.
    LogException(FLogId, "TMainForm.BuiltInSuffix", e);
    return "";
  }
}

void TMainForm::DebugMonitors() {
  const QList<QScreen*> screens = QGuiApplication::screens();
  Log(FLogId, "TMainForm.DebugMonitors: Count=" + std::to_string(screens.size()));
  for (int i = 0; i < screens.size(); ++i) {
    const QRect a = screens[i]->availableGeometry();
    Log(FLogId, std::to_string(i) +
                    ": DPI=" + std::to_string(int(std::lround(screens[i]->logicalDotsPerInch()))) +
                    " Work=" + BoundsToStr({a.x(), a.y(), a.width(), a.height()}));
  }
}

void TMainForm::SetSideWindows(const TSideWindows& Windows) {
  // messages_form_ and about_form_ are references into side_, so this assignment changes them too.
  // The pointers are not owned here, and a null one means the window is absent.
  side_ = Windows;
  if (side_.Messages) side_.Messages->SetLogId(FLogId);
  if (side_.ConfigESP) side_.ConfigESP->SetLogId(FLogId);
  if (side_.ConfigHRB) side_.ConfigHRB->SetLogId(FLogId);
  if (side_.SerialNumber) {
    TFormSerialNumber* dialog = side_.SerialNumber;
    // Both editors share the one dialog. The pointer is captured by value, so the dialog has to
    // live as long as an editor can still call this.
    const TSerialNumberDialog run = [dialog](TSerialNumberRequest& r) {
      return RunSerialNumberDialog(*dialog, r);
    };
    if (side_.ConfigESP) side_.ConfigESP->SerialNumberDialog = run;
    if (side_.ConfigHRB) side_.ConfigHRB->SerialNumberDialog = run;
  }
  if (side_.ConfigESP || side_.ConfigHRB) {
    SetConfigSource([this](bool Hrb, TQZ_FlashVariables& Config) {
      std::string error;
      TConfigEditor* editor = ConfigEditor(Hrb);
      if (!editor) return error;
      // The check runs before GetConfig, so with an invalid input the error text is returned and
      // Config stays as it came.
      editor->CheckInvalidInputs(error);
      if (error.empty()) editor->GetConfig(Config);
      return error;
    });
  }
}

void TMainForm::PlaceWindows() {
  // The configuration editors are sized for the build first; writing
  // from an editor is pressing Start.
  std::vector<TWindowPlacer::TSideWindow> sides;
  const auto add_editor = [this, &sides](auto* editor, const char* name) {
    if (!editor) return;
    editor->SetExpertMode(FProfi);
    // Drops the connection of an earlier call, so that placing the windows again does not make one
    // press run WriteConfigBtnClick twice.
    QObject::disconnect(editor->WriteConfigBtn, &QPushButton::clicked, this, nullptr);
    QObject::connect(editor->WriteConfigBtn, &QPushButton::clicked, this, [this] {
      UiSlot(FLogId, "TMainForm.WriteConfigBtnClick", [this] { WriteConfigBtnClick(); });
    });
    sides.push_back({editor, name, [this, editor] { editor->LoadSettings(*FSettings); }});
  };
  add_editor(side_.ConfigESP, "ConfigFormESP");
  add_editor(side_.ConfigHRB, "ConfigFormHRB");
  if (messages_form_) {
    messages_form_->SetDirectory(FDebugDir);
    TMessagesForm* messages = messages_form_;
    sides.push_back(
        {messages, "MessagesForm", [this, messages] { messages->LoadSettings(*FSettings); }});
  }
  // The design position is the default of both reads, so a window without a stored place stays
  // where the design puts it.
  placer_->Start(
      [this](const QPoint& design) {
        const int left = FSettings->ReadInt(kMainLeft, design.x());
        return QPoint(left, FSettings->ReadInt(kMainTop, design.y()));
      },
      std::move(sides), FCurrentDPI);
}

void TMainForm::ShowSideWindow(QWidget* Window) {
  // Absent side windows arrive here as null and are passed over, which spares the callers a check.
  if (Window) placer_->Show(*Window);
}

void TMainForm::LosGehts() {
  PlaceWindows();

  // The device lists.
  // A USB library that cannot start is reported; the rest of the start-up
  // still runs.
  Log(FLogId, "TMainForm.LosGehts EnumUSB");
  UiSlot(FLogId, "TMainForm.LosGehts EnumUSB", [this] {
    if (EnumUSB(false) > 0) {
      // Without the blocker, selecting the first entry would send the combo box's change signal as
      // if the user had chosen it.
      const QSignalBlocker block(ComboUsb);
      ComboUsb->setCurrentIndex(0);
    }
  });
  if (!FFpgaBuild) {
    Log(FLogId, "TMainForm.LosGehts EnumLAN");
    EnumLAN();
  }

  // The function; checking a button runs its handler.
  const int function = FSettings->ReadInt(kFunction, FFpgaBuild ? ft_fpga : ft_firmware);
  Log(FLogId, "TMainForm.LosGehts Function " + std::to_string(function));
  if (function == ft_config) {
    RbConfig->setChecked(true);
  } else if (function == ft_fpga) {
    RbFpga->setChecked(true);
  } else if (function == ft_factory && FProfi) {
    RbFactory->setChecked(true);
  } else if (RbFirmware->isChecked()) {
    // Checking a button that is already checked sends no signal, so its handler is called
    // directly; otherwise it would not run at start-up.
    FunctionClick();
  } else {
    RbFirmware->setChecked(true);
  }

  // The transport.
  const int sub = FSettings->ReadInt(kSubFunction, FFpgaBuild ? 2 : 0);
  Log(FLogId, "TMainForm.LosGehts SubFunction " + std::to_string(sub));
  if (sub == 1) {
    RbLAN->setChecked(true);
  } else if (sub == 2) {
    RbUSB->setChecked(true);
  } else if (RbBoth->isChecked()) {
    SelectDeviceClick();
  } else {
    RbBoth->setChecked(true);
  }

  // The expert build's default login password is a setting of its own,
  // never a value of the program.
  if (FProfi) {
    const std::string password = FSettings->ReadString(kLoginDefaultPassword, "");
    if (IsDefaultPasswordSetting(password)) {
      default_password_ = password;
      // The login token is taken only when the login window accepts the password; otherwise
      // FLoginText stays as it was.
      if (side_.Login && side_.Login->SetPassword(QString::fromStdString(password))) {
        FLoginText = side_.Login->GetLoginToken();
      }
    } else if (!password.empty()) {
      // The message names the setting but leaves out its value, so a mistyped password does not
      // end up in the log.
      LogError(FLogId,
               "TMainForm.LosGehts Login_DefaultPassword ignored: not 8 hexadecimal digits");
    }
  }

  Log(FLogId, "TMainForm.LosGehts END");
}

void TMainForm::AddMessage(const std::string& Text, uint8_t Kind) {
  // Text is captured by copy, so the task does not depend on the caller's string.
  hand_over_.Run([this, Text, Kind] { ShowMessage(Text, Kind); });
}

// FPGA messages go to their own window alone and are dropped when it is absent. Others are logged
// and listed: a negative Target from MessageLine appends a line, any other Target is the row of a
// status line.
void TMainForm::ShowMessage(const std::string& Text, uint8_t Kind) {
  if (Kind == mk_Fpga) {
    if (messages_form_) {
      messages_form_->AddMessage(Text, Kind);
      ShowSideWindow(messages_form_);
    }
    return;
  }
  LogMessageByKind(FLogId, "TMainForm.AddMessage", ReplaceCRLF(Text, ' '), Kind);
  const TMessageLine line = MessageLine(Text, Kind);
  const QString q = QString::fromStdString(line.Text);
  ListBox->Widen(q, Kind);
  if (Kind == mk_Warning) UiDialogs().Beep();
  if (line.Target < 0) {
    ListBox->AppendLine(q, Kind, reading_);
    // Status lines are not counted. ReportReadFailure compares this count with an earlier one to
    // see whether a read step has already left a message.
    ++appended_messages_;
  } else {
    shown_.StatusLineSet(TUp_ProcessorType(line.Target), reading_);
    switch (StatusLineStep(line.Target, ListBox->LineCount())) {
      case TStatusLineStep::Replace:
        ListBox->ReplaceLine(line.Target, q);
        break;
      case TStatusLineStep::AppendAfterEmptyUsbLine:
        // Keeps the rows in place: a LAN status arriving in an empty list gets this line as row 0,
        // then falls through and is appended as row 1, the row that later LAN texts replace.
        ListBox->AppendLine(kEmptyUsbStatusLine, Kind);
        [[fallthrough]];
      case TStatusLineStep::Append:
        ListBox->AppendLine(q, Kind);
        break;
    }
  }
  ListBox->ScrollToLast();
  // The box comes last, so the message already stands in the list while the box is open. It shows
  // the full Text, not the line prepared for the list.
  if (Kind == mk_Error) UiDialogs().ErrorBox(QString::fromStdString(Text));
}

void TMainForm::ClearMessageList() {
  ListBox->clear();
  // shown_ records which device filled the status lines, so it has to be told when they go, or it
  // would still count them as shown.
  shown_.StatusLinesCleared();
}

// Keeps the two status lines. Deleting row 2 moves the rest up, so a list of five lines takes
// three passes, and one with two or fewer is left alone.
void TMainForm::ClearMessages() {
  while (ListBox->LineCount() > 2) ListBox->DeleteLine(2);
}

void TMainForm::OpenDebugLog(int log_id, const std::string& file_name) {
  const std::string program = setup_.ProgramPath.empty()
                                  ? QCoreApplication::applicationFilePath().toStdString()
                                  : setup_.ProgramPath;
  // The header is set before the log opens, so it is in place when the file is started. The
  // error-only switch is read at the opening as well.
  LogSetHeader(log_id, {program + " Version: " + kVersion + " Date: " + kDate});
  LogOpen(log_id, FDebugDir + file_name, cmdDebugErrorOnly->isChecked());
}

// A checkable entry has already changed when its trigger arrives, so isChecked() gives the new
// state. FormCreate relies on the same rule when it restores a switch and then calls this itself.
void TMainForm::MenuClick(QAction* Sender) {
  if (Sender == cmdExit) {
    close();
  } else if (Sender == cmdShowConfig) {
    ShowConfigForms();
  } else if (Sender == cmdShowFpgaMessages) {
    ShowSideWindow(messages_form_);
  } else if (Sender == cmdDebugLog) {
    if (cmdDebugLog->isChecked()) {
      OpenDebugLog(FLogId, setup_.AppName + ".txt");
    } else {
      LogOpen(FLogId, "", false);
    }
  } else if (Sender == cmdDebugStream) {
    if (cmdDebugStream->isChecked()) {
      OpenDebugLog(FStreamLogId, "Stream_" + setup_.AppName + ".txt");
    } else {
      LogOpen(FStreamLogId, "", false);
    }
  } else if (Sender == cmdAbout) {
    ShowAbout();
  }
}

void TMainForm::ShowConfigForms() {
  if (FUpdater->IsHRB()) {
    ShowSideWindow(side_.ConfigHRB);
    return;
  }
  ShowSideWindow(side_.ConfigESP);
  // The difference window accompanies only the ESP editor, in the expert build, and stays away
  // when there is no difference to show.
  if (FProfi && side_.ConfigDiff && side_.ConfigDiff->DiffCount > 0) {
    ShowSideWindow(side_.ConfigDiff);
  }
}

void TMainForm::ShowAbout() {
  if (!about_form_) return;
  about_form_->SetTitel(QString::fromStdString(setup_.Title));
  // SetVersion puts "Version " in front, so the label begins "Version 1.0.0,   Date: ". Outside
  // the expert build the built-in image's version or user code follows.
  std::string version = std::string(kVersion) + ",   Date: " + kDate;
  version += BuiltInSuffix();
  about_form_->SetVersion(QString::fromStdString(version));
  about_form_->SetCopyrightDatum("2026");
  UiDialogs().ShowModal(*about_form_);
}

// Counterpart of the reads in FormCreate and LosGehts; a setting added there needs its write here
// under the same key. The default login password is read but not written.
void TMainForm::SaveSettings() {
  Log(FLogId, "TMainForm.SaveSettings");
  TAppSettings& s = *FSettings;
  s.WriteBool(kDebugLog, cmdDebugLog->isChecked());
  s.WriteBool(kDebugStream, cmdDebugStream->isChecked());
  s.WriteBool(kDebugErrorOnly, cmdDebugErrorOnly->isChecked());
  s.WriteList(kFileCount, kFilePrefix, FFileList);
  s.WriteList(kHostCount, kHostPrefix, FHostList);
  s.WriteString(kHost, FHost);
  s.WriteList(kIPCount, kIPPrefix, FIPList);
  s.WriteString(kIP, FIP);
  s.WriteInt(kFunction, FFunction);
  s.WriteInt(kSubFunction, FSubFunction);
  s.WriteInt(kMainLeft, x());
  s.WriteInt(kMainTop, y());
  if (side_.ConfigESP) side_.ConfigESP->SaveSettings(s);
  if (side_.ConfigHRB) side_.ConfigHRB->SaveSettings(s);
  if (messages_form_) messages_form_->SaveSettings(s);
  // Comes last, so that the values of the editors and the messages window are saved as well.
  s.Save();
}

void TMainForm::UsbRegister() {
  Log(FLogId, "TMainForm.UsbRegister -> RegisterHotplugCallback");
  // The engine's handlers act only for the ESP-based devices.
  FUpdater->SetEspDeviceFilter(IsEspVidPid);
  // The device filter is set before this, because a handler may run as soon as it is registered.
  // Both handlers get the engine as their context pointer.
  hotplug_registered_ = RegisterHotplugCallback(TQZ_Uploader::USBAttached, FUpdater.get(),
                                                TQZ_Uploader::USBDetached, FUpdater.get());
  if (!hotplug_registered_) LogError(FLogId, "TMainForm.UsbRegister failed");
}

void TMainForm::UsbUnregister() {
  Log(FLogId, "TMainForm.FormDestroy -> UnregisterHotplugCallback");
  // Before the engine goes, so that no handler runs on a freed engine.
  if (hotplug_registered_) UnregisterHotplugCallback();
  // Cleared so that a second call does not unregister again; after a failed registration the flag
  // is false already.
  hotplug_registered_ = false;
}

bool TMainForm::OperationRunning() {
  // Without an engine there is nothing running, so a null FUpdater answers false.
  return FUpdater && FUpdater->ThreadRunning();
}

// A deferred close passes through here more than once: the first pass ignores the event and starts
// close_timer_, and PollDeferredClose calls close() again when the work has ended. Only a pass
// that reaches Step::Close saves the settings and accepts.
void TMainForm::closeEvent(QCloseEvent* event) {
  UiSlot(FLogId, "TMainForm.FormClose", [this, event] {
    using Step = TActivityState::TCloseStep;
    Step step = activity_.CloseAsked(WindowWaitRunning(), OperationRunning());
    if (step == Step::Ask) {
      // Starts as No, so that a box left by an exception counts as a refusal.
      TQuestionAnswer answer = TQuestionAnswer::No;
      {
        // Answered however the box ends, so that the question never stays asked.
        const TScopeExit answered{[&] {
          // The states are read afresh, because the operation may have ended while the question
          // was open. A withdrawn question is passed on as not confirmed.
          step = activity_.CloseAnswered(answer == TQuestionAnswer::Yes, WindowWaitRunning(),
                                         OperationRunning());
        }};
        // The last argument keeps the box open only while the operation runs; when it ends by
        // itself, the answer is Withdrawn. step gets its new value as this block is left, before
        // the switch reads it.
        answer = UiDialogs().YesNoWhile(
            windowTitle(),
            "An operation is running. It is cancelled, and the program ends when it has "
            "stopped.\r\nDo you want to continue?",
            [this] { return activity_.OperationRuns(OperationRunning()); });
      }
      if (answer == TQuestionAnswer::Withdrawn) {
        Log(FLogId, "TMainForm.FormClose question withdrawn: the operation has ended");
      }
    }
    switch (step) {
      // Handled like Stay, so a question without a decision keeps the window open.
      case Step::Ask:
      case Step::Stay:
        event->ignore();
        return;
      case Step::Defer:
        event->ignore();
        Log(FLogId, "TMainForm.FormClose deferred until the wait or the read has ended");
        close_timer_->start();
        return;
      case Step::Cancel:
        event->ignore();
        Log(FLogId, "TMainForm.FormClose deferred until the operation has ended");
        // This only requests the stop. The workers may run on for a while, so the window stays
        // until the timer finds them ended.
        FUpdater->SetCancelUpdate();
        close_timer_->start();
        return;
      case Step::Close:
        break;
    }
    Log(FLogId, "TMainForm.FormClose");
    SaveSettings();
    for (QWidget* w : std::initializer_list<QWidget*>{side_.ConfigDiff, side_.ConfigESP,
                                                      side_.ConfigHRB, side_.Messages}) {
      if (w) w->close();
    }
    event->accept();
  });
}

void TMainForm::PollDeferredClose() {
  if (!activity_.CloseDue(WindowWaitRunning(), OperationRunning())) return;
  // Stopped before close(), whose closeEvent starts the timer again if the close has to wait once
  // more.
  close_timer_->stop();
  close();
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  Log(FLogId, "TMainForm.FormResize Bounds=" + BoundsToStr({x(), y(), width(), height()}));
}

// The order protects the workers and callbacks: the hand-over releases waiting workers before the
// engine joins them, and the hotplug handlers are gone before the engine they point to is freed.
TMainForm::~TMainForm() {
  Log(FLogId, "TMainForm.FormDestroy");
  RemoveWindowWaitHook();
  // Workers waiting for a message are released unshown from here on.
  hand_over_.Shutdown();
  UsbUnregister();
  FFileExtensions.clear();
  FFileList.clear();
  FHostList.clear();
  FIPList.clear();
  // The close waited for the workers; should any still exist (the window
  // destroyed without a close), the engine cancels and joins them, and their
  // messages no longer wait for this window.
  FUpdater.reset();
  // Freed after the engine, which could still use it through its plain pointer while its workers
  // were being joined.
  engine_window_.reset();
  FSettings.reset();
}
