/*
 * Fills a database with invented books, driven by one seeded random engine and the percentages of
 * a profile. For each copy the loop draws an identity, an ISBN, texts and states, then writes the
 * book row, its local state and, by chance, an extension record and a server shadow built from the
 * same values. describeLibrary returns search terms that suit such a library without touching the
 * database; it repeats the first draws of the loop, so the order of draws at the start of a copy
 * is shared between the two functions. Dates are counted back from the current time and so differ
 * between runs.
 */
#include "support/library_generator.h"

#include "data/db/connection.h"
#include "data/models/isbn.h"
#include "util/json.h"

#include <QDateTime>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace veltrane::test {

namespace {

// The word lists the generator draws from. Their length and order decide which entry a draw lands
// on, so adding or moving a word changes the library a seed gives. Entries need to stay ASCII,
// since some are read as Latin-1 and others as UTF-8. describeLibrary relies on Garden, Vorodiv,
// Fantasy, Fiction, Study and signed being present in their lists.
const std::array kAdjectives = {"Silent", "Broken", "Hidden", "Last", "Golden", "Winter", "Burning", "Lost",
                                "Crimson", "Distant", "Quiet", "Endless", "Shattered", "Forgotten", "Wild",
                                "Iron", "Glass", "Hollow", "Secret", "Little", "Northern", "Sunken", "Bright",
                                "Savage", "Gentle", "Final", "Dark", "Paper", "Salt", "Amber"};
const std::array kNouns = {"River", "Garden", "Kingdom", "House", "Sea", "Mountain", "City", "Daughter",
                           "Archive", "Machine", "Orchard", "Letter", "Island", "Forest", "Empire", "Road",
                           "Lighthouse", "Winter", "Library", "Crown", "Harbor", "Storm", "Mirror", "Map",
                           "Clockmaker", "Wolf", "Station", "Desert", "Bridge", "Song", "Night", "Witness",
                           "Stranger", "Tide", "Fire", "Season", "Atlas", "Voyage", "Ghost", "Horizon"};
const std::array kFirstNames = {"Amara", "Jonas", "Elena", "Tomasz", "Priya", "Marcus", "Ingrid", "Kenji",
                                "Sofia", "Dmitri", "Claire", "Rafael", "Yara", "Henrik", "Lucia", "Oliver",
                                "Nadia", "Samuel", "Freya", "Mateo", "Hana", "Victor", "Ada", "Tobias",
                                "Leila", "Gabriel", "Margit", "Felix", "Zora", "Anton", "Iris", "Emil"};
const std::array kLastNames = {"Vorodiv", "Ashgrove", "Castellane", "Okonkwo", "Lindqvist", "Marchetti",
                               "Haldane", "Nakamura", "Petrova", "Delacroix", "Brennan", "Szabo", "Moreau",
                               "Achterberg", "Kowalczyk", "Rahman", "Fairweather", "Ibarra", "Sato", "Whitlock",
                               "Novak", "Eriksen", "Abernathy", "Quill", "Thornbury", "Vance", "Oyelaran",
                               "Blackwood", "Ferreira", "Lindgren", "Mercer", "Halloran", "Duval", "Kaur",
                               "Strand", "Calloway", "Renner", "Maddox", "Solberg", "Anand"};
const std::array kPublishers = {"Harrow & Finch", "Bluehill Press", "Northgate Books", "Lantern House",
                                "Meridian", "Oakleaf Publishing", "Quayside", "Saltmarsh Editions",
                                "Vellum & Vane", "Kestrel Books"};
const std::array kCategories = {"Fiction", "Fantasy", "Science Fiction", "Mystery", "Thriller", "History",
                                "Biography", "Romance", "Poetry", "Philosophy", "Travel", "Cooking",
                                "Science", "Art", "Children", "Young Adult", "Horror", "Essays"};
const std::array kShelves = {"Fiction", "Non-fiction", "To read", "Favourites", "Signed", "Reference",
                             "Kids", "Cookbooks", "Poetry", "Classics", "Comics", "Art books"};
const std::array kLocations = {"Living room", "Study", "Bedroom", "Hallway", "Attic box 1", "Attic box 2",
                               "Office", "Kitchen", "Guest room", "Basement"};
const std::array kTags = {"signed", "first edition", "gift", "favourite", "reread", "book club", "loaned out",
                          "hardcover", "annotated", "vintage", "series", "to sell", "award winner",
                          "translated", "classic", "holiday", "school", "audiobook too", "illustrated",
                          "rare", "wishlist gift", "used", "library sale", "collector", "summer",
                          "nonfiction", "dark", "funny", "short", "long"};
// Paperback is listed twice so that it comes up in two of five draws.
const std::array kFormats = {"hardcover", "paperback", "paperback", "ebook", "mass market"};
const std::array kFiller = {"the", "a", "of", "and", "in", "her", "his", "story", "world", "life", "years",
                            "family", "war", "love", "secret", "journey", "town", "truth", "past", "finds",
                            "must", "before", "after", "between", "through", "every", "nothing", "begins",
                            "remember", "lost", "home", "strange", "novel", "acclaimed", "bestselling",
                            "author", "reader", "generation", "unforgettable", "moving", "sweeping"};

// The single source of chance for a library. Each call advances the engine, so an added, removed
// or reordered draw changes everything generated after it.
class Rng {
public:
    explicit Rng(std::uint32_t seed) : m_engine(seed) {}
    // Gives 0 to n - 1, so n must be at least 1. The engine's sequence is fixed by the standard,
    // but the distribution's mapping is not, so another standard library may turn the same seed
    // into other values.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_engine); }
    // 0 is never true and 100 always is, yet both still use up a draw, so later values do not
    // shift when a percentage changes between them.
    bool percent(int p) { return below(100) < p; }
    template <typename A>
    const char *pick(const A &array)
    {
        return array[std::size_t(below(int(array.size())))];
    }
    std::uint32_t bits() { return m_engine(); }

private:
    std::mt19937 m_engine;
};

// Takes 16 draws and keeps the low byte of each. The identifier comes from the seed, so a library
// can be generated again with the same ones.
QString uuidFrom(Rng &rng)
{
    std::array<std::uint8_t, 16> b{};
    for (auto &x : b)
        x = std::uint8_t(rng.bits());
    // Marks the bytes as a random (version 4) UUID of the standard variant: 0xAB in byte 6 becomes
    // 0x4B, and 0xFF in byte 8 becomes 0xBF.
    b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
    b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
    QString out;
    for (int i = 0; i < 16; ++i) {
        // Dashes before these bytes give the usual groups of 8, 4, 4, 4 and 12 hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += QLatin1Char('-');
        out += QString::asprintf("%02x", b[std::size_t(i)]);
    }
    return out;
}

QString digits(Rng &rng, int n)
{
    QString out;
    for (int i = 0; i < n; ++i)
        out += QChar(u'0' + rng.below(10));
    return out;
}

// A valid ISBN-13 and the stored text in one of the notations people use.
std::pair<QString, std::optional<QString>> isbnFor(Rng &rng, bool hyphenated = false)
{
    // The prefix is fixed at 978 because an ISBN-10 exists for that range alone, and one may be
    // derived below.
    const QString body = QStringLiteral("978") + digits(rng, 9);
    int sum = 0;
    for (int i = 0; i < 12; ++i)
        sum += (body.at(i).unicode() - u'0') * (i % 2 ? 3 : 1);
    // The check digit brings the sum, weighted 1, 3, 1, 3 and so on, to a multiple of ten. For
    // 978030640615 the sum is 93, so the digit is 10 - 3 = 7; the outer remainder turns a 10 into
    // 0.
    const QString isbn13 = body + QChar(u'0' + (10 - sum % 10) % 10);
    // Picks the notation: 0 to 7 stores no ISBN, 8 to 17 hyphens, 18 to 27 an ISBN-10, and the
    // rest the plain 13 digits. Forcing hyphens uses the fixed value 10 and takes no draw.
    const int form = hyphenated ? 10 : rng.below(100);
    if (form < 8)
        return {isbn13, std::nullopt};
    if (form < 18) {
        // Fixed group widths, not real publisher ranges: 9780306406157 becomes 978-0-306-40615-7.
        return {isbn13, isbn13.left(3) + '-' + isbn13.mid(3, 1) + '-' + isbn13.mid(4, 3) + '-' + isbn13.mid(7, 5) +
                            '-' + isbn13.right(1)};
    }
    if (form < 28) {
        const QString nine = isbn13.mid(3, 9);
        int s = 0;
        for (int i = 0; i < 9; ++i)
            s += (nine.at(i).unicode() - u'0') * (10 - i);
        // ISBN-10 has its own check digit, from weights 10 down to 2 and modulo 11. For 030640615
        // the sum is 130, 130 % 11 is 9, so the digit is 2; a result of 10 is written X.
        const int check = (11 - s % 11) % 11;
        return {isbn13, nine + (check == 10 ? QChar(u'X') : QChar(u'0' + check))};
    }
    return {isbn13, isbn13};
}

// Sets series and seriesIndex in about 15 of 100 calls and otherwise leaves them as passed, so the
// caller hands in empty ones for each copy.
QString titleFor(Rng &rng, std::optional<QString> &series, std::optional<double> &seriesIndex)
{
    QString title;
    switch (rng.below(5)) {
    case 0:
        title = QStringLiteral("The %1 %2").arg(QLatin1String(rng.pick(kAdjectives)), QLatin1String(rng.pick(kNouns)));
        break;
    case 1:
        title = QStringLiteral("The %1 of the %2").arg(QLatin1String(rng.pick(kNouns)), QLatin1String(rng.pick(kNouns)));
        break;
    case 2:
        title = QStringLiteral("%1 %2").arg(QLatin1String(rng.pick(kAdjectives)), QLatin1String(rng.pick(kNouns)));
        break;
    case 3:
        title = QStringLiteral("A %1 for the %2").arg(QLatin1String(rng.pick(kNouns)), QLatin1String(rng.pick(kNouns)));
        break;
    default:
        title = QStringLiteral("%1 and the %2 %3")
                    .arg(QLatin1String(rng.pick(kFirstNames)), QLatin1String(rng.pick(kAdjectives)),
                         QLatin1String(rng.pick(kNouns)));
    }
    if (rng.percent(15)) {
        const QString name = QStringLiteral("The %1 Chronicles").arg(QLatin1String(rng.pick(kNouns)));
        const int number = 1 + rng.below(9);
        series = name;
        seriesIndex = number;
        // The series is also written into the title, as in "The Silent River (The Wolf Chronicles,
        // Book 3)", so title and series fields agree.
        title += QStringLiteral(" (%1, Book %2)").arg(name).arg(number);
    }
    return title;
}

QString authorsFor(Rng &rng)
{
    QStringList names;
    // The names are drawn independently, so two authors of one book can share a name. They are
    // stored as one comma-separated text.
    const int n = rng.percent(12) ? 2 : 1;
    for (int i = 0; i < n; ++i)
        names << QStringLiteral("%1 %2").arg(QLatin1String(rng.pick(kFirstNames)), QLatin1String(rng.pick(kLastNames)));
    return names.join(QStringLiteral(", "));
}

QString textFor(Rng &rng, int minWords, int maxWords)
{
    // Both bounds are included: 3 and 30 give 3 to 30 words. maxWords must not be below minWords.
    const int n = minWords + rng.below(maxWords - minWords + 1);
    QString out;
    for (int i = 0; i < n; ++i) {
        if (i)
            out += QLatin1Char(' ');
        // The fifth word and each ninth after it (i = 4, 13, 22) is a noun from the title list, so
        // a search for a title word also finds descriptions and notes.
        out += QLatin1String(i % 9 == 4 ? rng.pick(kNouns) : rng.pick(kFiller));
    }
    return out + QLatin1Char('.');
}

// A shelf name as people type it: now and then other case or stray blanks.
QString typed(Rng &rng, const char *value)
{
    QString v = QString::fromUtf8(value);
    // One value in twenty is lower-cased and one in twenty gets a blank on each side, so "Fiction"
    // can be stored as "fiction" or " Fiction ".
    const int r = rng.below(20);
    if (r == 0)
        return v.toLower();
    if (r == 1)
        return QLatin1Char(' ') + v + QLatin1Char(' ');
    return v;
}

Json valuationFor(Rng &rng, qint64 nowMs)
{
    // One draw decides status, currency and expiry together, so they are linked: a kind of 88
    // gives unavailable, USD and, as 88 % 4 is 0, an expiry in the past. EUR starts at 90 and
    // therefore comes with unavailable alone.
    const int kind = rng.below(100);
    // The cents are padded to two digits, so 7 and 5 give "7.05". The amount stays text and is
    // filled in whatever the status.
    const QString amount = QStringLiteral("%1.%2").arg(1 + rng.below(120)).arg(rng.below(100), 2, 10, QLatin1Char('0'));
    Json automatic = {{"amount", toStd(amount)}, {"currency", kind < 90 ? "USD" : "EUR"}};
    const char *status = kind < 70 ? "available" : kind < 85 ? "pending" : "unavailable";
    // A quarter of the kinds expired 1 to 30 days ago; the others expire 1 to 30 days from now, in
    // milliseconds.
    const qint64 expires = nowMs + (kind % 4 == 0 ? -1 : 1) * qint64(1 + rng.below(30)) * 86'400'000;
    return {{"status", status}, {"automatic", automatic}, {"expiresAt", expires}, {"source", "market"}};
}

} // namespace

