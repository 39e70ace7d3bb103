#include "data/covers/cover_asset_store.h"

#include "util/crypto.h"
#include "util/errors.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QStringList>

#include <array>
#include <optional>
#include <cstring>

namespace veltrane {

namespace detail {

struct FileLockGate {
    bool done = false;
    // The next holder, suspended until this gate completes.
    std::coroutine_handle<> waiter;
    // A later gate whose holder went away before its turn: it completes with
    // this one, so the queue behind it keeps its order.
    std::shared_ptr<FileLockGate> forward;
};

} // namespace detail

namespace {

using GatePtr = std::shared_ptr<detail::FileLockGate>;

// Folder key to the gate of the last holder queued for it. An entry exists
// only while work for the folder is queued or running.
QHash<QString, GatePtr> &lockMap()
{
    static QHash<QString, GatePtr> map;
    return map;
}

// Folder key to the normalised paths the clean-up must leave alone this run.
QHash<QString, QSet<QString>> &leaseMap()
{
    static QHash<QString, QSet<QString>> map;
    return map;
}

// Resumes from the event loop rather than from inside the finishing holder,
// so a long queue of holders that finish at once does not nest on the stack.
void resumeLater(std::coroutine_handle<> waiter)
{
    if (QCoreApplication *app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    else
        waiter.resume();
}

void completeGate(const QString &key, GatePtr gate)
{
    auto &map = lockMap();
    while (gate) {
        gate->done = true;
        const auto it = map.constFind(key);
        if (it != map.cend() && it.value() == gate)
            map.erase(it);
        if (gate->waiter)
            resumeLater(std::exchange(gate->waiter, {}));
        gate = std::exchange(gate->forward, {});
    }
}

const QString kAssets = QStringLiteral("assets");
const QString kDrafts = QStringLiteral("drafts");
const std::array<QString, 6> kExtensions = {
    QStringLiteral("jpg"),  QStringLiteral("jpeg"), QStringLiteral("png"),
    QStringLiteral("webp"), QStringLiteral("heic"), QStringLiteral("heif"),
};

bool isSupportedExtension(QStringView ext)
{
    for (const QString &known : kExtensions)
        if (ext == known)
            return true;
    return false;
}

bool isLowerHex(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
}

bool isLowerHexRun(QStringView text)
{
    for (QChar c : text)
        if (!isLowerHex(c))
            return false;
    return true;
}

bool isLowerUuid(QStringView text)
{
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != u'-' : !isLowerHex(text[i]))
            return false;
    }
    return true;
}

// What a picture's first bytes say about the extension it is stored under:
// for a supported format the file's own extension when it names that format
// (".jpeg" stays), else the format's usual one; an empty text for a picture
// format that is not supported; none for bytes of no format known here,
// which are then judged by their name as before.
std::optional<QString> contentExtension(const QByteArray &head, const QString &fileExtension)
{
    const auto at = [&head](qsizetype offset, const char *bytes, qsizetype length) {
        return head.size() >= offset + length && std::memcmp(head.constData() + offset, bytes, size_t(length)) == 0;
    };
    const auto brand = [&](std::initializer_list<const char *> brands) {
        for (const char *b : brands)
            if (at(8, b, 4))
                return true;
        return false;
    };
    QStringList names;
    if (at(0, "\xFF\xD8\xFF", 3))
        names = {QStringLiteral(".jpg"), QStringLiteral(".jpeg")};
    else if (at(0, "\x89PNG\r\n\x1A\n", 8))
        names = {QStringLiteral(".png")};
    else if (at(0, "RIFF", 4) && at(8, "WEBP", 4))
        names = {QStringLiteral(".webp")};
    else if (at(4, "ftyp", 4) && brand({"heic", "heix", "hevc", "hevx", "heim", "heis"}))
        names = {QStringLiteral(".heic"), QStringLiteral(".heif")};
    else if (at(4, "ftyp", 4) && brand({"mif1", "msf1"}))
        names = {QStringLiteral(".heif"), QStringLiteral(".heic")};
    else if (at(0, "GIF87a", 6) || at(0, "GIF89a", 6) || (at(4, "ftyp", 4) && brand({"avif", "avis"}))
             || at(0, "BM", 2) || at(0, "II*\0", 4) || at(0, "MM\0*", 4))
        return QString();
    else
        return std::nullopt;
    return names.contains(fileExtension) ? fileExtension : names.front();
}

// The extension with its point, as a file name's last one ("" for none and
// for a name that only starts with a point).
QString extensionOf(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot > 0 ? fileName.mid(dot) : QString();
}

[[noreturn]] void unsafeReference()
{
    throw FormatError(QStringLiteral("Unsafe cover reference."));
}

[[noreturn]] void fileFailure(const QString &what, const QString &path, const QString &detail)
{
    throw FileSystemError(QStringLiteral("%1 %2: %3").arg(what, QDir::toNativeSeparators(path), detail));
}

QString sourceFailureText(const QString &path, const QString &detail)
{
    return QStringLiteral("Could not read %1: %2").arg(QDir::toNativeSeparators(path), detail);
}

void makeFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        fileFailure(QStringLiteral("Could not create the folder"), path, QStringLiteral("mkpath failed"));
}

