/*
 * Turns ciphertext into plaintext piece by piece under a state, FMode, that decides which calls
 * are allowed. A key load leads from csNoKey to csIdle, Begin_DecryptMemory on to csDecrypting,
 * and End_DecryptMemory or Reset back to csIdle with the key kept. TCodec sits on top: it resolves
 * ids to algorithms when they are needed and passes the work to its TSimpleCodec, which writes
 * byte counts back into it. Replacing an algorithm wipes a loaded key, so the order is algorithms,
 * key, data.
 */
#include "codec.h"

#include <string.h>

#include <algorithm>
#include <cstring>

#include "clock.h"

namespace {

// Typed int64_t because std::min needs both arguments of one type, and the remaining count is an
// int64_t.
constexpr int64_t kPieceSize = 1024;

// Wipes in its destructor, so the buffer is also cleared when a decryptor or a progress callback
// throws. The stream is not owned and must outlive this object.
struct WipeStreamOnExit {
  TMemoryStream* stream;
  ~WipeStreamOnExit() { WipeStream(stream); }
};

}  // namespace

TSimpleCodec::TSimpleCodec()
    : FSender(this),
      FWorkBuffer(std::make_unique<TMemoryStream>()),
      FSaltStripper(std::make_unique<TDesalinationWriteStream>()) {
  FSaltStripper->SetDropLeft(8);
}

TSimpleCodec::~TSimpleCodec() {
  Wipe(true);
}

void TSimpleCodec::UseStreamCipher(std::shared_ptr<IStreamCipher> Value) {
  if (Value == FStreamCipher) return;
  if (FMode == csEncrypting || FMode == csDecrypting)
    throw Exception(codec_texts::kCipherWhileWorking);
  // The loaded key was read by the old cipher, so it goes with it. Setting the same cipher again
  // returned above and keeps the key.
  if (FMode == csIdle) Wipe(true);
  FSpecialised.reset();  // a binding to the old choice must not outlive it
  FStreamCipher = std::move(Value);
}

void TSimpleCodec::UseBlockCipher(std::shared_ptr<IBlockCipher> Value) {
  if (Value == FBlockCipher) return;
  if (FMode == csEncrypting || FMode == csDecrypting)
    throw Exception(codec_texts::kCipherWhileWorking);
  if (FMode == csIdle) Wipe(true);
  FSpecialised.reset();
  FBlockCipher = std::move(Value);
}

void TSimpleCodec::UseChaining(std::shared_ptr<IBlockChainingModel> Value) {
  if (Value == FChaining) return;
  if (FMode == csEncrypting || FMode == csDecrypting)
    throw Exception(codec_texts::kCipherWhileWorking);
  if (FMode == csIdle) Wipe(true);
  FSpecialised.reset();
  FChaining = std::move(Value);
}

void TSimpleCodec::SetAsymetricKeySizeInBits(uint32_t Value) {
  if (Value == FAsymetricKeySizeInBits) return;
  if (FMode == csEncrypting || FMode == csDecrypting)
    throw Exception(codec_texts::kKeySizeWhileWorking);
  FAsymetricKeySizeInBits = Value;
  if (FMode == csIdle) Wipe(true);
}

void TSimpleCodec::SetAdvancedOptions2(TSymetricEncryptionOptionSet Value) {
  if (Value == FAdvancedOptions) return;
  // Relies on the order of TCodecState: the two working states are the values above csIdle.
  if (FMode > csIdle) throw Exception(codec_texts::kCipherWhileWorking);
  if (!Value.Empty()) throw Exception(codec_texts::kAdvancedOptionsRefused);
  FAdvancedOptions = Value;
  FSpecialised.reset();
}

bool TSimpleCodec::ChosenIVHook(TSetMemStreamProc& Value) {
  Value = FOnSetIV;
  return static_cast<bool>(FOnSetIV);
}

void TSimpleCodec::Specialise() {
  // The binding is made once and kept until an algorithm changes or a run ends. A cipher that
  // returns none from Specialise is used as it is.
  if (FSpecialised || !FStreamCipher) return;
  FSpecialised = FStreamCipher->Specialise(this);
  if (!FSpecialised) FSpecialised = FStreamCipher;
}

std::string TSimpleCodec::GetCipherCaption() {
  if (!FStreamCipher) return "";
  std::shared_ptr<IStreamCipher> cipher = FSpecialised;
  // A binding made just for the caption is not stored, so asking for a caption leaves the codec's
  // state alone.
  if (!cipher) cipher = FStreamCipher->Specialise(this);
  if (!cipher) cipher = FStreamCipher;
  return TCryptographicLibrary::CipherCaption(cipher.get(), FBlockCipher.get());
}

