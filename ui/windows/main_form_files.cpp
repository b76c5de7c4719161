// The main window's choice of a firmware image or FPGA file: the open
// dialog's filter, the recent-file list, the name check and the hand-over to
// the uploader, and the FPGA file information.
#include <QSignalBlocker>
#include <algorithm>

#include "logger.h"
#include "main_form.h"
#include "messages_form.h"

namespace {

// Keeps the file choice in step with the chosen function and device, and hands a checked name to
// the uploader. CurrentFileChoice gathers the facts that the dialog filter, the file list and the
// name check are based on. A browsed path goes to the front of FFileList, UpdateComboFile fills
// the box from that list, and SelectFile runs CheckFilename on the entry shown. A refusal empties
// the selection, so the box's index tells the other controls whether a file is chosen.
// UpdateComboFile must run before CheckFilename, as it sets the FFileExtensions used there.
const std::string kStars(61, '*');

}  // namespace

TFileChoice TMainForm::CurrentFileChoice() const {
  TFileChoice c;
  c.Function = FFunction;
  c.SubFunction = FSubFunction;
  c.Profi = FProfi;
  c.Hrb = FUpdater->IsHRB();
  c.W5 = FUpdater->IsW5();
  c.LanDevice = FUpdater->GetDevice(upp_LAN) != nullptr;
  const uint8_t type = FUpdater->FpgaInfo().FpgaType;
  // The uploader holds the type as a plain byte: a value above ft_MicroSemi becomes ft_Unknown, so
  // nothing outside that range is cast to the enum.
  c.FpgaType = type <= ft_MicroSemi ? TFPGAType(type) : ft_Unknown;
  return c;
}

void TMainForm::ClearFileSelection() {
  // Without the block, the index change would reach ComboFileChange and start another SelectFile
  // from within the check.
  const QSignalBlocker block(ComboFile);
  ComboFile->setCurrentIndex(-1);
}

void TMainForm::SetFileDialogFilter() {
  const TFileDialogFilter f = FileDialogFilterFor(CurrentFileChoice());
  // With no change asked for, the filter, its index and the default extension stay as the last
  // dialog left them.
  if (!f.Change) return;
  FOpenDialog.Filter = QString::fromStdString(PlatformFilterText(f.Filter));
  FOpenDialog.FilterIndex = 1;
  FOpenDialog.DefaultExt =
      f.DefaultExt.empty() ? QString() : QString::fromStdString("." + f.DefaultExt);
}

void TMainForm::UpdateComboFile() {
  const TFileChoice choice = CurrentFileChoice();
  // Filling the box moves its index too, since Qt selects the first entry added to an empty box.
  // Blocked, none of this counts as a user's pick.
  const QSignalBlocker block(ComboFile);
  ComboFile->clear();
  FFileExtensions = FileExtensionsFor(choice);
  if (FFunction != ft_firmware && FFunction != ft_fpga) return;
  const bool device_filter = FOpenDialog.FilterIndex == 1;
  for (const std::string& path : FFileList) {
    if (FileListed(choice, FFileExtensions, path, device_filter)) {
      Log(FLogId, "TMainForm.UpdateComboFile add " + path);
      ComboFile->addItem(QString::fromStdString(path));
    } else if (FFunction == ft_fpga) {
      Log(FLogId, "TMainForm.UpdateComboFile ignore " + path);
    }
  }
  // Nothing is chosen until the user picks a file.
  ComboFile->setCurrentIndex(-1);
}

