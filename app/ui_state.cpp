/*
 * Keeps one flag word per command id and copies the flags onto menu actions. SetCheck edits the
 * word and raises the dirty mark only when its value really changes. RefreshPopup matches the
 * actions of the popup it is given by the id in their data, writes the flags to them and lowers
 * the mark.
 */
#include "app/ui_state.h"

#include <QAction>
#include <QMenu>

#include "res/resources.h"

CUiState::CUiState()
    : m_entries{{res::ID_VIEW_TOOLBAR, 0},   {res::ID_VIEW_STATUS_BAR, 0}, {res::ID_VIEW_SMALLICON, 0},
                {res::ID_VIEW_LARGEICON, 0}, {res::ID_VIEW_DETAILS, 0},    {res::ID_VIEW_LIST, 0}} {}

void CUiState::SetCheck(int id, bool checked) {
    for (Entry& e : m_entries) {
        if (e.id != id) continue;
        const uint16_t before = e.state;
        if (!checked) {
            if (e.state & (Checked | Checked2)) e.state &= ~(Checked | Checked2);
        } else if (!(e.state & Checked)) {
            e.state = (e.state | Checked) & ~Checked2;
        }
        if (e.state != before) m_bPopupsDirty = true;
        return;
    }
}

bool CUiState::IsChecked(int id) const {
    for (const Entry& e : m_entries)
        if (e.id == id) return (e.state & Checked) != 0;
    return false;
}

bool CUiState::IsInTable(int id) const {
    for (const Entry& e : m_entries)
        if (e.id == id) return true;
    return false;
}

void CUiState::RefreshPopup(QMenu* popup) {
    if (!popup) return;
    for (QAction* action : popup->actions()) {
        bool ok = false;
        const int id = action->data().toInt(&ok);
        // Data that does not convert to an integer gives no command id; separators and submenu
        // titles are passed over too, even with one.
        if (!ok || action->isSeparator() || action->menu()) continue;
        for (const Entry& e : m_entries) {
            if (e.id != id) continue;
            action->setEnabled(!(e.state & Disabled));
            action->setCheckable(true);
            action->setChecked((e.state & Checked) != 0);
        }
    }
    m_bPopupsDirty = false;
}
