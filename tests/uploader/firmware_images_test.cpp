/*
 * Tests the uploader's handling of firmware images made of a LAN half and a USB half: the length
 * check, the split into two streams, the choice of a file, the version texts and the decryption.
 * The image builders lay down 234 bytes of first pieces, two little-endian sizes, then the rest of
 * both halves in turn. Data runs from the check through the split, which fills the LAN and USB
 * streams, to the cutting of the crypt information and then decryption. Results are judged by
 * return code (0 for success), by stream contents, and by texts in the window and the log.
 */
#include <gtest/gtest.h>

#include "dev_resources.h"
#include "image_file_test.h"
#include "image_makers.h"
#include "image_secrets_data.h"
#include "uploader.h"
#include "uploader_test_log.h"

namespace {

std::string Bytes(size_t n, char fill) {
  return std::string(n, fill);
}

// Split feeds an image straight to DoUnMixStream without the length check, so tests can reach
// failures inside the split. The halves stay in up_ and can be read through LanStream and
// UsbStream, even after a failure.
class FirmwareImagesTest : public TImageFileTest {
 protected:
  int32_t Split(const std::string& image) {
    TMemoryStream s(image);
    return up_->DoUnMixStream(s);
  }
};

TEST_F(FirmwareImagesTest, CheckOfTheLengthRule) {
  struct Case {
    std::string image;
    int32_t result;
  };
  // The smallest accepted image holds one 117-byte piece per half plus the two 4-byte sizes: 117 +
  // 117 + 8 = 242.
  const std::string smallest = MakeMixedImage(Bytes(117, 'L'), Bytes(117, 'U'));
  ASSERT_EQ(smallest.size(), 242u);
  std::string negative = Bytes(234, 'x') + LE32(static_cast<uint32_t>(-10)) + LE32(20);
  negative.resize(244);  // -10 + 20 + 8 = 18, not the length
  // -1000 + 1234 + 8 = 242: the sum, formed in 64 bits, is the length.
  const std::string negative_ok = Bytes(234, 'x') + LE32(static_cast<uint32_t>(-1000)) + LE32(1234);
  const std::string largest = Bytes(234, 'x') + LE32(0x7FFFFFFF) + LE32(0x7FFFFFFF);
  // The rule is LAN size + USB size + 8 == stream length. The extra arguments 117 and 118 store
  // sizes that differ from the real halves, so the check wants 117 + 118 + 8 = 243 but finds 242.
  const Case cases[] = {
      {smallest, 0},
      {smallest.substr(0, 241), -8},
      {smallest + "z", -8},
      {MakeMixedImage(Bytes(117, 'L'), Bytes(117, 'U'), 117, 118), -8},
      {MakeMixedImage(Bytes(500, 'L'), Bytes(300, 'U')), 0},
      {negative, -8},
      {negative_ok, 0},
      {largest, -8},
      {std::string(), -8},
  };
  for (const Case& c : cases) {
    TMemoryStream s(c.image);
    EXPECT_EQ(up_->CheckMixedStream(s), c.result) << c.image.size();
    // The sizes end at byte 242, and the check leaves the stream there even when it refuses the
    // image. Shorter images have no complete size fields, so their position is left open.
    if (c.image.size() >= 242) {
      EXPECT_EQ(s.GetPosition(), 242);
    }
  }
  const std::string log = log_.Text();
  EXPECT_NE(log.find("ERROR: TQZ_Uploader.CheckMixedStream file too small: 241"),
            std::string::npos);
  EXPECT_NE(log.find("TQZ_Uploader.CheckMixedStream sizeNet=117"), std::string::npos);
  EXPECT_NE(log.find("ERROR: TQZ_Uploader.CheckMixedStream invalid size: needed=243 found=242"),
            std::string::npos);
}

TEST_F(FirmwareImagesTest, SplitGivesBackBothHalves) {
  // The pairs cover halves that end with the first piece (117), one byte after it (118), on a
  // piece border (234, 1170) and within a piece, with either half being the longer one.
  const std::pair<size_t, size_t> sizes[] = {
      {117, 117},  {118, 117},   {117, 118}, {233, 234},  {1000, 300},
      {300, 1000}, {5000, 3001}, {234, 117}, {117, 1170},
  };
  for (const auto& [lan_size, usb_size] : sizes) {
    const std::string lan = DevelopmentImageBytes(1, lan_size);
    const std::string usb = DevelopmentImageBytes(2, usb_size);
    const std::string image = MakeMixedImage(lan, usb);
    TMemoryStream check(image);
    ASSERT_EQ(up_->CheckMixedStream(check), 0);
    const int32_t r = Split(image);
    ASSERT_EQ(r, 0) << lan_size << "/" << usb_size;
    EXPECT_EQ(up_->LanStream()->Bytes(), lan) << lan_size << "/" << usb_size;
    EXPECT_EQ(up_->UsbStream()->Bytes(), usb) << lan_size << "/" << usb_size;
    EXPECT_EQ(up_->LanStream()->GetPosition(), 0);
  }
}

TEST_F(FirmwareImagesTest, HalvesEndingInOneRoundWithFewBytesFailTheSplit) {
  // After the first pieces each half has 50 bytes left. The next LAN piece may take up to 117
  // bytes and so swallows both remainders: 117 + 100 = 217 instead of 167.
  const std::string image = MakeMixedImage(Bytes(117 + 50, 'L'), Bytes(117 + 50, 'U'));
  EXPECT_EQ(Split(image), -7);
  EXPECT_TRUE(window_.HasMessage("LAN file failed: size expected=167 size found=217", mk_Error));
  EXPECT_EQ(up_->UsbStream()->GetSize(), 117);  // its empty last piece took nothing
  // A USB half that ends while fewer than 117 LAN bytes follow takes them too.
  EXPECT_EQ(Split(MakeMixedImage(Bytes(117 + 127, 'L'), Bytes(117 + 50, 'U'))), -7);
  EXPECT_TRUE(window_.HasMessage("LAN file failed: size expected=244 size found=234", mk_Error));
  EXPECT_NE(log_.Text().find("TQZ_Uploader.DoUnMixStream Net letzter Happen=100"),
            std::string::npos);
}

TEST_F(FirmwareImagesTest, AHalfShorterThanItsFirstPieceFailsTheSplit) {
  // The sizes add up (100 + 200 + 8 = 308), so the check passes.
  std::string image = Bytes(234, 'x') + LE32(100) + LE32(200) + Bytes(66, 'y');
  TMemoryStream check(image);
  EXPECT_EQ(up_->CheckMixedStream(check), 0);
  // The first LAN piece is 117 bytes long whatever the stored size says, so a half of 100 bytes
  // comes out too long. A passed length check therefore does not guarantee a split.
  EXPECT_EQ(Split(image), -7);
  EXPECT_TRUE(window_.HasMessage("LAN file failed: size expected=100 size found=117", mk_Error));
}

TEST_F(FirmwareImagesTest, UsbHalfOfTheWrongSizeIsOnlyLogged) {
  // Ten bytes more than the halves: the USB half's last piece takes them.
  const std::string image = MakeMixedImage(Bytes(117, 'L'), Bytes(167, 'U')) + Bytes(10, 'z');
  // USB has 50 bytes left and takes 60, giving 117 + 60 = 177. Unlike a wrong LAN size, this puts
  // no message in the window, so callers must look at the return code.
  EXPECT_EQ(Split(image), -7);
  EXPECT_TRUE(window_.Messages().empty());
  EXPECT_NE(log_.Text().find("ERROR: TQZ_Uploader.DoUnMixStream USB file failed: size expected=167 "
                             "size found=177"),
            std::string::npos);
}

TEST_F(FirmwareImagesTest, InputBeyondBothHalvesEndsTheSplit) {
  const std::string image = MakeMixedImage(Bytes(117, 'L'), Bytes(167, 'U')) + Bytes(300, 'z');
  EXPECT_EQ(Split(image), -7);  // no endless round that copies nothing
  EXPECT_NE(log_.Text().find("bytes beyond both halves"), std::string::npos);
  EXPECT_EQ(Split(std::string(200, 'q')), -7);  // not even the sizes
}

TEST_F(FirmwareImagesTest, FirmwareFileChoice) {
  const std::string lan = DevelopmentImageBytes(3, 400), usb = DevelopmentImageBytes(4, 900);
  const std::string mixed = WriteFile("W6_Y6_mixed.bin", MakeMixedImage(lan, usb));
  const std::string single = WriteFile("W6_single.bin", Bytes(1000, 's'));
  // Passes the length check (167 + 167 + 8 = 342) but fails in the split, which is why the choice
  // below returns -7 and not -8.
  const std::string broken =
      WriteFile("W6_Y6_broken.bin", MakeMixedImage(Bytes(167, 'L'), Bytes(167, 'U')));
  const std::string missing = dir_ + "/none.bin";

  EXPECT_EQ(up_->SetFWFileName(mixed, true), 0);
  EXPECT_EQ(up_->FileName(), mixed);
  EXPECT_EQ(up_->LanStream()->Bytes(), lan);
  EXPECT_EQ(up_->UsbStream()->Bytes(), usb);

  EXPECT_EQ(up_->SetFWFileName(single, false), 0);  // taken whole, no split
  EXPECT_EQ(up_->FileName(), single);
  // The halves of the mixed file chosen before must be gone, or a single file would be paired with
  // stale streams.
  EXPECT_EQ(up_->LanStream(), nullptr);
  EXPECT_EQ(up_->UsbStream(), nullptr);

  // The same file was accepted a moment ago as a single one. Refusing it as a mixed one also
  // clears the stored name, so no earlier choice stays in force.
  EXPECT_EQ(up_->SetFWFileName(single, true), -8);
  EXPECT_TRUE(window_.HasMessage("File is not an W6_Y6 binary: " + single, mk_Warning));
  EXPECT_TRUE(up_->FileName().empty());

  EXPECT_EQ(up_->SetFWFileName(missing, true), -1);
  EXPECT_TRUE(window_.HasMessage("File not found: " + missing, mk_Warning));

  EXPECT_EQ(up_->SetFWFileName(broken, true), -7);
  EXPECT_TRUE(up_->FileName().empty());
  EXPECT_EQ(up_->LanStream(), nullptr);  // no half of a failed split is kept

  const std::string log = log_.Text();
  EXPECT_NE(log.find("TQZ_Uploader.SetFWFileName: single file ok " + single), std::string::npos);
  EXPECT_NE(log.find("TQZ_Uploader.CheckMixedFile ok " + mixed), std::string::npos);
  EXPECT_NE(log.find("TQZ_Uploader.DoUnMix ok " + mixed), std::string::npos);
  EXPECT_NE(log.find("TQZ_Uploader.CheckMixedFile " + missing + " failed "), std::string::npos);
}

// Reaches the file name that the file choice sets, to split a file that is gone.
struct TFileNameProbe : TQZ_Uploader {
  using TQZ_Uploader::FImages;
  using TQZ_Uploader::TQZ_Uploader;
};

TEST_F(FirmwareImagesTest, SplitOfAFileThatCannotBeOpened) {
  TFileNameProbe probe(log_.Id());
  probe.SetWindow(&window_);
  // Setting the name directly goes around SetFWFileName, which would stop at the missing file with
  // a warning. DoUnMix then meets the failed opening itself and reports an error.
  probe.FImages.SetFileName(dir_ + "/gone.bin");
  EXPECT_EQ(probe.DoUnMix(), -1);
  const auto messages = window_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Kind, mk_Error);
  // rfind with position 0 tests for a prefix only. The size comparison below requires some further
  // text after it without fixing the wording.
  EXPECT_EQ(messages[0].Text.rfind("Error on opening file: " + probe.FImages.FileName() + " ", 0),
            0u);
  EXPECT_GT(messages[0].Text.size(),
            ("Error on opening file: " + probe.FImages.FileName() + " ").size());
}

