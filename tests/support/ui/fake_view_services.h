#pragma once

// Stand-in for the registry's services of the application view and the
// home shell: a theme mode, a count of sync requests, a scripted
// seenWelcome and a sign-in state that tests publish.
#include "app/app_view_services.h"
#include "util/errors.h"

#include <QCoroSignal>
#include <QCoroTask>

#include <optional>

namespace veltrane::test {

class FakeViewServices : public AppViewServices {
    Q_OBJECT
public:
    using AppViewServices::AppViewServices;

    QString mode = QStringLiteral("dark");
    int syncRuns = 0;
    // The stored welcome flag; readWelcomeFails makes the read raise.
    bool welcomeSeen = false;
    bool readWelcomeFails = false;
    // While set, seenWelcome waits for releaseWelcome().
    bool holdWelcome = false;
    int welcomeReads = 0;
    AuthController::State auth = AuthController::State::data(std::nullopt);

    QString themeModeName() const override { return mode; }
    void runSync() override { ++syncRuns; }
    AuthController::State authState() const override { return auth; }

    QCoro::Task<bool> seenWelcome() const override
    {
        auto *self = const_cast<FakeViewServices *>(this);
        ++self->welcomeReads;
        const bool fails = readWelcomeFails;
        const bool seen = welcomeSeen;
        if (holdWelcome)
            co_await qCoro(self, &FakeViewServices::welcomeReleased);
        if (fails)
            throw StateError(QStringLiteral("The settings could not be read."));
        co_return seen;
    }

    void setMode(const QString &value)
    {
        mode = value;
        emit themeModeChanged();
    }
    void publishAuth(AuthController::State state)
    {
        auth = std::move(state);
        emit authStateChanged();
    }
    void releaseWelcome() { emit welcomeReleased(); }

signals:
    void welcomeReleased();
};

} // namespace veltrane::test
