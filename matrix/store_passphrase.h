#pragma once

#include <cstdint>

namespace tovan::matrix {

// Where the store passphrase comes from. Only a random secret the program drew
// itself goes without stretching; any other keeps the slow derivation.
enum class PassphraseOrigin : std::uint8_t { unknown, drawn };

}  // namespace tovan::matrix
