// AES (FIPS-197) for 128-, 192- and 256-bit keys: the algorithm, its key with
// the expanded schedule, and the codec of single 16-byte blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "crypto_interfaces.h"

class TAESKey : public TSymetricKey {
 public:
  // Reads exactly KeyBits / 8 raw key bytes from Store's position (EReadError
  // "Stream read error" when fewer are left) and expands the schedule.
  TAESKey(int32_t KeyBits, TStream& Store);
  ~TAESKey() override;
  TAESKey(const TAESKey&) = delete;
  TAESKey& operator=(const TAESKey&) = delete;

  void WriteTo(TStream& Stream) override;
  void Wipe() override;

  int32_t KeyBits() const { return FKeyBits; }
  int32_t Nr() const { return FNr; }
  // Word i is w[i] of the key expansion with its first byte in the lowest 8 bits.
  const uint32_t* Schedule() const { return FSchedule; }

 private:
  int32_t FKeyBits;
  int32_t FNk;
  int32_t FNr;
  int32_t FWordCount;
  uint32_t FSchedule[60] = {};
};

class TAES;

class TAESBlockCodec : public IBlockCodec {
 public:
  explicit TAESBlockCodec(TAESKey& Key);
  ~TAESBlockCodec() override;

  void EncryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) override;
  void DecryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) override;
  void Restart() override {}
  void Wipe() override;

  // The same transforms on raw 16-byte blocks (in and out may alias).
  void EncryptRaw(const uint8_t* in, uint8_t* out);
  void DecryptRaw(const uint8_t* in, uint8_t* out);

  // For tests: the state is all zero after Wipe.
  const uint8_t* State() const { return FState; }

 private:
  TAESKey* FKey;
  // The AES state column by column: byte 4c + r is s[r,c], so the block's
  // bytes fill it in their order.
  uint8_t FState[16] = {};
  int32_t FNr;
};

class TAES : public IBlockCipher {
 public:
  // Raises "Invalid key size for AES." unless KeyBits is 128, 192 or 256.
  explicit TAES(int32_t KeyBits);

  std::string DisplayName() override { return "AES-%d"; }
  std::string ProgId() override;
  TAlgorithmicFeatureSet Features() override;
  std::string DefinitionReference() override;
  std::string EncyclopediaReference() override { return "Advanced_Encryption_Standard"; }

  std::unique_ptr<TSymetricKey> GenerateKey(TStream& Seed) override;
  std::unique_ptr<TSymetricKey> ReadKey(TStream& Store) override;
  int32_t BlockBits() override { return 128; }
  int32_t KeyBits() override { return FKeyBits; }
  int32_t SeedByteSize() override { return FKeyBits / 8; }
  // Key must be a TAESKey of this cipher's size.
  std::shared_ptr<IBlockCodec> NewBlockCodec(TSymetricKey& Key) override;
  std::string TestVectorKey() override;
  std::string TestVectorPlaintext() override;
  std::string TestVectorCiphertext() override;

 private:
  int32_t FKeyBits;
};
