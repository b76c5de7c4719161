#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fpga_codes.h"
#include "image_file_test.h"
#include "qz_exception.h"

namespace {

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FpgaCodes, StatusTexts) {
  const std::pair<uint8_t, const char*> table[] = {
      {0, "Success"},
      {6, "ID Code error"},
      {8, "Erase error"},
      {11, "Verify error"},
      {100, "CRC mismatch"},
      {151, "Action not supported"},
      {152, "Code not enabled"},
      {180, "DAT access failure"},
      {99, "unknown: 99=0x63"},
      {7, "unknown: 7=0x07"},
      {255, "unknown: 255=0xFF"},
  };
  for (const auto& [status, text] : table) EXPECT_EQ(FpgaResultText(status), text) << +status;
}

TEST(FpgaCodes, TypeOfDeviceCodeByItsManufacturerField) {
  const std::pair<uint32_t, uint8_t> table[] = {
      {0x0F8141CF, 3}, {0xF00001CF, 3}, {0x020F30DD, 2}, {0x020F30DE, 0},
      {0x000012CF, 0}, {0, 0},          {0x00000FFF, 0},
  };
  for (const auto& [code, type] : table)
    EXPECT_EQ(FpgaTypeOfDeviceCode(code), type) << std::hex << code;
}

TEST(FpgaCodes, CommandBytes) {
  EXPECT_EQ(CmdReadFpgaCodes(), std::string("\x85"
                                            "F"));
  EXPECT_EQ(CmdReadFpgaDeviceCode(), std::string("\x85"
                                                 "D\x02"));
  EXPECT_EQ(CmdReadFpgaUserCode(), std::string("\x85"
                                               "D\x13"));
  EXPECT_EQ(CmdMicroSemiFpgaAction(fa_Erase), std::string("\x85"
                                                          "D\x03"));
  EXPECT_EQ(CmdMicroSemiFpgaAction(fa_Program), std::string("\x85"
                                                            "D\x05"));
  EXPECT_EQ(CmdMicroSemiFpgaAction(fa_Verify), std::string("\x85"
                                                           "D\x06"));
}

TEST(FpgaCodes, AnswerValuesAreLittleEndian) {
  const std::string answer("\x08\x31\x01\x01\x24\xCF\x41\x81\xFF", 9);
  EXPECT_EQ(AnswerDWord(answer, 1), 0x24010131u);
  EXPECT_EQ(AnswerDWord(answer, 5), 0xFF8141CFu);
  EXPECT_THROW(AnswerDWord(answer, 6), std::out_of_range);
}

TEST(FpgaCodes, UserCodeTexts) {
  EXPECT_EQ(UserCodeText(0x24010131), "240101.31");
  EXPECT_EQ(UserCodeText(0x0000000A), "000000.0A");
  EXPECT_EQ(UserCodeWithPoint("2401"), "2401.");
  const std::pair<const char*, uint32_t> good[] = {
      {"240101.31", 0x24010131}, {"24010131", 0x24010131}, {"ffffffff", 0xFFFFFFFF}, {"1", 1}};
  for (const auto& [text, value] : good) EXPECT_EQ(UserCodeFromText(text), value) << text;
  for (const char* bad : {"", ".", "24010G.31", "123456789", "-1", "+1", " 1"})
    EXPECT_THROW(UserCodeFromText(bad), EConvertError) << bad;
}

TEST(FpgaCodes, ActionsText) {
  const std::tuple<bool, bool, bool, const char*> table[] = {
      {true, true, true, "erase,program,verify"},
      {false, true, true, "program,verify"},
      {true, false, true, "erase,verify"},
      {false, false, true, "verify"},
      {true, false, false, "erase"},
      {false, false, false, ""},
  };
  for (const auto& [e, p, v, text] : table)
    EXPECT_EQ(FpgaActionsText(FpgaActionsOf(e, p, v)), text);
}

