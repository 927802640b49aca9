// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT

#include "colourrules.h"

#include <QApplication>
#include <QEvent>
#include <QScopedValueRollback>
#include <QWidget>

#include <vector>

namespace karvex {

namespace {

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

} // namespace

void borrowColour(QWidget *widget, QPalette::ColorRole role, QPalette::ColorRole from)
{
    ColourRules::of(widget).add({role, from, false});
}

void keepActiveColour(QWidget *widget, QPalette::ColorRole role)
{
    ColourRules::of(widget).add({role, role, true});
}

} // namespace karvex
