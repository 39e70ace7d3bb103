/*
 * Turns the counts of a backup run into a display line and carries one stop request to the code
 * that polls for it. cancel() sets the flag, then runs the registered callbacks; working code
 * calls check(), which throws the shared BackupCancelled. One mutex guards the callback list and
 * its ids.
 */
#include "data/backup/backup_progress.h"

namespace veltrane {

QString BackupProgress::label() const
{
    QString out = phase;
    const QString separator = QStringLiteral(" · ");
    if (entriesTotal > 0)
        out += separator + QString::number(entriesDone) + QLatin1Char('/') + QString::number(entriesTotal)
            + QStringLiteral(" entries");
    if (bytesTotal > 0)
        out += separator + QString::number(bytesDone) + QLatin1Char('/') + QString::number(bytesTotal)
            + QStringLiteral(" bytes");
    return out;
}

BackupCancelled::BackupCancelled() : VeltraneError(text()) {}

const QString &BackupCancelled::text()
{
    static const QString t = QStringLiteral(
        "Archive operation cancelled. Check the saved and inspected receipts for completed work.");
    return t;
}

void BackupCancelled::raise()
{
    // Built on the first cancel; a local static is initialised once even when threads race here.
    static const std::exception_ptr shared = std::make_exception_ptr(BackupCancelled());
    std::rethrow_exception(shared);
}

void BackupCancellation::cancel()
{
    std::vector<std::pair<std::uint64_t, std::function<void()>>> copy;
    {
        std::lock_guard lock(m_mutex);
        if (m_flag.isCancelled())
            return;
        m_flag.cancel();
        copy = m_callbacks;
    }
    // The mutex is released by now, so a callback may call removeStopCallback without deadlocking.
    // An entry removed after the copy can still run.
    for (auto &entry : copy)
        entry.second();
}

void BackupCancellation::check() const
{
    if (isCancelled())
        BackupCancelled::raise();
}

std::uint64_t BackupCancellation::addStopCallback(std::function<void()> callback)
{
    std::lock_guard lock(m_mutex);
    const std::uint64_t id = m_nextId++;
    m_callbacks.emplace_back(id, std::move(callback));
    return id;
}

void BackupCancellation::removeStopCallback(std::uint64_t id)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_callbacks, [id](const auto &entry) { return entry.first == id; });
}

} // namespace veltrane
