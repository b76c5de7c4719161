/*
 * Checks the rules for typed and pasted input, and the login tokens built from a password. The
 * input rules are plain functions, so tables of inputs and expected results drive them, with the
 * characters and lengths just outside each accepted range as the refused cases. The token tests go
 * the other way round: they build a token and decode it again, comparing password and random
 * number with what went in. Fixed random numbers make a token predictable, while the last test
 * uses the maker's own source.
 */
#include "input_rules.h"

#include <gtest/gtest.h>

#include <set>

#include "login_secrets_data.h"
#include "login_token.h"
#include "login_token_decoder.h"
#include "qz_exception.h"

namespace {

struct KeyCase {
  char key;
  TKeyAction action;
  char passed;  // the character that goes on, for kPass
};

// Takes the filter as a function pointer, so the address and the hex filter share one loop. The
// resulting key is compared only for kPass; the 0 in the other rows is a filler and checks
// nothing.
void ExpectKeys(TKeyResult (*filter)(char), const std::vector<KeyCase>& cases) {
  for (const KeyCase& c : cases) {
    const TKeyResult r = filter(c.key);
    // Printed as a number, because control characters such as Enter would not be readable in a
    // failure message.
    EXPECT_EQ(r.Action, c.action) << "key " << int(c.key);
    if (c.action == TKeyAction::kPass) {
      EXPECT_EQ(r.Key, c.passed) << "key " << int(c.key);
    }
  }
}

// The refused characters include the direct ASCII neighbours of the accepted ranges: '/' and ':'
// around the digits, '@' and '[' around the capitals, '`' and '{' around the small letters. A
// bound that is off by one fails here. Comma and underscore are not refused but replaced, by dot
// and hyphen. The byte 0xE4 is negative where char is signed, so it also covers a comparison that
// goes wrong below zero.
TEST(InputRules, AddressKeysPassDropOrMap) {
  ExpectKeys(IpInputKey, {
                             {'0', TKeyAction::kPass, '0'},
                             {'9', TKeyAction::kPass, '9'},
                             {'a', TKeyAction::kPass, 'a'},
                             {'Z', TKeyAction::kPass, 'Z'},
                             {'.', TKeyAction::kPass, '.'},
                             {'-', TKeyAction::kPass, '-'},
                             {kKeyBackspace, TKeyAction::kPass, kKeyBackspace},
                             {',', TKeyAction::kPass, '.'},
                             {'_', TKeyAction::kPass, '-'},
                             {kKeyEnter, TKeyAction::kEnter, 0},
                             {kKeyEscape, TKeyAction::kEscape, 0},
                             {'#', TKeyAction::kDrop, 0},
                             {' ', TKeyAction::kDrop, 0},
                             {'/', TKeyAction::kDrop, 0},
                             {':', TKeyAction::kDrop, 0},
                             {'@', TKeyAction::kDrop, 0},
                             {'[', TKeyAction::kDrop, 0},
                             {'`', TKeyAction::kDrop, 0},
                             {'{', TKeyAction::kDrop, 0},
                             {';', TKeyAction::kDrop, 0},
                             {'\0', TKeyAction::kDrop, 0},
                             {'\t', TKeyAction::kDrop, 0},
                             {'\x16', TKeyAction::kDrop, 0},
                             {'\xe4', TKeyAction::kDrop, 0},
                         });
}

TEST(InputRules, PastedAddressLosesItsSurroundingBlanks) {
  const std::pair<const char*, const char*> cases[] = {
      {" 127.0.8.5 ", "127.0.8.5"},
      {"\t127.0.8.5\r\n", "127.0.8.5"},
      {"vrx-a ", "vrx-a"},
      {"127.0.8.5", "127.0.8.5"},
      {"   ", ""},
      {"", ""},
      {" a b ", "a b"},  // a blank inside stays: the check refuses it
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(TrimmedAddressInput(text), trimmed) << text;
}

// Enter and Escape are dropped here, while the address filter reports them as actions of their
// own. 'G' and 'g' are the first letters past the hex digits.
TEST(InputRules, HexKeysPassOrDrop) {
  ExpectKeys(HexInputKey, {
                              {'0', TKeyAction::kPass, '0'},
                              {'9', TKeyAction::kPass, '9'},
                              {'A', TKeyAction::kPass, 'A'},
                              {'F', TKeyAction::kPass, 'F'},
                              {'a', TKeyAction::kPass, 'a'},
                              {'f', TKeyAction::kPass, 'f'},
                              {kKeyBackspace, TKeyAction::kPass, kKeyBackspace},
                              {'G', TKeyAction::kDrop, 0},
                              {'g', TKeyAction::kDrop, 0},
                              {'x', TKeyAction::kDrop, 0},
                              {'$', TKeyAction::kDrop, 0},
                              {'-', TKeyAction::kDrop, 0},
                              {' ', TKeyAction::kDrop, 0},
                              {'/', TKeyAction::kDrop, 0},
                              {':', TKeyAction::kDrop, 0},
                              {'@', TKeyAction::kDrop, 0},
                              {'`', TKeyAction::kDrop, 0},
                              {kKeyEnter, TKeyAction::kDrop, 0},
                              {kKeyEscape, TKeyAction::kDrop, 0},
                          });
}

// Only letters and hyphens appear in the accepted names; a digit, dot, underscore or blank refuses
// the whole name, and so does an empty text.
TEST(InputRules, LetterHostNames) {
  EXPECT_TRUE(IsLetterHostName("vrx"));
  EXPECT_TRUE(IsLetterHostName("Lab-Device"));
  EXPECT_FALSE(IsLetterHostName(""));
  EXPECT_FALSE(IsLetterHostName("vrx2"));
  EXPECT_FALSE(IsLetterHostName("vrx.lan"));
  EXPECT_FALSE(IsLetterHostName("vrx_a"));
  EXPECT_FALSE(IsLetterHostName("v x"));
}

TEST(InputRules, HexTexts) {
  const struct {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"0", true, 0},
      {"1f", true, 0x1F},
      {"DEADBEEF", true, 0xDEADBEEF},
      {"ffffffff", true, 0xFFFFFFFF},
      {"000000001", true, 1},  // leading zeros do not count against the 32 bits
      {"100000000", false, 0},
      {"", false, 0},
      {"12G4", false, 0},
      {"$12", false, 0},
      {"0x12", false, 0},
      {" 12", false, 0},
      {"-1", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t value = 0;
    EXPECT_EQ(TryHexTextToUInt32(c.text, value), c.ok) << c.text;
    // For a refused text only the return value is checked, so these rows set no rule for what the
    // output variable holds afterwards.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
      EXPECT_EQ(HexTextToUInt32(c.text), c.value) << c.text;
    }
  }
  // The throwing variant must refuse what the other one reports with false. Its message shows the
  // text with a '$' in front, although the caller passed none.
  try {
    HexTextToUInt32("12G4");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'$12G4' is not a valid integer value");
  }
  // Five hex digits are filled up to eight with leading zeros, and letters come out as capitals.
  EXPECT_EQ(UInt32ToHex8(0x10000), "00010000");
  EXPECT_EQ(UInt32ToHex8(0xABCDEF12), "ABCDEF12");
}

// The length must be exactly eight: "BEEF" is refused although it is a valid hex number, and so
// are nine digits. A blank or '$' does not count as a digit even when the length fits.
TEST(InputRules, DefaultPasswordSettingIsEightHexDigits) {
  const struct {
    const char* text;
    bool taken;
  } rows[] = {
      {"0000BEEF", true},   {"00c0ffee", true},  {"", false},         {"BEEF", false},
      {"0000BEEF0", false}, {"0000BEEG", false}, {" 000BEEF", false}, {"$000BEEF", false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsDefaultPasswordSetting(r.text), r.taken) << r.text;
}

TEST(InputRules, DefaultPasswordKeepsTheLowHalfOfTheSerial) {
  // Widened before the shift, so the constant lands in the upper 16 bits of an unsigned 32-bit
  // value.
  const uint32_t high = uint32_t(qz_login_secrets::kDefaultPasswordHigh) << 16;
  EXPECT_EQ(DefaultPasswordOfSerial(0x00001234), high | 0x1234);
  EXPECT_EQ(DefaultPasswordOfSerial(0xFFFF1234), high | 0x1234);
  // Both serials have 0x0000 as their low half, so their differing high halves must not show in
  // the password.
  EXPECT_EQ(DefaultPasswordOfSerial(0x12340000), DefaultPasswordOfSerial(0x56780000));
}

TEST(LoginToken, CarriesThePasswordUnderTheBuildsMaskAndOrder) {
  for (const uint32_t password : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
    // Each password meets each random number, including zero and the largest values, so a bit lost
    // or mixed between the two halves of the token shows up on decoding.
    for (const uint32_t random : {0u, 0x01020304u, 2147483646u}) {
      const std::string token = LoginTokenOf(password, random);
      ASSERT_EQ(token.size(), 8u);
      const auto decoded = DecodeLoginToken(token);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(decoded->Password, password);
      EXPECT_EQ(decoded->Random, random);
    }
  }
}

TEST(LoginToken, InjectedRandomSource) {
  uint32_t next = 7;
  // The counter yields 7 and then 8, which proves that each token draws exactly one number from
  // the source.
  TLoginTokenMaker maker([&] { return next++; });
  EXPECT_EQ(maker.Token(0xCAFE), LoginTokenOf(0xCAFE, 7));
  EXPECT_EQ(maker.Token(0xCAFE), LoginTokenOf(0xCAFE, 8));
}

TEST(LoginToken, EveryCallGivesAnotherTokenForTheSamePassword) {
  // One seed for the maker's life: calls within one clock tick still differ.
  TLoginTokenMaker maker;
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) {
    const std::string token = maker.Token(0xA1B2C3D4);
    ASSERT_EQ(token.size(), 8u);
    const auto decoded = DecodeLoginToken(token);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Password, 0xA1B2C3D4u);
    EXPECT_LE(decoded->Random, 2147483646u);
    tokens.insert(token);
  }
  // One repeated random number among the 50 draws is tolerated, so a chance collision does not
  // fail the test.
  EXPECT_GE(tokens.size(), 49u);
}

}  // namespace
