#pragma once

// The guard both review dialogs share: a dialog opened for one library
// closes itself once that library is no longer the one in use. It is valid
// while the active library scope has a value (neither loading nor failed),
// the open database is the very object the dialog was opened with, and the
// caller's still-current check answers true. It re-checks after every change
// of the scope or the database, once the current turn of the event loop is
// over (the caller's own guards have then seen the change too), and says
// `lost` once when the dialog must go.

#include "screen/library_session.h"

#include <QObject>

#include <functional>
#include <memory>

namespace veltrane {

class AppDatabase;
class ProviderRegistry;

class CapturedRoute : public QObject {
    Q_OBJECT
public:
    CapturedRoute(ProviderRegistry *registry, std::shared_ptr<AppDatabase> database, std::function<bool()> isCurrent,
                  QObject *parent = nullptr);
    ~CapturedRoute() override;

    // Whether the dialog may show its content now.
    bool validate() const;
    // The caller's still-current check alone (false without one): the buttons
    // ask it before they act.
    bool isCurrent() const;
    const std::shared_ptr<AppDatabase> &database() const { return m_database; }

    // Runs the check now; says lost when it fails (once).
    void recheck();

signals:
    void lost();

private:
    void scheduleRecheck();

    LibrarySession m_session;
    std::shared_ptr<AppDatabase> m_database;
    std::function<bool()> m_isCurrent;
    bool m_scheduled = false;
    bool m_lost = false;
};

} // namespace veltrane
