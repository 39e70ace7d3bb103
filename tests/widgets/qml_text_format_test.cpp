// Data is never markup: a Text or Label left at its default format renders a
// string that looks like markup as rich text, and an <img src="https://…">
// in a title would then be fetched. Every QML file the application ships
// (read back from its resources) states the plain format on every Text and
// Label, and no file switches a text to another format.
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

// The source with string literals emptied and line comments removed, so
// braces and keys inside them do not count.
QString codeOf(const QString &line)
{
    static const QRegularExpression strings(QStringLiteral(R"("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')"));
    static const QRegularExpression comment(QStringLiteral("//.*$"));
    QString code = line;
    code.replace(strings, QStringLiteral("\"\""));
    code.replace(comment, QString());
    return code;
}

// The places in one QML file that break the rule, as "line: what".
QStringList breaches(const QString &source)
{
    // An element opening on its own line: "Text {", "header: Label {",
    // "component Caption: Text {".
    static const QRegularExpression opening(
        QStringLiteral(R"(^\s*(?:(?:component\s+\w+|[\w.]+)\s*:\s*)?([A-Z][\w.]*)\s*\{)"));
    static const QRegularExpression format(QStringLiteral(R"(^\s*textFormat\s*:\s*(.*?)\s*;?\s*$)"));
    static const QRegularExpression plain(QStringLiteral(R"(^(Text|TextEdit|Label)\.PlainText$)"));

    struct Element {
        QString type;
        int line = 0;
        bool plain = false;
    };
    QList<Element> open;
    QStringList out;
    const auto close = [&] {
        const Element element = open.takeLast();
        const QString type = element.type.section(u'.', -1);
        if ((type == QLatin1String("Text") || type == QLatin1String("Label")) && !element.plain)
            out << QStringLiteral("%1: %2 without textFormat: Text.PlainText").arg(element.line).arg(element.type);
    };

    const QStringList lines = source.split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        const QString code = codeOf(lines[i]);
        int opens = int(code.count(u'{'));
        if (const QRegularExpressionMatch m = format.match(code); m.hasMatch()) {
            if (!plain.match(m.captured(1)).hasMatch())
                out << QStringLiteral("%1: textFormat %2").arg(i + 1).arg(m.captured(1));
            else if (!open.isEmpty())
                open.last().plain = true;
        }
        if (const QRegularExpressionMatch m = opening.match(code); m.hasMatch()) {
            open.append(Element{m.captured(1), i + 1});
            --opens;
        }
        for (; opens > 0; --opens)
            open.append(Element{});
        for (int closes = int(code.count(u'}')); closes > 0 && !open.isEmpty(); --closes)
            close();
    }
    while (!open.isEmpty())
        close();
    return out;
}

TEST(QmlTextFormat, TheCheckFindsEveryTextLeftToGuess)
{
    const QString source = QStringLiteral(R"(Item {
    Text { text: "}" }
    header: Label {
        text: book.title // textFormat: Text.PlainText
    }
    component Caption: Text {
        id: caption
        textFormat: Text.PlainText
        onTextChanged: { if (text) { } }
    }
    Caption { text: book.author }
    Text {
        textFormat: Text.StyledText
    }
    Text {
        Text {
            textFormat: Text.PlainText
        }
    }
})");
    EXPECT_EQ(breaches(source), (QStringList{
                                    "2: Text without textFormat: Text.PlainText",
                                    "3: Label without textFormat: Text.PlainText",
                                    "13: textFormat Text.StyledText",
                                    "12: Text without textFormat: Text.PlainText",
                                    "15: Text without textFormat: Text.PlainText",
                                }));
}

TEST(QmlTextFormat, EveryShippedTextIsPlain)
{
    int files = 0;
    QStringList found;
    QDirIterator it(QStringLiteral(":/"), {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        ++files;
        for (const QString &breach : breaches(QString::fromUtf8(file.readAll())))
            found << path + u':' + breach;
    }
    // The application's own screens are among them.
    EXPECT_GT(files, 50);
    EXPECT_TRUE(found.isEmpty()) << found.join(u'\n').toStdString();
}

} // namespace
