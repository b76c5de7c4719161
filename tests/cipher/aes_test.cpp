/*
 * Checks the AES classes against the published FIPS-197 vectors and checks their two
 * implementations, portable rounds and CPU instructions, against each other. The usual path is the
 * same throughout: a TAES of some key size reads a key from a stream, makes a block codec from
 * that key, and the codec works on streams or raw buffers. Other tests cover refused sizes, short
 * input, work in place and wiping. The path settings outlive a single test, so code that changes
 * them puts them back.
 */
#include "aes.h"
#include "aes_ni.h"

#include <gtest/gtest.h>

#include <random>

#include "hex_bytes.h"

namespace {

// One vector, with key and ciphertext as hex text; the ciphertext is kPlain encrypted under that
// key.
struct Fips197Case {
  int bits;
  const char* key;
  const char* ciphertext;
};

// FIPS-197 Appendix C.1 to C.3.
const Fips197Case kAppendixC[] = {
    {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};
const char* kPlain = "00112233445566778899aabbccddeeff";

TEST(Aes, AppendixCVectorsEncryptAndDecrypt) {
  for (const auto& c : kAppendixC) {
    TAES aes(c.bits);
    TMemoryStream key_store(FromHex(c.key));
    auto key = aes.ReadKey(key_store);
    auto codec = aes.NewBlockCodec(*key);
    TMemoryStream plain(FromHex(kPlain)), cipher;
    // The argument order differs between the two calls: EncryptBlock takes the input first,
    // DecryptBlock the output first.
    codec->EncryptBlock(plain, cipher);
    EXPECT_EQ(ToHex(cipher.Bytes()), c.ciphertext) << c.bits;
    TMemoryStream back;
    codec->DecryptBlock(back, cipher);
    EXPECT_EQ(ToHex(back.Bytes()), kPlain) << c.bits;

    EXPECT_EQ(aes.TestVectorKey(), c.key);
    EXPECT_EQ(aes.TestVectorPlaintext(), kPlain);
    EXPECT_EQ(aes.TestVectorCiphertext(), c.ciphertext);
    EXPECT_EQ(aes.ProgId(), "native.AES-" + std::to_string(c.bits));
    EXPECT_EQ(aes.KeyBits(), c.bits);
    EXPECT_EQ(aes.SeedByteSize(), c.bits / 8);
    EXPECT_EQ(aes.BlockBits(), 128);
  }
}

TEST(Aes, DescriptionAndFeatures) {
  TAES aes128(128), aes256(256);
  EXPECT_EQ(aes128.DisplayName(), "AES-%d");
  EXPECT_EQ(aes128.Features().Value(), 0x1080);
  EXPECT_EQ(TAES(192).Features().Value(), 0x1080);
  // The 256-bit size differs from the other two in the lowest bit only.
  EXPECT_EQ(aes256.Features().Value(), 0x1081);
  EXPECT_EQ(aes128.EncyclopediaReference(), "Advanced_Encryption_Standard");
  EXPECT_FALSE(aes128.DefinitionReference().empty());
}

TEST(Aes, InvalidKeySizeIsRefused) {
  // 160 is a multiple of 32 between two valid sizes and 127 is one below a valid size, so a check
  // of range or divisibility alone would not pass.
  for (int bits : {0, 64, 127, 160, 512}) {
    try {
      TAES aes(bits);
      // Records the failure without leaving the loop, so the remaining sizes are still tried.
      ADD_FAILURE() << bits;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid key size for AES.");
    }
  }
}

TEST(Aes, ReadKeyThenWriteToGivesTheRawKey) {
  for (const auto& c : kAppendixC) {
    TAES aes(c.bits);
    // The key is read from the stream's current position.
    TMemoryStream store("xy" + FromHex(c.key) + "tail");
    // Skips "xy". The position afterwards shows that exactly the key was consumed, 18 for a
    // 128-bit key, and that "tail" was left unread.
    store.SetPosition(2);
    auto key = aes.ReadKey(store);
    EXPECT_EQ(store.GetPosition(), 2 + c.bits / 8);
    TMemoryStream out;
    key->WriteTo(out);
    EXPECT_EQ(ToHex(out.Bytes()), c.key);
    // A seed as long as the key comes back unchanged as the key. The temporary stream lives until
    // the end of this statement, long enough for the call.
    auto generated = aes.GenerateKey(*std::make_unique<TMemoryStream>(FromHex(c.key)));
    TMemoryStream out2;
    generated->WriteTo(out2);
    EXPECT_EQ(ToHex(out2.Bytes()), c.key);
  }
}

TEST(Aes, ShortKeyStreamRaisesReadError) {
  TAES aes(128);
  // One byte short of a 128-bit key.
  TMemoryStream store(std::string(15, 'k'));
  EXPECT_THROW(
      {
        try {
          aes.ReadKey(store);
        } catch (const EReadError& e) {
          EXPECT_STREQ(e.what(), "Stream read error");
          // Passes the exception on after the message check, so that the enclosing EXPECT_THROW
          // sees it.
          throw;
        }
      },
      EReadError);
}

TEST(Aes, InPlaceRestartAndWipe) {
  TAES aes(128);
  TMemoryStream key_store(FromHex(kAppendixC[0].key));
  auto key = aes.ReadKey(key_store);
  auto codec = aes.NewBlockCodec(*key);
  TMemoryStream block(FromHex(kPlain));
  // The same stream is input and output, so the block has to be read completely before the result
  // replaces it.
  codec->EncryptBlock(block, block);
  EXPECT_EQ(ToHex(block.Bytes()), kAppendixC[0].ciphertext);
  codec->Restart();
  codec->DecryptBlock(block, block);
  EXPECT_EQ(ToHex(block.Bytes()), kPlain);

  codec->Wipe();
  // State() is reached through the concrete codec type, hence the cast.
  auto* aes_codec = dynamic_cast<TAESBlockCodec*>(codec.get());
  ASSERT_NE(aes_codec, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(aes_codec->State()), 16),
            std::string(16, '\0'));

  // After the key is wiped its schedule holds no key material.
  key->Wipe();
  TMemoryStream out;
  // A wiped key keeps its length: it still writes 16 bytes, all zero.
  key->WriteTo(out);
  EXPECT_EQ(out.Bytes(), std::string(16, '\0'));
}

TEST(Aes, ShortBlockStreamsAreReadErrorsNotOverruns) {
  TAES aes(128);
  TMemoryStream key_store(FromHex(kAppendixC[0].key));
  auto key = aes.ReadKey(key_store);
  auto codec = aes.NewBlockCodec(*key);
  TMemoryStream short_block(std::string(15, 'x')), out;
  EXPECT_THROW(codec->EncryptBlock(short_block, out), EReadError);
  EXPECT_THROW(codec->DecryptBlock(out, short_block), EReadError);
}

// Sets the path choice for the codecs made in its scope.
struct AesPathFor {
  // Remembers the earlier setting for the destructor, so it is restored even when a failed ASSERT
  // or an exception leaves the scope early.
  explicit AesPathFor(bool instructions) : before(AesInstructionsAllowed()) {
    SetAesInstructionsAllowed(instructions);
  }
  ~AesPathFor() { SetAesInstructionsAllowed(before); }
  bool before;
};

TEST(Aes, PortableRoundsAndInstructionsGiveTheSameBlocks) {
  // The fixed seed makes the data the same on each run, so a failure can be repeated.
  std::mt19937 rng(197);
  std::string data(16 * 37, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (const auto& c : kAppendixC) {
    TAES aes(c.bits);
    TMemoryStream key_store(FromHex(c.key));
    auto key = aes.ReadKey(key_store);
    std::shared_ptr<TAESBlockCodec> fast, portable;
    {
      // The choice is fixed when the codec is made: the checks on UsesInstructions below run after
      // this scope has restored the setting.
      AesPathFor path(true);
      fast = std::dynamic_pointer_cast<TAESBlockCodec>(aes.NewBlockCodec(*key));
    }
    {
      AesPathFor path(false);
      portable = std::dynamic_pointer_cast<TAESBlockCodec>(aes.NewBlockCodec(*key));
    }
    ASSERT_TRUE(fast && portable);
    EXPECT_FALSE(portable->UsesInstructions());
    // On a CPU without the AES instructions both codecs take the portable path, and the
    // comparisons still run.
    EXPECT_EQ(fast->UsesInstructions(), AesInstructionsAvailable());

    const auto* in = reinterpret_cast<const uint8_t*>(data.data());
    // The characters of the hex text themselves serve as the chaining block; they are not decoded.
    const auto* prior = reinterpret_cast<const uint8_t*>(c.key);  // any 16 bytes
    // 37 and 31 blocks take every group width of the instruction path, with
    // VAES (16, 4, 14, 1) and without (8, 5, 7).
    const auto run = [&](TAESBlockCodec& codec, const uint8_t* chain, bool in_place,
                         size_t count = 37) {
      // For a run in place the buffer starts as the ciphertext and is overwritten with the result.
      // Chaining then needs each ciphertext block after its place has been overwritten, which is
      // the case this exercises.
      std::string out = in_place ? data : std::string(data.size(), '\0');
      auto* o = reinterpret_cast<uint8_t*>(out.data());
      codec.DecryptBlocks(in_place ? o : in, o, count, 16, chain);
      // Blocks after count are not part of the result, so they are cut off before the comparison.
      return ToHex(out.substr(0, 16 * count));
    };
    // Without Prior the blocks one by one; with it CBC: block i XOR block i-1.
    std::string one(data.size(), '\0'), cbc(data.size(), '\0');
    for (size_t i = 0; i < data.size(); i += 16) {
      auto* o = reinterpret_cast<uint8_t*>(one.data()) + i;
      // Single-block decryption by the fast codec supplies the expected values for the runs of
      // both codecs.
      fast->DecryptRaw(in + i, o);
      for (size_t b = 0; b < 16; ++b)
        cbc[i + b] = static_cast<char>(o[b] ^ (i == 0 ? prior[b] : in[i - 16 + b]));
    }
    for (bool wide : {true, false})
      for (auto* codec : {fast.get(), portable.get()})
        for (bool in_place : {false, true}) {
          // Each of the 8 combinations of width, codec and buffer use makes three runs: unchained,
          // chained, and chained with 31 blocks. In groups of 8, 37 blocks leave 5 over and 31
          // leave 7.
          aes_ni::SetWideAllowed(wide);
          EXPECT_EQ(run(*codec, nullptr, in_place), ToHex(one)) << c.bits << in_place;
          EXPECT_EQ(run(*codec, prior, in_place), ToHex(cbc)) << c.bits << in_place;
          EXPECT_EQ(run(*codec, prior, in_place, 31), ToHex(cbc.substr(0, 16 * 31))) << c.bits;
          aes_ni::SetWideAllowed(true);
        }
    std::string a(data.size(), '\0'), b(data.size(), '\0');
    for (size_t i = 0; i < data.size(); i += 16) {
      fast->EncryptRaw(in + i, reinterpret_cast<uint8_t*>(a.data()) + i);
      portable->EncryptRaw(in + i, reinterpret_cast<uint8_t*>(b.data()) + i);
    }
    EXPECT_EQ(ToHex(a), ToHex(b)) << c.bits;
    // A wiped codec makes its decryption schedule again.
    portable->Wipe();
    EXPECT_EQ(run(*portable, nullptr, false), ToHex(one)) << c.bits;
    uint8_t p[16];
    // The fourth argument is 16 in the runs above; 8 must be refused with an exception.
    EXPECT_THROW(fast->DecryptBlocks(in, p, 1, 8, nullptr), Exception);
  }
}

TEST(Aes, KeyOfAnotherSizeIsRefusedByTheCodecFactory) {
  TAES aes128(128), aes256(256);
  // Holds exactly one 256-bit key, which is valid in itself, so the exception below comes from the
  // mismatch with the 128-bit factory.
  TMemoryStream store(std::string(32, 'k'));
  auto key256 = aes256.ReadKey(store);
  EXPECT_THROW(aes128.NewBlockCodec(*key256), Exception);
}

}  // namespace
