// The E-SDC's own work for one invoice, step by step and as a whole: the POS body read,
// validated, taxed and turned into the sign command; the signed result with its
// verification URL, QR picture and receipt; the audit package and the JSON texts of what is
// stored. The card exchange is left out: one real answer of the card simulator, made once,
// stands in for the card's signature in every iteration.

#include "base/Json.h"
#include "cardsim/core/ApduCard.h"
#include "cardsim/core/TestPki.h"
#include "fiscal/InvoiceRequest.h"
#include "fiscal/InvoiceResultBuilder.h"
#include "fiscal/QrCode.h"
#include "fiscal/TaxCalculation.h"
#include "fiscal/TaxRates.h"
#include "fiscal_service/InvoiceService.h"
#include "secure_element/Apdu.h"
#include "secure_element/Certificate.h"
#include "secure_element/PinEncoding.h"
#include "secure_element/SignInvoice.h"
#include "secure_element/SignResult.h"
#include "services/env/EnvironmentContext.h"
#include "support/FiscalRoad.h"
#include "taxcore_format/AuditPackage.h"

#include <benchmark/benchmark.h>
#include <qrencode.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace orvane {
namespace {

namespace bench_text {
inline constexpr const char* kLanguage = "sr-Cyrl-RS";
inline constexpr const char* kCardRefused = "the card simulator refused a command: ";
inline constexpr const char* kNoRates = "the tax rates do not read";
} // namespace bench_text

// A shop's sale as a POS sends it: five items under three labels, paid by card and cash.
Json posBody(const Clock& clock)
{
    auto item =
        [](const char* name, const char* gtin, double quantity, double unitPrice, double total, const char* label) {
        Json j = {{"name", name},
                  {"quantity", quantity},
                  {"unitPrice", unitPrice},
                  {"labels", Json::array({label})},
                  {"totalAmount", total}};
        if (*gtin)
            j["gtin"] = gtin;
        return j;
    };
    return Json{
        {"dateAndTimeOfIssue", clock.nowLocal().toIsoString()},
        {"cashier", "Радник 1"},
        {"invoiceNumber", "POS-2024-000123"},
        {"invoiceType", "Normal"},
        {"transactionType", "Sale"},
        {"payment",
         Json::array(
             {Json{{"amount", 1000.00}, {"paymentType", "Card"}}, Json{{"amount", 258.89}, {"paymentType", "Cash"}}})},
        {"items",
         Json::array({item("Хлеб бели 500 г", "8600123456789", 2, 89.99, 179.98, "Ђ"),
                      item("Млеко 2,8% 1 л", "8600987654321", 3, 134.99, 404.97, "Ђ"),
                      item("Кафа млевена 200 г", "8601111222233", 1, 459.00, 459.00, "A"),
                      item("Банане", "", 1.235, 169.99, 209.94, "Ђ"), item("Кеса", "", 1, 5.00, 5.00, "N")})},
    };
}

// The answer data of a command the card must accept.
Bytes cardAnswer(test::ApduCard& card, const Bytes& command)
{
    const ApduResponse answer = ApduResponse::parse(card.transmit(command));
    if (!answer.isSuccess())
        throw std::runtime_error(bench_text::kCardRefused + answer.describe());
    return answer.data();
}

// The steps of the road, as the product runs them.
InvoiceRequest parseStep(const std::string& bodyText)
{
    InvoiceRequest request = InvoiceRequest::parse(*json::tryParse(bodyText), PosProtocol::v3, Clock::system());
    request.journalLanguage = bench_text::kLanguage;
    return request;
}

SignInvoiceRequest signRequestOf(const InvoiceRequest& request, const EnvironmentContext& context)
{
    SignInvoiceRequestBuilder builder;
    builder.fromInvoice(request, context.taxRates, *context.secureElementInfo->certificateInfo, Clock::system());
    builder.setUid(context.uid);
    return builder.build();
}

// The sign request, its payload and the command that would go to the card.
Bytes signStep(const InvoiceRequest& request, const EnvironmentContext& context)
{
    return ApduCommandBuilder().buildSignInvoiceApdu(signRequestOf(request, context).encode());
}

struct Records {
    SignedInvoiceRecord pos;
    SignedInvoiceRecord audit;
};

// The result with URL, QR picture and receipt, and the two records made of it.
Records resultStep(const InvoiceService& service, const InvoiceRequest& request, const SignResult& signResult,
                   const EnvironmentContext& context)
{
    InvoiceResultBuilder builder;
    service.buildInvoiceResult(builder, request, signResult, context);
    return Records{{request, builder.buildForPos()}, {request, builder.buildForAudit()}};
}

// The texts written to the response folder and the outbox.
std::size_t textsStep(const SignedInvoiceRecord& posRecord, const AuditPackage& package)
{
    return json::write(posRecord.toJson()).size() + json::write(package.toJson()).size();
}

// What the road reads besides the POS body, made once: the card's context as the
// environment store would load it and one real sign answer of the card simulator.
struct Road {
    Road()
    {
        test::ApduCardConfig config;
        config.identity = test::makeCardIdentity();
        config.taxCoreKey = test::generateRsaKey();
        config.pin = test::kRoadPin;
        test::ApduCard card(config);
        card.powerOn();
        const ApduCommandBuilder apdu;
        cardAnswer(card, apdu.buildSelectAppletApdu());
        auto info = std::make_shared<SecureElementInfo>();
        info->appletVersion = formatAppletVersion(cardAnswer(card, apdu.buildGetSeVersionApdu()));
        info->certificateInfo = std::make_shared<const CertificateInfo>(
            parseCertificateInfo(cardAnswer(card, apdu.buildReadCertificateApdu())));
        info->pin = test::kRoadPin;
        context.uid = config.identity.uid;
        context.taxCorePublicKey = rsaPublicKeyFromBytes(cardAnswer(card, apdu.buildExportTaxCorePublicKeyApdu()));
        context.mrc = test::kRoadMrc;
        context.verificationUrl = test::kRoadVerificationUrl;
        const auto rates = json::tryParse(test::roadRates());
        if (!rates)
            throw std::runtime_error(bench_text::kNoRates);
        context.taxRates = TaxRates::fromJson(*rates);
        context.secureElementInfo = info;

        bodyText = json::write(posBody(Clock::system()));
        request = parseStep(bodyText);
        cardAnswer(card, apdu.buildVerifyPinApdu(pinToBytes(*info, test::kRoadPin)));
        const SignInvoiceRequest sign = signRequestOf(request, context);
        signResult = SignResult::fromCardResponse(
            sign.taxGroupRevision, cardAnswer(card, apdu.buildSignInvoiceApdu(sign.encode())), sign.taxCategories);
        service.buildInvoiceResult(builder, request, signResult, context);
        records = Records{{request, builder.buildForPos()}, {request, builder.buildForAudit()}};
        package = generateAuditPackage(records.audit, context.taxCorePublicKey);
    }

