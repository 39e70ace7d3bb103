#pragma once

// A screen context for view-model tests: a registry of the test's choosing,
// a recording UiHost and a navigator that records where it was sent.

#include "screen/screen_context.h"
#include "support/fake_ui_host.h"

#include <QMap>
#include <QStringList>

#include <utility>

namespace veltrane::test {

class FakeNavigator : public Navigator {
public:
    // Every push and go, in order ("go:" before the location of a go,
    // "screen:" before the class name of a screen pushed without a path).
    QStringList visited;
    int depth = 1;
    // The completions of the pages pushed with one, by depth: pop() runs the
    // top one, as the router does.
    QMap<int, PageClosed> closing;

    void push(const QString &location) override
    {
        visited.append(location);
        ++depth;
    }
    void go(const QString &location) override
    {
        visited.append(QStringLiteral("go:") + location);
        depth = 1;
        const QMap<int, PageClosed> replaced = std::exchange(closing, {});
        for (auto it = replaced.end(); it != replaced.begin();)
            if (*--it)
                (*it)();
    }
    void pushScreen(const QString &screen) override
    {
        visited.append(QStringLiteral("screen:") + screen);
        ++depth;
    }
    void pushThen(const QString &location, PageClosed closed) override
    {
        push(location);
        closing.insert(depth, std::move(closed));
    }
    void pushScreenThen(const QString &screen, PageClosed closed) override
    {
        pushScreen(screen);
        closing.insert(depth, std::move(closed));
    }
    bool pop() override
    {
        if (depth <= 1)
            return false;
        PageClosed closed = closing.take(depth);
        --depth;
        if (closed)
            closed();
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