TEST_F(FirmwareImagesTest, ResourceVersions) {
  std::string text;
  up_->GetResourceFirmwareVersion(text);
  EXPECT_EQ(text, "Y6: 1.32  W6: 2.07");
  // Versions are whole numbers in hundredths: 132 reads as 1.32, and 207 as 2.07 with the zero
  // kept.
  EXPECT_EQ(up_->ResourceUsbVersion(), 132);
  EXPECT_EQ(up_->ResourceLanVersion(), 207);
  EXPECT_EQ(up_->ResourceUsbVersionText(), "1.32");
  up_->GetResourceFirmwareVersion(text);  // loaded once, the same again
  EXPECT_EQ(text, "Y6: 1.32  W6: 2.07");
  // In this mode the call must empty the string, which still holds the text of the previous call.
  up_->SetProfi(true);
  up_->GetResourceFirmwareVersion(text);
  EXPECT_TRUE(text.empty());
}

TEST_F(FirmwareImagesTest, BuiltInImageRoundTripWithTheDevelopmentKey) {
  auto image = up_->GetFirmwareResource();
  ASSERT_EQ(up_->CheckMixedStream(*image), 0);
  // The check left the stream at byte 242, so the split has to go back to the start by itself.
  ASSERT_EQ(up_->DoUnMixStream(*image), 0);
  EXPECT_EQ(up_->ResourceLanVersion(), 207);  // the information came with it
  // Must follow the split and precede Decrypt: it cuts 13 bytes of crypt information off each
  // half, 5021 to 5008 and 3029 to 3016, and only the rest is cipher data.
  up_->ExtractCryptInfo();
  EXPECT_EQ(up_->CryptInfo(upp_LAN).KeyDiversifier, kDevLanDiversifier);
  EXPECT_EQ(up_->CryptInfo(upp_USB).KeyDiversifier, kDevUsbDiversifier);
  EXPECT_EQ(up_->CryptInfo(upp_USB).PadCount, kDevUsbPadCount);
  const std::string lan_cipher = up_->LanStream()->Bytes();
  auto lan = up_->Decrypt(*up_->LanStream(), up_->CryptInfo(upp_LAN));
  auto usb = up_->Decrypt(*up_->UsbStream(), up_->CryptInfo(upp_USB));
  EXPECT_EQ(lan->Bytes(), DevLanHalf());
  EXPECT_EQ(usb->Bytes(), DevUsbHalf());
  EXPECT_EQ(up_->LanStream()->Bytes(), lan_cipher);  // the cipher stays unchanged
  // Each half has its own key: the other half's information gives other bytes.
  auto wrong = up_->Decrypt(*up_->LanStream(), up_->CryptInfo(upp_USB));
  // Compares bytes 16 to 115 only. The header bytes before them come from the information, and the
  // end depends on the pad count, so a difference here shows the effect of the key.
  EXPECT_NE(wrong->Bytes().substr(16, 100), DevLanHalf().substr(16, 100));
  const std::string log = log_.Text();
  EXPECT_NE(log.find("TQZ_Uploader.ExtractCryptInfo stream size: net=5021 usb=3029"),
            std::string::npos);
  EXPECT_NE(log.find("TQZ_Uploader.ExtractCryptInfo stream size: net=5008 usb=3016"),
            std::string::npos);
  // Decryption gives 8 bytes less than the cipher, 3016 - 8 = 3008, and removing the 7 pad bytes
  // leaves 3001.
  EXPECT_NE(log.find("TQZ_Uploader.Decrypt remove 7 added bytes: old=3008, new=3001"),
            std::string::npos);
  EXPECT_NE(log.find("TQZ_Uploader.Decrypt END size=3001"), std::string::npos);
}

