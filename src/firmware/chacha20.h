// The catalog's cipher: ChaCha20 with a 256-bit key, a 96-bit nonce and a
// 32-bit block counter that starts at 0.
#pragma once

#include "core/bytes.h"

namespace velkor {

// `key` is 32 bytes and `nonce` 12 (the callers see to it). Returns `data`
// XORed with the key stream, as long as `data`; the same call decrypts.
Bytes _chacha20(const Bytes& key, const Bytes& nonce, const Bytes& data);

// One 64-byte block of key stream for `counter` (exposed for tests).
void chacha20_block(const unsigned char key[32], const unsigned char nonce[12], unsigned counter,
                    unsigned char out[64]);

}  // namespace velkor
