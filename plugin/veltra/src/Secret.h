#pragma once

#include <string_view>
#include <vector>

namespace veltra {

// A PIN or another secret: held in one buffer that is never grown, and wiped with
// OPENSSL_cleanse when it goes or is replaced. Neither copied nor moved, so no stray copy
// of the bytes is left behind.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text) { assign(text); }
    ~SecretText() { wipe(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    void assign(std::string_view text);
    void wipe();
    std::string_view view() const { return {m_bytes.data(), m_bytes.size()}; }
    bool empty() const { return m_bytes.empty(); }

private:
    std::vector<char> m_bytes;
};

} // namespace veltra
