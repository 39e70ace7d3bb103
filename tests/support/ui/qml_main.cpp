#include "features/feature_routes.h"

#include <QQmlEngine>
#include <QQmlError>
#include <QQuickStyle>
#include <QStringList>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

#include <cstdio>

#include "support/ui/accessibility_probe.h"

Q_IMPORT_QML_PLUGIN(VeltranePlugin)

#if defined(__SANITIZE_ADDRESS__)
// Allocation stacks through Qt (built without frame pointers) are cut at the
// first Qt frame by the fast unwinder; the Qt Quick suppressions of
// scripts/lsan.supp need the whole stack. ASAN_OPTIONS still overrides this.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
#endif

// Each test file's TestCase fails on a warning inside its test functions
// (failOnWarning in init()). Warnings the engine raises elsewhere - while a
// file loads, in cleanup, while temporary objects are destroyed after a
// test - would only be logged; they are collected here and fail the run.
class Setup : public QObject {
    Q_OBJECT
public:
    QStringList warnings;

public slots:
    void applicationAvailable()
    {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        veltrane::registerFeatureRoutes();
    }
    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/"));
        qmlRegisterSingletonType<veltrane::test::AccessibilityProbe>(
            "VeltraneTest", 1, 0, "AccessibilityProbe",
            [](QQmlEngine *, QJSEngine *) -> QObject * { return new veltrane::test::AccessibilityProbe; });
        connect(engine, &QQmlEngine::warnings, this, [this](const QList<QQmlError> &errors) {
            for (const QQmlError &error : errors)
                warnings.append(error.toString());
        });
    }
};

int main(int argc, char **argv)
{
    Setup setup;
    const int failures = quick_test_main_with_setup(argc, argv, "veltrane", nullptr, &setup);
    if (!setup.warnings.isEmpty()) {
        std::fprintf(stderr, "FAILED: %d QML warning(s) during the run:\n  %s\n", int(setup.warnings.size()),
                     qPrintable(setup.warnings.join(QStringLiteral("\n  "))));
        return failures ? failures : 1;
    }
    return failures;
}

#include "qml_main.moc"
