#pragma once
// x86-64 assembly for Montgomery multiplication modulo p and n: the
// compiler's code for the portable version (Mont::mulPortable) keeps moving
// carries between flags and registers and runs about 1.5 times slower.
// Operand scanning: each row of products a * b[i] is followed by one
// reduction step, so the accumulator stays within six registers. No branch
// and no memory access depends on the values.

#include "talvo_relay/crypto/p256_limbs.h"

#if defined(__x86_64__)

#include <cpuid.h>

namespace talvo_relay::p256_detail {

// a * b / 2^256 mod p, for a * b < p 2^256. The reduction step uses p's form
// (see Mont::reduceWide): one multiplication instead of four.
inline Limbs mulModPAsm(const Limbs& a, const Limbs& b) {
  u64 c0, c1, c2, c3, c4, c5, t1, t2, r0, r1;
  __asm__(
      // row 0: acc = a b0
      "movq 0(%[b]), %%rax; mulq 0(%[a]); movq %%rax, %[c0]; movq %%rdx, %[c1]\n"
      "movq 0(%[b]), %%rax; mulq 8(%[a]); addq %%rax, %[c1]; adcq $0, %%rdx; movq %%rdx, %[c2]\n"
      "movq 0(%[b]), %%rax; mulq 16(%[a]); addq %%rax, %[c2]; adcq $0, %%rdx; movq %%rdx, %[c3]\n"
      "movq 0(%[b]), %%rax; mulq 24(%[a]); addq %%rax, %[c3]; adcq $0, %%rdx; movq %%rdx, %[c4]\n"
      "xorl %k[c5], %k[c5]\n"
      // reduce: q = low limb; acc += q 2^96 + q p3 2^192, shift out a limb
      "movq %[c0], %[t1]; shlq $32, %[t1]; movq %[c0], %[t2]; shrq $32, %[t2]\n"
      "movabsq $0xffffffff00000001, %%rax; mulq %[c0]\n"
      "addq %[t1], %[c1]; adcq %[t2], %[c2]; adcq %%rax, %[c3]; adcq %%rdx, %[c4]; adcq $0, %[c5]\n"
      "xorl %k[c0], %k[c0]\n"
      // row 1: acc += a b1
      "movq 8(%[b]), %%rax; mulq 0(%[a]); addq %%rax, %[c1]; adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 8(%[b]), %%rax; mulq 8(%[a]); addq %[t1], %[c2]; adcq $0, %%rdx; addq %%rax, %[c2]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 8(%[b]), %%rax; mulq 16(%[a]); addq %[t1], %[c3]; adcq $0, %%rdx; addq %%rax, %[c3]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 8(%[b]), %%rax; mulq 24(%[a]); addq %[t1], %[c4]; adcq $0, %%rdx; addq %%rax, %[c4]\n"
      "adcq %%rdx, %[c5]; adcq $0, %[c0]\n"
      // reduce: q = low limb; acc += q 2^96 + q p3 2^192, shift out a limb
      "movq %[c1], %[t1]; shlq $32, %[t1]; movq %[c1], %[t2]; shrq $32, %[t2]\n"
      "movabsq $0xffffffff00000001, %%rax; mulq %[c1]\n"
      "addq %[t1], %[c2]; adcq %[t2], %[c3]; adcq %%rax, %[c4]; adcq %%rdx, %[c5]; adcq $0, %[c0]\n"
      "xorl %k[c1], %k[c1]\n"
      // row 2: acc += a b2
      "movq 16(%[b]), %%rax; mulq 0(%[a]); addq %%rax, %[c2]; adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 16(%[b]), %%rax; mulq 8(%[a]); addq %[t1], %[c3]; adcq $0, %%rdx; addq %%rax, %[c3]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 16(%[b]), %%rax; mulq 16(%[a]); addq %[t1], %[c4]; adcq $0, %%rdx; addq %%rax, %[c4]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 16(%[b]), %%rax; mulq 24(%[a]); addq %[t1], %[c5]; adcq $0, %%rdx; addq %%rax, %[c5]\n"
      "adcq %%rdx, %[c0]; adcq $0, %[c1]\n"
      // reduce: q = low limb; acc += q 2^96 + q p3 2^192, shift out a limb
      "movq %[c2], %[t1]; shlq $32, %[t1]; movq %[c2], %[t2]; shrq $32, %[t2]\n"
      "movabsq $0xffffffff00000001, %%rax; mulq %[c2]\n"
      "addq %[t1], %[c3]; adcq %[t2], %[c4]; adcq %%rax, %[c5]; adcq %%rdx, %[c0]; adcq $0, %[c1]\n"
      "xorl %k[c2], %k[c2]\n"
      // row 3: acc += a b3
      "movq 24(%[b]), %%rax; mulq 0(%[a]); addq %%rax, %[c3]; adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 24(%[b]), %%rax; mulq 8(%[a]); addq %[t1], %[c4]; adcq $0, %%rdx; addq %%rax, %[c4]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 24(%[b]), %%rax; mulq 16(%[a]); addq %[t1], %[c5]; adcq $0, %%rdx; addq %%rax, %[c5]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 24(%[b]), %%rax; mulq 24(%[a]); addq %[t1], %[c0]; adcq $0, %%rdx; addq %%rax, %[c0]\n"
      "adcq %%rdx, %[c1]; adcq $0, %[c2]\n"
      // reduce: q = low limb; acc += q 2^96 + q p3 2^192, shift out a limb
      "movq %[c3], %[t1]; shlq $32, %[t1]; movq %[c3], %[t2]; shrq $32, %[t2]\n"
      "movabsq $0xffffffff00000001, %%rax; mulq %[c3]\n"
      "addq %[t1], %[c4]; adcq %[t2], %[c5]; adcq %%rax, %[c0]; adcq %%rdx, %[c1]; adcq $0, %[c2]\n"
      // result c4 c5 c0 c1, top c2: subtract p, keep the old value on a borrow
      "movq %[c4], %%rax; movq %[c5], %%rdx; movq %[c0], %[t1]; movq %[c1], %[t2]; movl $0xffffffff, %k[c3]\n"
      "subq $-1, %%rax; sbbq %[c3], %%rdx; sbbq $0, %[t1]; movabsq $0xffffffff00000001, %[c3]\n"
      "sbbq %[c3], %[t2]; sbbq $0, %[c2]\n"
      "cmovcq %[c4], %%rax; cmovcq %[c5], %%rdx; cmovcq %[c0], %[t1]; cmovcq %[c1], %[t2]\n"
      : [c0] "=&r"(c0), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3), [c4] "=&r"(c4), [c5] "=&r"(c5),
        [t1] "=&r"(t1), [t2] "=&r"(t2), "=&a"(r0), "=&d"(r1)
      : [a] "r"(a.data()), [b] "r"(b.data()), "m"(*reinterpret_cast<const u64(*)[4]>(a.data())),
        "m"(*reinterpret_cast<const u64(*)[4]>(b.data()))
      : "cc");
  return Limbs{r0, r1, t1, t2};
}

