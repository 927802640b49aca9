#include "windowstyle.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace karvex {

namespace {

bool framePictures = true;

// Fusion's drawing and metrics in the colours the desktop's style gives the application: it is
// kept, and asked for them as Qt asks the application's style, now and at each theme change.
class WindowStyle : public QProxyStyle
{
public:
    WindowStyle(QStyle *fusion, QStyle *desktop) : QProxyStyle(fusion), m_desktop(desktop)
    {
        desktop->setParent(this); // QApplication::setStyle deletes the style it replaces
    }

    QPalette standardPalette() const override { return m_desktop->standardPalette(); }
    using QProxyStyle::polish;
    void polish(QPalette &palette) override { m_desktop->polish(palette); }

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override
    {
        if (element != PE_PanelLineEdit || !drawFramePicture(option, painter, widget))
            QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option,
                            QPainter *painter, const QWidget *widget) const override
    {
        if (control != CC_ScrollBar || !drawInBands(control, option, painter, widget))
            QProxyStyle::drawComplexControl(control, option, painter, widget);
    }

private:
    // A picture of an entry's frame, as Fusion draws it over one plain colour.
    struct FramePicture
    {
        QSize size;
        qreal ratio;
        QImage::Format format;
        QRgb ground;
        QStyle::State state;
        qint64 palette;
        int lineWidth;
        int midLineWidth;
        int features;
        int shape;
        Qt::LayoutDirection direction;
        QImage image;
    };

    bool drawFramePicture(const QStyleOption *option, QPainter *painter,
                          const QWidget *widget) const;
    bool drawInBands(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                     const QWidget *widget) const;

    QStyle *m_desktop;
    // Fusion draws an entry's rounded frame with an antialiased path, several times the cost of
    // the entry's text: an entry whose text changes draws its frame from a picture.
    mutable std::vector<FramePicture> m_frames;
};

// The image a painter draws on when nothing stands between its pixels and the image's: a raster
// image, a transform of no more than the image's ratio as its scale and a translation, plain
// blending at full opacity. Null for anything else.
const QImage *plainImage(const QPainter &painter)
{
    QPaintEngine *engine = painter.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster || !engine->paintDevice() ||
        engine->paintDevice()->devType() != QInternal::Image)
        return nullptr;
    const auto *image = static_cast<const QImage *>(engine->paintDevice());
    const QTransform transform = painter.deviceTransform();
    const qreal ratio = image->devicePixelRatio();
    if (transform.type() > QTransform::TxScale || transform.m11() != ratio ||
        transform.m22() != ratio ||
        painter.compositionMode() != QPainter::CompositionMode_SourceOver ||
        painter.opacity() != 1.0)
        return nullptr;
    return image;
}

// Where the pixels under the frame are one opaque colour, as its parent painted them, the
// frame's pixels are a picture of it drawn once over that colour: the same blend of the same
// path. Anything else under it (a part of the entry outside the repaint, what another widget
// drew there), a painter that scales or blends otherwise, or a device that is no image has
// Fusion draw it as always.
bool WindowStyle::drawFramePicture(const QStyleOption *option, QPainter *painter,
                                   const QWidget *widget) const
{
    const auto *frame = qstyleoption_cast<const QStyleOptionFrame *>(option);
    const QImage *device = plainImage(*painter);
    if (!framePictures || !frame || !device || option->rect.isEmpty())
        return false;
    const QImage::Format format = device->format();
    if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32_Premultiplied &&
        format != QImage::Format_ARGB32)
        return false;
    const QTransform transform = painter->deviceTransform();
    const qreal ratio = device->devicePixelRatio();
    const QRectF placed = transform.mapRect(QRectF(option->rect));
    const QRect pixels = placed.toRect();
    if (QRectF(pixels) != placed || !device->rect().contains(pixels))
        return false;

    const QRgb ground = device->pixel(pixels.topLeft());
    if (qAlpha(ground) != 255)
        return false;
    const auto *first =
        reinterpret_cast<const QRgb *>(device->constScanLine(pixels.top())) + pixels.left();
    for (int x = 0; x < pixels.width(); ++x) {
        if (first[x] != ground)
            return false;
    }
    const std::size_t rowBytes = sizeof(QRgb) * static_cast<std::size_t>(pixels.width());
    for (int y = pixels.top() + 1; y <= pixels.bottom(); ++y) {
        if (std::memcmp(device->constScanLine(y) + sizeof(QRgb) * pixels.left(), first, rowBytes) !=
            0)
            return false;
    }

    const qint64 palette = option->palette.cacheKey();
    const QImage *picture = nullptr;
    for (const FramePicture &each : m_frames) {
        if (each.size == option->rect.size() && each.ratio == ratio && each.format == format &&
            each.ground == ground && each.state == option->state && each.palette == palette &&
            each.lineWidth == frame->lineWidth && each.midLineWidth == frame->midLineWidth &&
            each.features == int(frame->features) && each.shape == frame->frameShape &&
            each.direction == option->direction) {
            picture = &each.image;
            break;
        }
    }
    if (!picture) {
        QImage image(pixels.size(), format);
        image.setDevicePixelRatio(ratio);
        image.fill(ground);
        QStyleOptionFrame at(*frame);
        at.rect.moveTopLeft(QPoint());
        {
            QPainter on(&image);
            on.setFont(painter->font());
            on.setPen(painter->pen());
            on.setBrush(painter->brush());
            on.setBackground(painter->background());
            QProxyStyle::drawPrimitive(PE_PanelLineEdit, &at, &on, widget);
        }
        if (m_frames.size() >= 16)
            m_frames.clear();
        m_frames.push_back({option->rect.size(), ratio, format, ground, option->state, palette,
                            frame->lineWidth, frame->midLineWidth, int(frame->features),
                            frame->frameShape, option->direction, std::move(image)});
        picture = &m_frames.back().image;
    }
    painter->save();
    painter->setCompositionMode(QPainter::CompositionMode_Source);
    painter->drawImage(option->rect.topLeft(), *picture);
    painter->restore();
    return true;
}

