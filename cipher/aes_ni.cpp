#include "aes_ni.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include <atomic>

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

// One group of Lanes blocks in flight, which hides the latency of the round.
// With Chain each block comes out XORed with the ciphertext block before it
// (prior for the first, and prior moves on): CBC's combining step in the same
// pass. All loads of a group come before its stores, so in and out may be
// the same.
template <bool Chain, size_t Lanes>
QZ_AES_TARGET void DecryptGroup(const uint32_t* dw, int nr, const uint8_t* src, uint8_t* dst,
                                __m128i& prior) {
  const __m128i first = RoundKey(dw, 0), last = RoundKey(dw, nr);
  __m128i b[Lanes];
#pragma GCC unroll 8
  for (size_t i = 0; i < Lanes; ++i) b[i] = _mm_xor_si128(Load(src + 16 * i), first);
  for (int round = 1; round < nr; ++round) {
    const __m128i k = RoundKey(dw, round);
#pragma GCC unroll 8
    for (size_t i = 0; i < Lanes; ++i) b[i] = _mm_aesdec_si128(b[i], k);
  }
#pragma GCC unroll 8
  for (size_t i = 0; i < Lanes; ++i) {
    b[i] = _mm_aesdeclast_si128(b[i], last);
    if (Chain) b[i] = _mm_xor_si128(b[i], i == 0 ? prior : Load(src + 16 * (i - 1)));
  }
  if (Chain) prior = Load(src + 16 * (Lanes - 1));
#pragma GCC unroll 8
  for (size_t i = 0; i < Lanes; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * i), b[i]);
}

// Groups of eight, then one group of what is left.
template <bool Chain>
QZ_AES_TARGET void DecryptRun(const uint32_t* dw, int nr, const uint8_t* in, uint8_t* out,
                              size_t count, __m128i prior) {
  size_t at = 0;
  for (; at + 8 <= count; at += 8)
    DecryptGroup<Chain, 8>(dw, nr, in + 16 * at, out + 16 * at, prior);
  const uint8_t* src = in + 16 * at;
  uint8_t* dst = out + 16 * at;
  switch (count - at) {
    case 7:
      return DecryptGroup<Chain, 7>(dw, nr, src, dst, prior);
    case 6:
      return DecryptGroup<Chain, 6>(dw, nr, src, dst, prior);
    case 5:
      return DecryptGroup<Chain, 5>(dw, nr, src, dst, prior);
    case 4:
      return DecryptGroup<Chain, 4>(dw, nr, src, dst, prior);
    case 3:
      return DecryptGroup<Chain, 3>(dw, nr, src, dst, prior);
    case 2:
      return DecryptGroup<Chain, 2>(dw, nr, src, dst, prior);
    case 1:
      return DecryptGroup<Chain, 1>(dw, nr, src, dst, prior);
    default:
      return;
  }
}

#define QZ_WIDE_TARGET __attribute__((target("aes,avx2,vaes")))

std::atomic<bool> g_wide_allowed{true};

// AVX2 and VAES with the vector state saved by the system: VAES decrypts two
// blocks per instruction in each 256-bit register.
bool WideSupported() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
  unsigned xcr0 = 0, xcr0_high = 0;
  asm volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
  if ((xcr0 & 6) != 6) return false;  // XMM and YMM state
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kVaes = 1u << 9;  // leaf 7, ECX
  return (ebx & bit_AVX2) != 0 && (ecx & kVaes) != 0;
}

QZ_WIDE_TARGET inline __m256i WideRoundKey(const uint32_t* w, int round) {
  return _mm256_broadcastsi128_si256(RoundKey(w, round));
}

