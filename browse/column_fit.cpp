// The entry list's columns at the start of each fill: the widths of the column strings, or wide
// enough for the longest text a column holds in this folder and locale.
#include <QAbstractItemDelegate>
#include <QHeaderView>
#include <QTreeView>
#include <algorithm>

#include "browse/entry_list.h"

namespace {

// How many of a column's longest texts (by characters) are measured: texts of one length differ
// in pixels only by their letters, and measuring every one of a large folder would cost more than
// listing it.
constexpr std::size_t kMeasured = 24;
// A column grows to three times its first width at most, so that one very long name leaves the
// other columns in sight.
constexpr int kMaxGrowth = 3;

QStringView TextOf(const EntryRow& row, int column) {
    switch (column) {
    case 0: return row.label;
    case 1: return row.size;
    case 2: return row.type;
    case 3: return row.modify;
    default: return {};
    }
}

}  // namespace

void CEntryList::SetColumnWidth(int column, int width) {
    const bool sizing = m_bSizing;
    m_bSizing = true;
    m_pDetails->header()->resizeSection(column, width);
    m_bSizing = sizing;
}

QStyleOptionViewItem CEntryList::CellOption(const QModelIndex& index, int width) const {
    // As the view makes it: its font, palette and icon size, the text beside the icon.
    QStyleOptionViewItem option;
    option.initFrom(m_pDetails);
    option.widget = m_pDetails;
    option.font = m_pDetails->font();
    option.fontMetrics = QFontMetrics(option.font);
    option.decorationSize = m_pDetails->iconSize();
    option.decorationPosition = QStyleOptionViewItem::Left;
    option.decorationAlignment = Qt::AlignCenter;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.textElideMode = m_pDetails->textElideMode();
    option.showDecorationSelected = true;
    option.rect = QRect(0, 0, width, std::max(option.fontMetrics.height(), option.decorationSize.height()) + 4);
    option.index = index;
    option.text = index.data(Qt::DisplayRole).toString();
    const QVariant icon = index.data(Qt::DecorationRole);
    if (icon.canConvert<QIcon>() && !icon.value<QIcon>().isNull()) {
        option.features |= QStyleOptionViewItem::HasDecoration;
        option.icon = icon.value<QIcon>();
    }
    if (!option.text.isEmpty()) option.features |= QStyleOptionViewItem::HasDisplay;
    if (const QVariant align = index.data(Qt::TextAlignmentRole); align.isValid())
        option.displayAlignment = Qt::Alignment(align.toInt());
    return option;
}

bool CEntryList::IsCellCutOff(int row, int column) const {
    const QModelIndex index = m_pModel->index(row, column);
    if (!index.isValid()) return false;
    const QStyleOptionViewItem option = CellOption(index, m_pDetails->header()->sectionSize(column));
    return !option.text.isEmpty() && IsTextCutOff(option);
}

void CEntryList::FitColumns() {
    const QList<EntryColumn>& columns = m_pModel->Columns();
    const int rows = m_pModel->rowCount();
    QAbstractItemDelegate* delegate = m_pDetails->itemDelegate();
    for (int c = 0; c < columns.size(); ++c) {
        if (static_cast<std::size_t>(c) < m_userSized.size() && m_userSized[static_cast<std::size_t>(c)]) continue;
        const int first = ColumnPixels(columns[c].width, m_pDetails->fontMetrics());
        // The rows with the longest texts, found in one pass and a partial sort.
        std::vector<std::pair<qsizetype, int>> longest;
        qsizetype floor = 0;
        for (int r = 0; r < rows; ++r) {
            const qsizetype length = TextOf(*m_pModel->Row(r), c).size();
            if (length < floor) continue;
            longest.emplace_back(length, r);
            if (longest.size() >= 4 * kMeasured) {
                std::nth_element(longest.begin(), longest.begin() + kMeasured - 1, longest.end(), std::greater<>());
                longest.resize(kMeasured);
                floor = std::min_element(longest.begin(), longest.end())->first;
            }
        }
        std::sort(longest.begin(), longest.end(), std::greater<>());
        if (longest.size() > kMeasured) longest.resize(kMeasured);
        int needed = 0;
        for (const auto& [length, r] : longest) {
            const QModelIndex index = m_pModel->index(r, c);
            needed = std::max(needed, delegate->sizeHint(CellOption(index, first), index).width());
        }
        SetColumnWidth(c, std::clamp(needed, first, kMaxGrowth * first));
    }
}
