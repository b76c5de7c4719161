// The encrypted container of built-in images and encrypted FPGA files, and the
// stream-to-block adapter that reads it.
//
// Container: an 8-byte nonce in clear, then the body, exactly as long as the
// plain data, in AES-128 CBC with IV = nonce followed by 8 zero bytes. There is
// no length field, padding or check value. A body under 16 bytes is in 8-bit
// CFB from the IV. A body of 16k + m bytes (k >= 1, 1 <= m <= 15) ends with a
// full block A and a tail T of m bytes; with S the chaining value before A:
// P' = D(A) ^ S, C* = T followed by bytes m..15 of P', P(k) = D(C*) ^ S, and
// the plain data ends with P(k) and bytes 0..m-1 of P'. Both final blocks use
// the same S, so this is none of the standard ciphertext-stealing variants.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chaining_modes.h"
#include "crypto_interfaces.h"
#include "stream_helpers.h"

// Binds a block cipher to a chaining mode; the registry holds an unbound one
// and a codec specialises it for its choices.
class TStreamToBlock_Adapter : public IStreamCipher {
 public:
  TStreamToBlock_Adapter() = default;
  TStreamToBlock_Adapter(std::shared_ptr<IBlockCipher> Cipher,
                         std::shared_ptr<IBlockChainingModel> Chaining, TSetMemStreamProc IVHook);

  std::string DisplayName() override;
  std::string ProgId() override { return "native.StreamToBlock"; }
  TAlgorithmicFeatureSet Features() override {
    return {afStar, afOpenSourceSoftware, afBlockAdapter, afDoesNotNeedSalt};
  }
  std::string DefinitionReference() override { return ""; }
  std::string EncyclopediaReference() override { return ""; }

  std::unique_ptr<TSymetricKey> GenerateKey(TStream& Seed) override;
  std::unique_ptr<TSymetricKey> ReadKey(TStream* Store) override;
  int32_t SeedByteSize() override;
  std::shared_ptr<IStreamCipher> Specialise(ICipherChoice* Params) override;
  // The system never encrypts: no encryptor is built.
  std::shared_ptr<IStreamEncryptor> Start_Encrypt(TSymetricKey*, TStream*) override {
    return nullptr;
  }
  std::shared_ptr<IStreamDecryptor> Start_Decrypt(TSymetricKey* Key, TStream* PlainText) override;

  const std::shared_ptr<IBlockCipher>& Cipher() const { return FCipher; }
  const std::shared_ptr<IBlockChainingModel>& Chaining() const { return FChaining; }

 private:
  std::shared_ptr<IBlockCipher> FCipher;
  std::shared_ptr<IBlockChainingModel> FChaining;
  TSymetricEncryptionOptionSet FOptions;
  TSetMemStreamProc FIVHook;  // for encryptors only
};

// The common part of the adapter's decryptors and encryptors.
class TEncryptorDecryptor {
 public:
  TEncryptorDecryptor(TStream* Output, std::shared_ptr<IBlockCipher> Cipher,
                      std::shared_ptr<IBlockChainingModel> Chaining, TSymetricKey& Key);
  virtual ~TEncryptorDecryptor();
  TEncryptorDecryptor(const TEncryptorDecryptor&) = delete;
  TEncryptorDecryptor& operator=(const TEncryptorDecryptor&) = delete;

  virtual void Restart() = 0;

 protected:
  void TakeModeFeatures(TModeFeatureSet Features);

  std::shared_ptr<IBlockChainingModel> FChaining;
  std::unique_ptr<TMemoryStream> FWork;    // result of the block just processed
  std::unique_ptr<TMemoryStream> FBuffer;  // incoming body bytes are assembled here
  int32_t FBlockSize;
  std::shared_ptr<IBlockCodec> FCodec;
  std::shared_ptr<IBlockCipher> FCipher;
  int32_t FBufLen = 0;
  std::unique_ptr<TBlockChainLink> FLink;  // none until the first block is decrypted
  std::unique_ptr<TMemoryStream> FIV;
  int64_t FCount = 0;
  bool FAutoXor = false;
  bool FByteWise = false;
  bool FEncrypting = false;
  TStream* FOutput;
};

// Reads one container fed in pieces of any size: the nonce, then the body with
// a lookahead of one block, then the end rules at FinishDecrypt.
class TNoncibleDecryptor : public TEncryptorDecryptor, public IStreamDecryptor {
 public:
  TNoncibleDecryptor(TSymetricKey* Key, TStream* PlainText, std::shared_ptr<IBlockCipher> Cipher,
                     std::shared_ptr<IBlockChainingModel> Chaining);
  ~TNoncibleDecryptor() override;

  void DecryptChunk(TMemoryStream& CipherText) override;
  void FinishDecrypt() override;
  void Restart() override;

 private:
  void ProcessBlock(TMemoryStream& S, int32_t N);
  // Takes as many whole blocks of the next n bytes of CipherText as are
  // ready, through the link's raw form, with the same held block and FBuffer
  // as block by block; returns the bytes taken (0: go block by block).
  int64_t DecryptRun(TMemoryStream& CipherText, int64_t n);
  void StealLastBlocks(int32_t m);

  TSymetricKey* FKey;
  TStream* FPlainText;
  std::unique_ptr<TMemoryStream> FHeld;  // the last full body block, not yet decrypted
  bool FHasHeld = false;
  std::unique_ptr<TDesalinationWriteStream> FSaltDropper;
  int64_t FBodyCount = 0;
  int32_t FNonceLeft = 0;
  int32_t FSaltLeft = 0;
  bool FBeforeFirstBlock = true;
  // FOutput when it is a memory stream: runs are decrypted into its memory.
  TMemoryStream* FOutputMemory = nullptr;
};
