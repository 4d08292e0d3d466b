// The dialogs the main window shows, behind one small interface so that tests can answer them.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

class IDialogs {
public:
    virtual ~IDialogs() = default;
    // The open-file dialog: a chosen existing file's path, or an empty string when cancelled.
    // `filters` are "Title (patterns)" texts; the first is selected.
    virtual QString GetOpenFileName(QWidget* owner, const QStringList& filters, const QString& startFolder) = 0;
    // The About box, modal over `owner`, until the user ends it.
    virtual void ShowAbout(QWidget* owner) = 0;
};

// The dialogs of the toolkit.
class CQtDialogs final : public IDialogs {
public:
    QString GetOpenFileName(QWidget* owner, const QStringList& filters, const QString& startFolder) override;
    void ShowAbout(QWidget* owner) override;
};