// The same with MULX and the two carry chains of ADCX and ADOX (BMI2 and
// ADX): each row adds the low halves of its products on the carry flag and
// the high halves on the overflow flag, with no moves through rax and rdx.
#define TALVO_ADX_ROW(off, r0, r1, r2, r3, r4, r5)                                   \
  "movq " #off "(%[b]), %%rdx; xorl %k[z], %k[z]\n"                                 \
  "mulxq 0(%[a]), %[lo], %[hi]; adcxq %[lo], %[" #r0 "]; adoxq %[hi], %[" #r1 "]\n"  \
  "mulxq 8(%[a]), %[lo], %[hi]; adcxq %[lo], %[" #r1 "]; adoxq %[hi], %[" #r2 "]\n"  \
  "mulxq 16(%[a]), %[lo], %[hi]; adcxq %[lo], %[" #r2 "]; adoxq %[hi], %[" #r3 "]\n" \
  "mulxq 24(%[a]), %[lo], %[hi]; adcxq %[lo], %[" #r3 "]; adoxq %[hi], %[" #r4 "]\n" \
  "adoxq %[z], %[" #r5 "]; adcxq %[z], %[" #r4 "]; adcxq %[z], %[" #r5 "]\n"
// Clears limb r0 by adding q p for q = r0: q 2^96 into r1, r2 and
// q * 0xffffffff00000001 into r3, r4, the carry into r5; r0 is then zero.
#define TALVO_ADX_REDUCE(r0, r1, r2, r3, r4, r5)                                     \
  "movq %[" #r0 "], %%rdx; movabsq $0xffffffff00000001, %[z]; mulxq %[z], %[lo], %[hi]\n" \
  "movq %[" #r0 "], %[z]; shlq $32, %[z]; shrq $32, %%rdx\n"                         \
  "addq %[z], %[" #r1 "]; adcq %%rdx, %[" #r2 "]; adcq %[lo], %[" #r3 "]; adcq %[hi], %[" #r4 "]\n" \
  "adcq $0, %[" #r5 "]; xorl %k[" #r0 "], %k[" #r0 "]\n"

