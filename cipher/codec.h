// The codec: TCodec names a stream cipher, a block cipher and a chaining mode
// by ProgId and resolves them in its registry; TSimpleCodec holds the key and
// the mode and decrypts whole streams in pieces of at most 1024 bytes.
// Everything runs on the caller's thread; nothing is locked.
//
// Built: the decrypting road (key load, reset, piecewise and whole-stream
// decryption) and the settings around it. Not built, since nothing in the
// system calls them: encryption, password keys, files, text and asymmetric
// engines.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "crypto_interfaces.h"
#include "crypto_library.h"
#include "stream_helpers.h"

enum TCodecState : uint8_t {
  csNoKey = 0,
  csIdle = 1,
  csEncrypting = 2,
  csDecrypting = 3,
};

// Progress of a whole-stream work; answering false asks to stop.
using TOnHashProgress = std::function<bool(void* Sender, int64_t CountBytesProcessed)>;

// The codec's message texts, kept together so they can be replaced in one place.
namespace codec_texts {
inline constexpr char kResetNotInitialized[] = "TSimpleCodec.Init - Reset when not intialized.";
inline constexpr char kBeginDecryptWrongMode[] = "TSimpleCodec.Begin_DecryptMemory - Wrong mode.";
inline constexpr char kBeginDecryptNoAlgorithms[] =
    "TSimpleCodec.Begin_DecryptMemory - Algorithms not set.";
inline constexpr char kDecryptWrongMode[] = "TSimpleCodec.DecryptMemory - Wrong mode.";
inline constexpr char kEndDecryptWrongMode[] = "TSimpleCodec.End_DecryptMemory - Wrong mode.";
inline constexpr char kKeySizeWhileWorking[] =
    "TSimpleCodec.AsymetricKeySizeInBits - Cannot set parameter whilst enc/decrypting.";
inline constexpr char kCipherWhileWorking[] =
    "TSimpleCodec.Init - Cannot set Cipher whilst enc/decrypting.";
inline constexpr char kLoadKeyNoCipher[] = "TSimpleCodec.LoadRawKey - Algorithms not set.";
inline constexpr char kAdvancedOptionsRefused[] =
    "Advanced options are still in development and not yet available\r\n"
    "They should be available in the next release\r\n"
    "Please watch the shout-box on the Tarvish home website for\r\n"
    "breaking news.";
}  // namespace codec_texts

class TCodec;

// The codec object's interface: the part of it that this system drives.
class ICodec {
 public:
  virtual ~ICodec() = default;
  virtual void UseStreamCipher(std::shared_ptr<IStreamCipher> Value) = 0;
  virtual void UseBlockCipher(std::shared_ptr<IBlockCipher> Value) = 0;
  virtual void UseChaining(std::shared_ptr<IBlockChainingModel> Value) = 0;
  virtual TCodecState GetMode() = 0;
  virtual std::shared_ptr<IStreamCipher> GetStreamCipher() = 0;
  virtual std::shared_ptr<IBlockCipher> GetBlockCipher() = 0;
  virtual std::shared_ptr<IBlockChainingModel> GetChaining() = 0;
  virtual TOnHashProgress GetOnProgress() = 0;
  virtual void SetOnProgress(TOnHashProgress Value) = 0;
  virtual uint32_t GetAsymetricKeySizeInBits() = 0;
  virtual void SetAsymetricKeySizeInBits(uint32_t Value) = 0;
  virtual TSymetricKey* GetKey() = 0;
  virtual std::string GetCipherCaption() = 0;
  virtual void WriteKey(TStream* Store) = 0;
  virtual void LoadRawKey(TStream& Store) = 0;
  virtual void Reset() = 0;
  virtual void Wipe(bool IncludingKey) = 0;
  virtual bool IsAsymetric() = 0;
  virtual void Begin_DecryptMemory(TStream* PlainText) = 0;
  virtual void DecryptMemory(const void* CipherText, int64_t Count) = 0;
  virtual void End_DecryptMemory() = 0;
  virtual void DecryptStream(TStream& Plaintext, TStream& CipherText) = 0;
  virtual bool GetAborted() = 0;
  virtual void SetAborted(bool Value) = 0;
  virtual TSymetricEncryptionOptionSet GetAdvancedOptions2() = 0;
  virtual void SetAdvancedOptions2(TSymetricEncryptionOptionSet Value) = 0;
  virtual TSetMemStreamProc GetOnSetIV() = 0;
  virtual void SetOnSetIV(TSetMemStreamProc Value) = 0;
};

