/*
 * Checks stream decryption end to end: a helper builds an encrypted container from a key, a nonce
 * and known plain bytes, and the decrypted output must equal those bytes. The tests also cover
 * what one decryptor object carries from call to call: a changed key, a missing key, and a write
 * failure after which the same object must still work.
 */
#include "aes128_crypt.h"

#include <gtest/gtest.h>

#include "crypt_container_builder.h"

namespace {

// Takes the first 16 bytes, so s must hold at least that many.
TAES128Key KeyOf(const std::string& s) {
  TAES128Key k;
  std::copy(s.begin(), s.begin() + 16, k.begin());
  return k;
}

// Byte i is i * 17 + seed, cut to 8 bits: seed 3 gives 3, 20, 37 and so on. Another seed gives
// different data of the same length.
std::string Plain(size_t n, int seed = 3) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 17 + seed);
  return s;
}

const std::string kKeyA = "A-sixteen-bytes!";
const std::string kKeyB = "B-sixteen-bytes!";
const std::string kNonce = "\x01\x02\x03\x04\x05\x06\x07\x08";

TEST(AES128Crypt, DecryptsTheSameStreamsTwice) {
  TAES128_Crypt crypt;
  crypt.SetKey(KeyOf(kKeyA));
  const std::string plain = Plain(1000);
  TMemoryStream cipher(BuildCryptContainer(kKeyA, kNonce, plain)), out;
  crypt.DecryptStream(out, cipher);
  EXPECT_EQ(out.Bytes(), plain);
  EXPECT_EQ(out.GetPosition(), 1000);
  crypt.DecryptStream(out, cipher);  // both positions go back to 0 first
  EXPECT_EQ(out.Bytes(), plain);
}

TEST(AES128Crypt, ALongerPlainStreamKeepsItsTail) {
  TAES128_Crypt crypt;
  crypt.SetKey(KeyOf(kKeyA));
  TMemoryStream cipher(BuildCryptContainer(kKeyA, kNonce, Plain(20))), out(std::string(30, '#'));
  crypt.DecryptStream(out, cipher);
  // Output is written over the old bytes from position 0 and the stream is not truncated: 20 plain
  // bytes replace the first 20 of 30, and 10 '#' remain.
  EXPECT_EQ(out.Bytes(), Plain(20) + std::string(10, '#'));
  EXPECT_EQ(out.GetPosition(), 20);
}

TEST(AES128Crypt, ANewKeyServesOnlyLaterCalls) {
  TAES128_Crypt crypt;
  crypt.SetKey(KeyOf(kKeyA));
  TMemoryStream a(BuildCryptContainer(kKeyA, kNonce, Plain(77))), out_a;
  crypt.DecryptStream(out_a, a);
  EXPECT_EQ(out_a.Bytes(), Plain(77));
  crypt.SetKey(KeyOf(kKeyB));
  TMemoryStream b(BuildCryptContainer(kKeyB, kNonce, Plain(77, 9))), out_b;
  crypt.DecryptStream(out_b, b);
  EXPECT_EQ(out_b.Bytes(), Plain(77, 9));
  TMemoryStream out_a2;
  crypt.DecryptStream(out_a2, a);
  // A wrong key raises no error: the length still comes out as 77 and only the content differs.
  EXPECT_EQ(out_a2.GetSize(), 77);
  EXPECT_NE(out_a2.Bytes(), Plain(77));
}

TEST(AES128Crypt, NoKeyYet) {
  TAES128_Crypt crypt;
  TMemoryStream cipher(BuildCryptContainer(kKeyA, kNonce, Plain(40))), out;
  try {
    crypt.DecryptStream(out, cipher);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "TSimpleCodec.Begin_DecryptMemory - Wrong mode.");
    EXPECT_STREQ(e.ClassName(), "Exception");
  }
  // A failed image leaves the object usable.
  crypt.SetKey(KeyOf(kKeyA));
  crypt.DecryptStream(out, cipher);
  EXPECT_EQ(out.Bytes(), Plain(40));
}

TEST(AES128Crypt, ShortAndEmptyCipherStreams) {
  TAES128_Crypt crypt;
  crypt.SetKey(KeyOf(kKeyA));
  // The nonce takes 8 bytes, so these lengths cover no nonce, a partial one and a full one with no
  // data after it. Each must give empty output without an exception.
  for (size_t len : {0, 1, 5, 8}) {
    TMemoryStream cipher(kNonce.substr(0, len)), out;
    crypt.DecryptStream(out, cipher);
    EXPECT_EQ(out.GetSize(), 0) << len;
  }
}

TEST(AES128Crypt, AFailingWriteLeavesTheObjectUsable) {
  // Accepts no bytes, so WriteBuffer with a nonzero count raises EWriteError.
  struct FullStream : TMemoryStream {
    size_t Write(const void*, size_t) override { return 0; }
  };
  TAES128_Crypt crypt;
  crypt.SetKey(KeyOf(kKeyA));
  TMemoryStream cipher(BuildCryptContainer(kKeyA, kNonce, Plain(100)));
  FullStream full;
  EXPECT_THROW(crypt.DecryptStream(full, cipher), EWriteError);
  TMemoryStream out;
  crypt.DecryptStream(out, cipher);
  EXPECT_EQ(out.Bytes(), Plain(100));
}

TEST(AES128Crypt, CodecSettings) {
  TAES128_Crypt crypt;
  EXPECT_EQ(crypt.Codec().StreamCipherId(), "native.StreamToBlock");
  EXPECT_EQ(crypt.Codec().BlockCipherId(), "native.AES-128");
  EXPECT_EQ(crypt.Codec().ChainId(), "native.CBC");
  EXPECT_FALSE(crypt.Codec().Resolved());  // nothing looked up before the first key
  EXPECT_EQ(crypt.Codec().Cipher(), "[AES-128]");
  EXPECT_EQ(crypt.Codec().ChainMode(), "CBC *");
  TMemoryStream iv("old");
  crypt.CodecSetIV(iv);
  // The stream began with 3 bytes and must end as exactly one 16-byte block; appending a block to
  // the old content would give 19.
  EXPECT_EQ(iv.GetSize(), 16);
  ASSERT_TRUE(crypt.Codec().OnSetIV());
}

}  // namespace
