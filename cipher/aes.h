// AES (FIPS-197) for 128-, 192- and 256-bit keys: the algorithm, its key with
// the expanded schedule, and the codec of single 16-byte blocks.
#pragma once

#include <cstddef>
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
  // BlockSize must be 16.
  void DecryptBlocks(const uint8_t* In, uint8_t* Out, size_t Count, int32_t BlockSize,
                     const uint8_t* Prior) override;
  void Restart() override {}
  // Zeroes the state and the decryption schedule (made again on the next use).
  void Wipe() override;

  // The same transforms on raw 16-byte blocks (in and out may alias).
  void EncryptRaw(const uint8_t* in, uint8_t* out);
  void DecryptRaw(const uint8_t* in, uint8_t* out);

  // True when this codec runs on the CPU's AES instructions.
  bool UsesInstructions() const { return FInstructions; }
  // For tests: the state is all zero after Wipe.
  const uint8_t* State() const { return FState; }

 private:
  // Not inlined: its temporaries must lie where the stack is burned after it.
  __attribute__((noinline)) void MakeInverseSchedule();
  void DecryptRawBlocks(const uint8_t* in, uint8_t* out, size_t count, const uint8_t* prior);

  TAESKey* FKey;
  // The AES state column by column: byte 4c + r is s[r,c], so the block's
  // bytes fill it in their order. Both paths keep the state in registers and
  // burn the stack they used, so this stays zero; Wipe still clears it.
  uint8_t FState[16] = {};
  int32_t FNr;
  // Chosen at construction: the CPU's AES instructions or the portable rounds.
  bool FInstructions;
  // The key's schedule in decryption order for the equivalent inverse cipher,
  // made on first use; key material, wiped with the state.
  uint32_t FInverseSchedule[60] = {};
  bool FInverseReady = false;
};

// Whether the CPU has AES instructions (x86-64 only); new block codecs use
// them unless a test has forced the portable rounds.
bool AesInstructionsAvailable();
// Tests force the portable rounds with false; codecs made before keep their path.
void SetAesInstructionsAllowed(bool Value);
bool AesInstructionsAllowed();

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
