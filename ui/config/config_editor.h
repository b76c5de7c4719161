// What the ESP and HRB configuration editors share: the device's record,
// the changed state with its Undo and Write buttons, the serial number in the
// caption, the key filters' verdicts, the window position, the groups that a
// write disables, and the face the main window writes through.
//
// Queries (Changed, Flash) change nothing and may be asked at any time, also
// from a timer. CheckInvalidInputs and GetConfig are commands of a write:
// they log, may move the focus and clear the changed state, so they run only
// when the user writes.
#pragma once

#include <QBoxLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "flash_variables.h"
#include "uploader_records.h"

class TAppSettings;

// What "Change" (serial number) hands to the serial-number dialog and gets
// back from it. In: the shown serial number, and the shown password text,
// which (when not empty) the dialog puts into its password input after its
// "Default" box has derived one from the serial number. Out, when the
// dialog ends with OK: both values. The HRB editor uses only the serial
// number.
struct TSerialNumberRequest {
  std::string SerialNumber;
  std::string Password;
  uint32_t NewSerialNumber = 0;
  uint32_t NewPassword = 0;
};
// Shows the serial-number dialog; true only for OK.
using TSerialNumberDialog = std::function<bool(TSerialNumberRequest&)>;

// The change colour of the configuration editors: red text, or the
// toolkit's own colour.
void SetMarkColour(QWidget* w, bool red);

// The key filters of the editors' edits. They judge the keys that type a
// character (as the original's key press events do); navigation and editing
// keys without one pass.
enum class TKeyFilter { Hex, IP, Name, Number };
enum class TKeyVerdict { Pass, Accept, Drop, Comma, Escape };
TKeyVerdict FilterKey(TKeyFilter filter, const QKeyEvent& key);

class TConfigEditor : public QWidget {
 public:
  // Queries.
  bool Changed() const { return FChanged; }
  const TQZ_FlashVariables& Flash() const { return FFlash; }
  // Whether a control shows its text in the change colour.
  static bool IsMarked(const QWidget* w);

  // Commands of a write, in this order: the error text is empty when the
  // inputs pass; GetConfig raises EConvertError for a text that does not
  // convert (the caller's slot reports it).
  virtual void CheckInvalidInputs(std::string& ErrText) = 0;
  virtual void GetConfig(TQZ_FlashVariables& Config) = 0;
  // While a write runs nothing can be edited; EnableUI leaves Undo and Write
  // as they are.
  void DisableUI();
  void EnableUI();
  bool UIEnabled() const { return FUIEnabled; }
  // A write that did not start: editing goes on where it was, Undo and
  // Write enabled again while a change is held.
  void ResumeEditing();

  void SetLogId(int LogId);
  void UpdateCaption(const std::string& DeviceName, TUp_ProcessorType Upp);
  // Keeps and shows the device's configuration; an invalid one empties and
  // disables the window.
  void SetConfig(const TQZ_FlashVariables& Config);
  virtual void ShowConfig(const TQZ_FlashVariables& Config) = 0;
  // Nothing of a device any more: emptied and disabled, the caption without
  // a device name or serial number.
  void ClearDevice();
  virtual void ClearDisplay() = 0;
  void UndoConfigBtnClick();

  // The serial-number dialog; unset, "Change" does nothing but log.
  TSerialNumberDialog SerialNumberDialog;

  QLabel* LabelSerialNumber;
  QPushButton *SetSerialBtn, *UndoConfigBtn, *WriteConfigBtn;

 protected:
  // `name` is the component name that begins the log lines.
  TConfigEditor(const char* name, const char* caption, QWidget* parent);

  void MarkChanged();
  void MarkUnchanged();
  virtual void SetChangeColours(bool Unchanged) = 0;
  // The last step of SetConfig for a valid record: the defaults the editor
  // puts in place of values a device may lack.
  virtual void ShowDefaults(const TQZ_FlashVariables& Config) = 0;
  // What the processor shown decides beyond the caption.
  virtual void ShowProcessor(TUp_ProcessorType Upp) = 0;
  // Esc: the edit shows the device's value again.
  virtual void RestoreDeviceValue(QLineEdit* edit) = 0;

  // The controls both editors have: the group "Serial number" with its
  // label and "Change", and "Undo changes" and "Write configuration" added
  // to a layout of the group "Configuration".
  QGroupBox* BuildSerialNumberGroup(const QRect& Bounds);
  void AddUndoWriteButtons(QGroupBox* Group, QBoxLayout* Layout);
  // Step 1 and 2 of ShowConfig: the serial number in the caption and label.
  void ShowSerialNumber(const TQZ_FlashVariables& Config);
  void ShowSerialText(const std::string& Serial);
  // SetConfig's default nick name: logs and answers true when `Config`'s
  // name is to be replaced by the default.
  bool TakeDefaultNickName(const TQZ_FlashVariables& Config);
  // "Change": runs the dialog; true for OK.
  bool AskSerialNumber(TSerialNumberRequest& Request);
  // The key filter of an edit; true when the key is consumed.
  bool FilterEditKey(QLineEdit* edit, TKeyFilter filter, QKeyEvent* key);
  void LoadPosition(TAppSettings& Settings, const char* LeftKey, const char* TopKey);
  void SavePosition(TAppSettings& Settings, const char* LeftKey, const char* TopKey);
  void Slot(const char* where, const std::function<void()>& body);
  std::string Prefix(const char* operation) const { return FName + "." + operation; }

  std::string FName;
  TQZ_FlashVariables FFlash;
  bool FChanged = false;
  QPalette FBasePalette;
  std::string FBaseCaption;
  int FLogId = 0;
  std::string FPendingLog;
  bool FProfi = false;
  TUp_ProcessorType FUpp = upp_USB;
  std::string FSerialText;
  // What DisableUI and EnableUI switch, filled by the editor.
  std::vector<QWidget*> FGroups;
  bool FUIEnabled = true;
};
