#pragma once

// The book page: one copy of the open library, where the user edits the
// copy's own state (rating, reading status, the move into the Library, the
// price alert, the manual value, loans and other movements, shelf, location
// and tags, removal) and reads its details and places to buy.
//
// The page keeps no copy of its own: it follows the registry's watched row
// (bookByIdProvider), the copy's details map (bookValueProvider) and the
// lookup of its ISBN (bookLookupProvider), holding the three handles while
// it is shown and dropping them when it closes. Every write is checked
// against the row the page drew, then the row is read afresh and a sync is
// started. Actions that wait on a dialog go on only while the page is still
// shown and the library database is still the one they began with.

#include "data/models/book.h"
#include "data/models/book_info.h"
#include "data/value/purchase_option.h"
#include "screen/library_session.h"
#include "screen/screen_model.h"
#include "util/json_fwd.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroFwd>

#include <exception>
#include <memory>
#include <optional>

namespace veltrane {

class AppDatabase;
class BookValueState;
class ProviderRegistry;
template <typename T>
class StreamEntry;
template <typename T>
class TaskEntry;

class BookDetailScreenModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT

    // The copy's row id (the route's "id").
    Q_PROPERTY(qint64 bookId READ bookId WRITE setBookId NOTIFY bookIdChanged)

    // "loading", "failed", "missing" or "loaded".
    Q_PROPERTY(QString pageState READ pageState NOTIFY pageChanged)
    // The failure's user text while failed.
    Q_PROPERTY(QString failureText READ failureText NOTIFY pageChanged)

    // The shown copy; meaningful while loaded.
    Q_PROPERTY(QString uuid READ uuid NOTIFY pageChanged)
    Q_PROPERTY(QString title READ title NOTIFY pageChanged)
    Q_PROPERTY(QString authorsText READ authorsText NOTIFY pageChanged)
    // "" without a series.
    Q_PROPERTY(QString seriesLine READ seriesLine NOTIFY pageChanged)
    Q_PROPERTY(QString coverUrl READ coverUrl NOTIFY pageChanged)
    Q_PROPERTY(QString localCoverPath READ localCoverPath NOTIFY pageChanged)
    // Neither a cover file nor a cover address: the "Add cover" badge.
    Q_PROPERTY(bool showAddCover READ showAddCover NOTIFY pageChanged)
    Q_PROPERTY(bool wishlist READ wishlist NOTIFY pageChanged)
    // The number of filled stars (0 to 5).
    Q_PROPERTY(int filledStars READ filledStars NOTIFY pageChanged)
    // The index of the reading status (unread, reading, read).
    Q_PROPERTY(int statusIndex READ statusIndex NOTIFY pageChanged)
    Q_PROPERTY(QString priceAlertSubtitle READ priceAlertSubtitle NOTIFY pageChanged)
    Q_PROPERTY(bool hasEstimatedValue READ hasEstimatedValue NOTIFY pageChanged)
    // The ownership row: title, subtitle, button label; active draws the
    // shelf icon in the primary colour.
    Q_PROPERTY(QString ownershipTitle READ ownershipTitle NOTIFY pageChanged)
    Q_PROPERTY(QString ownershipSubtitle READ ownershipSubtitle NOTIFY pageChanged)
    Q_PROPERTY(QString ownershipButton READ ownershipButton NOTIFY pageChanged)
    Q_PROPERTY(bool ownershipActive READ ownershipActive NOTIFY pageChanged)
    // The organization row's subtitle.
    Q_PROPERTY(QString organizationText READ organizationText NOTIFY pageChanged)
    // [{label, value}] in order; empty hides "Details".
    Q_PROPERTY(QVariantList facts READ factList NOTIFY pageChanged)
    Q_PROPERTY(QString description READ description NOTIFY pageChanged)
    Q_PROPERTY(QString notes READ notes NOTIFY pageChanged)
    // PurchaseOptionsModel::toVariantList of the places to buy.
    Q_PROPERTY(QVariantList purchaseOptions READ purchaseOptionList NOTIFY pageChanged)

public:
    static constexpr int kSnackBarMs = 4000;
    // A rating refused because the copy changed (or went) since the page
    // showed it; any other failure (a full disk, a file error) is no such
    // refusal and says only that the rating was not saved.
    static constexpr const char *kRatingFailed =
        "The rating changed elsewhere. Review the current rating before retrying.";
    static constexpr const char *kRatingNotSaved = "Rating could not be saved. Please retry.";
    static constexpr const char *kStatusFailed = "Reading status could not be saved. Please retry.";
    static constexpr const char *kOrganizeFailed = "Organization could not be saved. Reopen the editor and retry.";
    static constexpr const char *kNoOpenLoan = "Loan history is unavailable. Sync before returning this copy.";
    static constexpr const char *kMoved = "Moved to Library";

    struct Fact {
        QString label;
        QString value;
        bool operator==(const Fact &) const = default;
    };

    explicit BookDetailScreenModel(QObject *parent = nullptr);
    ~BookDetailScreenModel() override;

    qint64 bookId() const { return m_bookId; }
    void setBookId(qint64 id);