QByteArray readWhole(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fileFailure(QStringLiteral("Could not read"), path, file.errorString());
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        fileFailure(QStringLiteral("Could not read"), path, file.errorString());
    return bytes;
}

// Writes through a temporary file beside the target that is flushed to the
// disk and then renamed over it, so the target name never holds a partial
// file, even after a crash.
class DurableWriter {
public:
    explicit DurableWriter(const QString &path) : m_file(path)
    {
        if (!m_file.open(QIODevice::WriteOnly))
            fileFailure(QStringLiteral("Could not write"), path, m_file.errorString());
    }
    void write(const QByteArray &bytes)
    {
        if (m_file.write(bytes) != bytes.size())
            fileFailure(QStringLiteral("Could not write"), m_file.fileName(), m_file.errorString());
    }
    void commit()
    {
        if (!m_file.commit())
            fileFailure(QStringLiteral("Could not write"), m_file.fileName(), m_file.errorString());
    }

private:
    QSaveFile m_file; // discards the temporary file unless committed
};

QCoro::Task<QString> runNow(std::function<QString()> work)
{
    co_return work();
}

QCoro::Task<> runNowVoid(std::function<void()> work)
{
    work();
    co_return;
}

} // namespace

namespace detail {

FileLockTicket::FileLockTicket(const QString &folderKey) : m_key(folderKey)
{
    auto &map = lockMap();
    m_predecessor = map.value(m_key);
    m_own = std::make_shared<FileLockGate>();
    map.insert(m_key, m_own);
}

FileLockTicket::~FileLockTicket()
{
    if (m_predecessor && !m_predecessor->done) {
        // Gone before its turn (its coroutine was destroyed while waiting):
        // the holders behind it still wait for the one in front.
        m_predecessor->waiter = {};
        m_predecessor->forward = m_own;
        return;
    }
    completeGate(m_key, m_own);
}

bool FileLockTicket::isMyTurn() const noexcept
{
    return !m_predecessor || m_predecessor->done;
}

void FileLockTicket::waitForTurn(std::coroutine_handle<> waiter) noexcept
{
    m_predecessor->waiter = waiter;
}

} // namespace detail

CoverAssetStore::CoverAssetStore(const QString &folder)
    : m_folder(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()))
{
}

QString CoverAssetStore::normalizedPath(const QString &path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(path).absoluteFilePath())).toLower();
}

QString CoverAssetStore::scopeKey() const
{
    return normalizedPath(m_folder);
}

void CoverAssetStore::retainForSession(const QString &reference) const
{
    const QString path = normalizedPath(resolvePath(reference));
    leaseMap()[scopeKey()].insert(path);
}

QSet<QString> CoverAssetStore::leasedPaths() const
{
    return leaseMap().value(scopeKey());
}

QString CoverAssetStore::resolvePath(const QString &reference) const
{
    if (QDir::isAbsolutePath(reference))
        return reference;
    // Backslashes separate folders on Windows; treating them so everywhere
    // keeps one verdict for a reference on every platform.
    QString relative = reference;
    relative.replace(u'\\', u'/');
    const QString clean = QDir::cleanPath(relative);
    if (clean.isEmpty() || QDir::isAbsolutePath(clean) || clean == QLatin1String("..")
        || clean.startsWith(QLatin1String("../")))
        unsafeReference();
    const QString first = clean.section(u'/', 0, 0);
    if (first != kAssets && first != kDrafts)
        unsafeReference();
    return m_folder + u'/' + clean;
}

QString CoverAssetStore::resolveManagedPath(const QString &reference) const
{
    if (QDir::isAbsolutePath(reference))
        unsafeReference();
    return resolvePath(reference);
}

