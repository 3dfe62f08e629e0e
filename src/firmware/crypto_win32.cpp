// SHA-256 and HMAC-SHA256 on the system's BCrypt.
#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "firmware/crypto.h"

namespace velkor {

namespace {

Bytes digest(const Bytes* key, const Bytes& data) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, key ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0) < 0)
        throw std::runtime_error("SHA-256 is not available");
    BCRYPT_HASH_HANDLE hash = nullptr;
    // An empty HMAC key is a key like any other; BCrypt wants a non-null pointer for it.
    static UCHAR none = 0;
    PUCHAR k = key ? (key->empty() ? &none : reinterpret_cast<PUCHAR>(const_cast<char*>(key->data()))) : nullptr;
    NTSTATUS st = BCryptCreateHash(alg, &hash, nullptr, 0, k, key ? static_cast<ULONG>(key->size()) : 0, 0);
    UCHAR out[32];
    if (st >= 0 && !data.empty())
        st = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), static_cast<ULONG>(data.size()),
                            0);
    if (st >= 0) st = BCryptFinishHash(hash, out, sizeof out, 0);
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    if (st < 0) throw std::runtime_error("SHA-256 failed");
    return Bytes(reinterpret_cast<const char*>(out), sizeof out);
}

}  // namespace

Bytes sha256(const Bytes& data) { return digest(nullptr, data); }

Bytes hmac_sha256(const Bytes& key, const Bytes& message) { return digest(&key, message); }

}  // namespace velkor
