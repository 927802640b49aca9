// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include <QString>
#include <QStringList>

#include <deque>
#include <optional>

class QWidget;

namespace karvex {

// Where the window's errors go: a modal box in the program, a recorder in tests.
class ErrorDisplay
{
public:
    virtual ~ErrorDisplay() = default;
    virtual void showError(const QString &message) = 0;
};

// One modal box at a time, titled with the program's name. A box runs a nested event loop, so
// timers and the link go on while it is open; errors raised meanwhile wait their turn and are
// shown one after another once the open box is closed. None is dropped.
class MessageBoxErrorDisplay : public ErrorDisplay
{
public:
    explicit MessageBoxErrorDisplay(QWidget *parent = nullptr);

    void showError(const QString &message) override;
    std::size_t waiting() const { return m_queue.size(); }

private:
    QWidget *m_parent;
    std::deque<QString> m_queue;
    bool m_showing = false;
};

// Keeps every message, for tests.
class RecordingErrorDisplay : public ErrorDisplay
{
public:
    void showError(const QString &message) override { messages.append(message); }

    QStringList messages;
};

// The errors of the jobs the program runs by itself on its timers. A job that fails the same way
// on every tick would raise a new box right after each OK: an error that repeats the one a timer
// job last showed is not shown again until its text changes or the operator starts over by
// clicking connect or disconnect. The operator's own actions show every error they raise.
class TimerJobErrors
{
public:
    void show(ErrorDisplay &display, const QString &message);
    void startOver() { m_shown.reset(); }

private:
    std::optional<QString> m_shown;
};

// The program's name as error boxes show it: the program file's base name, capitalised.
QString programTitle();

} // namespace karvex
