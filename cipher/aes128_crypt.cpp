#include "aes128_crypt.h"

#include "stream_helpers.h"

namespace {

// Any fixed value serves: decryption never reads the IV hook.
constexpr uint8_t kIVValue[16] = {};

}  // namespace

TAES128_Crypt::TAES128_Crypt()
    : FLibrary(std::make_unique<TCryptographicLibrary>()), FCodec(std::make_unique<TCodec>()) {
  FCodec->SetCryptoLibrary(FLibrary.get());
  FCodec->SetStreamCipherId("native.StreamToBlock");
  FCodec->SetBlockCipherId("native.AES-128");
  FCodec->SetChainId("native.CBC");
  FCodec->SetOnSetIV([this](TMemoryStream& Value) { CodecSetIV(Value); });
}

TAES128_Crypt::~TAES128_Crypt() {
  // The codec detaches from the registry while it is freed, so it goes first.
  FCodec.reset();
  FLibrary.reset();
}

void TAES128_Crypt::SetKey(const TAES128Key& Key) {
  TMemoryStream store;
  struct WipeOnExit {
    TMemoryStream* s;
    ~WipeOnExit() { WipeStream(s); }
  } wipe{&store};
  store.SetSize(static_cast<int64_t>(Key.size()));  // one allocation: no unwiped copy is left
  store.WriteBuffer(Key.data(), Key.size());
  store.SetPosition(0);
  FCodec->LoadRawKey(store);
}

void TAES128_Crypt::DecryptStream(TStream& Plain, TStream& Cipher) {
  Plain.SetPosition(0);
  Cipher.SetPosition(0);
  FCodec->Reset();
  FCodec->DecryptStream(Plain, Cipher);
}

void TAES128_Crypt::CodecSetIV(TMemoryStream& Value) {
  Value.SetSize(0);
  Value.SetPosition(0);
  Value.WriteBuffer(kIVValue, sizeof kIVValue);
}
