/*
 * Builds a fixed-size modal dialog and places it on screen each time it is shown. The constructor
 * lays out the widgets and fills the label from Text(). Showing the dialog runs Centre(), which
 * picks the screen and size and leaves the arithmetic to CentredPosition(), a static function that
 * works only on the rectangles it is given.
 */
#include "app/about_box.h"

#include <QApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "res/resources.h"

#ifndef VARNEX_VERSION
// A build may define this itself; it must be a string literal, since Text() passes it to
// QStringLiteral.
#define VARNEX_VERSION "0.1.0"
#endif

CAboutBox::CAboutBox(QWidget* owner) : QDialog(owner) {
    const res::AboutBoxTexts texts = res::AboutBox();
    setObjectName(QStringLiteral("dialog%1").arg(res::IDD_ABOUTBOX));
    setWindowTitle(texts.caption);
    setModal(true);
    // A caption with a close box and nothing else: no help button, no resizing.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

    auto* group = new QGroupBox(this);
    m_pIcon = new QLabel(group);
    // The size is in logical pixels; passing the ratio lets a 2x screen get up to 64 by 64 real
    // pixels.
    m_pIcon->setPixmap(res::AppIcon().pixmap(QSize(32, 32), devicePixelRatioF()));
    m_pIcon->setAlignment(Qt::AlignHCenter);
    m_pText = new QLabel(Text(), group);
    m_pText->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // Plain text keeps the line breaks of Text() and stops Qt from guessing at markup.
    m_pText->setTextFormat(Qt::PlainText);
    m_pText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* inner = new QVBoxLayout(group);
    inner->setContentsMargins(18, 16, 18, 12);
    inner->setSpacing(10);
    inner->addWidget(m_pIcon);
    inner->addWidget(m_pText);
    inner->addStretch(1);

    m_pOk = new QPushButton(texts.ok, this);
    m_pOk->setDefault(true);
    m_pOk->setAutoDefault(true);
    connect(m_pOk, &QPushButton::clicked, this, &QDialog::accept);
    auto* side = new QVBoxLayout;
    side->addStretch(1);
    side->addWidget(m_pOk);

    auto* layout = new QHBoxLayout(this);
    // Ties the dialog to its layout's size hint, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(group);
    layout->addLayout(side);
    m_pOk->setFocus();
}

QString CAboutBox::Text() {
    // The toolkit's version as loaded at run time, which may differ from the one built against.
    const QString runtime = QString::fromLatin1(qVersion());
    QString qt = QStringLiteral("Qt %1").arg(runtime);
    if (runtime != QStringLiteral(QT_VERSION_STR)) qt += QStringLiteral(" (built with %1)").arg(QStringLiteral(QT_VERSION_STR));
    return res::AboutBox().title + QStringLiteral("\n\n") +
           QStringLiteral("Version %1\n").arg(QStringLiteral(VARNEX_VERSION)) + qt +
           QStringLiteral("\nFrom the Varnex project:\nbackups kept as compound files");
}

QPoint CAboutBox::CentredPosition(const QSize& size, const QRect& ownerFrame, const QRect& workArea) {
    const QRect around = ownerFrame.isValid() ? ownerFrame : workArea;
    // A 300x200 box over an 800x600 owner at (100, 100) starts at (350, 300).
    QPoint topLeft = around.topLeft() + QPoint((around.width() - size.width()) / 2, (around.height() - size.height()) / 2);
    // Into the work area, the top left corner winning when the box is larger than the area.
    topLeft.setX(std::max(workArea.left(), std::min(topLeft.x(), workArea.right() + 1 - size.width())));
    // QRect::bottom() is top + height - 1, hence the + 1. A null work area gives (0, 0).
    topLeft.setY(std::max(workArea.top(), std::min(topLeft.y(), workArea.bottom() + 1 - size.height())));
    return topLeft;
}

void CAboutBox::Centre() {
    QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    const bool ownerShown = owner && owner->isVisible() && !owner->isMinimized();
    QScreen* screen = ownerShown ? owner->screen() : (this->screen() ? this->screen() : QGuiApplication::primaryScreen());
    const QRect workArea = screen ? screen->availableGeometry() : QRect();
    // The size must be settled before it is measured below.
    adjustSize();
    const QSize size = frameGeometry().size().expandedTo(sizeHint());
    const QPoint topLeft = CentredPosition(size, ownerShown ? owner->frameGeometry() : QRect(), workArea);
    move(topLeft);
}

void CAboutBox::showEvent(QShowEvent* event) {
    // Moving before the base class handles the event; a later show centres the box again.
    Centre();
    QDialog::showEvent(event);
}
