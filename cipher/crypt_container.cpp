/*
 * Decrypts a container that arrives in pieces of any size and writes the plain data to an output
 * stream. The adapter binds a block cipher to a chaining mode, and Start_Decrypt hands both to a
 * decryptor. DecryptChunk first gathers the nonce in FIV, then body bytes in FBuffer, and holds
 * the newest full block back in FHeld, since only FinishDecrypt knows whether a short tail
 * follows. DecryptRun takes long pieces faster and leaves the same state behind. FLink carries the
 * chaining value, so blocks must pass through it in order until Restart drops it.
 */
#include "crypt_container.h"

#include <string.h>

#include <algorithm>
#include <cstring>

namespace {

// Runs of whole blocks go straight into a memory stream's memory, else
// through a buffer of this size on the stack.
constexpr int64_t kRunBytes = 1024;
// Even at this limit kRunBytes holds 16 blocks, so the two lead blocks of DecryptRun fit its
// output buffer.
constexpr int64_t kMaxRunBlock = 64;

// Clears a stack buffer when its scope ends, by return or by exception. A plain memset on memory
// that is not read again may be dropped by the compiler; explicit_bzero is not.
struct WipeBytesOnExit {
  void* memory;
  size_t size;
  ~WipeBytesOnExit() { explicit_bzero(memory, size); }
};

}  // namespace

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
  // An adapter that already has both algorithms needs no binding, which the caller sees as a null
  // result.
  if (FCipher && FChaining) return nullptr;
  std::shared_ptr<IBlockCipher> cipher;
  std::shared_ptr<IBlockChainingModel> chaining;
  if (Params != nullptr) {
    cipher = Params->ChosenBlockCipher();
    chaining = Params->ChosenChaining();
  }
  // One of the two is enough to build an adapter here; Start_Decrypt refuses one that still lacks
  // the other.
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
  // The decryptor stores Key and PlainText as plain pointers, so both must outlive it.
  return std::make_shared<TNoncibleDecryptor>(Key, PlainText, FCipher, FChaining);
}

// Members are initialised in the order the class declares them. FBlockSize is declared before
// FCipher, so BlockBits is read before Cipher is moved from; swapping those declarations would
// call through an empty pointer.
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

// With FAutoXor the link's result still has to be combined with the ciphertext, which ProcessBlock
// does. With FByteWise the link is driven one byte at a time, so a part of a block can be
// processed as it is.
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
  // A 16-byte block gives a nonce of 8 and no salt. A 4-byte block would give a nonce of 4 and a
  // salt of 4, and the output would then pass through FSaltDropper.
  FNonceLeft = std::min(FBlockSize, 8);
  FSaltLeft = 8 - FNonceLeft;
  if (FSaltLeft > 0) {
    FSaltDropper = std::make_unique<TDesalinationWriteStream>();
    FSaltDropper->SetDest(FPlainText);
    FSaltDropper->SetDropLeft(FSaltLeft);
    FOutput = FSaltDropper.get();
  }
  // This comes after FOutput may have been redirected, so that runs cannot bypass the salt
  // dropper. For another kind of stream the cast gives null and DecryptRun uses its stack buffer.
  FOutputMemory = dynamic_cast<TMemoryStream*>(FOutput);
}

TNoncibleDecryptor::~TNoncibleDecryptor() {
  WipeStream(FHeld.get());
  FBodyCount = 0;
}