bool TMainForm::CheckFilename(bool ShowMessages) {
  // Not inside a check that runs already.
  if (FCheckingFile) return true;
  // SelectDeviceClick reads this flag too: while it is set, that handler switches the transport
  // but skips the file check. The guard below clears it on every way out, exceptions included.
  FCheckingFile = true;
  struct TClear {
    bool& flag;
    ~TClear() { flag = false; }
  } clear{FCheckingFile};
  // Only a chosen file of the functions with a file.
  const std::string name = ComboFile->currentText().toStdString();
  // True here means only that nothing was refused, not that a file is chosen.
  if (name.empty() || (FFunction != ft_firmware && FFunction != ft_fpga)) return true;
  bool ok = true;
  const TNameCheck check = CheckFileNameRules(CurrentFileChoice(), FFileExtensions, name);
  const std::string refused = "File name does not match. Needed: " + check.Pattern;
  if (check.Weight == nw_Hard) {
    if (ShowMessages) {
      AddMessage(refused, mk_Error);
    } else {
      LogError(FLogId, "TMainForm.CheckFilename: " + refused);
    }
    ClearFileSelection();
    ok = false;
  } else if (check.Weight == nw_Soft) {
    LogError(FLogId, "TMainForm.CheckFilename File name may not match. Needed: " + check.Pattern);
    // A silent check cannot ask, so it refuses a soft mismatch just like a hard one.
    const bool go_on =
        ShowMessages &&
        UiDialogs().YesNo(windowTitle(),
                          QString::fromStdString("File name may not match. Needed: " +
                                                 check.Pattern + "\r\nDo you want to continue?"));
    if (!go_on) {
      if (ShowMessages) AddMessage(refused, mk_Error);
      ClearFileSelection();
      ok = false;
    }
  }
  // The uploader takes the file, or clears its own when none is chosen.
  const std::string chosen = ComboFile->currentText().toStdString();
  if (FFunction == ft_firmware) {
    if (FUpdater->SetFWFileName(chosen, FSubFunction == kSubBoth) != up_NoError) {
      ClearFileSelection();
      ok = false;
    }
  } else {
    try {
      FUpdater->SetFpgaFileName(chosen);
    } catch (const std::exception& e) {
      // An unreadable file is refused like any other, not left half taken.
      LogException(FLogId, "TMainForm.CheckFilename SetFpgaFileName", e);
      // The emptied name leads into the refusal below, which thus serves both a failed read and a
      // file the uploader did not take.
      FUpdater->FpgaInfo().FileName.clear();
      if (ShowMessages) AddMessage("File cannot be read: " + chosen, mk_Error);
    }
    if (FUpdater->FpgaInfo().FileName.empty()) {
      ClearFileSelection();
      ok = false;
    }
  }
  return ok;
}

void TMainForm::SelectFile() {
  Log(FLogId, kStars);
  Log(FLogId, "TMainForm.SelectFile");
  CheckFilename(true);
  // These values come from BtnFileInfoClick and would otherwise still describe the file chosen
  // before.
  for (QLabel* l : {LblFileFPGAtype, LblFileDeviceID, LblFileUserCode}) l->setText("unknown");
  UpdateControls();
}

void TMainForm::BtnBrowseClick() {
  // The dialog works on a copy, so a cancelled one changes nothing. Only the filter index and the
  // directory are kept afterwards.
  TOpenFileRequest request = FOpenDialog;
  request.Directory = FileDialogDirectory;
  if (!UiDialogs().OpenFile(request)) return;
  FOpenDialog.FilterIndex = request.FilterIndex;
  if (!request.Directory.isEmpty()) FileDialogDirectory = request.Directory;
  const std::string name = request.FileName.toStdString();
  // Removing the path first moves a known file to the front instead of listing it twice: A, B, C
  // with C picked becomes C, A, B.
  FFileList.erase(std::remove(FFileList.begin(), FFileList.end(), name), FFileList.end());
  FFileList.insert(FFileList.begin(), name);
  UpdateComboFile();
  if (ComboFile->count() > 0) {
    {
      // The block ends before SelectFile, which would otherwise run twice, once from the index
      // change and once from the call.
      const QSignalBlocker block(ComboFile);
      ComboFile->setCurrentIndex(0);
    }
    SelectFile();
  }
}

void TMainForm::BtnFileInfoClick() {
  Log(FLogId, kStars);
  Log(FLogId, "TMainForm.BtnFileInfoClick ");
  const std::string path = ComboFile->currentText().toStdString();
  std::unique_ptr<TStringList> info;
  try {
    info = FUpdater->GetFpgaFileInfo(path);
  } catch (const std::exception& e) {
    // A file that cannot be read has no information to show.
    LogException(FLogId, "TMainForm.BtnFileInfoClick", e);
  }
  // The labels are read from FpgaInfo only after GetFpgaFileInfo has returned a list; after a
  // failure they keep their old text.
  if (info) {
    const TUp_FpgaInfo& f = FUpdater->FpgaInfo();
    LblFileFPGAtype->setText(QString::fromStdString(FPGATypeToStr(TFPGAType(f.FileType))));
    LblFileDeviceID->setText(QString::fromStdString(f.FileDeviceID));
    LblFileUserCode->setText(QString::fromStdString(f.FileUserCode));
  }
  if (!messages_form_) return;
  if (info) {
    messages_form_->AddMessage(kStars, mk_Courier);
    messages_form_->AddMessage("FPGA file infos (" + path + "):", mk_Courier);
    for (const std::string& line : *info) messages_form_->AddMessage(line, mk_Courier);
  } else {
    messages_form_->AddMessage("No FPGA file infos for file " + path, mk_ErrorLog);
  }
  ShowSideWindow(messages_form_);
}
