/*
 * Answers requests for strings, menus, key bindings, toolbar commands and icons from tables built
 * into the code and from images in the Qt resource file. The numbers are shared: a command's id
 * finds its text in the string table and names it in the menu, key and toolbar lists, so these
 * have to be changed together. Image requests go through CutStrip or Sizes, which register the
 * resource file before they open a path in it, so callers need no setup call. Toolbar icons go one
 * step further and are wrapped in an icon engine holding a light and a dark version. A number that
 * a lookup does not know gives an empty result, not an error.
 */
#include "res/resources.h"

#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

// Stays outside namespace res because Q_INIT_RESOURCE declares the initialiser as an outside
// function; inside a namespace the declaration would name a different function and fail to link.
static void InitResourceFile() {
    // The resource file lives in a static library; its initialiser is only linked in when called.
    Q_INIT_RESOURCE(varnex);
}

namespace res {
namespace {

const QHash<int, QString>& StringTable() {
    // Built on the first call and kept until the program ends, so no other static object has to be
    // set up before it.
    static const QHash<int, QString> table = {
        {IDR_MAINFRAME, QStringLiteral("Varnex")},
        {IDS_ENTRY_FORMAT, QStringLiteral("IDF_Wince30")},
        {1000, QStringLiteral("Name|0|120")},
        {1001, QStringLiteral("Size(Byte)|1|100")},
        {1002, QStringLiteral("Type|0|100")},
        {1003, QStringLiteral("Modify|0|100")},
        {1004, QStringLiteral("Name|0|100")},
        {IDS_READY, QStringLiteral("Ready")},
        {ID_FILE_OPEN, QStringLiteral("Open an existing document\nOpen")},
        {ID_FILE_CLOSE, QStringLiteral("Close the active document")},
        {ID_FILE_RESTORE, QStringLiteral("Restore selected files\nRestore files")},
        {ID_FILE_RESTORE_FOLDER, QStringLiteral("Restore selected folder\nRestore folder")},
        {ID_FILE_SAVE, QStringLiteral("Restore selected files\nRestore files")},
        {ID_APP_EXIT, QStringLiteral("Quit the application; prompts to save documents")},
        {ID_EDIT_COPY, QStringLiteral("Copy the selection and put it on the Clipboard\nCopy")},
        {ID_VIEW_TOOLBAR, QStringLiteral("Show or hide the toolbar")},
        {ID_VIEW_STATUS_BAR, QStringLiteral("Show or hide the status bar")},
        {ID_VIEW_LARGEICON, QStringLiteral("Large Icon List\nLarge Icon")},
        {ID_VIEW_SMALLICON, QStringLiteral("Small Icon List\nSmall Icon")},
        {ID_VIEW_LIST, QStringLiteral("Simple List\nSimple List")},
        {ID_VIEW_DETAILS, QStringLiteral("Detailed Report List\nDetails")},
        {ID_APP_ABOUT, QStringLiteral("Display program information, version number and copyright\nAbout")},
        {ID_PARENT_LEVEL, QStringLiteral("\nTo Parent Level")},
        {ID_EDIT_FIND_IN_BACKUP, QStringLiteral("Find entries in every folder of the selected backup\nFind in Backup")},
        {ID_FILE_OPEN_ENTRY, QStringLiteral("Open the selected entry in its program\nOpen Entry")},
        {ID_VIEW_REFRESH, QStringLiteral("Read the selected folder again\nRefresh")},
        {61184, QStringLiteral("Change the window size")},
        {61185, QStringLiteral("Change the window position")},
        {61186, QStringLiteral("Reduce the window to an icon")},
        {61187, QStringLiteral("Enlarge the window to full size")},
        {61190, QStringLiteral("Close the active window and prompts to save the documents")},
        {61202, QStringLiteral("Restore the window to normal size")},
    };
    return table;
}

// Nothing here binds the key named after a tab in the text: Accelerators holds the bindings in a
// table of its own, so a changed key has to be changed in both.
MenuItem Cmd(int id, const char* text) { return MenuItem{id, QString::fromUtf8(text), {}}; }
MenuItem Sep() { return MenuItem{}; }
// The text must not be empty, even where nobody is meant to read it: with id 0 and no text the
// item would count as a separator and its items would be overlooked.
MenuItem Popup(const char* text, QList<MenuItem> items) { return MenuItem{0, QString::fromUtf8(text), std::move(items)}; }

// Cuts a strip of equal cells into icons, each with its cell of the double-size strip as well
// (name@2x.png) for high-density screens. The strips carry their own transparency.
QList<QIcon> CutStrip(const QString& path, int cellWidth) {
    InitResourceFile();
    const QPixmap strip(path);
    QPixmap twice(QString(path).replace(QStringLiteral(".png"), QStringLiteral("@2x.png")));
    QList<QIcon> icons;
    if (strip.isNull()) return icons;
    // The larger strip counts only at exactly twice the width and height, since its cells are
    // found by doubling x. A 144x15 strip needs one of 288x30; any other size, a null pixmap's 0x0
    // included, is dropped.
    if (twice.size() != strip.size() * 2) twice = QPixmap();
    twice.setDevicePixelRatio(2.0);
    // A remainder narrower than a cell is left out: with 16-pixel cells a width of 150 gives nine
    // icons, as x = 144 would need 160. The cell width must be above 0 or x would never advance.
    for (int x = 0; x + cellWidth <= strip.width(); x += cellWidth) {
        QIcon icon(strip.copy(x, 0, cellWidth, strip.height()));
        if (!twice.isNull()) {
            QPixmap cell = twice.copy(2 * x, 0, 2 * cellWidth, twice.height());
            // Marks the cell as double density, so that 32 pixels across stand for the same 16
            // units as the plain cell and not for a larger icon.
            cell.setDevicePixelRatio(2.0);
            icon.addPixmap(cell);
        }
        icons.append(icon);
    }
    return icons;
}

// Each size has a file of its own, named by stem and size: "file" with 16 reads
// ":/res/images/file16.png".
QIcon Sizes(const char* stem, std::initializer_list<int> sizes) {
    InitResourceFile();
    QIcon icon;
    for (int size : sizes)
        icon.addFile(QStringLiteral(":/res/images/%1%2.png").arg(QLatin1String(stem)).arg(size), QSize(size, size));
    return icon;
}

}  // namespace

QString String(int id) { return StringTable().value(id); }

// Text without a newline comes back whole. ID_PARENT_LEVEL's starts with the newline, so it has a
// tooltip but an empty prompt.
QString Prompt(int id) { return String(id).section(QLatin1Char('\n'), 0, 0); }

// Without a newline there is no tooltip, and the prompt is not used in its place.
QString Tooltip(int id) {
    const QString s = String(id);
    const qsizetype nl = s.indexOf(QLatin1Char('\n'));
    return nl < 0 ? QString() : s.mid(nl + 1);
}

QString SystemCommandPrompt(int command) {
    // Only the system menu's own range; anything else would read unrelated strings.
    if (command < 0xF000 || command > 0xF1EF) return QString();
    // SC_CLOSE, 0xF060, is 96 past the start, and 96 / 16 = 6 gives string 61190. The division
    // drops the low four bits, so 0xF012 gets the same prompt as 0xF010. Numbers in the range
    // without a string give an empty prompt.
    return Prompt(61184 + (command - 0xF000) / 16);
}

AboutBoxTexts AboutBox() {
    return {QStringLiteral("About"), QStringLiteral("Varnex Application v0.1B"), QStringLiteral("OK")};
}

QList<MenuItem> Menu(int id) {
    if (id == IDR_MAINFRAME)
        return {
            Popup("&File", {Cmd(ID_FILE_OPEN, "&Open...\tCtrl+O"), Cmd(ID_FILE_CLOSE, "&Close\tCtrl+O"), Sep(),
                            Cmd(ID_FILE_OPEN_ENTRY, "Open &Entry\tEnter"),
                            Cmd(ID_FILE_RESTORE, "&Restore Selected Files..."),
                            Cmd(ID_FILE_RESTORE_FOLDER, "Restore &Folder..."), Sep(), Cmd(ID_APP_EXIT, "E&xit")}),
            Popup("&Edit", {Cmd(ID_EDIT_COPY, "&Copy\tCtrl+C"), Sep(), Cmd(ID_EDIT_FIND_IN_BACKUP, "Find in &Backup...\tCtrl+Shift+F")}),
            Popup("&View", {Cmd(ID_VIEW_TOOLBAR, "&Toolbar"), Cmd(ID_VIEW_STATUS_BAR, "&Status Bar"), Sep(),
                            Cmd(ID_VIEW_LARGEICON, "L&arge Icon"), Cmd(ID_VIEW_SMALLICON, "S&mall Icon"),
                            Cmd(ID_VIEW_LIST, "&List"), Cmd(ID_VIEW_DETAILS, "&Details"), Sep(),
                            Cmd(ID_VIEW_REFRESH, "&Refresh\tF5")}),
            Popup("&Help", {Cmd(ID_APP_ABOUT, "&About Varnex...")}),
        };
    // The context menu's commands sit one level down, inside a single popup, so a caller has to
    // take that popup's items and not the returned list itself.
    if (id == IDR_CONTEXT)
        return {Popup("_POPUP_", {Cmd(ID_FILE_OPEN_ENTRY, "&Open"), Cmd(ID_FILE_RESTORE, "&Restore Files"), Cmd(ID_EDIT_COPY, "&Copy"), Sep(),
                                  Cmd(ID_VIEW_LARGEICON, "L&arge Icon"), Cmd(ID_VIEW_SMALLICON, "S&mall Icon"),
                                  Cmd(ID_VIEW_LIST, "&List"), Cmd(ID_VIEW_DETAILS, "&Details"), Sep(),
                                  Cmd(ID_ARRANGE, "Arrange")})};
    return {};
}

// One command may have several rows, as ID_EDIT_COPY has for Ctrl+C and Ctrl+Insert, so a search
// by id must not stop at the first.
QList<Accelerator> Accelerators(int id) {
    if (id != IDR_MAINFRAME) return {};
    return {
        {QKeySequence(Qt::CTRL | Qt::Key_C), ID_EDIT_COPY},
        {QKeySequence(Qt::CTRL | Qt::Key_N), ID_FILE_NEW},
        {QKeySequence(Qt::CTRL | Qt::Key_O), ID_FILE_OPEN},
        {QKeySequence(Qt::CTRL | Qt::Key_P), ID_FILE_PRINT},
        {QKeySequence(Qt::CTRL | Qt::Key_S), ID_FILE_SAVE},
        {QKeySequence(Qt::CTRL | Qt::Key_V), ID_EDIT_PASTE},
        {QKeySequence(Qt::ALT | Qt::Key_Backspace), ID_EDIT_UNDO},
        {QKeySequence(Qt::SHIFT | Qt::Key_Delete), ID_EDIT_CUT},
        {QKeySequence(Qt::Key_F6), ID_NEXT_PANE},
        {QKeySequence(Qt::SHIFT | Qt::Key_F6), ID_PREV_PANE},
        {QKeySequence(Qt::CTRL | Qt::Key_Insert), ID_EDIT_COPY},
        {QKeySequence(Qt::SHIFT | Qt::Key_Insert), ID_EDIT_PASTE},
        {QKeySequence(Qt::CTRL | Qt::Key_X), ID_EDIT_CUT},
        {QKeySequence(Qt::CTRL | Qt::Key_Z), ID_EDIT_UNDO},
        {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F), ID_EDIT_FIND_IN_BACKUP},
        {QKeySequence(Qt::Key_F5), ID_VIEW_REFRESH},
        {QKeySequence(Qt::Key_Backspace), ID_PARENT_LEVEL},
        {QKeySequence(Qt::ALT | Qt::Key_Up), ID_PARENT_LEVEL},
    };
}

