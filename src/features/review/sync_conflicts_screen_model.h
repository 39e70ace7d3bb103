#pragma once

// "Review sync conflicts": the open library's stored conflicts, one card
// each with what the account and this device hold for every conflicting
// field, and the choice between the two. The list is read when the page
// opens and again after each resolution; it does not follow other changes.
// A library switch rebuilds the page, so it always works on the library
// open when it was made.

#include "features/review/variant_rows_model.h"
#include "screen/library_session.h"
#include "screen/screen_model.h"
#include "util/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <exception>
#include <optional>

namespace veltrane {

// One conflict as its card shows it.
struct ConflictCard {
    QString heading;
    QString summary;
    QStringList fieldLines;
    QString mutationId;
    qint64 revision = 0;
};

class SyncConflictsScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // "loading", "failed", "empty" or "items".
    Q_PROPERTY(QString body READ body NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    // {mutationId, heading, summary, fieldLines} per card, in stored order.
    Q_PROPERTY(veltrane::VariantRowsModel *cardModel READ cardModel CONSTANT)

public:
    explicit SyncConflictsScreenModel(QObject *parent = nullptr);
    ~SyncConflictsScreenModel() override;

    QString body() const;
    QString errorText() const;
    VariantRowsModel *cardModel() const { return m_cardModel; }
    const QList<ConflictCard> &cards() const { return m_cards; }

    // The card of one stored conflict payload.
    static ConflictCard cardOf(const Json &conflict);
    static QString fieldLabel(const QString &field);
    // A text as it is; anything else as compact JSON.
    static QString textForm(const Json &value);

    // "Use account version" (false) and "Keep my changes" (true) of a card.
    Q_INVOKABLE void resolve(int card, bool keepLocal);

    QCoro::Task<void> _load();
    QCoro::Task<void> _resolve(QString mutationId, qint64 revision, bool keepLocal);

signals:
    void changed();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    std::optional<LibrarySession> m_library;
    bool m_loading = true;
    std::exception_ptr m_failure;
    QList<ConflictCard> m_cards;
    // Each read gets a number; only the latest one is shown.
    quint64 m_reads = 0;
    VariantRowsModel *m_cardModel = nullptr;
};

} // namespace veltrane