class TSimpleCodec : public ICodec, public ICipherChoiceEx {
 public:
  TSimpleCodec();
  ~TSimpleCodec() override;
  TSimpleCodec(const TSimpleCodec&) = delete;
  TSimpleCodec& operator=(const TSimpleCodec&) = delete;

  void UseStreamCipher(std::shared_ptr<IStreamCipher> Value) override;
  void UseBlockCipher(std::shared_ptr<IBlockCipher> Value) override;
  void UseChaining(std::shared_ptr<IBlockChainingModel> Value) override;
  TCodecState GetMode() override { return FMode; }
  std::shared_ptr<IStreamCipher> GetStreamCipher() override { return FStreamCipher; }
  std::shared_ptr<IBlockCipher> GetBlockCipher() override { return FBlockCipher; }
  std::shared_ptr<IBlockChainingModel> GetChaining() override { return FChaining; }
  TOnHashProgress GetOnProgress() override { return FOnProgress; }
  void SetOnProgress(TOnHashProgress Value) override { FOnProgress = std::move(Value); }
  uint32_t GetAsymetricKeySizeInBits() override { return FAsymetricKeySizeInBits; }
  void SetAsymetricKeySizeInBits(uint32_t Value) override;
  TSymetricKey* GetKey() override { return FKey.get(); }
  std::string GetCipherCaption() override;
  void WriteKey(TStream* Store) override;
  void LoadRawKey(TStream& Store) override;
  void Reset() override;
  void Wipe(bool IncludingKey) override;
  bool IsAsymetric() override { return false; }
  void Begin_DecryptMemory(TStream* PlainText) override;
  void DecryptMemory(const void* CipherText, int64_t Count) override;
  void End_DecryptMemory() override;
  void DecryptStream(TStream& Plaintext, TStream& CipherText) override;
  bool GetAborted() override { return FAborted; }
  void SetAborted(bool Value) override { FAborted = Value; }
  TSymetricEncryptionOptionSet GetAdvancedOptions2() override { return FAdvancedOptions; }
  void SetAdvancedOptions2(TSymetricEncryptionOptionSet Value) override;
  TSetMemStreamProc GetOnSetIV() override { return FOnSetIV; }
  void SetOnSetIV(TSetMemStreamProc Value) override { FOnSetIV = std::move(Value); }

  // ICipherChoice, ICipherChoiceEx: what a stream cipher that specialises gets.
  std::shared_ptr<IBlockCipher> ChosenBlockCipher() override { return FBlockCipher; }
  std::shared_ptr<IBlockChainingModel> ChosenChaining() override { return FChaining; }
  TSymetricEncryptionOptionSet ChosenOptions() override { return FAdvancedOptions; }
  bool ChosenIVHook(TSetMemStreamProc& Value) override;

  // The sender passed to OnProgress: this object for none.
  void SetSender(void* Sender) { FSender = Sender != nullptr ? Sender : this; }
  void SetOwningCodec(TCodec* Owner) { FOwner = Owner; }
  // The stream cipher bound to the chosen algorithms, none until needed.
  const std::shared_ptr<IStreamCipher>& SpecialisedStreamCipher() const { return FSpecialised; }

 private:
  void Specialise();
  bool AlgorithmsSet();
  void ReturnToIdle();
  void ReportProgress();
  // One piece of ciphertext, the whole of Piece, to the decryptor.
  void DecryptPiece(TMemoryStream& Piece);
  void DropWork();

