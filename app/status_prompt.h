// The status bar's one text: "Ready" (or a message the window gives in its place), or while the
// main menu is in use the prompt of its highlighted item (empty for a popup's title). Only the main menu writes here: status tips from
// anywhere else (a toolbar button under the mouse, the context menu) leave the text as it is.
#pragma once

#include <QObject>
#include <QString>

class QLabel;
class QMainWindow;
class QMenu;
class QMenuBar;

class CStatusPrompt final : public QObject {
    Q_OBJECT
public:
    // Puts the text into `window`'s status bar and watches its menu bar.
    explicit CStatusPrompt(QMainWindow* window);

    // Shows the prompts of `popup`'s items, one of the main menu's popups.
    void Watch(QMenu* popup);
    QString Text() const;
    // What the bar says while the menu is not in use: `text`, or "Ready" when it is empty. Shown
    // at once, or once the menu is done with.
    void ShowMessage(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Shows `text` (the menu is in use), unless the status bar is hidden.
    void Show(const QString& text);
    // "Ready" again once no popup of the main menu is open and the keyboard has left the bar.
    void EndIfMenuClosed();

    QMainWindow* m_pWindow;
    QMenuBar* m_pBar;
    QLabel* m_pText;
    QList<QMenu*> m_popups;
    QString m_rest;  // the text outside the menu's use
    bool m_bMenuMode = false;
};