// Decrypts S into FWork and writes the first N bytes. Outside byte-wise mode a whole block is
// decrypted whatever N is, so N only limits the output. FLink must exist already.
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
  // The second condition allows one more pass when the input is used up but FBuffer is full: the
  // held block has just been written, and FBuffer must still take its place.
  while (n > 0 || FBufLen == FBlockSize) {
    if (FNonceLeft > 0) {
      const int32_t k = static_cast<int32_t>(std::min<int64_t>(n, FNonceLeft));
      // New nonce bytes go in at FIV's current size, so a nonce split into pieces of 3 and 5 bytes
      // is joined correctly.
      const int32_t got = ReadIntoStream(CipherText, *FIV, static_cast<int32_t>(FIV->GetSize()), k);
      // A read that yields nothing must end the loop, since n would never shrink.
      if (got <= 0) break;
      FNonceLeft -= got;
      n -= got;
      if (FNonceLeft == 0 && FIV->GetSize() < FBlockSize) FIV->SetSize(FBlockSize);
      continue;
    }
    if (const int64_t used = DecryptRun(CipherText, n); used > 0) {
      n -= used;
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
    // Set as soon as one block is complete, even if it is only held: a body of exactly 16 bytes
    // does not count as short in FinishDecrypt.
    if (FBufLen == FBlockSize) FBeforeFirstBlock = false;
    if (FBufLen == FBlockSize && !FHasHeld) {
      std::swap(FBuffer, FHeld);  // the full block becomes the held one
      FHasHeld = true;
      FBufLen = 0;
    }
    // A second full block proves that the held one is not the last. With 16-byte blocks and a
    // 40-byte body, block 1 is written, block 2 ends up held and 8 bytes wait in FBuffer.
    if (FBufLen == FBlockSize && FHasHeld) {
      if (!FLink) FLink = FChaining->NewDecryptLink(FKey, FIV.get(), FCodec);
      ProcessBlock(*FHeld, FBlockSize);
      FHasHeld = false;
    }
  }
}

int64_t TNoncibleDecryptor::DecryptRun(TMemoryStream& CipherText, int64_t n) {
  const int64_t size = FBlockSize;
  if (FByteWise || FAutoXor || size > kMaxRunBlock) return 0;
  // The new full blocks: FBuffer once completed from this piece, then the
  // piece's own; all of them but the last, after the held one, are ready.
  const int64_t fill = FBufLen > 0 ? size - FBufLen : 0;
  // Up to the copy into lead nothing has been changed, so returning 0 leaves the block-by-block
  // path to carry on from the same state.
  if (n < fill) return 0;
  const int64_t whole = (n - fill) / size;
  const int64_t fresh = (FBufLen > 0 ? 1 : 0) + whole;
  // With a held block, 4 bytes in FBuffer and n = 50, fill is 12, whole 2, fresh 3 and ready 3; 44
  // bytes are used and 6 are left for the caller.
  const int64_t ready = (FHasHeld ? 1 : 0) + fresh - 1;
  if (fresh < 1 || ready < 1) return 0;

  const auto* piece =
      reinterpret_cast<const uint8_t*>(CipherText.Memory()) + CipherText.GetPosition();
  // The held block and a completed FBuffer go first, side by side so that
  // they pass the link as one run.
  uint8_t lead[2 * kMaxRunBlock];
  const WipeBytesOnExit wipe_lead{lead, sizeof lead};
  int64_t leads = 0;
  if (FHasHeld) std::memcpy(lead + size * leads++, FHeld->Memory(), static_cast<size_t>(size));
  if (FBufLen > 0) {
    std::memcpy(FBuffer->Memory() + FBufLen, piece, static_cast<size_t>(fill));
    std::memcpy(lead + size * leads++, FBuffer->Memory(), static_cast<size_t>(size));
  }
  if (!FLink) FLink = FChaining->NewDecryptLink(FKey, FIV.get(), FCodec);
  // If the piece only completes FBuffer, whole is 0 and ready is 1: the held block is decrypted,
  // and the completed one stays in lead to become the new held block.
  const int64_t lead_ready = std::min(leads, ready);
  const uint8_t* blocks = piece + fill;
  const int64_t block_ready = ready - lead_ready;

  if (TMemoryStream* memory = FOutputMemory) {
    // Straight into the plaintext stream's memory: the same bytes as a write
    // at its position, without a copy.
    const int64_t at = memory->GetPosition(), end = at + ready * size;
    // Grows the stream but never cuts it. The size must be set before dest is computed, because
    // growing may move the memory.
    if (memory->GetSize() < end) memory->SetSize(end);
    auto* dest = reinterpret_cast<uint8_t*>(memory->Memory()) + at;
    FLink->DecryptBlocks(lead, dest, static_cast<size_t>(lead_ready), FBlockSize);
    FLink->DecryptBlocks(blocks, dest + lead_ready * size, static_cast<size_t>(block_ready),
                         FBlockSize);
    memory->SetPosition(end);
  } else {
    uint8_t out[kRunBytes];
    const WipeBytesOnExit wipe_out{out, sizeof out};
    const int64_t capacity = kRunBytes / size;
    FLink->DecryptBlocks(lead, out, static_cast<size_t>(lead_ready), FBlockSize);
    int64_t filled = lead_ready;
    for (int64_t left = block_ready; left > 0;) {
      if (filled == capacity) {
        FOutput->WriteBuffer(out, static_cast<size_t>(filled * size));
        filled = 0;
      }
      const int64_t count = std::min(left, capacity - filled);
      FLink->DecryptBlocks(blocks, out + filled * size, static_cast<size_t>(count), FBlockSize);
      blocks += count * size;
      filled += count;
      left -= count;
    }
    // At least one block is waiting here, because ready is at least 1 and the loop flushes only
    // when more blocks follow.
    FOutput->WriteBuffer(out, static_cast<size_t>(filled * size));
  }

  // The last new full block is held back.
  const uint8_t* last = whole > 0 ? piece + fill + (whole - 1) * size : lead + size * (leads - 1);
  std::memcpy(FHeld->Memory(), last, static_cast<size_t>(size));
  FHasHeld = true;
  FBufLen = 0;
  FBeforeFirstBlock = false;
  const int64_t used = fill + whole * size;
  FBodyCount += used;
  // The piece was read through its memory, so its position is moved by hand for the reads that
  // follow in DecryptChunk.
  CipherText.Seek(used, TSeekOrigin::soCurrent);
  return used;
}

