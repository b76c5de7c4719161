#include "crypt_container.h"

#include <algorithm>
#include <cstring>

TStreamToBlock_Adapter::TStreamToBlock_Adapter(std::shared_ptr<IBlockCipher> Cipher,
                                               std::shared_ptr<IBlockChainingModel> Chaining,
                                               TSetMemStreamProc IVHook)
    : FCipher(std::move(Cipher)), FChaining(std::move(Chaining)), FIVHook(std::move(IVHook)) {}

std::string TStreamToBlock_Adapter::DisplayName() {
  return FCipher ? FCipher->DisplayName() : "Block mode";
}

std::unique_ptr<TSymetricKey> TStreamToBlock_Adapter::GenerateKey(TStream& Seed) {
  return FCipher ? FCipher->GenerateKey(Seed) : nullptr;
}

std::unique_ptr<TSymetricKey> TStreamToBlock_Adapter::ReadKey(TStream* Store) {
  return FCipher && Store != nullptr ? FCipher->ReadKey(*Store) : nullptr;
}

int32_t TStreamToBlock_Adapter::SeedByteSize() {
  return FCipher ? FCipher->SeedByteSize() : -1;
}

std::shared_ptr<IStreamCipher> TStreamToBlock_Adapter::Specialise(ICipherChoice* Params) {
  if (FCipher && FChaining) return nullptr;
  std::shared_ptr<IBlockCipher> cipher;
  std::shared_ptr<IBlockChainingModel> chaining;
  if (Params != nullptr) {
    cipher = Params->ChosenBlockCipher();
    chaining = Params->ChosenChaining();
  }
  if (!cipher && !chaining) return nullptr;
  TSetMemStreamProc hook;
  auto* ex = dynamic_cast<ICipherChoiceEx*>(Params);
  if (ex == nullptr || !ex->ChosenIVHook(hook)) hook = nullptr;
  return std::make_shared<TStreamToBlock_Adapter>(cipher, chaining, hook);
}

std::shared_ptr<IStreamDecryptor> TStreamToBlock_Adapter::Start_Decrypt(TSymetricKey* Key,
                                                                        TStream* PlainText) {
  // The codec checks the algorithms before it starts a decryptor; these guard
  // direct callers.
  if (!FCipher || !FChaining || Key == nullptr || PlainText == nullptr)
    throw Exception("TStreamToBlock_Adapter.Start_Decrypt - Algorithms not set.");
  // Modes without a nonce (ECB and the like) are not part of this system.
  if (FChaining->ModeFeatures().Contains(mfNoNonce))
    throw Exception("TStreamToBlock_Adapter.Start_Decrypt - Chaining mode not supported.");
  return std::make_shared<TNoncibleDecryptor>(Key, PlainText, FCipher, FChaining);
}

TEncryptorDecryptor::TEncryptorDecryptor(TStream* Output, std::shared_ptr<IBlockCipher> Cipher,
                                         std::shared_ptr<IBlockChainingModel> Chaining,
                                         TSymetricKey& Key)
    : FChaining(std::move(Chaining)),
      FWork(std::make_unique<TMemoryStream>()),
      FBuffer(std::make_unique<TMemoryStream>()),
      FBlockSize(Cipher->BlockBits() / 8),
      FCipher(std::move(Cipher)),
      FIV(std::make_unique<TMemoryStream>()),
      FOutput(Output) {
  if (FBlockSize <= 0) throw Exception("TStreamToBlock_Adapter - Invalid block size.");
  FCodec = FCipher->NewBlockCodec(Key);
  FBuffer->SetSize(FBlockSize);
  FWork->SetSize(FBlockSize);
  TakeModeFeatures(FChaining->ModeFeatures());
}

TEncryptorDecryptor::~TEncryptorDecryptor() {
  WipeStream(FWork.get());
  WipeStream(FBuffer.get());
  if (FCodec) FCodec->Wipe();
  if (FLink) FLink->Wipe();
  WipeStream(FIV.get());
}

void TEncryptorDecryptor::TakeModeFeatures(TModeFeatureSet Features) {
  FAutoXor = Features.Contains(mfKeyStream) && Features.Contains(mfAutoXor);
  FByteWise = Features.Contains(mfByteWise) && Features.Contains(mfKeyStream) &&
              !Features.Contains(mfNoNonce);
}

TNoncibleDecryptor::TNoncibleDecryptor(TSymetricKey* Key, TStream* PlainText,
                                       std::shared_ptr<IBlockCipher> Cipher,
                                       std::shared_ptr<IBlockChainingModel> Chaining)
    : TEncryptorDecryptor(PlainText, std::move(Cipher), std::move(Chaining), *Key),
      FKey(Key),
      FPlainText(PlainText),
      FHeld(std::make_unique<TMemoryStream>()) {
  FHeld->SetSize(FBlockSize);
  FNonceLeft = std::min(FBlockSize, 8);
  FSaltLeft = 8 - FNonceLeft;
  if (FSaltLeft > 0) {
    FSaltDropper = std::make_unique<TDesalinationWriteStream>();
    FSaltDropper->SetDest(FPlainText);
    FSaltDropper->SetDropLeft(FSaltLeft);
    FOutput = FSaltDropper.get();
  }
}

TNoncibleDecryptor::~TNoncibleDecryptor() {
  WipeStream(FHeld.get());
  FBodyCount = 0;
}