TEST(FpgaCodes, BoardQuestion) {
  const std::tuple<int32_t, int32_t, const char*> table[] = {
      {0, 3, "Unknown device VRX2 board, FPGA file f.dat may not match"},
      {0, 0, "Unknown device VRX2 board, FPGA file f.dat may not match"},
      {2, 3, "FPGA file f.dat may not match device VRX board VRX2_2HE"},
      {2, 0, "FPGA file f.dat may not match device VRX board VRX2_2HE"},
      {3, 2, "FPGA file f.dat may not match device VRX board VRX2_3HE"},
      {2, 2, ""},
      {3, 3, ""},
      {1, 0, ""},
  };
  for (const auto& [device, file, text] : table)
    EXPECT_EQ(FpgaBoardQuestion(device, file, "f.dat"), text) << device << "/" << file;
}

TEST(FpgaCodes, ScrambledMarkerInTheBaseNameAfterItsFirstCharacter) {
  const std::pair<const char*, bool> table[] = {
      {"x_BLOW.dat", true},
      {"/data/fpga/vrx_blow_3he.dat", true},
      {"_blow.dat", false},
      {"/data/fpga/_blow.dat", false},
      {"/data/a_blow/plain.dat", false},
      {"plain.dat", false},
      {"", false},
  };
  for (const auto& [name, blowed] : table) EXPECT_EQ(IsBlowedFileName(name), blowed) << name;
  EXPECT_EQ(FileBaseName("/a/b/c.dat"), "c.dat");
  EXPECT_EQ(FileBaseName("c.dat"), "c.dat");
}

using FpgaResources = TImageFileTest;

TEST_F(FpgaResources, BuiltInImageAndItsUserCode) {
  std::string text;
  up_->GetResourceFpgaUserCode(text);
  // The development line of the test build.
  EXPECT_EQ(text, "240101.31");
  EXPECT_EQ(up_->ResourceFpgaUserCode(), 0x24010131u);
  ASSERT_NE(up_->FpgaStream(), nullptr);
  EXPECT_EQ(up_->FpgaStream()->Bytes(), FileBytes(QZ_TEST_FPGA_FILE));
  EXPECT_TRUE(up_->FpgaFromResource());
}

TEST_F(FpgaResources, FirmwareAndFpgaInformationLoadApart) {
  std::string version, code;
  up_->GetResourceFirmwareVersion(version);
  up_->GetResourceFpgaUserCode(code);
  EXPECT_EQ(version, "Y6: 1.32  W6: 2.07");
  EXPECT_EQ(code, "240101.31");
}

TEST_F(FpgaResources, AFileChoiceReplacesTheBuiltInImageUntilItIsLoadedAgain) {
  up_->LoadFpgaResource();
  const std::string file = WriteFile("design.dat", std::string(100, 'd'));
  up_->SetFpgaFileName(file);
  EXPECT_FALSE(up_->FpgaFromResource());
  EXPECT_EQ(up_->FpgaStream()->Bytes(), std::string(100, 'd'));
  up_->FpgaStream()->SetPosition(50);
  up_->LoadFpgaResource();
  EXPECT_TRUE(up_->FpgaFromResource());
  EXPECT_EQ(up_->FpgaStream()->Bytes(), FileBytes(QZ_TEST_FPGA_FILE));
  EXPECT_EQ(up_->FpgaStream()->GetPosition(), 0);
}

TEST_F(FpgaResources, YesNoQuestionAndAlteraPlayer) {
  window_.ScriptAnswers({true, false});
  EXPECT_EQ(up_->AskYesNo("Q\r\nDo you want to continue?", "FPGA update"), 6);
  EXPECT_EQ(up_->AskYesNo("Q2", "FPGA update"), 7);
  ASSERT_EQ(window_.Questions().size(), 2u);
  EXPECT_EQ(window_.Questions()[0].Caption, "FPGA update");
  EXPECT_EQ(window_.Questions()[0].Text, "Q\r\nDo you want to continue?");
  up_->SetWindow(nullptr);
  EXPECT_EQ(up_->AskYesNo("Q3", "FPGA update"), 7);

  uint32_t code = 0x1234;
  EXPECT_EQ(up_->AlteraPlayerInit(), -22);
  EXPECT_EQ(up_->AlteraExecute(nullptr, 5), -22);
  EXPECT_EQ(up_->AlteraReadUserCode(nullptr, code), -22);
  EXPECT_EQ(code, 0x1234u);
  EXPECT_EQ(UpResultToStr(-22), "Operating system not supported");
}

}  // namespace
