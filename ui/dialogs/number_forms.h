// The dialogs that take hexadecimal numbers: the password of a remote login
// (turned into the login token) and a device's serial number and password.
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>

#include "login_token.h"

// Lets only hexadecimal keys through to the edits it watches; `passed` runs
// for each key that passes.
class THexKeyFilter : public QObject {
 public:
  THexKeyFilter(QObject* parent, std::function<void(QObject* edit)> passed)
      : QObject(parent), passed_(std::move(passed)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void(QObject* edit)> passed_;
};

class TFormLogin : public QDialog {
 public:
  explicit TFormLogin(QWidget* parent = nullptr);
  // Tests give the token's random source.
  TFormLogin(TLoginTokenMaker::TRandom random, QWidget* parent = nullptr);

  // False, changing nothing, when Text is no hexadecimal 32-bit number.
  bool SetPassword(const QString& Text);
  std::string GetLoginToken();
  uint32_t PasswordValue() const { return FPasswordValue; }

  QLabel* Memo1;
  QLineEdit* NumberInput;
  QPushButton* okBtn;
  QPushButton* cancelBtn;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Build();
  void okBtnClick();

  uint32_t FPasswordValue = 0;
  TLoginTokenMaker token_maker_;
};

class TFormSerialNumber : public QDialog {
 public:
  explicit TFormSerialNumber(QWidget* parent = nullptr);

  void CalcDefaultPassword();
  uint32_t SerialValue() const { return FSerialValue; }
  uint32_t PasswordValue() const { return FPasswordValue; }

  QLabel* Memo1;
  QLineEdit* NumberInput;
  QPushButton* IncBtn;
  QLabel* Memo2;
  QLineEdit* PasswordInput;
  QCheckBox* cbDefault;
  QPushButton* OkBtn;
  QPushButton* CancelBtn;
  QTimer* PasswordTimer;

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void PasswordTimerTimer();
  void cbDefaultClick(bool checked);
  void IncBtnClick();
  void OkBtnClick();

  uint32_t FSerialValue = 0;
  uint32_t FPasswordValue = 0;
  bool FDefaultOn = false;
  bool FSerialEdited = false;
};
