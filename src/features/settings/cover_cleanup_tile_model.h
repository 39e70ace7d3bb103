#pragma once

// The settings screen's clean-up of unused cover files: a dry sweep first,
// then, when it found files, a question, and only on a yes the real sweep
// on the same library. Every wait re-checks that the row is still shown and
// the open database is the one the run started with, so a run begun in one
// library never deletes or reports into another.

#include "screen/screen_model.h"

#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <optional>

namespace veltrane {

struct CoverCleanupResult;

class CoverCleanupTileModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    // The last status message, or the row's first subtitle before any run.
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)

public:
    explicit CoverCleanupTileModel(QObject *parent = nullptr);
    ~CoverCleanupTileModel() override;

    bool busy() const { return m_busy; }
    QString subtitle() const;
    const std::optional<QString> &message() const { return m_message; }

    // A tap on the row; ignored while a run is under way.
    Q_INVOKABLE void run();
    // The whole clean-up that run() starts.
    QCoro::Task<void> _run();

    static QString dialogTitle();
    // "<n> files • <kB> KB", an empty line, and what qualifies.
    static QString dialogMessage(const CoverCleanupResult &found);
    static QString removedMessage(qint64 files);
    static QString nothingMessage();
    static QString failureMessage();

signals:
    void changed();

private:
    void finish(std::optional<QString> message);

    bool m_busy = false;
    std::optional<QString> m_message;
};

} // namespace veltrane
