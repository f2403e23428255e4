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

}  // namespace

bool pbkdf2HmacSha1(const unsigned char* password, std::size_t passwordSize, const unsigned char* salt,
                    std::size_t saltSize, unsigned int iterations, unsigned char* out, std::size_t outSize) {
  if (iterations == 0 || outSize == 0) return false;
  const std::uint64_t blocks = (std::uint64_t(outSize) + kDigestSize - 1) / kDigestSize;
  if (blocks > 0xffffffffu) return false;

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

  for (std::uint64_t index = 1; index <= blocks; ++index) {
    // U1 = HMAC(password, salt || index as 4 bytes, most significant first): the inner
    // hash runs on from the ipad state over a message of any length.
    const unsigned char counter[4] = {static_cast<unsigned char>(index >> 24),
                                      static_cast<unsigned char>(index >> 16),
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
    getState(m.context, m.t);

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
    const std::size_t offset = std::size_t(index - 1) * kDigestSize;
    std::memcpy(out + offset, m.block, std::min(kDigestSize, outSize - offset));
  }
  return true;
}

}  // namespace brimwald
