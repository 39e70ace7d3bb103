#pragma once

// The series screen: every series of the open library as one card (its
// copies in reading order, how many are owned, the volume numbers missing
// below the highest one present) with a bell that watches the series on
// the server, and the series back-fill, run once after the first frame and
// again on request.
//
// The cards follow the live list of copies with a series; a new list updates
// them in place (cards inserted, removed or changed, never a reset), so the
// list keeps its scroll position. Each card's tiles are a list model of
// their own, so only the tiles on screen are made.
//
// The watched set is loaded once, when the screen is made; a failure leaves
// it empty. A bell tap sends the opposite of the set's state at that moment
// (taps are not serialised) and changes the set only on success; a refused
// request shows its user text in a snack bar.

#include "data/series/series_groups.h"
#include "features/common/keyed_rows_model.h"
#include "screen/screen_model.h"

#include <QAbstractListModel>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include <QCoroFwd>

namespace veltrane {

// One copy's tile on a card.
struct SeriesTile {
    qint64 bookId = 0;
    QString title;
    QString label;
    QString coverUrl;
    QString localCoverPath;
    bool operator==(const SeriesTile &) const = default;
};

// The tiles of one card, in reading order.
class SeriesTilesModel : public KeyedRowsModel<SeriesTile> {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role {
        BookIdRole = Qt::UserRole + 1, // qint64: the copy's row id
        TitleRole,                     // QString: the copy's title
        LabelRole,                     // QString: its number and state, "#3 · Owned", or only "Sold"
        CoverUrlRole,                  // QString: the cover's remote URL; empty when none
        LocalCoverPathRole,            // QString: the cover's file on disk; empty when none
    };
    using Tile = SeriesTile;

    using KeyedRowsModel::KeyedRowsModel;

    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<Tile> &tiles() const { return m_rows; }
    // The same copies in the same order change in place; any other list
    // replaces the strip.
    void update(QList<Tile> tiles);
};

// One row per series, in group order.
class SeriesCardsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role {
        SeriesRole = Qt::UserRole + 1, // QString: the series' name as shown (the start of a long one)
        SubtitleRole,                  // QString: "3 books · 2 owned"
        WatchedRole,                   // bool: whether the bell watches the series
        TilesRole,                     // SeriesTilesModel *: the card's copies in reading order
        PillsRole,                     // QStringList: "Not owned #4" per missing number shown, then "…and N more"
    };

    struct Card {
        QString series;
        QString subtitle;
        QStringList pills;
        QList<SeriesTilesModel::Tile> tiles;
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    static Card cardOf(const SeriesGroup &group);

    // `cards` in group order (each series once): rows of series no longer
    // there are removed, new ones inserted in place, the rest changed.
    void update(const QList<Card> &cards);
    void setWatched(const QSet<QString> &watched);

    int indexOf(const QString &series) const;
    // The stored name of the card that shows `shown` as its name (the first
    // such card), or `shown` itself when none does.
    QString seriesShownAs(const QString &shown) const;
    const Card &card(int row) const { return m_rows.at(row).card; }
    SeriesTilesModel *tilesOf(int row) const { return m_rows.at(row).tiles; }

private:
    struct Row {
        Card card;
        SeriesTilesModel *tiles = nullptr;
    };
    void changeRow(int row, const Card &card);

    QList<Row> m_rows;
    QSet<QString> m_watched;
};

class SeriesScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // "loading", "failed", "empty" or "cards": what the body shows.
    Q_PROPERTY(QString body READ body NOTIFY booksChanged)
    // The user text of the list's failure; empty unless it failed.
    Q_PROPERTY(QString failureText READ failureText NOTIFY booksChanged)
    Q_PROPERTY(int cardCount READ cardCount NOTIFY booksChanged)
    Q_PROPERTY(veltrane::SeriesCardsModel *cards READ cards CONSTANT)
    // Whether the back-fill runs.
    Q_PROPERTY(bool enriching READ enriching NOTIFY enrichingChanged)
    // The back-fill's outcome; empty when none.
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(bool firstFrameDone READ firstFrameDone NOTIFY firstFrameDoneChanged)

public:
    static constexpr const char *kUpToDate = "Your series are up to date.";
    static constexpr const char *kCheckFailed =
        "We couldn\u2019t check for series just now. Your books are safe; try again later.";

    explicit SeriesScreenModel(QObject *parent = nullptr);
    ~SeriesScreenModel() override;

    QString body() const;
    QString failureText() const;
    int cardCount() const { return m_cards->rowCount(); }
    SeriesCardsModel *cards() const { return m_cards; }
    bool enriching() const { return m_enriching; }
    QString statusMessage() const { return m_statusMessage; }
    bool firstFrameDone() const { return m_firstFrameDone; }
    const QSet<QString> &watched() const { return m_watched; }
    Q_INVOKABLE bool isWatched(const QString &series) const { return m_watched.contains(series); }

    // The view drew its first frame: the back-fill, once.
    Q_INVOKABLE void firstFrameShown();
    // The refresh action and "Check again".
    Q_INVOKABLE void refreshMetadata();
    // The bell of a card, named as the card shows it.
    Q_INVOKABLE void toggleWatching(const QString &series);
    // A tile.
    Q_INVOKABLE void openBook(qint64 id) const;

    QCoro::Task<void> _refreshMetadata();
    QCoro::Task<void> _toggleWatching(QString series);
    QCoro::Task<void> _loadWatched();

signals:
    void booksChanged();
    void enrichingChanged();
    void statusMessageChanged();
    void firstFrameDoneChanged();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    // What a card is made from, per copy in reading order: a group whose
    // copies all match the shown ones keeps its card as it is.
    struct CopyInputs {
        qint64 id = 0;
        QString title;
        std::optional<QString> coverUrl;
        std::optional<QString> localCoverPath;
        std::optional<double> seriesIndex;
        BookList list = BookList::library;
        OwnershipState ownershipState = OwnershipState::active;
        ReadingStatus status = ReadingStatus::unread;
        bool operator==(const CopyInputs &) const = default;
    };
    static QList<CopyInputs> inputsOf(const SeriesGroup &group);

    void booksArrived();
    void setEnriching(bool enriching);
    void setStatusMessage(const QString &message);

    SeriesCardsModel *m_cards = nullptr;
    // Per card row, what it was made from.
    QList<QList<CopyInputs>> m_shownInputs;
    QSet<QString> m_watched;
    bool m_watchedAsked = false;
    bool m_enriching = false;
    bool m_firstFrameDone = false;
    QString m_statusMessage;
};

} // namespace veltrane
