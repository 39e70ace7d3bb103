// One server request of 1 KB through ApiClient::post against a bare
// QNetworkAccessManager POST of the same bytes, on the same loopback HTTPS
// server in the same run (connections kept alive, so no handshake per
// request). Target: the client's median within 1.2 times the bare one's.
// On a busy machine run with --benchmark_enable_random_interleaving=true, so
// both meet the same load.
#include "data/api/api_client.h"
#include "platform/https_policy.h"
#include "support/async.h"
#include "support/fake_product_server.h"
#include "util/json.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkReply>

#include <benchmark/benchmark.h>

using namespace veltrane;
using veltrane::test::FakeProductServer;
using veltrane::test::HttpReply;
using veltrane::test::runTask;

namespace {

const QByteArray kPath = "/api/sync.php";

Json kilobyteBody()
{
    Json body = Json::object();
    body["token"] = "tok-bench-0123456789abcdef";
    body["since"] = 1712345678901;
    Json changes = Json::array();
    for (int i = 0; changes.dump().size() < 940; ++i)
        changes.push_back({{"uuid", "b" + std::to_string(i)}, {"title", "A title"}});
    body["changes"] = changes;
    return body;
}

// Nothing here returns to a top-level event loop, so objects handed to
// deleteLater (replies, the single-shot timers of runTask) would pile up and
// every timer operation would walk them all: both loops delete them as the
// application's event loop would.
void deleteDeferred()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

FakeProductServer &server()
{
    static auto *s = [] {
        auto *out = new FakeProductServer;
        out->route(kPath, HttpReply::json(R"({"error": null, "serverTime": 1712345678901, "changes": []})"));
        return out;
    }();
    return *s;
}

void BM_ApiClientPost(benchmark::State &state)
{
    ApiClient client(server().origin(), server().newClient(), {});
    const Json body = kilobyteBody();
    const QString path = QString::fromUtf8(kPath);
    runTask(client.post(path, body)); // the connection, once
    for (auto _ : state) {
        Json reply = runTask(client.post(path, body));
        benchmark::DoNotOptimize(reply);
        deleteDeferred();
    }
    state.SetBytesProcessed(state.iterations() * qint64(body.dump().size()));
}
BENCHMARK(BM_ApiClientPost)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_BareManagerPost(benchmark::State &state)
{
    QNetworkAccessManager bare;
    QNetworkRequest request(QUrl(server().origin() + QString::fromUtf8(kPath)));
    request.setSslConfiguration(server().https().certificate().clientConfiguration());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const QByteArray payload = QByteArray::fromStdString(kilobyteBody().dump());
    const auto once = [&] {
        QNetworkReply *reply = bare.post(request, payload);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished())
            loop.exec();
        QByteArray data = reply->readAll();
        benchmark::DoNotOptimize(data);
        reply->deleteLater();
        deleteDeferred();
    };
    once(); // the connection, once
    for (auto _ : state)
        once();
    state.SetBytesProcessed(state.iterations() * payload.size());
}
BENCHMARK(BM_BareManagerPost)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

} // namespace

