// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "devicesession.h"

namespace karvex {

class TForm1;

// The window's entries, check boxes and protocol buttons as the session's settings: read at the
// moment the session asks, never copied.
class FormSettings : public SessionSettings
{
public:
    explicit FormSettings(const TForm1 &form) : m_form(form) {}

    bool udp() const override;
    QString address() const override;
    QString port() const override;
    QString localPort() const override;
    std::string password() const override;
    bool autoReconnect() const override;
    TickJobs tickJobs() const override;

private:
    const TForm1 &m_form;
};

} // namespace karvex
