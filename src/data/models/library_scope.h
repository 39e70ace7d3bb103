#pragma once

#include <QString>
#include <optional>

namespace veltrane {

enum class LibraryKind { local, account, recovered };

// The kind's stored name: "local", "account" or "recovered".
QString kindName(LibraryKind kind);

// Names one library and its folder. Two scopes denote the same library when
// their ids are equal; there is deliberately no operator==.
class LibraryScope {
public:
    LibraryScope(QString id, LibraryKind kind);

    static LibraryScope account(const QString &apiBase, qint64 userId);
    static LibraryScope recoveredAccount(const QString &id);
    static QString normalizeApiBase(const QString &text);

    // The two constant scopes "local-v1" and "recovered-v1".
    static LibraryScope local();
    static LibraryScope recovered();

    // True for 64 characters of 0-9 and a-f (lower case only): the form of
    // account and recovered-account ids.
    static bool isDigestId(const QString &text);

    const QString &id() const { return m_id; }
    LibraryKind kind() const { return m_kind; }
    const std::optional<QString> &apiBase() const { return m_apiBase; }
    const std::optional<qint64> &userId() const { return m_userId; }

private:
    QString m_id;
    LibraryKind m_kind;
    std::optional<QString> m_apiBase;
    std::optional<qint64> m_userId;
};

} // namespace veltrane
