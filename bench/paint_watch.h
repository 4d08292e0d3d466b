// Whether a widget has been painted since `painted` was last cleared: the viewer's benchmarks time
// a fill or a sort until the view has handled its first paint after it.
#pragma once

#include <QEvent>
#include <QObject>

namespace bench {

class PaintWatch final : public QObject {
public:
    bool painted = false;

protected:
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) painted = true;
        return QObject::eventFilter(o, e);
    }
};

}  // namespace bench
