#include "widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QResizeEvent>
#include <QScopedValueRollback>

#include <optional>
#include <utility>
#include <vector>

namespace karvex {

namespace {

// A lamp for assistive tools: a read-only check box, checked while lit, with "on" or "off" as
// its value, which can be pressed like a click when the lamp reacts to presses. (The indicator
// role would say the same, but desktops' screen readers know it only as "unknown".)
class LampAccessible : public QAccessibleWidget
{
public:
    explicit LampAccessible(Lamp *lamp) : QAccessibleWidget(lamp, QAccessible::CheckBox) {}

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        state.checkable = true;
        state.checked = lamp()->isLit();
        state.readOnly = true;
        return state;
    }

    QString text(QAccessible::Text t) const override
    {
        // Asked for, not stored on the widget: a reply changes up to twelve lamps.
        if (t == QAccessible::Value)
            return lamp()->isLit() ? QStringLiteral("on") : QStringLiteral("off");
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (pressable())
            names.prepend(pressAction());
        return names;
    }

    void doAction(const QString &name) override
    {
        if (name == pressAction() && pressable())
            emit lamp()->pressed(Qt::LeftButton);
        else
            QAccessibleWidget::doAction(name);
    }

private:
    Lamp *lamp() const { return static_cast<Lamp *>(widget()); }
    bool pressable() const { return lamp()->reactsToPress() && lamp()->isEnabled(); }
};

// A line of text that a widget shows and nobody edits, as assistive tools read it: through the
// text interface, so that a change reaches them as a text event, and as one of its texts (its
// name, say) while there is a line to show.
class ShownTextAccessible : public QAccessibleWidget, public QAccessibleTextInterface
{
public:
    ShownTextAccessible(QWidget *widget, QAccessible::Role role, QAccessible::Text shownAs)
        : QAccessibleWidget(widget, role), m_shownAs(shownAs)
    {}

    QString text(QAccessible::Text t) const override
    {
        if (t == m_shownAs && !shown().isEmpty())
            return shown();
        return QAccessibleWidget::text(t);
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // Nothing is selected and there is no caret.
    void selection(int, int *start, int *end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int *start, int *end) const override
    {
        *start = *end = offset;
        return {};
    }

    QString text(int start, int end) const override { return shown().mid(start, end - start); }
    int characterCount() const override { return int(shown().size()); }

    QRect characterRect(int offset) const override
    {
        const QString line = shown();
        if (offset < 0 || offset >= line.size())
            return {};
        const QFontMetrics metrics = widget()->fontMetrics();
        const QRect drawn = metrics.boundingRect(area(), flags(), line);
        const QRect character(drawn.left() + metrics.horizontalAdvance(line.left(offset)),
                              drawn.top(), metrics.horizontalAdvance(line.at(offset)),
                              drawn.height());
        return character.translated(widget()->mapToGlobal(QPoint()));
    }

    int offsetAtPoint(const QPoint &point) const override
    {
        for (int offset = 0; offset < characterCount(); ++offset) {
            if (characterRect(offset).contains(point))
                return offset;
        }
        return -1;
    }

protected:
    // The text, and where and how the widget draws it.
    virtual QString shown() const = 0;
    virtual QRect area() const = 0;
    virtual int flags() const = 0;

private:
    QAccessible::Text m_shownAs;
};

// A counter display: its name says which counter, its text (and value) is the count.
class CounterAccessible : public ShownTextAccessible
{
public:
    explicit CounterAccessible(CounterDisplay *display)
        : ShownTextAccessible(display, QAccessible::StaticText, QAccessible::Value)
    {}

protected:
    QString shown() const override { return display()->text(); }
    QRect area() const override { return display()->contentsRect(); }
    int flags() const override { return int(display()->alignment()) | Qt::TextSingleLine; }

private:
    CounterDisplay *display() const { return static_cast<CounterDisplay *>(widget()); }
};

// The status line: its name and its text are the message it shows; with none, its own name.
class StatusLineAccessible : public ShownTextAccessible
{
public:
    explicit StatusLineAccessible(StatusLine *line)
        : ShownTextAccessible(line, QAccessible::StatusBar, QAccessible::Name)
    {}

protected:
    QString shown() const override { return line()->currentMessage(); }
    // Where QStatusBar draws its message while it holds no widgets.
    QRect area() const override { return line()->rect().adjusted(6, 0, -12, 0); }
    int flags() const override { return Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine; }

private:
    StatusLine *line() const { return static_cast<StatusLine *>(widget()); }
};

QAccessibleInterface *accessibleInterface(const QString &key, QObject *object)
{
    if (key == QLatin1String(Lamp::staticMetaObject.className())) {
        if (auto *lamp = qobject_cast<Lamp *>(object))
            return new LampAccessible(lamp);
    } else if (key == QLatin1String(CounterDisplay::staticMetaObject.className())) {
        if (auto *display = qobject_cast<CounterDisplay *>(object))
            return new CounterAccessible(display);
    } else if (key == QLatin1String(StatusLine::staticMetaObject.className())) {
        if (auto *line = qobject_cast<StatusLine *>(object))
            return new StatusLineAccessible(line);
    }
    return nullptr;
}

// Before the first of these widgets is asked for its interface, which the cache then keeps.
void installAccessibleInterfaces()
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleInterface);
        return true;
    }();
    Q_UNUSED(installed);
}

