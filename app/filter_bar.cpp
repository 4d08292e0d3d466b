/*
 * Passes what is typed in the field straight to the entry list as its filter, and moves the
 * keyboard between the two. One event filter watches both widgets: the field for Escape, Down and
 * Enter, the list for moves and resizes, which go out as ListMoved. Closing resets the list
 * through the same textChanged path that typing uses.
 */
#include "app/filter_bar.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include "browse/entry_list.h"

CFilterBar::CFilterBar(CEntryList* list, QWidget* parent) : QWidget(parent), m_pList(list), m_pField(new QLineEdit(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 2, 2, 2);
    auto* label = new QLabel(QStringLiteral("&Find:"), this);
    label->setBuddy(m_pField);
    layout->addWidget(label);
    layout->addWidget(m_pField, 1);
    m_pField->setPlaceholderText(QStringLiteral("Part of a name, or a pattern with * and ?"));
    m_pField->setClearButtonEnabled(true);
    m_pField->setAccessibleName(QStringLiteral("Find in folder"));
    setAccessibleName(QStringLiteral("Find bar"));
    // The field's own clear button, named for what it does.
    for (QToolButton* button : m_pField->findChildren<QToolButton*>()) button->setAccessibleName(QStringLiteral("Clear"));
    m_pField->installEventFilter(this);
    list->installEventFilter(this);
    // Each key narrows the list at once: the list does it in far less than a key's time.
    connect(m_pField, &QLineEdit::textChanged, this, [this](const QString& text) { m_pList->SetFilter(text); });
    // Hidden explicitly, or the bar would appear together with its parent.
    hide();
}

// Also serves when the bar is already open: the old text is selected again, so the next key
// replaces it.
void CFilterBar::Open() {
    show();
    m_pField->setFocus(Qt::ShortcutFocusReason);
    m_pField->selectAll();
}

void CFilterBar::Close() {
    // Read before hide(), which takes the focus away from the field.
    const bool hadFocus = m_pField->hasFocus();
    // Emits textChanged if there was text, and that is what lifts the filter from the list.
    m_pField->clear();
    hide();
    if (hadFocus) m_pList->CurrentView()->setFocus(Qt::OtherFocusReason);
}

bool CFilterBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_pList && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) emit ListMoved();
    if (watched == m_pField && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Escape) {
            Close();
            return true;
        }
        // Down, Enter and Return go on to what is shown, so that it can be selected.
        if (key->key() == Qt::Key_Down || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            QAbstractItemView* view = m_pList->CurrentView();
            view->setFocus(Qt::TabFocusReason);
            // A current row is kept; only without one does the first row become current, and an
            // empty list is left alone.
            if (!view->currentIndex().isValid() && view->model()->rowCount() > 0)
                view->setCurrentIndex(view->model()->index(0, 0));
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Only a forward Tab from the field is redirected; other moves follow the window's usual order.
bool CFilterBar::focusNextPrevChild(bool next) {
    if (next && m_pField->hasFocus()) {
        m_pList->CurrentView()->setFocus(Qt::TabFocusReason);
        return true;
    }
    return QWidget::focusNextPrevChild(next);
}
