// SHA1_Init and SHA1_Transform are deprecated in OpenSSL 3 in favour of EVP, which has no
// way to run the bare block function on a state of our choosing; they remain, and pick the
// processor's SHA instructions like every other SHA-1 in the library.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/Pbkdf2HmacSha1.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define BRIMWALD_SHA_LANES 1
#endif

namespace brimwald {
namespace {

constexpr std::size_t kBlockSize = SHA_CBLOCK;          // 64
constexpr std::size_t kDigestSize = SHA_DIGEST_LENGTH;  // 20
constexpr int kStateWords = 5;

static_assert(kBlockSize == 64 && kDigestSize == 20);
// The five state words lie one after the other at the start of the context; the block
// function reads them as one 16-byte and one 4-byte load.
static_assert(offsetof(SHA_CTX, h0) == 0 && offsetof(SHA_CTX, h4) == 16 && sizeof(SHA_LONG) == 4);

// The iteration loop's two steps. The block function loads the state and the block 16
// bytes at a time, so they are written 16 bytes at a time where the processor allows:
// a wide load of several narrow stores just made waits for them to reach the cache,
// which costs about a tenth of the derivation.
#if defined(__SSE2__)

// The state after a compression as the first 32 bytes of the next block: the digest (the
// five words, most significant byte first), the 0x80 that starts the padding, zeros.
inline void digestToBlock(const SHA_CTX& context, unsigned char* block) {
  __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&context));
  words = _mm_or_si128(_mm_slli_epi16(words, 8), _mm_srli_epi16(words, 8));
  words = _mm_shufflehi_epi16(_mm_shufflelo_epi16(words, 0xb1), 0xb1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block), words);
  const __m128i tail = _mm_or_si128(_mm_cvtsi32_si128(int(__builtin_bswap32(context.h4))),
                                    _mm_set_epi32(0, 0, 0x80, 0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 16), tail);
}

inline void setState(SHA_CTX& context, const SHA_LONG* state) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&context), _mm_loadu_si128(reinterpret_cast<const __m128i*>(state)));
  context.h4 = state[4];
}

#else

inline void digestToBlock(const SHA_CTX& context, unsigned char* block) {
  const SHA_LONG words[kStateWords] = {context.h0, context.h1, context.h2, context.h3, context.h4};
  for (int i = 0; i < kStateWords; ++i) {
    block[4 * i] = static_cast<unsigned char>(words[i] >> 24);
    block[4 * i + 1] = static_cast<unsigned char>(words[i] >> 16);
    block[4 * i + 2] = static_cast<unsigned char>(words[i] >> 8);
    block[4 * i + 3] = static_cast<unsigned char>(words[i]);
  }
  block[kDigestSize] = 0x80;
}

inline void setState(SHA_CTX& context, const SHA_LONG* state) {
  context.h0 = state[0];
  context.h1 = state[1];
  context.h2 = state[2];
  context.h3 = state[3];
  context.h4 = state[4];
}

#endif

void getState(const SHA_CTX& context, SHA_LONG* state) {
  state[0] = context.h0;
  state[1] = context.h1;
  state[2] = context.h2;
  state[3] = context.h3;
  state[4] = context.h4;
}

// Everything secret of one derivation, on the stack, wiped when it goes.
struct Material {
  unsigned char key[kBlockSize] = {};  // the password (or its digest) padded with zeros
  alignas(16) unsigned char padded[kBlockSize] = {};
  // The one block every iteration compresses twice: a 20-byte digest, then the SHA-1
  // padding for a message of 64 + 20 bytes (the key block before it).
  alignas(16) unsigned char block[kBlockSize] = {};
  alignas(16) SHA_CTX context = {};
  alignas(16) SHA_LONG inner[kStateWords] = {};  // state after the key xor ipad block
  alignas(16) SHA_LONG outer[kStateWords] = {};  // state after the key xor opad block
  SHA_LONG t[kStateWords] = {};                  // xor of all HMACs of this output block

  Material() = default;
  Material(const Material&) = delete;
  Material& operator=(const Material&) = delete;
  ~Material() { OPENSSL_cleanse(this, sizeof *this); }

