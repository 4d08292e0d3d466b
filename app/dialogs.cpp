#include "app/dialogs.h"

#include "app/about_box.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressDialog>
#include <algorithm>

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
bool IDialogs::AskYesNo(const QString&, const QString&) { return false; }
void IDialogs::ShowError(const QString&, const QString&) {}
std::unique_ptr<IRestoreProgress> IDialogs::ShowProgress(QWidget*) { return nullptr; }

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

bool CQtDialogs::AskYesNo(const QString& text, const QString& caption) {
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Yes | QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void CQtDialogs::ShowError(const QString& text, const QString& caption) {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
    box.exec();
}

namespace {

class CQtRestoreProgress final : public IRestoreProgress {
public:
    explicit CQtRestoreProgress(QWidget* owner) : m_dialog(owner) {
        m_dialog.setWindowTitle(QObject::tr("Restore"));
        m_dialog.setWindowModality(Qt::WindowModal);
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

std::unique_ptr<IRestoreProgress> CQtDialogs::ShowProgress(QWidget* owner) { return std::make_unique<CQtRestoreProgress>(owner); }
