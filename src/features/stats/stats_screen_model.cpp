/*
 * Turns the live library summary into the finished texts and figures of a page, and shares the
 * page's card as a PNG. The model follows the registry's feed; every change runs refreshView(),
 * which rebuilds the view map through present() when there is a value and otherwise leaves the
 * last figures, while body() reports the state. Sharing is a coroutine that renders the card, has
 * a worker encode and write it, then passes the file to the host. The model can be gone after each
 * wait, so the coroutine looks at its guarded pointer before it goes on.
 */
#include "features/stats/stats_screen_model.h"

#include "data/errors/user_errors.h"
#include "features/stats/shelf_personality_card.h"
#include "platform/backup_fs.h"
#include "platform/documents_dir.h"
#include "features/stats/stats_facet.h"
#include "providers/provider_registry.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/text_format.h"
#include "util/worker_runner.h"

#include <QBuffer>
#include <QCoroTask>
#include <QSaveFile>
#include <QStandardPaths>
#include <QVariantList>

namespace veltrane {

const QString StatsScreenModel::shareFailure =
    QStringLiteral("Could not share your Shelf Personality. Please try again.");
const QString StatsScreenModel::pictureName = QStringLiteral("veltrane-shelf-personality.png");

namespace {

QVariantMap tile(const QString &label, const QString &value, const QString &icon)
{
    return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}, {QStringLiteral("icon"), icon}};
}

QVariantMap action(const QString &icon, const QString &title, const QString &description, qint64 count,
                   const QString &route)
{
    return {{QStringLiteral("icon"), icon},
            {QStringLiteral("title"), title},
            {QStringLiteral("detail"), description},
            {QStringLiteral("count"), QString::number(count)},
            {QStringLiteral("route"), route}};
}

QVariantList ranks(const QList<QPair<QString, qint64>> &pairs)
{
    QVariantList out;
    for (const auto &[text, n] : pairs)
        out.append(QVariantMap{{QStringLiteral("text"), displayText(text)}, {QStringLiteral("copies"), copies(n)}});
    return out;
}

QVariantMap bar(const QString &label, qint64 n, qint64 all, const QString &tone)
{
    // The divisor is at least 1, so an empty library gives 0 / 1 = 0 and not a division by zero. 3
    // of 12 gives 0.25.
    return {{QStringLiteral("label"), label},
            {QStringLiteral("count"), QString::number(n)},
            {QStringLiteral("fraction"), double(n) / double(std::max<qint64>(1, all))},
            {QStringLiteral("tone"), tone}};
}

QString dollars(qint64 minor)
{
    // The sign comes off first, because / and % would both carry it: -1234 % 100 is -34. Here
    // -1234 becomes "-$12.34", and 5 becomes "$0.05" through the two-digit padding.
    const qint64 cents = minor < 0 ? -minor : minor;
    return QStringLiteral("%1$%2.%3")
        .arg(minor < 0 ? QStringLiteral("-") : QString())
        .arg(cents / 100)
        .arg(cents % 100, 2, 10, QLatin1Char('0'));
}

// Whole dollars, halves up.
QString wholeDollars(qint64 minor)
{
    // Integer division cuts towards zero, so each sign needs its own offset: 150 gives 200 / 100 =
    // 2, -150 gives -(199 / 100) = -1, and -151 gives -(200 / 100) = -2.
    const qint64 whole = minor >= 0 ? (minor + 50) / 100 : -((-minor + 49) / 100);
    return QStringLiteral("$") + QString::number(whole);
}

} // namespace

StatsScreenModel::StatsScreenModel(QObject *parent) : ScreenModel(parent) {}

StatsScreenModel::~StatsScreenModel()
{
    // The feed knows its readers by address. An entry left behind by a hidden model would go on
    // counting towards the pause.
    if (m_feed)
        m_feed->forget(this);
}

// Adds half the divisor before the division cuts off the rest; both sides are doubled so that the
// half stays a whole number. 29 of 200 is (5800 + 200) / 400 = 15, and 1 of 3 is 203 / 6 = 33. An
// owned count of zero or less gives 0.
qint64 StatsScreenModel::percent(qint64 valued, qint64 owned)
{
    if (owned <= 0)
        return 0;
    // In integers: a double gives 14 for 29 of 200.
    return (valued * 200 + owned) / (2 * owned);
}

