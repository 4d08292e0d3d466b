#include "app/status_prompt.h"

#include <QAction>
#include <QApplication>
#include <QFocusEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>

#include "res/resources.h"

CStatusPrompt::CStatusPrompt(QMainWindow* window)
    : QObject(window), m_pWindow(window), m_pBar(window->menuBar()), m_pText(new QLabel(res::String(res::IDS_READY))),
      m_rest(res::String(res::IDS_READY)) {
    m_pText->setObjectName(QStringLiteral("statusText"));
    window->statusBar()->addWidget(m_pText, 1);
    // Status tips reach the window from every widget under the mouse; none of them is shown.
    window->installEventFilter(this);
    QMenuBar* bar = m_pBar;
    bar->installEventFilter(this);
    // A highlighted title while the menu bar is in use (a popup is open or the keyboard is in
    // the bar) reads as an empty prompt; a mouse merely passing over the bar changes nothing.
    connect(bar, &QMenuBar::hovered, this, [this, bar](QAction* action) {
        if (action && action->menu() && (QApplication::activePopupWidget() || bar->hasFocus())) Show(QString());
    });
}

void CStatusPrompt::Watch(QMenu* popup) {
    m_popups << popup;
    popup->installEventFilter(this);
    connect(popup, &QMenu::aboutToShow, this, [this] { Show(QString()); });
    connect(popup, &QMenu::hovered, this,
            [this](QAction* action) { Show(action->menu() ? QString() : res::Prompt(action->data().toInt())); });
}

QString CStatusPrompt::Text() const { return m_pText->text(); }

void CStatusPrompt::ShowMessage(const QString& text) {
    m_rest = text.isEmpty() ? res::String(res::IDS_READY) : text;
    if (!m_bMenuMode) m_pText->setText(m_rest);
}

void CStatusPrompt::Show(const QString& text) {
    if (m_pWindow->statusBar()->isHidden()) return;
    m_bMenuMode = true;
    m_pText->setText(text);
}

void CStatusPrompt::EndIfMenuClosed() {
    if (!m_bMenuMode) return;
    for (QMenu* popup : m_popups)
        if (popup->isVisible()) return;
    // The keyboard is in the bar while a title is lit there. The bar keeps the focus after its
    // keyboard use ends when no widget had it before, with nothing lit: the menu is done with.
    if (m_pBar->hasFocus() && m_pBar->activeAction()) return;
    m_bMenuMode = false;
    m_pText->setText(m_rest);
}

bool CStatusPrompt::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_pWindow && event->type() == QEvent::StatusTip) return true;
    if (watched == m_pBar) {
        // A popup opening or closing moves the focus away from the bar and back without the
        // keyboard leaving it; any other focus change is the keyboard leaving the bar (Escape,
        // a click elsewhere) or coming to it (Alt, F10).
        if (event->type() == QEvent::FocusIn && !QApplication::activePopupWidget()) Show(QString());
        if (event->type() == QEvent::FocusOut && static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
            EndIfMenuClosed();
        // A key that ends the bar's keyboard use (Escape, Alt) where the bar keeps the focus: seen
        // once the bar has taken the key.
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
            QTimer::singleShot(0, this, [this] { EndIfMenuClosed(); });
    } else if (event->type() == QEvent::Hide && m_popups.contains(qobject_cast<QMenu*>(watched))) {
        // Moving from one popup to the next hides one before it shows the other: the text ends
        // as the one that opens says.
        EndIfMenuClosed();
    }
    return QObject::eventFilter(watched, event);
}
