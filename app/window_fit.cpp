#include "app/window_fit.h"

#include <QScreen>
#include <QStyle>
#include <QWidget>
#include <algorithm>

QSize FitWindowSize(const QSize& wanted, const QSize& frame, const QRect& available) {
    if (!available.isValid()) return wanted;
    return QSize(std::max(1, std::min(wanted.width(), available.width() - frame.width())),
                 std::max(1, std::min(wanted.height(), available.height() - frame.height())));
}

void ResizeToFitScreen(QWidget* window, const QSize& wanted) {
    const QScreen* screen = window->screen();
    if (!screen) {
        window->resize(wanted);
        return;
    }
    // The frame is known only once the window manager has framed the window; before that the
    // style's title bar and borders stand in for it.
    QSize frame = window->frameGeometry().size() - window->geometry().size();
    if (frame.isEmpty()) {
        const int border = window->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, window);
        const int title = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
        frame = QSize(2 * border, title + 2 * border);
    }
    window->resize(FitWindowSize(wanted, frame, screen->availableGeometry()));
}
