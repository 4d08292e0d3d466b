// The splitter between the tree and the list: a vertical bar that keeps the proportion it was
// last given (by code or by the user's drag) when the window is resized; a double-click on the
// bar centres it. When the splitter is given the focus it passes it to the pane that was clicked
// last (none before the first click).
#pragma once

#include <QSplitter>

class CPaneSplitter final : public QSplitter {
    Q_OBJECT
public:
    explicit CPaneSplitter(QWidget* parent = nullptr);

    // Position of the bar as a proportion of the width, in 1/10000.
    void SetProportion(int tenThousandths);
    int Proportion() const { return m_proportion; }
    void CentreBar();
    QWidget* LastClickedPane() const { return m_lastClicked; }
    // Draws a ring around `pane` (one of the panes, or none), to show where the keyboard is.
    void MarkFocusedPane(QWidget* pane);
    QWidget* MarkedPane() const { return m_marked; }

protected:
    QSplitterHandle* createHandle() override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ApplyProportion();
    void PlaceRing();
    int m_proportion = 2500;
    QWidget* m_marked = nullptr;
    QWidget* m_ring = nullptr;
    bool m_applying = false;
    QWidget* m_lastClicked = nullptr;
};