// Qt's raster engine hands a blend of 96 spans or more to its thread pool in parts and waits for
// them: a fill of that many rows, or a line that long with a translucent pen (a span a pixel). A
// tall scroll bar's groove, its edge lines and a long handle are such blends, and waking the
// pool's threads for each costs several times the drawing, on every repaint of the bar. A control
// that tall is drawn band by band instead, each band a picture fewer rows high than that: what is
// under the band is copied into the picture, the style draws there with the painter's transform
// moved by whole pixels, and the picture goes back through the painter, whose clip applies as to
// any drawing. (The style's own clipping stays inside the band: Fusion replaces the clip for its
// groove's edge, which a clip set here would not survive.) Every pixel is the same blend of the
// same shapes. Anything other than an image painted with no more than a scale and a translation
// by whole pixels has Fusion draw as always, and so has a wide bar: cut across its length, a
// pixel where two of Fusion's translucent lines meet came out a shade darker.
bool WindowStyle::drawInBands(ComplexControl control, const QStyleOptionComplex *option,
                              QPainter *painter, const QWidget *widget) const
{
    constexpr int kBandRows = 64;
    constexpr int kMargin = 4;
    const QImage *device = plainImage(*painter);
    // Formats the copy back leaves as they were (a translucent pixel of one without its colours
    // premultiplied would not come back the same).
    if (!device || (device->format() != QImage::Format_RGB32 &&
                    device->format() != QImage::Format_ARGB32_Premultiplied))
        return false;
    const QTransform transform = painter->deviceTransform();
    const qreal ratio = device->devicePixelRatio();
    if (ratio != std::floor(ratio))
        return false;
    const QRectF placed = transform.mapRect(QRectF(option->rect));
    // With what the style draws beside the control (Fusion's handle reaches a pixel past it).
    const int margin = kMargin * static_cast<int>(ratio);
    const QRect pixels = placed.toRect().adjusted(-margin, -margin, margin, margin);
    if (QRectF(placed.toRect()) != placed || placed.height() <= kBandRows ||
        placed.width() >= placed.height() || !device->rect().contains(pixels))
        return false;

    const std::size_t rowBytes = 4 * static_cast<std::size_t>(pixels.width());
    QImage band(pixels.width(), kBandRows, device->format());
    band.setDevicePixelRatio(ratio);
    const QTransform toLogical = transform.inverted();
    for (int top = pixels.top(); top <= pixels.bottom(); top += kBandRows) {
        const int rows = std::min(kBandRows, pixels.bottom() + 1 - top);
        for (int row = 0; row < rows; ++row)
            std::memcpy(band.scanLine(row), device->constScanLine(top + row) + 4 * pixels.left(),
                        rowBytes);
        {
            QPainter on(&band);
            on.setRenderHints(painter->renderHints());
            on.setFont(painter->font());
            on.setPen(painter->pen());
            on.setBrush(painter->brush());
            on.setBrushOrigin(painter->brushOrigin());
            on.setBackground(painter->background());
            on.setBackgroundMode(painter->backgroundMode());
            on.setLayoutDirection(painter->layoutDirection());
            // The band's painter scales by the picture's ratio itself.
            on.setTransform(transform * QTransform::fromTranslate(-pixels.left(), -top) *
                            QTransform::fromScale(1 / ratio, 1 / ratio));
            QProxyStyle::drawComplexControl(control, option, &on, widget);
        }
        painter->save();
        painter->setCompositionMode(QPainter::CompositionMode_Source);
        painter->drawImage(toLogical.map(QPointF(pixels.left(), top)), band,
                           QRectF(0, 0, pixels.width(), rows));
        painter->restore();
    }
    return true;
}

// The program's command line as it was started: QApplication takes -style out of the
// arguments it keeps.
QStringList startArguments()
{
    QFile file(QStringLiteral("/proc/self/cmdline"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList arguments;
    for (const QByteArray &argument : file.readAll().split('\0'))
        arguments.append(QString::fromLocal8Bit(argument));
    if (!arguments.isEmpty() && arguments.last().isEmpty())
        arguments.removeLast(); // after the last argument's terminator
    return arguments;
}

} // namespace

void setEntryFramePictures(bool on)
{
    framePictures = on;
}

bool namesStyle(const QStringList &arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        QStringView argument = arguments[i];
        if (argument.startsWith(QLatin1String("--")))
            argument = argument.mid(1);
        if (argument.startsWith(QLatin1String("-style=")) && argument.size() > 7)
            return true;
        if (argument == QLatin1String("-style") && i + 1 < arguments.size())
            return true;
    }
    return false;
}

void useWindowStyle()
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    QStyle *current = QApplication::style();
    // Fusion itself is wrapped too: its colours are already the desktop's, and the entries'
    // frames come from pictures.
    if (dynamic_cast<WindowStyle *>(current) || namesStyle(startArguments()))
        return;
    QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    if (!fusion)
        return;
    QApplication::setStyle(new WindowStyle(fusion, current));
}

} // namespace karvex
