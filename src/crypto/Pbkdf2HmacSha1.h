#pragma once
// PBKDF2 with HMAC-SHA1, the derivation behind both keys of every encrypted container.
//
// Each iteration of PBKDF2 is one HMAC over the previous 20-byte result, and an HMAC over
// 20 bytes is exactly two SHA-1 compressions once the padded password's inner and outer
// states are known. This routine computes those two states once per derivation and then
// runs the SHA-1 block function directly on one fixed 64-byte block, so an iteration
// costs two compressions and nothing else: no hash contexts copied, set up or wiped, no
// allocation. On a processor with SHA instructions the iterations of several output
// blocks (a container key has two, a container's two keys four) run side by side in
// registers, three at a time, taking turns where there are more: a key costs little more
// than half of two blocks one after the other, a container's two keys a third less than two
// keys one after the other. The result is the standard PBKDF2-HMAC-SHA1 (RFC 8018) for any
// password, salt, iteration count and output length.
//
// Stateless and thread safe; the password, the HMAC states and every intermediate value
// are wiped before it returns.

#include <cstddef>

namespace brimwald {

// Writes outSize bytes of PBKDF2-HMAC-SHA1 of the password and salt with the given
// iteration count to out. Passwords longer than 64 bytes are hashed first, as HMAC
// requires. False (and nothing written) when iterations is 0, outSize is 0, or outSize is
// beyond what PBKDF2 can make ((2^32 - 1) blocks of 20 bytes); true otherwise.
bool pbkdf2HmacSha1(const unsigned char* password, std::size_t passwordSize, const unsigned char* salt,
                    std::size_t saltSize, unsigned int iterations, unsigned char* out, std::size_t outSize);

// The same for `count` salts of saltSize bytes each with one password: outs[i] receives the
// outSize bytes of the derivation with salts[i]. The output blocks of all of them iterate side
// by side, so that two keys cost much less than two derivations one after the other where the
// processor has SHA instructions. False (and nothing written) also when count is 0.
bool pbkdf2HmacSha1(const unsigned char* password, std::size_t passwordSize, const unsigned char* const* salts,
                    std::size_t saltSize, std::size_t count, unsigned int iterations, unsigned char* const* outs,
                    std::size_t outSize);

}  // namespace brimwald
