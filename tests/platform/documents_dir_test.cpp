/*
 * Checks where documents and temporary files go: by environment variable, by the default under the
 * home folder, and by override. The environment and the overrides are shared by the whole process,
 * so each test puts them back, through a scoped object or an explicit reset.
 */
#include "platform/documents_dir.h"
#include "support/temp_dir.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace veltrane;

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The old state is read in the initialisers, before the body overwrites it. Whether the
    // variable was set is kept apart from its value, since an unset variable and an empty one both
    // read as empty.
    ScopedEnv(const char *name, const QByteArray &value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals passed
    // here do.
    const char *m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace

#ifndef Q_OS_WIN
TEST(DocumentsDirectory, FollowsXdgDataHome)
{
    test::TempDir data;
    ScopedEnv env("XDG_DATA_HOME", data.path().toUtf8());
    EXPECT_EQ(documentsDirectory(), QDir(data.path()).filePath(QStringLiteral("Veltrane")));
    // Nothing is created by asking.
    EXPECT_FALSE(QDir(data.file(QStringLiteral("Veltrane"))).exists());
}

TEST(DocumentsDirectory, DefaultsToTheLocalShareFolderOfHome)
{
    test::TempDir home;
    // This leaves the variable set but empty, which must count as not set at all.
    ScopedEnv noXdg("XDG_DATA_HOME", QByteArray());
    ScopedEnv env("HOME", home.path().toUtf8());
    EXPECT_EQ(documentsDirectory(), QDir(home.path()).filePath(QStringLiteral(".local/share/Veltrane")));
}
#endif

TEST(DocumentsDirectory, OverridesReplaceBothDirectoriesUntilReset)
{
    const QString platformDocs = documentsDirectory();
    const QString platformTemp = temporaryDirectory();
    EXPECT_FALSE(platformTemp.isEmpty());
    {
        ScopedDirectoryOverride scoped(QStringLiteral("/tmp/docs-x"), QStringLiteral("/tmp/temp-x"));
        EXPECT_EQ(documentsDirectory(), QStringLiteral("/tmp/docs-x"));
        EXPECT_EQ(temporaryDirectory(), QStringLiteral("/tmp/temp-x"));
    }
    EXPECT_EQ(documentsDirectory(), platformDocs);
    EXPECT_EQ(temporaryDirectory(), platformTemp);

    overrideDocumentsDirectory(QStringLiteral("/tmp/docs-y"));
    EXPECT_EQ(documentsDirectory(), QStringLiteral("/tmp/docs-y"));
    EXPECT_EQ(temporaryDirectory(), platformTemp);
    // An empty optional lifts the override.
    overrideDocumentsDirectory(std::nullopt);
    EXPECT_EQ(documentsDirectory(), platformDocs);
}
