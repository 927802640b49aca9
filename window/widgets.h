#pragma once

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QWidget>

namespace karvex {

// The lamps' two colours; nothing else is ever written to a lamp.
inline const QColor clLime{0, 255, 0};
inline const QColor clGreen{0, 128, 0};
inline const QColor clRed{255, 0, 0};
inline const QColor clWhite{255, 255, 255};

// A round lamp with a fill colour and a thin black outline; reports presses of any button.
class Lamp : public QWidget
{
    Q_OBJECT

public:
    explicit Lamp(QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);
    void setLit(bool lit) { setColor(lit ? clLime : clGreen); }
    // An output lamp counts as unlit only when it is exactly clGreen.
    bool isLit() const { return m_color != clGreen; }

signals:
    void pressed(Qt::MouseButton button);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QColor m_color = clGreen;
};

// A flat panel with a background colour and a centred caption.
class CaptionPanel : public QFrame
{
    Q_OBJECT

public:
    explicit CaptionPanel(const QString &caption, QWidget *parent = nullptr);

    QString caption() const { return m_caption; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_caption;
};

// A counter display: a raised panel with its caption centred, reacting to a click.
class CounterDisplay : public QLabel
{
    Q_OBJECT

public:
    explicit CounterDisplay(QWidget *parent = nullptr);

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool m_pressed = false;
};

} // namespace karvex
