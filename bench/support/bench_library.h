#pragma once

// Library files and homes for the benchmarks that start the real
// application: every copy on the Library shelf (no wishlist, loaned,
// departed or removed copies), their content otherwise from the realistic
// generator.

#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "data/settings/settings_store.h"
#include "platform/secure_store.h"
#include "support/async.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "util/async.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

namespace veltrane::bench {

// A library of `copies` generated copies in a temporary folder, kept open:
// `before` sets the generator's profile, `adjust` then shapes the library in
// the same job (what a benchmark needs beyond the generator's defaults).
struct GeneratedLibrary {
    explicit GeneratedLibrary(int copies, std::function<void(test::LibraryProfile &)> before = {},
                              std::function<void(Connection &)> adjust = {})
    {
        test::runTask(toTask(db->transaction([&](Connection &c) {
                          test::LibraryProfile profile;
                          profile.copies = copies;
                          if (before)
                              before(profile);
                          test::generateLibrary(c, profile);
                          if (adjust)
                              adjust(c);
                      })),
                      std::chrono::minutes(10));
    }

    test::TempDir dir;
    std::shared_ptr<AppDatabase> db = std::make_shared<AppDatabase>(dir.file(QStringLiteral("library.sqlite")));
};

// Creates the library file at `file` with `copies` plain copies.
inline QCoro::Task<void> writePlainLibrary(QString file, int copies)
{
    AppDatabase db(file);
    // The first job creates the schema; the generator fills the migrated file.
    auto fill = db.run(
        [](Connection &c, int n) {
            if (n > 0) {
                test::LibraryProfile profile;
                profile.copies = n;
                profile.wishlistPercent = 0;
                profile.loanedPercent = 0;
                profile.departedPercent = 0;
                profile.removedPercent = 0;
                test::generateLibrary(c, profile);
            }
            return 0;
        },
        copies);
    co_await fill;
    co_await db.close();
}

// The welcome guide would cover the shelf; a used library has seen it.
// Without a keyring the sealed settings keep their key in the key file,
// which the application finds the same way.
inline QCoro::Task<void> markWelcomeSeen(QString documents)
{
    auto store = std::make_shared<SealedFileStore>(documents, nullptr);
    SettingsStore settings(store);
    co_await settings.setSeenWelcome();
}

// Copies the folder `from` into `to`, hidden files and permissions too.
inline void copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = QDir(to).filePath(QDir(from).relativeFilePath(path));
        if (it.fileInfo().isDir()) {
            QDir().mkpath(target);
        } else if (!QFile::copy(path, target)) {
            throw std::runtime_error("cannot copy " + path.toStdString());
        } else {
            QFile::setPermissions(target, it.fileInfo().permissions());
        }
    }
}

// Homes for launches of the application: a documents folder filled once by
// `fill` (on first use), and for each launch a fresh home holding a copy of
// it, so no launch profits from what an earlier one left behind. The home
// before is removed when the next one is made.
class HomeCopies {
public:
    struct Home {
        QString path;
        QString documents;
    };

    explicit HomeCopies(std::function<void(const QString &documents)> fill)
        : m_fill(std::move(fill)), m_template(m_root.filePath(QStringLiteral("template")))
    {
    }

    void prepare()
    {
        if (m_prepared)
            return;
        m_fill(m_template);
        m_prepared = true;
    }

    Home fresh()
    {
        prepare();
        Home home;
        home.path = m_root.filePath(QStringLiteral("home-%1").arg(++m_launches));
        home.documents = QDir(home.path).filePath(QStringLiteral(".local/share/Veltrane"));
        copyTree(m_template, home.documents);
        const QString runtime = QDir(home.path).filePath(QStringLiteral("runtime"));
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        if (!m_last.isEmpty())
            QDir(m_last).removeRecursively();
        m_last = home.path;
        return home;
    }

    // A path of the caller's own beside the homes.
    QString scratch(const QString &name) const { return m_root.filePath(name); }
    // The documents folder the homes are copied from.
    const QString &templateDocuments() const { return m_template; }

private:
    std::function<void(const QString &)> m_fill;
    QTemporaryDir m_root;
    QString m_template;
    QString m_last;
    bool m_prepared = false;
    int m_launches = 0;
};

} // namespace veltrane::bench
