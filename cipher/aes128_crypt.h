// The one object through which the uploader turns an encrypted image (the
// container of crypt_container.h) back into plain bytes: SetKey with the
// 16-byte key, then DecryptStream. Failures are exceptions with the codec's
// or the streams' texts; nothing is caught here. One thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "codec.h"
#include "crypto_library.h"
#include "streams.h"

using TAES128Key = std::array<uint8_t, 16>;

class TAES128_Crypt {
 public:
  TAES128_Crypt();
  ~TAES128_Crypt();
  TAES128_Crypt(const TAES128_Crypt&) = delete;
  TAES128_Crypt& operator=(const TAES128_Crypt&) = delete;

  // Loads the raw AES-128 key; it serves every later DecryptStream until the
  // next SetKey.
  void SetKey(const TAES128Key& Key);
  // Decrypts the whole of Cipher (from its start) into Plain from its start:
  // Cipher's size minus the 8-byte nonce, none for 8 bytes or fewer. Plain's
  // position is left after the last byte written; its size is not cut.
  // Before any SetKey: "TSimpleCodec.Begin_DecryptMemory - Wrong mode.".
  void DecryptStream(TStream& Plain, TStream& Cipher);
  // The codec's IV hook, asked only by the encrypting side.
  void CodecSetIV(TMemoryStream& Value);

  TCodec& Codec() { return *FCodec; }

 private:
  std::unique_ptr<TCryptographicLibrary> FLibrary;
  std::unique_ptr<TCodec> FCodec;
};
