// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#include "lamp.h"

#include "accessibility.h"

#include <QAccessible>
#include <QImage>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>

#include <utility>
#include <vector>

namespace karvex {

namespace {

// An antialiased circle costs many times a copy, and a reply repaints up to twelve lamps: each
// picture is drawn once per colour, size and pixel ratio.
const QImage &lampPicture(const QColor &color, QSize size, qreal ratio)
{
    struct Picture
    {
        QRgb color;
        QSize size;
        qreal ratio;
        QImage image;
    };
    static std::vector<Picture> pictures;
    const QRgb rgb = color.rgb();
    for (const Picture &picture : pictures) {
        if (picture.color == rgb && picture.size == size && picture.ratio == ratio)
            return picture.image;
    }
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(color);
    painter.drawEllipse(QRectF(QPointF(), QSizeF(size)).adjusted(0.5, 0.5, -0.5, -0.5));
    painter.end();
    if (pictures.size() >= 16)
        pictures.clear();
    pictures.push_back({rgb, size, ratio, std::move(image)});
    return pictures.back().image;
}

} // namespace

Lamp::Lamp(QWidget *parent) : QWidget(parent)
{
    installAccessibleInterfaces();
    setFocusPolicy(Qt::NoFocus);
}

void Lamp::setLit(bool lit)
{
    if (lit == m_lit)
        return;
    m_lit = lit;
    update();
    // Only a listening assistive tool hears of the change; one that starts later asks.
    if (!QAccessible::isActive())
        return;
    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

bool Lamp::reactsToPress() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&Lamp::pressed));
}

void Lamp::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The ratio of the device painted on, not the widget's: a picture of the window may have
    // its own.
    const qreal ratio = painter.paintEngine()->paintDevice()->devicePixelRatio();
    painter.drawImage(QPoint(), lampPicture(color(), size(), ratio));
}

void Lamp::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    emit pressed(event->button());
}

} // namespace karvex