// The order of the tests is their precedence: with 3 series and 30 books read the series title
// wins. The limits are reached at 3 series, 25 read and 50 owned. Only the first genre is looked
// at, in any letter case, so "Art History" matches.
QString StatsScreenModel::personalityTitle(const InsightsSummary &s)
{
    const QString genre = s.topGenres.isEmpty() ? QStringLiteral("Eclectic") : s.topGenres.first().first;
    if (s.series > 2)
        return QStringLiteral("The Storyworld Keeper");
    if (s.read > 24)
        return QStringLiteral("The Devoted Reader");
    if (s.owned > 49)
        return QStringLiteral("The Living Librarian");
    if (genre.toLower().contains(QStringLiteral("history")))
        return QStringLiteral("The Time Traveler");
    return QStringLiteral("The Curious Collector");
}

QString StatsScreenModel::shareText(const QString &title)
{
    return QStringLiteral("My Veltrane Shelf Personality is \u201c") + title + QStringLiteral(".\u201d What is yours?");
}

// Works from the summary alone and builds the whole map anew, so nothing of an older summary
// remains. A key that is not set here is absent from the view, as nextRead is when there is no
// suggestion.
QVariantMap StatsScreenModel::present(const InsightsSummary &s)
{
    QVariantMap v;
    v[QStringLiteral("tiles")] = QVariantList{
        tile(QStringLiteral("Books"), QString::number(s.owned), QStringLiteral("menu_book")),
        tile(QStringLiteral("Read"), QString::number(s.read), QStringLiteral("check_circle_outlined")),
        tile(QStringLiteral("Reading"), QString::number(s.reading), QStringLiteral("menu_book_outlined")),
        tile(QStringLiteral("Not started"), QString::number(s.unread), QStringLiteral("bookmark_outlined")),
        tile(QStringLiteral("Loaned out"), QString::number(s.loaned), QStringLiteral("swap_horiz")),
        tile(QStringLiteral("Wishlist"), QString::number(s.wishlist), QStringLiteral("favorite_outlined")),
        tile(QStringLiteral("Series"), QString::number(s.series), QStringLiteral("collections_bookmark")),
        tile(QStringLiteral("Known value"), s.valued > 0 ? wholeDollars(s.totalMinor) : QStringLiteral("\u2014"),
             QStringLiteral("sell_outlined")),
        tile(QStringLiteral("Pages owned"), count(s.pagesOwned), QStringLiteral("page_outlined")),
        tile(QStringLiteral("Books rated"), QString::number(s.rated), QStringLiteral("star_outlined")),
    };

    // An action is listed only while its count is above zero, so the list can be empty. With 10
    // books owned and 7 valued, the value action shows 3.
    QVariantList actions;
    if (s.rated < s.owned)
        actions << action(QStringLiteral("star"), QStringLiteral("Rate books you\u2019ve read"),
                          QStringLiteral("Sharpen your recommendations and taste profile."), s.owned - s.rated,
                          QStringLiteral("/library?filter=unrated"));
    if (s.valued < s.owned)
        actions << action(QStringLiteral("sell_outlined"), QStringLiteral("Add values to unvalued books"),
                          QStringLiteral("Complete your collection estimate."), s.owned - s.valued,
                          QStringLiteral("/library?filter=unvalued"));
    if (s.reading > 0)
        actions << action(QStringLiteral("menu_book"), QStringLiteral("Continue reading"),
                          QStringLiteral("Return to books already in progress."), s.reading,
                          QStringLiteral("/library?filter=reading"));
    if (s.loaned > 0)
        actions << action(QStringLiteral("swap_horiz"), QStringLiteral("Check your loaned books"),
                          QStringLiteral("Mark returned copies back on your shelf."), s.loaned,
                          QStringLiteral("/tracking?filter=current-loans"));
    v[QStringLiteral("actions")] = actions;

    v[QStringLiteral("progressSubtitle")] = plural(s.pagesRead, QStringLiteral("page")) +
                                            QStringLiteral(" read across ") +
                                            plural(s.read, QStringLiteral("finished book")) + QStringLiteral(".");
    // The whole is the sum of the three states, not the owned count, so the bars share out exactly
    // one whole: 5, 3 and 2 give 0.5, 0.3 and 0.2.
    const qint64 all = s.read + s.reading + s.unread;
    v[QStringLiteral("bars")] = QVariantList{bar(QStringLiteral("Read"), s.read, all, QStringLiteral("primary")),
                                             bar(QStringLiteral("Reading"), s.reading, all, QStringLiteral("secondary")),
                                             bar(QStringLiteral("Not started"), s.unread, all, QStringLiteral("muted"))};

    if (s.nextRead) {
        const Book &b = *s.nextRead;
        // Rating and page count are both optional. Joining only the known parts leaves no stray
        // separator, and with neither the line is empty.
        QStringList parts;
        if (b.rating)
            parts << QString::number(*b.rating, 'f', 0) + QStringLiteral(" \u2605");
        if (b.pageCount)
            parts << plural(*b.pageCount, QStringLiteral("page"));
        v[QStringLiteral("nextRead")] = QVariantMap{
            {QStringLiteral("id"), b.id},
            {QStringLiteral("title"), displayText(b.title)},
            {QStringLiteral("authors"), b.authors.isEmpty() ? QStringLiteral("Unknown author") : displayText(b.authors)},
            {QStringLiteral("line"), parts.join(QStringLiteral(" \u00b7 "))},
            {QStringLiteral("coverUrl"), b.coverUrl.value_or(QString())},
            {QStringLiteral("localCoverPath"), b.localCoverPath.value_or(QString())},
        };
    }

    v[QStringLiteral("topGenres")] = ranks(s.topGenres);
    v[QStringLiteral("topAuthors")] = ranks(s.topAuthors);

    // No books must be tested first: with 0 owned and 0 valued the next test would hold as well
    // and claim that every book has a value.
    if (s.owned == 0)
        v[QStringLiteral("valueSubtitle")] = QStringLiteral("Add books to start an estimate.");
    else if (s.valued == s.owned)
        v[QStringLiteral("valueSubtitle")] = QStringLiteral("Every book you own has a value.");
    else
        v[QStringLiteral("valueSubtitle")] = plural(s.valued, QStringLiteral("book")) + QStringLiteral(" of ") +
                                             QString::number(s.owned) +
                                             (s.valued == 1 ? QStringLiteral(" has") : QStringLiteral(" have")) +
                                             QStringLiteral(" a value so far.");
    // The ring takes the exact share and the text the rounded one: 29 of 200 gives 0.145 beside
    // "15%".
    v[QStringLiteral("ringFraction")] = s.owned > 0 ? double(s.valued) / double(s.owned) : 0.0;
    v[QStringLiteral("ringText")] = QString::number(percent(s.valued, s.owned)) + QStringLiteral("%");
    // The number of valued books decides, not the sum, so values that add up to zero still show as
    // an amount.
    v[QStringLiteral("valueText")] = s.valued > 0 ? dollars(s.totalMinor) : QStringLiteral("Not valued yet");

    const QString title = personalityTitle(s);
    // The same fallback as in personalityTitle(). The title is chosen from the raw genre; only the
    // line passes it through displayText().
    const QString genre = s.topGenres.isEmpty() ? QStringLiteral("Eclectic") : s.topGenres.first().first;
    const QString author = s.topAuthors.isEmpty() ? QStringLiteral("many voices") : s.topAuthors.first().first;
    v[QStringLiteral("personalityTitle")] = title;
    v[QStringLiteral("personalityLine")] = QStringLiteral("Drawn to ") + displayText(genre)
                                           + QStringLiteral(", guided by ") + displayText(author) + QStringLiteral(".");
    // Plain numbers here, unlike the texts in the tiles, in keeping with the card's qint64
    // properties.
    v[QStringLiteral("books")] = s.owned;
    v[QStringLiteral("read")] = s.read;
    v[QStringLiteral("series")] = s.series;
    return v;
}

