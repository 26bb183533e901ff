#pragma once

#include <QLoggingCategory>
#include <QString>

#include <string>
#include <string_view>

namespace orvane::taxcore_log {

// The developer log of the TaxCore background services.
Q_DECLARE_LOGGING_CATEGORY(lcTaxCore)

inline QString line(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
inline QString line(std::string_view text, std::string_view more)
{
    return line(std::string(text) + std::string(more));
}

} // namespace orvane::taxcore_log
