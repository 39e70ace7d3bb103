#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlregistration.h>

#include <vector>

namespace veltrane {

// Looks after the keyboard focus of one window, so that a keyboard user
// never loses it:
// - the focused control is brought into view in every scrolling ancestor
//   (Flickable, ScrollView, ListView) whenever the focus moves, so Tab never
//   lands below the fold;
// - when the focus drops to nothing (a page closed under it, a popup closed
//   or a picker returned, Qt handing it to the window's root or to a
//   dialog's own frame), it goes back where the next key press makes sense:
//   into the open popup, else to the control that last had it on the page
//   on show, else to the page's first field in sight, else its first control
//   in sight.
// The pages are the children of `pages` (the navigator's entries); the one
// visible is the page on show. Popups are found in the window's overlay.
class FocusKeeper : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QQuickWindow *window READ window WRITE setWindow NOTIFY windowChanged)
    Q_PROPERTY(QQuickItem *pages READ pages WRITE setPages NOTIFY pagesChanged)

public:
    explicit FocusKeeper(QObject *parent = nullptr);
    ~FocusKeeper() override;

    QQuickWindow *window() const { return m_window; }
    void setWindow(QQuickWindow *window);
    QQuickItem *pages() const { return m_pages; }
    void setPages(QQuickItem *pages);

    // Scrolls every scrolling ancestor of `item` so that it (with a small
    // margin for its focus ring) is in sight, innermost first.
    Q_INVOKABLE static void reveal(QQuickItem *item);

    // Closes the popup on top (a dialog, sheet or menu) as Escape does
    // there, asking first where the popup asks on Escape; false when none
    // is open.
    Q_INVOKABLE bool closePopup();

    // Whether the focus sits on nothing a key press could use.
    static bool isNothing(QQuickWindow *window, QQuickItem *item);

signals:
    void windowChanged();
    void pagesChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void focusChanged();
    void recover();
    bool idle(QQuickItem *item) const;
    bool popupInTransition() const;
    void awaitEnabled(QQuickItem *control, QQuickItem *placeholder);
    void returnToAwaited();
    QQuickItem *pageOnShow() const;
    // The popup on top that takes the keys; `opening`: also one still opening.
    QQuickItem *openPopupItem(bool opening = false) const;
    QQuickItem *rememberedFor(QQuickItem *page) const;

    QPointer<QQuickWindow> m_window;
    QPointer<QQuickItem> m_pages;
    // The control that last had the focus on each page.
    std::vector<std::pair<QPointer<QQuickItem>, QPointer<QQuickItem>>> m_remembered;
    // Whether the last input was a key: focus put back then shows its ring.
    bool m_keyboard = true;
    bool m_recoverQueued = false;
    QMetaObject::Connection m_focusConnection;
    QMetaObject::Connection m_frameConnection;
    QMetaObject::Connection m_enabledConnection;
    QPointer<QQuickItem> m_placeholder;
    QPointer<QQuickItem> m_awaited;
};

} // namespace veltrane
