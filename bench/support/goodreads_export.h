#pragma once

// The reading-site export the import benchmarks read: "=" ISBN cells,
// shelves, ratings and a review that quotes commas and line breaks, padded
// to about 300 bytes a row, as many rows as fit under the import's size
// limit (about 70,000 in 20 MiB). Every tenth row repeats an earlier ISBN.

#include "data/imports/import_service.h"
#include "support/temp_dir.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdlib>

namespace veltrane::bench {

inline QByteArray goodreadsExportOf(int rows)
{
    QByteArray csv = "Book Id,Title,Author,Author l-f,ISBN,ISBN13,My Rating,Publisher,Number of Pages,"
                     "Exclusive Shelf,My Review\r\n";
    const char *shelves[] = {"read", "to-read", "currently-reading", "did-not-finish"};
    for (int i = 0; i < rows; ++i) {
        const QByteArray n = QByteArray::number(i);
        // Every tenth row repeats an earlier ISBN: a duplicate.
        const int edition = i % 10 == 9 ? i - 9 : i;
        const QByteArray isbn = "978" + QByteArray::number(edition).rightJustified(9, '0');
        int sum = 0;
        for (int k = 0; k < 12; ++k)
            sum += (isbn[k] - '0') * (k % 2 ? 3 : 1);
        const QByteArray isbn13 = isbn + QByteArray::number((10 - sum % 10) % 10);
        csv += n + ",\"Generated title " + n + " (Saga, #" + QByteArray::number(i % 9) + ")\",Ann Author " +
               QByteArray::number(i % 997) + ",\"Author " + QByteArray::number(i % 997) + ", Ann\",=\"\",=\"" + isbn13 +
               "\"," + QByteArray::number(i % 6) + ",Publisher " + QByteArray::number(i % 31) + ",," +
               shelves[i % 4] + ",\"A review, with a comma;\r\nand a second line about book " + n + ". " +
               QByteArray(150, 'x') + "\"\r\n";
    }
    return csv;
}

// The export written once per benchmark program into a folder of its own.
struct GoodreadsExport {
    test::TempDir dir;
    QString file;
    qint64 bytes = 0;
    int rows = 0;
};

// Writes the export into its folder, under the name the site gives it.
inline void saveExport(GoodreadsExport &out, const QByteArray &csv)
{
    out.bytes = csv.size();
    out.file = out.dir.file(QStringLiteral("goodreads_library_export.csv"));
    QFile file(out.file);
    if (!file.open(QIODevice::WriteOnly) || file.write(csv) != csv.size())
        std::abort();
}

inline const GoodreadsExport &goodreadsExport()
{
    static const GoodreadsExport made = [] {
        GoodreadsExport out;
        out.rows = 70000;
        QByteArray csv = goodreadsExportOf(out.rows);
        if (csv.size() > ImportService::kMaxFileBytes) {
            out.rows = int(qint64(out.rows) * ImportService::kMaxFileBytes / csv.size()) - 10;
            csv = goodreadsExportOf(out.rows);
        }
        saveExport(out, csv);
        return out;
    }();
    return made;
}

} // namespace veltrane::bench
