/*
 * Chains a block cipher codec over a run of data in two modes, CBC by whole blocks and 8-bit CFB
 * by single bytes. The two mode classes at the end are factories for link objects, and a link
 * carries the state of one run. That state is the chaining vector FCV, cloned from the IV and
 * replaced or shifted after each unit, so units must be processed in stream order and Restart must
 * load an IV before a new message.
 */
#include "chaining_modes.h"

#include <cstring>

#include "stream_helpers.h"

// The IV is cloned because the links overwrite FCV as they run; the codec is shared with whoever
// else holds it, and Key is a plain pointer the link does not free.
TBlockChainLink::TBlockChainLink(TSymetricKey* Key, TMemoryStream* IV,
                                 std::shared_ptr<IBlockCodec> Codec)
    : FKey(Key), FCV(CloneStream(IV)), FCodec(std::move(Codec)) {}

TBlockChainLink::~TBlockChainLink() {
  WipeStream(FCV.get());
}

void TBlockChainLink::Wipe() {
  WipeStream(FCV.get());
  FKey = nullptr;
}

void TBlockChainLink::Restart(TMemoryStream& IV) {
  CopyStream(IV, *FCV);
}

// Fallback that feeds raw blocks one at a time through the link's own DecryptBlock. Each block is
// copied out before its output is written, so In and Out may be the same buffer.
void TBlockChainLink::DecryptBlocks(const uint8_t* In, uint8_t* Out, size_t Count,
                                    int32_t BlockSize) {
  const size_t size = static_cast<size_t>(BlockSize);
  TMemoryStream block;
  block.SetSize(BlockSize);
  for (size_t i = 0; i < Count; ++i) {
    std::memcpy(block.Memory(), In + size * i, size);
    DecryptBlock(block, block);
    std::memcpy(Out + size * i, block.Memory(), size);
  }
  // The scratch block still holds the last plaintext.
  WipeStream(&block);
}

TCBCLink::TCBCLink(TSymetricKey* Key, TMemoryStream* IV, std::shared_ptr<IBlockCodec> Codec,
                   bool ForDecrypting)
    : TBlockChainLink(Key, IV, std::move(Codec)) {
  if (ForDecrypting) FSavedCipher = std::make_unique<TMemoryStream>();
}

TCBCLink::~TCBCLink() {
  WipeStream(FSavedCipher.get());
}

void TCBCLink::Wipe() {
  TBlockChainLink::Wipe();
  WipeStream(FSavedCipher.get());
}

std::unique_ptr<TBlockChainLink> TCBCLink::Duplicate() {
  // The copy starts at the current chaining value, not the original IV, and then advances on its
  // own FCV.
  auto copy = std::make_unique<TCBCLink>(FKey, FCV.get(), FCodec, false);
  if (FSavedCipher) copy->FSavedCipher = CloneStream(FSavedCipher.get());
  return copy;
}

void TCBCLink::EncryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) {
  // The XOR lands in FCV, which doubles as the cipher's input, so Plaintext is left unchanged.
  XorStreams(FCV.get(), &Plaintext);
  FCodec->EncryptBlock(*FCV, Ciphertext);
  CopyStream(Ciphertext, *FCV);
}

void TCBCLink::DecryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) {
  // A link made for encrypting has no saved block; one is made on demand.
  if (!FSavedCipher) FSavedCipher = std::make_unique<TMemoryStream>();
  // Saved first because both arguments may be the same stream, as in the base DecryptBlocks, and
  // decrypting would then destroy the next chaining value.
  CopyStream(Ciphertext, *FSavedCipher);
  FCodec->DecryptBlock(Plaintext, Ciphertext);
  XorStreams(&Plaintext, FCV.get());
  CopyStream(*FSavedCipher, *FCV);
}

void TCBCLink::DecryptBlocks(const uint8_t* In, uint8_t* Out, size_t Count, int32_t BlockSize) {
  // A chaining vector of another length combines as DecryptBlock does it.
  if (FCV->GetSize() != BlockSize) {
    TBlockChainLink::DecryptBlocks(In, Out, Count, BlockSize);
    return;
  }
  // With zero blocks, Count - 1 below would wrap around.
  if (Count == 0) return;
  // The last ciphertext block is the next chaining value; In and Out may be
  // the same, so it is kept before the codec runs.
  const size_t size = static_cast<size_t>(BlockSize);
  if (!FSavedCipher) FSavedCipher = std::make_unique<TMemoryStream>();
  FSavedCipher->SetSize(BlockSize);
  std::memcpy(FSavedCipher->Memory(), In + size * (Count - 1), size);
  // FCV is the block before the first one, so it may be replaced only after this call. For three
  // 16-byte blocks the next value is input bytes 32 to 47.
  FCodec->DecryptBlocks(In, Out, Count, BlockSize, reinterpret_cast<uint8_t*>(FCV->Memory()));
  std::memcpy(FCV->Memory(), FSavedCipher->Memory(), size);
}