void StatsScreenModel::onContext(ProviderRegistry *registry)
{
    // The old entry must be told before the handle to it is dropped. Without a registry no feed is
    // held, and body() then answers "loading".
    if (m_feed)
        m_feed->forget(this);
    m_feed.reset();
    if (registry) {
        m_feed = registry->facet<StatsFacet>().insightsSummaryProvider();
        follow(m_feed.get(), [this] { refreshView(); });
        // The feed hears whether the page is shown before its state is asked for. If that request
        // starts the computation, the new feed is paused at once for a hidden page.
        m_feed->setShown(this, m_onDisplay);
        m_feed->state();
    }
    refreshView();
}

void StatsScreenModel::setOnDisplay(bool onDisplay)
{
    if (onDisplay == m_onDisplay)
        return;
    // Remembered even without a feed; onContext() hands the value on once there is one.
    m_onDisplay = onDisplay;
    if (m_feed)
        m_feed->setShown(this, onDisplay);
    emit onDisplayChanged();
}

void StatsScreenModel::refreshView()
{
    // While the feed loads or has failed, the last view stays. The signal goes out in any case,
    // because body and errorText share it and may have changed without new figures.
    if (m_feed && m_feed->state().state() == AsyncState::value)
        m_view = present(m_feed->state().value());
    emit viewChanged();
}

