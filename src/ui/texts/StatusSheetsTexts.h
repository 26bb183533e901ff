/*
 * Wording for the detail sheets on readers, card, audit, environment, tax rates and the local
 * service, and for the guidance shown while the device is not initialized or not configured. The
 * guidance is made of a title, a message, a heading and steps. Some steps come in two forms, an
 * instruction while the step is open and a statement once it is done. Other texts come as opposite
 * states of one value, so a change to one side should be checked against the other.
 */
#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts {

// Card readers sheet.
inline constexpr Text kReadersTitle{"Card Readers", "Čitači"};
inline constexpr Text kReaderConnected{"Reader connected", "Čitač povezan"};
inline constexpr Text kRefreshReaders{"Refresh Readers", "Osveži Čitače"};

// Card information sheet.
inline constexpr Text kCardInfoTitle{"Card info", "Informacije sa kartice"};
inline constexpr Text kSecureElement{"Secure Element", "Sigurnosni Element"};
inline constexpr Text kSePresent{"SE present", "SE prisutan"};
inline constexpr Text kSerialNumber{"Serial Number", "Serijski broj"};
inline constexpr Text kTin{"TIN", "PIB"};
inline constexpr Text kPinStatus = same("PIN Status");
// The opposite of kPinNotEntered. This side reads the same in both languages, the other is
// translated.
inline constexpr Text kPinOk = same("PIN ok");
inline constexpr Text kPinNotEntered{"PIN is not entered", "PIN nije unet"};
inline constexpr Text kCertValidFrom{"Certificate Valid From", "Sertifikat Važi Od"};
inline constexpr Text kCertValidTo{"Certificate Valid To", "Sertifikat Važi Do"};

// Audit information sheet.
inline constexpr Text kAuditInfoTitle{"Audit Info", "Info o reviziji"};
inline constexpr Text kAmount{"Amount", "Iznos"};
inline constexpr Text kNotAvailable = same("N/A");
inline constexpr Text kLastLimitReset{"Last limit reset", "Poslednji reset limita"};
// The opposite of kTimeForAudit: one says that nothing is due, the other that an audit is.
inline constexpr Text kAuditOk = same("Ok");
inline constexpr Text kTimeForAudit{"Time for audit", "Vreme za reviziju"};

// Environment and tax-rates sheets.
inline constexpr Text kEnvironment{"Environment", "Okruženje"};
inline constexpr Text kStatus = same("Status");
inline constexpr Text kInitialized{"Initialized", "Inicijalizovano"};
inline constexpr Text kTaxRates{"Tax Rates", "Poreske stope"};
inline constexpr Text kConfigured{"Configured", "Konfigurisano"};
inline constexpr Text kValidFrom{"Valid From", "Važi od"};

// Not-initialised and not-configured sheets.
inline constexpr Text kNotInitialized{"Not Initialized", "Nije inicijalizovano"};
// Describes the first of two stages: initialization comes before the tax configuration that
// kNotConfiguredMessage asks for, as the order of kEnvironmentStep and kTaxStep also shows.
inline constexpr Text kNotInitializedMessage{
    "This SDC has not been initialized yet. Initialization is required before the device can process invoices.",
    "Ovaj SDC još nije inicijalizovan. Inicijalizacija je potrebna pre nego što uređaj može da obrađuje račune."};
// Ends in a colon because the steps are listed below it.
inline constexpr Text kInitializeHeading{"Complete the following steps to initialize:",
                                         "Dovršite sledeće korake za inicijalizaciju:"};
// The finished form of kPinStep: "PIN code entered" replaces the instruction "Enter PIN code for
// the smart card".
inline constexpr Text kPinStepDone{"PIN code entered", "PIN kod unet"};
inline constexpr Text kPinStep{"Enter PIN code for the smart card", "Unesite PIN kod za pametnu karticu"};
// Names a menu path in words, "Menu > Install Commands" and "Meni > Instaliraj komande". If that
// menu entry is renamed in either language, this text has to follow, or the operator looks for an
// entry that does not exist.
inline constexpr Text kConnectStep{
    "Connect to internet for automatic setup, or use Menu > Install Commands to load configuration from file",
    "Povežite se na internet za automatsko podešavanje, ili koristite Meni > Instaliraj komande za učitavanje "
    "konfiguracije iz fajla"};
inline constexpr Text kNotConfigured{"Not Configured", "Nije konfigurisano"};
inline constexpr Text kNotConfiguredMessage{
    "The device is not fully configured. Tax configuration is required before processing invoices.",
    "Uređaj nije potpuno konfigurisan. Poreska konfiguracija je potrebna pre obrade računa."};
inline constexpr Text kConfigureHeading{"Complete the following steps to configure:",
                                        "Dovršite sledeće korake za konfiguraciju:"};
inline constexpr Text kEnvironmentStepDone{"Environment initialized", "Okruženje inicijalizovano"};
inline constexpr Text kEnvironmentStep{"Initialize environment (connect online or install commands)",
                                       "Inicijalizujte okruženje (povežite se online ili instalirajte komande)"};
// Refers to the same menu entry as kConnectStep and kEnvironmentStep, so the three have to use one
// name for it.
inline constexpr Text kTaxStep{
    "Load tax configuration (automatic with internet, or via Install Commands)",
    "Učitajte poresku konfiguraciju (automatski sa internetom, ili preko Instaliraj komande)"};

// SDC Service sheet. The local server's status reads "Pokrenut" / "Nije pokrenut" in
// Serbian: the audit service's words do not describe it.
inline constexpr Text kSdcService{"SDC Service", "SDC Servis"};
inline constexpr Text kRunning{"Running", "Pokrenut"};
inline constexpr Text kNotRunning{"Not Running", "Nije pokrenut"};
inline constexpr Text kLocalUrl{"Local URL", "Lokalna adresa"};
inline constexpr Text kNetworkUrl{"Network URL", "Mrežna adresa"};
inline constexpr Text kLanUrl{"LAN URL", "LAN adresa"};
// A whole phrase that names its subject, for a place without the service's name beside it;
// kNotRunning is only the state.
inline constexpr Text kServiceNotRunning{"Service not running", "Servis nije pokrenut"};

} // namespace orvane::ui::texts
