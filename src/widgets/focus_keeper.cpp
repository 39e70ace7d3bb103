#include "widgets/focus_keeper.h"

#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QTimer>

namespace veltrane {

namespace {

// Room kept round a control brought into view: its focus ring lies outside it.
constexpr qreal kRevealMargin = 12;

// Scrolls one axis of a Flickable so that [start, end] (content
// coordinates) is in sight, as far as the content reaches.
void scrollAxis(QQuickItem *flickable, qreal start, qreal end, qreal viewport, const char *position,
                const char *origin, const char *extent, const char *before, const char *after)
{
    const qreal now = flickable->property(position).toReal();
    const qreal least = flickable->property(origin).toReal() - flickable->property(before).toReal();
    const qreal most = flickable->property(origin).toReal() + flickable->property(extent).toReal() +
                       flickable->property(after).toReal() - viewport;
    if (viewport <= 0 || most <= least + 0.5)
        return;
    const qreal low = start - kRevealMargin;
    const qreal high = end + kRevealMargin;
    qreal wanted = now;
    if (high - low > viewport) {
        // Taller than the view: left alone while any of it shows.
        if (end < now)
            wanted = high - viewport;
        else if (start > now + viewport)
            wanted = low;
    } else if (low < now) {
        wanted = low;
    } else if (high > now + viewport) {
        wanted = high - viewport;
    }
    wanted = qBound(least, wanted, most);
    if (qAbs(wanted - now) < 0.5)
        return;
    QMetaObject::invokeMethod(flickable, "cancelFlick");
    flickable->setProperty(position, wanted);
}

bool isField(QQuickItem *item)
{
    return (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")) &&
           !item->property("readOnly").toBool();
}

bool usable(QQuickItem *item)
{
    return item && item->isVisible() && item->isEnabled() && item->window();
}

// Whether the middle of `item` shows: inside the window and inside every
// clipping ancestor (a scrolled-away control is not in sight).
bool inSight(QQuickItem *item)
{
    const QPointF middle = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    const QQuickWindow *window = item->window();
    if (!window || !QRectF(0, 0, window->width(), window->height()).contains(middle))
        return false;
    for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
        if (p->clip() && !p->mapRectToScene(QRectF(0, 0, p->width(), p->height())).contains(middle))
            return false;
    }
    return true;
}

// The first field in sight among the tab stops inside `root`, else (or
// without `fields`) the first control in sight there; first as a reader
// sees them: the topmost, then the leftmost (the tab order may put a page's
// header after its content).
QQuickItem *firstInSight(QQuickItem *root, bool fields = true)
{
    QQuickItem *field = nullptr;
    QQuickItem *control = nullptr;
    auto before = [](QQuickItem *a, QQuickItem *b) {
        if (!b)
            return true;
        const QPointF pa = a->mapToScene(QPointF(0, 0));
        const QPointF pb = b->mapToScene(QPointF(0, 0));
        return pa.y() < pb.y() - 0.5 || (qAbs(pa.y() - pb.y()) <= 0.5 && pa.x() < pb.x());
    };
    QQuickItem *first = nullptr;
    QQuickItem *item = root;
    for (int step = 0; step < 2000; ++step) {
        item = item->nextItemInFocusChain(true);
        if (!item || item == first)
            break;
        if (!first)
            first = item;
        if (!root->isAncestorOf(item) || !usable(item) || !inSight(item))
            continue;
        if (fields && isField(item) && before(item, field))
            field = item;
        if (before(item, control))
            control = item;
    }
    return field ? field : control;
}

} // namespace

FocusKeeper::FocusKeeper(QObject *parent) : QObject(parent) {}

FocusKeeper::~FocusKeeper()
{
    if (m_window)
        m_window->removeEventFilter(this);
}

void FocusKeeper::setWindow(QQuickWindow *window)
{
    if (window == m_window)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    disconnect(m_focusConnection);
    disconnect(m_frameConnection);
    m_window = window;
    if (window) {
        window->installEventFilter(this);
        m_focusConnection = connect(window, &QQuickWindow::activeFocusItemChanged, this, &FocusKeeper::focusChanged);
        focusChanged();
    }
    emit windowChanged();
}

void FocusKeeper::setPages(QQuickItem *pages)
{
    if (pages == m_pages)
        return;
    m_pages = pages;
    emit pagesChanged();
}

bool FocusKeeper::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        m_keyboard = true;
        break;
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
        m_keyboard = false;
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

bool FocusKeeper::isNothing(QQuickWindow *window, QQuickItem *item)
{
    if (!item || !window || !item->isVisible())
        return true;
    if (item == window->contentItem() || item == window->property("contentItem").value<QQuickItem *>())
        return true;
    // The overlay, a popup's own frame (an unnamed dialog), a loader.
    return item->inherits("QQuickOverlay") || item->inherits("QQuickPopupItem") || item->inherits("QQuickLoader");
}

void FocusKeeper::reveal(QQuickItem *item)
{
    if (!item)
        return;
    for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable"))
            continue;
        auto *content = p->property("contentItem").value<QQuickItem *>();
        if (!content || !content->isAncestorOf(item))
            continue;
        const QRectF r = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
        scrollAxis(p, r.top(), r.bottom(), p->height(), "contentY", "originY", "contentHeight", "topMargin",
                   "bottomMargin");
        scrollAxis(p, r.left(), r.right(), p->width(), "contentX", "originX", "contentWidth", "leftMargin",
                   "rightMargin");
    }
}

