// The login and serial-number dialogs: hexadecimal input, the login token as
// a device decodes it, the default password and its timer.
#include "number_forms.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>

#include "input_rules.h"
#include "lan_device_sim.h"
#include "log_capture.h"
#include "login_token_decoder.h"
#include "manual_clock.h"
#include "missing_disconnect_list.h"
#include "network_device.h"
#include "stand_in_path.h"
#include "ui_test_support.h"

namespace {

// Sends one key press per character, with key code 0, so the widget can judge it by its text
// alone. Unlike setText, this passes through the form's key filter.
void Type(QWidget* w, const QString& text) {
  for (const QChar c : text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
    QApplication::sendEvent(w, &press);
  }
}

TEST(LoginForm, CaptionsAndSecretInput) {
  TFormLogin form;
  EXPECT_EQ(form.windowTitle(), "Remote login");
  EXPECT_EQ(form.Memo1->text(),
            "Please enter password for remote login\nat your Q+Z device (8 hex digits):");
  EXPECT_FALSE(form.Memo1->isEnabled());
  EXPECT_EQ(form.NumberInput->maxLength(), 8);
  EXPECT_EQ(form.NumberInput->echoMode(), QLineEdit::Password);
  EXPECT_TRUE(form.okBtn->isDefault());
}

// Takes hex digits of either case. A refused text changes neither the input box nor the value, so
// "12G4" and the empty string leave 0x1A2B in place.
TEST(LoginForm, SetPassword) {
  TFormLogin form;
  EXPECT_TRUE(form.SetPassword("1a2B"));
  EXPECT_EQ(form.NumberInput->text(), "1a2B");
  EXPECT_EQ(form.PasswordValue(), 0x1A2Bu);
  EXPECT_FALSE(form.SetPassword("12G4"));
  EXPECT_FALSE(form.SetPassword(""));
  EXPECT_EQ(form.NumberInput->text(), "1a2B");
  EXPECT_EQ(form.PasswordValue(), 0x1A2Bu);
}

TEST(LoginForm, OkTakesShortPasswordsAndTheDeviceDecodesTheToken) {
  TRecordedDialogs dialogs;
  TFormLogin form;
  // The filter drops the "x" with one beep, which leaves "ab9". Three digits are enough for OK and
  // convert to 0xAB9.
  Type(form.NumberInput, "ab9x");
  EXPECT_EQ(form.NumberInput->text(), "ab9");
  EXPECT_EQ(dialogs.beeps, 1);
  form.okBtn->click();
  ASSERT_EQ(form.result(), QDialog::Accepted);
  EXPECT_TRUE(dialogs.errors.isEmpty());
  const std::string first = form.GetLoginToken();
  const std::string second = form.GetLoginToken();
  ASSERT_EQ(first.size(), 8u);
  ASSERT_EQ(second.size(), 8u);
  // Each call mixes in a new random value, so the tokens differ although both decode to the same
  // password.
  EXPECT_NE(first, second);
  for (const std::string& token : {first, second}) {
    const auto decoded = DecodeLoginToken(token);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Password, 0xAB9u);
  }
}

// Return carries the text "\r", which is no hex digit, yet it must pass the key filter without a
// beep and trigger the default button.
TEST(LoginForm, EnterReachesTheOkButton) {
  TRecordedDialogs dialogs;
  TFormLogin form;
  form.show();
  Type(form.NumberInput, "c0ffee");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QApplication::sendEvent(form.NumberInput, &enter);
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(form.PasswordValue(), 0xC0FFEEu);
  EXPECT_EQ(dialogs.beeps, 0);
}

// A fixed random source makes the token repeatable, so it can be compared with one computed
// directly.
TEST(LoginForm, InjectedRandomSource) {
  TFormLogin form([] { return 0x11223344u; });
  ASSERT_TRUE(form.SetPassword("DEADBEEF"));
  EXPECT_EQ(form.GetLoginToken(), LoginTokenOf(0xDEADBEEF, 0x11223344));
}

TEST(LoginForm, OkRefusesEmptyAndUnconvertibleInput) {
  TRecordedDialogs dialogs;
  TFormLogin form;
  ASSERT_TRUE(form.SetPassword("5"));
  // The value 5 was accepted before, so the final check can show that a refused OK does not
  // overwrite it.
  form.NumberInput->clear();
  form.okBtn->click();
  EXPECT_NE(form.result(), QDialog::Accepted);
  // A pasted text bypasses the key filter; the box does not show it.
  form.NumberInput->setText("12G4");
  form.okBtn->click();
  EXPECT_NE(form.result(), QDialog::Accepted);
  // The message masks the rejected password with asterisks, so the typed text does not appear on
  // the screen.
  EXPECT_EQ(dialogs.errors,
            QStringList({"Password input missing", "'$****' is not a valid integer value"}));
  EXPECT_EQ(form.PasswordValue(), 5u);
}