// Separators take no image: the third entry, ID_EDIT_COPY, goes with the second icon of
// ToolbarImages. Moving a button means moving its cell in the strips too.
QList<int> ToolbarButtons(int id) {
    if (id != IDR_MAINFRAME) return {};
    return {ID_FILE_OPEN, 0, ID_EDIT_COPY, ID_FILE_RESTORE, 0, ID_PARENT_LEVEL, 0, ID_VIEW_DETAILS, ID_VIEW_LIST,
            ID_VIEW_SMALLICON, ID_VIEW_LARGEICON, 0, ID_APP_ABOUT};
}

namespace {

// An image drawn twice, for a light and for a dark palette: the application's palette at the
// time of painting chooses, so that a palette changed while the window is open (a desktop
// switching to its dark scheme) is followed at the next repaint.
class CPaletteIconEngine final : public QIconEngine {
public:
    CPaletteIconEngine(QIcon light, QIcon dark) : m_light(std::move(light)), m_dark(std::move(dark)) {}
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        Current().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    // Unlike paint, this hands out a finished picture: a caller that keeps it keeps the old
    // colours after the palette changes.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return Current().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        return Current().pixmap(size, scale, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return Current().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
        return Current().availableSizes(mode, state);
    }
    bool isNull() override { return Current().isNull(); }
    // The copy takes both icons, not just the current one, so it goes on following the palette.
    // The caller owns it.
    QIconEngine* clone() const override { return new CPaletteIconEngine(m_light, m_dark); }

private:
    // Asks the application's palette, so a palette set on a single widget has no effect on the
    // choice.
    const QIcon& Current() const { return IsDarkPalette(QGuiApplication::palette()) ? m_dark : m_light; }
    QIcon m_light;
    QIcon m_dark;
};

}  // namespace

// Compares background with text instead of using a fixed limit: a window lightness of 50 under
// text of 240 is dark. Equal values count as light.
bool IsDarkPalette(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

QList<QIcon> ToolbarImages() {
    const QList<QIcon> light = CutStrip(QStringLiteral(":/res/images/toolbar.png"), 16);
    const QList<QIcon> dark = CutStrip(QStringLiteral(":/res/images/toolbar-dark.png"), 16);
    // The loop below pairs the strips by index, so a dark strip that is missing or of another
    // length would be read past its end. The light icons are then used for both palettes.
    if (dark.size() != light.size()) return light;
    QList<QIcon> icons;
    // The QIcon takes ownership of the engine and deletes it with its last copy.
    for (qsizetype i = 0; i < light.size(); ++i) icons.append(QIcon(new CPaletteIconEngine(light[i], dark[i])));
    return icons;
}

// One set serves both palettes, as these icons are not wrapped in the palette engine.
QList<QIcon> TreeImages() { return CutStrip(QStringLiteral(":/res/images/tree.png"), 16); }

QIcon FileIcon() { return Sizes("file", {16, 32, 64}); }

QIcon AppIcon() { return Sizes("app", {16, 32, 64}); }

}  // namespace res
