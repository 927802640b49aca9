#pragma once

#include <QString>
#include <QStringList>

#include <deque>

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

// The program's name as error boxes show it: the program file's base name, capitalised.
QString programTitle();

} // namespace karvex
