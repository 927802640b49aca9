// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The main window's ways to its History window: Ctrl+H, and "Show history" in the menus of the
// report area and of the indicator panel.
#include "historywindow.h"
#include "karvex.h"
#include "reportview.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>

namespace karvex {

namespace {

// The indicator panel's menu: a right click anywhere on it but on an output lamp, whose press
// switches the output. The panel is disabled while no session is open and then gets no events
// of its own; the press comes to the window instead, so the window is where it is heard.
class LampPanelMenu : public QObject
{
public:
    LampPanelMenu(TForm1 &form, QAction &show) : QObject(&form), m_form(form), m_show(show)
    {
        form.installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != &m_form || event->type() != QEvent::ContextMenu)
            return false;
        const auto *menuEvent = static_cast<QContextMenuEvent *>(event);
        if (menuEvent->reason() != QContextMenuEvent::Mouse || !onPanel(menuEvent->pos()))
            return false;
        auto *menu = new QMenu(&m_form);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addAction(&m_show);
        menu->popup(menuEvent->globalPos());
        return true;
    }

private:
    bool onPanel(const QPoint &at) const
    {
        const QWidget *panel = m_form.pa_karvex;
        if (!panel->isVisible() || !panel->geometry().contains(at))
            return false;
        const QPoint inPanel = panel->mapFrom(&m_form, at);
        return std::none_of(
            m_form.sh_led_out.begin(), m_form.sh_led_out.end(),
            [&inPanel](const Lamp *lamp) { return lamp->geometry().contains(inPanel); });
    }

    TForm1 &m_form;
    QAction &m_show;
};

} // namespace

void TForm1::attachHistory()
{
    auto *show = new QAction(QStringLiteral("Show history"), this);
    show->setObjectName(QStringLiteral("showHistory"));
    show->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    show->setShortcutContext(Qt::WindowShortcut);
    addAction(show);
    connect(show, &QAction::triggered, this, guarded([this] { showHistory(); }));
    if (auto *view = m_report->findChild<ReportView *>())
        view->addMenuAction(show);
    // An output lamp takes every button itself; no menu comes of it.
    for (Lamp *lamp : sh_led_out)
        lamp->setContextMenuPolicy(Qt::PreventContextMenu);
    new LampPanelMenu(*this, *show);
}

HistoryWindow &TForm1::showHistory()
{
    if (!m_historyWindow)
        m_historyWindow = std::make_unique<HistoryWindow>(m_recorder, *m_errors, this);
    m_historyWindow->show();
    m_historyWindow->raise();
    m_historyWindow->activateWindow();
    return *m_historyWindow;
}

} // namespace karvex
