/*
 * Checks the CBC and 8-bit CFB chaining modes over AES-128 against published vectors, fed as
 * single blocks, as runs of blocks or byte by byte. The fixture reads the key, makes a block codec
 * from it and holds the IV; its tests then ask a mode for links that combine the three. A link
 * carries its chaining value from one call to the next, so the vectors match only when the data
 * passes through one link in order. The other tests look at copying, wiping and restarting a link,
 * and at calls its mode has no use for.
 */
#include "chaining_modes.h"

#include <gtest/gtest.h>

#include <vector>

#include "aes.h"
#include "hex_bytes.h"

namespace {

// NIST SP 800-38A Appendix F: the AES-128 key and IV of F.2.1/F.2.2 and F.3.7/F.3.8.
const char* kKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kIV = "000102030405060708090a0b0c0d0e0f";
const char* kPlainBlocks[] = {
    "6bc1bee22e409f96e93d7e117393172a", "ae2d8a571e03ac9c9eb76fac45af8e51",
    "30c81c46a35ce411e5fbc1191a0a52ef", "f69f2445df4f9b17ad2b417be66c3710"};
const char* kCbcBlocks[] = {"7649abac8119b246cee98e9b12e9197d", "5086cb9b507219ee95db113a917678b2",
                            "73bed6b8e3c1743b7116e69e22229516", "3ff1caa1681fac09120eca307586e1a7"};
// 18 bytes, two more than a block: by the last two the shift register holds cipher bytes alone and
// none of the IV.
const char* kCfb8Plain = "6bc1bee22e409f96e93d7e117393172aae2d";
const char* kCfb8Cipher = "3b79424c9c0dd436bace9e0ed4586a4f32b9";

class ChainingTest : public ::testing::Test {
 protected:
  ChainingTest() {
    TMemoryStream store(FromHex(kKey));
    key_ = aes_.ReadKey(store);
    codec_ = aes_.NewBlockCodec(*key_);
    iv_ = std::make_unique<TMemoryStream>(FromHex(kIV));
  }

