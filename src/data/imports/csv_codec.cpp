#include "data/imports/csv_codec.h"

#include "util/text.h"

#include <array>
#include <utility>

namespace veltrane {

namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kBom = 0xFEFF;

bool isLineEnd(QChar c)
{
    return c == u'\r' || c == u'\n';
}

// The end of the line starting at `from` and the start of the next one.
std::pair<qsizetype, qsizetype> lineAt(QStringView text, qsizetype from)
{
    qsizetype end = from;
    while (end < text.size() && !isLineEnd(text[end]))
        ++end;
    qsizetype next = end;
    if (next < text.size()) {
        ++next;
        if (text[end] == u'\r' && next < text.size() && text[next] == u'\n')
            ++next;
    }
    return {end, next};
}

} // namespace

QChar sniffCsvDelimiter(QStringView text)
{
    constexpr std::array<char16_t, 4> candidates{u',', u';', u'\t', u'|'};
    std::array<bool, 4> occurs{};
    std::array<qsizetype, 4> score{};
    std::array<qsizetype, 4> previous{-1, -1, -1, -1};

    for (std::size_t i = 0; i < candidates.size(); ++i)
        occurs[i] = text.contains(QChar(candidates[i]));
    qsizetype pos = 0;
    for (int line = 0; line < 10 && pos < text.size(); ++line) {
        const auto [end, next] = lineAt(text, pos);
        const QStringView current = text.sliced(pos, end - pos);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const qsizetype n = current.count(QChar(candidates[i]));
            if (n == 0)
                continue;
            score[i] += n;
            if (previous[i] == n)
                score[i] += 2;
            previous[i] = n;
        }
        pos = next;
    }
    int best = -1;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (occurs[i] && (best < 0 || score[i] > score[best]))
            best = int(i);
    }
    return best < 0 ? QChar(u',') : QChar(candidates[best]);
}

CsvReader::CsvReader(QStringView text) : m_text(text)
{
    if (!m_text.isEmpty() && m_text.front() == kBom)
        m_pos = 1;
    // The hint is trimmed after its character only: "sep=" with a tab must
    // keep its tab, and "sep=; " still names the semicolon.
    const auto [end, next] = lineAt(m_text, m_pos);
    QStringView first = m_text.sliced(m_pos, end - m_pos);
    while (first.size() > 5 && isTrimmable(first.back().unicode()))
        first.chop(1);
    if (first.size() == 5 && first.startsWith(u"sep=") && first[4] != kQuote) {
        m_delimiter = first[4];
        m_pos = next;
    } else {
        m_delimiter = sniffCsvDelimiter(m_text.sliced(m_pos));
    }
}

namespace {

// Gives the sink a cell's text, or one piece of a quoted cell, without its
// NUL characters: NUL is no text (a cell of nothing else is empty). True
// when any text is left.
template <typename Sink>
bool give(Sink &sink, QStringView text, bool plain)
{
    constexpr QChar kNul(u'\0');
    if (!text.contains(kNul)) {
        if (plain)
            sink.plain(text);
        else
            sink.piece(text);
        return !text.isEmpty();
    }
    bool any = false;
    for (qsizetype from = 0; from < text.size();) {
        qsizetype nul = text.indexOf(kNul, from);
        if (nul < 0)
            nul = text.size();
        if (nul > from) {
            sink.piece(text.sliced(from, nul - from));
            any = true;
        }
        from = nul + 1;
    }
    return any;
}

// Walks one row from `pos` for a cell sink: begin() before each row,
// then for each cell either plain(view) or one piece(view) after another
// of a quoted cell, then end(). Rows whose cells are all empty are passed
// over; false at the end of the text.
template <typename Sink>
bool readRow(QStringView t, qsizetype &pos, QChar delimiter, Sink &sink)
{
    const qsizetype size = t.size();
    while (pos < size) {
        sink.begin();
        bool anyText = false;
        qsizetype p = pos;
        for (;;) {
            if (p < size && t[p] == kQuote) {
                // Quoted: runs to a quote that a delimiter, a line end or
                // the end of the text follows (or to the end of the text).
                ++p;
                for (;;) {
                    const qsizetype q = t.indexOf(QChar(kQuote), p);
                    if (q < 0) {
                        anyText = give(sink, t.sliced(p), false) || anyText;
                        p = size;
                        break;
                    }
                    const bool closes = q + 1 == size || t[q + 1] == delimiter || isLineEnd(t[q + 1]);
                    if (closes) {
                        anyText = give(sink, t.sliced(p, q - p), false) || anyText;
                        p = q + 1;
                        break;
                    }
                    // A doubled quote gives one; a lone one stays: either
                    // way the text up to and with this quote is kept.
                    anyText = true;
                    give(sink, t.sliced(p, q + 1 - p), false);
                    p = q + 1 < size && t[q + 1] == kQuote ? q + 2 : q + 1;
                }
            } else {
                const qsizetype start = p;
                while (p < size && t[p] != delimiter && !isLineEnd(t[p]))
                    ++p;
                anyText = give(sink, t.sliced(start, p - start), true) || anyText;
            }
            sink.end();
            if (p < size && t[p] == delimiter) {
                ++p;
                continue;
            }
            if (p < size) { // a line end
                if (t[p] == u'\r' && p + 1 < size && t[p + 1] == u'\n')
                    ++p;
                ++p;
            }
            break;
        }
        pos = p;
        if (anyText)
            return true;
    }
    return false;
}

// Cells as strings of their own.
struct StringSink {
    QStringList &row;
    QString cell{};

