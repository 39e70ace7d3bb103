#pragma once

// A file and folder picker for tests: each pick records what was asked and
// takes the next scripted answer (a path, or none for a cancelled pick).
#include "platform/file_picker.h"

#include <QCoroTask>
#include <QList>
#include <QQueue>
#include <QString>

#include <optional>

namespace veltrane::test {

class FakeFilePicker : public FilePicker {
public:
    QQueue<std::optional<QString>> answers;

    struct Asked {
        std::optional<PickedFileType> type; // none for a folder
        QString acceptLabel;
    };
    QList<Asked> asked;

    QCoro::Task<std::optional<QString>> pickFile(PickedFileType type, DialogHost *) override
    {
        asked.append({type, {}});
        co_return next();
    }
    QCoro::Task<std::optional<QString>> pickFolder(QString acceptLabel, DialogHost *) override
    {
        asked.append({std::nullopt, acceptLabel});
        co_return next();
    }

private:
    std::optional<QString> next() { return answers.isEmpty() ? std::nullopt : answers.dequeue(); }
};

} // namespace veltrane::test
