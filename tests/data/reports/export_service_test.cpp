// The inventory report over a real library: its files byte for byte, the
// value texts, the table and appendix split, the cell guard, and what the
// still-current check and failures leave behind.
#include "data/reports/export_service.h"

#include "data/books/repository_fixture.h"
#include "data/imports/csv_codec.h"
#include "data/db/connection.h"
#include "platform/documents_dir.h"
#include "support/failure.h"
#include "support/fake_ui_host.h"
#include "support/model_dump.h"
#include "support/test_files.h"
#include "util/errors.h"
#include "util/async.h"
#include "util/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>

namespace veltrane {
namespace {

using test::failureOf;
using test::runTask;

// 2026-01-05T14:03:27.123456Z
constexpr qint64 kNowMicros = 1767621807123456;
// Whole-number division drops the last three digits, so 1767621807123456 becomes 1767621807123,
// printed in reports with a .123 fraction. The loan and value times of the test data are set
// relative to this millisecond.
constexpr qint64 kNowMs = kNowMicros / 1000;
constexpr qint64 kDayMs = 86'400'000;

// The text of the StateError that a report ends with once the caller's still-current check returns
// false, be it before, during or after the walk.
const QString kChangedDuring = QStringLiteral("The active library changed. Create the report again.");

// Pads the number with zeros to twelve digits, so 1 gives 00000000-0000-4000-8000-000000000001.
// The expected rows and the golden files rely on these fixed ids.
QString uuidOf(int n)
{
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// A file that cannot be opened reads as empty bytes, the same as an empty file. The checks that
// watch a report grow rely on this, since they also run before the report exists.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the service over the fixture's real database with a fixed clock and a temporary directory
// of its own. Tests fill the library with copy(), movement() or goldenLibrary(), write a report,
// then compare its text or look at what is left in the directory.
class ExportServiceTest : public test::RepositoryFixture {
protected:
    // The second path is where exportDatabaseAndShare puts its report, which is why the sharing
    // tests find the file, or its absence, under temp.
    void SetUp() override { dirs = std::make_unique<ScopedDirectoryOverride>(dir.path(), temp.path()); }

    // The deleter does nothing because the fixture keeps ownership of the database. The pointer
    // handed out must therefore not be used after the fixture is gone.
    std::shared_ptr<AppDatabase> database() { return std::shared_ptr<AppDatabase>(db.get(), [](AppDatabase *) {}); }

    // A copy with a fixed uuid and fixed times, `columns` set as SQL assignments.
    Book copy(int n, const QString &title, BookList list, const std::string &columns = {}, Json extensions = {})
    {
        Book book = addClean(title, list);
        // The extra assignments follow as raw SQL, so an expression such as char(10) || 'text' can
        // store a character that is awkward in a literal. created_at is in seconds: 1767000000
        // shows up as 2025-12-29T09:20:00.000Z in the Added column.
        std::string set = "uuid = '" + uuidOf(n).toStdString() +
                          "', created_at = 1767000000, updated_at = 1767000000123";
        if (!columns.empty())
            set += ", " + columns;
        // The row must have its fixed uuid before the extensions are written, because
        // setExtensions finds the copy by uuid.
        book = setColumns(book, set);
        if (!extensions.is_null())
            setExtensions(book.uuid, extensions);
        return book;
    }

    // Inserts the record straight into the table and fills in the copy's uuid, so callers may
    // leave bookUuid blank. The record needs a text "id"; nothing else in it is checked here,
    // which lets a test store a loan without its time.
    void movement(const Book &book, Json record)
    {
        record["bookUuid"] = toStd(book.uuid);
        const QString id = toQ(record["id"].get<std::string>());
        const QString uuid = book.uuid;
        sql([id, uuid, record](Connection &c) {
            c.execute("INSERT INTO book_movements(event_id, uuid, record) VALUES(?, ?, ?)", id, uuid,
                      dumpJson(record));
        });
    }

    // Times are in milliseconds, and the loan falls due 14 days after `at`: one made 30 days
    // before the clock was due 16 days before it. A null returnedAt means the loan is still open.
    static Json loan(const char *id, const char *destination, qint64 at, Json returnedAt)
    {
        return Json{{"id", id},         {"bookUuid", ""},     {"type", "loaned"}, {"destination", destination},
                    {"eventAt", at},    {"eventDate", ""},    {"dueAt", at + 14 * kDayMs},
                    {"dueDate", ""},    {"notes", ""},        {"amount", nullptr}, {"returnedAt", returnedAt},
                    {"revision", 0}};
    }

    // The small library of the golden files: every guarded leading
    // character, commas, quotes, line breaks, edge blanks, markup, "[]" tags,
    // a manual over an automatic value, a stale value, two loans with the
    // older one open, a removed copy and copies outside the totals.
    void goldenLibrary()
    {
        // Still current, as it expires one day after the clock. The other copies change a
        // duplicate of it and give it an amount of their own, so a total that takes in the wrong
        // copy comes out different.
        const Json automatic30{{"status", "available"},
                               {"reason", ""},
                               {"expiresAt", kNowMs + kDayMs},
                               {"automatic",
                                {{"amount", "30.00"},
                                 {"currency", "USD"},
                                 {"source", "Shop"},
                                 {"sourceUrl", "https://example.test/a"},
                                 {"observedAt", kNowMs - kDayMs}}}};
        // Holds a manual value of 12.5 beside a current automatic one of 30.00, so the report has
        // to choose. The title has a leading equals sign, commas and quotes at once, which needs
        // both the cell guard and CSV quoting.
        manualCopy = copy(1, QStringLiteral("=HYPERLINK(\"https://x.test\",\"Click\")"), BookList::library,
                          "authors = 'Doe, Jane', isbn = '9780306406157', rating = 4.0, estimated_value = 12.5, "
                          "status = 2, notes = char(10) || 'starts after a line break', page_count = 320",
                          Json{{"shelfName", " Hall "}, {"valuation", automatic30}, {"format", "hardcover"}});

        // Expired one millisecond before the clock, the narrowest case of a stale value. Its
        // amount still shows as the automatic value, but the effective value stays empty.
        Json stale = automatic30;
        stale["expiresAt"] = kNowMs - 1;
        stale["automatic"]["amount"] = "9.99";
        // Both the title and the authors start with a blank, a space and a no-break space, before
        // the character that matters, so the guard has to look past blanks. The notes hold a CRLF
        // inside one cell.
        loanedCopy = copy(2, QStringLiteral(" -5 degrees"), BookList::library,
                          "authors = char(160) || '@handle', ownership_state = 1, rating = 3.5, series = 'Saga', "
                          "series_index = 2, notes = 'line one' || char(13) || char(10) || 'line two'",
                          Json{{"tags", Json::array({"a", "b"})}, {"valuation", stale}});
        // The open loan started 30 days ago and the returned one 10 days ago. Picking simply the
        // latest loan would report Kim; the report has to name Sam.
        movement(loanedCopy, loan("m-old", "Sam", kNowMs - 30 * kDayMs, nullptr));
        movement(loanedCopy, loan("m-new", "Kim", kNowMs - 10 * kDayMs, kNowMs - 5 * kDayMs));

        // Has a target price but no estimated value, and an empty tag array as opposed to no tags
        // at all.
        copy(3, QStringLiteral("Plain <b>&</b> title"), BookList::wishlist,
             "target_price = 19.9, acquired_at = NULL",
             Json{{"physicalLocation", "+Box 3"}, {"targetCurrency", "USD"}, {"tags", Json::array()}});
        // The fourth copy inserted, so its row id is 4, which NothingInScopeLeavesNoFile uses
        // directly. Inserting another copy before it would shift that id.
        copy(4, QStringLiteral("Gone"), BookList::library, "deleted = 1");

        Json automatic8 = automatic30;
        automatic8["automatic"]["amount"] = "8.00";
        copy(5, QStringLiteral("\tTabbed"), BookList::library, "ownership_state = 2", Json{{"valuation", automatic8}});

        // This value has no expiry time, the third case beside the future and the past one above.
        Json automatic7 = automatic30;
        automatic7["automatic"]["amount"] = "7.25";
        automatic7["expiresAt"] = nullptr;
        copy(6, QStringLiteral("Valued"), BookList::library,
             "reading_started_at = 1767100000000, reading_finished_at = 1767200000000, "
             "cover_url = 'https://covers.test/6.jpg'",
             Json{{"valuation", automatic7}});
    }

    // Runs the report to its end and returns the number of copies in it. Without ids the whole
    // scope is reported; with ids a copy must be both selected and in scope. A failure of the task
    // surfaces here as an exception, which failureOf and EXPECT_THROW catch.
    int write(const QString &file, const QStringList &fields, bool html,
              InventoryReportScope scope = InventoryReportScope::all,
              std::optional<QSet<qint64>> ids = std::nullopt, std::function<bool()> isCurrent = [] { return true; })
    {
        return runTask(service.writeDatabaseReport(database(), file, fields, std::move(isCurrent), html, scope,
                                                   std::move(ids)));
    }

    // Each call writes to the same file name, so a second report in one test replaces the first.
    // Callers compare the whole text, which would show any remains of a longer earlier report.
    QString writeText(const QStringList &fields, bool html, InventoryReportScope scope = InventoryReportScope::all)
    {
        const QString file = temp.file(QStringLiteral("report"));
        write(file, fields, html, scope);
        return QString::fromUtf8(readAll(file));
    }

    // The files in the temporary directory.
    QStringList leftovers() const { return QDir(temp.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot); }

    // Declared before the directory override, so it is destroyed after it: the override ends while
    // the directory it points to still exists.
    test::TempDir temp;
    std::unique_ptr<ScopedDirectoryOverride> dirs;
    // The clock never moves. It decides whether a value is stale and supplies the number in the
    // name of a shared report, so both can be written out as constants.
    ExportService service{[] { return kNowMicros; }};
    // Filled by goldenLibrary(), and empty books until then. Tests take the row ids of these two
    // copies to build a selection.
    Book manualCopy;
    Book loanedCopy;
};

TEST_F(ExportServiceTest, GoldenFilesOfEveryField)
{
    goldenLibrary();
    for (const bool html : {false, true}) {
        const QString name = html ? QStringLiteral("all_fields.html") : QStringLiteral("all_fields.csv");
        const QString file = temp.file(name);
        // Six copies are stored and one of them is removed, which leaves five in the count.
        EXPECT_EQ(write(file, ExportService::fieldNames(), html), 5);
        EXPECT_TRUE(test::matchesGolden(readAll(file), QStringLiteral("data/reports/golden/") + name));
        // An HTML report collects its appendix in this side file while the table is written, so it
        // must be gone once the report is complete.
        EXPECT_FALSE(QFile::exists(file + QStringLiteral(".appendix.tmp")));
    }
}

// An HTML5 parser (html5lib, of the system Python that the packages serve)
// reads the report without a single parse error, and the text it reads in
// every cell, heading and name is the copy's value: what the CSV report of
// the same fields holds, but for the cell guard's mark.
TEST_F(ExportServiceTest, HtmlParsesCleanly)
{
    goldenLibrary();
    const QString file = temp.file(QStringLiteral("r.html"));
    write(file, ExportService::fieldNames(), true);
    // Prints the cells in document order as JSON pairs of tag and text, joining the text of nested
    // elements. The exit code tells the outcomes apart: 77 when html5lib is missing, 1 when there
    // were parse errors, which are listed on stderr, and 0 otherwise.
    const QString script = QStringLiteral(
        "import json, sys\n"
        "try:\n"
        "    import html5lib\n"
        "except ImportError:\n"
        "    sys.exit(77)\n"
        "p = html5lib.HTMLParser(strict=False, namespaceHTMLElements=False)\n"
        "doc = p.parse(open(sys.argv[1], 'rb').read(), transport_encoding='utf-8')\n"
        "for pos, code, data in p.errors:\n"
        "    print(pos, code, data, file=sys.stderr)\n"
        "cells = [[e.tag, ''.join(e.itertext())] for e in doc.iter() if e.tag in ('th', 'td', 'h3', 'dt', 'dd')]\n"
        "sys.stdout.write(json.dumps(cells))\n"
        "sys.exit(1 if p.errors else 0)\n");
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, file});
    // Also false when the interpreter could not be started, so the exit code below is read only
    // from a process that has run and ended.
    ASSERT_TRUE(python.waitForFinished(60000));
    if (python.exitCode() == 77)
        GTEST_SKIP() << "python3-html5lib is missing (scripts/install-deps.sh installs it)";
    const QByteArray parsed = python.readAllStandardOutput();
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();

