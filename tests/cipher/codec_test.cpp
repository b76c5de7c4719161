/*
 * Tests decryption through TCodec, from the settings to the plain bytes. A test names the stream
 * cipher, block cipher and chaining by identifier, loads a key, and then either passes a whole
 * stream or feeds memory between Begin_DecryptMemory and End_DecryptMemory. The mode ties these
 * steps together: changing a setting drops the key and returns the codec to csNoKey, and calls
 * made in the wrong mode fail with a fixed text. A recording cipher and a counting stream show how
 * the data is cut on its way through. The last tests cover a registry that is destroyed before the
 * codec using it.
 */
#include "codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypt_container_builder.h"

namespace {

const std::string kKey = "0123456789abcdef";
const std::string kNonce = "nonce-08";

// Byte i is i * 31 + 7 modulo 256, so it starts 7, 38, 69 and repeats only after 256 bytes; a lost
// or swapped block therefore shows. Plain(n) is also the beginning of any longer one, which the
// progress test relies on.
std::string Plain(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

// An empty result means that f returned normally. Exceptions of other types pass through and fail
// the test.
std::string FailureText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

// Records how the codec reads its cipher stream.
class CountingStream : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
  // Notes what was delivered and not what was asked for, so a read at the end of the stream
  // appears as 0.
  size_t Read(void* buffer, size_t count) override {
    const size_t n = TMemoryStream::Read(buffer, count);
    reads.push_back(n);
    return n;
  }
  std::vector<size_t> reads;
};

// A custom stream cipher whose decryptor records the pieces it is given.
struct RecordingDecryptor : IStreamDecryptor {
  // These point into the fixture because the codec holds the decryptor; the record stays readable
  // whatever becomes of that object.
  std::vector<int64_t>* pieces;
  bool* finished;
  // Only the length is noted and no plain data is written, so these tests judge the cutting and
  // not the output.
  void DecryptChunk(TMemoryStream& CipherText) override { pieces->push_back(CipherText.GetSize()); }
  void FinishDecrypt() override { *finished = true; }
  void Restart() override {}
};

class CodecTest : public ::testing::Test {
 protected:
  // The key is left to LoadKey, as a change of identifier after loading would drop it again.
  CodecTest() {
    codec_.SetCryptoLibrary(&lib_);
    codec_.SetStreamCipherId("native.StreamToBlock");
    codec_.SetBlockCipherId("native.AES-128");
    codec_.SetChainId("native.CBC");
  }
  void LoadKey() {
    TMemoryStream store(kKey);
    codec_.LoadRawKey(store);
  }
  // Makes the library's custom cipher answer to test.Recording and start decryptors that report to
  // this fixture. The key is loaded last, because switching the stream cipher discards the one
  // before.
  void UseRecordingCipher() {
    lib_.CustomCipher().SetProgId("test.Recording");
    lib_.CustomCipher().SetFeatures({afDoesNotNeedSalt});
    lib_.OnCustomCipherStart_Decrypt = [this](TCryptographicLibrary*, TSymetricKey*, TStream*) {
      auto d = std::make_shared<RecordingDecryptor>();
      d->pieces = &pieces_;
      d->finished = &finished_;
      return d;
    };
    codec_.SetStreamCipherId("test.Recording");
    LoadKey();
  }

