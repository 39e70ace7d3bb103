/*
 * Forwards Qt's application state changes as one boolean, true only for ApplicationActive, so a
 * move from inactive to hidden emits false again; without a QGuiApplication nothing is connected.
 */
#include "platform/app_lifecycle.h"

#include <QGuiApplication>

namespace veltrane {

AppLifecycle::~AppLifecycle() = default;

ApplicationLifecycle::ApplicationLifecycle(QObject *parent) : AppLifecycle(parent)
{
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) { emit changed(state == Qt::ApplicationActive); });
}

ApplicationLifecycle::~ApplicationLifecycle() = default;

} // namespace veltrane