inline Limbs mulModPAdx(const Limbs& a, const Limbs& b) {
  u64 c0, c1, c2, c3, c4, c5, lo, hi, z, rdx;
  __asm__(
      // row 0: acc = a b0
      "movq 0(%[b]), %%rdx; xorl %k[c5], %k[c5]\n"
      "mulxq 0(%[a]), %[c0], %[c1]\n"
      "mulxq 8(%[a]), %[lo], %[c2]; addq %[lo], %[c1]\n"
      "mulxq 16(%[a]), %[lo], %[c3]; adcq %[lo], %[c2]\n"
      "mulxq 24(%[a]), %[lo], %[c4]; adcq %[lo], %[c3]; adcq $0, %[c4]\n"
      TALVO_ADX_REDUCE(c0, c1, c2, c3, c4, c5)
      TALVO_ADX_ROW(8, c1, c2, c3, c4, c5, c0)
      TALVO_ADX_REDUCE(c1, c2, c3, c4, c5, c0)
      TALVO_ADX_ROW(16, c2, c3, c4, c5, c0, c1)
      TALVO_ADX_REDUCE(c2, c3, c4, c5, c0, c1)
      TALVO_ADX_ROW(24, c3, c4, c5, c0, c1, c2)
      TALVO_ADX_REDUCE(c3, c4, c5, c0, c1, c2)
      // (c4, c5, c0, c1) + c2 2^256 is below 2p: subtract p unless that borrows
      "movq %[c4], %[lo]; movq %[c5], %[hi]; movq %[c0], %[z]; movq %[c1], %%rdx\n"
      "movl $0xffffffff, %k[c3]; subq $-1, %[lo]; sbbq %[c3], %[hi]; sbbq $0, %[z]\n"
      "movabsq $0xffffffff00000001, %[c3]; sbbq %[c3], %%rdx; sbbq $0, %[c2]\n"
      "cmovncq %[lo], %[c4]; cmovncq %[hi], %[c5]; cmovncq %[z], %[c0]; cmovncq %%rdx, %[c1]\n"
      : [c0] "=&r"(c0), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3), [c4] "=&r"(c4), [c5] "=&r"(c5),
        [lo] "=&r"(lo), [hi] "=&r"(hi), [z] "=&r"(z), "=&d"(rdx)
      : [a] "r"(a.data()), [b] "r"(b.data()), "m"(*reinterpret_cast<const u64(*)[4]>(a.data())),
        "m"(*reinterpret_cast<const u64(*)[4]>(b.data()))
      : "cc");
  return Limbs{c4, c5, c0, c1};
}

#undef TALVO_ADX_ROW
#undef TALVO_ADX_REDUCE

// Whether the CPU has MULX (BMI2) and ADCX/ADOX (ADX).
inline bool detectAdx() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 8)) && (b & (1u << 19));
}
inline const bool kHasAdx = detectAdx();

