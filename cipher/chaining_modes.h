// The chaining modes CBC and 8-bit CFB (NIST SP 800-38A). A mode object holds
// no state and may be shared; for each run it makes a chain link that holds
// the chaining vector and does the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "crypto_interfaces.h"

// The state of one run: the key (not owned), the chaining vector FCV (a copy
// of the IV at creation) and the block codec of the key. Whoever frees a link
// wipes it first.
class TBlockChainLink {
 public:
  TBlockChainLink(TSymetricKey* Key, TMemoryStream* IV, std::shared_ptr<IBlockCodec> Codec);
  virtual ~TBlockChainLink();
  TBlockChainLink(const TBlockChainLink&) = delete;
  TBlockChainLink& operator=(const TBlockChainLink&) = delete;

  // Wipes the chaining vector and forgets the key.
  virtual void Wipe();
  virtual void Restart(TMemoryStream& IV);
  // A link of the same class with the same key and codec and its own copy of
  // every other part: work on one leaves the other unchanged.
  virtual std::unique_ptr<TBlockChainLink> Duplicate() = 0;
  virtual void EncryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) = 0;
  virtual void DecryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) = 0;
  // DecryptBlock over Count consecutive blocks of BlockSize bytes in plain
  // memory, In and Out the same or apart. By default one block at a time
  // through a memory stream.
  virtual void DecryptBlocks(const uint8_t* In, uint8_t* Out, size_t Count, int32_t BlockSize);
  virtual void EncryptByte(uint8_t Plain, uint8_t& Cipher) { Cipher = Plain; }
  virtual void DecryptByte(uint8_t& Plain, uint8_t Cipher) { Plain = Cipher; }

  TSymetricKey* Key() const { return FKey; }
  TMemoryStream& CV() { return *FCV; }

 protected:
  TSymetricKey* FKey;
  std::unique_ptr<TMemoryStream> FCV;
  std::shared_ptr<IBlockCodec> FCodec;
};

class TCBCLink : public TBlockChainLink {
 public:
  // A link made for decrypting keeps the ciphertext block in FSavedCipher so
  // that plaintext and ciphertext may be the same stream.
  TCBCLink(TSymetricKey* Key, TMemoryStream* IV, std::shared_ptr<IBlockCodec> Codec,
           bool ForDecrypting);
  ~TCBCLink() override;

  void Wipe() override;
  std::unique_ptr<TBlockChainLink> Duplicate() override;
  void EncryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) override;
  void DecryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) override;
  // All blocks at once through the codec, then the chaining XOR.
  void DecryptBlocks(const uint8_t* In, uint8_t* Out, size_t Count, int32_t BlockSize) override;

 private:
  std::unique_ptr<TMemoryStream> FSavedCipher;
};

class TCFB_8BitLink : public TBlockChainLink {
 public:
  TCFB_8BitLink(TSymetricKey* Key, TMemoryStream* IV, std::shared_ptr<IBlockCodec> Codec);
  ~TCFB_8BitLink() override;

  void Wipe() override;
  std::unique_ptr<TBlockChainLink> Duplicate() override;
  // Whole blocks do not pass through an 8-bit CFB link: the streams stay as they are.
  void EncryptBlock(TMemoryStream&, TMemoryStream&) override {}
  void DecryptBlock(TMemoryStream&, TMemoryStream&) override {}
  void DecryptBlocks(const uint8_t*, uint8_t*, size_t, int32_t) override {}
  void EncryptByte(uint8_t Plain, uint8_t& Cipher) override;
  void DecryptByte(uint8_t& Plain, uint8_t Cipher) override;

 private:
  uint8_t KeyStreamByte();
  void ShiftIn(uint8_t Cipher);

  std::unique_ptr<TMemoryStream> FKeyStreamBlock;
  int32_t FLastIndex;
};

class TCBC : public IBlockChainingModel {
 public:
  std::string DisplayName() override { return "CBC"; }
  std::string ProgId() override { return "native.CBC"; }
  TAlgorithmicFeatureSet Features() override { return {afStar, afOpenSourceSoftware}; }
  std::string DefinitionReference() override;
  std::string EncyclopediaReference() override {
    return "Cipher_block_chaining#Cipher-block_chaining_.28CBC.29";
  }
  std::unique_ptr<TBlockChainLink> NewEncryptLink(TSymetricKey* Key, TMemoryStream* IV,
                                                  std::shared_ptr<IBlockCodec> Codec) override;
  std::unique_ptr<TBlockChainLink> NewDecryptLink(TSymetricKey* Key, TMemoryStream* IV,
                                                  std::shared_ptr<IBlockCodec> Codec) override;
  TModeFeatureSet ModeFeatures() override { return {}; }
};

class TCFB_8Bit : public IBlockChainingModel {
 public:
  std::string DisplayName() override { return "CFB 8-bit"; }
  std::string ProgId() override { return "native.CFB-8bit"; }
  TAlgorithmicFeatureSet Features() override { return {afOpenSourceSoftware}; }
  std::string DefinitionReference() override;
  std::string EncyclopediaReference() override {
    return "Block_cipher_modes_of_operation#Cipher_feedback_.28CFB.29";
  }
  std::unique_ptr<TBlockChainLink> NewEncryptLink(TSymetricKey* Key, TMemoryStream* IV,
                                                  std::shared_ptr<IBlockCodec> Codec) override;
  std::unique_ptr<TBlockChainLink> NewDecryptLink(TSymetricKey* Key, TMemoryStream* IV,
                                                  std::shared_ptr<IBlockCodec> Codec) override;
  TModeFeatureSet ModeFeatures() override { return {mfKeyStream, mfByteWise}; }
};