  // Declared before the codec and so destroyed after it; CodecLifetime tests the opposite order.
  TCryptographicLibrary lib_;
  TCodec codec_;
  std::vector<int64_t> pieces_;
  bool finished_ = false;
};

TEST_F(CodecTest, DecryptsAContainer) {
  LoadKey();
  EXPECT_EQ(codec_.Codec().GetMode(), csIdle);
  const std::string plain = Plain(5000);
  TMemoryStream cipher(BuildCryptContainer(kKey, kNonce, plain)), out;
  // A reset while idle is allowed and keeps the key: the decryption that follows needs no new
  // load.
  codec_.Reset();
  codec_.DecryptStream(out, cipher);
  EXPECT_EQ(out.Bytes(), plain);
  EXPECT_EQ(codec_.Codec().GetMode(), csIdle);
  // The work load is the container's size, 8 bytes of nonce and 5000 of body.
  EXPECT_EQ(codec_.WorkLoad(), 5008);
  EXPECT_EQ(codec_.Cipher(), "[AES-128]");
  EXPECT_EQ(codec_.ChainMode(), "CBC *");
  // The key stays for the next stream.
  TMemoryStream again(BuildCryptContainer(kKey, kNonce, plain)), out2;
  codec_.DecryptStream(out2, again);
  EXPECT_EQ(out2.Bytes(), plain);
}

TEST_F(CodecTest, WholeStreamsGoInChunksOfAtMost1024Bytes) {
  UseRecordingCipher();
  struct Case {
    size_t size;
    std::vector<size_t> reads;
    std::vector<int64_t> pieces;
  };
  // A short read ends the loop unless it is the first: 3000 bytes stop at 952, while 100 bytes are
  // followed by one more read that gives 0. Empty reads produce no piece, yet the decryptor is
  // finished even for an empty stream.
  const Case cases[] = {
      {0, {0}, {}},
      {2048, {1024, 1024, 0}, {1024, 1024}},
      {3000, {1024, 1024, 952}, {1024, 1024, 952}},
      {100, {100, 0}, {100}},
  };
  for (const auto& c : cases) {
    // The key stays loaded from case to case, so the records must be cleared by hand.
    pieces_.clear();
    finished_ = false;
    CountingStream cipher(std::string(c.size, 'c'));
    TMemoryStream out;
    codec_.DecryptStream(out, cipher);
    EXPECT_EQ(cipher.reads, c.reads) << c.size;
    EXPECT_EQ(pieces_, c.pieces) << c.size;
    EXPECT_TRUE(finished_) << c.size;
    EXPECT_EQ(codec_.Codec().GetMode(), csIdle);
  }
}

TEST_F(CodecTest, PiecewiseDecryptionCutsLargeBlocks) {
  UseRecordingCipher();
  TMemoryStream out;
  codec_.Codec().Begin_DecryptMemory(&out);
  const std::string data(2500, 'd');
  codec_.Codec().DecryptMemory(data.data(), 2500);
  // The caller's single block of 2500 bytes is cut as 1024 + 1024 + 452, the same limit as for
  // streams.
  EXPECT_EQ(pieces_, (std::vector<int64_t>{1024, 1024, 452}));
  codec_.Codec().End_DecryptMemory();
  EXPECT_TRUE(finished_);
  // Ending returned the codec to idle, where feeding data is an error but a second end is
  // accepted.
  EXPECT_EQ(FailureText([&] { codec_.Codec().DecryptMemory(data.data(), 1); }),
            "TSimpleCodec.DecryptMemory - Wrong mode.");
  codec_.Codec().End_DecryptMemory();  // idle: nothing
}

TEST_F(CodecTest, ProgressThatAnswersFalseStopsAfterTheCurrentChunk) {
  LoadKey();
  int calls = 0;
  void* sender = nullptr;
  codec_.SetOnProgress([&](void* s, int64_t) {
    sender = s;
    ++calls;
    return false;
  });
  TMemoryStream cipher(BuildCryptContainer(kKey, kNonce, Plain(3000))), out;
  codec_.DecryptStream(out, cipher);
  // The container has 3008 bytes, enough for three chunks, so a single call shows that the answer
  // was obeyed.
  EXPECT_EQ(calls, 1);
  // The sender is the outer TCodec and not the inner codec that does the reading.
  EXPECT_EQ(sender, &codec_);
  // 1024 bytes: the nonce and 63 full blocks and 8 more bytes; the last full
  // block stays held back and is never written.
  EXPECT_EQ(out.GetSize(), 62 * 16);
  EXPECT_EQ(out.Bytes(), Plain(62 * 16));
  EXPECT_EQ(codec_.Codec().GetMode(), csIdle);
  EXPECT_EQ(codec_.CountBytesProcessed(), 1024);
}

TEST_F(CodecTest, ResetBeforeAnyKeyDoesNothingAndDecryptionFails) {
  // The outer reset quietly accepts that nothing is set up; the inner one, called below, throws.
  codec_.Reset();
  TMemoryStream cipher("123456789"), out;
  EXPECT_EQ(FailureText([&] { codec_.DecryptStream(out, cipher); }),
            "TSimpleCodec.Begin_DecryptMemory - Wrong mode.");
  EXPECT_EQ(FailureText([&] { codec_.Codec().Reset(); }),
            "TSimpleCodec.Init - Reset when not intialized.");
  // Ending is ignored when idle, but refused before a key was ever loaded.
  EXPECT_EQ(FailureText([&] { codec_.Codec().End_DecryptMemory(); }),
            "TSimpleCodec.End_DecryptMemory - Wrong mode.");
}

TEST_F(CodecTest, UnknownIdentifiers) {
  // The two unknown names surface at different moments: a wrong block cipher only when decryption
  // begins, a wrong stream cipher already when the key is loaded.
  codec_.SetBlockCipherId("native.Nothing");
  LoadKey();  // the adapter itself is known, the key is just not made
  TMemoryStream cipher("123456789"), out;
  EXPECT_EQ(FailureText([&] { codec_.DecryptStream(out, cipher); }),
            "TSimpleCodec.Begin_DecryptMemory - Algorithms not set.");

  codec_.SetBlockCipherId("native.AES-128");
  codec_.SetStreamCipherId("native.Nothing");
  TMemoryStream store(kKey);
  EXPECT_EQ(FailureText([&] { codec_.LoadRawKey(store); }),
            "TSimpleCodec.LoadRawKey - Algorithms not set.");
  EXPECT_EQ(codec_.Codec().GetKey(), nullptr);
  EXPECT_EQ(codec_.Codec().GetMode(), csNoKey);
}

TEST_F(CodecTest, ChangingAnIdentifierDropsTheKey) {
  LoadKey();
  codec_.SetStreamCipherId("native.StreamToBlock");  // the same text
  EXPECT_TRUE(codec_.Resolved());
  EXPECT_EQ(codec_.Codec().GetMode(), csIdle);
  codec_.SetStreamCipherId("native.streamtoblock");  // letter case counts here
  EXPECT_FALSE(codec_.Resolved());
  EXPECT_EQ(codec_.Codec().GetMode(), csNoKey);
  TMemoryStream cipher(BuildCryptContainer(kKey, kNonce, Plain(40))), out;
  EXPECT_EQ(FailureText([&] { codec_.DecryptStream(out, cipher); }),
            "TSimpleCodec.Begin_DecryptMemory - Wrong mode.");
  // Loading the key resolves the identifiers again, and the lower-case spelling is found. Letter
  // case thus matters for noticing a change, not for finding the cipher.
  LoadKey();
  codec_.DecryptStream(out, cipher);
  EXPECT_EQ(out.Bytes(), Plain(40));
}

TEST_F(CodecTest, SecondKeyLoadKeepsTheSpecialisedCipher) {
  LoadKey();
  // The stream cipher from the registry and the specialised one, bound to block cipher and
  // chaining, are separate objects. Both are compared by pointer, so rebuilding either on a key
  // load would fail here.
  auto first = codec_.Codec().GetStreamCipher();
  LoadKey();
  EXPECT_EQ(codec_.Codec().GetStreamCipher(), first);
  auto* simple = dynamic_cast<TSimpleCodec*>(&codec_.Codec());
  ASSERT_NE(simple, nullptr);
  const auto specialised = simple->SpecialisedStreamCipher();
  ASSERT_NE(specialised, nullptr);
  TMemoryStream store(std::string(16, 'z'));
  codec_.LoadRawKey(store);
  EXPECT_EQ(simple->SpecialisedStreamCipher(), specialised);
  TMemoryStream written;
  // Keeping the cipher must not mean keeping the key: the bytes written back are those of the
  // latest load.
  codec_.Codec().WriteKey(&written);
  EXPECT_EQ(written.Bytes(), std::string(16, 'z'));
}

TEST_F(CodecTest, AdvancedOptionsAreRefused) {
  LoadKey();
  codec_.SetAdvancedOptions2({});  // the set it holds: nothing happens
  EXPECT_EQ(codec_.Codec().GetMode(), csIdle);
  // The refusal has a side effect: the option set stays empty, but the key is gone and must be
  // loaded again.
  EXPECT_EQ(FailureText([&] { codec_.SetAdvancedOptions2({optUseGivenIV}); }),
            std::string(codec_texts::kAdvancedOptionsRefused));
  EXPECT_TRUE(codec_.AdvancedOptions2().Empty());
  EXPECT_EQ(codec_.Codec().GetMode(), csNoKey);  // the resolved algorithms went first
  EXPECT_NE(std::string(codec_texts::kAdvancedOptionsRefused).find("website for\r\nbreaking"),
            std::string::npos);
}

TEST_F(CodecTest, SettingsCannotChangeWhileDecrypting) {
  LoadKey();
  TMemoryStream out;
  // From here until Reset the codec is decrypting. The three refused calls must leave that state
  // alone, and no End call follows.
  codec_.Codec().Begin_DecryptMemory(&out);
  EXPECT_EQ(FailureText([&] { codec_.Codec().UseChaining(nullptr); }),
            "TSimpleCodec.Init - Cannot set Cipher whilst enc/decrypting.");
  EXPECT_EQ(FailureText([&] { codec_.Codec().SetAsymetricKeySizeInBits(2048); }),
            "TSimpleCodec.AsymetricKeySizeInBits - Cannot set parameter whilst enc/decrypting.");
  EXPECT_EQ(FailureText([&] { codec_.Codec().Begin_DecryptMemory(&out); }),
            "TSimpleCodec.Begin_DecryptMemory - Wrong mode.");
  // Reset is also the way out of a running decryption: it leads back to idle without finishing the
  // stream.
  codec_.Reset();
  EXPECT_EQ(codec_.Codec().GetMode(), csIdle);
  codec_.SetAsymetricKeySizeInBits(2048);  // idle: stored, and the key goes
  EXPECT_EQ(codec_.AsymetricKeySizeInBits(), 2048u);
  EXPECT_EQ(codec_.Codec().GetMode(), csNoKey);
}

TEST_F(CodecTest, WipeKeepsOrDropsTheKey) {
  LoadKey();
  // The argument decides about the key: false clears for further use with the same key, true also
  // drops it.
  codec_.Codec().Wipe(false);
  EXPECT_EQ(codec_.Codec().GetMode(), csIdle);
  EXPECT_NE(codec_.Codec().GetKey(), nullptr);
  codec_.Codec().Wipe(true);
  EXPECT_EQ(codec_.Codec().GetMode(), csNoKey);
  EXPECT_EQ(codec_.Codec().GetKey(), nullptr);
}

TEST(CodecLifetime, RegistryFreedBeforeTheCodec) {
  // Declared outside the inner block so that it outlives the registry.
  TCodec codec;
  {
    TCryptographicLibrary lib;
    codec.SetCryptoLibrary(&lib);
    codec.SetStreamCipherId("native.StreamToBlock");
    codec.SetBlockCipherId("native.AES-128");
    codec.SetChainId("native.CBC");
    TMemoryStream store(kKey);
    codec.LoadRawKey(store);
  }
  // The registry's destruction has to reach the codec, which lets go of both the pointer and the
  // key made through it.
  EXPECT_EQ(codec.CryptoLibrary(), nullptr);
  EXPECT_EQ(codec.Codec().GetMode(), csNoKey);
}

TEST(CodecLifetime, ARefusedRegistryChangeKeepsTheOldRegistryWatched) {
  TCodec codec;
  // On the heap, so that the test can destroy it at a chosen moment.
  auto lib = std::make_unique<TCryptographicLibrary>();
  TCryptographicLibrary other;
  codec.SetCryptoLibrary(lib.get());
  codec.SetStreamCipherId("native.StreamToBlock");
  codec.SetBlockCipherId("native.AES-128");
  codec.SetChainId("native.CBC");
  TMemoryStream store(kKey), out;
  codec.LoadRawKey(store);
  codec.Codec().Begin_DecryptMemory(&out);
  // The change is refused because a decryption is open. A codec that stopped watching the old
  // registry before finding this out would miss its destruction below.
  EXPECT_EQ(FailureText([&] { codec.SetCryptoLibrary(&other); }),
            "TSimpleCodec.Init - Cannot set Cipher whilst enc/decrypting.");
  EXPECT_EQ(codec.CryptoLibrary(), lib.get());
  // The codec is still told when its registry goes, so it keeps no dangling
  // pointer to it.
  lib.reset();
  EXPECT_EQ(codec.CryptoLibrary(), nullptr);
}

}  // namespace