// a^2 / 2^256 mod p, for a below p: the six cross products once, doubled,
// the four squares, then the reduction of Mont::reduceWide.
inline Limbs sqrModPAsm(const Limbs& a) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7, x, rax, rdx;
  const u64* pointer = a.data();
  __asm__(
      // cross products a_i a_j, i < j, into t1..t6
      "movq 0(%[a]), %%rax; mulq 8(%[a]); movq %%rax, %[t1]; movq %%rdx, %[t2]\n"
      "movq 0(%[a]), %%rax; mulq 16(%[a]); addq %%rax, %[t2]; adcq $0, %%rdx; movq %%rdx, %[t3]\n"
      "movq 0(%[a]), %%rax; mulq 24(%[a]); addq %%rax, %[t3]; adcq $0, %%rdx; movq %%rdx, %[t4]\n"
      "movq 8(%[a]), %%rax; mulq 16(%[a]); addq %%rax, %[t3]; adcq $0, %%rdx; movq %%rdx, %[x]\n"
      "movq 8(%[a]), %%rax; mulq 24(%[a]); addq %[x], %[t4]; adcq $0, %%rdx; addq %%rax, %[t4]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t5]\n"
      "movq 16(%[a]), %%rax; mulq 24(%[a]); addq %%rax, %[t5]; adcq $0, %%rdx; movq %%rdx, %[t6]\n"
      // doubled
      "xorl %k[t7], %k[t7]; addq %[t1], %[t1]; adcq %[t2], %[t2]; adcq %[t3], %[t3]; adcq %[t4], %[t4]\n"
      "adcq %[t5], %[t5]; adcq %[t6], %[t6]; adcq $0, %[t7]\n"
      // plus the squares a_i^2 at limbs 2i, 2i+1
      "movq 0(%[a]), %%rax; mulq %%rax; movq %%rax, %[t0]; movq %%rdx, %[x]\n"
      "movq 8(%[a]), %%rax; mulq %%rax; addq %[x], %[t1]; adcq %%rax, %[t2]; adcq $0, %%rdx\n"
      "movq %%rdx, %[x]\n"
      "movq 16(%[a]), %%rax; mulq %%rax; addq %[x], %[t3]; adcq %%rax, %[t4]; adcq $0, %%rdx\n"
      "movq %%rdx, %[x]\n"
      "movq 24(%[a]), %%rax; mulq %%rax; addq %[x], %[t5]; adcq %%rax, %[t6]; adcq %%rdx, %[t7]\n"
      // reduce the low limb: q 2^96 + q p3 2^192 (the pointer register is free now)
      "movq %[t0], %[x]; shlq $32, %[x]; movq %[t0], %[a]; shrq $32, %[a]\n"
      "movabsq $0xffffffff00000001, %%rax; mulq %[t0]\n"
      "addq %[x], %[t1]; adcq %[a], %[t2]; adcq %%rax, %[t3]; adcq $0, %%rdx; movq %%rdx, %[t0]\n"
      "movq %[t1], %[x]; shlq $32, %[x]; movq %[t1], %[a]; shrq $32, %[a]\n"
      "movabsq $0xffffffff00000001, %%rax; mulq %[t1]\n"
      "addq %[x], %[t2]; adcq %[a], %[t3]; adcq %%rax, %[t0]; adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq %[t2], %[x]; shlq $32, %[x]; movq %[t2], %[a]; shrq $32, %[a]\n"
      "movabsq $0xffffffff00000001, %%rax; mulq %[t2]\n"
      "addq %[x], %[t3]; adcq %[a], %[t0]; adcq %%rax, %[t1]; adcq $0, %%rdx; movq %%rdx, %[t2]\n"
      "movq %[t3], %[x]; shlq $32, %[x]; movq %[t3], %[a]; shrq $32, %[a]\n"
      "movabsq $0xffffffff00000001, %%rax; mulq %[t3]\n"
      "addq %[x], %[t0]; adcq %[a], %[t1]; adcq %%rax, %[t2]; adcq $0, %%rdx; movq %%rdx, %[t3]\n"
      // plus the high half; then subtract p unless that borrows
      "movl $0, %k[x]; addq %[t4], %[t0]; adcq %[t5], %[t1]; adcq %[t6], %[t2]; adcq %[t7], %[t3]\n"
      "adcq $0, %[x]\n"
      "movl $0xffffffff, %%eax; movabsq $0xffffffff00000001, %%rdx; movq %[t0], %[t4]; movq %[t1], %[t5]\n"
      "movq %[t2], %[t6]; movq %[t3], %[t7]\n"
      "subq $-1, %[t4]; sbbq %%rax, %[t5]; sbbq $0, %[t6]; sbbq %%rdx, %[t7]; sbbq $0, %[x]\n"
      "cmovncq %[t4], %[t0]; cmovncq %[t5], %[t1]; cmovncq %[t6], %[t2]; cmovncq %[t7], %[t3]\n"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
        [t6] "=&r"(t6), [t7] "=&r"(t7), [x] "=&r"(x), "=&a"(rax), "=&d"(rdx), [a] "+r"(pointer)
      : "m"(*reinterpret_cast<const u64(*)[4]>(a.data()))
      : "cc");
  return Limbs{t0, t1, t2, t3};
}

