#include "app/list_status.h"

#include <QItemSelectionModel>
#include <QTimer>

#include "browse/entry_list.h"

namespace {

// How long after a change of the list the text follows: below what a reader notices.
constexpr int kSettle = 40;

}  // namespace

CListStatus::CListStatus(CEntryList* list, QWidget* parent) : QLabel(parent), m_pList(list) {
    setAccessibleName(QStringLiteral("Entries in folder"));
    // A selection made with the mouse changes many times in one drag, and Ctrl+A or a sort on a
    // large folder is one change of many rows: the text is made once, a moment after the changes,
    // so that the list is painted first and a drag counts once per moment, not once per row.
    connect(list->Selection(), &QItemSelectionModel::selectionChanged, this, &CListStatus::Schedule);
    connect(list->Model(), &QAbstractItemModel::modelReset, this, &CListStatus::Schedule);
    connect(list->Model(), &QAbstractItemModel::layoutChanged, this, &CListStatus::Schedule);
    Refresh();
}

QString CListStatus::Text(bool folder, int shown, int total, int selected, uint64_t bytes, const QLocale& locale) {
    if (!folder) return {};
    if (selected > 0)
        return QStringLiteral("%1 of %2 selected, %3")
            .arg(locale.toString(selected), locale.toString(shown),
                 locale.formattedDataSize(static_cast<qint64>(std::min<uint64_t>(bytes, INT64_MAX)), 1,
                                          QLocale::DataSizeTraditionalFormat));
    const QString entries = total == 1 ? QStringLiteral("entry") : QStringLiteral("entries");
    if (shown != total) return QStringLiteral("%1 of %2 %3 shown").arg(locale.toString(shown), locale.toString(total), entries);
    return QStringLiteral("%1 %2").arg(locale.toString(total), entries);
}

void CListStatus::Schedule() {
    if (m_bScheduled) return;
    m_bScheduled = true;
    QTimer::singleShot(kSettle, this, [this] {
        m_bScheduled = false;
        Refresh();
    });
}

void CListStatus::Refresh() {
    const int selected = m_pList->GetSelectedCount();
    setText(Text(m_pList->Storage() != nullptr, m_pList->ItemCount(), m_pList->TotalCount(), selected,
                 selected > 0 ? m_pList->GetSelectedBytes() : 0, QLocale()));
}
