// The main window for everyone: the names assistive technology reads out, the first window on a
// screen shown at a large scale, and the toolbar's images on a light and on a dark palette.
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QSizeGrip>
#include <QStatusBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QToolBar>
#include <QTreeView>
#include <cmath>
#include <functional>
#include <memory>

#include "app/accessible_names.h"
#include "app/dialogs.h"
#include "app/main_window.h"
#include "app/window_fit.h"
#include "browse/entry_list.h"
#include "browse/storage_tree.h"
#include "res/resources.h"
#include "tests/support/no_dialogs.h"

using viewertest::NoDialogs;

namespace {

// Calls `visit` for every interface below `iface` (itself included), as a screen reader walks
// the tree: through child(), so that what a parent leaves out is never reached.
void Walk(QAccessibleInterface* iface, const std::function<void(QAccessibleInterface*)>& visit, int depth = 0) {
    if (!iface || depth > 12) return;
    visit(iface);
    for (int i = 0; i < iface->childCount(); ++i) Walk(iface->child(i), visit, depth + 1);
}

QString Describe(QAccessibleInterface* iface) {
    const QObject* o = iface->object();
    return QStringLiteral("role %1, object %2 \"%3\"")
        .arg(int(iface->role()))
        .arg(o ? QString::fromLatin1(o->metaObject()->className()) : QStringLiteral("-"), o ? o->objectName() : QString());
}

QString NameOf(QObject* object) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(object);
    return iface ? iface->text(QAccessible::Name) : QStringLiteral("<no interface>");
}

// WCAG's relative luminance and contrast ratio.
double Luminance(QColor c) {
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double Contrast(QColor a, QColor b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The share of an image's drawn pixels that stand out from `background` by at least 3:1 (what
// WCAG asks of the parts of a control one must see), the image laid on the background as the
// toolbar paints it.
double ShareStandingOut(const QPixmap& image, QColor background) {
    QImage laid(image.size(), QImage::Format_ARGB32);
    laid.fill(background);
    {
        QPainter painter(&laid);
        QPixmap plain = image;
        plain.setDevicePixelRatio(1.0);
        painter.drawPixmap(0, 0, plain);
    }
    const QImage alpha = image.toImage().convertToFormat(QImage::Format_ARGB32);
    int drawn = 0, standing = 0;
    for (int y = 0; y < alpha.height(); ++y)
        for (int x = 0; x < alpha.width(); ++x) {
            if (qAlpha(alpha.pixel(x, y)) < 128) continue;
            ++drawn;
            if (Contrast(laid.pixelColor(x, y), background) >= 3.0) ++standing;
        }
    return drawn ? double(standing) / drawn : 0.0;
}

// A dark scheme as a desktop's settings give one (light text on a near-black window).
QPalette DarkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x22, 0x20, 0x20));
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Button, QColor(0x42, 0x42, 0x45));
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::Base, QColor(0x3d, 0x3d, 0x3d));
    p.setColor(QPalette::Text, Qt::white);
    return p;
}

}  // namespace

