#pragma once

#include <QDir>
#include <QTemporaryDir>

namespace veltrane::test {

// A fresh directory removed with the fixture; path() has no trailing slash.
class TempDir {
public:
    TempDir() { m_dir.setAutoRemove(true); }
    QString path() const { return m_dir.path(); }
    QString file(const QString &name) const { return QDir(m_dir.path()).filePath(name); }

private:
    QTemporaryDir m_dir;
};

} // namespace veltrane::test