bool CoverAssetStore::isManagedReference(const QString &reference, const QString &kind)
{
    const qsizetype prefix = kind.size() + 1;
    if (reference.size() <= prefix || !reference.startsWith(kind) || reference[kind.size()] != u'/')
        return false;
    const QStringView rest = QStringView(reference).mid(prefix);
    const qsizetype dot = rest.indexOf(u'.');
    if (dot < 0 || !isSupportedExtension(rest.mid(dot + 1)))
        return false;
    const QStringView name = rest.left(dot);
    if (kind == kAssets)
        return name.size() == 64 && isLowerHexRun(name);
    return isLowerUuid(name);
}

QCoro::Task<QString> CoverAssetStore::stageFile(const QString &path) const
{
    return withFileLock([store = *this, path] { return runNow([&] { return store.stageNow(path); }); });
}

QCoro::Task<QString> CoverAssetStore::commitDraft(const QString &reference) const
{
    return withFileLock(
        [store = *this, reference] { return runNow([&] { return store.commitNow(reference); }); });
}

QCoro::Task<> CoverAssetStore::discardDraft(const QString &reference) const
{
    return withFileLock(
        [store = *this, reference] { return runNowVoid([&] { store.discardNow(reference); }); });
}

QString CoverAssetStore::stageNow(const QString &path) const
{
    const QFileInfo info(path);
    if (info.size() > maxStagedBytes)
        throw FormatError(QStringLiteral("Cover image exceeds 20 MB."));
    QFile source(path);
    if (!source.open(QIODevice::ReadOnly))
        throw CoverSourceError(sourceFailureText(path, source.errorString()));
    // A picture saved under another format's name (a PNG as photo.jpg) is
    // stored under the name of what it is, so that nothing downstream that
    // goes by the name is misled.
    const QByteArray head = source.peek(16);
    QString ext = extensionOf(info.fileName()).toLower();
    if (const std::optional<QString> byContent = contentExtension(head, ext))
        ext = *byContent;
    if (ext.isEmpty() || !isSupportedExtension(QStringView(ext).mid(1)))
        throw FormatError(QStringLiteral("Unsupported cover image type."));

    const QString reference = kDrafts + u'/' + uuidV4() + ext;
    retainForSession(reference);

    makeFolder(m_folder + u'/' + kDrafts);
    DurableWriter target(resolvePath(reference));
    qint64 copied = 0;
    while (true) {
        const QByteArray chunk = source.read(1 << 20);
        if (source.error() != QFileDevice::NoError)
            throw CoverSourceError(sourceFailureText(path, source.errorString()));
        if (chunk.isEmpty())
            break;
        copied += chunk.size();
        // The file may have grown since its size was checked.
        if (copied > maxStagedBytes)
            throw FormatError(QStringLiteral("Cover image exceeds 20 MB."));
        target.write(chunk);
    }
    target.commit();
    return reference;
}

QString CoverAssetStore::commitNow(const QString &reference) const
{
    if (!isManagedReference(reference, kDrafts))
        throw FormatError(QStringLiteral("Expected a scoped draft cover."));
    const QByteArray bytes = readWhole(resolvePath(reference));
    const QString digest = sha256Hex(bytes);
    const QString assetReference = kAssets + u'/' + digest + extensionOf(reference);
    retainForSession(assetReference);

    makeFolder(m_folder + u'/' + kAssets);
    const QString assetPath = resolvePath(assetReference);
    QString stored;
    if (QFileInfo::exists(assetPath)) {
        try {
            stored = sha256Hex(readWhole(assetPath));
        } catch (const FileSystemError &) {
            // Unreadable under our name: replaced below like a damaged file.
        }
    }
    if (stored != digest) {
        // Missing, or damaged (for example cut short by a crash of an older
        // version): put the right bytes under the name, then read them back.
        DurableWriter target(assetPath);
        target.write(bytes);
        target.commit();
        stored = sha256Hex(readWhole(assetPath));
    }
    if (stored != digest)
        throw StateError(QStringLiteral("Cover verification failed."));
    return assetReference;
}

void CoverAssetStore::discardNow(const QString &reference) const
{
    if (!isManagedReference(reference, kDrafts))
        throw FormatError(QStringLiteral("Only draft covers can be discarded."));
    const QString path = resolvePath(reference);
    const QFileInfo info(path);
    if (info.exists() || info.isSymLink()) {
        QFile file(path);
        if (!file.remove())
            fileFailure(QStringLiteral("Could not delete"), path, file.errorString());
    }
    leaseMap()[scopeKey()].remove(normalizedPath(path));
}

} // namespace veltrane