  // The state after compressing the key xor-ed with `pad` from SHA-1's initial state.
  void keyState(unsigned char pad, SHA_LONG* state) {
    for (std::size_t i = 0; i < kBlockSize; ++i) padded[i] = key[i] ^ pad;
    SHA1_Init(&context);
    SHA1_Transform(&context, padded);
    getState(context, state);
  }
};

// U1 of output block `index` = HMAC(password, salt || index as 4 bytes, most significant
// first): the inner hash runs on from the ipad state over a message of any length. Leaves
// the outer state in m.context (and its words in `state`) and the fixed block's padding
// in place after the digest.
void firstHmac(Material& m, const unsigned char* salt, std::size_t saltSize, std::uint64_t index, SHA_LONG* state) {
  const unsigned char counter[4] = {static_cast<unsigned char>(index >> 24), static_cast<unsigned char>(index >> 16),
                                    static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index)};
  setState(m.context, m.inner);
  m.context.Nl = kBlockSize * 8;  // bits hashed so far: the key block
  m.context.Nh = 0;
  m.context.num = 0;
  SHA1_Update(&m.context, salt, saltSize);
  SHA1_Update(&m.context, counter, sizeof counter);
  SHA1_Final(m.block, &m.context);  // the inner digest lands where the outer block wants it
  setState(m.context, m.outer);
  SHA1_Transform(&m.context, m.block);
  getState(m.context, state);
}


#if defined(BRIMWALD_SHA_LANES)

// ---- The iterations of several output blocks at once, with the processor's SHA instructions.
//
// One compression is a chain of twenty dependent round instructions, so a single chain keeps
// the SHA unit waiting most of the time; the output blocks of a derivation (and the two keys of
// a container) are independent chains, and running them side by side in registers fills those
// waits. The state stays in the instructions' own layout the whole time: word A in the highest
// lane of one register, E in the highest lane of another. The fixed block of an iteration is
// then the previous state itself (the digest's first four words are exactly that register, the
// fifth with the padding's 0x80 beside it), so nothing is stored, reloaded or byte-swapped
// between compressions.

// Three chains side by side come nearest the SHA unit's throughput; a fourth no longer fits
// the sixteen registers the instructions can use, and its spills cost more than it brings.
constexpr int kLanes = 3;
// Output blocks derived together: the four of a container's two keys, or six of a longer key.
constexpr int kMaxChains = 6;

bool processorHasShaLanes() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
  }();
  return has;
}

// The state of one chain in the instructions' layout.
struct LaneState {
  __m128i abcd;
  __m128i e;  // E in the highest lane, zeros below
};

#define BRIMWALD_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

BRIMWALD_SHA_TARGET LaneState laneFromWords(const SHA_LONG* state) {
  return {_mm_set_epi32(int(state[0]), int(state[1]), int(state[2]), int(state[3])),
          _mm_set_epi32(int(state[4]), 0, 0, 0)};
}

BRIMWALD_SHA_TARGET void laneToWords(const LaneState& lane, SHA_LONG* state) {
  alignas(16) SHA_LONG words[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(words), lane.abcd);
  state[0] = words[3];
  state[1] = words[2];
  state[2] = words[1];
  state[3] = words[0];
  state[4] = static_cast<SHA_LONG>(_mm_extract_epi32(lane.e, 3));
}