  TCodecState FMode = csNoKey;
  std::shared_ptr<IStreamCipher> FStreamCipher;
  std::shared_ptr<IStreamCipher> FSpecialised;
  std::shared_ptr<IBlockCipher> FBlockCipher;
  std::shared_ptr<IBlockChainingModel> FChaining;
  TOnHashProgress FOnProgress;
  void* FSender;
  std::unique_ptr<TSymetricKey> FKey;
  std::shared_ptr<IStreamEncryptor> FEncryptor;
  std::shared_ptr<IStreamDecryptor> FDecryptor;  // of the running or last work
  int64_t FProcessed = 0;
  bool FAborted = false;
  TStream* FOutput = nullptr;  // not owned
  std::unique_ptr<TMemoryStream> FWorkBuffer;
  std::unique_ptr<TDesalinationWriteStream> FSaltStripper;
  bool FSalting = false;
  uint32_t FAsymetricKeySizeInBits = 1024;
  TCodec* FOwner = nullptr;  // not owned
  TSymetricEncryptionOptionSet FAdvancedOptions;
  TSetMemStreamProc FOnSetIV;
};

class TCodec : public TVesk_BaseNonVisualComponent {
 public:
  TCodec();
  ~TCodec() override;

  // Captions of the resolved algorithms (resolving first).
  std::string Cipher();
  std::string ChainMode();

  uint32_t AsymetricKeySizeInBits() { return FCodecObj->GetAsymetricKeySizeInBits(); }
  void SetAsymetricKeySizeInBits(uint32_t Value) { FCodecObj->SetAsymetricKeySizeInBits(Value); }
  TSymetricEncryptionOptionSet AdvancedOptions2() { return FCodecObj->GetAdvancedOptions2(); }
  void SetAdvancedOptions2(TSymetricEncryptionOptionSet Value);
  TCryptographicLibrary* CryptoLibrary() const { return FCryptoLibrary; }
  void SetCryptoLibrary(TCryptographicLibrary* Value);
  TOnHashProgress OnProgress() { return FCodecObj->GetOnProgress(); }
  void SetOnProgress(TOnHashProgress Value) { FCodecObj->SetOnProgress(std::move(Value)); }
  TSetMemStreamProc OnSetIV() { return FCodecObj->GetOnSetIV(); }
  void SetOnSetIV(TSetMemStreamProc Value) { FCodecObj->SetOnSetIV(std::move(Value)); }

  const std::string& StreamCipherId() const { return FStreamCipherId; }
  void SetStreamCipherId(const std::string& Value);
  const std::string& BlockCipherId() const { return FBlockCipherId; }
  void SetBlockCipherId(const std::string& Value);
  const std::string& ChainId() const { return FChainId; }
  void SetChainId(const std::string& Value);

  void LoadRawKey(TStream& Store);
  void Reset();
  void DecryptStream(TStream& Plaintext, TStream& CipherText);

  ICodec& Codec() { return *FCodecObj; }
  bool Resolved() const { return FResolved; }
  int64_t CountBytesProcessed() const { return FCountBytes; }
  int64_t WorkLoad() const { return FWorkLoad; }
  uint64_t DurationMs() const { return FDurationMs; }

 protected:
  void Notification(TVesk_BaseNonVisualComponent* Component) override;

 private:
  friend class TSimpleCodec;
  void SetResolved(bool Value);
  void WipePassword();

  std::string FPassword;  // always empty here; wiped after each key load
  std::unique_ptr<TSimpleCodec> FCodecObj;
  TCryptographicLibrary* FCryptoLibrary = nullptr;  // not owned; tells us when it is freed
  std::string FStreamCipherId;
  std::string FBlockCipherId;
  std::string FChainId;
  bool FResolved = false;
  int64_t FCountBytes = 0;
  int64_t FWorkLoad = 0;
  uint64_t FStartTicks = 0;
  uint64_t FDurationMs = 0;
  int32_t FKeyPairCount = 0;
};
