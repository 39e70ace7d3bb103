#pragma once

// The process's resident size, for the benchmarks that watch memory.

#include <QByteArray>
#include <QFile>
#include <QList>

#include <unistd.h>

namespace veltrane::bench {

// In bytes (/proc/self/statm); 0 when unreadable.
inline double residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) : 0;
}

} // namespace veltrane::bench
