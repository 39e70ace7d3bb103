/*
 * Checks the record that describes a looked-up edition, then the two functions that prepare its
 * cover address. The record keeps its fields as given and derives the author line from them.
 * sharpCoverUrl rewrites an address towards a larger picture and HTTPS, and hands back what it
 * can't improve. coverImageUrl goes further and decides whether an address may be loaded at all,
 * giving none for the rest.
 */
#include "data/models/book_info.h"

#include <QUrl>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace veltrane;

// An empty list gives a fixed phrase, so the line is never blank; otherwise the names are joined
// with a comma and a space.
TEST(BookInfo, AuthorLineJoinsAuthorsOrNamesNone)
{
    const struct {
        QStringList authors;
        const char *line;
    } cases[] = {
        {{}, "Unknown author"},
        {{QStringLiteral("A")}, "A"},
        {{QStringLiteral("A"), QStringLiteral("B")}, "A, B"},
    };
    for (const auto &c : cases) {
        const BookInfo info({.title = QStringLiteral("T"), .authors = c.authors,
                             .source = QStringLiteral("Google Books")});
        EXPECT_EQ(info.authorLine(), QString::fromLatin1(c.line));
    }
}

// Fields that were not set, here description and coverUrl, must read as none and not as empty
// text.
TEST(BookInfo, KeepsEveryField)
{
    const BookInfo info({
        .isbn = QStringLiteral("0306406152"),
        .title = QStringLiteral("Title"),
        .authors = {QStringLiteral("A")},
        .pageCount = 320,
        .categories = {QStringLiteral("Fiction")},
        .seriesNumber = 2.5,
        .priceAmount = 9.99,
        .priceCurrency = QStringLiteral("USD"),
        .source = QStringLiteral("Open Library edition"),
    });
    // The ISBN-10 is returned as it was given: the record does no conversion to ISBN-13.
    EXPECT_EQ(info.isbn(), QStringLiteral("0306406152"));
    EXPECT_EQ(info.pageCount(), 320);
    EXPECT_EQ(info.seriesNumber(), 2.5);
    EXPECT_FALSE(info.description().has_value());
    EXPECT_FALSE(info.coverUrl().has_value());
    EXPECT_EQ(info.source(), QStringLiteral("Open Library edition"));
    // fields() gives back the whole set of values, from which an equal record can be built.
    EXPECT_EQ(BookInfo(info.fields()).priceAmount(), 9.99);
}

namespace {

// Parses the query so that the checks below do not depend on parameter order.
QUrlQuery queryOf(const QString &url) { return QUrlQuery(QUrl(url)); }

} // namespace

// Traces one full address: http becomes https, zoom=5 stays, edge=curl is dropped, fife=w800 is
// added and the remaining parameters pass through.
TEST(SharpCoverUrl, GoogleBooksContentAsksForTheWidePicture)
{
    const std::optional<QString> sharp = sharpCoverUrl(QStringLiteral(
        "http://books.google.com/books/content?id=abc&printsec=frontcover&img=1&zoom=5&edge=curl&source=gbs_api"));
    ASSERT_TRUE(sharp.has_value());
    const QUrl url(*sharp);
    EXPECT_EQ(url.scheme(), QStringLiteral("https"));
    EXPECT_EQ(url.host(), QStringLiteral("books.google.com"));
    EXPECT_EQ(url.path(), QStringLiteral("/books/content"));
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue(QStringLiteral("zoom")), QStringLiteral("5"));
    EXPECT_FALSE(query.hasQueryItem(QStringLiteral("edge")));
    // Asks for all values of fife, because a second one next to w800 would go unnoticed with a
    // single-value query.
    EXPECT_EQ(query.allQueryItemValues(QStringLiteral("fife")), QStringList{QStringLiteral("w800")});
    EXPECT_EQ(query.queryItemValue(QStringLiteral("id")), QStringLiteral("abc"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("source")), QStringLiteral("gbs_api"));
}

TEST(SharpCoverUrl, GoogleBooksVariantsAndExistingValues)
{
    // The zoom column is what the result must carry. A given zoom=0 stays 0, so the default of 1
    // depends on the parameter being absent and not on its value.
    const struct {
        const char *input;
        const char *zoom;
    } cases[] = {
        // No zoom: zoom 1 is added.
        {"https://books.google.com/books/content?id=x", "1"},
        // Country variant of the web host, upper-case host, replaced fife.
        {"https://BOOKS.GOOGLE.CO.UK/books/content?id=x&fife=w200-h300", "1"},
        {"https://books.google.de/books/content/images/frontcover/x?zoom=0", "0"},
        // The user-content host.
        {"https://books.googleusercontent.com/books/content?id=x&edge=curl", "1"},
    };
    for (const auto &c : cases) {
        // Every input here is a Google Books content address and must give a result, so the
        // optional is read directly.
        const QUrlQuery query = queryOf(*sharpCoverUrl(QString::fromLatin1(c.input)));
        EXPECT_EQ(query.queryItemValue(QStringLiteral("zoom")), QString::fromLatin1(c.zoom)) << c.input;
        // For the second input this proves replacement: w200-h300 must be gone, not just followed
        // by w800.
        EXPECT_EQ(query.allQueryItemValues(QStringLiteral("fife")), QStringList{QStringLiteral("w800")}) << c.input;
        EXPECT_FALSE(query.hasQueryItem(QStringLiteral("edge"))) << c.input;
    }
}

