// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// A few ways to drive the window the way the operator and its timers do, against the real peers
// of peer_support.h, for the polling and connection tests.

#include "karvex.h"
#include "peer_support.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTest>

#include <memory>

namespace conntest {

inline const QString kClosedLine = QStringLiteral("Message from Program: ** connection closed **");
inline const QString kReconnectLine =
    QStringLiteral("Message from Program: ** start auto reconnect **");

inline std::unique_ptr<karvex::TForm1> makeForm()
{
    auto form = std::make_unique<karvex::TForm1>(std::make_unique<karvex::RecordingErrorDisplay>());
    form->show();
    return form;
}

inline QStringList &errorsOf(karvex::TForm1 &form)
{
    return static_cast<karvex::RecordingErrorDisplay &>(form.errorDisplay()).messages;
}

inline QStringList reportOf(karvex::TForm1 &form)
{
    form.flushReport();
    const QString text = form.Memo1->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

// One tick of Timer1 as its timeout runs it: an error goes to the display, not to the test.
inline void tick(karvex::TForm1 &form, int times = 1)
{
    for (int i = 0; i < times; ++i)
        karvex::runGuarded(form.errorDisplay(), [&form] { form.Timer1Timer(); });
}

inline void click(QPushButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton);
}

inline QString connectedText(const karvex::TForm1 &form)
{
    return QStringLiteral("connected to: ") + form.ed_ip->text() + QStringLiteral("  port: ") +
           form.ed_port->text();
}

inline bool groupsEnabled(const karvex::TForm1 &form)
{
    return form.pa_karvex->isEnabled() && form.gb_counter->isEnabled() && form.gb_set->isEnabled();
}

inline bool groupsDisabled(const karvex::TForm1 &form)
{
    return !form.pa_karvex->isEnabled() && !form.gb_counter->isEnabled() &&
           !form.gb_set->isEnabled();
}

// The operator's TCP open; true once the session is open.
inline bool openTcp(karvex::TForm1 &form, const QString &port)
{
    form.rb_tcp->setChecked(true);
    form.ed_ip->setText(QStringLiteral("127.0.0.1"));
    form.ed_port->setText(port);
    click(form.bt_connect);
    return QTest::qWaitFor([&] { return form.link().state() == karvex::wsConnected; }, kWaitMs);
}

// The operator's UDP open from any free local port; the session is open inside the click.
inline bool openUdp(karvex::TForm1 &form, const QString &port)
{
    form.rb_udp->setChecked(true);
    form.ed_ip->setText(QStringLiteral("127.0.0.1"));
    form.ed_port->setText(port);
    form.ed_local->setText(QStringLiteral("0"));
    click(form.bt_connect);
    return form.link().state() == karvex::wsConnected;
}

} // namespace conntest