// Uses the seed and the number of copies from the profile. The terms are constants taken from the
// word lists, some lower-cased or cut short ("vorod" for Vorodiv), so a very small library may
// hold no match for them.
GeneratedLibrary describeLibrary(const LibraryProfile &p)
{
    GeneratedLibrary out;
    out.copies = p.copies;
    out.commonAuthorPart = QStringLiteral("vorod");
    out.commonWord = QStringLiteral("garden");
    out.genre = QStringLiteral("fantasy");
    out.shelfName = QStringLiteral("Fiction");
    out.physicalLocation = QStringLiteral("Study");
    out.tag = QStringLiteral("signed");
    // The first copy's ISBN is always stored with hyphens: replay its draws.
    Rng rng(p.seed);
    // The result is dropped; the call moves the engine past the 16 draws that generateLibrary
    // spends on the first copy's uuid. A draw added there before the ISBN has to be added here
    // too.
    uuidFrom(rng);
    out.hyphenatedIsbn = *isbnFor(rng, true).second;
    return out;
}

GeneratedLibrary generateLibrary(Connection &c, const LibraryProfile &p)
{
    // Starts from the seed again. describeLibrary below has an engine of its own, so calling it
    // does not disturb this sequence.
    Rng rng(p.seed);
    // Read once, so that all dates of one library are measured from the same moment.
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const qint64 nowSeconds = nowMs / 1000;
    const GeneratedLibrary out = describeLibrary(p);

    c.transaction([&] {
        // Prepared once and reused for each copy. The 26 parameters follow the column order, and
        // dirty is the constant 0, so no generated book starts with that flag set.
        Statement book = c.prepare(
            "INSERT INTO books(uuid,isbn,title,authors,description,publisher,published_date,page_count,categories,"
            "cover_url,local_cover_path,list,status,rating,notes,created_at,series,series_index,target_price,"
            "estimated_value,ownership_state,acquired_at,reading_started_at,reading_finished_at,updated_at,deleted,"
            "dirty) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,0)");
        Statement local = c.prepare(
            "INSERT INTO book_local_state(uuid,local_revision,canonical_isbn,original_isbn,protected_fields) "
            "VALUES(?,?,?,?,?)");
        Statement extension = c.prepare("INSERT INTO book_extensions(uuid,record) VALUES(?,?)");
        Statement shadow = c.prepare("INSERT INTO server_book_shadows(uuid,revision,record) VALUES(?,?,?)");

        for (int i = 0; i < p.copies; ++i) {
            const QString uuid = uuidFrom(rng);
            // The first copy is the one whose hyphenated ISBN describeLibrary reports.
            const auto [isbn13, isbn] = isbnFor(rng, i == 0);
            std::optional<QString> series;
            std::optional<double> seriesIndex;
            const QString title = titleFor(rng, series, seriesIndex);
            const QString authors = authorsFor(rng);
            const std::optional<QString> description =
                rng.percent(65) ? std::optional<QString>(textFor(rng, 25, 220)) : std::nullopt;
            QStringList categories;
            // Draws one to three categories and drops repeats, so a book always has at least one.
            for (int k = rng.below(3); k >= 0; --k) {
                const QString cat = QString::fromUtf8(rng.pick(kCategories));
                if (!categories.contains(cat))
                    categories << cat;
            }
            const bool wishlist = rng.percent(p.wishlistPercent);
            int ownership = 0;
            if (!wishlist) {
                // A single draw is split into adjoining ranges: with loanedPercent 10 and
                // departedPercent 5, 0 to 9 is state 1, 10 to 14 is one of 2 to 5, and the rest
                // stay 0. Wishlist entries stay 0 without a draw.
                const int r = rng.below(100);
                if (r < p.loanedPercent)
                    ownership = 1;
                else if (r < p.loanedPercent + p.departedPercent)
                    ownership = 2 + rng.below(4);
            }
            // The 15 percent applies to what the 45 leaves over: about 45 percent get 2, 8 percent
            // get 1 and 47 percent get 0. Wishlist entries get 0.
            const int status = wishlist ? 0 : (rng.percent(45) ? 2 : rng.percent(15) ? 1 : 0);
            std::optional<double> rating;
            // Leaves close to half without a rating (NULL), gives a few an explicit 0.0, and the
            // others 1.0 to 5.0 in half steps, so missing and zero ratings both occur.
            if (rng.percent(55))
                rating = rng.percent(8) ? 0.0 : 1.0 + rng.below(9) * 0.5;
            // In seconds, at a random time within the past twelve years of 365 days. The
            // millisecond columns below multiply it by 1000.
            const qint64 created = nowSeconds - qint64(rng.below(12 * 365)) * 86'400 - rng.below(86'400);
            std::optional<double> estimated;
            // Drawn in whole cents, giving 1.00 to 99.99.
            if (rng.percent(15))
                estimated = (100 + rng.below(9900)) / 100.0;
            std::optional<qint64> started;
            std::optional<qint64> finished;
            // A start exists for status 1 and 2, up to 299 days after the book was added. The
            // finish relies on that: status 2 implies a start, and at least one day is added, so
            // it never comes before it.
            if (status >= 1)
                started = created * 1000 + qint64(rng.below(300)) * 86'400'000;
            if (status == 2)
                finished = *started + qint64(1 + rng.below(60)) * 86'400'000;

            // The order must match the column list of the insert. The draws inside the braces run
            // from top to bottom, so moving an entry also changes the random values after it.
            // Wishlist entries have no acquisition time, while created_at is in seconds and
            // acquired_at in milliseconds.
            std::vector<SqlValue> values = {
                uuid,
                toSqlValue(isbn),
                title,
                authors,
                toSqlValue(description),
                QString::fromUtf8(rng.pick(kPublishers)),
                rng.percent(50) ? QString::number(1950 + rng.below(75))
                                : QStringLiteral("%1-%2-%3")
                                      .arg(1950 + rng.below(75))
                                      .arg(1 + rng.below(12), 2, 10, QLatin1Char('0'))
                                      .arg(1 + rng.below(28), 2, 10, QLatin1Char('0')),
                qint64(80 + rng.below(1100)),
                categories.join(QStringLiteral(", ")),
                rng.percent(80) ? SqlValue(QStringLiteral("https://books.example.com/covers/%1-L.jpg").arg(isbn13))
                                : SqlValue(),
                rng.percent(35) ? SqlValue(QStringLiteral("assets/%1.jpg").arg(uuid.left(8).repeated(8)))
                                : SqlValue(),
                qint64(wishlist ? 1 : 0),
                qint64(status),
                toSqlValue(rating),
                rng.percent(20) ? SqlValue(textFor(rng, 3, 30)) : SqlValue(),
                created,
                toSqlValue(series),
                toSqlValue(seriesIndex),
                rng.percent(10) ? SqlValue((500 + rng.below(4000)) / 100.0) : SqlValue(),
                toSqlValue(estimated),
                qint64(ownership),
                wishlist ? SqlValue() : SqlValue(created * 1000),
                toSqlValue(started),
                toSqlValue(finished),
                created * 1000 + qint64(rng.below(1000)) * 86'400,
                qint64(rng.percent(p.removedPercent) ? 1 : 0),
            };
            // SQLite takes no new bindings on a statement that has been stepped and not reset, so
            // each reuse starts with a reset.
            book.reset();
            book.bindValues(values);
            book.run();

            local.reset();
            // The canonical form is computed from the stored text, not taken from isbn13, while
            // original_isbn keeps the notation that was drawn.
            local.bindValues({uuid, qint64(1 + rng.below(5)), toSqlValue(canonicalIsbn13(isbn)), toSqlValue(isbn),
                              rng.percent(20) ? QStringLiteral("[\"shelfName\",\"tags\"]") : QStringLiteral("[]")});
            local.run();

            // Declared outside the condition because the shadow below reads the format from it;
            // without an extension it stays an empty object and no extension row is written.
            Json record = Json::object();
            if (rng.percent(p.extensionPercent)) {
                // Shelf, location and format are each left out at times, whereas tags is always
                // present in a written record, possibly as an empty array.
                if (rng.percent(80))
                    record["shelfName"] = toStd(typed(rng, rng.pick(kShelves)));
                if (rng.percent(60))
                    record["physicalLocation"] = toStd(typed(rng, rng.pick(kLocations)));
                Json tags = Json::array();
                // Zero to four tags. Repeats are kept, unlike with the categories, so a record can
                // hold the same tag twice.
                for (int k = rng.below(5); k > 0; --k)
                    tags.push_back(rng.pick(kTags));
                record["tags"] = tags;
                if (rng.percent(50))
                    record["format"] = rng.pick(kFormats);
                if (rng.percent(10))
                    record["remoteCover"] = {{"hash", toStd(uuid)}, {"contentType", "image/jpeg"}};
                if (rng.percent(30))
                    record["valuation"] = valuationFor(rng, nowMs);
                extension.reset();
                extension.bindValues({uuid, dumpJsonQ(record)});
                extension.run();
            }

            if (rng.percent(p.shadowPercent)) {
                // Repeats the values of the book row, so the shadow agrees with it on these
                // fields. Missing values are written as JSON null, not left out. States 2 to 5 all
                // become "sold", and deleted is false even for a copy whose row is marked deleted.
                Json server = {{"isbn", isbn ? Json(toStd(*isbn)) : Json(nullptr)},
                               {"title", toStd(title)},
                               {"authors", toStd(authors)},
                               {"description", description ? Json(toStd(*description)) : Json(nullptr)},
                               {"categories", toStd(categories.join(QStringLiteral(", ")))},
                               {"list", wishlist ? 1 : 0},
                               {"status", status},
                               {"rating", rating ? Json(*rating) : Json(nullptr)},
                               {"ownershipState", ownership == 0 ? "active" : ownership == 1 ? "loaned" : "sold"},
                               {"deleted", false}};
                // Copied from the extension, not drawn again, so the two formats agree; without
                // one the field is left out.
                if (record.contains("format"))
                    server["format"] = record["format"];
                // Drawn anew, so a shadow's valuation can differ from the one in the extension or
                // exist without it.
                if (rng.percent(40))
                    server["valuation"] = valuationFor(rng, nowMs);
                shadow.reset();
                shadow.bindValues({uuid, qint64(1 + rng.below(40)), dumpJsonQ(server)});
                shadow.run();
            }
        }
        // Called once after the loop, inside the transaction's callback, and not once per row.
        c.markChanged(QStringLiteral("books"));
    });
    return out;
}

} // namespace veltrane::test