void TSimpleCodec::WriteKey(TStream* Store) {
  if (FKey && Store != nullptr) FKey->WriteTo(*Store);
}

void TSimpleCodec::DropWork() {
  // Decryptors and encryptors hold the key by reference: they go first.
  FEncryptor.reset();
  FDecryptor.reset();
}

void TSimpleCodec::LoadRawKey(TStream& Store) {
  if (FMode == csEncrypting || FMode == csDecrypting) Reset();
  // The state falls to csNoKey before anything can throw, so a missing cipher or a failed read
  // leaves the codec without a key and never with the old one.
  FMode = csNoKey;
  FProcessed = 0;
  DropWork();
  if (FKey) {
    FKey->Wipe();
    FKey.reset();
  }
  FAborted = false;
  if (!FStreamCipher) throw Exception(codec_texts::kLoadKeyNoCipher);
  Specialise();
  FKey = FSpecialised->ReadKey(&Store);
  FMode = csIdle;
  FSalting = false;
}

// Ends a run but keeps FKey, so another can begin without a new key load. FProcessed and FAborted
// stay as they are; Reset clears them, while an aborted End_DecryptMemory leaves them for the
// caller to read.
void TSimpleCodec::ReturnToIdle() {
  if (FEncryptor) FEncryptor->Restart();
  if (FDecryptor) FDecryptor->Restart();
  FMode = csIdle;
  WipeStream(FWorkBuffer.get());
  FSalting = false;
  FSpecialised.reset();
}

void TSimpleCodec::Reset() {
  if (FMode == csNoKey) throw Exception(codec_texts::kResetNotInitialized);
  ReturnToIdle();
  FProcessed = 0;
  FAborted = false;
}

void TSimpleCodec::Wipe(bool IncludingKey) {
  DropWork();
  // The key survives only if the caller asks for it and the state says it is loaded; in every
  // other case the codec ends in csNoKey.
  if (FKey && !IncludingKey && FMode != csNoKey) {
    FMode = csIdle;
  } else {
    FMode = csNoKey;
    if (FKey) {
      FKey->Wipe();
      FKey.reset();
    }
  }
  FSpecialised.reset();
  FProcessed = 0;
  FAborted = false;
  WipeStream(FWorkBuffer.get());
  // The stripper still points at the caller's output stream, which may be freed after this, so the
  // pointer is taken out.
  if (FOutput == FSaltStripper.get()) {
    FSaltStripper->SetDest(nullptr);
    FSaltStripper->SetDropLeft(8);
  }
  FOutput = nullptr;
  FSalting = false;
}

bool TSimpleCodec::AlgorithmsSet() {
  if (!FStreamCipher || FStreamCipher->Features().Contains(afNotImplementedYet)) return false;
  // Only a block adapter needs the other two choices; any other stream cipher works without a
  // block cipher or chaining mode.
  if (!FStreamCipher->Features().Contains(afBlockAdapter)) return true;
  return FBlockCipher && !FBlockCipher->Features().Contains(afNotImplementedYet) && FChaining &&
         !FChaining->Features().Contains(afNotImplementedYet);
}

void TSimpleCodec::Begin_DecryptMemory(TStream* PlainText) {
  if (FMode != csIdle) throw Exception(codec_texts::kBeginDecryptWrongMode);
  if (!AlgorithmsSet()) throw Exception(codec_texts::kBeginDecryptNoAlgorithms);
  Specialise();
  DropWork();
  const TAlgorithmicFeatureSet f = FSpecialised->Features();
  const bool strip =
      !f.Contains(afCompressor) && !f.Contains(afConverter) && !f.Contains(afDoesNotNeedSalt);
  FOutput = PlainText;
  if (strip) {
    FSaltStripper->SetDest(PlainText);
    FOutput = FSaltStripper.get();
    FSaltStripper->SetDropLeft(8);
  }
  // FMode changes only after this succeeds, so a failed start leaves the codec in csIdle with its
  // key.
  FDecryptor = FSpecialised->Start_Decrypt(FKey.get(), FOutput);
  // A stream cipher that starts no decryptor cannot decrypt: treat it as unset.
  if (!FDecryptor) throw Exception(codec_texts::kBeginDecryptNoAlgorithms);
  FMode = csDecrypting;
  FProcessed = 0;
  FAborted = false;
}

