#pragma once

// Shared by EnvService and the store classes behind it (CardFolder, DataFiles, RecordStore,
// PackageStore, LocalAuditStore): the log category and the helpers of their log lines and
// messages.
#include "base/Json.h"

#include <QLoggingCategory>
#include <QString>

#include <string>
#include <string_view>

namespace orvane::env_log {

Q_DECLARE_LOGGING_CATEGORY(lcEnv)

inline QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

inline QString logLine(const char* prefix, std::string_view detail)
{
    return QString::fromUtf8(prefix) + qs(detail);
}

// Outside text in a log line or message: quoted and escaped, invalid UTF-8 replaced.
inline std::string quotedForLog(const std::string& text)
{
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace orvane::env_log
