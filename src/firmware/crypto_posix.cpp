// SHA-256 and HMAC-SHA256 from OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "firmware/crypto.h"

namespace velkor {

Bytes sha256(const Bytes& data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    if (!SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out))
        throw std::runtime_error("SHA-256 failed");
    return Bytes(reinterpret_cast<const char*>(out), sizeof out);
}

Bytes hmac_sha256(const Bytes& key, const Bytes& message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // An empty key is a key like any other; OpenSSL wants a non-null pointer for it.
    static const unsigned char none = 0;
    const unsigned char* k = key.empty() ? &none : reinterpret_cast<const unsigned char*>(key.data());
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), out, &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return Bytes(reinterpret_cast<const char*>(out), len);
}

}  // namespace velkor