void TNoncibleDecryptor::ProcessBlock(TMemoryStream& S, int32_t N) {
  if (FByteWise) {
    auto* in = reinterpret_cast<const uint8_t*>(S.Memory());
    auto* out = reinterpret_cast<uint8_t*>(FWork->Memory());
    for (int32_t i = 0; i < N; ++i) FLink->DecryptByte(out[i], in[i]);
  } else {
    S.SetPosition(0);
    FWork->SetPosition(0);
    FLink->DecryptBlock(*FWork, S);
  }
  if (FAutoXor) XorStreams(FWork.get(), &S);
  FOutput->WriteBuffer(FWork->Memory(), static_cast<size_t>(N));
}

void TNoncibleDecryptor::DecryptChunk(TMemoryStream& CipherText) {
  CipherText.SetPosition(0);
  int64_t n = CipherText.GetSize();
  while (n > 0 || FBufLen == FBlockSize) {
    if (FNonceLeft > 0) {
      const int32_t k = static_cast<int32_t>(std::min<int64_t>(n, FNonceLeft));
      const int32_t got = ReadIntoStream(CipherText, *FIV, static_cast<int32_t>(FIV->GetSize()), k);
      if (got <= 0) break;
      FNonceLeft -= got;
      n -= got;
      if (FNonceLeft == 0 && FIV->GetSize() < FBlockSize) FIV->SetSize(FBlockSize);
      continue;
    }
    const int32_t k = static_cast<int32_t>(std::min<int64_t>(n, FBlockSize - FBufLen));
    if (k > 0) {
      const int32_t got = ReadIntoStream(CipherText, *FBuffer, FBufLen, k);
      if (got <= 0) break;
      FBufLen += got;
      FBodyCount += got;
      n -= got;
    }
    if (FBufLen == FBlockSize) FBeforeFirstBlock = false;
    if (FBufLen == FBlockSize && !FHasHeld) {
      std::swap(FBuffer, FHeld);  // the full block becomes the held one
      FHasHeld = true;
      FBufLen = 0;
    }
    if (FBufLen == FBlockSize && FHasHeld) {
      if (!FLink) FLink = FChaining->NewDecryptLink(FKey, FIV.get(), FCodec);
      ProcessBlock(*FHeld, FBlockSize);
      FHasHeld = false;
    }
  }
}

void TNoncibleDecryptor::StealLastBlocks(int32_t m) {
  // D keeps the chaining value S from before the held block A: both final
  // blocks are decrypted against the same S.
  std::unique_ptr<TBlockChainLink> d = FLink->Duplicate();
  struct WipeOnExit {
    TBlockChainLink* link;
    ~WipeOnExit() { link->Wipe(); }
  } wipe_d{d.get()};
  FHeld->SetPosition(0);
  FWork->SetPosition(0);
  FLink->DecryptBlock(*FWork, *FHeld);  // P' = D(A) ^ S
  std::memcpy(FBuffer->Memory() + m, FWork->Memory() + m, static_cast<size_t>(FBlockSize - m));
  FHeld->SetPosition(0);
  FBuffer->SetPosition(0);
  d->DecryptBlock(*FHeld, *FBuffer);  // P(k) = D(T | P'[m..]) ^ S
  FOutput->WriteBuffer(FHeld->Memory(), static_cast<size_t>(FBlockSize));
  FOutput->WriteBuffer(FWork->Memory(), static_cast<size_t>(m));
}

void TNoncibleDecryptor::FinishDecrypt() {
  if (FBodyCount != 0) {
    IBlockChainingModel* end_mode = FChaining.get();
    std::shared_ptr<IBlockChainingModel> short_mode;
    if (FBeforeFirstBlock && !FChaining->ModeFeatures().Contains(mfKeyStream)) {
      // A body shorter than one block is in 8-bit CFB from the IV.
      short_mode = std::make_shared<TCFB_8Bit>();
      end_mode = short_mode.get();
      const TModeFeatureSet f = end_mode->ModeFeatures();
      FByteWise = f.Contains(mfByteWise) && f.Contains(mfKeyStream);
    }
    const TModeFeatureSet end_features = end_mode->ModeFeatures();
    FAutoXor = end_features.Contains(mfKeyStream) && end_features.Contains(mfAutoXor);
    if (!FLink) FLink = end_mode->NewDecryptLink(FKey, FIV.get(), FCodec);
    if (FBufLen == 0) {
      if (FHasHeld) ProcessBlock(*FHeld, FBlockSize);
    } else if (end_features.Contains(mfKeyStream)) {
      if (FHasHeld) ProcessBlock(*FHeld, FBlockSize);
      ProcessBlock(*FBuffer, FBufLen);
    } else {
      StealLastBlocks(FBufLen);
    }
  }
  Restart();
}

void TNoncibleDecryptor::Restart() {
  ZeroStream(FWork.get());
  ZeroStream(FBuffer.get());
  FCodec->Restart();
  FBufLen = 0;
  FCount = 0;
  ZeroStream(FHeld.get());
  FHasHeld = false;
  FBeforeFirstBlock = true;
  FBodyCount = 0;
  WipeStream(FIV.get());
  if (FLink) {
    FLink->Wipe();
    FLink.reset();
  }
  FNonceLeft = std::min(FBlockSize, 8);
  FSaltLeft = 8 - FNonceLeft;
  if (FSaltDropper) FSaltDropper->SetDropLeft(FSaltLeft);
  // A short body switched the end mode to byte-wise CFB; the next container
  // starts with the run's own mode again.
  TakeModeFeatures(FChaining->ModeFeatures());
}
