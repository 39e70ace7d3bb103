#pragma once

// An image picker for tests: each pick takes the next scripted answer (a
// file's path, or none for a cancelled pick), optionally through the real
// width limit, so a wide picture comes back scaled as on the desktop.
#include "platform/cover_picker.h"
#include "util/errors.h"

#include <QCoroTask>
#include <QList>
#include <QQueue>
#include <QString>

#include <optional>

namespace veltrane::test {

class FakeCoverPicker : public CoverPicker {
public:
    bool camera = false;
    // The next answers, in order; none left: a cancelled pick.
    QQueue<std::optional<QString>> answers;
    // When set, pick() raises a StateError with this text.
    std::optional<QString> failure;
    // When set, wide pictures are scaled into this folder as the desktop does.
    std::optional<QString> scaleInto;

    struct Asked {
        CoverPickSource source;
        int maxWidth;
    };
    QList<Asked> asked;

    bool hasCamera() const override { return camera; }

    QCoro::Task<std::optional<PickedCover>> pick(CoverPickSource source, int maxWidth, DialogHost *) override
    {
        asked.append({source, maxWidth});
        if (failure)
            throw StateError(*failure);
        const std::optional<QString> path = answers.isEmpty() ? std::nullopt : answers.dequeue();
        if (!path)
            co_return std::nullopt;
        if (scaleInto) {
            const QString original = *path;
            const QString folder = *scaleInto;
            const std::optional<QString> scaled = co_await limitCoverWidth(original, maxWidth, folder);
            if (scaled)
                co_return PickedCover{*scaled, true};
        }
        co_return PickedCover{*path, false};
    }
};

} // namespace veltrane::test