TCFB_8BitLink::TCFB_8BitLink(TSymetricKey* Key, TMemoryStream* IV,
                             std::shared_ptr<IBlockCodec> Codec)
    : TBlockChainLink(Key, IV, std::move(Codec)),
      FKeyStreamBlock(std::make_unique<TMemoryStream>()) {
  FKeyStreamBlock->SetSize(FCV->GetSize());
  FLastIndex = static_cast<int32_t>(FKeyStreamBlock->GetSize()) - 1;
}

TCFB_8BitLink::~TCFB_8BitLink() {
  WipeStream(FKeyStreamBlock.get());
}

void TCFB_8BitLink::Wipe() {
  TBlockChainLink::Wipe();
  ZeroStream(FKeyStreamBlock.get());
}

std::unique_ptr<TBlockChainLink> TCFB_8BitLink::Duplicate() {
  // The key stream block need not be copied, as it is recomputed for every byte.
  return std::make_unique<TCFB_8BitLink>(FKey, FCV.get(), FCodec);
}

// The block cipher runs in its encrypting direction in both directions of CFB.
uint8_t TCFB_8BitLink::KeyStreamByte() {
  FCodec->EncryptBlock(*FCV, *FKeyStreamBlock);
  return static_cast<uint8_t>(FKeyStreamBlock->Memory()[0]);
}

// Drops the oldest byte and appends the ciphertext byte: with 16 bytes, 1 to 15 move to 0 to 14
// and Cipher goes to 15.
void TCFB_8BitLink::ShiftIn(uint8_t Cipher) {
  // FLastIndex is fixed at construction, while Restart can load a vector of another length; an
  // empty or shorter one is left alone.
  if (FLastIndex < 0 || FCV->GetSize() <= FLastIndex) return;
  char* r = FCV->Memory();
  std::memmove(r, r + 1, static_cast<size_t>(FLastIndex));
  r[FLastIndex] = static_cast<char>(Cipher);
}

void TCFB_8BitLink::EncryptByte(uint8_t Plain, uint8_t& Cipher) {
  Cipher = KeyStreamByte() ^ Plain;
  ShiftIn(Cipher);
}

void TCFB_8BitLink::DecryptByte(uint8_t& Plain, uint8_t Cipher) {
  Plain = KeyStreamByte() ^ Cipher;
  // Ciphertext is shifted in here as in EncryptByte, which keeps both sides' key streams equal.
  ShiftIn(Cipher);
}

std::string TCBC::DefinitionReference() {
  return "NIST SP 800-38A, Recommendation for Block Cipher Modes of Operation, section 6.2";
}

std::unique_ptr<TBlockChainLink> TCBC::NewEncryptLink(TSymetricKey* Key, TMemoryStream* IV,
                                                      std::shared_ptr<IBlockCodec> Codec) {
  return std::make_unique<TCBCLink>(Key, IV, std::move(Codec), false);
}

std::unique_ptr<TBlockChainLink> TCBC::NewDecryptLink(TSymetricKey* Key, TMemoryStream* IV,
                                                      std::shared_ptr<IBlockCodec> Codec) {
  return std::make_unique<TCBCLink>(Key, IV, std::move(Codec), true);
}

std::string TCFB_8Bit::DefinitionReference() {
  return "NIST SP 800-38A, Recommendation for Block Cipher Modes of Operation, section 6.3";
}

std::unique_ptr<TBlockChainLink> TCFB_8Bit::NewEncryptLink(TSymetricKey* Key, TMemoryStream* IV,
                                                           std::shared_ptr<IBlockCodec> Codec) {
  return std::make_unique<TCFB_8BitLink>(Key, IV, std::move(Codec));
}

std::unique_ptr<TBlockChainLink> TCFB_8Bit::NewDecryptLink(TSymetricKey* Key, TMemoryStream* IV,
                                                           std::shared_ptr<IBlockCodec> Codec) {
  return std::make_unique<TCFB_8BitLink>(Key, IV, std::move(Codec));
}