QZ_WIDE_TARGET inline __m256i WideLoad(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// DecryptGroup with two blocks in each of Regs registers.
template <bool Chain, size_t Regs>
QZ_WIDE_TARGET void DecryptWideGroup(const uint32_t* dw, int nr, const uint8_t* src, uint8_t* dst,
                                     __m128i& prior) {
  const __m256i first = WideRoundKey(dw, 0), last = WideRoundKey(dw, nr);
  __m256i b[Regs];
#pragma GCC unroll 8
  for (size_t i = 0; i < Regs; ++i) b[i] = _mm256_xor_si256(WideLoad(src + 32 * i), first);
  for (int round = 1; round < nr; ++round) {
    const __m256i k = WideRoundKey(dw, round);
#pragma GCC unroll 8
    for (size_t i = 0; i < Regs; ++i) b[i] = _mm256_aesdec_epi128(b[i], k);
  }
#pragma GCC unroll 8
  for (size_t i = 0; i < Regs; ++i) {
    b[i] = _mm256_aesdeclast_epi128(b[i], last);
    if (Chain) {
      const __m256i before =
          i == 0 ? _mm256_inserti128_si256(_mm256_castsi128_si256(prior), Load(src), 1)
                 : WideLoad(src + 32 * i - 16);
      b[i] = _mm256_xor_si256(b[i], before);
    }
  }
  if (Chain) prior = Load(src + 16 * (2 * Regs - 1));
#pragma GCC unroll 8
  for (size_t i = 0; i < Regs; ++i)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * i), b[i]);
}

// Groups of 16 blocks, then one group of the pairs left; returns the blocks
// done (all but an odd last one) and leaves prior at the last of them.
template <bool Chain>
QZ_WIDE_TARGET size_t DecryptWide(const uint32_t* dw, int nr, const uint8_t* in, uint8_t* out,
                                  size_t count, __m128i& prior) {
  size_t at = 0;
  for (; at + 16 <= count; at += 16)
    DecryptWideGroup<Chain, 8>(dw, nr, in + 16 * at, out + 16 * at, prior);
  const uint8_t* src = in + 16 * at;
  uint8_t* dst = out + 16 * at;
  const size_t pairs = (count - at) / 2;
  switch (pairs) {
    case 7:
      DecryptWideGroup<Chain, 7>(dw, nr, src, dst, prior);
      break;
    case 6:
      DecryptWideGroup<Chain, 6>(dw, nr, src, dst, prior);
      break;
    case 5:
      DecryptWideGroup<Chain, 5>(dw, nr, src, dst, prior);
      break;
    case 4:
      DecryptWideGroup<Chain, 4>(dw, nr, src, dst, prior);
      break;
    case 3:
      DecryptWideGroup<Chain, 3>(dw, nr, src, dst, prior);
      break;
    case 2:
      DecryptWideGroup<Chain, 2>(dw, nr, src, dst, prior);
      break;
    case 1:
      DecryptWideGroup<Chain, 1>(dw, nr, src, dst, prior);
      break;
    default:
      break;
  }
  _mm256_zeroall();
  return at + 2 * pairs;
}

}  // namespace

namespace aes_ni {

void SetWideAllowed(bool Value) {
  g_wide_allowed.store(Value);
}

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
  static const bool supported = WideSupported();
  const bool wide = supported && g_wide_allowed.load(std::memory_order_relaxed);
  __m128i prior = Prior != nullptr ? Load(Prior) : _mm_setzero_si128();
  size_t done = 0;
  if (wide)
    done = Prior != nullptr ? DecryptWide<true>(DW, Nr, In, Out, Count, prior)
                            : DecryptWide<false>(DW, Nr, In, Out, Count, prior);
  if (Prior != nullptr)
    DecryptRun<true>(DW, Nr, In + 16 * done, Out + 16 * done, Count - done, prior);
  else
    DecryptRun<false>(DW, Nr, In + 16 * done, Out + 16 * done, Count - done, prior);
  ClearVectorRegisters();
}

}  // namespace aes_ni

#else  // not x86-64: the portable rounds serve alone

#include <cstdlib>

namespace aes_ni {

bool Supported() {
  return false;
}
void SetWideAllowed(bool) {}
void EncryptBlock(const uint32_t*, int, const uint8_t*, uint8_t*) {
  std::abort();
}
void DecryptBlocks(const uint32_t*, int, const uint8_t*, uint8_t*, size_t, const uint8_t*) {
  std::abort();
}

}  // namespace aes_ni

#endif
