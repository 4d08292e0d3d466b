#include "app/pane_splitter.h"

#include <QApplication>
#include <QMouseEvent>
#include <algorithm>
#include <cstdint>

namespace {

// The bar between the panes: a double-click centres it.
class CSplitterHandle final : public QSplitterHandle {
public:
    CSplitterHandle(Qt::Orientation orientation, CPaneSplitter* parent) : QSplitterHandle(orientation, parent) {}

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        static_cast<CPaneSplitter*>(splitter())->CentreBar();
        event->accept();
    }
};

}  // namespace

CPaneSplitter::CPaneSplitter(QWidget* parent) : QSplitter(Qt::Horizontal, parent) {
    setChildrenCollapsible(false);
    setOpaqueResize(true);
    setFocusPolicy(Qt::NoFocus);
    // Clicks anywhere in a pane, its scrolled area and header included, make it the pane clicked
    // last; the panes' own widgets come and go, so the clicks are watched where they all pass.
    qApp->installEventFilter(this);
    // A drag by the user sets the proportion that later resizes keep.
    connect(this, &QSplitter::splitterMoved, this, [this](int pos, int) {
        if (!m_applying && width() > 0) m_proportion = static_cast<int>(int64_t{pos} * 10000 / width());
    });
}

QSplitterHandle* CPaneSplitter::createHandle() { return new CSplitterHandle(orientation(), this); }

void CPaneSplitter::SetProportion(int tenThousandths) {
    m_proportion = std::clamp(tenThousandths, 0, 10000);
    ApplyProportion();
}

void CPaneSplitter::CentreBar() { SetProportion(5000); }

void CPaneSplitter::ApplyProportion() {
    if (count() < 2) return;
    const int total = width() - handleWidth();
    if (total <= 0) return;
    const int left = static_cast<int>(int64_t{width()} * m_proportion / 10000);
    m_applying = true;
    setSizes({std::clamp(left, 0, total), std::max(total - left, 0)});
    m_applying = false;
}

void CPaneSplitter::resizeEvent(QResizeEvent* event) {
    QSplitter::resizeEvent(event);
    ApplyProportion();
}

void CPaneSplitter::focusInEvent(QFocusEvent* event) {
    QSplitter::focusInEvent(event);
    if (m_lastClicked) m_lastClicked->setFocus(event->reason());
}

bool CPaneSplitter::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType() && isAncestorOf(static_cast<QWidget*>(watched))) {
        for (int i = 0; i < count(); ++i) {
            QWidget* pane = widget(i);
            if (pane == watched || pane->isAncestorOf(static_cast<QWidget*>(watched))) m_lastClicked = pane;
        }
    }
    return QSplitter::eventFilter(watched, event);
}
