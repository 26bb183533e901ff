#include "base/Random.h"

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace orvane {

std::string secureRandomText(std::string_view alphabet, std::size_t length)
{
    // Bytes at or above the largest multiple of the alphabet size are drawn again: taking
    // them modulo the size would favour the first characters.
    const std::size_t acceptedBelow = 256 - 256 % alphabet.size();
    std::string text;
    text.reserve(length);
    std::array<unsigned char, 64> bytes{};
    while (text.size() < length) {
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
            throw std::runtime_error("The secure random source failed");
        for (unsigned char b : bytes)
            if (b < acceptedBelow && text.size() < length)
                text.push_back(alphabet[b % alphabet.size()]);
    }
    return text;
}

} // namespace orvane
