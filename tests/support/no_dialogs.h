// Dialogs for a viewer test that never opens a file through the open dialog nor shows the About
// box: both are answered at once, with nothing.
#pragma once

#include "app/dialogs.h"

namespace viewertest {

class NoDialogs final : public IDialogs {
public:
    QString GetOpenFileName(QWidget*, const QStringList&, const QString&) override { return {}; }
    void ShowAbout(QWidget*) override {}
};

}  // namespace viewertest