// A text that changed, for a listening assistive tool.
void announceText(QObject *source, const QString &before, const QString &after)
{
    if (before == after || !QAccessible::isActive())
        return;
    QAccessibleTextUpdateEvent event(source, 0, before, after);
    QAccessible::updateAccessibility(&event);
}

// The colours a widget borrows from the application's palette: one set of rules per widget,
// applied again whenever the desktop's theme changes.
class ColourRules : public QObject
{
public:
    struct Rule
    {
        QPalette::ColorRole role;
        QPalette::ColorRole from;
        bool activeEverywhere;
    };

    static ColourRules &of(QWidget *widget)
    {
        static const QString kName = QStringLiteral("karvex_colour_rules");
        auto *rules = widget->findChild<QObject *>(kName, Qt::FindDirectChildrenOnly);
        if (!rules) {
            rules = new ColourRules(widget);
            rules->setObjectName(kName);
        }
        return *static_cast<ColourRules *>(rules);
    }

    void add(const Rule &rule)
    {
        m_rules.push_back(rule);
        apply();
    }

    // A new theme reaches a widget either from the application or through its parent.
    bool eventFilter(QObject *, QEvent *event) override
    {
        const auto type = event->type();
        if (!m_applying &&
            (type == QEvent::ApplicationPaletteChange || type == QEvent::PaletteChange))
            apply();
        return false;
    }

private:
    explicit ColourRules(QWidget *widget) : QObject(widget) { widget->installEventFilter(this); }

    // Read from the application's palette: the widget's own is resolved only after this filter.
    // The new palette sets only the borrowed roles, so every other keeps following the theme.
    void apply()
    {
        auto *widget = static_cast<QWidget *>(parent());
        const QPalette theme = QApplication::palette(widget);
        const QScopedValueRollback applying(m_applying, true);
        QPalette palette;
        for (const Rule &rule : m_rules) {
            for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
                const auto source = rule.activeEverywhere ? QPalette::Active : group;
                palette.setColor(group, rule.role, theme.color(source, rule.from));
            }
        }
        widget->setPalette(palette);
    }

    std::vector<Rule> m_rules;
    bool m_applying = false;
};

// An antialiased circle costs far more than a copy, and every reply repaints up to twelve
// lamps in two colours: each lamp picture is drawn once per colour, size, pixel ratio and
// ground. With no ground (0) the picture is the circle alone, to be laid over whatever is
// beneath it; with a ground colour it is the circle already laid over that colour, opaque, so
// that a lamp on a panel of that colour is a copy and not a blend of each of its pixels.
const QPixmap &lampPicture(const QColor &color, QSize size, qreal ratio, QRgb ground = 0)
{
    struct Picture
    {
        QRgb color;
        QSize size;
        qreal ratio;
        QRgb ground;
        QPixmap pixmap;
    };
    // Never destroyed: a static destructor would free the pixmaps after the application.
    static auto &pictures = *new std::vector<Picture>;
    const QRgb rgba = color.rgba();
    for (const Picture &picture : pictures) {
        if (picture.color == rgba && picture.size == size && picture.ratio == ratio &&
            picture.ground == ground)
            return picture.pixmap;
    }
    QPixmap pixmap;
    if (ground == 0) {
        pixmap = QPixmap(size * ratio);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::black, 1));
        painter.setBrush(color);
        painter.drawEllipse(QRectF(QPointF(), QSizeF(size)).adjusted(0.5, 0.5, -0.5, -0.5));
    } else {
        // The same blend of the same circle that a panel of this colour would make beneath it.
        const QPixmap circle = lampPicture(color, size, ratio);
        QImage image(size * ratio, QImage::Format_RGB32);
        image.setDevicePixelRatio(ratio);
        image.fill(ground);
        QPainter painter(&image);
        painter.drawPixmap(QPoint(), circle);
        painter.end();
        pixmap = QPixmap::fromImage(std::move(image));
    }
    if (pictures.size() >= 32)
        pictures.clear();
    pictures.push_back({rgba, size, ratio, ground, pixmap});
    return pictures.back().pixmap;
}

// The device painted on, not the widget: a picture of the window may have its own ratio.
qreal deviceRatio(QPainter &painter)
{
    return painter.paintEngine()->paintDevice()->devicePixelRatio();
}

} // namespace

