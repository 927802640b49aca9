// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "look.h"

#include <QFile>
#include <QIconEngine>
#include <QPainter>

// The window's font and icon: what the program looks like wherever it runs.

namespace karvex {

// Stands in for "MS Sans Serif": an outline font, so it scales, in which every caption fits its
// control at the sizes below (Arial's metrics, narrower than DejaVu Sans).
const QString kWindowFontFamily = QStringLiteral("Liberation Sans");

namespace {

// The classic 8-point dialog font is 11 pixels high at 96 dots per inch.
constexpr int kWindowFontPixels = 11;

// Loads the SVG icon engine (a plugin and its library) only when a size is first asked for:
// many platforms never ask, and the engine then draws each size on demand.
class DeferredIconEngine : public QIconEngine
{
public:
    explicit DeferredIconEngine(const QString &file) : m_file(file) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override
    {
        return icon().pixmap(size, scale, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon().availableSizes(mode, state);
    }
    // Asked as the window takes the icon: the picture's being there answers without the engine.
    bool isNull() override { return m_loaded ? m_icon.isNull() : !QFile::exists(m_file); }
    QString key() const override { return QStringLiteral("karvex-deferred"); }
    QIconEngine *clone() const override { return new DeferredIconEngine(m_file); }

private:
    QIcon &icon()
    {
        if (!m_loaded) {
            m_icon = QIcon(m_file);
            m_loaded = true;
        }
        return m_icon;
    }

    QString m_file;
    QIcon m_icon;
    bool m_loaded = false;
};

} // namespace

QFont windowFont()
{
    QFont font(kWindowFontFamily);
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(kWindowFontPixels);
    return font;
}

QFont pixelFont(const QFont &base, int pixels, bool bold)
{
    QFont font(base);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QIcon applicationIcon()
{
    return QIcon(new DeferredIconEngine(QStringLiteral(":/karvex/karvex12.svg")));
}

} // namespace karvex
