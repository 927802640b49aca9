#pragma once

#include <QColor>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPalette>
#include <QStatusBar>
#include <QTimer>
#include <QWidget>

#include <vector>

namespace karvex {

class CaptionPanel;

// The lamps' two colours; nothing else is ever written to a lamp.
inline const QColor clLime{0, 255, 0};
inline const QColor clGreen{0, 128, 0};
inline const QColor clRed{255, 0, 0};
inline const QColor clWhite{255, 255, 255};

// A round lamp with a fill colour and a thin black outline; reports presses of any button.
// Screen readers hear it as a read-only check box, checked while lit, which can be pressed
// when something listens. On a CaptionPanel the panel draws it, beneath its other children, and
// Qt sends the lamp no paint event of its own there: its updates are off while it sits on one.
class Lamp : public QWidget
{
    Q_OBJECT

public:
    explicit Lamp(QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor &color)
    {
        if (changeColor(color))
            repaintSoon();
    }
    void setLit(bool lit)
    {
        if (changeLit(lit))
            repaintSoon();
    }
    // The colour without a repaint, for a caller that repaints a row of lamps at once; true
    // when it changed.
    bool changeColor(const QColor &color);
    // The same for the two lamp colours, by a flag: a reply sets twelve lamps and compares no
    // colours.
    bool changeLit(bool lit);
    // An output lamp counts as unlit only when it is exactly clGreen.
    bool isLit() const { return m_lit; }
    // Whether a press does anything: only then is it offered to assistive tools.
    bool reactsToPress() const;

signals:
    void pressed(Qt::MouseButton button);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void litChanged();
    // The panel that draws the lamp, if it sits on one.
    CaptionPanel *panel() const;
    // A repaint of the lamp's place: by its panel, or by the lamp itself.
    void repaintSoon();

    QColor m_color = clGreen;
    bool m_lit = false;
    // m_color is the lamp colour m_lit names; false only after some other colour was written.
    bool m_plain = true;
};

// A flat panel with a background colour and a centred caption, and the lamps on it: a reply
// changes a row of them, and one pass of the panel's painter draws them for less than a painter
// of each lamp's own.
class CaptionPanel : public QFrame
{
    Q_OBJECT

public:
    explicit CaptionPanel(const QString &caption, QWidget *parent = nullptr);

    QString caption() const { return m_caption; }

    // Repaints the rectangle on the next pass of the event loop, with any other asked for until
    // then. Unlike update() it posts no event: that would wake the event loop through a system
    // call, inside the handler of the reply that changed the lamps.
    void repaintSoon(const QRect &rect);

protected:
    void paintEvent(QPaintEvent *event) override;
    void childEvent(QChildEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The lamps among the children, in their order.
    const std::vector<Lamp *> &lamps();

    QString m_caption;
    QRect m_dirty;
    QTimer m_repaint;
    std::vector<Lamp *> m_lamps;
    bool m_lampsStale = true;
    int m_lineHeight = -1; // the caption font's, once asked
};

// A counter display: a raised panel with its caption centred, reacting to a click.
class CounterDisplay : public QLabel
{
    Q_OBJECT

public:
    explicit CounterDisplay(QWidget *parent = nullptr);

    // Hides QLabel::setText so that screen readers learn the new value too: the display's text
    // is its value, and its name says which counter it is.
    void setText(const QString &text);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool m_pressed = false;
};

// The status line. Screen readers hear the message it shows as its name and its text.
class StatusLine : public QStatusBar
{
    Q_OBJECT

public:
    explicit StatusLine(QWidget *parent = nullptr);

private:
    QString m_announced; // the message assistive tools last heard of
};

// Says to assistive tools, in the marker's description, whether the device reports a load
// error; the marker's colour says it to the eye.
void announceLoadError(QWidget *marker, bool error);

// An opaque group box whose title sits on its etched frame line, so that controls placed 16
// pixels below its top edge stand inside the frame in any style.
class GroupBox : public QGroupBox
{
    Q_OBJECT

public:
    explicit GroupBox(const QString &title, QWidget *parent = nullptr);

    // Where the title's text is drawn, inside the box.
    QRect titleRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The title's place, measured once for the font and the title it was measured with: a
    // control inside the box repaints the box beneath it, and measuring a text costs more than
    // drawing the frame.
    mutable QRect m_titleRect;
    mutable QString m_measuredTitle;
};

// Paints one colour role of a widget in another role's colour of the application palette, and
// keeps doing so when the desktop's theme changes.
void borrowColour(QWidget *widget, QPalette::ColorRole role, QPalette::ColorRole from);

// Keeps a role of a widget (and of the children that inherit it) in its active colour while the
// widget is disabled too, through theme changes.
void keepActiveColour(QWidget *widget, QPalette::ColorRole role);

} // namespace karvex
