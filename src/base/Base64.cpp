/*
 * Converts between bytes and Base64 text with QByteArray's codec, adding a length check to make
 * decoding strict.
 */
#include "base/Base64.h"

#include <QByteArray>

namespace orvane {

std::string base64Encode(std::span<const std::uint8_t> bytes)
{
    const QByteArray raw(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    return raw.toBase64().toStdString();
}

std::string base64Encode(std::string_view bytes)
{
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return raw.toBase64().toStdString();
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text)
{
    // Qt's decoder accepts text without padding, so the length is checked first: "QUI" is refused,
    // while "QUI=" gives the two bytes of "AB". Empty text passes and gives an empty vector, not
    // none.
    if (text.size() % 4 != 0)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray(text.data(), static_cast<qsizetype>(text.size())),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const QByteArray& out = *decoded;
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

} // namespace orvane