// The token goes to a simulated device in a login command and is checked
// there as a device checks it; a wrong password is refused.
TEST(LoginForm, DeviceAcceptsTheTokenOfItsPassword) {
  ScopedManualClock clock;
  StandInPath ping;
  // This script answers in place of the ping command. Its empty loop leaves the last argument in h
  // for the lines that follow, and exit code 0 reports a reply.
  ping.Add("ping", "for h; do :; done\n" + TLanDeviceSim::PingGuard() + "echo 'reply'\nexit 0\n");
  TLogCapture log;
  const std::string ip = "127.0.0.231";
  TLanDeviceSim sim(ip);
  ASSERT_TRUE(sim.Listening());
  sim.SetLoginPassword(0x1234ABCD);
  {
    // The inner block ends the device's life before the simulator, the log and the clock go.
    TQZ_NetworkDevice device(log.Id(), -1, nullptr, false, ip, "");
    TLanTimeouts t;
    t.ConnectAnswerMs = 1500;  // one receive: long enough for a loaded machine
    t.AnswerMs = 1000;
    t.BlockAnswerMs = 1000;
    device.SetTimeouts(t);
    // A "CONNECT" makes this system the device's user: only a user may log in.
    ASSERT_TRUE(device.StartData()) << device.FResult.ErrorText.Get();
    TFormLogin form;
    ASSERT_TRUE(form.SetPassword("1234abcd"));
    // The command is two bytes followed by the eight token bytes, ten in all. The explicit length
    // 2 fixes the size of the prefix.
    EXPECT_TRUE(device.DeviceWrite(std::string("\x85\x12", 2) + form.GetLoginToken()))
        << device.FResult.ErrorText.Get();
    // A second login with a newly made token must work as well, since the device checks the
    // password inside and not the token's bytes.
    EXPECT_TRUE(device.DeviceWrite(std::string("\x85\x12", 2) + form.GetLoginToken()))
        << device.FResult.ErrorText.Get();
    // Differs from the device's password in the last digit only.
    ASSERT_TRUE(form.SetPassword("1234abce"));
    const std::string wrong = form.GetLoginToken();
    EXPECT_FALSE(device.DeviceWrite(std::string("\x85\x12", 2) + wrong));
    EXPECT_EQ(device.FResult.ErrorText.Get(), "Login failed: invalid password");
    const std::string text = log.Text();
    // The token must not appear in the log as hex text, because the password can be decoded from
    // it.
    EXPECT_EQ(text.find(StringToHex(wrong)), std::string::npos);
  }
  // Comes after the block, so that an entry made while the device is destroyed is removed too and
  // does not reach later tests.
  MissingDisconnectList().Clear();
}

class SerialNumberForm : public testing::Test {
 protected:
  // The default password expected for a serial, in the eight-digit form the input box shows.
  static QString DefaultOf(uint32_t serial) {
    return QString::fromStdString(UInt32ToHex8(DefaultPasswordOfSerial(serial)));
  }
  TRecordedDialogs dialogs_;
  TFormSerialNumber form_;
};

TEST_F(SerialNumberForm, Captions) {
  EXPECT_EQ(form_.windowTitle(), "Unique Serial Number");
  EXPECT_EQ(form_.Memo1->text(),
            "Please enter unique serial number for your Q+Z device\n(up to 8 hex digits):");
  EXPECT_EQ(form_.Memo2->text(),
            "Please enter unique password for your Q+Z device\n(8 hex digits):");
  EXPECT_TRUE(form_.cbDefault->isChecked());
  EXPECT_EQ(form_.cbDefault->toolTip(), "Calculate password out of serial number");
  EXPECT_EQ(form_.NumberInput->maxLength(), 8);
  EXPECT_EQ(form_.PasswordInput->maxLength(), 8);
  EXPECT_EQ(form_.PasswordInput->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form_.PasswordTimer->interval(), 100);
}

