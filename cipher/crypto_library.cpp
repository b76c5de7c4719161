/*
 * Keeps lists of stream ciphers, block ciphers and chaining modes, and finds entries by ProgId,
 * first in its own lists and then depth-first in child libraries. SetParentLibrary builds the tree
 * and keeps a child's parent pointer and the parent's child list in step. Mutual free
 * notifications let either side drop its pointer when the other is destroyed. The string lists
 * read the registered entries on request, and the caption functions turn an algorithm's name and
 * features into display text.
 */
#include "crypto_library.h"

#include <algorithm>

#include "aes.h"
#include "chaining_modes.h"
#include "crypt_container.h"

// The list is swapped out first, so a Notification that changes registrations cannot disturb the
// loop. Each partner forgets this object before it is told, and so will not call back later. The
// derived part is already gone by now, so receivers may use the pointer only for comparison.
TVesk_BaseNonVisualComponent::~TVesk_BaseNonVisualComponent() {
  std::vector<TVesk_BaseNonVisualComponent*> others;
  others.swap(FFreeNotifies);
  for (auto* other : others) {
    auto& list = other->FFreeNotifies;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    other->Notification(this);
  }
}

// Registration is mutual and free of duplicates: whichever object dies first informs the other.
// Null and the object itself are ignored.
void TVesk_BaseNonVisualComponent::FreeNotification(TVesk_BaseNonVisualComponent* Other) {
  if (Other == nullptr || Other == this) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), Other) == FFreeNotifies.end())
    FFreeNotifies.push_back(Other);
  auto& theirs = Other->FFreeNotifies;
  if (std::find(theirs.begin(), theirs.end(), this) == theirs.end()) theirs.push_back(this);
}

// Undoes both directions without calling Notification. Removing a partner that was not registered
// changes nothing.
void TVesk_BaseNonVisualComponent::RemoveFreeNotification(TVesk_BaseNonVisualComponent* Other) {
  if (Other == nullptr) return;
  FFreeNotifies.erase(std::remove(FFreeNotifies.begin(), FFreeNotifies.end(), Other),
                      FFreeNotifies.end());
  auto& theirs = Other->FFreeNotifies;
  theirs.erase(std::remove(theirs.begin(), theirs.end(), this), theirs.end());
}

namespace {

// Stands for the custom cipher in lookups; answers from the registry's
// CustomCipher and events, and nothing once the registry is gone.
class TCustomStreamCipherObj : public IStreamCipher {
 public:
  // Holds the library as a plain pointer, although lookups hand this object out as a shared one
  // that may live longer. The library's destructor therefore calls Release, after which the
  // methods give empty results.
  explicit TCustomStreamCipherObj(TCryptographicLibrary* Lib) : FLib(Lib) {}
  void Release() { FLib = nullptr; }

  std::string DisplayName() override { return FLib ? FLib->CustomCipher().DisplayName() : ""; }
  std::string ProgId() override { return FLib ? FLib->CustomCipher().ProgId() : ""; }
  TAlgorithmicFeatureSet Features() override {
    return FLib ? FLib->CustomCipher().Features() : TAlgorithmicFeatureSet{};
  }
  std::string DefinitionReference() override { return ""; }
  std::string EncyclopediaReference() override { return ""; }
  std::unique_ptr<TSymetricKey> GenerateKey(TStream& Seed) override {
    // An event that is not set counts as no custom cipher: the caller gets null, not an exception.
    if (FLib == nullptr || !FLib->OnCustomCipherGenerateKey) return nullptr;
    return FLib->OnCustomCipherGenerateKey(FLib, Seed);
  }
  std::unique_ptr<TSymetricKey> ReadKey(TStream*) override { return nullptr; }
  int32_t SeedByteSize() override { return FLib ? FLib->CustomCipher().SeedByteSize() : 0; }
  std::shared_ptr<IStreamCipher> Specialise(ICipherChoice*) override { return nullptr; }
  std::shared_ptr<IStreamEncryptor> Start_Encrypt(TSymetricKey* Key, TStream* CipherText) override {
    if (FLib == nullptr || !FLib->OnCustomCipherStart_Encrypt) return nullptr;
    return FLib->OnCustomCipherStart_Encrypt(FLib, Key, CipherText);
  }
  std::shared_ptr<IStreamDecryptor> Start_Decrypt(TSymetricKey* Key, TStream* PlainText) override {
    if (FLib == nullptr || !FLib->OnCustomCipherStart_Decrypt) return nullptr;
    return FLib->OnCustomCipherStart_Decrypt(FLib, Key, PlainText);
  }

