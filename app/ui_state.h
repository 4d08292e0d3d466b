// The UI state table: the check marks the menus show for the bar toggles and the four views. It
// keeps the state apart from the menu items so that whatever changes a state (a menu, the
// toolbar, a key) shows in the same place, and only where it belongs: the main menu's popups.
#pragma once

#include <QList>
#include <cstdint>

class QMenu;

class CUiState {
public:
    enum : uint16_t { Disabled = 0x1, Checked = 0x2, Checked2 = 0x4 };
    struct Entry {
        int id;
        uint16_t state;
    };

    // The six entries (Toolbar, Status Bar, Small Icon, Large Icon, Details, List), all clear.
    CUiState();

    // Checking sets the checked flag and clears the second check; clearing clears both. An id
    // that is not in the table changes nothing. A change marks the menu popups for a refresh.
    void SetCheck(int id, bool checked);
    bool IsChecked(int id) const;
    bool IsInTable(int id) const;
    const QList<Entry>& Entries() const { return m_entries; }

    // Brings the items of one opening popup up to date: enabled unless disabled, checked when
    // checked. Items of commands that are not in the table, and entries whose command is not in
    // that popup, stay as they are.
    void RefreshPopup(QMenu* popup);
    bool PopupsDirty() const { return m_bPopupsDirty; }

private:
    QList<Entry> m_entries;
    bool m_bPopupsDirty = false;
};
