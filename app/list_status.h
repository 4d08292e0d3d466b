// The status bar's lasting part beside the prompt area: how many entries the folder shown holds
// and, with a selection, how many of them are selected and their bytes.
#pragma once

#include <QLabel>
#include <QLocale>
#include <cstdint>

class CEntryList;

class CListStatus final : public QLabel {
    Q_OBJECT
public:
    // `list` must outlive the label.
    explicit CListStatus(CEntryList* list, QWidget* parent = nullptr);

    // "1,204 entries"; filtered, "12 of 1,204 entries shown"; with a selection, "3 of 1,204
    // selected, 2.4 MB" (out of those shown), all in `locale`'s digits. Empty with no folder.
    static QString Text(bool folder, int shown, int total, int selected, uint64_t bytes, const QLocale& locale);

    // Says what the list holds now (the list's changes come here once they settle).
    void Refresh();

private:
    void Schedule();

    CEntryList* m_pList;
    bool m_bScheduled = false;
};