// Cuts the input into pieces and works on a copy, as the caller's memory is const. With Count 2500
// the pieces are 1024, 1024 and 452 bytes; progress is reported at 1024 and 2048, and the total
// follows from End_DecryptMemory. After an abort, further calls do nothing.
void TSimpleCodec::DecryptMemory(const void* CipherText, int64_t Count) {
  if (FAborted) return;
  if (FMode != csDecrypting) throw Exception(codec_texts::kDecryptWrongMode);
  WipeStreamOnExit wipe{FWorkBuffer.get()};
  const auto* p = static_cast<const char*>(CipherText);
  int64_t remaining = Count;
  while (remaining > 0 && !FAborted) {
    const int64_t piece = std::min(remaining, kPieceSize);
    // Shrinking alone could leave bytes of the longer piece behind the new end, out of reach of
    // the wipe on exit.
    if (FWorkBuffer->GetSize() > piece) WipeStream(FWorkBuffer.get());
    FWorkBuffer->SetSize(piece);
    std::memcpy(FWorkBuffer->Memory(), p, static_cast<size_t>(piece));
    FWorkBuffer->SetPosition(0);
    DecryptPiece(*FWorkBuffer);
    p += piece;
    remaining -= piece;
    if (remaining > 0) ReportProgress();
  }
}

void TSimpleCodec::End_DecryptMemory() {
  switch (FMode) {
    case csNoKey:
    case csEncrypting:
      throw Exception(codec_texts::kEndDecryptWrongMode);
    case csIdle:
      return;
    case csDecrypting:
      if (FAborted) {
        ReturnToIdle();  // the held-back data are not written
        return;
      }
      FDecryptor->FinishDecrypt();
      // Too late to stop anything: the output is finished, and the Reset below clears an FAborted
      // set by this report.
      ReportProgress();
      Reset();
      return;
  }
}

void TSimpleCodec::DecryptStream(TStream& Plaintext, TStream& CipherText) {
  auto chunk_stream = std::make_unique<TMemoryStream>();
  // Declared after chunk_stream and so destroyed before it, while the stream still exists.
  WipeStreamOnExit wipe{chunk_stream.get()};
  CipherText.SetPosition(0);
  // A stream of 300 bytes gets a chunk of 300: the first read fills it, the second returns 0 and
  // ends the loop. With 2500 bytes the reads give 1024, 1024 and 452, and the short one ends it.
  const int64_t chunk = std::clamp<int64_t>(CipherText.GetSize(), 1, kPieceSize);
  chunk_stream->SetSize(chunk);
  Begin_DecryptMemory(&Plaintext);
  size_t got = 0;
  do {
    if (chunk_stream->GetSize() > chunk) WipeStream(chunk_stream.get());
    chunk_stream->SetSize(chunk);
    got = CipherText.Read(chunk_stream->Memory(), static_cast<size_t>(chunk));
    if (got == 0) break;
    // What DecryptMemory does with one piece, without copying it once more.
    if (!FAborted) {
      // Checked for each piece because the progress callback may have called Reset or Wipe in
      // between.
      if (FMode != csDecrypting) throw Exception(codec_texts::kDecryptWrongMode);
      chunk_stream->SetSize(static_cast<int64_t>(got));
      chunk_stream->SetPosition(0);
      DecryptPiece(*chunk_stream);
    }
    ReportProgress();
  } while (static_cast<int64_t>(got) == chunk && !FAborted);
  End_DecryptMemory();
}

void TSimpleCodec::DecryptPiece(TMemoryStream& Piece) {
  FDecryptor->DecryptChunk(Piece);
  FProcessed += Piece.GetSize();
}

void TSimpleCodec::ReportProgress() {
  if (FAborted) return;
  // Stored before the callback runs, so a callback that asks TCodec for CountBytesProcessed sees
  // the current total.
  if (FOwner != nullptr) FOwner->FCountBytes = FProcessed;
  if (FOnProgress && !FOnProgress(FSender, FProcessed)) FAborted = true;
}

TCodec::TCodec() : FCodecObj(std::make_unique<TSimpleCodec>()) {
  // Progress callbacks then receive this TCodec as Sender, not the inner object.
  FCodecObj->SetSender(this);
  FCodecObj->SetOwningCodec(this);
  FStartTicks = GetTicks();
}

TCodec::~TCodec() {
  // Wiping first puts the codec in csNoKey, so dropping the algorithms in SetCryptoLibrary cannot
  // throw out of the destructor.
  FCodecObj->Wipe(true);
  SetCryptoLibrary(nullptr);
  FCodecObj.reset();
  WipePassword();
}