    void begin() { row.clear(); }
    void plain(QStringView text) { cell = text.toString(); }
    void piece(QStringView text) { cell.append(text); }
    void end() { row.append(std::exchange(cell, QString())); }
};

// Cells as views; a quoted cell of more than one piece is joined in the
// row's copy for its column, whose room the next rows reuse.
struct ViewSink {
    CsvCells &row;
    QStringView first{};
    int pieces = 0;

    void begin() { row.cells.clear(); }
    void plain(QStringView text)
    {
        first = text;
        pieces = 1;
    }
    void piece(QStringView text)
    {
        if (++pieces == 1) {
            first = text;
            return;
        }
        std::u16string &joined = joinedCell();
        if (pieces == 2)
            joined.assign(first.utf16(), std::size_t(first.size()));
        joined.append(text.utf16(), std::size_t(text.size()));
    }
    void end()
    {
        if (pieces <= 1)
            row.cells.push_back(first);
        else
            row.cells.push_back(QStringView(joinedCell()));
        first = {};
        pieces = 0;
    }
    std::u16string &joinedCell()
    {
        const std::size_t column = row.cells.size();
        if (row.joined.size() <= column)
            row.joined.resize(column + 1);
        return row.joined[column];
    }
};

struct SkipSink {
    void begin() {}
    void plain(QStringView) {}
    void piece(QStringView) {}
    void end() {}
};

} // namespace

bool CsvReader::next(QStringList &row)
{
    StringSink sink{row};
    if (readRow(m_text, m_pos, m_delimiter, sink))
        return true;
    row.clear();
    return false;
}

bool CsvReader::next(CsvCells &row)
{
    ViewSink sink{row};
    if (readRow(m_text, m_pos, m_delimiter, sink))
        return true;
    row.cells.clear();
    return false;
}

qsizetype CsvReader::skip(qsizetype count)
{
    SkipSink sink;
    qsizetype passed = 0;
    while (passed < count && readRow(m_text, m_pos, m_delimiter, sink))
        ++passed;
    return passed;
}

std::vector<QStringList> decodeCsv(QStringView text)
{
    std::vector<QStringList> rows;
    CsvReader reader(text);
    QStringList row;
    while (reader.next(row))
        rows.push_back(row);
    return rows;
}

void appendCsvRow(QString &out, const QStringList &cells)
{
    bool first = true;
    for (const QString &cell : cells) {
        if (!first)
            out.append(u',');
        first = false;
        const bool quote = cell.contains(u',') || cell.contains(QChar(kQuote)) || cell.contains(u'\r')
                           || cell.contains(u'\n');
        if (!quote) {
            out.append(cell);
            continue;
        }
        out.append(QChar(kQuote));
        for (QChar c : cell) {
            if (c == kQuote)
                out.append(QChar(kQuote));
            out.append(c);
        }
        out.append(QChar(kQuote));
    }
    out.append(u"\r\n");
}

QString encodeCsv(const std::vector<QStringList> &rows)
{
    QString out;
    for (const QStringList &row : rows)
        appendCsvRow(out, row);
    return out;
}

} // namespace veltrane
