// The rules of support/test_run.cpp, each shown by a test that is meant to
// end the way tests/CMakeLists.txt expects (several fail on purpose).
#include "support/model_tester.h"
#include "support/secrets_guard.h"
#include "support/qt_printers.h"
#include "support/test_run.h"

#include <QAbstractListModel>
#include <QQmlComponent>
#include <QQmlEngine>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Creates an object whose binding reads a name that does not exist: the
// engine reports a ReferenceError as a QML warning.
void raiseQmlWarning()
{
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQml\nQtObject { property int value: noSuchName }", QUrl(QStringLiteral("qrc:/warns.qml")));
    std::unique_ptr<QObject> object(component.create());
    ASSERT_TRUE(object) << component.errorString().toStdString();
}

} // namespace

TEST(RunRules, QmlWarningFailsTheTest)
{
    raiseQmlWarning();
}

TEST(RunRules, AnExpectedWarningPasses)
{
    veltrane::test::expectQmlWarning(QStringLiteral("ReferenceError: noSuchName is not defined"));
    raiseQmlWarning();
}

TEST(RunRules, AnExpectedWarningThatDoesNotComeFails)
{
    veltrane::test::expectQmlWarning(QStringLiteral("ReferenceError"));
}

TEST(RunRules, SkippedEverywhere)
{
    GTEST_SKIP() << "shows the run as skipped";
}

class RunRulesOutside : public ::testing::Test {
protected:
    static void SetUpTestSuite() { raiseQmlWarning(); }
};

TEST_F(RunRulesOutside, WarningBeforeTheTestsFailsTheRun) {}

// A fixture's secret in any message fails the test; the output shows it
// blotted out.
TEST(RunRulesSecrets, AMessageWithAFixtureSecretFailsTheTest)
{
    veltrane::test::addTestSecret(QStringLiteral("tok-selftest-3f9a"));
    qDebug("sending {\"token\": \"tok-selftest-3f9a\"}");
}

TEST(RunRulesSecrets, MessagesWithoutSecretsPass)
{
    veltrane::test::addTestSecret(QStringLiteral("reader.selftest@example.test"));
    qWarning("signing in as <the account>");
}

// A failed comparison of Qt values shows them as text, past the length at
// which Google Test cuts an object's bytes.
TEST(RunRulesPrinting, QtValuesPrintAsText)
{
    const QString shown = QStringLiteral("Showing the first 20 of 2,048 books.\t");
    EXPECT_EQ(shown, QStringLiteral("another text"));
    EXPECT_EQ(QVariant(shown), QVariant(7));
}

// A list of `count` rows whose insert may leave the count as it was.
class RowsModel : public QAbstractListModel {
public:
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : count; }
    QVariant data(const QModelIndex &index, int role) const override
    {
        return index.isValid() && role == Qt::DisplayRole ? QVariant(index.row()) : QVariant();
    }
    void insertOne(bool honestly)
    {
        beginInsertRows({}, count, count);
        if (honestly)
            ++count;
        endInsertRows();
    }
    int count = 2;
};

// The model checker fails the test whose model announces a row it never
// added, and stays quiet over one that keeps its word.
TEST(RunRulesModels, AModelThatBreaksItsWordFailsTheTest)
{
    RowsModel model;
    veltrane::test::ModelTester tester(&model);
    model.insertOne(false);
}

TEST(RunRulesModels, AModelThatKeepsItsWordPasses)
{
    RowsModel model;
    veltrane::test::ModelTester tester(&model);
    model.insertOne(true);
    model.insertOne(true);
    EXPECT_EQ(model.rowCount(), 4);
}
