#pragma once

// Stand-in for the registry's services of the application view: a theme
// mode, a count of sync requests and a sign-in state that tests publish.
#include "app/app_view_services.h"

namespace veltrane::test {

class FakeViewServices : public AppViewServices {
    Q_OBJECT
public:
    using AppViewServices::AppViewServices;

    QString mode = QStringLiteral("dark");
    int syncRuns = 0;
    AuthController::State auth = AuthController::State::data(std::nullopt);

    QString themeModeName() const override { return mode; }
    void runSync() override { ++syncRuns; }
    AuthController::State authState() const override { return auth; }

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
};

} // namespace veltrane::test