QString StatsScreenModel::body() const
{
    if (!m_feed)
        return QStringLiteral("loading");
    const auto &state = m_feed->state();
    switch (state.state()) {
    case AsyncState::failure:
        return QStringLiteral("failed");
    case AsyncState::value:
        // Emptiness is judged by total, not by owned. With a total above zero and nothing owned
        // the list is shown, and present() has its own wording for that case.
        return state.value().total == 0 ? QStringLiteral("empty") : QStringLiteral("list");
    default:
        return QStringLiteral("loading");
    }
}

QString StatsScreenModel::errorText() const
{
    if (!m_feed || m_feed->state().state() != AsyncState::failure)
        return {};
    return userError(m_feed->state().error());
}

void StatsScreenModel::open(const QString &location) { push(location); }

void StatsScreenModel::setSharing(bool sharing)
{
    if (sharing == m_sharing)
        return;
    m_sharing = sharing;
    emit sharingChanged();
}

void StatsScreenModel::share(ShelfPersonalityCard *card, const QRectF &origin)
{
    // One share at a time. A QCoro task starts running at once, so _share() has set the flag
    // before this call returns and a second tap finds it set.
    if (m_sharing)
        return;
    run(_share(QPointer<ShelfPersonalityCard>(card), origin), QStringLiteral("Share the Shelf Personality"));
}

QCoro::Task<void> StatsScreenModel::_share(QPointer<ShelfPersonalityCard> card, QRectF origin)
{
    // After each co_await this object may have been deleted. From there on the code uses self, and
    // only once it has proved not to be null.
    QPointer<StatsScreenModel> self(this);
    setSharing(true);
    bool failed = false;
    try {
        // A card that is gone or has no area gives no picture. The flag was set above, so it must
        // be cleared before leaving.
        if (!card || card->width() <= 0 || card->height() <= 0) {
            setSharing(false);
            co_return;
        }
        // Title and picture are taken together before the first wait, so the shared text matches
        // the picture even if the card changes or goes away meanwhile. At ratio 3 a card of 360 by
        // 200 points gives 1080 by 600 pixels.
        const QString title = card->content().title;
        const QImage image = card->render(3.0);
        const QString base = m_temporaryBase.isEmpty()
                                 ? QStandardPaths::writableLocation(QStandardPaths::TempLocation)
                                 : m_temporaryBase;
        // Encoding and writing stall the interface: a worker does them, into
        // our own private folder (a fixed name in the shared one could be a
        // planted link).
        auto write = [image, base] {
            // Runs on another thread, so it has its own copies of the image and the folder and
            // touches no member of the model. The PNG is completed in memory first; a failed
            // encoding therefore leaves no file.
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            if (image.isNull() || !image.save(&buffer, "PNG") || bytes.isEmpty())
                throw StateError(QStringLiteral("The picture could not be made."));
            const QString path = privateTempDirectory(base) + QLatin1Char('/') + StatsScreenModel::pictureName;
            // QSaveFile puts the data under its final name only in commit(). As the name is the
            // same for every share, a failed write leaves an earlier picture whole instead of
            // cutting it short.
            QSaveFile out(path);
            if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
                throw FileSystemError(QStringLiteral("The picture could not be written."));
            return path;
        };
        QCoro::Task<QString> writing = runOnWorker(std::move(write));
        const QString file = co_await std::move(writing);
        if (!self)
            co_return;
        // The page may have been hidden while the worker was busy; the share sheet must not open
        // over another page.
        if (!self->shown()) {
            self->setSharing(false);
            co_return;
        }
        // Without a host (its view is gone) there is nothing to share with,
        // and the button must come back for the next view.
        QPointer<UiHost> host(uiHost());
        if (!host) {
            self->setSharing(false);
            co_return;
        }
        ShareRequest request;
        request.files = {file};
        request.mimeTypes = {QStringLiteral("image/png")};
        request.text = shareText(title);
        request.subject = QStringLiteral("My Shelf Personality");
        request.origin = origin;
        QCoro::Task<ShareOutcome> sharing = host->share(std::move(request));
        // The flag stays set until the host has answered. The outcome itself is not looked at, so
        // every answer ends the share in the same way.
        co_await std::move(sharing);
    } catch (...) {
        // Only noted here: the model may be gone by now, so the message has to wait for the check
        // below.
        failed = true;
    }
    if (!self)
        co_return;
    // A failure is reported only on the page that started the share, not over whatever the user
    // has moved on to.
    if (failed && self->shown())
        self->showMessage(SnackBarRequest{shareFailure, {}, {}, 4000});
    if (self->shown())
        self->setSharing(false);
    else
        self->m_sharing = false;
}

} // namespace veltrane
