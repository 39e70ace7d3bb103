#pragma once

// "Insights": the live summary of the open library as a page of figures,
// actions, reading progress, a next read, rank lists and the collection
// value, under the Shelf Personality card that the reader shares as a PNG.
//
// The page follows the registry's summary feed and tells it whether it is
// shown (onDisplay): a hidden page pauses the feed. Every new summary
// replaces `view` in place, so the page keeps its scroll position.

#include "data/graph/family.h"
#include "data/stats/insights_summary.h"
#include "screen/screen_model.h"

#include <QCoroFwd>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace veltrane {

class InsightsSummaryEntry;
class ShelfPersonalityCard;

class StatsScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("features/stats/shelf_personality_card.h")

    // False under a pushed page or on another tab.
    Q_PROPERTY(bool onDisplay READ onDisplay WRITE setOnDisplay NOTIFY onDisplayChanged)
    // "loading", "failed", "empty" or "list".
    Q_PROPERTY(QString body READ body NOTIFY viewChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY viewChanged)
    // Everything the list shows (see present()).
    Q_PROPERTY(QVariantMap view READ view NOTIFY viewChanged)
    Q_PROPERTY(bool sharing READ sharing NOTIFY sharingChanged)

public:
    static const QString shareFailure;
    static const QString pictureName;

    explicit StatsScreenModel(QObject *parent = nullptr);
    ~StatsScreenModel() override;

    bool onDisplay() const { return m_onDisplay; }
    void setOnDisplay(bool onDisplay);
    QString body() const;
    QString errorText() const;
    QVariantMap view() const { return m_view; }
    bool sharing() const { return m_sharing; }

    // The texts and figures of a summary.
    static QVariantMap present(const InsightsSummary &summary);
    // valued of owned as a whole percentage, halves away from zero.
    static qint64 percent(qint64 valued, qint64 owned);
    static QString personalityTitle(const InsightsSummary &summary);
    static QString shareText(const QString &title);

    Q_INVOKABLE void open(const QString &location);
    // Renders the card at 3× and opens the share sheet with the picture.
    Q_INVOKABLE void share(veltrane::ShelfPersonalityCard *card, const QRectF &origin);
    QCoro::Task<void> _share(QPointer<ShelfPersonalityCard> card, QRectF origin);

    // Where the picture goes (tests): the application's private temporary
    // folder under the system's by default.
    void setTemporaryBase(const QString &base) { m_temporaryBase = base; }

signals:
    void onDisplayChanged();
    void viewChanged();
    void sharingChanged();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void refreshView();
    void setSharing(bool sharing);
    bool shown() const { return m_onDisplay && registry(); }

    bool m_onDisplay = true;
    bool m_sharing = false;
    QVariantMap m_view;
    QString m_temporaryBase;
    EntryHandle<InsightsSummaryEntry> m_feed;
};

} // namespace veltrane
