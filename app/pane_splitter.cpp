#include "app/pane_splitter.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cstdint>

namespace {

// The bar between the panes: a double-click centres it.
class CSplitterHandle final : public QSplitterHandle {
public:
    CSplitterHandle(Qt::Orientation orientation, CPaneSplitter* parent) : QSplitterHandle(orientation, parent) {
        setAccessibleName(QStringLiteral("Resize panes"));
    }

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        static_cast<CPaneSplitter*>(splitter())->CentreBar();
        event->accept();
    }
};

// A ring in the highlight colour, laid over a pane's edge; clicks go through it.
class CFocusRing final : public QWidget {
public:
    explicit CFocusRing(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        // A drawing over the pane, no part of the window to a screen reader (which tells where
        // the keyboard is by itself): the toolkit leaves overlays of this name out of the
        // accessible tree, as it does its own rubber band.
        setObjectName(QStringLiteral("qt_rubberband"));
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor colour = palette().color(QPalette::Active, QPalette::Highlight);
        const int w = width(), h = height(), t = kThickness;
        painter.fillRect(0, 0, w, t, colour);
        painter.fillRect(0, h - t, w, t, colour);
        painter.fillRect(0, 0, t, h, colour);
        painter.fillRect(w - t, 0, t, h, colour);
    }

private:
    static constexpr int kThickness = 2;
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
        PlaceRing();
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
    PlaceRing();
}

void CPaneSplitter::MarkFocusedPane(QWidget* pane) {
    m_marked = pane;
    PlaceRing();
}

void CPaneSplitter::PlaceRing() {
    if (!m_marked) {
        if (m_ring) m_ring->hide();
        return;
    }
    // Beside the splitter, not in it: every child of a splitter becomes a pane.
    if (!m_ring && parentWidget()) m_ring = new CFocusRing(parentWidget());
    if (!m_ring) return;
    m_ring->setGeometry(QRect(m_marked->mapTo(parentWidget(), QPoint(0, 0)), m_marked->size()));
    m_ring->raise();
    m_ring->show();
    m_ring->update();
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