TEST_F(FirmwareImagesTest, DecryptHeaderBytesAndPadCounts) {
  const std::string plain = DevelopmentImageBytes(9, 100);
  for (uint8_t pad : {0, 1, 5, 16}) {
    const std::string half = MakeEncryptedHalf(kImageKeyBase, 0xA1B2C3D4, plain, pad);
    TMemoryStream stream(half);
    TUp_CryptInfo info = CutCryptInfo(stream);
    // The information is gone from the stream after the cut; what stays is the plain length, the
    // padding and 8 more bytes, for example 100 + 5 + 8 = 113.
    EXPECT_EQ(stream.GetSize(), static_cast<int64_t>(plain.size() + pad + 8));
    auto out = up_->Decrypt(stream, info);
    EXPECT_EQ(out->Bytes(), plain) << int(pad);
    EXPECT_EQ(out->Bytes().substr(8, 8),
              std::string(reinterpret_cast<const char*>(info.HeaderBytes.data()), 8));
  }
  // A pad count beyond the decrypted bytes is refused, not cut below zero.
  TMemoryStream stream(MakeEncryptedHalf(kImageKeyBase, 0x01020304, Bytes(16, 'p'), 0));
  TUp_CryptInfo info = CutCryptInfo(stream);
  // The stream decrypts to 16 bytes, so 17 is the smallest pad count that must be refused.
  info.PadCount = 17;
  EXPECT_THROW(up_->Decrypt(stream, info), EImageFormatError);
  // Twelve bytes are one too few for the 13 bytes of information.
  TMemoryStream short_half(Bytes(12, 'h'));
  EXPECT_THROW(CutCryptInfo(short_half), EImageFormatError);
}

TEST(ImageKey, BuiltFromTheBaseAndTheDiversifier) {
  const std::array<uint8_t, 16> base = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (uint32_t d : {0u, 0x11223344u, 0xFFFFFFFFu, 0xA1B2C3D4u}) {
    const TAES128Key key = BuildImageKey(base, d);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.data()), 16), MakeImageKey(base, d));
  }
  // Fixed values pin the byte positions independently of MakeImageKey. Four base bytes are
  // replaced, not combined: from the lowest diversifier byte up, 0x44 goes to 15, 0x33 to 1, 0x22
  // to 8 and 0x11 to 5.
  const TAES128Key key = BuildImageKey(base, 0x11223344);
  EXPECT_EQ(key[1], 0x33);
  EXPECT_EQ(key[5], 0x11);
  EXPECT_EQ(key[8], 0x22);
  EXPECT_EQ(key[15], 0x44);
  EXPECT_EQ(key[0], 0);
  EXPECT_EQ(key[14], 14);
}

}  // namespace