class AccessTest : public QObject {
    Q_OBJECT
private slots:
    void menuTextsAsReadOut_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("key");
        QTest::newRow("mnemonic and key") << "&Open...\tCtrl+O" << "Open..." << "Ctrl+O";
        QTest::newRow("mnemonic only") << "E&xit" << "Exit" << "";
        QTest::newRow("escaped ampersand") << "Save && &Quit\tCtrl+Q" << "Save & Quit" << "Ctrl+Q";
        QTest::newRow("ampersand last") << "Odd&" << "Odd" << "";
        QTest::newRow("plain") << "Details" << "Details" << "";
    }
    void menuTextsAsReadOut() {
        QFETCH(QString, text);
        QFETCH(QString, name);
        QFETCH(QString, key);
        QCOMPARE(accessible::MenuItemName(text), name);
        QCOMPARE(accessible::MenuItemKey(text), key);
    }

    void everyPartOfTheWindowHasAName() {
        NoDialogs dialogs;
        CMainWindow w(dialogs);
        QVERIFY(w.Create());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The ring around the pane with the keyboard is made on the first focus.
        w.Tree()->setFocus();
        QTRY_COMPARE(w.Splitter()->MarkedPane(), static_cast<QWidget*>(w.Tree()));

        const struct {
            QObject* object;
            QString name;
        } named[] = {
            {w.menuBar(), "Menu bar"},
            {w.ToolBar(), "Toolbar"},
            {w.statusBar(), "Status bar"},
            {w.statusBar()->findChild<QSizeGrip*>(), "Resize window"},
            {w.Splitter(), "Folders and entries"},
            {w.Splitter()->handle(1), "Resize panes"},
            {w.Tree(), "Folders"},
            {w.List(), "Entry list"},
            {w.List()->DetailsView(), "Entries"},
            {w.MenuAction(res::ID_FILE_OPEN), "Open..."},
            {w.MenuAction(res::ID_EDIT_COPY), "Copy"},
            {w.MenuAction(res::ID_APP_EXIT), "Exit"},
        };
        for (const auto& part : named) {
            QVERIFY2(part.object, qPrintable(part.name));
            QCOMPARE(NameOf(part.object), part.name);
        }
        // The tree's one column, read out although its header is hidden.
        QAccessibleInterface* tree = QAccessible::queryAccessibleInterface(w.Tree());
        QAccessibleTableInterface* table = tree->tableInterface();
        QVERIFY(table);
        QAccessibleInterface* header = table->cellAt(-1, 0) ? table->cellAt(-1, 0) : tree->child(0);
        QVERIFY(header);
        QCOMPARE(header->text(QAccessible::Name), QStringLiteral("Folders"));
        // The key a menu shows beside an item is the item's accelerator, not part of its name.
        QCOMPARE(QAccessible::queryAccessibleInterface(w.MenuAction(res::ID_FILE_OPEN))->text(QAccessible::Accelerator),
                 QStringLiteral("Ctrl+O"));

        // Everything a screen reader reaches from the window: named, separators apart, and no
        // name carrying a menu's tab.
        QStringList nameless, tabbed;
        Walk(QAccessible::queryAccessibleInterface(&w), [&](QAccessibleInterface* iface) {
            const QString name = iface->text(QAccessible::Name);
            if (name.contains(QLatin1Char('\t'))) tabbed << name;
            if (name.isEmpty() && iface->role() != QAccessible::Separator) nameless << Describe(iface);
        });
        QVERIFY2(nameless.isEmpty(), qPrintable(nameless.join(QStringLiteral("; "))));
        QVERIFY2(tabbed.isEmpty(), qPrintable(tabbed.join(QStringLiteral("; "))));
    }

    void onlyTheListViewThatShowsIsExposed() {
        NoDialogs dialogs;
        CMainWindow w(dialogs);
        QVERIFY(w.Create());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto exposedViews = [&] {
            QList<QObject*> views;
            Walk(QAccessible::queryAccessibleInterface(&w), [&](QAccessibleInterface* iface) {
                QObject* o = iface->object();
                if (o == w.List()->DetailsView() || o == w.List()->IconView()) views << o;
            });
            return views;
        };
        const struct {
            int command;
            QObject* shown;
        } views[] = {
            {res::ID_VIEW_DETAILS, w.List()->DetailsView()},
            {res::ID_VIEW_LIST, w.List()->IconView()},
            {res::ID_VIEW_LARGEICON, w.List()->IconView()},
            {res::ID_VIEW_DETAILS, w.List()->DetailsView()},
        };
        for (const auto& view : views) {
            // Chosen as a screen reader chooses: the View menu's item pressed through its
            // accessible action.
            QAccessibleInterface* item = QAccessible::queryAccessibleInterface(w.MenuAction(view.command));
            QVERIFY(item && item->actionInterface());
            QAccessibleInterface* menu = item->parent();
            QVERIFY(menu);
            QCOMPARE(menu->child(menu->indexOfChild(item)), item);
            item->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
            QCOMPARE(w.List()->ViewCommand(), view.command);
            QCOMPARE(exposedViews(), QList<QObject*>{view.shown});
            QAccessibleInterface* pane = QAccessible::queryAccessibleInterface(w.List());
            QCOMPARE(pane->indexOfChild(QAccessible::queryAccessibleInterface(view.shown)), 0);
        }
    }

    void firstWindowFitsTheAvailableScreen_data() {
        QTest::addColumn<QSize>("wanted");
        QTest::addColumn<QSize>("frame");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("room enough") << QSize(800, 560) << QSize(2, 30) << QRect(0, 0, 1600, 1000) << QSize(800, 560);
        // 1600x1000 shown at twice the scale: 800x500 for the window and its frame.
        QTest::newRow("scale 2") << QSize(800, 560) << QSize(2, 30) << QRect(0, 0, 800, 500) << QSize(798, 470);
        QTest::newRow("panel at the top") << QSize(800, 560) << QSize(0, 0) << QRect(0, 40, 1024, 560) << QSize(800, 560);
        QTest::newRow("narrow") << QSize(800, 560) << QSize(10, 10) << QRect(0, 0, 640, 480) << QSize(630, 470);
        QTest::newRow("smaller than the frame") << QSize(800, 560) << QSize(50, 50) << QRect(0, 0, 40, 40) << QSize(1, 1);
        QTest::newRow("no screen") << QSize(800, 560) << QSize(2, 30) << QRect() << QSize(800, 560);
    }
    void firstWindowFitsTheAvailableScreen() {
        QFETCH(QSize, wanted);
        QFETCH(QSize, frame);
        QFETCH(QRect, available);
        QFETCH(QSize, expected);
        QCOMPARE(FitWindowSize(wanted, frame, available), expected);
    }

    // Run also with QT_SCALE_FACTOR=2 (tests/app/CMakeLists.txt), where the offscreen screen
    // leaves far less than 800x560.
    void mainWindowOpensInsideItsScreen() {
        NoDialogs dialogs;
        CMainWindow w(dialogs);
        QVERIFY(w.Create());
        const QRect available = w.screen()->availableGeometry();
        const QSize frame(2 * w.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &w),
                          w.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &w) +
                              2 * w.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &w));
        const QString sizes = QStringLiteral("window %1x%2, screen %3x%4 at scale %5")
                                  .arg(w.width()).arg(w.height()).arg(available.width()).arg(available.height())
                                  .arg(w.devicePixelRatio());
        QVERIFY2(w.width() + frame.width() <= available.width() || w.width() == w.minimumWidth(), qPrintable(sizes));
        QVERIFY2(w.height() + frame.height() <= available.height() || w.height() == w.minimumHeight(), qPrintable(sizes));
        // It asks for no less than it needs: on a screen with room, the full 800x560.
        if (available.width() >= 800 + frame.width() && available.height() >= 560 + frame.height())
            QCOMPARE(w.size(), QSize(800, 560));
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY2(available.contains(w.geometry()) || w.size() == w.minimumSize(), qPrintable(sizes));
        // The status bar, the window's last row, is inside the window.
        QVERIFY(w.rect().contains(w.statusBar()->geometry()));
    }

    void toolbarImagesStandOutOnLightAndDarkPalettes() {
        std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
        QVERIFY(fusion);
        const QPalette before = QApplication::palette();
        NoDialogs dialogs;
        CMainWindow w(dialogs);
        QVERIFY(w.Create());
        const struct {
            const char* name;
            QPalette palette;
        } palettes[] = {
            {"light", fusion->standardPalette()},
            {"dark", DarkPalette()},
            {"light again", fusion->standardPalette()},
        };
        const int images[] = {res::ID_FILE_RESTORE, res::ID_VIEW_DETAILS, res::ID_VIEW_LIST, res::ID_VIEW_SMALLICON,
                              res::ID_VIEW_LARGEICON};
        // The same icons throughout: a palette changed while the window is open is followed.
        for (const auto& p : palettes) {
            QApplication::setPalette(p.palette);
            QCOMPARE(res::IsDarkPalette(QApplication::palette()), p.palette.color(QPalette::Window).lightness() < 128);
            for (const QColor background : {p.palette.color(QPalette::Window), p.palette.color(QPalette::Button)})
                for (int id : images)
                    for (const qreal scale : {1.0, 2.0}) {
                        const QIcon icon = w.ToolbarAction(id)->icon();
                        const QPixmap image = icon.pixmap(QSize(16, 15), scale);
                        QCOMPARE(image.size(), QSize(16, 15) * scale);
                        const double share = ShareStandingOut(image, background);
                        // Most of what is drawn (lines, names, frames) must be seen.
                        QVERIFY2(share >= 0.6, qPrintable(QStringLiteral("%1 palette, %2 on %3 at %4x: %5 of the drawn pixels stand out")
                                                              .arg(p.name, res::Tooltip(id), background.name())
                                                              .arg(scale).arg(share, 0, 'f', 2)));
                        // The menu shows the same image.
                        if (QAction* item = w.MenuAction(id))
                            QCOMPARE(item->icon().pixmap(QSize(16, 15), scale).toImage(), image.toImage());
                    }
        }
        QApplication::setPalette(before);
    }
};

QTEST_MAIN(AccessTest)
#include "access_test.moc"
