#pragma once

// Connects the loan reminder service with the running application, for the
// whole run: it tells the service which library is open and hands over that
// library's reminder candidates whenever they change, and asks it to retry
// each time the application returns to the foreground.
//
// It hands over at most once per change of the library id or of the
// candidate result (compared by identity), so unrelated rebuilds cause no
// pass. Where reminders are unsupported it never watches the candidates and
// gives no loader, but still names the open library.

#include "data/graph/family.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

namespace veltrane {

class AppLifecycle;
class LoanReminderService;
class ProviderRegistry;
struct ReminderCandidates;
template <typename T>
class StreamEntry;

class LoanReminderHost : public QObject {
    Q_OBJECT
public:
    // `lifecycle` null: the application's own.
    explicit LoanReminderHost(ProviderRegistry *registry, AppLifecycle *lifecycle = nullptr,
                              QObject *parent = nullptr);
    ~LoanReminderHost() override;

    // The library id handed over last (none while the library loads).
    const std::optional<QString> &libraryId() const { return m_libraryId; }
    // How many hand-overs there were.
    int handOvers() const { return m_handOvers; }

private:
    void rebuild();
    void resumed(bool resumed);
    std::shared_ptr<LoanReminderService> service() const;

    QPointer<ProviderRegistry> m_registry;
    QPointer<AppLifecycle> m_lifecycle;
    std::shared_ptr<StreamEntry<std::shared_ptr<const ReminderCandidates>>> m_candidatesEntry;
    QString m_candidatesLibrary;
    QMetaObject::Connection m_candidatesConnection;
    bool m_handedOver = false;
    std::optional<QString> m_libraryId;
    std::shared_ptr<const ReminderCandidates> m_candidates;
    int m_handOvers = 0;
};

} // namespace veltrane