// Compresses, for every lane, the fixed block that holds the lane's digest, starting each from
// the same state `from`; the lane's state becomes the result.
template <int N>
BRIMWALD_SHA_TARGET void compressDigests(const LaneState& from, LaneState* lanes) {
  // The fixed words 5 .. 15: the padding's 0x80 after the digest, zeros, and the message length
  // in bits (the 64-byte key block and the 20-byte digest).
  const __m128i padding1 = _mm_set_epi32(0, int(0x80000000u), 0, 0);
  const __m128i zero = _mm_setzero_si128();
  const __m128i length = _mm_set_epi32(0, 0, 0, (64 + 20) * 8);
  __m128i w[N][4];
  __m128i abcd[N], e[N], previous[N];
#pragma GCC unroll 4
  for (int l = 0; l < N; ++l) {
    w[l][0] = lanes[l].abcd;
    w[l][1] = _mm_or_si128(lanes[l].e, padding1);
    w[l][2] = zero;
    w[l][3] = length;
    abcd[l] = from.abcd;
  }
#pragma GCC unroll 20
  for (int group = 0; group < 20; ++group) {
#pragma GCC unroll 4
    for (int l = 0; l < N; ++l) {
      __m128i& now = w[l][group & 3];
      if (group >= 4) {
        now = _mm_sha1msg2_epu32(
            _mm_xor_si128(_mm_sha1msg1_epu32(now, w[l][(group + 1) & 3]), w[l][(group + 2) & 3]),
            w[l][(group + 3) & 3]);
      }
      const __m128i input = group == 0 ? _mm_add_epi32(from.e, now) : _mm_sha1nexte_epu32(previous[l], now);
      previous[l] = abcd[l];
      switch (group / 5) {
        case 0: abcd[l] = _mm_sha1rnds4_epu32(abcd[l], input, 0); break;
        case 1: abcd[l] = _mm_sha1rnds4_epu32(abcd[l], input, 1); break;
        case 2: abcd[l] = _mm_sha1rnds4_epu32(abcd[l], input, 2); break;
        default: abcd[l] = _mm_sha1rnds4_epu32(abcd[l], input, 3); break;
      }
    }
  }
#pragma GCC unroll 4
  for (int l = 0; l < N; ++l) {
    e[l] = _mm_sha1nexte_epu32(previous[l], from.e);
    lanes[l].abcd = _mm_add_epi32(abcd[l], from.abcd);
    lanes[l].e = e[l];
  }
}

// One output block under way: its latest HMAC, the xor of all its HMACs so far, and the
// iterations still to run.
struct Chain {
  alignas(16) SHA_LONG u[kStateWords];
  alignas(16) SHA_LONG t[kStateWords];
  unsigned left;
};

// Runs `steps` iterations of N chains side by side.
template <int N>
__attribute__((target("sha,sse4.1,ssse3"))) void iterateLanes(const SHA_LONG* inner, const SHA_LONG* outer,
                                                              Chain* const* chains, unsigned steps) {
  const LaneState innerState = laneFromWords(inner);
  const LaneState outerState = laneFromWords(outer);
  LaneState lanes[N];
  LaneState sums[N];
  for (int l = 0; l < N; ++l) {
    lanes[l] = laneFromWords(chains[l]->u);
    sums[l] = laneFromWords(chains[l]->t);
  }
  for (unsigned j = 0; j < steps; ++j) {
    compressDigests<N>(innerState, lanes);
    compressDigests<N>(outerState, lanes);
#pragma GCC unroll 4
    for (int l = 0; l < N; ++l) {
      sums[l].abcd = _mm_xor_si128(sums[l].abcd, lanes[l].abcd);
      sums[l].e = _mm_xor_si128(sums[l].e, lanes[l].e);
    }
  }
  for (int l = 0; l < N; ++l) {
    laneToWords(lanes[l], chains[l]->u);
    laneToWords(sums[l], chains[l]->t);
    chains[l]->left -= steps;
  }
  OPENSSL_cleanse(lanes, sizeof lanes);
  OPENSSL_cleanse(sums, sizeof sums);
}

#undef BRIMWALD_SHA_TARGET

// Runs every chain to its end, kLanes at a time. A number of chains that kLanes does not
// divide (a container's two keys are four) would leave lanes idle for a whole run, so the
// chains take turns instead: a short stretch at a time, always the ones with the most left,
// until all are done at about the same moment.
void iterateChains(const SHA_LONG* inner, const SHA_LONG* outer, Chain* chains, int count) {
  constexpr unsigned kStretch = 256;
  Chain* order[kMaxChains];
  for (int i = 0; i < count; ++i) order[i] = &chains[i];
  for (;;) {
    std::stable_sort(order, order + count, [](const Chain* a, const Chain* b) { return a->left > b->left; });
    const int lanes =
        int(std::count_if(order, order + std::min(count, kLanes), [](const Chain* c) { return c->left > 0; }));
    if (lanes == 0) return;
    const unsigned steps = std::min(kStretch, order[lanes - 1]->left);
    switch (lanes) {
      case 1: iterateLanes<1>(inner, outer, order, steps); break;
      case 2: iterateLanes<2>(inner, outer, order, steps); break;
      default: iterateLanes<3>(inner, outer, order, steps); break;
    }
  }
}

#endif

}  // namespace