// a * b / 2^256 mod n before the final subtraction: four limbs and a top
// word, together below 2n. n's limbs and n0 = -n^-1 mod 2^64 are immediates.
struct Wide {
  Limbs low;
  u64 top;
};
inline Wide mulModNAsm(const Limbs& a, const Limbs& b) {
  u64 c0, c1, c2, c3, c4, c5, t1, q, rax, rdx;
  __asm__(
      // row 0: acc = a b0
      "movq 0(%[b]), %%rax; mulq 0(%[a]); movq %%rax, %[c0]; movq %%rdx, %[c1]\n"
      "movq 0(%[b]), %%rax; mulq 8(%[a]); addq %%rax, %[c1]; adcq $0, %%rdx; movq %%rdx, %[c2]\n"
      "movq 0(%[b]), %%rax; mulq 16(%[a]); addq %%rax, %[c2]; adcq $0, %%rdx; movq %%rdx, %[c3]\n"
      "movq 0(%[b]), %%rax; mulq 24(%[a]); addq %%rax, %[c3]; adcq $0, %%rdx; movq %%rdx, %[c4]\n"
      "xorl %k[c5], %k[c5]\n"
      // reduce: q = low limb * n0; acc += q n, shift out a limb
      "movabsq $0xccd1c8aaee00bc4f, %[q]; imulq %[c0], %[q]\n"
      "movabsq $0xf3b9cac2fc632551, %%rax; mulq %[q]; addq %%rax, %[c0]; adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movabsq $0xbce6faada7179e84, %%rax; mulq %[q]; addq %[t1], %[c1]; adcq $0, %%rdx; addq %%rax, %[c1]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movabsq $0xffffffffffffffff, %%rax; mulq %[q]; addq %[t1], %[c2]; adcq $0, %%rdx; addq %%rax, %[c2]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movabsq $0xffffffff00000000, %%rax; mulq %[q]; addq %[t1], %[c3]; adcq $0, %%rdx; addq %%rax, %[c3]\n"
      "adcq %%rdx, %[c4]; adcq $0, %[c5]; xorl %k[c0], %k[c0]\n"
      // row 1: acc += a b1
      "movq 8(%[b]), %%rax; mulq 0(%[a]); addq %%rax, %[c1]; adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 8(%[b]), %%rax; mulq 8(%[a]); addq %[t1], %[c2]; adcq $0, %%rdx; addq %%rax, %[c2]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 8(%[b]), %%rax; mulq 16(%[a]); addq %[t1], %[c3]; adcq $0, %%rdx; addq %%rax, %[c3]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 8(%[b]), %%rax; mulq 24(%[a]); addq %[t1], %[c4]; adcq $0, %%rdx; addq %%rax, %[c4]\n"
      "adcq %%rdx, %[c5]; adcq $0, %[c0]\n"
      // reduce: q = low limb * n0; acc += q n, shift out a limb
      "movabsq $0xccd1c8aaee00bc4f, %[q]; imulq %[c1], %[q]\n"
      "movabsq $0xf3b9cac2fc632551, %%rax; mulq %[q]; addq %%rax, %[c1]; adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movabsq $0xbce6faada7179e84, %%rax; mulq %[q]; addq %[t1], %[c2]; adcq $0, %%rdx; addq %%rax, %[c2]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movabsq $0xffffffffffffffff, %%rax; mulq %[q]; addq %[t1], %[c3]; adcq $0, %%rdx; addq %%rax, %[c3]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movabsq $0xffffffff00000000, %%rax; mulq %[q]; addq %[t1], %[c4]; adcq $0, %%rdx; addq %%rax, %[c4]\n"
      "adcq %%rdx, %[c5]; adcq $0, %[c0]; xorl %k[c1], %k[c1]\n"
      // row 2: acc += a b2
      "movq 16(%[b]), %%rax; mulq 0(%[a]); addq %%rax, %[c2]; adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 16(%[b]), %%rax; mulq 8(%[a]); addq %[t1], %[c3]; adcq $0, %%rdx; addq %%rax, %[c3]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 16(%[b]), %%rax; mulq 16(%[a]); addq %[t1], %[c4]; adcq $0, %%rdx; addq %%rax, %[c4]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 16(%[b]), %%rax; mulq 24(%[a]); addq %[t1], %[c5]; adcq $0, %%rdx; addq %%rax, %[c5]\n"
      "adcq %%rdx, %[c0]; adcq $0, %[c1]\n"
      // reduce: q = low limb * n0; acc += q n, shift out a limb
      "movabsq $0xccd1c8aaee00bc4f, %[q]; imulq %[c2], %[q]\n"
      "movabsq $0xf3b9cac2fc632551, %%rax; mulq %[q]; addq %%rax, %[c2]; adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movabsq $0xbce6faada7179e84, %%rax; mulq %[q]; addq %[t1], %[c3]; adcq $0, %%rdx; addq %%rax, %[c3]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movabsq $0xffffffffffffffff, %%rax; mulq %[q]; addq %[t1], %[c4]; adcq $0, %%rdx; addq %%rax, %[c4]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movabsq $0xffffffff00000000, %%rax; mulq %[q]; addq %[t1], %[c5]; adcq $0, %%rdx; addq %%rax, %[c5]\n"
      "adcq %%rdx, %[c0]; adcq $0, %[c1]; xorl %k[c2], %k[c2]\n"
      // row 3: acc += a b3
      "movq 24(%[b]), %%rax; mulq 0(%[a]); addq %%rax, %[c3]; adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 24(%[b]), %%rax; mulq 8(%[a]); addq %[t1], %[c4]; adcq $0, %%rdx; addq %%rax, %[c4]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 24(%[b]), %%rax; mulq 16(%[a]); addq %[t1], %[c5]; adcq $0, %%rdx; addq %%rax, %[c5]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movq 24(%[b]), %%rax; mulq 24(%[a]); addq %[t1], %[c0]; adcq $0, %%rdx; addq %%rax, %[c0]\n"
      "adcq %%rdx, %[c1]; adcq $0, %[c2]\n"
      // reduce: q = low limb * n0; acc += q n, shift out a limb
      "movabsq $0xccd1c8aaee00bc4f, %[q]; imulq %[c3], %[q]\n"
      "movabsq $0xf3b9cac2fc632551, %%rax; mulq %[q]; addq %%rax, %[c3]; adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movabsq $0xbce6faada7179e84, %%rax; mulq %[q]; addq %[t1], %[c4]; adcq $0, %%rdx; addq %%rax, %[c4]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movabsq $0xffffffffffffffff, %%rax; mulq %[q]; addq %[t1], %[c5]; adcq $0, %%rdx; addq %%rax, %[c5]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movabsq $0xffffffff00000000, %%rax; mulq %[q]; addq %[t1], %[c0]; adcq $0, %%rdx; addq %%rax, %[c0]\n"
      "adcq %%rdx, %[c1]; adcq $0, %[c2]\n"
      : [c0] "=&r"(c0), [c1] "=&r"(c1), [c2] "=&r"(c2), [c3] "=&r"(c3), [c4] "=&r"(c4), [c5] "=&r"(c5),
        [t1] "=&r"(t1), [q] "=&r"(q), "=&a"(rax), "=&d"(rdx)
      : [a] "r"(a.data()), [b] "r"(b.data()), "m"(*reinterpret_cast<const u64(*)[4]>(a.data())),
        "m"(*reinterpret_cast<const u64(*)[4]>(b.data()))
      : "cc");
  return Wide{Limbs{c4, c5, c0, c1}, c2};
}