    // The values, by copy and field name, from the CSV report.
    const QString csvFile = temp.file(QStringLiteral("r.csv"));
    write(csvFile, ExportService::fieldNames(), false);
    // The added first line names the comma as separator and does not come back as a row. What
    // remains is the header and five copies, hence six rows.
    const std::vector<QStringList> rows = decodeCsv(QStringLiteral("sep=,\n") + QString::fromUtf8(readAll(csvFile)));
    ASSERT_EQ(rows.size(), 6u);
    const QStringList names = rows[0];
    ASSERT_EQ(names, ExportService::fieldNames());
    // Counts copies from 0 in report order, so row 0, the header, is skipped. The field must be
    // one of the names, as there is no fallback for an unknown one.
    const auto value = [&](std::size_t copy, const QString &field) { return rows[copy + 1][names.indexOf(field)]; };
    // A browser reads every line end as LF; the guard puts a mark before a
    // formula-like text in the CSV only.
    const auto readsAs = [](const QString &html, QString csv) {
        // CRLF has to be replaced before a lone CR. The other way round, "a\r\nb" would turn into
        // "a\n\nb" and no longer match.
        csv.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
        // The guard is applied to the HTML text instead of being stripped from the CSV text,
        // because an apostrophe there can also belong to the stored value, as in '=x.
        return ExportService::spreadsheetSafe(html) == csv;
    };