Lamp::Lamp(QWidget *parent) : QWidget(parent)
{
    installAccessibleInterfaces();
    setFocusPolicy(Qt::NoFocus);
    setUpdatesEnabled(!panel());
}

CaptionPanel *Lamp::panel() const
{
    return qobject_cast<CaptionPanel *>(parentWidget());
}

void Lamp::repaintSoon()
{
    // On a panel, with any row the panel repaints on the same pass.
    if (CaptionPanel *drawer = panel())
        drawer->repaintSoon(geometry());
    else
        update();
}

bool Lamp::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
        // Only the panel beneath draws a lamp that sits on one; elsewhere the lamp draws itself.
        setUpdatesEnabled(!panel());
        break;
    case QEvent::Show:
    case QEvent::Hide:
        // With its updates off, Qt leaves the lamp's place as it was: the panel repaints it.
        if (CaptionPanel *drawer = panel())
            drawer->update(geometry());
        break;
    case QEvent::Move:
        if (CaptionPanel *drawer = panel()) {
            drawer->update(QRect(static_cast<QMoveEvent *>(event)->oldPos(), size()));
            drawer->update(geometry());
        }
        break;
    case QEvent::Resize:
        if (CaptionPanel *drawer = panel()) {
            drawer->update(QRect(pos(), static_cast<QResizeEvent *>(event)->oldSize()));
            drawer->update(geometry());
        }
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

bool Lamp::changeLit(bool lit)
{
    if (lit == m_lit && m_plain)
        return false;
    const bool wasLit = m_lit;
    m_lit = lit;
    m_plain = true;
    m_color = lit ? clLime : clGreen;
    if (wasLit != lit)
        litChanged();
    return true;
}

bool Lamp::changeColor(const QColor &color)
{
    if (color == clLime || color == clGreen)
        return changeLit(color == clLime);
    if (!m_plain && color == m_color)
        return false;
    const bool wasLit = m_lit;
    m_color = color;
    m_lit = true; // anything but clGreen counts as lit
    m_plain = false;
    if (!wasLit)
        litChanged();
    return true;
}

void Lamp::litChanged()
{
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
    // Only a lamp that no panel draws, or a picture of a lamp alone, comes here.
    QPainter painter(this);
    painter.drawPixmap(QPoint(), lampPicture(color(), size(), deviceRatio(painter)));
}

void Lamp::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    emit pressed(event->button());
}

CaptionPanel::CaptionPanel(const QString &caption, QWidget *parent)
    : QFrame(parent), m_caption(caption)
{
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(true);
    setAccessibleName(caption);
    m_repaint.setSingleShot(true);
    m_repaint.setTimerType(Qt::PreciseTimer);
    m_repaint.setInterval(0);
    connect(&m_repaint, &QTimer::timeout, this, [this] {
        const QRect dirty = std::exchange(m_dirty, QRect());
        repaint(dirty);
    });
}

void CaptionPanel::repaintSoon(const QRect &rect)
{
    m_dirty |= rect;
    if (!m_repaint.isActive())
        m_repaint.start();
}

void CaptionPanel::paintEvent(QPaintEvent *event)
{
    // A frame of no shape draws nothing: no painter for it.
    if (frameShape() != QFrame::NoFrame)
        QFrame::paintEvent(event);
    const QRegion &region = event->region();
    std::optional<QPainter> painter;
    // Beneath its children, as each lamp drew itself over the panel. Where the panel's own
    // background is one plain colour and the lamp lies wholly on it, inside any frame, the lamp
    // picture laid over that colour is what the blend would give.
    QRgb ground = 0;
    const QBrush &background = palette().brush(backgroundRole());
    if (autoFillBackground() && background.style() == Qt::SolidPattern && background.isOpaque() &&
        !testAttribute(Qt::WA_StyledBackground))
        ground = background.color().rgba();
    // Asked once a paint, not once a lamp: a row repaints twelve lamps of the same few looks.
    const QRect bounds = region.boundingRect();
    const bool oneRect = region.rectCount() == 1;
    const QRect contents = contentsRect();
    qreal ratio = 1;
    struct Picked
    {
        QRgb color;
        QSize size;
        QRgb ground;
        const QPixmap *picture; // stays where it is until the next lookup
    };
    std::optional<Picked> last;
    for (Lamp *lamp : lamps()) {
        const QRect place = lamp->geometry();
        if (lamp->isHidden() || !bounds.intersects(place) ||
            (!oneRect && !region.intersects(place)))
            continue;
        if (!painter) {
            painter.emplace(this);
            ratio = deviceRatio(*painter);
        }
        const QRgb color = lamp->color().rgba();
        const QRgb under = ground != 0 && contents.contains(place) ? ground : 0;
        if (!last || last->color != color || last->size != place.size() || last->ground != under)
            last = Picked{color, place.size(), under,
                          &lampPicture(lamp->color(), place.size(), ratio, under)};
        painter->drawPixmap(place.topLeft(), *last->picture);
    }
    // A lamp's repaint leaves the caption's line alone: laying out its text again costs more
    // than the lamp.
    if (m_lineHeight < 0)
        m_lineHeight = fontMetrics().height();
    if (!region.intersects(QRect(0, (height() - m_lineHeight) / 2 - 2, width(), m_lineHeight + 4)))
        return;
    if (!painter)
        painter.emplace(this);
    painter->setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter->drawText(rect(), Qt::AlignCenter, m_caption);
}

