/*
 * Turns a cover reference, a cover address and a width into one picture source and a decode width.
 * Setters, refresh() and a change of the watched cover store all end in update(), which chooses
 * afresh and signals only when a result differs. While QML is still building the object, update()
 * returns at once, so the initial property writes do not each test the disk.
 */
#include "features/common/book_cover_model.h"

#include "data/models/book_info.h"
#include "data/covers/cover_asset_store.h"
#include "data/graph/provider_entries.h"
#include "providers/books_facet.h"
#include "providers/provider_registry.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <exception>

namespace veltrane {

namespace {

std::optional<QString> nonEmpty(const QString &text)
{
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace

BookCoverModel::BookCoverModel(QObject *parent) : ScreenModel(parent) {}

BookCoverModel::~BookCoverModel() = default;

void BookCoverModel::classBegin()
{
    ScreenModel::classBegin();
    // Set only on the QML path; an object made directly in C++ gets no classBegin() and so chooses
    // on its first input.
    m_deferred = true;
}

void BookCoverModel::componentComplete()
{
    // Must be cleared before the base call, or the update() reached through onContext() would
    // return early.
    m_deferred = false;
    // Chooses through onContext.
    ScreenModel::componentComplete();
}

void BookCoverModel::onContext(ProviderRegistry *registry)
{
    m_registry = registry;
    // A library switch brings a new store: its folder resolves the references.
    if (registry)
        follow(registry->facet<BooksFacet>().coverAssetStoreProvider(), [this] { update(); });
    // Runs with a null registry too: the choice then falls back to the address or the placeholder.
    update();
}

void BookCoverModel::setLocalCoverPath(const QString &path)
{
    if (m_localCoverPath == path)
        return;
    m_localCoverPath = path;
    emit inputsChanged();
    update();
}

void BookCoverModel::setCoverUrl(const QString &url)
{
    if (m_coverUrl == url)
        return;
    m_coverUrl = url;
    emit inputsChanged();
    update();
}

void BookCoverModel::setAvailableWidth(double width)
{
    if (m_availableWidth == width)
        return;
    m_availableWidth = width;
    emit inputsChanged();
    update();
}

void BookCoverModel::setDevicePixelRatio(double ratio)
{
    if (m_devicePixelRatio == ratio)
        return;
    m_devicePixelRatio = ratio;
    emit inputsChanged();
    update();
}

void BookCoverModel::refresh()
{
    update();
}

void BookCoverModel::update()
{
    if (m_deferred)
        return;
    // Shared ownership keeps the store alive while choose() works on the raw pointer.
    std::shared_ptr<CoverAssetStore> store;
    if (m_registry) {
        try {
            store = m_registry->facet<BooksFacet>().coverAssetStore();
        } catch (const std::exception &) {
            // No library open (or it failed to open): no cover files to show.
        }
    }
    const Choice choice = choose(store.get(), nonEmpty(m_localCoverPath), nonEmpty(m_coverUrl));
    const QUrl fileUrl = choice.source == File ? QUrl::fromLocalFile(choice.filePath) : QUrl();
    const QUrl networkUrl = choice.source == Network ? QUrl(choice.url) : QUrl();
    const int width = decodeWidthFor(m_availableWidth, m_devicePixelRatio);
    // With no inputs set, the result is Placeholder and 240 × 1 raised to 400, equal to the
    // initial members, so nothing is emitted.
    if (choice.source == m_source && fileUrl == m_fileUrl && networkUrl == m_networkUrl && width == m_decodeWidth)
        return;
    m_source = choice.source;
    m_fileUrl = fileUrl;
    m_networkUrl = networkUrl;
    m_decodeWidth = width;
    emit choiceChanged();
}

BookCoverModel::Choice BookCoverModel::choose(const CoverAssetStore *store,
                                              const std::optional<QString> &localCoverPath,
                                              const std::optional<QString> &coverUrl)
{
    if (store && localCoverPath && !localCoverPath->isEmpty()) {
        QString path;
        try {
            path = store->resolvePath(*localCoverPath);
        } catch (const std::exception &) {
            // A reference that leaves the cover folders is never shown.
        }
        if (!path.isEmpty()) {
            // A missing file or a directory falls through to the address.
            const QFileInfo info(path);
            if (info.exists() && info.isFile())
                return {File, path, {}};
        }
    }
    if (const std::optional<QString> url = coverImageUrl(coverUrl))
        return {Network, {}, *url};
    return {};
}

int BookCoverModel::decodeWidthFor(double availableWidth, double devicePixelRatio)
{
    const double width = std::isfinite(availableWidth) && availableWidth > 0 ? availableWidth : kUnboundedWidth;
    const double ratio = std::isfinite(devicePixelRatio) && devicePixelRatio > 0 ? devicePixelRatio : 1;
    // 300 × 2 gives 600, 100 × 1 is raised to 400 and 800 × 2 is cut to 1200. Clamping before
    // rounding keeps even a huge product within int.
    return int(std::lround(std::clamp(width * ratio, double(kMinDecodeWidth), double(kMaxDecodeWidth))));
}

} // namespace veltrane
