#include "app/dialogs.h"

#include "app/about_box.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QProgressDialog>
#include <algorithm>
#include <vector>

QString CQtDialogs::GetOpenFileName(QWidget* owner, const QStringList& filters, const QString& startFolder) {
    QFileDialog dialog(owner, QString(), startFolder);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's own dialog, so that the filters and the start folder behave the same on every desktop.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilters(filters);
    if (!filters.isEmpty()) dialog.selectNameFilter(filters.first());
    dialog.setDirectory(startFolder);
    // "*.*" stands for every file, as the filter's text promises; Qt alone would read it as
    // "names with a dot" and hide files without one.
    auto everyFile = [&dialog](const QString& filter) {
        if (!filter.endsWith(QStringLiteral("(*.*)"))) return;
        if (auto* files = dialog.findChild<QFileSystemModel*>()) files->setNameFilters({QStringLiteral("*")});
    };
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, everyFile);
    everyFile(dialog.selectedNameFilter());
    if (dialog.exec() != QDialog::Accepted) return QString();
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

void CQtDialogs::ShowAbout(QWidget* owner) {
    CAboutBox box(owner);
    box.exec();
}

QString IDialogs::GetExistingFolder(QWidget*) { return QString(); }
restore::Answer IDialogs::AskOverwrite(const QString&, const QString&, const QString&, bool) { return restore::Answer::No; }
ErrorAnswer IDialogs::ShowError(const QString&, const QString&, const QString&, bool) { return ErrorAnswer::Ok; }
void IDialogs::ShowList(const QString&, const QString&, const QStringList&, bool) {}
void IDialogs::DismissBoxes() {}
void IDialogs::RaiseBoxes() {}
std::unique_ptr<restore::IJobProgress> IDialogs::ShowProgress(QWidget*) { return nullptr; }
std::unique_ptr<restore::IJobProgress> IDialogs::ShowPasteProgress(QWidget*) { return nullptr; }

QString CQtDialogs::GetExistingFolder(QWidget* owner) {
    // No folder preselected and no memory of the last one: each restore starts afresh.
    QFileDialog dialog(owner);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted) return QString();
    const QStringList chosen = dialog.selectedFiles();
    // Only a folder that exists counts as chosen.
    if (chosen.isEmpty() || !QFileInfo(chosen.first()).isDir()) return QString();
    return chosen.first();
}

namespace {

// The boxes that are up, for DismissBoxes.
std::vector<QPointer<QMessageBox>>& OpenBoxes() {
    static std::vector<QPointer<QMessageBox>> boxes;
    return boxes;
}

// Ends the boxes that are up without an answer of theirs.
void HideOpenBoxes() {
    for (const QPointer<QMessageBox>& box : OpenBoxes())
        if (box) box->done(0);
}

// Shows a box without an owner and without blocking any window, and waits for its answer while
// the events go on: the main window stays usable, so that closing it (which stops the restore)
// is always possible. The wait is an event loop of its own, which the end of the program
// (QCoreApplication::exit, from a close or a signal) ends at once, as it ends every loop. The
// box's button, or NoButton when it was dismissed.
QMessageBox::StandardButton RunBox(QMessageBox& box) {
    box.setWindowModality(Qt::NonModal);
    OpenBoxes().emplace_back(&box);
    QEventLoop wait;
    QObject::connect(&box, &QDialog::finished, &wait, &QEventLoop::quit);
    box.show();
    box.raise();
    box.activateWindow();
    if (box.isVisible()) wait.exec();
    box.hide();
    std::erase_if(OpenBoxes(), [&box](const QPointer<QMessageBox>& p) { return !p || p == &box; });
    return box.clickedButton() ? box.standardButton(box.clickedButton()) : QMessageBox::NoButton;
}

}  // namespace

restore::Answer CQtDialogs::AskOverwrite(const QString& text, const QString& caption, const QString& detail, bool more) {
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No);
    box.setInformativeText(BreakablePaths(detail));
    if (more) {
        box.addButton(QMessageBox::YesToAll);
        box.addButton(QMessageBox::NoToAll);
        box.addButton(QMessageBox::Cancel);
        box.setEscapeButton(QMessageBox::Cancel);
    }
    switch (RunBox(box)) {
    case QMessageBox::Yes: return restore::Answer::Yes;
    case QMessageBox::YesToAll: return restore::Answer::YesToAll;
    case QMessageBox::NoToAll: return restore::Answer::NoToAll;
    case QMessageBox::No: return restore::Answer::No;
    default: return more ? restore::Answer::Cancel : restore::Answer::No;
    }
}