 private:
  TCryptographicLibrary* FLib;
};

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
bool SameTextAscii(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Height of the tree of children, 0 without children; more than the limit
// once it is deeper than the limit.
int TreeHeight(const TCryptographicLibrary* lib, int depth) {
  // The cut-off also ends the recursion if the links ever formed a loop. Callers on the way up add
  // to the value, so it stays above the limit.
  if (depth > TCryptographicLibrary::kMaxChainDepth)
    return TCryptographicLibrary::kMaxChainDepth + 1;
  int height = 0;
  for (const auto* child : lib->ChildLibraries())
    height = std::max(height, 1 + TreeHeight(child, depth + 1));
  return height;
}

// Replaces the first %d only: "x %d" with 128 gives "x 128", and text without the mark comes back
// unchanged. As this is not printf, other percent signs in a name do no harm.
std::string FormatWithNumber(const std::string& text, int n) {
  std::string out = text;
  const size_t at = out.find("%d");
  if (at != std::string::npos) out.replace(at, 2, std::to_string(n));
  return out;
}

std::string AppendFeatureMarks(std::string text, TAlgorithmicFeatureSet features) {
  if (features.Contains(afStar)) text += " *";
  if (features.Contains(afNotImplementedYet)) text += " (not implemented yet!)";
  return text;
}

}  // namespace

int TCryptLibStrings::Count() const {
  switch (FKind) {
    case cStreamId:
    case cStreamName:
      return static_cast<int>(FLib.FStreamCiphers.size());
    case cBlockId:
    case cBlockName:
      return static_cast<int>(FLib.FBlockCiphers.size());
    case cChainId:
    case cChainName:
      return static_cast<int>(FLib.FChainings.size());
    default:
      return 0;  // no hash is registered: nothing in the system uses one
  }
}

std::string TCryptLibStrings::Get(int Index) const {
  // Kinds without a list have a count of 0, so they already leave here with an empty string.
  if (Index < 0 || Index >= Count()) return "";
  ICryptoGraphicAlgorithm* a = nullptr;
  switch (FKind) {
    case cStreamId:
    case cStreamName:
      a = FLib.FStreamCiphers[Index].get();
      break;
    case cBlockId:
    case cBlockName:
      a = FLib.FBlockCiphers[Index].get();
      break;
    case cChainId:
    case cChainName:
      a = FLib.FChainings[Index].get();
      break;
    default:
      return "";
  }
  // Relies on the numbering of the kinds: even ones give the ProgId, odd ones the display name. A
  // new pair of kinds must keep to that.
  return (FKind % 2 == 0) ? a->ProgId() : a->DisplayName();
}

TCryptographicLibrary::TCryptographicLibrary() {
  // The position in FStrings equals the numeric value of the kind.
  for (int k = 0; k < 8; ++k)
    FStrings[k] = std::make_unique<TCryptLibStrings>(static_cast<TCryptLibStringsKind>(k), *this);
  FCustomCipher = std::make_unique<TCustomStreamCipher>();
  FCustomCipherIntf = std::make_shared<TCustomStreamCipherObj>(this);
  // Registered without a cipher or mode; its Specialise makes bound adapters and leaves this
  // shared one as it is.
  FStreamCiphers.push_back(std::make_shared<TStreamToBlock_Adapter>());
  for (int bits : {128, 192, 256}) FBlockCiphers.push_back(std::make_shared<TAES>(bits));
  FChainings.push_back(std::make_shared<TCBC>());
  FChainings.push_back(std::make_shared<TCFB_8Bit>());
}

TCryptographicLibrary::~TCryptographicLibrary() {
  // Set before anything is taken apart, so a lookup that arrives during destruction finds nothing.
  FIsDestroying = true;
  SetParentLibrary(nullptr);
  // Children lose their parent now, while this object is still whole.
  for (auto* child : std::vector<TCryptographicLibrary*>(FChildLibraries)) {
    child->FParentLibrary = nullptr;
    // With the registration gone on both sides, the base destructor has no child left to notify.
    RemoveFreeNotification(child);
  }
  FChildLibraries.clear();
  static_cast<TCustomStreamCipherObj*>(FCustomCipherIntf.get())->Release();
}

// List is a pointer to a member, so one body serves several lists and the same choice is passed
// down to the children. The first match wins, which lets a library's own entry hide one of the
// same ProgId in a child.
template <typename T>
std::shared_ptr<T> TCryptographicLibrary::Lookup(
    std::vector<std::shared_ptr<T>> TCryptographicLibrary::*List, const std::string& ProgId) {
  if (FIsDestroying) return nullptr;
  for (const auto& a : this->*List)
    if (SameTextAscii(a->ProgId(), ProgId)) return a;
  for (auto* child : FChildLibraries) {
    auto found = child->Lookup(List, ProgId);
    if (found) return found;
  }
  return nullptr;
}

std::shared_ptr<IStreamCipher> TCryptographicLibrary::StreamCipherByProgId(
    const std::string& ProgId) {
  if (FIsDestroying) return nullptr;
  // The custom cipher comes before the registered ones. Its ProgId must match exactly, while
  // theirs ignore ASCII case, and an empty ProgId never matches.
  if (!FCustomCipher->ProgId().empty() && FCustomCipher->ProgId() == ProgId)
    return FCustomCipherIntf;
  for (const auto& a : FStreamCiphers)
    if (SameTextAscii(a->ProgId(), ProgId)) return a;
  for (auto* child : FChildLibraries) {
    auto found = child->StreamCipherByProgId(ProgId);
    if (found) return found;
  }
  return nullptr;
}

std::shared_ptr<IBlockCipher> TCryptographicLibrary::BlockCipherByProgId(
    const std::string& ProgId) {
  return Lookup(&TCryptographicLibrary::FBlockCiphers, ProgId);
}

std::shared_ptr<IBlockChainingModel> TCryptographicLibrary::ChainingByProgId(
    const std::string& ProgId) {
  return Lookup(&TCryptographicLibrary::FChainings, ProgId);
}

// All checks come before the first change, so an exception leaves the old parent and the lists as
// they were.
void TCryptographicLibrary::SetParentLibrary(TCryptographicLibrary* Value) {
  if (Value == FParentLibrary) return;
  if (Value != nullptr) {
    // below is the height Value's tree will have, above the number of Value's ancestors. If this
    // library has one level of children and Value has a parent but no children, below is 2 and
    // above 1, and their sum 3 must not exceed kMaxChainDepth.
    const int below = std::max(TreeHeight(this, 0) + 1, TreeHeight(Value, 0));
    int above = 0;
    for (auto* p = Value->FParentLibrary; p != nullptr && above < kMaxChainDepth;
         p = p->FParentLibrary)
      ++above;
    if (below > kMaxChainDepth || above >= kMaxChainDepth || below + above > kMaxChainDepth)
      throw Exception("TCryptographicLibrarys cannot chain more than " +
                      std::to_string(kMaxChainDepth) + " deep.");
    const TCryptographicLibrary* p = Value;
    for (int i = 0; i <= 20 && p != nullptr; ++i) {
      // Meeting this library on the way up from Value means the new link would close a loop.
      // Choosing itself as parent is caught in the first round.
      if (p == this) throw Exception("Circular TCryptographicLibrary chaining is prohibited.");
      p = p->FParentLibrary;
      if (p == Value) throw Exception("Circular TCryptographicLibrary chaining is prohibited.");
    }
  }
  // The old parent must lose its list entry and the mutual registration as well; otherwise its
  // lookups would still reach this library.
  if (FParentLibrary != nullptr) {
    RemoveFreeNotification(FParentLibrary);
    auto& siblings = FParentLibrary->FChildLibraries;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    FParentLibrary = nullptr;
  }
  FParentLibrary = Value;
  if (Value != nullptr) {
    FreeNotification(Value);
    auto& children = Value->FChildLibraries;
    if (std::find(children.begin(), children.end(), this) == children.end())
      children.push_back(this);
  }
}

void TCryptographicLibrary::Notification(TVesk_BaseNonVisualComponent* Component) {
  // Parent and children detach each other in their own destructors; this
  // covers nothing more than a pointer that must not dangle.
  if (Component == FParentLibrary) FParentLibrary = nullptr;
  // Only addresses are compared here, as the component may already be partly destroyed.
  FChildLibraries.erase(std::remove(FChildLibraries.begin(), FChildLibraries.end(), Component),
                        FChildLibraries.end());
}

std::string TCryptographicLibrary::CipherCaption(IStreamCipher* Cipher, IBlockCipher* BlockCipher) {
  if (Cipher == nullptr) return "";
  std::string text = Cipher->DisplayName();
  // Without a name the caption stays empty, so marks never appear on their own.
  if (text.empty()) return "";
  TAlgorithmicFeatureSet features = Cipher->Features();
  bool brackets = false;
  if (features.Contains(afBlockAdapter) && BlockCipher != nullptr) {
    // For a block adapter the marks and the number come from the block cipher. A bound adapter
    // whose cipher is named "x-%d", has 256 key bits, shows its key size and carries afStar gives
    // "[x-256 *]".
    features = BlockCipher->Features();
    const int n = features.Contains(afDisplayNameOnKeySize) ? BlockCipher->KeyBits()
                                                            : BlockCipher->BlockBits();
    if (n > 0) text = FormatWithNumber(text, n);
    brackets = true;
  }
  text = AppendFeatureMarks(text, features);
  return brackets ? "[" + text + "]" : text;
}

// Uses the same marks as cipher captions, but no number and no brackets.
std::string TCryptographicLibrary::ChainingCaption(IBlockChainingModel* Chaining) {
  if (Chaining == nullptr) return "";
  return AppendFeatureMarks(Chaining->DisplayName(), Chaining->Features());
}
