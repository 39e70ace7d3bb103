#pragma once

// The library the backup benchmarks archive: 10,000 copies with 200 MiB of
// covers (200 incompressible files of 1 MiB, as pictures are), in a
// documents folder of its own, made once per benchmark program.

#include "data/backup/backup_service.h"
#include "data/db/app_database.h"
#include "data/db/connection.h"
#include "support/async.h"
#include "support/library_generator.h"
#include "support/temp_dir.h"
#include "util/async.h"
#include "util/crypto.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace veltrane::bench {

inline void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
}

struct BackupLibrary {
    static constexpr int copies = 10'000;
    static constexpr int covers = 200; // 1 MiB each

    BackupLibrary()
    {
        QDir().mkpath(folder() + QStringLiteral("/assets"));
        QDir().mkpath(dir.file(QStringLiteral("tmp")));
        QDir().mkpath(dir.file(QStringLiteral("out")));
        db = std::make_unique<AppDatabase>(folder() + QStringLiteral("/library.sqlite"));
        QStringList references;
        for (int i = 0; i < covers; ++i) {
            QByteArray bytes(1 << 20, Qt::Uninitialized);
            QRandomGenerator(std::uint32_t(i + 7)).fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
            // A JPEG by its signature, as a cover file must be to go into a backup.
            bytes.replace(0, 3, QByteArray("\xFF\xD8\xFF", 3));
            const QString reference = QStringLiteral("assets/") + sha256Hex(bytes) + QStringLiteral(".jpg");
            writeFile(folder() + QLatin1Char('/') + reference, bytes);
            coverFiles << folder() + QLatin1Char('/') + reference;
            references << reference;
        }
        test::runTask(toTask(db->run(
            [](Connection &c, const QStringList &refs) {
                test::LibraryProfile profile;
                profile.copies = copies;
                test::generateLibrary(c, profile);
                c.execute("UPDATE books SET local_cover_path = NULL");
                for (int i = 0; i < refs.size(); ++i)
                    c.execute("UPDATE books SET local_cover_path = ? WHERE id = ?", refs[i], i + 1);
            },
            references)));
    }
    QString folder() const { return store.directory(LibraryScope::local()); }
    BackupService service() const { return BackupService(*db, LibraryScope::local(), store, dir.file(QStringLiteral("tmp"))); }
    // A full backup of the library, exported on first use.
    const QString &archive()
    {
        if (m_archive.isEmpty())
            m_archive = test::runTask(service().exportScope(dir.file(QStringLiteral("reference.vlt-backup")), nullptr, {}));
        return m_archive;
    }

    test::TempDir dir;
    LibraryScopeStore store{dir.file(QStringLiteral("documents"))};
    std::unique_ptr<AppDatabase> db;
    QStringList coverFiles;

private:
    QString m_archive;
};

} // namespace veltrane::bench
