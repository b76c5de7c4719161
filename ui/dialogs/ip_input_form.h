// The dialogs that name a LAN device: an IPv4 address or a host name, and the
// choice among the addresses of a host name that is not unique.
#pragma once

#include <QButtonGroup>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <string>

#include "helpers.h"

class TFormSelectIPFromHost : public QDialog {
 public:
  explicit TFormSelectIPFromHost(QWidget* parent = nullptr);

  void SetHostName(const QString& HostName);
  void SetIPs(const TStringList& IPs);
  // The chosen address, empty when none is chosen.
  QString GetSelectedIP() const;

  QLabel* Label1;
  QGroupBox* rgIPs;
  QPushButton* OkBtn;
  QPushButton* CancelBtn;

 private:
  void rgIPsClick();

  QButtonGroup* choices_;
};

class TFormIpInput : public QDialog {
 public:
  TFormIpInput(int LogId, QWidget* parent = nullptr);

  void SetIpInput(const QString& Text);
  bool CheckRemoteIP(const QString& Text);

  const std::string& DeviceHost() const { return FDeviceHost; }
  const std::string& DeviceIP() const { return FDeviceIP; }
  const std::string& ErrorText() const { return FErrorText; }
  const QString& LastInput() const { return FLastInput; }
  TFormSelectIPFromHost& SelectIPForm() { return *select_ip_; }

  // Esc and the window's close go the way of Cancel.
  void reject() override;

  QLabel* Label1;
  QLineEdit* RemoteIP;
  QLabel* LabelRemoteIPerror;
  QPushButton* btn_ok;
  QPushButton* btn_cancel;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // True when the key is consumed here; Shown is its text for the log.
  bool RemoteIPKeyPress(char Key, const std::string& Shown);
  void btn_okClick();
  void btn_cancelClick();
  void SetInputColour(Qt::GlobalColor colour);

  const int log_id_;
  QString FLastInput;
  std::string FDeviceHost;
  std::string FDeviceIP;
  std::string FErrorText;
  TFormSelectIPFromHost* select_ip_;
};
