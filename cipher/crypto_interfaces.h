// The interfaces through which the codec drives every registered algorithm:
// feature bits, the algorithm, stream-cipher, block-cipher and chaining-mode
// interfaces, stream encryptors and decryptors, and the abstract key object.
// Registered algorithm objects are shared (std::shared_ptr); links, keys and
// other per-run state have one owner (std::unique_ptr).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "streams.h"

// A small set of enumeration members, one bit per ordinal.
template <typename Enum, typename Bits>
class TSmallSet {
 public:
  constexpr TSmallSet() = default;
  constexpr TSmallSet(std::initializer_list<Enum> members) {
    for (Enum m : members) bits_ |= Bit(m);
  }
  static constexpr TSmallSet FromValue(Bits value) {
    TSmallSet s;
    s.bits_ = value;
    return s;
  }
  constexpr bool Contains(Enum m) const { return (bits_ & Bit(m)) != 0; }
  constexpr Bits Value() const { return bits_; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr TSmallSet operator+(TSmallSet o) const { return FromValue(bits_ | o.bits_); }
  constexpr bool operator==(const TSmallSet&) const = default;

 private:
  static constexpr Bits Bit(Enum m) { return static_cast<Bits>(Bits{1} << static_cast<int>(m)); }
  Bits bits_ = 0;
};

enum TAlgorithmicFeature : uint8_t {
  afStar = 0,
  afCryptographicallyWeak = 1,
  afNotImplementedYet = 2,
  afForTestOnly = 3,
  afForRunTimeOnly = 4,
  afEncumberedByPatent = 5,
  afEncumberedByCopyRight = 6,
  afOpenSourceSoftware = 7,
  afCommercial = 8,
  afCompressor = 9,
  afConverter = 10,
  afBlockAdapter = 11,
  afDisplayNameOnKeySize = 12,
  afDoesNotNeedSalt = 13,
  afAsymetric = 14,
};
using TAlgorithmicFeatureSet = TSmallSet<TAlgorithmicFeature, uint16_t>;

enum TModeFeature : uint8_t {
  mfNoNonce = 0,
  mfKeyStream = 1,
  mfAutoXor = 2,
  mfByteWise = 3,
};
using TModeFeatureSet = TSmallSet<TModeFeature, uint8_t>;

enum TSymetricEncryptionOption : uint8_t {
  optUseGivenIV = 0,
  optOpenSSL_CompatibilityMode = 1,
};
using TSymetricEncryptionOptionSet = TSmallSet<TSymetricEncryptionOption, uint8_t>;

// Fills in an IV on request (only the encrypting side asks).
using TSetMemStreamProc = std::function<void(TMemoryStream& Value)>;

// The key object a cipher makes and the codec owns.
class TSymetricKey {
 public:
  virtual ~TSymetricKey() = default;
  virtual void WriteTo(TStream& Stream) = 0;
  // Overwrites the key material.
  virtual void Wipe() = 0;
};

class ICryptoGraphicAlgorithm {
 public:
  virtual ~ICryptoGraphicAlgorithm() = default;
  virtual std::string DisplayName() = 0;
  virtual std::string ProgId() = 0;
  virtual TAlgorithmicFeatureSet Features() = 0;
  virtual std::string DefinitionReference() = 0;
  virtual std::string EncyclopediaReference() = 0;
};

// Encrypts and decrypts single blocks under one key. Both directions take the
// plaintext stream first; blocks are read and written at position 0 of
// streams of at least one block; the two streams may be the same object.
class IBlockCodec {
 public:
  virtual ~IBlockCodec() = default;
  virtual void EncryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) = 0;
  virtual void DecryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) = 0;
  // Decryption of Count consecutive blocks of BlockSize bytes in plain
  // memory, In and Out the same or apart: long bodies pass through it without
  // a stream per block. With Prior (a block outside Out) each block comes out
  // XORed with the ciphertext block before it, the first with Prior: the
  // combining step of CBC in the same pass.
  virtual void DecryptBlocks(const uint8_t* In, uint8_t* Out, size_t Count, int32_t BlockSize,
                             const uint8_t* Prior) = 0;
  virtual void Restart() = 0;
  virtual void Wipe() = 0;
};

class IBlockCipher : public ICryptoGraphicAlgorithm {
 public:
  virtual std::unique_ptr<TSymetricKey> GenerateKey(TStream& Seed) = 0;
  virtual std::unique_ptr<TSymetricKey> ReadKey(TStream& Store) = 0;
  virtual int32_t BlockBits() = 0;
  virtual int32_t KeyBits() = 0;
  virtual int32_t SeedByteSize() = 0;
  // The key must outlive the block codec.
  virtual std::shared_ptr<IBlockCodec> NewBlockCodec(TSymetricKey& Key) = 0;
  virtual std::string TestVectorKey() = 0;
  virtual std::string TestVectorPlaintext() = 0;
  virtual std::string TestVectorCiphertext() = 0;
};

class TBlockChainLink;

class IBlockChainingModel : public ICryptoGraphicAlgorithm {
 public:
  virtual std::unique_ptr<TBlockChainLink> NewEncryptLink(TSymetricKey* Key, TMemoryStream* IV,
                                                          std::shared_ptr<IBlockCodec> Codec) = 0;
  virtual std::unique_ptr<TBlockChainLink> NewDecryptLink(TSymetricKey* Key, TMemoryStream* IV,
                                                          std::shared_ptr<IBlockCodec> Codec) = 0;
  virtual TModeFeatureSet ModeFeatures() = 0;
};

class IStreamEncryptor {
 public:
  virtual ~IStreamEncryptor() = default;
  virtual void EncryptChunk(TMemoryStream& PlainText) = 0;
  virtual void FinishEncrypt() = 0;
  virtual void Restart() = 0;
};

// Takes the whole content of each memory stream as the next piece of the data
// and writes what is ready; FinishDecrypt writes what was held back.
class IStreamDecryptor {
 public:
  virtual ~IStreamDecryptor() = default;
  virtual void DecryptChunk(TMemoryStream& CipherText) = 0;
  virtual void FinishDecrypt() = 0;
  virtual void Restart() = 0;
};

// The choices a codec offers a stream cipher that asks to be bound.
class ICipherChoice {
 public:
  virtual ~ICipherChoice() = default;
  virtual std::shared_ptr<IBlockCipher> ChosenBlockCipher() = 0;
  virtual std::shared_ptr<IBlockChainingModel> ChosenChaining() = 0;
};

class ICipherChoiceEx : public ICipherChoice {
 public:
  virtual TSymetricEncryptionOptionSet ChosenOptions() = 0;
  // Hands out the IV hook; true when one is set.
  virtual bool ChosenIVHook(TSetMemStreamProc& Value) = 0;
};

class IStreamCipher : public ICryptoGraphicAlgorithm {
 public:
  virtual std::unique_ptr<TSymetricKey> GenerateKey(TStream& Seed) = 0;
  virtual std::unique_ptr<TSymetricKey> ReadKey(TStream* Store) = 0;
  virtual int32_t SeedByteSize() = 0;
  // A stream cipher bound to the choices Params offers, or none when this one
  // needs no binding.
  virtual std::shared_ptr<IStreamCipher> Specialise(ICipherChoice* Params) = 0;
  virtual std::shared_ptr<IStreamEncryptor> Start_Encrypt(TSymetricKey* Key,
                                                          TStream* CipherText) = 0;
  virtual std::shared_ptr<IStreamDecryptor> Start_Decrypt(TSymetricKey* Key,
                                                          TStream* PlainText) = 0;
};