// a^2 / 2^256 mod n, for a below n: the squaring above with the
// four-multiplication reduction step of any odd modulus.
inline Limbs sqrModNAsm(const Limbs& a) {
  u64 t0, t1, t2, t3, t4, t5, t6, t7, x, rax, rdx;
  const u64* pointer = a.data();
  __asm__(
      // cross products a_i a_j, i < j, into t1..t6
      "movq 0(%[a]), %%rax; mulq 8(%[a]); movq %%rax, %[t1]; movq %%rdx, %[t2]\n"
      "movq 0(%[a]), %%rax; mulq 16(%[a]); addq %%rax, %[t2]; adcq $0, %%rdx; movq %%rdx, %[t3]\n"
      "movq 0(%[a]), %%rax; mulq 24(%[a]); addq %%rax, %[t3]; adcq $0, %%rdx; movq %%rdx, %[t4]\n"
      "movq 8(%[a]), %%rax; mulq 16(%[a]); addq %%rax, %[t3]; adcq $0, %%rdx; movq %%rdx, %[x]\n"
      "movq 8(%[a]), %%rax; mulq 24(%[a]); addq %[x], %[t4]; adcq $0, %%rdx; addq %%rax, %[t4]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t5]\n"
      "movq 16(%[a]), %%rax; mulq 24(%[a]); addq %%rax, %[t5]; adcq $0, %%rdx; movq %%rdx, %[t6]\n"
      // doubled
      "xorl %k[t7], %k[t7]; addq %[t1], %[t1]; adcq %[t2], %[t2]; adcq %[t3], %[t3]; adcq %[t4], %[t4]\n"
      "adcq %[t5], %[t5]; adcq %[t6], %[t6]; adcq $0, %[t7]\n"
      // plus the squares a_i^2 at limbs 2i, 2i+1
      "movq 0(%[a]), %%rax; mulq %%rax; movq %%rax, %[t0]; movq %%rdx, %[x]\n"
      "movq 8(%[a]), %%rax; mulq %%rax; addq %[x], %[t1]; adcq %%rax, %[t2]; adcq $0, %%rdx\n"
      "movq %%rdx, %[x]\n"
      "movq 16(%[a]), %%rax; mulq %%rax; addq %[x], %[t3]; adcq %%rax, %[t4]; adcq $0, %%rdx\n"
      "movq %%rdx, %[x]\n"
      "movq 24(%[a]), %%rax; mulq %%rax; addq %[x], %[t5]; adcq %%rax, %[t6]; adcq %%rdx, %[t7]\n"
      // reduce the low limb: q = limb * n0, add q n (the pointer register is free now)
      "movabsq $0xccd1c8aaee00bc4f, %[x]; imulq %[t0], %[x]\n"
      "movabsq $0xf3b9cac2fc632551, %%rax; mulq %[x]; addq %%rax, %[t0]; adcq $0, %%rdx; movq %%rdx, %[a]\n"
      "movabsq $0xbce6faada7179e84, %%rax; mulq %[x]; addq %[a], %[t1]; adcq $0, %%rdx; addq %%rax, %[t1]\n"
      "adcq $0, %%rdx; movq %%rdx, %[a]\n"
      "movabsq $0xffffffffffffffff, %%rax; mulq %[x]; addq %[a], %[t2]; adcq $0, %%rdx; addq %%rax, %[t2]\n"
      "adcq $0, %%rdx; movq %%rdx, %[a]\n"
      "movabsq $0xffffffff00000000, %%rax; mulq %[x]; addq %[a], %[t3]; adcq $0, %%rdx; addq %%rax, %[t3]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t0]\n"
      "movabsq $0xccd1c8aaee00bc4f, %[x]; imulq %[t1], %[x]\n"
      "movabsq $0xf3b9cac2fc632551, %%rax; mulq %[x]; addq %%rax, %[t1]; adcq $0, %%rdx; movq %%rdx, %[a]\n"
      "movabsq $0xbce6faada7179e84, %%rax; mulq %[x]; addq %[a], %[t2]; adcq $0, %%rdx; addq %%rax, %[t2]\n"
      "adcq $0, %%rdx; movq %%rdx, %[a]\n"
      "movabsq $0xffffffffffffffff, %%rax; mulq %[x]; addq %[a], %[t3]; adcq $0, %%rdx; addq %%rax, %[t3]\n"
      "adcq $0, %%rdx; movq %%rdx, %[a]\n"
      "movabsq $0xffffffff00000000, %%rax; mulq %[x]; addq %[a], %[t0]; adcq $0, %%rdx; addq %%rax, %[t0]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t1]\n"
      "movabsq $0xccd1c8aaee00bc4f, %[x]; imulq %[t2], %[x]\n"
      "movabsq $0xf3b9cac2fc632551, %%rax; mulq %[x]; addq %%rax, %[t2]; adcq $0, %%rdx; movq %%rdx, %[a]\n"
      "movabsq $0xbce6faada7179e84, %%rax; mulq %[x]; addq %[a], %[t3]; adcq $0, %%rdx; addq %%rax, %[t3]\n"
      "adcq $0, %%rdx; movq %%rdx, %[a]\n"
      "movabsq $0xffffffffffffffff, %%rax; mulq %[x]; addq %[a], %[t0]; adcq $0, %%rdx; addq %%rax, %[t0]\n"
      "adcq $0, %%rdx; movq %%rdx, %[a]\n"
      "movabsq $0xffffffff00000000, %%rax; mulq %[x]; addq %[a], %[t1]; adcq $0, %%rdx; addq %%rax, %[t1]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t2]\n"
      "movabsq $0xccd1c8aaee00bc4f, %[x]; imulq %[t3], %[x]\n"
      "movabsq $0xf3b9cac2fc632551, %%rax; mulq %[x]; addq %%rax, %[t3]; adcq $0, %%rdx; movq %%rdx, %[a]\n"
      "movabsq $0xbce6faada7179e84, %%rax; mulq %[x]; addq %[a], %[t0]; adcq $0, %%rdx; addq %%rax, %[t0]\n"
      "adcq $0, %%rdx; movq %%rdx, %[a]\n"
      "movabsq $0xffffffffffffffff, %%rax; mulq %[x]; addq %[a], %[t1]; adcq $0, %%rdx; addq %%rax, %[t1]\n"
      "adcq $0, %%rdx; movq %%rdx, %[a]\n"
      "movabsq $0xffffffff00000000, %%rax; mulq %[x]; addq %[a], %[t2]; adcq $0, %%rdx; addq %%rax, %[t2]\n"
      "adcq $0, %%rdx; movq %%rdx, %[t3]\n"
      // plus the high half; then subtract n unless that borrows
      "movl $0, %k[x]; addq %[t4], %[t0]; adcq %[t5], %[t1]; adcq %[t6], %[t2]; adcq %[t7], %[t3]\n"
      "adcq $0, %[x]\n"
      "movabsq $0xf3b9cac2fc632551, %%rax; movabsq $0xbce6faada7179e84, %%rdx\n"
      "movabsq $0xffffffff00000000, %[a]\n"
      "movq %[t0], %[t4]; movq %[t1], %[t5]; movq %[t2], %[t6]; movq %[t3], %[t7]\n"
      "subq %%rax, %[t4]; sbbq %%rdx, %[t5]; sbbq $-1, %[t6]; sbbq %[a], %[t7]; sbbq $0, %[x]\n"
      "cmovncq %[t4], %[t0]; cmovncq %[t5], %[t1]; cmovncq %[t6], %[t2]; cmovncq %[t7], %[t3]\n"
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5),
        [t6] "=&r"(t6), [t7] "=&r"(t7), [x] "=&r"(x), "=&a"(rax), "=&d"(rdx), [a] "+r"(pointer)
      : "m"(*reinterpret_cast<const u64(*)[4]>(a.data()))
      : "cc");
  return Limbs{t0, t1, t2, t3};
}

}  // namespace talvo_relay::p256_detail

#endif
