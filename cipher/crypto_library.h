// The algorithm registry: stream ciphers, block ciphers and chaining modes
// found by ProgId, child registries that lookups go on into, the custom
// stream cipher and the caption rule. A registry is built and used on one
// thread; nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto_interfaces.h"

// Base of the codec and the registry: a non-visual component that can ask to
// be told when another one is freed. The telling is mutual, so neither side
// keeps a dangling pointer to the other.
class TVesk_BaseNonVisualComponent {
 public:
  TVesk_BaseNonVisualComponent() = default;
  virtual ~TVesk_BaseNonVisualComponent();
  TVesk_BaseNonVisualComponent(const TVesk_BaseNonVisualComponent&) = delete;
  TVesk_BaseNonVisualComponent& operator=(const TVesk_BaseNonVisualComponent&) = delete;

  std::string About() const { return "About ..."; }
  void SetAbout(const std::string&) {}

  // Other is told (Notification) when this component is freed, and this one
  // when Other is.
  void FreeNotification(TVesk_BaseNonVisualComponent* Other);
  void RemoveFreeNotification(TVesk_BaseNonVisualComponent* Other);

 protected:
  // Component is being freed. Called from the base destructor of Component,
  // so only its address may be used.
  virtual void Notification(TVesk_BaseNonVisualComponent* Component) { (void)Component; }

 private:
  std::vector<TVesk_BaseNonVisualComponent*> FFreeNotifies;
};

class TCryptographicLibrary;

using TOnGenerateKeyFunc =
    std::function<std::unique_ptr<TSymetricKey>(TCryptographicLibrary* Lib, TStream& Seed)>;
using TOnStart_EncryptFunc = std::function<std::shared_ptr<IStreamEncryptor>(
    TCryptographicLibrary* Lib, TSymetricKey* Key, TStream* CipherText)>;
using TOnStart_DecryptFunc = std::function<std::shared_ptr<IStreamDecryptor>(
    TCryptographicLibrary* Lib, TSymetricKey* Key, TStream* PlainText)>;

// The stream cipher whose behaviour the registry's owner supplies by events.
class TCustomStreamCipher {
 public:
  const std::string& DisplayName() const { return FDisplayName; }
  void SetDisplayName(const std::string& Value) { FDisplayName = Value; }
  const std::string& ProgId() const { return FProgId; }
  void SetProgId(const std::string& Value) { FProgId = Value; }
  TAlgorithmicFeatureSet Features() const { return FFeatures; }
  void SetFeatures(TAlgorithmicFeatureSet Value) { FFeatures = Value; }
  int32_t SeedByteSize() const { return FSeedByteSize; }
  void SetSeedByteSize(int32_t Value) { FSeedByteSize = Value; }

 private:
  std::string FDisplayName;
  std::string FProgId;
  TAlgorithmicFeatureSet FFeatures;
  int32_t FSeedByteSize = 0;
};

// Kinds of the read-only text views of the registry lists.
enum TCryptLibStringsKind : uint8_t {
  cStreamId = 0,
  cStreamName = 1,
  cBlockId = 2,
  cBlockName = 3,
  cChainId = 4,
  cChainName = 5,
  cHashId = 6,
  cHashName = 7,
};

// A read-only view of one registry list; items are asked afresh on each access.
class TCryptLibStrings {
 public:
  TCryptLibStrings(TCryptLibStringsKind Kind, TCryptographicLibrary& Lib)
      : FKind(Kind), FLib(Lib) {}
  int Count() const;
  std::string Get(int Index) const;

 private:
  TCryptLibStringsKind FKind;
  TCryptographicLibrary& FLib;
};

class TCryptographicLibrary : public TVesk_BaseNonVisualComponent {
 public:
  // Registers the stock: "native.StreamToBlock"; "native.AES-128", "-192",
  // "-256"; "native.CBC", "native.CFB-8bit".
  TCryptographicLibrary();
  ~TCryptographicLibrary() override;

  // None when no registry of the tree holds the ProgId, and during destruction.
  std::shared_ptr<IStreamCipher> StreamCipherByProgId(const std::string& ProgId);
  std::shared_ptr<IBlockCipher> BlockCipherByProgId(const std::string& ProgId);
  std::shared_ptr<IBlockChainingModel> ChainingByProgId(const std::string& ProgId);

  TCryptographicLibrary* ParentLibrary() const { return FParentLibrary; }
  // Raises "TCryptographicLibrarys cannot chain more than 10 deep." or
  // "Circular TCryptographicLibrary chaining is prohibited."; the parent then
  // stays as it was.
  void SetParentLibrary(TCryptographicLibrary* Value);
  const std::vector<TCryptographicLibrary*>& ChildLibraries() const { return FChildLibraries; }

  TCustomStreamCipher& CustomCipher() { return *FCustomCipher; }
  TOnGenerateKeyFunc OnCustomCipherGenerateKey;
  TOnStart_EncryptFunc OnCustomCipherStart_Encrypt;
  TOnStart_DecryptFunc OnCustomCipherStart_Decrypt;

  TCryptLibStrings& Strings(TCryptLibStringsKind Kind) { return *FStrings[Kind]; }

  static std::string CipherCaption(IStreamCipher* Cipher, IBlockCipher* BlockCipher);
  static std::string ChainingCaption(IBlockChainingModel* Chaining);

  static constexpr int kMaxChainDepth = 10;

 protected:
  void Notification(TVesk_BaseNonVisualComponent* Component) override;

 private:
  friend class TCryptLibStrings;
  template <typename T>
  std::shared_ptr<T> Lookup(std::vector<std::shared_ptr<T>> TCryptographicLibrary::*List,
                            const std::string& ProgId);

  std::vector<std::shared_ptr<IStreamCipher>> FStreamCiphers;
  std::vector<std::shared_ptr<IBlockCipher>> FBlockCiphers;
  std::vector<std::shared_ptr<IBlockChainingModel>> FChainings;
  std::unique_ptr<TCryptLibStrings> FStrings[8];
  std::unique_ptr<TCustomStreamCipher> FCustomCipher;
  std::shared_ptr<IStreamCipher> FCustomCipherIntf;
  bool FIsDestroying = false;
  TCryptographicLibrary* FParentLibrary = nullptr;
  std::vector<TCryptographicLibrary*> FChildLibraries;  // not owned
};