    QString pageState() const;
    QString failureText() const;
    // The copy as the watch delivered it last; none unless loaded.
    const std::optional<Book> &book() const { return m_book; }

    QString uuid() const;
    QString title() const;
    QString authorsText() const;
    QString seriesLine() const;
    QString coverUrl() const;
    QString localCoverPath() const;
    bool showAddCover() const;
    bool wishlist() const;
    int filledStars() const;
    int statusIndex() const;
    QString priceAlertSubtitle() const;
    bool hasEstimatedValue() const;
    QString ownershipTitle() const;
    QString ownershipSubtitle() const;
    QString ownershipButton() const;
    bool ownershipActive() const;
    QString organizationText() const;
    QList<Fact> facts() const;
    QVariantList factList() const;
    QString description() const;
    QString notes() const;
    const QList<PurchaseOption> &purchaseOptions() const { return m_options; }
    QVariantList purchaseOptionList() const;

    // --- what the page shows, from its inputs --------------------------------
    // Stars filled for a rating: the rating rounded half away from zero; none
    // counts as 0.
    static int starsFor(std::optional<double> rating);
    // "Series", or "Series · Book 2" / "Series · Book 2.5"; "" without a series.
    static QString seriesLineFor(const Book &book);
    // "2021-03-05" as "Mar 5, 2021", "2021-03" as "Mar 2021"; anything else,
    // and a date that does not exist, as stored.
    static QString _friendlyDate(const QString &stored);
    // Publisher, Published, Length and ISBN, each when present.
    static QList<Fact> _facts(const Book &book);
    // Shelf name, location and tags of a details map joined with " · ";
    // "" when none is set.
    static QString _organizationSummary(const Json &details);

    // --- the page's actions (each returns at once) ----------------------------
    // Star n: writes the rating n.
    Q_INVOKABLE void setRating(int stars);
    // A status segment (index of ReadingStatus).
    Q_INVOKABLE void setStatus(int status);
    Q_INVOKABLE void moveToLibrary();
    Q_INVOKABLE void editPriceAlert();
    Q_INVOKABLE void editValue();
    // The ownership row's button: "Track" or "Reacquire" (_trackCopy),
    // "Returned" (_markReturned).
    Q_INVOKABLE void ownershipAction();
    Q_INVOKABLE void organize();
    Q_INVOKABLE void remove();
    // "Edit" and a tap on a cover without picture.
    Q_INVOKABLE void edit();

    // The same, completing when the action has ended (tests await these).
    QCoro::Task<void> _setRating(int stars);
    QCoro::Task<void> _setStatus(ReadingStatus status);
    QCoro::Task<void> _moveToLibrary();
    QCoro::Task<void> _editPriceAlert();
    QCoro::Task<void> _editValue();
    QCoro::Task<void> _trackCopy();
    QCoro::Task<void> _markReturned();
    QCoro::Task<void> _organize();
    QCoro::Task<void> _delete();

signals:
    void bookIdChanged();
    void pageChanged();
    // An action ended, whatever its outcome (tests).
    void actionFinished();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void followBook();
    void release();
    void update();
    void followDetails(const QString &uuid);
    void followLookup(const std::optional<QString> &isbn);
    void updateOptions();
    void navigatorPopping(const QString &location);
    // Still shown, and the session's library is still the open one.
    bool guardHolds(const LibrarySession &session) const;
    void showSnackBar(const QString &text) const;
    // After a write of the page's own: the row read afresh, a sync started.
    void afterWrite() const;

    // What a write starts from, taken before its first wait.
    struct WriteStart {
        QPointer<BookDetailScreenModel> self;
        LibrarySession session;
        QPointer<ScreenContext> context;
        // The session's database, held for the write.
        std::shared_ptr<AppDatabase> database;
        // The copy as the page drew it.
        Book shown;
    };
    // None without a shown copy or a library database (or, when asked, a
    // screen context): the action then does nothing.
    std::optional<WriteStart> beginWrite(bool needsContext = false);
    // The end of a write: nothing when the page is gone; else a failure's
    // text (failedText, or the failure's own user text) or afterWrite(),
    // then actionFinished.
    static void finishWrite(const QPointer<BookDetailScreenModel> &self, std::exception_ptr failure,
                            const char *failedText = nullptr);
    // The price alert and the manual value: the money editor, then the write.
    struct AmountEdit;
    QCoro::Task<void> editAmount(AmountEdit edit);

    qint64 m_bookId = 0;
    bool m_shown = true;
    std::shared_ptr<StreamEntry<std::optional<Book>>> m_row;
    std::shared_ptr<StreamEntry<BookValueState>> m_details;
    std::shared_ptr<TaskEntry<std::optional<BookInfo>>> m_lookup;
    QString m_detailsUuid;
    std::optional<QString> m_lookupIsbn;
    QMetaObject::Connection m_detailsConnection;
    QMetaObject::Connection m_lookupConnection;

    std::optional<Book> m_book;
    QString m_organization;
    QList<PurchaseOption> m_options;
};

} // namespace veltrane