    static const Road& instance()
    {
        static const Road road;
        return road;
    }

    InvoiceService service{InvoiceService::Collaborators{}};
    EnvironmentContext context;
    std::string bodyText;
    InvoiceRequest request;
    SignResult signResult;
    InvoiceResultBuilder builder;
    Records records;
    AuditPackage package;
};

void BM_InvoiceRoad(benchmark::State& state)
{
    const Road& road = Road::instance();
    for (auto _ : state) {
        const InvoiceRequest request = parseStep(road.bodyText);
        request.validate(road.context.taxRates, Clock::system());
        benchmark::DoNotOptimize(signStep(request, road.context));
        const Records records = resultStep(road.service, request, road.signResult, road.context);
        const AuditPackage package = generateAuditPackage(records.audit, road.context.taxCorePublicKey);
        benchmark::DoNotOptimize(textsStep(records.pos, package));
    }
}

void BM_Parse(benchmark::State& state)
{
    const Road& road = Road::instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(parseStep(road.bodyText));
}

void BM_Validate(benchmark::State& state)
{
    const Road& road = Road::instance();
    for (auto _ : state)
        road.request.validate(road.context.taxRates, Clock::system());
}

// Measured on its own; on the road it runs inside the sign payload step.
void BM_Taxes(benchmark::State& state)
{
    const Road& road = Road::instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            road.request.calculateTaxes(*road.request.items, road.context.taxRates, Clock::system()));
}

void BM_SignPayload(benchmark::State& state)
{
    const Road& road = Road::instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(signStep(road.request, road.context));
}

void BM_Result(benchmark::State& state)
{
    const Road& road = Road::instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(resultStep(road.service, road.request, road.signResult, road.context));
}

void BM_AuditPackage(benchmark::State& state)
{
    const Road& road = Road::instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(generateAuditPackage(road.records.audit, road.context.taxCorePublicKey));
}

void BM_RecordTexts(benchmark::State& state)
{
    const Road& road = Road::instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(textsStep(road.records.pos, road.package));
}

// The parts of the result step that cost most, to see where its time goes.
void BM_ResultQrSymbol(benchmark::State& state)
{
    const std::string& url = Road::instance().records.pos.result.verificationUrl;
    int modules = 0;
    for (auto _ : state) {
        QRcode* symbol = QRcode_encodeData(int(url.size()), reinterpret_cast<const unsigned char*>(url.data()), 0,
                                           QR_ECLEVEL_L);
        modules = symbol ? symbol->width : 0;
        QRcode_free(symbol);
    }
    state.counters["urlBytes"] = double(url.size());
    state.counters["modules"] = modules;
}

void BM_ResultQrPicture(benchmark::State& state)
{
    const std::string& url = Road::instance().records.pos.result.verificationUrl;
    std::size_t base64Bytes = 0;
    for (auto _ : state)
        base64Bytes = renderQrCodeGif(url).value_or(std::string()).size();
    state.counters["base64Bytes"] = double(base64Bytes);
}

void BM_ResultJournal(benchmark::State& state)
{
    const Road& road = Road::instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(road.builder.renderJournal(road.request));
}

BENCHMARK(BM_InvoiceRoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InvoiceRoad)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Validate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Taxes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignPayload)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Result)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AuditPackage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordTexts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResultQrSymbol)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResultQrPicture)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResultJournal)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace orvane

BENCHMARK_MAIN();
