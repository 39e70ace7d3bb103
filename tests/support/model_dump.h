#pragma once

// Models written out as stable text, and that text compared with a golden
// file kept beside the test. A golden file shows a model whole: every row
// with the roles the test names, values typed by how they print:
//
//   row 0:
//     bookId = 1
//     title = "Dune"
//     arguments:
//       filter = null
//       list = "library"
//
// Texts are quoted (a blank or invisible character escaped), null is an
// invalid QVariant, a URL is <url>, a map's entries follow its name one a
// line, indented and ordered by key, an empty map is {}, a list is [a, b].
//
// Set VELTRANE_UPDATE_GOLDEN=1 to write the golden files from what the
// tests see; review the change before keeping it.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

#include <gtest/gtest.h>

#include <utility>

class QAbstractItemModel;

namespace veltrane::test {

// Named entries one after another: "name = value", or for a map that holds
// anything "name:" and its entries below it, indented.
using DumpEntries = QList<std::pair<QString, QVariant>>;
QString dumpEntries(const DumpEntries &entries);

// Every row of a list model, "row <n>:" and the roles asked for, by their
// names in roleNames(), in the order given. An unknown name throws.
QString dumpModel(const QAbstractItemModel &model, const QList<QByteArray> &roles);

// One value as it prints in a dump, on one line.
QString dumpValue(const QVariant &value);

// Whether `actual` is the golden file's text; `path` is relative to tests/
// ("features/shelf/golden/cards.txt"). On a mismatch, the message is a line
// diff: "-" the golden's lines, "+" what the test saw.
::testing::AssertionResult matchesGolden(const QByteArray &actual, const QString &path);
::testing::AssertionResult matchesGolden(const QString &actual, const QString &path);

} // namespace veltrane::test
