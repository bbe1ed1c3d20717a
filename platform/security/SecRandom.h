#pragma once
// Cryptographically strong random bytes.

#include <cstddef>

struct SecRandom;
using SecRandomRef = const SecRandom*;
inline constexpr SecRandomRef kSecRandomDefault = nullptr;

// Fills `count` bytes at `bytes`; errSecSuccess (0), or errSecParam for a null
// buffer, or errSecIO when the generator fails.
int SecRandomCopyBytes(SecRandomRef rnd, std::size_t count, void* bytes);
