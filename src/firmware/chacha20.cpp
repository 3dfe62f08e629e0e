/*
 * Encrypts and decrypts by XORing data with a ChaCha20 key stream. _chacha20 checks the sizes and
 * asks chacha20_block for one 64-byte block per counter value, starting at 0. Each block depends
 * only on key, nonce and counter, so no state is kept between calls. A nonce must not be used
 * twice with one key, since both texts would then share the same key stream.
 */
#include "firmware/chacha20.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace velkor {

namespace {

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined.
uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Bytes 01 02 03 04 give 0x04030201 on any machine. Each byte is widened before its shift, since a
// plain int could overflow at 24 bits.
uint32_t load_le(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
    a += b;
    d = rotl(d ^ a, 16);
    c += d;
    b = rotl(b ^ c, 12);
    a += b;
    d = rotl(d ^ a, 8);
    c += d;
    b = rotl(b ^ c, 7);
}

}  // namespace

void chacha20_block(const unsigned char key[32], const unsigned char nonce[12], unsigned counter,
                    unsigned char out[64]) {
    // Sixteen words: 0 to 3 fixed, 4 to 11 the key, 12 the counter, 13 to 15 the nonce.
    uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    for (int i = 0; i < 8; ++i) state[4 + i] = load_le(key + 4 * i);
    state[12] = uint32_t(counter);
    for (int i = 0; i < 3; ++i) state[13 + i] = load_le(nonce + 4 * i);

    uint32_t x[16];
    std::memcpy(x, state, sizeof x);
    // Each pass is two rounds, four column steps and then four diagonal ones, making 20 rounds;
    // the order matters.
    for (int round = 0; round < 10; ++round) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) {
        // Adding the starting state keeps the rounds from being run backwards to recover the key.
        const uint32_t v = x[i] + state[i];
        out[4 * i] = static_cast<unsigned char>(v);
        out[4 * i + 1] = static_cast<unsigned char>(v >> 8);
        out[4 * i + 2] = static_cast<unsigned char>(v >> 16);
        out[4 * i + 3] = static_cast<unsigned char>(v >> 24);
    }
}

Bytes _chacha20(const Bytes& key, const Bytes& nonce, const Bytes& data) {
    if (key.size() != 32 || nonce.size() != 12) throw std::invalid_argument("ChaCha20 needs a 32-byte key and a 12-byte nonce");
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* n = reinterpret_cast<const unsigned char*>(nonce.data());
    Bytes out(data);
    unsigned char stream[64];
    unsigned counter = 0;
    for (size_t at = 0; at < out.size(); at += 64, ++counter) {
        chacha20_block(k, n, counter, stream);
        // The last block may be partial: 100 bytes use all 64 of block 0 and 36 of block 1.
        const size_t take = out.size() - at < 64 ? out.size() - at : 64;
        for (size_t i = 0; i < take; ++i) out[at + i] = static_cast<char>(out[at + i] ^ stream[i]);
    }
    return out;
}

}  // namespace velkor
