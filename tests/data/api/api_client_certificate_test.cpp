// A server whose certificate no trusted authority signed: the caller sees
// the usual unreachable failure, and the log says once per client why,
// naming the server by scheme and host only.
#include "data/api/api_client.h"

#include "data/api/api_exception.h"
#include "platform/https_policy.h"
#include "support/async.h"
#include "support/fake_product_server.h"
#include "util/json.h"

#include <QUrl>

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using test::FakeProductServer;
using test::HttpReply;

// The warnings logged while it lives, passed on as well.
class WarningCapture {
public:
    WarningCapture()
    {
        s_active = this;
        m_previous = qInstallMessageHandler(&WarningCapture::handle);
    }
    ~WarningCapture()
    {
        qInstallMessageHandler(m_previous);
        s_active = nullptr;
    }
    QStringList certificateWarnings() const { return m_warnings.filter(QStringLiteral("certificate")); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtWarningMsg)
            s_active->m_warnings.append(message);
        s_active->m_previous(type, context, message);
    }

    static inline WarningCapture *s_active = nullptr;
    QtMessageHandler m_previous = nullptr;
    QStringList m_warnings;
};

std::optional<QString> failedCode(const ApiClient &client)
{
    try {
        test::runTask(client.post(QStringLiteral("/api/sync.php"), Json{{"token", "tok-cert-secret-5"}}));
    } catch (const ApiException &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Could not reach the server. Check your connection."));
        return e.error();
    }
    return std::nullopt;
}

TEST(ApiClientCertificate, AnUnknownAuthorityIsLoggedOncePerClientWithoutTheAddressesSecrets)
{
    FakeProductServer server;
    server.route("/api/sync.php", HttpReply::json("{}"));
    QUrl base(server.origin());
    base.setUserInfo(QStringLiteral("reader:pw-cert-secret-9"));
    base.setPath(QStringLiteral("/base/v2"));

    WarningCapture log;
    // The client of the application trusts the system's authorities only.
    const ApiClient untrusted(base.toString(), newHttpClient(), {});
    EXPECT_EQ(failedCode(untrusted), QStringLiteral("network_error"));
    EXPECT_EQ(failedCode(untrusted), QStringLiteral("network_error"));

    const QStringList once = log.certificateWarnings();
    ASSERT_EQ(once.size(), 1) << once.join(u'\n').toStdString();
    EXPECT_TRUE(once[0].contains(QStringLiteral("https://127.0.0.1"))) << once[0].toStdString();
    for (const char *secret : {"reader", "pw-cert-secret-9", "/base", "/api/", "tok-cert-secret-5"})
        EXPECT_FALSE(once[0].contains(QLatin1String(secret))) << secret;
    EXPECT_EQ(server.count("/api/sync.php"), 0);

    // Another client (a new server address) says it again.
    const ApiClient another(server.origin(), newHttpClient(), {});
    EXPECT_EQ(failedCode(another), QStringLiteral("network_error"));
    EXPECT_EQ(log.certificateWarnings().size(), 2);

    // A server that is trusted but does not answer has nothing to do with
    // certificates.
    server.route("/api/sync.php", HttpReply::dropped());
    const ApiClient trusted(server.origin(), server.newClient(), {});
    EXPECT_EQ(failedCode(trusted), QStringLiteral("network_error"));
    EXPECT_EQ(log.certificateWarnings().size(), 2);
}

} // namespace
} // namespace veltrane
