#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace veltrane {

// Edition metadata that an online lookup or title search returns and that the
// add sheet, the edit form and the book repository consume. Immutable; built
// from a Fields aggregate so call sites name what they set:
//   BookInfo info({.title = t, .authors = a, .source = QStringLiteral("Google Books")});
// There is deliberately no operator==.
class BookInfo {
public:
    struct Fields {
        std::optional<QString> isbn{}; // as the service reported it, not canonical
        QString title{};
        QStringList authors{};
        std::optional<QString> description{};
        std::optional<QString> publisher{};
        std::optional<QString> publishedDate{}; // a year, a year and month, or a full date
        std::optional<qint64> pageCount{};
        QStringList categories{};
        std::optional<QString> coverUrl{}; // already sharpened for Google Books
        std::optional<QString> series{};
        std::optional<double> seriesNumber{};
        std::optional<double> priceAmount{};
        std::optional<QString> priceCurrency{};
        std::optional<QString> buyLink{};
        QString source{}; // "Google Books" or "Open Library edition"
    };

    explicit BookInfo(Fields fields) : m(std::move(fields)) {}

    const std::optional<QString> &isbn() const { return m.isbn; }
    const QString &title() const { return m.title; }
    const QStringList &authors() const { return m.authors; }
    const std::optional<QString> &description() const { return m.description; }
    const std::optional<QString> &publisher() const { return m.publisher; }
    const std::optional<QString> &publishedDate() const { return m.publishedDate; }
    const std::optional<qint64> &pageCount() const { return m.pageCount; }
    const QStringList &categories() const { return m.categories; }
    const std::optional<QString> &coverUrl() const { return m.coverUrl; }
    const std::optional<QString> &series() const { return m.series; }
    const std::optional<double> &seriesNumber() const { return m.seriesNumber; }
    const std::optional<double> &priceAmount() const { return m.priceAmount; }
    const std::optional<QString> &priceCurrency() const { return m.priceCurrency; }
    const std::optional<QString> &buyLink() const { return m.buyLink; }
    const QString &source() const { return m.source; }

    // All fields, for building a modified copy.
    const Fields &fields() const { return m; }

    // The authors joined with ", ", or "Unknown author" when there are none.
    QString authorLine() const;

private:
    Fields m;
};

// The sharpest variant of a cover picture address from a metadata service:
// a plain-HTTP scheme (in any case) becomes HTTPS, Google Books content addresses ask for an 800
// pixel wide picture, Open Library small and medium covers become large.
// Null, empty and unparsable addresses come back unchanged.
std::optional<QString> sharpCoverUrl(const std::optional<QString> &url);

// The address a cover picture from data may be loaded from: its sharp form
// when that is an HTTPS address with a host, else none. A file:, data: or
// qrc: address (or any other scheme) never reaches an image loader, which
// would read local files (a FIFO would block its thread).
std::optional<QString> coverImageUrl(const std::optional<QString> &url);

} // namespace veltrane
