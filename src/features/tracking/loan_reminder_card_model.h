#pragma once

// The loan reminder card on the tracking screen: the reminder service's
// state for the open library as a switch, a status line and a retry
// button, or, where this platform offers no scheduled notifications, only
// a short note. One action at a time: while one runs the card is busy.

#include "screen/screen_model.h"

#include <QCoroFwd>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace veltrane {

class LoanReminderService;
struct LoanReminderState;

class LoanReminderCardModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    Q_PROPERTY(bool supported READ supported NOTIFY stateChanged)
    Q_PROPERTY(bool switchOn READ switchOn NOTIFY stateChanged)
    Q_PROPERTY(bool switchEnabled READ switchEnabled NOTIFY stateChanged)
    // The status line; empty when none applies.
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY stateChanged)
    Q_PROPERTY(bool statusIsError READ statusIsError NOTIFY stateChanged)
    Q_PROPERTY(bool retryShown READ retryShown NOTIFY stateChanged)
    Q_PROPERTY(QString retryLabel READ retryLabel NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)

public:
    static const QString unsupportedNote;
    static const QString promise;
    static const QString permissionLine;
    static const QString waitingLine;

    explicit LoanReminderCardModel(QObject *parent = nullptr);
    ~LoanReminderCardModel() override;

    bool supported() const;
    bool switchOn() const;
    bool switchEnabled() const;
    QString statusLine() const;
    bool statusIsError() const;
    bool retryShown() const;
    QString retryLabel() const;
    bool busy() const { return m_busy; }
    // Whether "Retry reminders" asks for permission first.
    bool retryAsks() const;

    Q_INVOKABLE void setEnabled(bool enabled);
    Q_INVOKABLE void retry();
    QCoro::Task<void> _setEnabled(bool enabled);
    QCoro::Task<void> _retry();

signals:
    void stateChanged();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    const LoanReminderState &state() const;
    void followService();
    QCoro::Task<void> runBusy(QCoro::Task<void> action);

    std::shared_ptr<LoanReminderService> m_service;
    QMetaObject::Connection m_serviceConnection;
    bool m_busy = false;
};

} // namespace veltrane
