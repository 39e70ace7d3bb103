#pragma once

// A screen context for view-model tests: a registry of the test's choosing,
// a recording UiHost and a navigator that records where it was sent.

#include "providers/screen_context.h"
#include "support/fake_ui_host.h"

#include <QStringList>

namespace veltrane::test {

class FakeNavigator : public Navigator {
public:
    // Every push and go, in order ("go:" before the location of a go,
    // "screen:" before the class name of a screen pushed without a path).
    QStringList visited;
    int depth = 1;

    void push(const QString &location) override
    {
        visited.append(location);
        ++depth;
    }
    void go(const QString &location) override
    {
        visited.append(QStringLiteral("go:") + location);
        depth = 1;
    }
    void pushScreen(const QString &screen) override
    {
        visited.append(QStringLiteral("screen:") + screen);
        ++depth;
    }
    bool pop() override
    {
        if (depth <= 1)
            return false;
        --depth;
        return true;
    }
};

struct FakeScreenContext {
    FakeUiHost ui;
    FakeNavigator navigator;
    ScreenContext context;

    explicit FakeScreenContext(ProviderRegistry *registry) : context(registry, &ui, &navigator) {}
};

} // namespace veltrane::test
