// Edit > Find: a field above the entry list that narrows it to the entries whose names hold what
// is typed, or match it as a pattern with "*" and "?", as each key is typed.
#pragma once

#include <QWidget>

class CEntryList;
class QLineEdit;

class CFilterBar final : public QWidget {
    Q_OBJECT
public:
    // Hidden until Open; `list` must outlive the bar.
    explicit CFilterBar(CEntryList* list, QWidget* parent = nullptr);

    // Shows the field, with the keyboard in it and its text selected.
    void Open();
    // Empties the field, shows every entry again and hides it; the keyboard goes to the list.
    void Close();
    QLineEdit* Field() const { return m_pField; }

signals:
    // The list moved or changed size as the field was shown or hidden (for what is drawn around it).
    void ListMoved();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Tab from the field goes on to the list; Shift+Tab back to the window's order.
    bool focusNextPrevChild(bool next) override;

private:
    CEntryList* m_pList;
    QLineEdit* m_pField;
};
