/*
 * Loads a named JSON reply from the source tree, as a value to change or as body bytes. Each call
 * reads the file again, so one test's changes never reach another.
 */
#include "support/replies.h"

#include "util/json.h"

#include <QFile>

#include <stdexcept>

namespace veltrane::test {

Json reply(std::string_view name)
{
    const QString path = QStringLiteral(VELTRANE_TESTS_SOURCE_DIR "/support/replies/")
        + QString::fromUtf8(name.data(), qsizetype(name.size())) + QStringLiteral(".json");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("no reply shape " + path.toStdString());
    std::optional<Json> parsed = tryParseJson(file.readAll().toStdString());
    if (!parsed)
        throw std::runtime_error("the reply shape " + path.toStdString() + " is no JSON");
    return std::move(*parsed);
}

QByteArray replyBody(std::string_view name)
{
    // Parsing and dumping again drops the file's indentation.
    return QByteArray::fromStdString(reply(name).dump());
}

} // namespace veltrane::test
