// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// What the secret and soak tests read from the window and from this process.

#include "karvex.h"
#include "sim_process.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <unistd.h>

namespace hardening {

inline constexpr int kWaitMs = 5000;

// This process's standard output and standard error, caught in a file from construction to
// finish(). Test macros must wait until then: their messages would be caught too.
class OutputCapture
{
public:
    OutputCapture()
    {
        if (!m_file.open())
            return;
        std::fflush(stdout);
        std::fflush(stderr);
        m_savedOut = ::dup(STDOUT_FILENO);
        m_savedErr = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDOUT_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~OutputCapture() { finish(); }

    bool active() const { return m_savedOut >= 0 && m_savedErr >= 0; }

    QByteArray finish()
    {
        if (m_savedOut >= 0) {
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(m_savedOut, STDOUT_FILENO);
            ::dup2(m_savedErr, STDERR_FILENO);
            ::close(m_savedOut);
            ::close(m_savedErr);
            m_savedOut = m_savedErr = -1;
            m_file.seek(0);
            m_caught = m_file.readAll();
        }
        return m_caught;
    }

private:
    QTemporaryFile m_file;
    int m_savedOut = -1;
    int m_savedErr = -1;
    QByteArray m_caught;
};

// Every text the window shows or hands to assistive tools, but the password entry's own text.
inline QStringList shownTexts(karvex::TForm1 &form)
{
    QStringList texts;
    auto widgets = form.findChildren<QWidget *>();
    widgets.append(&form);
    for (const QWidget *widget : widgets) {
        texts << widget->windowTitle() << widget->toolTip() << widget->statusTip()
              << widget->whatsThis() << widget->accessibleName() << widget->accessibleDescription();
        if (const auto *edit = qobject_cast<const QLineEdit *>(widget)) {
            texts << edit->displayText() << edit->placeholderText();
            if (edit != form.ed_password)
                texts << edit->text();
        } else if (const auto *label = qobject_cast<const QLabel *>(widget)) {
            texts << label->text();
        } else if (const auto *button = qobject_cast<const QAbstractButton *>(widget)) {
            texts << button->text();
        } else if (const auto *group = qobject_cast<const QGroupBox *>(widget)) {
            texts << group->title();
        } else if (const auto *memo = qobject_cast<const QPlainTextEdit *>(widget)) {
            texts << memo->toPlainText();
        } else if (const auto *panel = qobject_cast<const karvex::CaptionPanel *>(widget)) {
            texts << panel->caption();
        }
    }
    return texts;
}

} // namespace hardening