TEST_F(SerialNumberForm, TypingUpdatesTheDefaultPasswordOnTheNextTick) {
  form_.NumberInput->setText("00000012");
  form_.CalcDefaultPassword();
  EXPECT_EQ(form_.PasswordInput->text(), DefaultOf(0x12));
  form_.show();
  // The box is full with eight digits, and the typed 3 replaces them: the expected default belongs
  // to serial 0x3, not to 0x123. The "z" is refused with a beep.
  Type(form_.NumberInput, "3z");
  EXPECT_EQ(dialogs_.beeps, 1);
  EXPECT_TRUE(ProcessEventsUntil([&] { return form_.PasswordInput->text() == DefaultOf(0x3); }));
  form_.hide();
  // Hiding stops the timer, so a hidden form no longer rewrites the password.
  EXPECT_FALSE(form_.PasswordTimer->isActive());
}

TEST_F(SerialNumberForm, WithoutDefaultTypingKeepsThePassword) {
  form_.cbDefault->setChecked(false);
  form_.PasswordInput->setText("CAFEBABE");
  form_.show();
  form_.NumberInput->clear();
  Type(form_.NumberInput, "77");
  // Waits 300 ms, about three periods of the 100 ms timer, so that an unwanted update would have
  // had time to happen.
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 300) QApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(form_.PasswordInput->text(), "CAFEBABE");
  // Checking the box again derives the password at once.
  form_.cbDefault->setChecked(true);
  // No events are processed after the box is checked, so the new password comes from the check
  // itself and not from a timer tick.
  EXPECT_EQ(form_.PasswordInput->text(), DefaultOf(0x77));
}

// Only the low 16 bits of the serial enter the default password: 1234ABCD and 9876ABCD both end in
// ABCD and get the same one.
TEST_F(SerialNumberForm, SerialsDifferingAboveTheLowHalfShareTheDefault) {
  form_.NumberInput->setText("1234ABCD");
  form_.CalcDefaultPassword();
  const QString first = form_.PasswordInput->text();
  form_.NumberInput->setText("9876ABCD");
  form_.CalcDefaultPassword();
  EXPECT_EQ(form_.PasswordInput->text(), first);
  // A serial that does not convert leaves the password as it is, silently.
  form_.NumberInput->setText("12G");
  form_.CalcDefaultPassword();
  EXPECT_EQ(form_.PasswordInput->text(), first);
  EXPECT_TRUE(dialogs_.errors.isEmpty());
}

// The button adds one in hex and keeps eight digits, so 0000FFFF becomes 00010000. The text is
// converted with a "$" in front, which is why an empty box is reported as '$'.
TEST_F(SerialNumberForm, IncCountsInHexWithLeadingZeros) {
  form_.NumberInput->setText("0000FFFF");
  form_.show();
  form_.IncBtn->click();
  EXPECT_EQ(form_.NumberInput->text(), "00010000");
  EXPECT_TRUE(
      ProcessEventsUntil([&] { return form_.PasswordInput->text() == DefaultOf(0x10000); }));
  form_.NumberInput->clear();
  form_.IncBtn->click();
  EXPECT_EQ(form_.NumberInput->text(), "");
  EXPECT_EQ(dialogs_.errors, QStringList({"'$' is not a valid integer value"}));
}

// Each row spoils one input and leaves the other valid, so the message shows which check refused
// it. A bad serial is quoted in full, a bad password is masked.
TEST_F(SerialNumberForm, OkChecksBothInputs) {
  const struct {
    const char* serial;
    const char* password;
    const char* error;
  } cases[] = {
      {"", "1234", "unique serial number input missing"},
      {"12", "", "unique password input missing"},
      {"12G", "1234", "'$12G' is not a valid integer value"},
      {"12", "12G4", "'$****' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    dialogs_.errors.clear();
    // Clears the dialog result, so that a row cannot inherit the outcome of the one before.
    form_.setResult(0);
    form_.NumberInput->setText(c.serial);
    // No events run between this line and the click, so the timer cannot replace the password with
    // the default one.
    form_.PasswordInput->setText(c.password);
    form_.OkBtn->click();
    EXPECT_NE(form_.result(), QDialog::Accepted) << c.error;
    EXPECT_EQ(dialogs_.errors, QStringList({c.error}));
  }
  // After refused attempts alone, both values still have their initial zero.
  EXPECT_EQ(form_.SerialValue(), 0u);
  EXPECT_EQ(form_.PasswordValue(), 0u);
  form_.NumberInput->setText("0000ABCD");
  // The largest 32-bit value must convert as unsigned and must not be refused as out of range.
  form_.PasswordInput->setText("ffffffff");
  form_.OkBtn->click();
  EXPECT_EQ(form_.result(), QDialog::Accepted);
  EXPECT_EQ(form_.SerialValue(), 0xABCDu);
  EXPECT_EQ(form_.PasswordValue(), 0xFFFFFFFFu);
}

}  // namespace
