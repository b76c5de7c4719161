// The address dialog against a stand-in nslookup: addresses, host names with
// one, several or no addresses, the choice among them, and the key filter.
#include "ip_input_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QRadioButton>
#include <filesystem>

#include "log_capture.h"
#include "stand_in_path.h"
#include "ui_test_support.h"

namespace {

// Fixture that puts a shell script named nslookup on the path for each test. The script answers
// "one" with a single address and "two" with two; for another name it prints nothing and still
// ends without an error, which the dialog sees as a name without addresses.
class IpInputForm : public testing::Test {
 protected:
  void SetUp() override {
    // Host names resolve to 127.0.1.N (the resolver drops 127.0.0.x); every
    // lookup leaves its name in a file.
    path_.Add("nslookup", "echo \"$1\" >> '" + path_.File("asked") +
                              "'\n"
                              "case \"$1\" in\n"
                              "  one) printf 'Name: one\\nAddress: 127.0.1.5\\n' ;;\n"
                              "  two) printf 'Address: 127.0.1.6\\nAddress: 127.0.1.7\\n' ;;\n"
                              "esac\n");
  }

  // The names looked up so far, one per line in the order of the calls. An empty result means that
  // no lookup was started.
  std::string Asked() const { return StandInPath::ReadFile(path_.File("asked")); }

  // Clicks "Ok" with `text` typed in; true when the dialog closed with OK.
  bool Ok(TFormIpInput& form, const QString& text) {
    return AnswerAddressDialog(form, text) == QDialog::Accepted;
  }

  // sendEvent delivers the key before it returns, so a test can check the field right after the
  // call without running the event loop.
  static void Key(QWidget* w, int key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &press);
  }

  StandInPath path_;
  TRecordedDialogs dialogs_;
  TLogCapture log_;
};

TEST_F(IpInputForm, Captions) {
  TFormIpInput form(log_.Id());
  EXPECT_EQ(form.windowTitle(), "Connect to Remote Device");
  EXPECT_EQ(form.Label1->text(), "Device IP or VRX2 host name:");
  EXPECT_TRUE(form.LabelRemoteIPerror->text().isEmpty());
  EXPECT_TRUE(form.btn_ok->isDefault());
}

TEST_F(IpInputForm, AddressIsTakenUnchanged) {
  TFormIpInput form(log_.Id());
  ASSERT_TRUE(Ok(form, "192.168.1.255"));
  EXPECT_EQ(form.DeviceIP(), "192.168.1.255");
  EXPECT_EQ(form.DeviceHost(), "");
  EXPECT_EQ(form.LastInput(), "192.168.1.255");
  // A numeric address must be accepted without starting the lookup program.
  EXPECT_EQ(Asked(), "");
}

TEST_F(IpInputForm, PastedInputIsTrimmedBeforeTheCheck) {
  TFormIpInput form(log_.Id());
  QApplication::clipboard()->setText(" 127.0.8.5 \t");
  // paste() inserts the text without key events, so the blanks get past the key filter and have to
  // be removed by the check itself.
  form.RemoteIP->paste();
  form.btn_ok->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(form.DeviceIP(), "127.0.8.5");
  EXPECT_EQ(form.DeviceHost(), "");
  // The first OK left the result at Accepted. Without this reset the second check would pass even
  // if the dialog refused the input.
  form.setResult(0);
  form.RemoteIP->clear();
  QApplication::clipboard()->setText("  one ");
  form.RemoteIP->paste();
  form.btn_ok->click();
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(form.DeviceIP(), "127.0.1.5");
  EXPECT_EQ(form.DeviceHost(), "one");
  EXPECT_EQ(Asked(), "one\n");
}

TEST_F(IpInputForm, InvalidInputsStayOpenWithoutLookup) {
  TFormIpInput form(log_.Id());
  // Each text breaks another rule: an octet above 255, only three octets, a digit in a name, a dot
  // in a name, a leading hyphen and a blank inside.
  for (const char* text : {"192.168.1.256", "10.0.0", "vrx2", "vrx.lan", "-vrx", "a b"}) {
    EXPECT_FALSE(Ok(form, text)) << text;
    EXPECT_EQ(form.ErrorText(), "invalid IP") << text;
    EXPECT_EQ(form.LabelRemoteIPerror->text(), "invalid IP") << text;
    EXPECT_EQ(form.DeviceIP(), "") << text;
  }
  EXPECT_EQ(Asked(), "");
  // Refused input is not remembered; LastInput changes only with an accepted one.
  EXPECT_EQ(form.LastInput(), "");
}