TEST(SharpCoverUrl, OtherAddresses)
{
    // Each row pairs an input with the exact text expected. Rows that already have the best form
    // map to themselves, so applying the function again changes nothing for them.
    const struct {
        const char *input;
        const char *expected;
    } cases[] = {
        // Open Library covers: small and medium become large, any case.
        {"https://covers.openlibrary.org/b/id/123-M.jpg", "https://covers.openlibrary.org/b/id/123-L.jpg"},
        {"http://covers.openlibrary.org/b/isbn/9780306406157-s.jpg",
         "https://covers.openlibrary.org/b/isbn/9780306406157-L.jpg"},
        {"https://covers.openlibrary.org/b/id/123-L.jpg", "https://covers.openlibrary.org/b/id/123-L.jpg"},
        // Only a suffix at the very end of the path counts.
        {"https://covers.openlibrary.org/b/id/123-M.jpg.png", "https://covers.openlibrary.org/b/id/123-M.jpg.png"},
        {"https://covers.openlibrary.org/b/id/123-M.jpg?default=false",
         "https://covers.openlibrary.org/b/id/123-L.jpg?default=false"},
        // A Google host without the content path is only upgraded.
        {"http://books.google.com/books?id=x&zoom=5", "https://books.google.com/books?id=x&zoom=5"},
        // Any other plain-HTTP address gets the HTTPS scheme.
        {"http://example.com/cover.jpg", "https://example.com/cover.jpg"},
        {"https://example.com/cover.jpg", "https://example.com/cover.jpg"},
        // The scheme in any case; an address inside the query stays as it is.
        {"HTTP://example.com/cover.jpg", "https://example.com/cover.jpg"},
        {"Http://example.com/c.jpg?from=http://other.test/", "https://example.com/c.jpg?from=http://other.test/"},
        {"https://example.com/c.jpg?from=http://other.test/", "https://example.com/c.jpg?from=http://other.test/"},
        {"ftp://example.com/c.jpg?from=http://other.test/", "ftp://example.com/c.jpg?from=http://other.test/"},
        // Not a web address at all: unchanged, without the upgrade.
        {"covers/123.jpg", "covers/123.jpg"},
        {"", ""},
        // Unparsable: unchanged.
        {"http://exa mple.com/x", "http://exa mple.com/x"},
        {"http://[::1/x", "http://[::1/x"},
    };
    for (const auto &c : cases) {
        const std::optional<QString> result = sharpCoverUrl(QString::fromLatin1(c.input));
        // Text that can't be improved still comes back as a value. The assertion also guards the
        // dereference below.
        ASSERT_TRUE(result.has_value()) << c.input;
        EXPECT_EQ(*result, QString::fromLatin1(c.expected)) << c.input;
    }
    // None goes in and none comes out, which keeps a missing cover apart from an address that was
    // left unchanged.
    EXPECT_FALSE(sharpCoverUrl(std::nullopt).has_value());
}

// Only HTTPS pictures are loaded from data; every other scheme (a local file,
// inline data, our own resources, a scheme-less text) shows the placeholder.
TEST(CoverImageUrl, OnlyHttpsAddressesAreLoaded)
{
    // Accepted addresses show the same rewriting as above: the third goes from HTTP and -M to
    // https and -L. The ftp row carries an http address in its query, which must not make it pass.
    // The row without a host is refused although its scheme is HTTPS.
    const struct {
        const char *input;
        const char *expected; // nullptr: none
    } cases[] = {
        {"https://example.com/cover.jpg", "https://example.com/cover.jpg"},
        {"http://example.com/cover.jpg", "https://example.com/cover.jpg"},
        {"HTTP://covers.openlibrary.org/b/id/1-M.jpg", "https://covers.openlibrary.org/b/id/1-L.jpg"},
        {"file:///tmp/cover.jpg", nullptr},
        {"FILE:///etc/passwd", nullptr},
        {"file://host/share/cover.jpg", nullptr},
        {"/tmp/cover.jpg", nullptr},
        {"data:image/png;base64,iVBORw0KGgo=", nullptr},
        {"qrc:/assets/branding/veltrane-mark.png", nullptr},
        {"ftp://example.com/cover.jpg?u=http://example.com/", nullptr},
        {"https:///no-host.jpg", nullptr},
        {"image://cover/1", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        const std::optional<QString> result = coverImageUrl(QString::fromLatin1(c.input));
        // A null pointer in the table stands for no result and can't be turned into text to
        // compare, so it takes its own branch.
        if (c.expected)
            EXPECT_EQ(result, QString::fromLatin1(c.expected)) << c.input;
        else
            EXPECT_EQ(result, std::nullopt) << c.input;
    }
    EXPECT_EQ(coverImageUrl(std::nullopt), std::nullopt);
}
