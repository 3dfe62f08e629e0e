// Digests for the catalog and the packages: SHA-256, HMAC-SHA256 and a
// comparison that takes the same time wherever the digests differ.
#pragma once

#include <string>

#include "core/bytes.h"

namespace velkor {

// 32 raw bytes.
Bytes sha256(const Bytes& data);
Bytes hmac_sha256(const Bytes& key, const Bytes& message);

// True when the two are equal; the time taken does not depend on where they differ.
bool digests_equal(const Bytes& a, const Bytes& b);

// Lower-case hexadecimal text of the bytes.
std::string hex_text(const Bytes& bytes);

}  // namespace velkor
