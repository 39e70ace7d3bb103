#include "data/imports/csv_codec.h"

#include <array>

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
    // Only the line end goes: "sep=" with a tab must keep its tab.
    const auto [end, next] = lineAt(m_text, m_pos);
    const QStringView first = m_text.sliced(m_pos, end - m_pos);
    if (first.size() == 5 && first.startsWith(u"sep=") && first[4] != kQuote) {
        m_delimiter = first[4];
        m_pos = next;
    } else {
        m_delimiter = sniffCsvDelimiter(m_text.sliced(m_pos));
    }
}

bool CsvReader::next(QStringList &row)
{
    const QStringView t = m_text;
    const qsizetype size = t.size();
    const QChar delimiter = m_delimiter;
    while (m_pos < size) {
        row.clear();
        bool anyText = false;
        qsizetype p = m_pos;
        bool rowEnded = false;
        while (!rowEnded) {
            QString cell;
            if (p < size && t[p] == kQuote) {
                // Quoted: runs to a quote that a delimiter, a line end or
                // the end of the text follows (or to the end of the text).
                ++p;
                for (;;) {
                    const qsizetype q = t.indexOf(QChar(kQuote), p);
                    if (q < 0) {
                        cell.append(t.sliced(p));
                        p = size;
                        break;
                    }
                    const bool closes = q + 1 == size || t[q + 1] == delimiter || isLineEnd(t[q + 1]);
                    if (closes) {
                        cell.append(t.sliced(p, q - p));
                        p = q + 1;
                        break;
                    }
                    // A doubled quote gives one; a lone one stays: either
                    // way the text up to and with this quote is kept.
                    cell.append(t.sliced(p, q + 1 - p));
                    p = q + 1 < size && t[q + 1] == kQuote ? q + 2 : q + 1;
                }
            } else {
                const qsizetype start = p;
                while (p < size && t[p] != delimiter && !isLineEnd(t[p]))
                    ++p;
                cell = t.sliced(start, p - start).toString();
            }
            anyText = anyText || !cell.isEmpty();
            row.append(std::move(cell));
            if (p < size && t[p] == delimiter) {
                ++p;
                continue;
            }
            rowEnded = true;
            if (p < size) { // a line end
                if (t[p] == u'\r' && p + 1 < size && t[p + 1] == u'\n')
                    ++p;
                ++p;
            }
        }
        m_pos = p;
        if (anyText)
            return true;
    }
    row.clear();
    return false;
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
