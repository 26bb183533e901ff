/*
 * Fills and wipes a secret's buffer.
 */
#include "Secret.h"

#include <openssl/crypto.h>

namespace veltra {

void SecretText::assign(std::string_view text)
{
    // The old bytes go first, since assign could free them unwiped.
    wipe();
    m_bytes.assign(text.begin(), text.end());
}

void SecretText::wipe()
{
    if (!m_bytes.empty())
        OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
}

} // namespace veltra
