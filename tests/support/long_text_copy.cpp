/*
 * Builds filler text of a requested length and stores one copy whose long texts all share that
 * length. longText makes each text. writeCopyWithTexts keeps some of them in the returned struct
 * and then, in one transaction, writes the book row, its extension record, a loan and a
 * notification. The book goes first because the other three refer to it by the uuid read back from
 * the stored row.
 */
#include "support/long_text_copy.h"

#include "data/db/books_table.h"
#include "data/db/connection.h"
#include "data/feeds/notification_service.h"
#include "data/movements/movement_service.h"
#include "util/json.h"

#include <QDateTime>

#include <algorithm>

namespace veltrane::test {

QString mebibyteText(const QString &lead)
{
    return longText(lead, kMebibyte);
}

QString longText(const QString &lead, qsizetype length)
{
    static const char *const words[] = {"lantern", "of", "the", "northern", "archive", "and", "a",
                                        "seventeen-volume", "chronicle", "ink", "harbour", "quietly"};
    QString text = lead;
    text.reserve(length);
    int n = 0;
    // Words are appended whole, so this loop can end a little past its bound. For a length of 100
    // it stops at 100 or just above; for a mebibyte it stops near 100,000 and leaves the rest to
    // the unbroken run.
    while (text.size() < std::min<qsizetype>(length, 100'000)) {
        text += QLatin1String(words[n % std::size(words)]);
        // n moves on here, after the word was picked, so every 97th word is followed by a line
        // break and the others by a space.
        text += (++n % 97 == 0) ? QLatin1Char('\n') : QLatin1Char(' ');
    }
    // The rest: one word.
    while (text.size() < length)
        text += QLatin1Char(char('a' + text.size() % 26));
    // Cuts what the word loop overshot, and also a lead that is itself longer than the length, so
    // the result has exactly the requested size.
    text.truncate(length);
    return text;
}

LongTextCopy writeLongTextCopy(Connection &c)
{
    return writeCopyWithTexts(c, kMebibyte);
}

LongTextCopy writeCopyWithTexts(Connection &c, qsizetype length)
{
    const auto text = [length](const QString &lead) { return longText(lead, length); };
    LongTextCopy out;
    out.shelfName = text(QStringLiteral("Shelf "));
    out.physicalLocation = text(QStringLiteral("Location "));
    out.tag = text(QStringLiteral("Tag "));
    out.destination = text(QStringLiteral("Destination "));
    out.loanNotes = text(QStringLiteral("Loan notes "));
    out.notificationId = QStringLiteral("long-text-notice");
    out.notificationTitle = text(QStringLiteral("Notice "));
    out.notificationMessage = text(QStringLiteral("Message "));
    // Taken once, so the loan's and the notice's times are all relative to the same instant.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();

    c.transaction([&](Connection &c) {
        BooksCompanion row;
        row.isbn = std::optional<QString>(text(QStringLiteral("ISBN ")));
        row.title = text(QStringLiteral("Title "));
        row.authors = text(QStringLiteral("Author "));
        row.description = std::optional<QString>(text(QStringLiteral("Description ")));
        row.publisher = std::optional<QString>(text(QStringLiteral("Publisher ")));
        row.publishedDate = std::optional<QString>(text(QStringLiteral("Published ")));
        row.pageCount = std::optional<qint64>(320);
        row.categories = text(QStringLiteral("Genre "));
        row.list = BookList::library;
        row.notes = std::optional<QString>(text(QStringLiteral("Notes ")));
        row.series = std::optional<QString>(text(QStringLiteral("Series ")));
        row.seriesIndex = std::optional<double>(2.0);
        row.ownershipState = OwnershipState::loaned;
        row.dirty = false;
        const qint64 id = BooksTable::insertBook(c, row);
        // The companion above sets no uuid, so the row is read back to learn it. This happens
        // before the loan is applied, so out.book shows the row as it was just after the insert.
        out.book = *BooksTable::getById(c, id);
        const std::string uuid = toStd(out.book.uuid);

        const Json record = {{"shelfName", toStd(out.shelfName)},
                             {"physicalLocation", toStd(out.physicalLocation)},
                             {"tags", Json::array({toStd(out.tag), "short"})}};
        c.execute("INSERT OR REPLACE INTO book_extensions(uuid, record) VALUES(?, ?)", out.book.uuid,
                  dumpJsonQ(record));

        // The loan began 86,400,000 ms (one day) ago and fell due 3,600,000 ms (one hour) ago, so
        // it is overdue from the start. Its id is a constant: a second call on the same database
        // sends that id again for the newly inserted copy.
        const Json loan = {{"id", "long-text-loan"},
                           {"revision", 1},
                           {"bookUuid", uuid},
                           {"type", "loaned"},
                           {"eventAt", now - 86'400'000},
                           {"dueAt", now - 3'600'000},
                           {"destination", toStd(out.destination)},
                           {"notes", toStd(out.loanNotes)}};
        MovementService::applyPage(c, Json{{"movements", Json::array({loan})}});

        // The series text comes from the stored book, so notice and copy name the same series. The
        // source and candidate date are long too but are not returned in the struct.
        const Json notice = {{"id", toStd(out.notificationId)},
                             {"revision", 1},
                             {"createdAt", now},
                             {"type", "series_new"},
                             {"bookUuid", uuid},
                             {"payload",
                              {{"title", toStd(out.notificationTitle)},
                               {"message", toStd(out.notificationMessage)},
                               {"series", toStd(*out.book.series)},
                               {"source", toStd(text(QStringLiteral("Source ")))},
                               {"candidate", {{"publishedDate", toStd(text(QStringLiteral("Spring ")))}}}}}};
        NotificationService::persistPage(c, Json{{"notifications", Json::array({notice})}});
    });
    return out;
}

} // namespace veltrane::test
