#include "app/dialogs.h"

#include <QFileDialog>

QString CQtDialogs::GetOpenFileName(QWidget* owner, const QStringList& filters, const QString& startFolder) {
    QFileDialog dialog(owner, QString(), startFolder);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's own dialog, so that the filters and the start folder behave the same on every desktop.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setNameFilters(filters);
    if (!filters.isEmpty()) dialog.selectNameFilter(filters.first());
    dialog.setDirectory(startFolder);
    if (dialog.exec() != QDialog::Accepted) return QString();
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}
