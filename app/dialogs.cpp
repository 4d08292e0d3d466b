#include "app/dialogs.h"

#include "app/about_box.h"

#include <QFileDialog>
#include <QFileSystemModel>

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
