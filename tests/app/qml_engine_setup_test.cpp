/*
 * Checks two effects of preparing a QML engine: its network access is limited to HTTPS, and pages
 * compiled ahead stay loaded. The first test points an Image at a plain HTTP port on this machine
 * and expects an error with no connection made. The second finds the precompiled components among
 * the engine's direct children and checks them before and after the cache is trimmed.
 */
#include "app/qml_engine_setup.h"

#include "platform/https_policy.h"
#include "support/async.h"
#include "support/https_server.h"
#include "support/test_run.h"

#include <QHash>
#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <memory>

using namespace veltrane;
using veltrane::test::ConnectionCounter;
using veltrane::test::waitUntil;

TEST(QmlEngineSetup, QmlImagesObeyTheHttpsPolicy)
{
    ConnectionCounter counter;
    QQmlEngine engine;
    prepareQmlEngine(engine);
    EXPECT_NE(qobject_cast<HttpsOnlyNetworkAccessManager *>(engine.networkAccessManager()), nullptr);

    QQmlComponent component(&engine);
    component.setData("import QtQuick\nImage { asynchronous: false }", QUrl(QStringLiteral("qrc:/policy-test.qml")));
    std::unique_ptr<QObject> image(component.create());
    ASSERT_TRUE(image) << component.errorString().toStdString();
    // Registered before the source is set, since setting it is what triggers the warning, and an
    // unexpected QML warning fails the run.
    test::expectQmlWarning(QStringLiteral("QML Image: Only HTTPS connections are allowed\\."));
    image->setProperty("source", QUrl(QStringLiteral("http://127.0.0.1:%1/cover.png").arg(counter.port())));
    // Image.Error is 3.
    ASSERT_TRUE(waitUntil([&] { return image->property("status").toInt() == 3; }));
    // The condition is never true, so this runs the full 100 ms and lets a late connection arrive
    // before the count is read.
    waitUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(counter.count(), 0);
}

// A file compiled ahead stays compiled as long as the engine lives, however
// the engine trims its cache meanwhile; one that cannot be loaded is left
// to the Loader that asks for it, which reports it then.
TEST(QmlEngineSetup, PrecompiledFilesStayWithTheEngine)
{
    QQmlEngine engine;
    prepareQmlEngine(engine);
    const QUrl page(QStringLiteral("qrc:/Veltrane/app/NotFoundPage.qml"));
    const QUrl missing(QStringLiteral("qrc:/Veltrane/app/NoSuchPage.qml"));
    precompileQml(engine, {page, missing});

    QHash<QUrl, QQmlComponent *> held;
    for (QQmlComponent *component : engine.findChildren<QQmlComponent *>(Qt::FindDirectChildrenOnly))
        held.insert(component->url(), component);
    // The file that cannot be loaded keeps its component too, in the error state.
    ASSERT_EQ(held.size(), 2);
    ASSERT_TRUE(waitUntil([&] { return held.value(page)->isReady() && held.value(missing)->isError(); }))
        << held.value(page)->errorString().toStdString();
    engine.collectGarbage();
    // Trimming drops compiled types nothing refers to; the component held by the engine keeps this
    // page's.
    engine.trimComponentCache();
    EXPECT_TRUE(held.value(page)->isReady());

    QQmlComponent later(&engine, page);
    EXPECT_TRUE(later.isReady()) << later.errorString().toStdString();
}