void FocusKeeper::focusChanged()
{
    if (!m_window)
        return;
    QQuickItem *item = m_window->activeFocusItem();
    if (idle(item)) {
        // Later, once the page or popup that takes it had its turn.
        if (!m_recoverQueued) {
            m_recoverQueued = true;
            QTimer::singleShot(0, this, &FocusKeeper::recover);
        }
        return;
    }
    QQuickItem *page = pageOnShow();
    if (item == m_placeholder && m_awaited) {
        // After the popup that handed it back here has finished closing.
        QTimer::singleShot(0, this, &FocusKeeper::returnToAwaited);
    } else if (page && page->isAncestorOf(item)) {
        // The keys went elsewhere on the page: no control is awaited.
        disconnect(m_enabledConnection);
        m_awaited = nullptr;
    }
    if (page && page->isAncestorOf(item)) {
        auto it = std::find_if(m_remembered.begin(), m_remembered.end(),
                               [&](const auto &entry) { return entry.first == page; });
        if (it != m_remembered.end())
            it->second = item;
        else
            m_remembered.emplace_back(page, item);
        std::erase_if(m_remembered, [](const auto &entry) { return entry.first.isNull(); });
    }
    reveal(item);
    // Once more after the next layout: a control that the same key press
    // showed (an expanded group) may not have its place yet.
    disconnect(m_frameConnection);
    m_frameConnection = connect(m_window, &QQuickWindow::afterAnimating, this, [this, shown = QPointer(item)] {
        disconnect(m_frameConnection);
        if (shown && m_window && m_window->activeFocusItem() == shown)
            reveal(shown);
    });
    m_window->update();
}

bool FocusKeeper::idle(QQuickItem *item) const
{
    // A page itself takes no keys either.
    return isNothing(m_window, item) || (m_pages && item->parentItem() && item->parentItem()->parentItem() == m_pages);
}

QQuickItem *FocusKeeper::pageOnShow() const
{
    if (!m_pages)
        return m_window ? m_window->contentItem() : nullptr;
    const QList<QQuickItem *> children = m_pages->childItems();
    for (auto it = children.crbegin(); it != children.crend(); ++it)
        if ((*it)->isVisible() && (*it)->inherits("QQuickLoader"))
            return *it;
    return nullptr;
}

QQuickItem *FocusKeeper::openPopupItem(bool opening) const
{
    if (!m_window)
        return nullptr;
    QQuickItem *overlay = nullptr;
    for (QQuickItem *child : m_window->contentItem()->childItems())
        if (child->inherits("QQuickOverlay"))
            overlay = child;
    if (!overlay)
        return nullptr;
    QQuickItem *top = nullptr;
    for (QQuickItem *child : overlay->childItems()) {
        QObject *popup = child->parent();
        if (!child->inherits("QQuickPopupItem") || !child->isVisible() || !popup || !popup->inherits("QQuickPopup"))
            continue;
        // A tooltip never takes the keys; a popup still closing is left.
        if ((!opening && !popup->property("opened").toBool()) ||
            !(popup->property("focus").toBool() || popup->property("modal").toBool()))
            continue;
        if (!top || child->z() >= top->z())
            top = child;
    }
    return top;
}

