#pragma once

// The files of the road's card as TaxCore would have left them, and where they lie, without
// the rest of any fixture: a test that wires the card and its environment by hand uses them.
#include "async/Files.h"
#include "secure_element/Certificate.h"
#include "secure_element/Records.h"
#include "services/storage/FileService.h"
#include "support/CardKeys.h"

#include <QByteArray>
#include <QDir>
#include <QString>

#include <stdexcept>
#include <string>

namespace orvane::test {

// The environment parameters and tax rates of the road as TaxCore would have sent them
// (tests/data/road, also used by scripts/load): one group in force, VAT with A 20 % and
// Ђ 10 %, and N without tax.
inline std::string roadDataFile(const char* name)
{
    return readFileWhole(QStringLiteral(ORVANE_TEST_DATA_DIR "/road/") + QLatin1String(name)).trimmed().toStdString();
}
inline std::string roadEnvironment()
{
    return roadDataFile("road.env");
}
inline std::string roadRates()
{
    return roadDataFile("road.rates");
}

// Writes <uid>.env and <uid>.rates of the road into a card folder, creating it.
inline void writeRoadEnvironment(const QString& folder, const std::string& uid)
{
    if (!QDir().mkpath(folder))
        throw std::runtime_error("cannot create the card folder");
    const QString base = folder + QLatin1Char('/') + QString::fromStdString(uid);
    writeFileWhole(base + QStringLiteral(".env"), QByteArray::fromStdString(roadEnvironment()));
    writeFileWhole(base + QStringLiteral(".rates"), QByteArray::fromStdString(roadRates()));
}

// The folder of the card of cardKeys() under a data root: ORVD/<environment>/<uid>.
inline QString cardFolderIn(const QString& root)
{
    const auto info = parseCertificateInfo(cardKeys().identity.certificateDer);
    return root + QStringLiteral("/ORVD/") + QString::fromStdString(safeNameFrom(environmentIdFromCertificate(info)))
        + QLatin1Char('/') + QString::fromStdString(cardKeys().identity.uid);
}

} // namespace orvane::test
