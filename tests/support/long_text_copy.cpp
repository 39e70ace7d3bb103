#include "support/long_text_copy.h"

#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/feeds/notification_service.h"
#include "data/movements/movement_service.h"
#include "util/json.h"

#include <QDateTime>

namespace veltrane::test {

QString mebibyteText(const QString &lead)
{
    static const char *const words[] = {"lantern", "of", "the", "northern", "archive", "and", "a",
                                        "seventeen-volume", "chronicle", "ink", "harbour", "quietly"};
    QString text = lead;
    text.reserve(kMebibyte);
    int n = 0;
    while (text.size() < 100'000) {
        text += QLatin1String(words[n % std::size(words)]);
        text += (++n % 97 == 0) ? QLatin1Char('\n') : QLatin1Char(' ');
    }
    // The rest: one word.
    while (text.size() < kMebibyte)
        text += QLatin1Char(char('a' + text.size() % 26));
    text.truncate(kMebibyte);
    return text;
}

LongTextCopy writeLongTextCopy(Connection &c)
{
    LongTextCopy out;
    out.shelfName = mebibyteText(QStringLiteral("Shelf "));
    out.physicalLocation = mebibyteText(QStringLiteral("Location "));
    out.tag = mebibyteText(QStringLiteral("Tag "));
    out.destination = mebibyteText(QStringLiteral("Destination "));
    out.loanNotes = mebibyteText(QStringLiteral("Loan notes "));
    out.notificationId = QStringLiteral("long-text-notice");
    out.notificationTitle = mebibyteText(QStringLiteral("Notice "));
    out.notificationMessage = mebibyteText(QStringLiteral("Message "));
    const qint64 now = QDateTime::currentMSecsSinceEpoch();

    c.transaction([&](Connection &c) {
        BooksCompanion row;
        row.isbn = std::optional<QString>(mebibyteText(QStringLiteral("ISBN ")));
        row.title = mebibyteText(QStringLiteral("Title "));
        row.authors = mebibyteText(QStringLiteral("Author "));
        row.description = std::optional<QString>(mebibyteText(QStringLiteral("Description ")));
        row.publisher = std::optional<QString>(mebibyteText(QStringLiteral("Publisher ")));
        row.publishedDate = std::optional<QString>(mebibyteText(QStringLiteral("Published ")));
        row.pageCount = std::optional<qint64>(320);
        row.categories = mebibyteText(QStringLiteral("Genre "));
        row.list = BookList::library;
        row.notes = std::optional<QString>(mebibyteText(QStringLiteral("Notes ")));
        row.series = std::optional<QString>(mebibyteText(QStringLiteral("Series ")));
        row.seriesIndex = std::optional<double>(2.0);
        row.ownershipState = OwnershipState::loaned;
        row.dirty = false;
        const qint64 id = BooksTable::insertBook(c, row);
        out.book = *BooksTable::getById(c, id);
        const std::string uuid = toStd(out.book.uuid);

        const Json record = {{"shelfName", toStd(out.shelfName)},
                             {"physicalLocation", toStd(out.physicalLocation)},
                             {"tags", Json::array({toStd(out.tag), "short"})}};
        c.execute("INSERT OR REPLACE INTO book_extensions(uuid, record) VALUES(?, ?)", out.book.uuid,
                  dumpJsonQ(record));

        const Json loan = {{"id", "long-text-loan"},
                           {"revision", 1},
                           {"bookUuid", uuid},
                           {"type", "loaned"},
                           {"eventAt", now - 86'400'000},
                           {"dueAt", now - 3'600'000},
                           {"destination", toStd(out.destination)},
                           {"notes", toStd(out.loanNotes)}};
        MovementService::applyPage(c, Json{{"movements", Json::array({loan})}});

        const Json notice = {{"id", toStd(out.notificationId)},
                             {"revision", 1},
                             {"createdAt", now},
                             {"type", "series_new"},
                             {"bookUuid", uuid},
                             {"payload",
                              {{"title", toStd(out.notificationTitle)},
                               {"message", toStd(out.notificationMessage)},
                               {"series", toStd(*out.book.series)},
                               {"source", toStd(mebibyteText(QStringLiteral("Source ")))},
                               {"candidate", {{"publishedDate", toStd(mebibyteText(QStringLiteral("Spring ")))}}}}}};
        NotificationService::persistPage(c, Json{{"notifications", Json::array({notice})}});
    });
    return out;
}

} // namespace veltrane::test
