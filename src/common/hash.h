// Hashing for the library's maps.
//  - fast hashes (fixed, non-cryptographic) for per-thread caches and pools;
//  - randomly seeded hashers for maps whose iteration order must not be relied on.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace callvane {

inline uint64_t mix64(uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

inline uint64_t mum64(uint64_t a, uint64_t b) noexcept {
    __uint128_t r = static_cast<__uint128_t>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// 64-bit digest of a byte string (wyhash-style), with a seed.
inline uint64_t hash_bytes(const void* data, size_t len, uint64_t seed = 0) noexcept {
    const auto* p = static_cast<const unsigned char*>(data);
    const uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL;
    uint64_t h = seed ^ mum64(seed ^ k0, k1) ^ len;
    auto rd8 = [](const unsigned char* q) {
        uint64_t v;
        std::memcpy(&v, q, 8);
        return v;
    };
    while (len >= 16) {
        h = mum64(rd8(p) ^ k1, rd8(p + 8) ^ h);
        p += 16;
        len -= 16;
    }
    uint64_t a = 0, b = 0;
    if (len >= 8) {
        a = rd8(p);
        b = rd8(p + len - 8);
    } else if (len >= 4) {
        uint32_t x, y;
        std::memcpy(&x, p, 4);
        std::memcpy(&y, p + len - 4, 4);
        a = x;
        b = y;
    } else if (len > 0) {
        a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[len >> 1]) << 8) | p[len - 1];
    }
    return mum64(a ^ k1 ^ h, b ^ k0) ^ h;
}

inline uint64_t hash_str(std::string_view s, uint64_t seed = 0) noexcept {
    return hash_bytes(s.data(), s.size(), seed);
}

// Fast hash of an integer or pointer key.
struct FastIntHash {
    size_t operator()(uint64_t v) const noexcept { return static_cast<size_t>(mix64(v)); }
    size_t operator()(const void* p) const noexcept {
        return static_cast<size_t>(mix64(reinterpret_cast<uintptr_t>(p)));
    }
};

// Fast hash of texts (transparent: accepts any string-like type).
struct FastStrHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return static_cast<size_t>(hash_str(s)); }
};

// A fresh random 64-bit seed (per map), from the thread's seed source.
uint64_t random_seed() noexcept;

// Randomly seeded hash of texts; each map constructed with its own seed.
struct SeededStrHash {
    using is_transparent = void;
    uint64_t seed;
    SeededStrHash() noexcept : seed(random_seed()) {}
    size_t operator()(std::string_view s) const noexcept { return static_cast<size_t>(hash_str(s, seed)); }
};

struct StrEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

}  // namespace callvane
