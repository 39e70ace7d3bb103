#pragma once

// Which picture a book's cover shows: the library's cover file, else the
// sharp form of the cover address, else the drawn placeholder. The choice is
// made anew on every input change and on refresh() (each build of the cover:
// the file may have gone meanwhile), and follows a library switch through
// the cover store entry of the context's registry.

#include "screen/screen_model.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace veltrane {

class CoverAssetStore;
class ProviderRegistry;

// Its context's registry's cover store resolves the cover file; no files
// without one.
class BookCoverModel : public ScreenModel {
    Q_OBJECT
    QML_ELEMENT
    // The book's cover reference (books.local_cover_path) and cover address.
    Q_PROPERTY(QString localCoverPath READ localCoverPath WRITE setLocalCoverPath NOTIFY inputsChanged)
    Q_PROPERTY(QString coverUrl READ coverUrl WRITE setCoverUrl NOTIFY inputsChanged)
    // The width the cover may take; 0, negative or infinite: unbounded.
    Q_PROPERTY(double availableWidth READ availableWidth WRITE setAvailableWidth NOTIFY inputsChanged)
    Q_PROPERTY(double devicePixelRatio READ devicePixelRatio WRITE setDevicePixelRatio NOTIFY inputsChanged)
    Q_PROPERTY(Source source READ source NOTIFY choiceChanged)
    Q_PROPERTY(QUrl fileUrl READ fileUrl NOTIFY choiceChanged)
    Q_PROPERTY(QUrl networkUrl READ networkUrl NOTIFY choiceChanged)
    Q_PROPERTY(int decodeWidth READ decodeWidth NOTIFY choiceChanged)

public:
    enum Source { File, Network, Placeholder };
    Q_ENUM(Source)

    static constexpr double kUnboundedWidth = 240;
    static constexpr int kMinDecodeWidth = 400;
    static constexpr int kMaxDecodeWidth = 1200;

    explicit BookCoverModel(QObject *parent = nullptr);
    ~BookCoverModel() override;

    void classBegin() override;
    void componentComplete() override;

    const QString &localCoverPath() const { return m_localCoverPath; }
    void setLocalCoverPath(const QString &path);
    const QString &coverUrl() const { return m_coverUrl; }
    void setCoverUrl(const QString &url);
    double availableWidth() const { return m_availableWidth; }
    void setAvailableWidth(double width);
    double devicePixelRatio() const { return m_devicePixelRatio; }
    void setDevicePixelRatio(double ratio);

    Source source() const { return m_source; }
    QUrl fileUrl() const { return m_fileUrl; }
    QUrl networkUrl() const { return m_networkUrl; }
    int decodeWidth() const { return m_decodeWidth; }

    // Chooses again (the cover file may have come or gone).
    Q_INVOKABLE void refresh();

    struct Choice {
        Source source = Placeholder;
        QString filePath;  // for File
        QString url;       // for Network
        bool operator==(const Choice &) const = default;
    };
    // The choice for a book's cover fields with this cover store (which may
    // be null); tests the file's existence now.
    static Choice choose(const CoverAssetStore *store, const std::optional<QString> &localCoverPath,
                         const std::optional<QString> &coverUrl);
    // The available width (kUnboundedWidth when unbounded) times the pixel
    // ratio, limited to 400..1200 and rounded.
    static int decodeWidthFor(double availableWidth, double devicePixelRatio);

signals:
    void inputsChanged();
    void choiceChanged();

protected:
    void onContext(ProviderRegistry *registry) override;

private:
    void update();

    // The registry whose store is watched.
    QPointer<ProviderRegistry> m_registry;
    // Made by QML and not complete yet: the choice waits for completion.
    bool m_deferred = false;
    QString m_localCoverPath;
    QString m_coverUrl;
    double m_availableWidth = 0;
    double m_devicePixelRatio = 1;
    Source m_source = Placeholder;
    QUrl m_fileUrl;
    QUrl m_networkUrl;
    int m_decodeWidth = kMinDecodeWidth;
};

} // namespace veltrane
