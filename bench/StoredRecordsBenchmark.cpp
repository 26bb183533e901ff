// One invoice through the whole fiscal service, the simulated card in process and the
// card's folders on disk, with none or 100,000 records already stored: what an invoice
// costs must not grow with the shop's history.

#include "fiscal_service/InvoiceService.h"
#include "support/FiscalRoad.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <benchmark/benchmark.h>

#include <string>

namespace orvane {
namespace {

// Earlier sales as they lie in the response folder: small stand-ins, one file each.
void storeEarlierRecords(const QString& folder, int count)
{
    QDir().mkpath(folder);
    const QByteArray record = QByteArray::fromStdString(json::write(SignedInvoiceRecord{}.toJson()));
    for (int i = 0; i < count; ++i) {
        QFile file(folder + QStringLiteral("/earlier-%1.json").arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(record) != record.size())
            throw std::runtime_error("cannot store the earlier records");
    }
}

void BM_FiscalizeWithStoredRecords(benchmark::State& state)
{
    // The services run on a Qt loop.
    static int argc = 1;
    static char name[] = "orvane_invoice_benchmark";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    (void)application;
    test::FiscalRoad road;
    road.writeEnvironmentFiles();
    storeEarlierRecords(road.folder(DataType::response), int(state.range(0)));
    road.configureAndEnterPin();
    InvoiceRequest request = InvoiceRequest::parse(test::sampleSaleBody(120), PosProtocol::v3);
    request.journalLanguage = "sr-Cyrl-RS";
    long long n = 0;
    for (auto _ : state) {
        // Every tenth id repeats an earlier one, as POS retries do.
        const std::string id = n % 10 == 9 ? "earlier-" + std::to_string(n) : "bench-" + std::to_string(n);
        ++n;
        benchmark::DoNotOptimize(test::runTask(road.invoices->fiscalize(request, id)));
    }
    state.counters["storedBefore"] = double(state.range(0));
}

BENCHMARK(BM_FiscalizeWithStoredRecords)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond)->MinTime(3);

} // namespace
} // namespace orvane