  // Destruction runs upwards from the last member, so the codec and the key go before the cipher
  // that made them.
  TAES aes_{128};
  std::unique_ptr<TSymetricKey> key_;
  std::shared_ptr<IBlockCodec> codec_;
  std::unique_ptr<TMemoryStream> iv_;
};

TEST_F(ChainingTest, CbcDecryptsAndEncryptsTheAppendixFVectors) {
  TCBC cbc;
  // Both links start from the same IV but chain separately: after block i each must hold cipher
  // block i, which was input for one and output for the other.
  auto dec = cbc.NewDecryptLink(key_.get(), iv_.get(), codec_);
  auto enc = cbc.NewEncryptLink(key_.get(), iv_.get(), codec_);
  for (int i = 0; i < 4; ++i) {
    TMemoryStream cipher(FromHex(kCbcBlocks[i])), plain;
    // Mind the argument orders: DecryptBlock writes its first stream and reads its second,
    // EncryptBlock reads its first and writes its second.
    dec->DecryptBlock(plain, cipher);
    EXPECT_EQ(ToHex(plain.Bytes()), kPlainBlocks[i]) << i;
    TMemoryStream p(FromHex(kPlainBlocks[i])), c;
    enc->EncryptBlock(p, c);
    EXPECT_EQ(ToHex(c.Bytes()), kCbcBlocks[i]) << i;
  }
}

TEST_F(ChainingTest, CbcDecryptsInPlace) {
  TCBC cbc;
  auto dec = cbc.NewDecryptLink(key_.get(), iv_.get(), codec_);
  for (int i = 0; i < 4; ++i) {
    TMemoryStream block(FromHex(kCbcBlocks[i]));
    // Source and target are one stream, so the link has to save the cipher block before plain
    // bytes replace it: it is the chaining value for the next block. Losing it would still pass
    // block 0 and fail from block 1 on.
    dec->DecryptBlock(block, block);
    EXPECT_EQ(ToHex(block.Bytes()), kPlainBlocks[i]) << i;
  }
}

TEST_F(ChainingTest, CbcDecryptsRunsOfRawBlocks) {
  std::string cipher, plain;
  for (int i = 0; i < 4; ++i) {
    cipher += FromHex(kCbcBlocks[i]);
    plain += FromHex(kPlainBlocks[i]);
  }
  TCBC cbc;
  const auto* in = reinterpret_cast<const uint8_t*>(cipher.data());
  // Runs of 4, of 1 + 3 and in place all give the vectors and carry the
  // chaining value on to the next block.
  for (const std::vector<size_t>& runs : {std::vector<size_t>{4}, std::vector<size_t>{1, 3}}) {
    auto link = cbc.NewDecryptLink(key_.get(), iv_.get(), codec_);
    // DecryptBlocks writes through a raw pointer, so the string needs its full 64 bytes
    // beforehand.
    std::string out(cipher.size(), '\0');
    size_t at = 0;
    for (size_t count : runs) {
      // The count is in blocks and 16 is the block size. With runs {1, 3} the first call handles
      // bytes 0 to 15, then at is 1 and the second call handles the 48 bytes from offset 16.
      link->DecryptBlocks(in + 16 * at, reinterpret_cast<uint8_t*>(out.data()) + 16 * at, count,
                          16);
      at += count;
    }
    EXPECT_EQ(ToHex(out), ToHex(plain));
    EXPECT_EQ(ToHex(link->CV().Bytes()), kCbcBlocks[3]);
  }
  auto link = cbc.NewDecryptLink(key_.get(), iv_.get(), codec_);
  std::string block = cipher;
  auto* p = reinterpret_cast<uint8_t*>(block.data());
  link->DecryptBlocks(p, p, 4, 16);
  EXPECT_EQ(ToHex(block), ToHex(plain));
  TMemoryStream next(FromHex(kCbcBlocks[0])), next_plain;
  // Cipher block 0 arrives here as a fifth block, chained to block 3 and not to the IV. Its plain
  // text is therefore not vector 0, and only the chaining value is compared.
  link->DecryptBlock(next_plain, next);
  EXPECT_EQ(ToHex(link->CV().Bytes()), kCbcBlocks[0]);

  // Whole blocks do not pass through an 8-bit CFB link.
  TCFB_8Bit cfb;
  auto cfb_link = cfb.NewDecryptLink(key_.get(), iv_.get(), codec_);
  // The filler makes a stray write visible, which a zeroed buffer might hide.
  std::string untouched(16, 'u');
  cfb_link->DecryptBlocks(in, reinterpret_cast<uint8_t*>(untouched.data()), 1, 16);
  EXPECT_EQ(untouched, std::string(16, 'u'));
}

TEST_F(ChainingTest, Cfb8DecryptsAndEncryptsTheAppendixFVectors) {
  TCFB_8Bit cfb;
  auto dec = cfb.NewDecryptLink(key_.get(), iv_.get(), codec_);
  auto enc = cfb.NewEncryptLink(key_.get(), iv_.get(), codec_);
  const std::string plain = FromHex(kCfb8Plain), cipher = FromHex(kCfb8Cipher);
  std::string got_plain, got_cipher;
  for (size_t i = 0; i < plain.size(); ++i) {
    uint8_t p = 0, c = 0;
    dec->DecryptByte(p, static_cast<uint8_t>(cipher[i]));
    got_plain.push_back(static_cast<char>(p));
    enc->EncryptByte(static_cast<uint8_t>(plain[i]), c);
    got_cipher.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(ToHex(got_plain), kCfb8Plain);
  EXPECT_EQ(ToHex(got_cipher), kCfb8Cipher);
}

TEST_F(ChainingTest, DuplicateIsIndependentOfItsSource) {
  TCBC cbc;
  auto source = cbc.NewDecryptLink(key_.get(), iv_.get(), codec_);
  TMemoryStream first(FromHex(kCbcBlocks[0])), out;
  source->DecryptBlock(out, first);
  // Copied after one block, so the copy has to take over cipher block 0 as its chaining value;
  // starting again from the IV would be wrong.
  auto copy = source->Duplicate();
  const std::string copy_cv = copy->CV().Bytes();
  EXPECT_EQ(ToHex(copy_cv), kCbcBlocks[0]);

  TMemoryStream second(FromHex(kCbcBlocks[1]));
  source->DecryptBlock(out, second);
  EXPECT_EQ(copy->CV().Bytes(), copy_cv);
  // The copy decrypts the second block as if the source had not moved on.
  TMemoryStream again(FromHex(kCbcBlocks[1])), copy_out;
  copy->DecryptBlock(copy_out, again);
  EXPECT_EQ(ToHex(copy_out.Bytes()), kPlainBlocks[1]);

  TCFB_8Bit cfb;
  auto cfb_source = cfb.NewDecryptLink(key_.get(), iv_.get(), codec_);
  const std::string cipher = FromHex(kCfb8Cipher);
  uint8_t p;
  cfb_source->DecryptByte(p, static_cast<uint8_t>(cipher[0]));
  auto cfb_copy = cfb_source->Duplicate();
  cfb_source->DecryptByte(p, static_cast<uint8_t>(cipher[1]));
  uint8_t from_copy;
  // Source and copy each decrypt cipher byte 1 after byte 0. If they shared a shift register, the
  // source's call would already have pushed byte 1 into it and the copy would give another result.
  cfb_copy->DecryptByte(from_copy, static_cast<uint8_t>(cipher[1]));
  EXPECT_EQ(from_copy, static_cast<uint8_t>(FromHex(kCfb8Plain)[1]));
}

TEST_F(ChainingTest, UnusedDirectionsPassDataUnchanged) {
  TCFB_8Bit cfb;
  auto cfb_link = cfb.NewDecryptLink(key_.get(), iv_.get(), codec_);
  TMemoryStream a("plain block 0123"), b("other block 4567");
  // CFB here works on bytes, so the block calls must leave both streams as they are.
  cfb_link->EncryptBlock(a, b);
  cfb_link->DecryptBlock(a, b);
  EXPECT_EQ(a.Bytes(), "plain block 0123");
  EXPECT_EQ(b.Bytes(), "other block 4567");

  TCBC cbc;
  auto cbc_link = cbc.NewDecryptLink(key_.get(), iv_.get(), codec_);
  uint8_t out = 0;
  // A CBC link hands single bytes through to the output. The values 0, 0x42 and 0x17 differ, so
  // each call is seen to write.
  cbc_link->EncryptByte(0x42, out);
  EXPECT_EQ(out, 0x42);
  cbc_link->DecryptByte(out, 0x17);
  EXPECT_EQ(out, 0x17);
}

TEST_F(ChainingTest, WipeEmptiesTheChainingVectorAndDropsTheKey) {
  TCBC cbc;
  TCFB_8Bit cfb;
  // The list type is spelled out because &cbc and &cfb have different pointer types and would not
  // deduce to a common one.
  for (IBlockChainingModel* mode : std::initializer_list<IBlockChainingModel*>{&cbc, &cfb}) {
    auto link = mode->NewDecryptLink(key_.get(), iv_.get(), codec_);
    EXPECT_EQ(link->CV().Bytes(), iv_->Bytes());
    link->Wipe();
    // Wiping leaves a chaining vector of size 0, not 16 zero bytes. Restart fills it again from
    // the IV it is given.
    EXPECT_EQ(link->CV().GetSize(), 0);
    EXPECT_EQ(link->Key(), nullptr);
    link->Restart(*iv_);
    EXPECT_EQ(link->CV().Bytes(), iv_->Bytes());
  }
}

TEST(ChainingModes, Descriptions) {
  TCBC cbc;
  TCFB_8Bit cfb;
  EXPECT_EQ(cbc.DisplayName(), "CBC");
  EXPECT_EQ(cbc.ProgId(), "native.CBC");
  EXPECT_EQ(cbc.Features().Value(), 129);
  EXPECT_EQ(cbc.ModeFeatures().Value(), 0);
  EXPECT_EQ(cfb.DisplayName(), "CFB 8-bit");
  EXPECT_EQ(cfb.ProgId(), "native.CFB-8bit");
  EXPECT_EQ(cfb.Features().Value(), 128);
  EXPECT_EQ(cfb.ModeFeatures().Value(), 10);
}

}  // namespace