TEST_F(IpInputForm, EmptyInputFailsWithoutText) {
  TFormIpInput form(log_.Id());
  // This refused address puts a text into the label first, so that the next step can show which of
  // the two texts an empty input clears.
  EXPECT_FALSE(Ok(form, "1.2.3"));
  EXPECT_FALSE(Ok(form, ""));
  EXPECT_EQ(form.ErrorText(), "");
  // The label keeps the last error text.
  EXPECT_EQ(form.LabelRemoteIPerror->text(), "invalid IP");
}

TEST_F(IpInputForm, HostNameWithOneAddress) {
  TFormIpInput form(log_.Id());
  ASSERT_TRUE(Ok(form, "one"));
  EXPECT_EQ(form.DeviceIP(), "127.0.1.5");
  EXPECT_EQ(form.DeviceHost(), "one");
  EXPECT_EQ(Asked(), "one\n");
  EXPECT_TRUE(dialogs_.modal_titles.isEmpty());
  EXPECT_NE(log_.Text().find("TFormIpInput.CheckRemoteIP one -> 127.0.1.5"), std::string::npos);
}

TEST_F(IpInputForm, HostNameWithTwoAddressesSecondPicked) {
  TFormIpInput form(log_.Id());
  QStringList offered;
  // Starts with the opposite of the expected value, so the test also fails if the selection dialog
  // is never shown.
  bool ok_enabled_before = true;
  UiDialogs().ShowModal = [&](QDialog& d) {
    // The cast is unchecked and relies on the selection dialog being the only modal dialog that
    // opens during this OK.
    auto& select = static_cast<TFormSelectIPFromHost&>(d);
    const auto choices = select.rgIPs->findChildren<QRadioButton*>();
    for (auto* c : choices) offered << c->text();
    // Read before the click below, because choosing an address is what enables the button.
    ok_enabled_before = select.OkBtn->isEnabled();
    choices.at(1)->click();
    EXPECT_TRUE(select.OkBtn->isEnabled());
    EXPECT_EQ(select.Label1->text(), "two is not a unique host name. Please select IP address.");
    return int(QDialog::Accepted);
  };
  ASSERT_TRUE(Ok(form, "two"));
  EXPECT_EQ(offered, QStringList({"127.0.1.6", "127.0.1.7"}));
  EXPECT_FALSE(ok_enabled_before);
  EXPECT_EQ(form.DeviceIP(), "127.0.1.7");
  // A name with several addresses is not kept as the device's host; with a single address, as for
  // "one", it is.
  EXPECT_EQ(form.DeviceHost(), "");
}

TEST_F(IpInputForm, HostNameWithoutAddressAndChoiceCancelled) {
  TFormIpInput form(log_.Id());
  // -1 cannot be a count of buttons, so a later 0 proves that the dialog was shown with an empty
  // list.
  int choices = -1;
  bool ok_enabled = true;
  UiDialogs().ShowModal = [&](QDialog& d) {
    auto& select = static_cast<TFormSelectIPFromHost&>(d);
    choices = int(select.rgIPs->findChildren<QRadioButton*>().size());
    ok_enabled = select.OkBtn->isEnabled();
    return int(QDialog::Rejected);
  };
  EXPECT_FALSE(Ok(form, "none"));
  EXPECT_EQ(choices, 0);
  EXPECT_FALSE(ok_enabled);
  EXPECT_EQ(form.ErrorText(), "IP not selected");
  EXPECT_EQ(form.LabelRemoteIPerror->text(), "IP not selected");
  EXPECT_NE(log_.Text().find("TFormIpInput.CheckRemoteIP none IP not selected"), std::string::npos);
}

