// The FPGA message window of the expert build: a second message list for the
// FPGA programming messages and the FPGA file information, which can be
// cleared and saved as "Message.txt".
#pragma once

#include <QPushButton>
#include <QWidget>
#include <cstdint>
#include <string>

#include "message_list.h"
#include "uploader_records.h"

class TAppSettings;

class TMessagesForm : public QWidget {
 public:
  explicit TMessagesForm(QWidget* parent = nullptr);

  void SetLogId(int log_id) { log_id_ = log_id; }
  // The directory of the saved file, ending with "/".
  void SetDirectory(const std::string& directory) { FDirectory = directory; }

  void AddMessage(const std::string& Text, uint8_t Kind);
  void ClearMessages() { ListBox->clear(); }
  // Writes every line to FDirectory + "Message.txt", replacing an older file.
  void BtnSaveClick();
  void LoadSettings(TAppSettings& Settings);
  void SaveSettings(TAppSettings& Settings);

  TMessageList* ListBox;
  QPushButton* BtnClear;
  QPushButton* BtnSave;

 private:
  int log_id_ = -1;
  std::string FDirectory;
};
