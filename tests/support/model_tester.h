#pragma once

// Qt's own model checker (QAbstractItemModelTester) over a list model for as
// long as a ModelTester lives: every change the model announces is checked
// against what it then reports (row counts, indexes, parents, data), and a
// broken promise fails the test that made the tester.

#include <QAbstractItemModel>
#include <QAbstractItemModelTester>
#include <QLoggingCategory>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

namespace veltrane::test {

class ModelTester {
public:
    explicit ModelTester(QAbstractItemModel *model)
    {
        // One handler for every tester alive, put in by the first.
        if (live()++ == 0)
            previous() = qInstallMessageHandler(&ModelTester::handler);
        m_tester = std::make_unique<QAbstractItemModelTester>(
            model, QAbstractItemModelTester::FailureReportingMode::Warning);
    }
    ~ModelTester()
    {
        m_tester.reset();
        if (--live() == 0)
            qInstallMessageHandler(previous());
    }
    ModelTester(const ModelTester &) = delete;
    ModelTester &operator=(const ModelTester &) = delete;

private:
    static int &live()
    {
        static int count = 0;
        return count;
    }
    static QtMessageHandler &previous()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtWarningMsg && context.category && QLatin1String(context.category) == QLatin1String("qt.modeltest"))
            ADD_FAILURE() << "the model broke its contract: " << message.toStdString();
        if (QtMessageHandler next = previous())
            next(type, context, message);
    }

    std::unique_ptr<QAbstractItemModelTester> m_tester;
};

} // namespace veltrane::test
