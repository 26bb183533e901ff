/*
 * Wording for a status sheet of labelled device details that can be copied for support. The names
 * from kManufacturer on label the rows, while kUnknown, kNone, kYes and kNo are words for values.
 * The labels carry no colon, so code that joins a label and its value into one line has to add the
 * separator.
 */
#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts {

// The SDC status sheet.
inline constexpr Text kSdcStatusTitle = same("SDC Status");
inline constexpr Text kSdcStatusHint{"Copy all details below when opening a support ticket",
                                     "Kopirajte sve podatke ispod kada otvarate tiket podrške"};
inline constexpr Text kCopyAllInformation{"Copy all information", "Kopiraj sve informacije"};
// kUnknown and kNone are different answers: the first says the value is not known, the second that
// there is nothing to name.
inline constexpr Text kUnknown{"Unknown", "Nepoznato"};
inline constexpr Text kNone{"None", "Nema"};
inline constexpr Text kYes{"Yes", "Da"};
inline constexpr Text kNo{"No", "Ne"};

inline constexpr Text kManufacturer{"Manufacturer", "Proizvođač"};
inline constexpr Text kModel = same("Model");
inline constexpr Text kDeviceSerialNumber{"Device Serial Number (MRC)", "Serijski broj uređaja (MRC)"};
inline constexpr Text kDeviceUid{"Device UID", "UID uređaja"};
inline constexpr Text kProtocolVersion{"Protocol Version", "Verzija protokola"};
inline constexpr Text kSeVersion{"SE Version", "SE Verzija"};
inline constexpr Text kHardwareVersion{"Hardware Version", "Verzija hardvera"};
inline constexpr Text kSoftwareVersion{"Software Version", "Verzija softvera"};
inline constexpr Text kPinRequired{"PIN Required", "PIN potreban"};
inline constexpr Text kAuditRequired{"Audit Required", "Revizija potrebna"};
inline constexpr Text kLastInvoiceNumber{"Last Invoice Number", "Poslednji broj računa"};
inline constexpr Text kSdcDateTime{"SDC Date/Time", "SDC datum/vreme"};
inline constexpr Text kTaxCoreApi = same("TaxCore API");
inline constexpr Text kSupportedLanguages{"Supported Languages", "Podržani jezici"};
// Only the first part of the name tells this row from kGeneralStatusCodes, so shortening either
// label would make the two lists hard to tell apart.
inline constexpr Text kManufacturerStatusCodes{"Manufacturer Status Codes", "Statusni kodovi proizvođača"};
inline constexpr Text kGeneralStatusCodes{"General Status Codes", "Opšti statusni kodovi"};

} // namespace orvane::ui::texts
