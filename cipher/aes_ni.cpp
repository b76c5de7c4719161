#include "aes_ni.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#define QZ_AES_TARGET __attribute__((target("aes,sse2")))

namespace {

QZ_AES_TARGET inline __m128i RoundKey(const uint32_t* w, int round) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * round));
}

// The rounds leave blocks and round keys in the vector registers; nothing
// of them may outlive the call there either.
QZ_AES_TARGET inline void ClearVectorRegisters() {
  asm volatile(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
      "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\tpxor %%xmm8, %%xmm8\n\t"
      "pxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\t"
      "pxor %%xmm15, %%xmm15" ::
          : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
            "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
}

// Eight blocks in flight hide the latency of the decryption round.
constexpr size_t kLanes = 8;

QZ_AES_TARGET void DecryptLanes(const uint32_t* dw, int nr, const uint8_t* in, uint8_t* out) {
  __m128i b[kLanes];
  const __m128i first = RoundKey(dw, 0);
#pragma GCC unroll 8
  for (size_t i = 0; i < kLanes; ++i)
    b[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)), first);
  for (int round = 1; round < nr; ++round) {
    const __m128i k = RoundKey(dw, round);
#pragma GCC unroll 8
    for (size_t i = 0; i < kLanes; ++i) b[i] = _mm_aesdec_si128(b[i], k);
  }
  const __m128i last = RoundKey(dw, nr);
#pragma GCC unroll 8
  for (size_t i = 0; i < kLanes; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_aesdeclast_si128(b[i], last));
}

QZ_AES_TARGET void DecryptOne(const uint32_t* dw, int nr, const uint8_t* in, uint8_t* out) {
  __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), RoundKey(dw, 0));
  for (int round = 1; round < nr; ++round) b = _mm_aesdec_si128(b, RoundKey(dw, round));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesdeclast_si128(b, RoundKey(dw, nr)));
}

}  // namespace

namespace aes_ni {

bool Supported() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_AES) != 0;
}

QZ_AES_TARGET void EncryptBlock(const uint32_t* W, int Nr, const uint8_t* In, uint8_t* Out) {
  __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(In)), RoundKey(W, 0));
  for (int round = 1; round < Nr; ++round) b = _mm_aesenc_si128(b, RoundKey(W, round));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(Out), _mm_aesenclast_si128(b, RoundKey(W, Nr)));
  ClearVectorRegisters();
}

QZ_AES_TARGET void DecryptBlocks(const uint32_t* DW, int Nr, const uint8_t* In, uint8_t* Out,
                                 size_t Count) {
  size_t i = 0;
  for (; i + kLanes <= Count; i += kLanes) DecryptLanes(DW, Nr, In + 16 * i, Out + 16 * i);
  for (; i < Count; ++i) DecryptOne(DW, Nr, In + 16 * i, Out + 16 * i);
  ClearVectorRegisters();
}

}  // namespace aes_ni

#else  // not x86-64: the portable rounds serve alone

#include <cstdlib>

namespace aes_ni {

bool Supported() {
  return false;
}
void EncryptBlock(const uint32_t*, int, const uint8_t*, uint8_t*) {
  std::abort();
}
void DecryptBlocks(const uint32_t*, int, const uint8_t*, uint8_t*, size_t) {
  std::abort();
}

}  // namespace aes_ni

#endif
