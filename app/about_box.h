// The About box: the application's icon and name in a group box, a few lines on the build and
// the toolkit it runs on, and an OK button. Enter, Escape, OK and the close box end it.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class CAboutBox final : public QDialog {
    Q_OBJECT
public:
    explicit CAboutBox(QWidget* owner);

    // The text under the icon: the application's name, an empty line, then version lines.
    static QString Text();

    QLabel* TextLabel() const { return m_pText; }
    QLabel* IconLabel() const { return m_pIcon; }
    QPushButton* OkButton() const { return m_pOk; }

    // Where the box goes: centred over `owner` (over the work area when the owner is hidden or
    // minimised), then moved into the work area if it would stick out.
    static QPoint CentredPosition(const QSize& size, const QRect& ownerFrame, const QRect& workArea);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void Centre();
    QLabel* m_pText;
    QLabel* m_pIcon;
    QPushButton* m_pOk;
};