ErrorAnswer CQtDialogs::ShowError(const QString& text, const QString& caption, const QString& detail, bool more) {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
    box.setInformativeText(BreakablePaths(detail));
    QAbstractButton* skipAll = nullptr;
    if (more) {
        skipAll = box.addButton(QObject::tr("Skip All"), QMessageBox::AcceptRole);
        box.addButton(QMessageBox::Cancel);
    }
    // Escape and the close box are OK: the restore goes on with the next entry.
    box.setEscapeButton(QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    const QMessageBox::StandardButton answer = RunBox(box);
    if (skipAll && box.clickedButton() == skipAll) return ErrorAnswer::SkipAll;
    // Dismissed (the program is ending), or Cancel.
    if (answer == QMessageBox::Cancel || (answer == QMessageBox::NoButton && !box.clickedButton())) return ErrorAnswer::Cancel;
    return ErrorAnswer::Ok;
}

void CQtDialogs::ShowList(const QString& text, const QString& caption, const QStringList& lines, bool warning) {
    QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Critical, caption, text, QMessageBox::Ok);
    // A few lines fit any screen; the rest are counted, and all of them can be scrolled through.
    constexpr qsizetype kNamed = 5;
    QStringList shown = lines.mid(0, kNamed);
    for (QString& line : shown) line = BreakablePaths(line);
    if (lines.size() > kNamed) {
        shown << QObject::tr("and %1 more").arg(QLocale().toString(qlonglong(lines.size() - kNamed)));
        box.setDetailedText(lines.join('\n'));
    }
    box.setInformativeText(shown.join('\n'));
    box.setEscapeButton(QMessageBox::Ok);
    RunBox(box);
}

void CQtDialogs::RaiseBoxes() {
    for (const QPointer<QMessageBox>& box : OpenBoxes())
        if (box) {
            box->raise();
            box->activateWindow();
        }
}

QString BreakablePath(const QString& path) {
    // Spaces that do not break, and a zero-width space after each "/" but a leading one: a label
    // breaks a long path between its folders, never in the middle of a name.
    QString out;
    out.reserve(path.size() + path.size() / 8);
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path[i];
        if (c == u' ') {
            out += QChar(0x00A0);
            continue;
        }
        out += c;
        if (c == u'/' && i > 0) out += QChar(0x200B);
    }
    return out;
}

QString BreakablePaths(const QString& text) {
    QStringList lines = text.split(u'\n');
    for (QString& line : lines) {
        // "File: PATH", "Folder: PATH", or "PATH: why" (a name on disk holds no ':').
        bool done = false;
        for (const QString& label : {QStringLiteral("File: "), QStringLiteral("Folder: ")})
            if (!done && line.startsWith(label)) {
                line = label + BreakablePath(line.mid(label.size()));
                done = true;
            }
        const qsizetype slash = line.lastIndexOf(u'/');
        const qsizetype end = slash < 0 ? -1 : line.indexOf(QStringLiteral(": "), slash);
        if (!done && end > 0) line = BreakablePath(line.left(end)) + line.mid(end);
    }
    return lines.join(u'\n');
}

void CQtDialogs::DismissBoxes() { HideOpenBoxes(); }

namespace {

class CQtRestoreProgress final : public restore::IJobProgress {
public:
    CQtRestoreProgress(QWidget* owner, const QString& title, bool activate) : m_dialog(owner) {
        m_dialog.setWindowTitle(title);
        // The window stays usable: its close box stops the work and ends the program, and the
        // boxes of a restore have no owner either.
        m_dialog.setWindowModality(Qt::NonModal);
        // A paste's display does not take the keyboard from the window: a menu the user has open
        // stays open when it appears.
        if (!activate) m_dialog.setAttribute(Qt::WA_ShowWithoutActivating);
        // Cancel also answers a question or message that is up.
        QObject::connect(&m_dialog, &QProgressDialog::canceled, &HideOpenBoxes);
        m_dialog.setMinimumDuration(0);
        m_dialog.setAutoClose(false);
        m_dialog.setAutoReset(false);
        m_dialog.setRange(0, kSteps);
        m_dialog.setMinimumWidth(380);
        m_dialog.show();
    }
    void Update(uint64_t entriesDone, uint64_t entries, uint64_t bytesDone, uint64_t bytes) override {
        const QLocale locale;
        m_dialog.setLabelText(QObject::tr("%1 of %2 files, %3 of %4 bytes")
                                  .arg(locale.toString(qulonglong(entriesDone)), locale.toString(qulonglong(entries)),
                                       locale.toString(qulonglong(bytesDone)), locale.toString(qulonglong(bytes))));
        // By bytes, so that one big file moves the bar too; by entries when they hold none.
        const double part = bytes > 0 ? double(bytesDone) / double(bytes) : entries > 0 ? double(entriesDone) / double(entries) : 0;
        m_dialog.setValue(static_cast<int>(std::min(part, 1.0) * kSteps));
    }
    bool Cancelled() override { return m_dialog.wasCanceled(); }

private:
    static constexpr int kSteps = 1000;
    QProgressDialog m_dialog;
};

}  // namespace

std::unique_ptr<restore::IJobProgress> CQtDialogs::ShowProgress(QWidget* owner) {
    return std::make_unique<CQtRestoreProgress>(owner, QObject::tr("Restore"), true);
}

std::unique_ptr<restore::IJobProgress> CQtDialogs::ShowPasteProgress(QWidget* owner) {
    return std::make_unique<CQtRestoreProgress>(owner, QObject::tr("Paste"), false);
}
