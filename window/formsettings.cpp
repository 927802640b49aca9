// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "formsettings.h"

#include "karvex.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>

namespace karvex {

bool FormSettings::udp() const
{
    return !m_form.rb_tcp->isChecked();
}

QString FormSettings::address() const
{
    return m_form.ed_ip->text();
}

QString FormSettings::port() const
{
    return m_form.ed_port->text();
}

QString FormSettings::localPort() const
{
    return m_form.ed_local->text();
}

std::string FormSettings::password() const
{
    return wireText(m_form.ed_password->text(), QStringLiteral("The password"));
}

bool FormSettings::autoReconnect() const
{
    // Its state counts whether or not the box is in view.
    return m_form.cb_autoreconnect->isChecked();
}

TickJobs FormSettings::tickJobs() const
{
    return {m_form.cb_goround->isChecked(), m_form.cb_autoinp->isChecked()};
}

} // namespace karvex