// Needs a full block in FHeld, the m tail bytes at the start of FBuffer and a live FLink. The copy
// of the link must be made before FLink decrypts, as that moves its chaining value on.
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
  // With m = 5, FBuffer keeps its 5 tail bytes and takes bytes 5 to 15 of P'. The two writes below
  // then give 16 + 5 = 21 bytes.
  std::memcpy(FBuffer->Memory() + m, FWork->Memory() + m, static_cast<size_t>(FBlockSize - m));
  FHeld->SetPosition(0);
  FBuffer->SetPosition(0);
  d->DecryptBlock(*FHeld, *FBuffer);  // P(k) = D(T | P'[m..]) ^ S
  FOutput->WriteBuffer(FHeld->Memory(), static_cast<size_t>(FBlockSize));
  FOutput->WriteBuffer(FWork->Memory(), static_cast<size_t>(m));
}

void TNoncibleDecryptor::FinishDecrypt() {
  // An empty body, or input that ends within the nonce, writes nothing and only resets the state.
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
    // A body of one block or less gets here without a link, because nothing has been decrypted
    // yet.
    if (!FLink) FLink = end_mode->NewDecryptLink(FKey, FIV.get(), FCodec);
    if (FBufLen == 0) {
      if (FHasHeld) ProcessBlock(*FHeld, FBlockSize);
    } else if (end_features.Contains(mfKeyStream)) {
      if (FHasHeld) ProcessBlock(*FHeld, FBlockSize);
      ProcessBlock(*FBuffer, FBufLen);
    } else {
      // A held block is certain here: shorter bodies were switched to a key-stream mode above, and
      // after the first full block one stays held between pieces.
      StealLastBlocks(FBufLen);
    }
  }
  Restart();
}

// Makes the object ready for another container under the same key. The output stream is not
// rewound, so further plain data follows what was written before.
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
  // The next container brings its own nonce, so both the old IV and the link built from it have to
  // go.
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
