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

QZ_AES_TARGET inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Eight blocks in flight hide the latency of the decryption round.
constexpr size_t kLanes = 8;

// With Chain each block comes out XORed with the ciphertext block before it
// (prior for the first): CBC's combining step in the same pass. All loads of
// a group come before its stores, so in and out may be the same.
template <bool Chain>
QZ_AES_TARGET void DecryptRun(const uint32_t* dw, int nr, const uint8_t* in, uint8_t* out,
                              size_t count, __m128i prior) {
  const __m128i first = RoundKey(dw, 0), last = RoundKey(dw, nr);
  size_t at = 0;
  for (; at + kLanes <= count; at += kLanes) {
    const uint8_t* src = in + 16 * at;
    __m128i b[kLanes];
#pragma GCC unroll 8
    for (size_t i = 0; i < kLanes; ++i) b[i] = _mm_xor_si128(Load(src + 16 * i), first);
    for (int round = 1; round < nr; ++round) {
      const __m128i k = RoundKey(dw, round);
#pragma GCC unroll 8
      for (size_t i = 0; i < kLanes; ++i) b[i] = _mm_aesdec_si128(b[i], k);
    }
#pragma GCC unroll 8
    for (size_t i = 0; i < kLanes; ++i) {
      b[i] = _mm_aesdeclast_si128(b[i], last);
      if (Chain) b[i] = _mm_xor_si128(b[i], i == 0 ? prior : Load(src + 16 * (i - 1)));
    }
    if (Chain) prior = Load(src + 16 * (kLanes - 1));
#pragma GCC unroll 8
    for (size_t i = 0; i < kLanes; ++i)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * (at + i)), b[i]);
  }
  for (; at < count; ++at) {
    const __m128i c = Load(in + 16 * at);
    __m128i b = _mm_xor_si128(c, first);
    for (int round = 1; round < nr; ++round) b = _mm_aesdec_si128(b, RoundKey(dw, round));
    b = _mm_aesdeclast_si128(b, last);
    if (Chain) {
      b = _mm_xor_si128(b, prior);
      prior = c;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * at), b);
  }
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
                                 size_t Count, const uint8_t* Prior) {
  if (Prior != nullptr)
    DecryptRun<true>(DW, Nr, In, Out, Count, Load(Prior));
  else
    DecryptRun<false>(DW, Nr, In, Out, Count, _mm_setzero_si128());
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
void DecryptBlocks(const uint32_t*, int, const uint8_t*, uint8_t*, size_t, const uint8_t*) {
  std::abort();
}

}  // namespace aes_ni

#endif