// Stands outside the fixture, whose script would put an nslookup on the path. The error has to
// reach both ErrorText and the label, and the dialog must not be accepted.
TEST(IpInputFormNoResolver, LookupProgramMissing) {
  StandInPath only(StandInPath::Mode::kOnly);
  TRecordedDialogs dialogs;
  TFormIpInput form(-1);
  form.RemoteIP->setText("vrx");
  form.btn_ok->click();
  EXPECT_NE(form.result(), QDialog::Accepted);
  EXPECT_EQ(form.ErrorText(), "Error: executable nslookup not found");
  EXPECT_EQ(form.LabelRemoteIPerror->text(), "Error: executable nslookup not found");
}

TEST_F(IpInputForm, KeysAreMappedOrRefused) {
  TFormIpInput form(log_.Id());
  Key(form.RemoteIP, Qt::Key_1, "1");
  Key(form.RemoteIP, Qt::Key_Comma, ",");
  Key(form.RemoteIP, Qt::Key_A, "a");
  Key(form.RemoteIP, Qt::Key_Underscore, "_");
  Key(form.RemoteIP, Qt::Key_NumberSign, "#");
  // Five keys give four characters: the comma became a dot, the underscore a hyphen, and '#' was
  // refused with the one beep and the red text.
  EXPECT_EQ(form.RemoteIP->text(), "1.a-");
  EXPECT_EQ(dialogs_.beeps, 1);
  EXPECT_EQ(form.RemoteIP->palette().color(QPalette::Text), QColor(Qt::red));
  // Backspace has to pass the filter and still edit the field; here it removes the hyphen.
  Key(form.RemoteIP, Qt::Key_Backspace, "\b");
  EXPECT_EQ(form.RemoteIP->text(), "1.a");
  EXPECT_NE(log_.Text().find("RemoteIPKeyPress: ungültiges Zeichen=#"), std::string::npos);
}

TEST_F(IpInputForm, EscapeRestoresTheLastInput) {
  TFormIpInput form(log_.Id());
  // Besides filling the field, this sets the text that Escape goes back to, so the "4" typed next
  // is undone.
  form.SetIpInput("10.1.2.3");
  Key(form.RemoteIP, Qt::Key_4, "4");
  EXPECT_EQ(form.RemoteIP->text(), "10.1.2.34");
  form.show();
  Key(form.RemoteIP, Qt::Key_Escape, "\x1b");
  EXPECT_EQ(form.RemoteIP->text(), "10.1.2.3");
  EXPECT_EQ(form.result(), QDialog::Rejected);
  // Going back to the last input also ends with the normal text colour.
  EXPECT_EQ(form.RemoteIP->palette().color(QPalette::Text), QColor(Qt::black));
  // An accepted OK becomes the text to go back to; Cancel goes back too.
  ASSERT_TRUE(Ok(form, "10.9.9.9"));
  form.RemoteIP->setText("10.9.9.99");
  form.btn_cancel->click();
  EXPECT_EQ(form.result(), QDialog::Rejected);
  EXPECT_EQ(form.RemoteIP->text(), "10.9.9.9");
  EXPECT_NE(log_.Text().find("TFormIpInput.SetIpInput 10.1.2.3"), std::string::npos);
}

TEST_F(IpInputForm, EnterChecksTheInput) {
  TFormIpInput form(log_.Id());
  form.RemoteIP->setText("10.0.0.256");
  // Enter runs the same check as OK, but a refused input also beeps. The octet 256 is one above
  // the limit.
  Key(form.RemoteIP, Qt::Key_Return, "\r");
  EXPECT_NE(form.result(), QDialog::Accepted);
  EXPECT_EQ(dialogs_.beeps, 1);
  form.RemoteIP->setText("one");
  Key(form.RemoteIP, Qt::Key_Return, "\r");
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(form.DeviceIP(), "127.0.1.5");
  // The OK button is the dialog's default, so an Enter that also pressed it would write the name
  // here twice.
  EXPECT_EQ(Asked(), "one\n");  // one lookup for one Enter
  // The accepted input clears the red left by the refused one.
  EXPECT_EQ(form.RemoteIP->palette().color(QPalette::Text), QColor(Qt::black));
  const std::string log = log_.Text();
  EXPECT_NE(log.find("RemoteIPKeyPress.Enter: ungültigeEingabe=10.0.0.256"), std::string::npos);
  EXPECT_NE(log.find("RemoteIPKeyPress.Enter: FDeviceHost=one FDeviceIP=127.0.1.5"),
            std::string::npos);
}

}  // namespace