bool FocusKeeper::popupInTransition() const
{
    if (!m_window)
        return false;
    for (QQuickItem *child : m_window->contentItem()->childItems()) {
        if (!child->inherits("QQuickOverlay"))
            continue;
        for (QQuickItem *item : child->childItems()) {
            QObject *popup = item->parent();
            if (item->inherits("QQuickPopupItem") && item->isVisible() && popup && popup->inherits("QQuickPopup") &&
                !popup->property("opened").toBool())
                return true;
        }
    }
    return false;
}

void FocusKeeper::awaitEnabled(QQuickItem *control, QQuickItem *placeholder)
{
    disconnect(m_enabledConnection);
    m_placeholder = placeholder;
    m_awaited = control;
    m_enabledConnection = connect(control, &QQuickItem::enabledChanged, this, &FocusKeeper::returnToAwaited);
}

void FocusKeeper::returnToAwaited()
{
    // Only from where the keeper put the focus: a popup opened meanwhile
    // hands it back there first.
    if (!m_awaited || !usable(m_awaited) || !m_window || m_window->activeFocusItem() != m_placeholder)
        return;
    disconnect(m_enabledConnection);
    QQuickItem *wanted = m_awaited;
    m_awaited = nullptr;
    wanted->forceActiveFocus(m_keyboard ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

QQuickItem *FocusKeeper::rememberedFor(QQuickItem *page) const
{
    for (const auto &[owner, item] : m_remembered)
        if (owner == page)
            return item;
    return nullptr;
}

bool FocusKeeper::closePopup()
{
    QQuickItem *item = openPopupItem(true);
    QObject *popup = item ? item->parent() : nullptr;
    if (!m_window || !popup)
        return false;
    // What Escape does there: a popup that closes on Escape closes (a dialog
    // is rejected); one that handles Escape itself (and may ask first) gets
    // the key.
    constexpr int closeOnEscape = 0x20; // Popup.CloseOnEscape
    if (popup->property("closePolicy").toInt() & closeOnEscape) {
        QMetaObject::invokeMethod(popup, popup->inherits("QQuickDialog") ? "reject" : "close");
    } else {
        QCoreApplication::postEvent(m_window, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
        QCoreApplication::postEvent(m_window, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Escape, Qt::NoModifier));
    }
    return true;
}

void FocusKeeper::recover()
{
    m_recoverQueued = false;
    if (!m_window)
        return;
    QQuickItem *now = m_window->activeFocusItem();
    if (!idle(now))
        return;
    // A menu takes the arrow keys on its own frame.
    if (now && now->inherits("QQuickPopupItem") && now->parent() && now->parent()->inherits("QQuickMenu"))
        return;
    QQuickItem *target = nullptr;
    if (!(now && now->inherits("QQuickPopupItem")) && popupInTransition()) {
        // A popup still closing hands the focus back itself when it has
        // closed (or the next round here does).
        m_recoverQueued = true;
        QTimer::singleShot(50, this, &FocusKeeper::recover);
        return;
    }
    if (now && now->inherits("QQuickPopupItem") && now->isVisible()) {
        // A popup opening gives its frame the focus: on to its first control.
        target = firstInSight(now);
    } else if (QQuickItem *popup = openPopupItem()) {
        target = firstInSight(popup);
    } else if (QQuickItem *page = pageOnShow()) {
        QQuickItem *remembered = rememberedFor(page);
        target = remembered;
        if (!usable(target) || !page->isAncestorOf(target)) {
            // A page whose fields are not where its keys start (a book's
            // page) says so.
            QQuickItem *shown = page->childItems().isEmpty() ? nullptr : page->childItems().constFirst();
            const QVariant startOnField = shown ? shown->property("keysStartOnField") : QVariant();
            target = firstInSight(page, !startOnField.isValid() || startOnField.toBool());
            // A control disabled while its action runs (a backup being made)
            // gets the focus back once it is enabled again, unless the keys
            // went elsewhere meanwhile.
            if (remembered && remembered->isVisible() && page->isAncestorOf(remembered))
                awaitEnabled(remembered, target);
        }
    }
    if (target)
        target->forceActiveFocus(m_keyboard ? Qt::TabFocusReason : Qt::OtherFocusReason);
}

} // namespace veltrane