    QList<std::pair<QString, QString>> cells;
    for (const Json &cell : Json::parse(parsed.toStdString()))
        cells.append({toQ(cell[0].get<std::string>()), toQ(cell[1].get<std::string>())});
    // With all fields selected, these seven make up the table and the others go to the appendix.
    // The order is that of the columns.
    const QStringList table{"Title", "Authors", "Status", "Copy UUID", "Shelf", "Named shelf", "Physical location"};
    qsizetype at = 0;
    // Takes the next cell and moves on even when its tag is wrong, so one mismatch does not stop
    // the comparison. Past the end it returns an empty text, because a fatal assertion cannot be
    // used in a lambda that returns a value.
    const auto next = [&](const char *tag) {
        EXPECT_LT(at, cells.size()) << "a " << tag << " is missing";
        if (at >= cells.size())
            return QString();
        EXPECT_EQ(cells[at].first, QString::fromLatin1(tag)) << "cell " << at;
        return cells[at++].second;
    };
    for (const QString &name : table)
        EXPECT_EQ(next("th"), name);
    // Comparing copy + 1 with the size keeps the unsigned arithmetic from wrapping, which
    // rows.size() - 1 would do for an empty list. Six rows give the copies 0 to 4.
    for (std::size_t copy = 0; copy + 1 < rows.size(); ++copy) {
        for (const QString &field : table) {
            const QString text = next("td");
            EXPECT_TRUE(readsAs(text, value(copy, field)))
                << field.toStdString() << " of copy " << copy << ": " << text.toStdString();
        }
    }
    for (std::size_t copy = 0; copy + 1 < rows.size(); ++copy) {
        const QString heading = next("h3");
        // The heading is the title, a dash and the uuid. Cutting the known ending off leaves the
        // title intact even if it has a dash of its own.
        const QString suffix = QStringLiteral(" — ") + value(copy, QStringLiteral("Copy UUID"));
        EXPECT_TRUE(heading.endsWith(suffix) && readsAs(heading.chopped(suffix.size()), value(copy, "Title")))
            << "heading of copy " << copy << ": " << heading.toStdString();
        // A field shown in the table is not repeated in the appendix, so the walk over the cells
        // has to skip it too.
        for (const QString &field : names) {
            if (table.contains(field))
                continue;
            EXPECT_EQ(next("dt"), field);
            const QString text = next("dd");
            EXPECT_TRUE(readsAs(text, value(copy, field)))
                << field.toStdString() << " of copy " << copy << ": " << text.toStdString();
        }
    }
    // Reading cell by cell would not notice surplus ones at the end; the position has to have
    // reached the last cell exactly.
    EXPECT_EQ(at, cells.size()) << "cells beyond the copies";
}

TEST_F(ExportServiceTest, ValuesOfTheLoanAndTheManualValue)
{
    goldenLibrary();
    // Listed out of order on purpose of the check: the rows below come in report order, with
    // Rating right after the uuid and Added last.
    const QStringList fields{"Copy UUID",     "Loan destination", "Loan date",       "Loan returned",
                             "Value status",  "Value source",     "Value reason",    "Value source URL",
                             "Value observed", "Automatic value", "Effective value", "Manual value",
                             "Value currency", "Added",           "Rating"};
    const QString csv = writeText(fields, false);
    const QStringList lines = csv.split(QStringLiteral("\r\n"));
    // The older loan is still open, so it is the one reported.
    EXPECT_EQ(lines[1], uuidOf(1) + QStringLiteral(",4.0,12.50,12.50,30.00,USD,Manual override,,,manual,,,,,"
                                                   "2025-12-29T09:20:00.000Z"));
    // The older loan is still open, so it is the one reported.
    EXPECT_EQ(lines[2], uuidOf(2) + QStringLiteral(",3.5,,,9.99,,Shop,https://example.test/a,2026-01-04T14:03:27.123Z,"
                                                   "stale,,Sam,2025-12-06T14:03:27.123Z,,2025-12-29T09:20:00.000Z"));
}

TEST_F(ExportServiceTest, FieldsComeInReportOrderAndUnknownNamesAreIgnored)
{
    copy(1, QStringLiteral("One"), BookList::library, "notes = 'n'");
    // The order of the request has no effect: Title comes first in the report though Notes was
    // asked for first, and the unknown name leaves no empty column behind.
    const QString csv = writeText({"Notes", "Bogus", "Title"}, false);
    EXPECT_EQ(csv, QStringLiteral("Title,Notes\r\nOne,n\r\n"));

    const QString file = temp.file(QStringLiteral("none.csv"));
    // With the unknown name dropped nothing is left to report, which is refused before a file is
    // created.
    EXPECT_EQ(failureOf<FormatError>([&] { write(file, {"Bogus"}, false); }), "Select at least one report field.");
    EXPECT_FALSE(QFile::exists(file));
}

TEST(ExportSpreadsheetSafe, GuardsFormulaLikeCells)
{
    // The guard skips leading blanks and looks at the first other character: =, +, - or @ gets an
    // apostrophe in front of the whole text, blanks included, so "  =x" becomes "'  =x". A leading
    // tab, CR or LF is marked whatever follows. Later signs do not count, as in 5-3, and a text
    // that already starts with an apostrophe gets no second one.
    const struct {
        QString in;
        QString out;
    } cases[] = {
        {"=1+1", "'=1+1"},
        {"-5", "'-5"},
        {"+x", "'+x"},
        {"@x", "'@x"},
        {"  =x", "'  =x"},
        {QStringLiteral("\u00A0=x"), QStringLiteral("'\u00A0=x")},
        {QStringLiteral("\u2003-x"), QStringLiteral("'\u2003-x")},
        {QStringLiteral("\u3000@x"), QStringLiteral("'\u3000@x")},
        {QStringLiteral("\uFEFF+x"), QStringLiteral("'\uFEFF+x")},
        {"\tplain", "'\tplain"},
        {"\rplain", "'\rplain"},
        {"\nplain", "'\nplain"},
        {"[]", "[]"},
        {"", ""},
        {"   ", "   "},
        {"a=b", "a=b"},
        {"5-3", "5-3"},
        {"'=x", "'=x"},
        {QStringLiteral("\u200B=x"), QStringLiteral("\u200B=x")}, // a zero-width space is no blank
    };
    for (const auto &c : cases)
        EXPECT_EQ(ExportService::spreadsheetSafe(c.in), c.out) << c.in.toStdString();
}

// The header cells of the table and the names of the appendix, from an HTML report.
struct HtmlShape {
    QStringList table;
    QStringList appendix;
};

HtmlShape shapeOf(const QString &html)
{
    HtmlShape shape;
    // Matches cells without markup or attributes inside, which holds for field names. Entities are
    // not decoded, so a name with an ampersand would come out in its escaped form.
    static const QRegularExpression th(QStringLiteral("<th>([^<]*)</th>"));
    for (const auto &m : th.globalMatch(html))
        shape.table.append(m.captured(1));
    static const QRegularExpression dt(QStringLiteral("<dt>([^<]*)</dt>"));
    // The appendix repeats its names for each copy, so only the first sighting counts, and the
    // order of the names is kept.
    for (const auto &m : dt.globalMatch(html))
        if (!shape.appendix.contains(m.captured(1)))
            shape.appendix.append(m.captured(1));
    return shape;
}

TEST_F(ExportServiceTest, HtmlTableAndAppendix)
{
    copy(1, QStringLiteral("One"), BookList::library);
    // These four columns close the table whatever was selected; even a report of the title alone
    // has them.
    const QStringList identity{"Copy UUID", "Shelf", "Named shelf", "Physical location"};
    // Title, Authors and Status go to the table when selected. In the last case none of them is,
    // and the first three other fields in report order, ISBN, Pages and Notes, take their place
    // while Added moves to the appendix.
    const struct {
        const char *name;
        QStringList fields;
        QStringList table;
        QStringList appendix;
    } cases[] = {
        {"inventory preset",
         {"Title", "Authors", "Shelf", "Named shelf", "Physical location", "Tags", "Status", "Ownership",
          "Effective value", "Value currency", "Loan due"},
         QStringList{"Title", "Authors", "Status"} + identity,
         {"Tags", "Ownership", "Effective value", "Value currency", "Loan due"}},
        {"title alone", {"Title"}, QStringList{"Title"} + identity, {}},
        {"notes alone", {"Notes"}, QStringList{"Notes"} + identity, {}},
        {"no compact field", {"Copy UUID", "Pages", "ISBN", "Notes", "Added"},
         QStringList{"ISBN", "Pages", "Notes"} + identity, {"Added"}},
    };
    for (const auto &c : cases) {
        const QString html = writeText(c.fields, true);
        const HtmlShape shape = shapeOf(html);
        EXPECT_EQ(shape.table, c.table) << c.name;
        EXPECT_EQ(shape.appendix, c.appendix) << c.name;
        // The appendix heading has to be there exactly when some field went to the appendix, so
        // "title alone" must not show an empty section.
        EXPECT_EQ(html.contains(QStringLiteral("<h2>Detail appendix</h2>")), !c.appendix.isEmpty()) << c.name;
    }
}

TEST_F(ExportServiceTest, WishlistReportHasNoOwnedTotal)
{
    goldenLibrary();
    // The only wishlist copy has a target price of 19.9, which must not enter the owned total.
    // With no owned copy in scope the sentence still appears, with zeros.
    const QString html = writeText({"Title"}, true, InventoryReportScope::wishlist);
    EXPECT_TRUE(html.contains(QStringLiteral("<strong>1 copies reported.</strong> Scope: Wishlist. 0 of 0 owned copies "
                                             "have a current value. Known owned total: USD 0.00.")))
        << html.toStdString();
}

TEST_F(ExportServiceTest, ExportSharesTheFile)
{
    goldenLibrary();
    test::FakeUiHost ui;
    const QRectF origin(10, 20, 30, 40);
    // Scope and selection apply together: two library copies or more are owned, but the id set
    // narrows the report to one.
    runTask(service.exportDatabaseAndShare(&ui, database(), {"Title"}, [] { return true; }, false,
                                           InventoryReportScope::owned, origin, QSet<qint64>{manualCopy.id}));
    ASSERT_EQ(ui.shares.size(), 1);
    const ShareRequest &share = ui.shares[0];
    EXPECT_EQ(share.text, "Velt inventory (1 copies)");
    EXPECT_EQ(share.subject, "Veltrane inventory");
    EXPECT_EQ(share.mimeTypes, QStringList{"text/csv"});
    EXPECT_EQ(share.origin, origin);
    // The digits are the fixed clock in microseconds, so the name can be compared in full.
    EXPECT_EQ(share.files, QStringList{temp.file(QStringLiteral("veltrane_inventory_1767621807123456.csv"))});
    // The guard comes first and the CSV quoting second: the apostrophe lands inside the quotes,
    // and the quotes of the title are doubled.
    EXPECT_EQ(readAll(share.files[0]),
              QByteArray("Title\r\n\"'=HYPERLINK(\"\"https://x.test\"\",\"\"Click\"\")\"\r\n"));
    // Shared, not saved: nothing to tell.
    EXPECT_TRUE(ui.snackBars.isEmpty());
}

TEST_F(ExportServiceTest, AReportSavedInsteadIsNamedInAPlainNotice)
{
    goldenLibrary();
    test::FakeUiHost ui;
    const QString saved = QStringLiteral("/home/reader/Documents/veltrane_inventory_1767621807123456.csv");
    // Makes the fake host answer the share as saved to this path. Nothing is written there; the
    // test looks at the notice and at the temporary directory.
    ui.shareSavedTo = saved;
    runTask(service.exportDatabaseAndShare(&ui, database(), {"Title"}, [] { return true; }, false,
                                           InventoryReportScope::owned, {}, QSet<qint64>{manualCopy.id}));
    ASSERT_EQ(ui.shares.size(), 1);
    EXPECT_TRUE(ui.shares[0].offerSave);
    // The saved copy is the report: the temporary one is gone.
    EXPECT_EQ(leftovers(), QStringList());
    ASSERT_EQ(ui.snackBars.size(), 1);
    const SnackBarRequest &notice = ui.snackBars[0];
    EXPECT_EQ(notice.text, QStringLiteral("Report saved to ") + saved);
    EXPECT_TRUE(notice.actionLabel.isEmpty());
    EXPECT_FALSE(notice.onAction);
    // The notice sets no duration of its own, so the effective one has to be the default.
    EXPECT_EQ(notice.effectiveDurationMs(), SnackBarRequest::kDefaultDurationMs);
}

TEST_F(ExportServiceTest, NothingInScopeLeavesNoFile)
{
    goldenLibrary();
    test::FakeUiHost ui;
    // Each selection names copies that exist in the table but fail the scope: library copies
    // against the wishlist, a copy that is not on loan, and row 4, which is the removed copy.
    const struct {
        const char *name;
        InventoryReportScope scope;
        std::optional<QSet<qint64>> ids;
    } cases[] = {
        {"selection outside the scope", InventoryReportScope::wishlist, QSet<qint64>{manualCopy.id, loanedCopy.id}},
        {"no current loan among the selection", InventoryReportScope::currentLoans, QSet<qint64>{manualCopy.id}},
        {"selection of a removed copy", InventoryReportScope::all, QSet<qint64>{4}},
    };
    // Run as HTML, which has a side file as well as the report, so an empty directory afterwards
    // shows that both are gone.
    for (const auto &c : cases) {
        EXPECT_EQ(failureOf<StateError>([&] {
                      runTask(service.exportDatabaseAndShare(&ui, database(), {"Title"}, [] { return true; }, true,
                                                             c.scope, {}, c.ids));
                  }),
                  "Nothing to export yet.")
            << c.name;
        EXPECT_EQ(leftovers(), QStringList()) << c.name;
    }
    EXPECT_TRUE(ui.shares.isEmpty());
}

// A stored value that Money refuses counts as no value, as in the insights
// figures, and the report still completes: an automatic value then counts in
// its place.
TEST_F(ExportServiceTest, AnOutOfRangeStoredValueIsNoValue)
{
    const Json automatic{{"status", "available"},
                         {"expiresAt", kNowMs + kDayMs},
                         {"automatic", {{"amount", "30.00"}, {"currency", "USD"}, {"source", "Shop"}}}};
    // The prices sit around the limit of 1000000, which is still accepted, while 1000000.01 is one
    // cent over it. The fourth copy has a refused manual value and a current automatic one behind
    // it.
    copy(1, QStringLiteral("Priced"), BookList::library, "estimated_value = 12.5");
    copy(2, QStringLiteral("Two million"), BookList::library, "estimated_value = 2000000");
    copy(3, QStringLiteral("A cent too much"), BookList::library, "estimated_value = 1000000.01");
    copy(4, QStringLiteral("Valued instead"), BookList::library, "estimated_value = 2000000",
         Json{{"valuation", automatic}});
    copy(5, QStringLiteral("At the limit"), BookList::library, "estimated_value = 1000000");

    EXPECT_EQ(writeText({"Title", "Manual value", "Effective value", "Value source"}, false),
              QStringLiteral("Title,Manual value,Effective value,Value source\r\n"
                             "Priced,12.50,12.50,Manual override\r\n"
                             "Two million,,,\r\n"
                             "A cent too much,,,\r\n"
                             "Valued instead,,30.00,Shop\r\n"
                             "At the limit,1000000.00,1000000.00,Manual override\r\n"));
    // The three counted values are 12.50, 30.00 and 1000000.00, which add up to 1000042.50. The
    // two refused prices without an automatic value still count as owned copies, hence 3 of 5.
    const QString html = writeText({"Title", "Effective value"}, true);
    EXPECT_TRUE(html.contains(QStringLiteral("<strong>5 copies reported.</strong> Scope: All recorded copies. 3 of 5 "
                                             "owned copies have a current value. Known owned total: USD 1000042.50.")))
        << html.toStdString();
}

// A leading U+FEFF of a stored text is a character like any other: it
// reaches the report, and the cell guard only puts its mark before it.
TEST_F(ExportServiceTest, ALeadingByteOrderMarkOfAStoredTextIsKept)
{
    // 65279 is U+FEFF as a number and 160 the no-break space, built in SQL. The shelf name spells
    // the same mark as its three UTF-8 bytes, and the publisher starts with two, so dropping just
    // one would show.
    copy(1, QStringLiteral("\uFEFF=BOM lead"), BookList::library,
         "notes = char(65279) || '=BOM note', authors = char(160) || '=NBSP lead', publisher = char(65279, 65279) || 'x'",
         Json{{"shelfName", "\xEF\xBB\xBFHall"}});
    // A cell that starts with U+FEFF is expected in quotes, as with the shelf and the publisher.
    // Where the guard has put its apostrophe first, the cell stays unquoted.
    EXPECT_EQ(writeText({"Title", "Authors", "Named shelf", "Publisher", "Notes"}, false),
              QStringLiteral("Title,Authors,Named shelf,Publisher,Notes\r\n"
                             "'\uFEFF=BOM lead,'\u00A0=NBSP lead,\"\uFEFFHall\",\"\uFEFF\uFEFFx\",'\uFEFF=BOM note\r\n"));
}

// Enough copies for many pages, written in one statement.
void addMany(test::RepositoryFixture &fixture, int n, AppDatabase &db)
{
    // One transaction for all rows keeps thousands of inserts quick. In an empty table the row ids
    // start at 1 while the titles start at 0, so id 220 is "Copy 219".
    test::runTask(toTask(db.transaction([n](Connection &c) {
        for (int i = 0; i < n; ++i)
            c.execute("INSERT INTO books(uuid, title, list) VALUES(?, ?, 0)", QStringLiteral("u-%1").arg(i),
                      QStringLiteral("Copy %1").arg(i));
    })));
    (void)fixture;
}

TEST_F(ExportServiceTest, StillCurrentCheckBeforeDuringAndAfterTheWalk)
{
    // The check runs between pages, so the library has to be large enough for a part of the report
    // to reach the disk before the end.
    addMany(*this, 3000, *db);
    const QString file = temp.file(QStringLiteral("r.html"));
    const QStringList fields{"Title", "Notes", "Tags", "Valuation evidence"};

    // False from the start.
    EXPECT_EQ(failureOf<StateError>([&] { write(file, fields, true, InventoryReportScope::all, {}, [] { return false; }); }),
              kChangedDuring);
    EXPECT_EQ(leftovers(), QStringList());

    // False once some pages are on disk but before the end: the walk stops.
    bool sawPartial = false;
    // Looks at the report file itself: the answer turns false as soon as a table row is on disk
    // without the closing tag. While the file is missing or has no rows yet it stays true.
    const auto duringWalk = [&] {
        const QByteArray bytes = readAll(file);
        const bool partial = bytes.contains("<tr>") && !bytes.contains("</html>");
        sawPartial = sawPartial || partial;
        return !partial;
    };
    EXPECT_EQ(failureOf<StateError>([&] { write(file, fields, true, InventoryReportScope::all, {}, duringWalk); }),
              kChangedDuring);
    // Proves that the refusal came from a half-written report. Without it, a stop for another
    // reason would pass as well.
    EXPECT_TRUE(sawPartial);
    EXPECT_EQ(leftovers(), QStringList());

    // False only once the report is complete.
    const auto afterWalk = [&] { return !readAll(file).contains("</html>"); };
    EXPECT_EQ(failureOf<StateError>([&] { write(file, fields, true, InventoryReportScope::all, {}, afterWalk); }),
              kChangedDuring);
    EXPECT_EQ(leftovers(), QStringList());
}

TEST_F(ExportServiceTest, AFailingWriteOrReadLeavesNoFile)
{
    // Enough copies for the bad record below to come after pages that were already written.
    addMany(*this, 250, *db);
    const QString file = temp.file(QStringLiteral("r.html"));

    // The side file cannot be made.
    ASSERT_TRUE(QDir(temp.path()).mkdir(QStringLiteral("r.html.appendix.tmp")));
    // The directory made above occupies the side file's name, so opening it fails. Added is an
    // appendix field, which means the side file is really needed.
    EXPECT_EQ(failureOf<FileSystemError>([&] { write(file, {"Title", "Added"}, true); }),
              "The report file could not be written.");
    // Just the test's own directory remains; the report file is gone. The directory is then
    // removed so that the second half starts clean.
    EXPECT_EQ(leftovers(), QStringList{"r.html.appendix.tmp"});
    ASSERT_TRUE(QDir(temp.path()).rmdir(QStringLiteral("r.html.appendix.tmp")));

    // A copy on the third page has a movement record without its time.
    const Book broken = *runTask(repo.getById(220));
    movement(broken, Json{{"id", "m-bad"}, {"type", "loaned"}});
    // Loan date is what makes the report read the missing time. By then earlier pages are on disk,
    // and both files still have to go.
    EXPECT_THROW(write(file, {"Title", "Loan date", "Added"}, true), TypeError);
    EXPECT_EQ(leftovers(), QStringList());
}

} // namespace
} // namespace veltrane