bool pbkdf2HmacSha1(const unsigned char* password, std::size_t passwordSize, const unsigned char* salt,
                    std::size_t saltSize, unsigned int iterations, unsigned char* out, std::size_t outSize) {
  return pbkdf2HmacSha1(password, passwordSize, &salt, saltSize, 1, iterations, &out, outSize);
}

bool pbkdf2HmacSha1(const unsigned char* password, std::size_t passwordSize, const unsigned char* const* salts,
                    std::size_t saltSize, std::size_t count, unsigned int iterations, unsigned char* const* outs,
                    std::size_t outSize) {
  if (iterations == 0 || outSize == 0 || count == 0) return false;
  const std::uint64_t blocks = (std::uint64_t(outSize) + kDigestSize - 1) / kDigestSize;
  if (blocks > 0xffffffffu || count > UINT64_MAX / blocks) return false;

  Material m;
  if (passwordSize > kBlockSize) {
    SHA1_Init(&m.context);
    SHA1_Update(&m.context, password, passwordSize);
    SHA1_Final(m.key, &m.context);
  } else if (passwordSize > 0) {
    std::memcpy(m.key, password, passwordSize);
  }
  m.keyState(0x36, m.inner);
  m.keyState(0x5c, m.outer);

  // The padding of the fixed block: 0x80 after the digest, zeros, and the message length
  // in bits (the key block and the digest) in the last two bytes.
  constexpr unsigned kHmacMessageBits = (kBlockSize + kDigestSize) * 8;
  m.block[kDigestSize] = 0x80;
  m.block[kBlockSize - 2] = static_cast<unsigned char>(kHmacMessageBits >> 8);
  m.block[kBlockSize - 1] = static_cast<unsigned char>(kHmacMessageBits);

  // Output block `index` (from 1) of derivation `which` lands at its place in outs[which].
  const auto place = [&](std::size_t which, std::uint64_t index) {
    const std::size_t offset = std::size_t(index - 1) * kDigestSize;
    std::memcpy(outs[which] + offset, m.block, std::min(kDigestSize, outSize - offset));
  };

#if defined(BRIMWALD_SHA_LANES)
  if (processorHasShaLanes()) {
    // Up to kMaxChains output blocks at a time, of one derivation or of several: each one's
    // first HMAC as below, then their iterations side by side.
    Chain chains[kMaxChains];
    const std::uint64_t total = blocks * count;
    for (std::uint64_t first = 0; first < total; first += kMaxChains) {
      const int taken = int(std::min<std::uint64_t>(kMaxChains, total - first));
      for (int c = 0; c < taken; ++c) {
        const std::uint64_t item = first + std::uint64_t(c);
        firstHmac(m, salts[item / blocks], saltSize, item % blocks + 1, chains[c].u);
        std::memcpy(chains[c].t, chains[c].u, sizeof chains[c].t);
        chains[c].left = iterations - 1;
      }
      iterateChains(m.inner, m.outer, chains, taken);
      for (int c = 0; c < taken; ++c) {
        const std::uint64_t item = first + std::uint64_t(c);
        setState(m.context, chains[c].t);
        digestToBlock(m.context, m.block);
        place(std::size_t(item / blocks), item % blocks + 1);
      }
    }
    OPENSSL_cleanse(chains, sizeof chains);
    return true;
  }
#endif

  for (std::size_t which = 0; which < count; ++which) {
    for (std::uint64_t index = 1; index <= blocks; ++index) {
      firstHmac(m, salts[which], saltSize, index, m.t);

      // U(j) = HMAC(password, U(j-1)): two compressions of the fixed block, the previous
      // HMAC taken straight from the state the last compression left.
      for (unsigned int j = 1; j < iterations; ++j) {
        digestToBlock(m.context, m.block);
        setState(m.context, m.inner);
        SHA1_Transform(&m.context, m.block);
        digestToBlock(m.context, m.block);
        setState(m.context, m.outer);
        SHA1_Transform(&m.context, m.block);
        m.t[0] ^= m.context.h0;
        m.t[1] ^= m.context.h1;
        m.t[2] ^= m.context.h2;
        m.t[3] ^= m.context.h3;
        m.t[4] ^= m.context.h4;
      }

      setState(m.context, m.t);
      digestToBlock(m.context, m.block);
      place(which, index);
    }
  }
  return true;
}

}  // namespace brimwald