const std::vector<Lamp *> &CaptionPanel::lamps()
{
    if (m_lampsStale) {
        m_lamps.clear();
        for (QObject *child : children()) {
            if (auto *lamp = qobject_cast<Lamp *>(child))
                m_lamps.push_back(lamp);
        }
        m_lampsStale = false;
    }
    return m_lamps;
}

void CaptionPanel::childEvent(QChildEvent *event)
{
    // Added children are not yet of their own class here: look again at the next paint.
    if (event->added() || event->removed())
        m_lampsStale = true;
    QFrame::childEvent(event);
}

void CaptionPanel::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        m_lineHeight = -1;
    QFrame::changeEvent(event);
}

CounterDisplay::CounterDisplay(QWidget *parent) : QLabel(parent)
{
    installAccessibleInterfaces();
    setFocusPolicy(Qt::NoFocus);
    setAlignment(Qt::AlignCenter);
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setAutoFillBackground(true);
    setTextFormat(Qt::PlainText);
}

void CounterDisplay::setText(const QString &text)
{
    const QString before = QLabel::text();
    QLabel::setText(text);
    setAccessibleDescription(text);
    announceText(this, before, text);
}

void CounterDisplay::mousePressEvent(QMouseEvent *event)
{
    m_pressed = event->button() == Qt::LeftButton;
    event->accept();
}

void CounterDisplay::mouseReleaseEvent(QMouseEvent *event)
{
    const bool click = m_pressed && event->button() == Qt::LeftButton &&
                       rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click)
        emit clicked();
}

StatusLine::StatusLine(QWidget *parent) : QStatusBar(parent)
{
    installAccessibleInterfaces();
    // QStatusBar itself tells of the new name.
    connect(this, &QStatusBar::messageChanged, this, [this](const QString &message) {
        announceText(this, m_announced, message);
        m_announced = message;
    });
}

void announceLoadError(QWidget *marker, bool error)
{
    marker->setAccessibleDescription(error ? QStringLiteral("The device reports a load error.")
                                           : QString());
}

GroupBox::GroupBox(const QString &title, QWidget *parent) : QGroupBox(title, parent)
{
    setAutoFillBackground(true);
}

QRect GroupBox::titleRect() const
{
    if (m_titleRect.isNull() || m_measuredTitle != title()) {
        const QFontMetrics metrics(font());
        m_measuredTitle = title();
        m_titleRect = {8, 0, metrics.horizontalAdvance(m_measuredTitle) + 2, metrics.height()};
    }
    return m_titleRect;
}

void GroupBox::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange)
        m_titleRect = QRect();
    QGroupBox::changeEvent(event);
}

void GroupBox::paintEvent(QPaintEvent *event)
{
    // Only what the region reaches: inside the frame lines and away from the title there is
    // nothing of the box's own to draw.
    const QRect bounds = event->region().boundingRect();
    const QRect label = titleRect();
    // An etched line: a dark one with a light one beside it, through the title's middle.
    const QRect frame = rect().adjusted(0, label.height() / 2, -1, -1);
    const bool lines = !frame.adjusted(2, 2, -2, -2).contains(bounds);
    // The band the title stands in, whole: a glyph may reach a little past its advance.
    const bool titled = bounds.intersects(QRect(0, 0, width(), label.height() + 2));
    const QRect titleArea = label.adjusted(-2, 0, 0, 0);
    if (!lines && !titled)
        return;
    QPainter painter(this);
    if (lines) {
        painter.setPen(palette().color(QPalette::Dark));
        painter.drawRect(frame.adjusted(0, 0, -1, -1));
        painter.setPen(palette().color(QPalette::Light));
        painter.drawRect(frame.adjusted(1, 1, 0, 0));
    }
    if (titled) {
        painter.fillRect(titleArea, palette().brush(backgroundRole()));
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(label.adjusted(1, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title());
    }
}

void borrowColour(QWidget *widget, QPalette::ColorRole role, QPalette::ColorRole from)
{
    ColourRules::of(widget).add({role, from, false});
}

void keepActiveColour(QWidget *widget, QPalette::ColorRole role)
{
    ColourRules::of(widget).add({role, role, true});
}

} // namespace karvex
