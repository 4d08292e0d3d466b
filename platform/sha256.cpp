/*
 * Computes SHA-256 incrementally. Update gathers input into 64-byte blocks and passes them to
 * Blocks, which folds them into the eight-word state m_h with either the processor's SHA
 * instructions or the portable rounds; both give the same state. HexDigest pads through Update as
 * well, then prints the state. The choice of rounds is one process-wide switch combined with a
 * processor check, and is made afresh on each call of Blocks.
 */
#include "platform/sha256.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
// Set only for x86-64 with a GNU-compatible compiler; elsewhere CpuHasSha is constantly false and
// the portable rounds do all the work.
#define VARNEX_SHA_X86 1
#endif

namespace platform {

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `n` must be 1 to 31: with 0 or 32 one of the shifts would be by the full width, which is
// undefined.
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void PortableBlock(uint32_t* h, const uint8_t* p) {
    uint32_t w[64];
    // Words are big-endian in the message, so they are put together byte by byte, whatever the
    // host's byte order.
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) | (uint32_t{p[4 * i + 2]} << 8) | p[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = hh + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The variables move down one place from the last to the first, so that each is read
        // before it is overwritten.
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The block's result is added to the state it started from, which chains the blocks together.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

#ifdef VARNEX_SHA_X86
// The same rounds with the processor's SHA instructions, about five times as fast: the state is
// kept as the two halves the instructions take (ABEF and CDGH), the message schedule four words
// at a time in four registers used in turn.
__attribute__((target("sha,sse4.1"))) void HardwareBlocks(uint32_t* h, const uint8_t* p, std::size_t count) {
    // Reverses the bytes within each 32-bit word, to read the big-endian message on a
    // little-endian processor.
    const __m128i kByteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);  // CDAB
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);  // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);     // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);          // CDGH
    for (; count > 0; --count, p += 64) {
        const __m128i abef = state0, cdgh = state1;
        __m128i w[4];
        // Unrolled, so that the four schedule registers are named at compile time and stay in
        // registers.
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            __m128i& cur = w[g % 4];
            if (g < 4) cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), kByteSwap);
            __m128i msg = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
            // Does two rounds with the lower two words of `msg`. The result is the new ABEF, while
            // the old ABEF serves as the new CDGH, so the two variables swap roles here and swap
            // back in the second call.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            // Completes the schedule words of group g + 1. Groups 0 to 3 come from the message, so
            // this runs only from g = 3, to make group 4, up to g = 14, to make group 15.
            if (g >= 3 && g <= 14) {
                __m128i& next = w[(g + 1) % 4];
                // Adds the words seven places back, which straddle two registers: for g = 3 the
                // new words are 16 to 19 and the ones added are 9 to 12.
                next = _mm_add_epi32(next, _mm_alignr_epi8(cur, w[(g + 3) % 4], 4));
                next = _mm_sha256msg2_epu32(next, cur);
            }
            // Moves the upper two words down for the other two rounds of this group.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            // Begins the words that will replace group g - 1 three steps later. It has to follow
            // the step above, which still reads that group unmodified; after g = 12 no further
            // group is needed.
            if (g >= 1 && g <= 12) {
                __m128i& prev = w[(g + 3) % 4];
                prev = _mm_sha256msg1_epu32(prev, cur);
            }
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);      // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);   // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);   // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), state1);
}

// Asked of the processor itself: not every compiler's __builtin_cpu_supports knows "sha".
bool CpuHasSha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Fails when the processor lacks the queried leaf, which counts as having no SHA instructions.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b & (1u << 29)) != 0;  // CPUID.(EAX=7,ECX=0):EBX bit 29
    return sse41 && sha;
}
#else
bool CpuHasSha() { return false; }
#endif

std::atomic<bool> g_useHardware{true};

}  // namespace

bool Sha256::HardwareAvailable() {
    // The processor is asked once, on the first call; later calls reuse the answer.
    static const bool has = CpuHasSha();
    return has;
}

void Sha256::UseHardware(bool on) { g_useHardware.store(on, std::memory_order_relaxed); }

void Sha256::Blocks(const uint8_t* p, std::size_t count) {
#ifdef VARNEX_SHA_X86
    // The switch can only turn the hardware rounds off; switching it on does not force them on a
    // processor without them.
    if (HardwareAvailable() && g_useHardware.load(std::memory_order_relaxed)) {
        HardwareBlocks(m_h.data(), p, count);
        return;
    }
#endif
    for (; count > 0; --count, p += 64) PortableBlock(m_h.data(), p);
}

Sha256::Sha256()
    : m_h{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::Update(const void* data, std::size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    m_total += n;
    // A partly filled buffer goes first, to keep the bytes in order. Between calls m_used stays
    // below 64.
    if (m_used > 0) {
        const std::size_t take = n < 64 - m_used ? n : 64 - m_used;
        std::memcpy(m_buf.data() + m_used, p, take);
        m_used += take;
        p += take;
        n -= take;
        if (m_used < 64) return;
        Blocks(m_buf.data(), 1);
        m_used = 0;
    }
    // Whole blocks are hashed straight from the caller's memory; only the tail is copied.
    Blocks(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
    std::memcpy(m_buf.data(), p, n);
    m_used = n;
}

std::string Sha256::HexDigest() {
    // Taken before padding, because the Update calls below add to m_total too.
    const uint64_t bits = m_total * 8;
    // Padding is 0x80, zeros up to byte 56, then eight bytes of length. A 3-byte message takes 52
    // zeros and fits one block; a 60-byte one has no room for the length, so the zeros run on
    // through a second block.
    const uint8_t pad = 0x80;
    Update(&pad, 1);
    const uint8_t zero = 0;
    while (m_used != 56) Update(&zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // Brings the buffer to exactly 64 bytes, so the last block is folded into m_h before it is
    // printed.
    Update(len, 8);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint32_t v : m_h)
        for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
    return out;
}

}  // namespace platform