void TCodec::WipePassword() {
  // explicit_bzero is not optimised away as a plain memset before clear could be.
  if (!FPassword.empty()) explicit_bzero(FPassword.data(), FPassword.size());
  FPassword.clear();
}

// A change in either direction first drops the three algorithms, and a loaded key with them.
// Without a registry they stay unset, and LoadRawKey then throws kLoadKeyNoCipher.
void TCodec::SetResolved(bool Value) {
  if (Value == FResolved) return;
  FResolved = Value;
  FCodecObj->UseStreamCipher(nullptr);
  FCodecObj->UseBlockCipher(nullptr);
  FCodecObj->UseChaining(nullptr);
  if (FResolved && FCryptoLibrary != nullptr) {
    FCodecObj->UseStreamCipher(FCryptoLibrary->StreamCipherByProgId(FStreamCipherId));
    FCodecObj->UseBlockCipher(FCryptoLibrary->BlockCipherByProgId(FBlockCipherId));
    FCodecObj->UseChaining(FCryptoLibrary->ChainingByProgId(FChainId));
  }
  // A password key would be made here; the system loads raw keys only.
}

std::string TCodec::Cipher() {
  SetResolved(true);
  return FCodecObj->GetCipherCaption();
}

std::string TCodec::ChainMode() {
  SetResolved(true);
  auto chaining = FCodecObj->GetChaining();
  return chaining ? TCryptographicLibrary::ChainingCaption(chaining.get()) : "";
}

void TCodec::SetAdvancedOptions2(TSymetricEncryptionOptionSet Value) {
  if (Value == FCodecObj->GetAdvancedOptions2()) return;
  SetResolved(false);
  FCodecObj->SetAdvancedOptions2(Value);
}

void TCodec::SetCryptoLibrary(TCryptographicLibrary* Value) {
  if (Value == FCryptoLibrary) return;
  // Dropping the algorithms fails while work runs; the old registry must stay
  // watched then, or its freeing would leave this pointer dangling.
  SetResolved(false);
  if (FCryptoLibrary != nullptr) FCryptoLibrary->RemoveFreeNotification(this);
  FCryptoLibrary = Value;
  if (FCryptoLibrary != nullptr) FCryptoLibrary->FreeNotification(this);
}

void TCodec::Notification(TVesk_BaseNonVisualComponent* Component) {
  if (Component != FCryptoLibrary || Component == nullptr) return;
  // Called while the registry is being freed, so nothing may be thrown; work
  // still running cannot go on without it anyway.
  const TCodecState mode = FCodecObj->GetMode();
  // Wipe moves the state to csNoKey, so the setters called through SetResolved below do not throw.
  if (mode == csEncrypting || mode == csDecrypting) FCodecObj->Wipe(true);
  FCryptoLibrary = nullptr;
  SetResolved(false);
}

// A new id drops the key along with the resolved algorithms, so LoadRawKey must come before the
// next DecryptStream. The same id changes nothing.
void TCodec::SetStreamCipherId(const std::string& Value) {
  if (Value == FStreamCipherId) return;
  SetResolved(false);
  FStreamCipherId = Value;
}

void TCodec::SetBlockCipherId(const std::string& Value) {
  if (Value == FBlockCipherId) return;
  SetResolved(false);
  FBlockCipherId = Value;
}

void TCodec::SetChainId(const std::string& Value) {
  if (Value == FChainId) return;
  SetResolved(false);
  FChainId = Value;
}

void TCodec::LoadRawKey(TStream& Store) {
  SetResolved(true);
  FCodecObj->LoadRawKey(Store);
  WipePassword();
}

void TCodec::Reset() {
  FKeyPairCount = 0;
  // The inner Reset throws when no key is loaded; the check makes this call valid at that point
  // too.
  if (FCodecObj->GetMode() != csNoKey) FCodecObj->Reset();
  FCountBytes = 0;
  FWorkLoad = 0;
}

// Resolving is a no-op after LoadRawKey, which is why the key is still there. FCountBytes keeps
// its total after the run, since the inner Reset clears only its own counter. If the work throws,
// FDurationMs keeps its earlier value.
void TCodec::DecryptStream(TStream& Plaintext, TStream& CipherText) {
  SetResolved(true);
  FCountBytes = 0;
  FStartTicks = GetTicks();
  FWorkLoad = CipherText.GetSize();
  FCodecObj->DecryptStream(Plaintext, CipherText);
  FDurationMs = TicksSince(FStartTicks);
}
