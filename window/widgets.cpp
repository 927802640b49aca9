#include "widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEvent>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QScopedValueRollback>

#include <vector>

namespace karvex {

namespace {

// A lamp for assistive tools: an indicator whose value is "on" or "off", which can be pressed
// like a click when the lamp reacts to presses.
class LampAccessible : public QAccessibleWidget
{
public:
    explicit LampAccessible(Lamp *lamp) : QAccessibleWidget(lamp, QAccessible::Indicator) {}

    QString text(QAccessible::Text t) const override
    {
        // Asked for, not stored on the widget: a reply changes up to twelve lamps.
        if (t == QAccessible::Value || t == QAccessible::Description)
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

QAccessibleInterface *lampInterface(const QString &key, QObject *object)
{
    if (key == QLatin1String(Lamp::staticMetaObject.className())) {
        if (auto *lamp = qobject_cast<Lamp *>(object))
            return new LampAccessible(lamp);
    }
    return nullptr;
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
// lamps in two colours: each lamp picture is drawn once per colour, size and pixel ratio.
const QPixmap &lampPicture(const QColor &color, QSize size, qreal ratio)
{
    struct Picture
    {
        QRgb color;
        QSize size;
        qreal ratio;
        QPixmap pixmap;
    };
    // Never destroyed: a static destructor would free the pixmaps after the application.
    static auto &pictures = *new std::vector<Picture>;
    const QRgb rgba = color.rgba();
    for (const Picture &picture : pictures) {
        if (picture.color == rgba && picture.size == size && picture.ratio == ratio)
            return picture.pixmap;
    }
    if (pictures.size() >= 16)
        pictures.clear();
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(color);
    painter.drawEllipse(QRectF(QPointF(), QSizeF(size)).adjusted(0.5, 0.5, -0.5, -0.5));
    painter.end();
    pictures.push_back({rgba, size, ratio, pixmap});
    return pictures.back().pixmap;
}

} // namespace

Lamp::Lamp(QWidget *parent) : QWidget(parent)
{
    static const bool interfaceInstalled = [] {
        QAccessible::installFactory(lampInterface);
        return true;
    }();
    Q_UNUSED(interfaceInstalled);
    setFocusPolicy(Qt::NoFocus);
}

bool Lamp::changeColor(const QColor &color)
{
    if (color == m_color)
        return false;
    const bool wasLit = isLit();
    m_color = color;
    // Only a listening assistive tool hears of the change; one that starts later asks.
    if (wasLit != isLit() && QAccessible::isActive()) {
        QAccessibleEvent described(this, QAccessible::DescriptionChanged);
        QAccessible::updateAccessibility(&described);
        QAccessible::State changed;
        changed.checked = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
    return true;
}

bool Lamp::reactsToPress() const
{
    return isSignalConnected(QMetaMethod::fromSignal(&Lamp::pressed));
}

void Lamp::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The device painted on, not the widget: a picture of the window may have its own ratio.
    const qreal ratio = painter.paintEngine()->paintDevice()->devicePixelRatio();
    painter.drawPixmap(0, 0, lampPicture(m_color, size(), ratio));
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
}

void CaptionPanel::paintEvent(QPaintEvent *event)
{
    QFrame::paintEvent(event);
    // A lamp's repaint leaves the caption's line alone: laying out its text again costs more
    // than the lamp.
    const int line = fontMetrics().height();
    if (!event->region().intersects(QRect(0, (height() - line) / 2 - 2, width(), line + 4)))
        return;
    QPainter painter(this);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignCenter, m_caption);
}

CounterDisplay::CounterDisplay(QWidget *parent) : QLabel(parent)
{
    setFocusPolicy(Qt::NoFocus);
    setAlignment(Qt::AlignCenter);
    setFrameStyle(QFrame::Panel | QFrame::Raised);
    setAutoFillBackground(true);
    setTextFormat(Qt::PlainText);
}

void CounterDisplay::setText(const QString &text)
{
    QLabel::setText(text);
    setAccessibleDescription(text);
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

GroupBox::GroupBox(const QString &title, QWidget *parent) : QGroupBox(title, parent)
{
    setAutoFillBackground(true);
}

QRect GroupBox::titleRect() const
{
    const QFontMetrics metrics(font());
    return {8, 0, metrics.horizontalAdvance(title()) + 2, metrics.height()};
}

void GroupBox::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const QRect label = titleRect();
    // An etched line: a dark one with a light one beside it, through the title's middle.
    const QRect frame = rect().adjusted(0, label.height() / 2, -1, -1);
    painter.setPen(palette().color(QPalette::Dark));
    painter.drawRect(frame.adjusted(0, 0, -1, -1));
    painter.setPen(palette().color(QPalette::Light));
    painter.drawRect(frame.adjusted(1, 1, 0, 0));
    painter.fillRect(label.adjusted(-2, 0, 0, 0), palette().brush(backgroundRole()));
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(label.adjusted(1, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, title());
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
