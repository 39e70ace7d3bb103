#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace veltrane {

// The edition bindings a copy's valuation is asked for, in menu order. The
// keys are stored in the copy's extension record and sent to the server.
struct EditionFormat {
    QString key;
    QString label;
};

const QList<EditionFormat> &editionFormats();

// Whether `key` is one of the seven keys.
bool isEditionFormat(const QString &key);

// The position of `key` in editionFormats(), or none.
std::optional<qsizetype> editionFormatIndex(const QString &key);

// The label of a known key; any other key with its underscores turned into
// blanks (a binding the server knows and this build does not).
QString editionFormatLabel(const QString &key);

} // namespace veltrane
