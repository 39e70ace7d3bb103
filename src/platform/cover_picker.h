#pragma once

// The image picker of the add and edit form: a photo from the camera or one
// chosen from the user's pictures, limited in width before it is staged as a
// draft cover. The form reaches it through the registry, so tests hand in a
// fake and the application the desktop one.

#include "platform/file_chooser.h"
#include "platform/dialog_host.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroFwd>

#include <functional>
#include <memory>
#include <optional>

namespace veltrane {

enum class CoverPickSource { camera, gallery };

// A picked picture. `temporary` marks a file the picker made (a scaled
// copy), which the caller removes once it has staged it.
struct PickedCover {
    QString path;
    bool temporary = false;
};

class CoverPicker {
public:
    virtual ~CoverPicker();

    // Whether "Camera" can be offered at all.
    virtual bool hasCamera() const = 0;
    // Asks the user for a picture; none when they cancelled. A picture wider
    // than `maxWidth` comes back scaled to that width. `host` shows any
    // dialog the picker needs.
    virtual QCoro::Task<std::optional<PickedCover>> pick(CoverPickSource source, int maxWidth, DialogHost *host) = 0;
};

// The largest picture the width limit decodes (in Qt's allocation units,
// megabytes): a bigger one is staged as it is, and staging applies its own
// byte limit.
inline constexpr int kCoverDecodeLimitMb = 256;

// When the picture at `path` decodes and is wider than `maxWidth` once its
// orientation is applied, a copy scaled to that width (orientation baked
// in) written into `temporaryFolder`; otherwise none, and the picture is to
// be used as it is. Runs on a worker thread.
QCoro::Task<std::optional<QString>> limitCoverWidth(QString path, int maxWidth, QString temporaryFolder);

// The picker of this desktop: "Gallery" is the desktop's file chooser for
// JPEG, PNG, WebP and HEIC/HEIF pictures; "Camera" is offered only where Qt
// Multimedia sees a camera, and capturing is not available in this build.
class DesktopCoverPicker : public CoverPicker {
public:
    // `temporaryFolder` names where scaled copies go; default: the
    // platform's temporary directory. The desktop's chooser on the session
    // bus unless one is given.
    explicit DesktopCoverPicker(std::function<QString()> temporaryFolder = {},
                                std::shared_ptr<FileChooser> chooser = {});

    // "Images (*.jpg *.jpeg *.png *.webp *.heic *.heif)".
    static QStringList nameFilters();
    static FileChooserRequest galleryRequest();

    bool hasCamera() const override;
    QCoro::Task<std::optional<PickedCover>> pick(CoverPickSource source, int maxWidth, DialogHost *host) override;

private:
    std::function<QString()> m_temporaryFolder;
    std::shared_ptr<FileChooser> m_chooser;
};

} // namespace veltrane
