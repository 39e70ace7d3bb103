#pragma once

// The CSV reader and writer of the import.
//
// Reader. A byte-order mark at the start is skipped. A first line "sep=X",
// X exactly one character other than a double quote, CR or LF, and after it
// nothing but blanks, names the delimiter and is no row; any other first line is an ordinary line and the
// delimiter is sniffed (sniffCsvDelimiter). A double quote opens a quoted
// cell only at the very start of a cell; inside one a doubled quote is one
// quote, a quote before the delimiter, a line end or the end of the text
// closes it, and any other quote stays in the cell (so does a quote inside an
// unquoted cell). CR, LF and CR LF end a row outside quotes; a row whose
// cells are all empty is dropped. Cells stay text, without the NUL
// characters the file may hold (no text has them).
//
// The reader walks the text once, one row per call, so a caller that needs
// only the header or that turns rows into records as it goes never holds the
// whole table. It works on a view: the text must outlive it. skip() passes
// rows without building them, so one thread can cut the text at row
// boundaries and others read the pieces, each with a reader of its own that
// carries on with the delimiter of the first.
//
// Writer. Comma between cells, CR LF after each row, double quotes only
// around a cell holding a comma, a quote, CR or LF (quotes doubled inside).

#include <QString>
#include <QStringList>
#include <QStringView>

#include <deque>
#include <string>
#include <vector>

namespace veltrane {

// The delimiter the reader uses for `text` (without its "sep=" line):
// each of comma, semicolon, tab and vertical bar that occurs in the text
// scores, over its first ten lines (split at CR LF, CR or LF regardless of
// quotes), its count in every line that holds it plus 2 for each such line
// whose count equals that of the previous line that held it. The highest
// score wins, the earlier candidate on a tie; comma when none occurs.
QChar sniffCsvDelimiter(QStringView text);

// One row's cells as views, into the text or, for a quoted cell that held
// a quote, into the row's own copy; valid until the next read into it.
struct CsvCells {
    std::vector<QStringView> cells;
    // One per column, in a deque so that they stay put as a row grows.
    std::deque<std::u16string> joined;
};

class CsvReader {
public:
    explicit CsvReader(QStringView text);
    // Reads `text`, which starts at a row boundary of a text whose reader
    // chose `delimiter`, as that reader would read it from there on: no mark
    // to skip, no "sep=" line, no sniffing.
    CsvReader(QStringView text, QChar delimiter) : m_text(text), m_delimiter(delimiter) {}

    QChar delimiter() const { return m_delimiter; }
    // Where the next row starts.
    qsizetype position() const { return m_pos; }
    // The next row that is not all empty cells; false at the end.
    bool next(QStringList &row);
    bool next(CsvCells &row);
    // Passes up to `count` rows as next() gives them; how many it passed.
    qsizetype skip(qsizetype count);

private:
    QStringView m_text;
    qsizetype m_pos = 0;
    QChar m_delimiter;
};

// Every row of `text`, as CsvReader reads them.
std::vector<QStringList> decodeCsv(QStringView text);

// Appends one row with its CR LF.
void appendCsvRow(QString &out, const QStringList &cells);
QString encodeCsv(const std::vector<QStringList> &rows);

} // namespace veltrane
