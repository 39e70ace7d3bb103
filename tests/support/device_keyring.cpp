/*
 * Keeps named secrets as string members of one JSON object on disk, and builds a sealed store with
 * such a file as its keyring. Each read or write loads the file afresh and caches nothing, so a
 * restarted process finds what an earlier one wrote.
 */
#include "support/device_keyring.h"

#include "platform/secure_store.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace veltrane::test {

namespace {

// nullopt when the file is missing; an empty object when it is damaged.
std::optional<QJsonObject> readEntries(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    // Text that does not parse gives a null document, whose object() is empty, so a lookup ends in
    // notFound.
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

FileKeyring::FileKeyring(QString path) : m_path(std::move(path)) {}

QCoro::Task<KeyringReply> FileKeyring::readSecret(QString name)
{
    const auto entries = readEntries(m_path);
    if (!entries || !entries->contains(name))
        co_return KeyringReply{KeyringStatus::notFound, {}, {}};
    co_return KeyringReply{KeyringStatus::ok, entries->value(name).toString(), {}};
}

QCoro::Task<KeyringReply> FileKeyring::writeSecret(QString name, QString secret)
{
    // The write replaces the whole file, so existing entries are loaded first to keep the other
    // names.
    QJsonObject entries = readEntries(m_path).value_or(QJsonObject());
    entries.insert(name, secret);
    try {
        writeFileAtomically(m_path, QJsonDocument(entries).toJson(QJsonDocument::Compact));
    } catch (const std::exception &e) {
        co_return KeyringReply{KeyringStatus::unavailable, {}, QString::fromUtf8(e.what())};
    }
    co_return KeyringReply{KeyringStatus::ok, {}, {}};
}

std::shared_ptr<SecureStore> deviceSecureStore(const QString &documents)
{
    // The key file sits directly in this folder; mkpath also succeeds when it already exists.
    QDir().mkpath(documents);
    return std::make_shared<SealedFileStore>(
        documents, std::make_shared<FileKeyring>(QDir(documents).filePath(QString::fromLatin1(FileKeyring::kDefaultFileName))));
}

} // namespace veltrane::test
