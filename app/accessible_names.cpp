#include "app/accessible_names.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QSizeGrip>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>

namespace accessible {
namespace {

// Set on a stacked widget whose hidden pages are to stay out of the accessible tree.
constexpr char kCurrentPageOnly[] = "varnexCurrentPageOnly";

// A stacked widget that shows one page: the others are not there for the user, so they are not
// there for a screen reader either (two lists named alike, one of them never shown, would be).
class CCurrentPageAccessible final : public QAccessibleWidget {
public:
    explicit CCurrentPageAccessible(QStackedWidget* pages) : QAccessibleWidget(pages, QAccessible::Pane) {}

    int childCount() const override { return Page() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 && Page() ? QAccessible::queryAccessibleInterface(Page()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && Page() && child->object() == Page() ? 0 : -1;
    }

private:
    QWidget* Page() const { return static_cast<QStackedWidget*>(widget())->currentWidget(); }
};

// A command in one of the window's menus. The toolkit's own item would be named by the whole
// text, tab and key included ("Open...\tCtrl+O"); here the key is the item's accelerator.
class CMenuItemAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    CMenuItemAccessible(QMenu* menu, QAction* action) : m_menu(menu), m_action(action) {}

    bool isValid() const override { return m_menu && m_action; }
    QObject* object() const override { return m_action; }
    QWindow* window() const override { return m_menu ? m_menu->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_menu); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        switch (t) {
        case QAccessible::Name: return MenuItemName(m_action->text());
        case QAccessible::Accelerator: return MenuItemKey(m_action->text());
        case QAccessible::Description: return m_action->statusTip();
        default: return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        const QRect r = m_menu->actionGeometry(m_action);
        return QRect(m_menu->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::MenuItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.invisible = !m_action->isVisible() || !m_menu->isVisible();
        s.disabled = !m_action->isEnabled();
        s.focusable = true;
        s.focused = m_menu->activeAction() == m_action;
        s.checkable = m_action->isCheckable();
        s.checked = m_action->isChecked();
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (!isValid() || name != pressAction() || !m_action->isEnabled()) return;
        // As a click on the item: the menu goes, then the command runs.
        m_menu->hide();
        m_action->trigger();
    }
    QStringList keyBindingsForAction(const QString& name) const override {
        const QString key = name == pressAction() && isValid() ? MenuItemKey(m_action->text()) : QString();
        return key.isEmpty() ? QStringList() : QStringList{key};
    }

private:
    QPointer<QMenu> m_menu;
    QPointer<QAction> m_action;
};

QMenu* MenuOf(QAction* action) {
    for (QObject* owner : action->associatedObjects())
        if (auto* menu = qobject_cast<QMenu*>(owner)) return menu;
    return nullptr;
}

QAccessibleInterface* Factory(const QString& className, QObject* object) {
    if (!object) return nullptr;
    if (className == QLatin1String("QAction")) {
        auto* action = static_cast<QAction*>(object);
        // Commands only: the toolkit names a popup's title as we would, and a separator has none.
        if (action->menu() || action->isSeparator()) return nullptr;
        QMenu* menu = MenuOf(action);
        return menu ? new CMenuItemAccessible(menu, action) : nullptr;
    }
    // The toolbar's separators are shown as separators, not as unnamed panes.
    if (className == QLatin1String("QToolBarSeparator") && object->isWidgetType())
        return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Separator);
    // Asked first by the most derived class's name, before the toolkit's own stacked widget.
    if (className == QLatin1String(object->metaObject()->className()) && object->property(kCurrentPageOnly).toBool())
        if (auto* pages = qobject_cast<QStackedWidget*>(object)) return new CCurrentPageAccessible(pages);
    return nullptr;
}

}  // namespace

QString MenuItemName(const QString& text) {
    const QString shown = text.section(QLatin1Char('\t'), 0, 0);
    QString name;
    name.reserve(shown.size());
    for (qsizetype i = 0; i < shown.size(); ++i) {
        if (shown[i] == QLatin1Char('&')) {
            // "&&" stands for one "&"; a single one marks the next letter as the item's key.
            if (i + 1 < shown.size() && shown[i + 1] == QLatin1Char('&')) name += shown[++i];
            continue;
        }
        name += shown[i];
    }
    return name;
}

QString MenuItemKey(const QString& text) {
    const qsizetype tab = text.indexOf(QLatin1Char('\t'));
    return tab < 0 ? QString() : text.mid(tab + 1);
}

void NameWindowParts(QMainWindow* window, QStackedWidget* pages) {
    static const bool installed = [] {
        QAccessible::installFactory(Factory);
        return true;
    }();
    (void)installed;

    QMenuBar* bar = window->menuBar();
    bar->setAccessibleName(QStringLiteral("Menu bar"));
    for (QAction* title : bar->actions())
        if (QMenu* popup = title->menu()) popup->setAccessibleName(MenuItemName(popup->title()));

    for (QToolBar* toolBar : window->findChildren<QToolBar*>(Qt::FindDirectChildrenOnly)) {
        toolBar->setAccessibleName(QStringLiteral("Toolbar"));
        // The button that offers the buttons a narrow window has no room for.
        for (QToolButton* more : toolBar->findChildren<QToolButton*>(QStringLiteral("qt_toolbar_ext_button")))
            more->setAccessibleName(QStringLiteral("More toolbar buttons"));
    }

    QStatusBar* status = window->statusBar();
    status->setAccessibleName(QStringLiteral("Status bar"));
    for (QSizeGrip* grip : status->findChildren<QSizeGrip*>()) grip->setAccessibleName(QStringLiteral("Resize window"));

    if (auto* splitter = qobject_cast<QSplitter*>(window->centralWidget()))
        splitter->setAccessibleName(QStringLiteral("Folders and entries"));

    if (pages) {
        pages->setProperty(kCurrentPageOnly, true);
        pages->setAccessibleName(QStringLiteral("Entry list"));
        // A page change is a change of the pane's one child.
        QObject::connect(pages, &QStackedWidget::currentChanged, pages, [pages](int) {
            QAccessibleEvent event(pages, QAccessible::ObjectReorder);
            QAccessible::updateAccessibility(&event);
        });
    }
}

}  // namespace accessible
