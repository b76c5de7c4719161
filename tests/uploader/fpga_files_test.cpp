/*
 * Checks the path of an FPGA design from its file name to the bytes kept for sending: the type
 * taken from the extension, the decryption of .da3 files, the undoing of the scrambling and the
 * report of a DAT header. The first tests call free functions on streams in memory, the fixture
 * tests go through the uploader with files on disk. KnownHeader and kKnownReport form a pair, so a
 * field changed in one needs its line changed in the other. Choosing a file drops what was known
 * of the previous one; reading its information fills in the codes afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "dev_resources.h"
#include "image_file_test.h"
#include "image_makers.h"
#include "image_secrets_data.h"
#include "program_resources.h"
#include "uploader.h"
#include "uploader_test_log.h"

namespace {

// Pairs the two halves of the development tables, so that Scramble here and UnBlow in the uploader
// work from the same data and a round trip can be compared byte by byte.
TUnscrambleTables DevTables() {
  TUnscrambleTables t;
  t.Tables = kUnscrambleTables;
  t.Xor = kUnscrambleXor;
  return t;
}

TEST(FpgaFiles, TypeByExtensionAsWritten) {
  // The match is case-sensitive and looks at the end of the name: "a.DA3" and "a.dat.bak" give 0,
  // and so does "/x.dat/file", where the dot belongs to a folder. Encrypted and plain forms share
  // a type, 3 for .dat and .da3, 2 for .jbc and .jb3.
  const std::pair<const char*, int> table[] = {
      {"a.dat", 3},       {"a.da3", 3},         {"a.jbc", 2},     {"a.jb3", 2},
      {"a.DA3", 0},       {"a.Dat", 0},         {"a.bin", 0},     {"dat", 0},
      {"/x.dat/file", 0}, {"/x/y_blow.da3", 3}, {"a.dat.bak", 0}, {"", 0},
  };
  for (const auto& [name, type] : table) {
    TUp_FpgaInfo info;
    info.FileName = name;
    EXPECT_EQ(GetFpgaFileType(info), type) << name;
    const std::string n = name;
    // The expected value is worked out from the name, so a new row in the table needs no second
    // column for the encryption.
    EXPECT_EQ(IsFpgaFileEncrypted(info), n.ends_with(".da3") || n.ends_with(".jb3")) << name;
  }
}

TEST(FpgaFiles, BoardKindFromUserCode) {
  // Between 0x22111701 and 0x22111801 the answer changes from 2 to 3. In the 0x240101xx rows the
  // upper digit of the last byte decides: 2 and 4 give kind 2, 3 and 5 give kind 3, while 1, 6 and
  // F give 0. A code of 0, as when none was read, counts as kind 3.
  const std::pair<uint32_t, int32_t> table[] = {
      {0x20031601, 2}, {0x20060401, 2}, {0x22091201, 2}, {0x22111701, 2}, {0x22111801, 3},
      {0x24010121, 2}, {0x24010141, 2}, {0x24010131, 3}, {0x24010151, 3}, {0x24010111, 0},
      {0x24010161, 0}, {0x240101F1, 0}, {0, 3},
  };
  for (const auto& [code, kind] : table)
    EXPECT_EQ(FpgaTypeFromUserCode(code), kind) << std::hex << code;
  TUp_FpgaInfo info;
  info.UserCode = 0x24010121;
  // Takes the kind from the UserCode already stored in the record, so the code has to be set
  // before this call.
  UpdateFpgaInfoType(info);
  EXPECT_EQ(info.UserCodeFpgaType, 2);
}

TEST(FpgaFiles, NewFileNameResetsTheHeaderAndThePreviousFilesCodes) {
  TUp_FpgaInfo info;
  // Values that differ from the reset values, so that a field the reset forgets shows up below.
  info.AddedBytes = 3;
  info.PadCount = 4;
  info.HeaderSerial = 5;
  info.FileDeviceID = "0A1B2C3D";
  info.FileUserCode = "240101.31";
  info.UserCode = 0x24010131;  // the device's codes stay
  SetFpgaInfoFileName(info, "next.jbc");
  EXPECT_EQ(info.FileName, "next.jbc");
  EXPECT_EQ(info.FileType, 2);
  EXPECT_EQ(info.AddedBytes, 0);
  EXPECT_EQ(info.PadCount, 0);
  // An unread header is marked by ones, not zeros: the serial number and the header bytes go back
  // to all bits set, while the two counts go back to 0.
  EXPECT_EQ(info.HeaderSerial, 0xFFFFFFFFu);
  for (uint8_t b : info.HeaderBytes) EXPECT_EQ(b, 0xFF);
  EXPECT_TRUE(info.FileDeviceID.empty());
  EXPECT_TRUE(info.FileUserCode.empty());
  EXPECT_EQ(info.UserCode, 0x24010131u);
}

TEST(FpgaFiles, UnBlowUndoesTheScrambling) {
  const TUnscrambleTables tables = DevTables();
  // The sizes lie around the edges of the four-byte words and around 64 bytes; 0 to 3 bytes hold
  // no whole word at all, or just one once 3 bytes are added.
  for (size_t size : {0, 1, 3, 4, 5, 7, 8, 12, 13, 63, 64, 65, 66, 67, 400, 1203}) {
    for (uint8_t added : {0, 3}) {
      const std::string plain = DevelopmentImageBytes(static_cast<uint32_t>(size), size);
      const std::string scrambled = Scramble(tables, plain, added);
      TMemoryStream stream(scrambled);
      // Starts with an old text to show that a successful call clears it.
      std::string error = "old";
      ASSERT_TRUE(UnBlow(kLogIdNone, stream, error, added)) << size;
      EXPECT_TRUE(error.empty());
      // The added bytes are gone as well: with size 5 and added 3 the stream goes in with 8 bytes
      // and comes out with 5.
      EXPECT_EQ(stream.Bytes(), plain) << size << "/" << int(added);
      // Bytes beyond the last whole word are left as they are.
      const size_t tail = scrambled.size() % 4;
      // Scramble fills up with 0x3C. With size 4 and added 3 there are 7 bytes, so the tail is the
      // three fill bytes, unchanged. A tail of 0 compares two empty strings.
      EXPECT_EQ(scrambled.substr(scrambled.size() - tail),
                (plain + std::string(added, '\x3C')).substr(scrambled.size() - tail));
    }
  }
}

TEST(FpgaFiles, UnBlowWordRepairsByKind) {
  // Steps of one word; kinds: exchange, 8-bit rotation, none (4), none (-1), 24-bit rotation.
  std::array<int32_t, 60> entries{};
  // The 60 entries are three groups of 20: how many words to move on, the kind of repair, and the
  // bit mask for an exchange. A step of 1 visits the words one after the other, starting from word
  // 1.
  for (int i = 0; i < 20; ++i) entries[i] = 1;
  const int32_t kinds[] = {0, 1, 4, -1, 3};
  for (int i = 0; i < 5; ++i) entries[20 + i] = kinds[i];
  for (int i = 5; i < 20; ++i) entries[20 + i] = 7;  // unchanged
  // Mask for the first repair. In 0xABCD1234 it selects the digit C of the upper half and the 3 of
  // the lower half; swapped they give 0xAB3D12C4.
  entries[40] = 0x00F0;
  // With 0 as the second member the words that get no repair come out as they went in, so the
  // expected bytes show the repairs alone.
  const TUnscrambleTable table{entries, 0};
  // Six words and two loose bytes, 26 in total. A seventh word would need 28, so the walk ends
  // after the fifth repair.
  std::string bytes = LE32(0x11111111) + LE32(0xABCD1234) + LE32(0x11223344) + LE32(0x55667788) +
                      LE32(0x99AABBCC) + LE32(0x01020304) + "xy";
  TMemoryStream stream(bytes);
  std::string error;
  ASSERT_TRUE(UnBlowWith(table, kLogIdNone, stream, error, 0));
  const std::string expected = LE32(0x11111111)    // word 0 is never repaired
                               + LE32(0xAB3D12C4)  // bits 0x00F0 of the two halves exchanged
                               + LE32(0x22334411)  // rotated left by 8
                               + LE32(0x55667788)  // kind 4: unchanged, the index still advances
                               + LE32(0x99AABBCC)  // kind -1: unchanged
                               + LE32(0x04010203)  // rotated left by 24
                               + "xy";             // the next step passes the end
  EXPECT_EQ(stream.Bytes(), expected);
}

TEST(FpgaFiles, UnBlowRefusesMoreAddedBytesThanTheFileHolds) {
  TMemoryStream stream(std::string(5, 'a'));
  std::string error;
  // Six bytes cannot be cut from five. The call reports it and leaves the size as it was.
  EXPECT_FALSE(UnBlow(kLogIdNone, stream, error, 6));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(stream.GetSize(), 5);
}

TDatHeaderFields KnownHeader() {
  TDatHeaderFields f;
  // Exactly 24 characters, trailing spaces included; the report repeats the spaces.
  f.DesignerVersion = "Designer 11.9 SP6.1     ";
  f.HeaderSize = 75;
  // Negative on purpose: the report has to print the size as a signed number.
  f.ImageSize = -2;
  f.DatFileVersion = 6;
  f.ToolsVersion = 1190;
  f.MapVersion = 2;
  f.FeatureFlag = 0x0A1F;
  f.DeviceFamily = 0x0C;
  f.DeviceID = 0x0A1B2C3D;
  f.DeviceIDMask = 0x0FFFFFFF;
  f.SiliconSignature = 0x24010131;
  f.Checksum = 65535;
  f.BerBits = 7;
  f.Components = 3;
  // Neighbouring sizes differ by one, so two fields read in the wrong order change the report.
  f.DataSize = 100;
  f.EraseDataSize = 101;
  f.VerifyDataSize = 102;
  f.EnvmDataSize = 103;
  f.EnvmVerifyDataSize = 104;
  f.Uek1Exists = 1;
  f.Uek2Exists = 0;
  f.SecErase = 1;
  f.Records = 3;
  f.Uek3Exists = 255;
  // The second entry has a pointer with its top bit set and a count of -1: pointers are reported
  // as eight hex digits, counts as signed decimals. The third entry is reported under "Data x"
  // instead of a number.
  f.Lookup = {{{1, 0x66, 400}, {2, 0xABCDEF01, -1}, {3, 0x12, 0}}};
  return f;
}

const std::vector<std::string> kKnownReport = {
    "Header    ----------------------------------------------------",
    "Designer version number: Designer 11.9 SP6.1     ",
    "Header Size:             75",
    "Image Size:              -2",
    "DAT File Version:        6",
    "Tools Version Number:    1190",
    "Map Version Number:      2",
    "Feature Flag:            0x0A1F",
    "Device Family:           0x0C",
    "Constant Data Block   ----------------------------------------",
    "Device ID:               0x0A1B2C3D",
    "Device ID Mask:          0x0FFFFFFF",
    "Silicon Signature:       0x240101.31",
    "Checksum:                65535",
    "# BER Bits:              7",
    "# Components:            3",
    "Data Size:               100",
    "Erase Data Size:         101",
    "Verify Data Size:        102",
    "ENVM Data Size:          103",
    "ENVM Verify Data Size:   104",
    "UEK1_EXISTS Flag:        1",
    "UEK2_EXISTS Flag:        0",
    "SEC_ERASE Flag:          1",
    "# Records:               3",
    "UEK3_EXISTS Flag:        255",
    "Data Lookup Table   ------------------------------------------",
    "Data 1 ID:               1",
    "Data 1 Ptr:              0x00000066",
    "Data 1 # Bytes:          400",
    "Data 2 ID:               2",
    "Data 2 Ptr:              0xABCDEF01",
    "Data 2 # Bytes:          -1",
    "Data x ID:               3",
    "Data x Ptr:              0x00000012",
    "Data x # Bytes:          0",
};

TEST(FpgaFiles, DatReportLineByLine) {
  TMemoryStream stream(MakeDatFile(KnownHeader(), "body"));
  std::string id = "old", signature = "old";
  auto report = DatFileInfo(stream, id, signature);
  ASSERT_TRUE(report);
  // Checked before the loop, which indexes the report by the positions of the expected lines.
  ASSERT_EQ(report->size(), 36u);
  for (size_t i = 0; i < kKnownReport.size(); ++i) EXPECT_EQ((*report)[i], kKnownReport[i]) << i;
  // Both outputs lose their old text. The device ID comes back without the 0x prefix, the
  // signature with a point before its last two digits.
  EXPECT_EQ(id, "0A1B2C3D");
  EXPECT_EQ(signature, "240101.31");
}

TEST(FpgaFiles, ShortDatHeadersAreRefused) {
  const std::string full = MakeDatFile(KnownHeader(), "");
  // 75 bytes of header and three lookup entries of 9 bytes each. This pins the 101 below as
  // exactly one byte too few.
  ASSERT_EQ(full.size(), 75u + 27u);
  for (size_t size : {0, 24, 69, 70, 101}) {
    TMemoryStream stream(full.substr(0, size));
    std::string id = "x", signature = "y";
    EXPECT_THROW(DatFileInfo(stream, id, signature), EImageFormatError) << size;
    // The ID is cleared before the error is thrown, so a caller that catches it does not go on
    // with the ID of an earlier file.
    EXPECT_TRUE(id.empty());
  }
  TMemoryStream whole(full);
  std::string id, signature;
  // The complete header is enough; a design without data behind it is still reported.
  EXPECT_TRUE(DatFileInfo(whole, id, signature));
}

class FpgaFileChoiceTest : public TImageFileTest {};

TEST_F(FpgaFileChoiceTest, PlainAndRefusedFiles) {
  const std::string dat = MakeDatFile(KnownHeader(), "payload");
  const std::string path = WriteFile("design.dat", dat);
  up_->SetFpgaFileName(path);
  EXPECT_EQ(up_->FpgaInfo().FileName, path);
  EXPECT_EQ(up_->FpgaInfo().FileType, 3);
  ASSERT_NE(up_->FpgaStream(), nullptr);
  EXPECT_EQ(up_->FpgaStream()->Bytes(), dat);

  // Same bytes, but an extension that is not recognised as written. The refusal also takes away
  // the file chosen before, so nothing old is left to be sent.
  up_->SetFpgaFileName(WriteFile("design.DAT", dat));
  EXPECT_TRUE(up_->FpgaInfo().FileName.empty());
  EXPECT_EQ(up_->FpgaStream(), nullptr);
  EXPECT_EQ(up_->GetFpgaFileInfo(dir_ + "/design.DAT"), nullptr);
  EXPECT_NE(log_.Text().find("ERROR: TQZ_Uploader.GetFpgaFileInfo failed"), std::string::npos);
}

TEST_F(FpgaFileChoiceTest, EncryptedFileIsDecrypted) {
  const std::string plain = MakeDatFile(KnownHeader(), DevelopmentImageBytes(5, 333));
  // Pad 0 and pad 9 cover the cut that does nothing and the one that does something.
  for (uint8_t pad : {0, 9}) {
    const std::string path =
        WriteFile("design.da3", MakeEncryptedFpgaFile(kImageKeyBase, 0xA1B2C3D4, plain, 2, pad));
    up_->SetFpgaFileName(path);
    ASSERT_EQ(up_->FpgaInfo().FileName, path);
    EXPECT_EQ(up_->FpgaInfo().HeaderSerial, 0xA1B2C3D4u);
    // The number of added bytes is kept for the later unscrambling. It is not applied at this
    // point, which is why the stream equals the whole of plain.
    EXPECT_EQ(up_->FpgaInfo().AddedBytes, 2);
    EXPECT_EQ(up_->FpgaInfo().PadCount, pad);
    ASSERT_NE(up_->FpgaStream(), nullptr);
    EXPECT_EQ(up_->FpgaStream()->Bytes(), plain) << int(pad);
  }
  EXPECT_NE(log_.Text().find("TQZ_Uploader.SetFpgaFileName serialnumber file=A1B2C3D4"),
            std::string::npos);
}

TEST_F(FpgaFileChoiceTest, EncryptedFilesAtTheHeaderLimits) {
  // Shorter than the header: the fields it does not reach keep their reset
  // values and the container is empty; decrypting yields only the header bytes.
  up_->SetFpgaFileName(WriteFile("short.da3", LE32(0x01020304) + "ab"));
  EXPECT_EQ(up_->FpgaInfo().HeaderSerial, 0x01020304u);
  for (uint8_t b : up_->FpgaInfo().HeaderBytes) EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(up_->FpgaInfo().AddedBytes, 0);
  ASSERT_NE(up_->FpgaStream(), nullptr);
  EXPECT_EQ(up_->FpgaStream()->Bytes(), std::string(8, '\0') + std::string(8, '\xFF'));

  // Exactly the header: 16 bytes, the last 8 the header bytes, then the pad cut.
  up_->SetFpgaFileName(WriteFile("exact.da3", LE32(0x01020304) + "HEADERBY" + "\x01\x03"));
  ASSERT_NE(up_->FpgaStream(), nullptr);
  EXPECT_EQ(up_->FpgaStream()->Bytes(), std::string(8, '\0') + "HEADE");

  // A pad count beyond the decrypted bytes refuses the file.
  up_->SetFpgaFileName(WriteFile("pad.da3", LE32(0x01020304) + "HEADERBY" + "\x01\x11"));
  EXPECT_TRUE(up_->FpgaInfo().FileName.empty());
  EXPECT_EQ(up_->FpgaStream(), nullptr);
  EXPECT_NE(log_.Text().find("TQZ_Uploader.SetFpgaFileName DecryptStream failed"),
            std::string::npos);
}

TEST_F(FpgaFileChoiceTest, FileInfoOfPlainScrambledAndEncryptedFiles) {
  const std::string plain = MakeDatFile(KnownHeader(), DevelopmentImageBytes(6, 201));
  // A plain .dat has no header that could carry an added count, hence 0 here and 3 for the
  // encrypted file.
  const std::string scrambled = Scramble(DevTables(), plain, 0);
  const std::string encrypted_blow =
      MakeEncryptedFpgaFile(kImageKeyBase, 0x01020304, Scramble(DevTables(), plain, 3), 3, 4);
  struct Case {
    std::string name;
    std::string bytes;
    std::string sent;  // what the stream to send holds afterwards
  };
  // The marker in the name is found in either case of letters. Decryption happens before the
  // stream is kept, unscrambling does not: the third file is held as scrambled bytes, with its
  // three added bytes.
  const Case cases[] = {
      {"plain.dat", plain, plain},
      {"VRX_Blow.dat", scrambled, scrambled},
      {"vrx_blow.da3", encrypted_blow, Scramble(DevTables(), plain, 3)},
  };
  for (const Case& c : cases) {
    auto report = up_->GetFpgaFileInfo(WriteFile(c.name, c.bytes));
    ASSERT_TRUE(report) << c.name;
    EXPECT_EQ(*report, kKnownReport) << c.name;
    EXPECT_EQ(up_->FpgaInfo().FileDeviceID, "0A1B2C3D");
    EXPECT_EQ(up_->FpgaInfo().FileUserCode, "240101.31");
    // The header was read from a copy: the stream still holds what is sent.
    ASSERT_NE(up_->FpgaStream(), nullptr);
    EXPECT_EQ(up_->FpgaStream()->Bytes(), c.sent) << c.name;
  }
  // A folder named like a scrambled file does not make a plain file scrambled.
  std::filesystem::create_directory(dir_ + "/designs_blow");
  auto report = up_->GetFpgaFileInfo(WriteFile("designs_blow/plain.dat", plain));
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, kKnownReport);
  // A later file name clears the codes until its own header is read.
  up_->SetFpgaFileName(WriteFile("other.dat", plain));
  EXPECT_TRUE(up_->FpgaInfo().FileUserCode.empty());
}

TEST_F(FpgaFileChoiceTest, FileInfoFailures) {
  // The report exists for DAT headers; an Altera file gives none and leaves the codes empty.
  EXPECT_EQ(up_->GetFpgaFileInfo(WriteFile("altera.jbc", "JAM STAPL")), nullptr);
  EXPECT_TRUE(up_->FpgaInfo().FileUserCode.empty());
  EXPECT_EQ(up_->GetFpgaFileInfo(WriteFile("short.dat", std::string(50, 'd'))), nullptr);
  // Decrypted to 16 bytes, 9 added bytes cut by the unscrambling: too short a header.
  EXPECT_EQ(
      up_->GetFpgaFileInfo(WriteFile(
          "x_blow.da3", LE32(1) + "HEADERBY" + std::string("\x09\x00", 2) + std::string(8, 'n'))),
      nullptr);
  const std::string log = log_.Text();
  EXPECT_NE(log.find("ERROR: TQZ_Uploader.GetFpgaFileInfo DAT header too short"),
            std::string::npos);
}

TEST_F(FpgaFileChoiceTest, DevelopmentFpgaResourceIsAScrambledDatFile) {
  auto stream = LoadResourceStream("FpgaFile");
  std::string error;
  // The resource carries no added bytes. It is unscrambled in place, so the report below reads the
  // plain header from the same stream.
  ASSERT_TRUE(UnBlow(kLogIdNone, *stream, error, 0));
  EXPECT_EQ(stream->Bytes(), DevFpgaPlain());
  std::string id, signature;
  auto report = DatFileInfo(*stream, id, signature);
  ASSERT_TRUE(report);
  EXPECT_EQ(signature, "240101.31");
  EXPECT_EQ((*LoadResourceStrings("FpgaInfo"))[0], kDevFpgaInfoLine);
}

}  // namespace
