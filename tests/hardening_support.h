#pragma once
// The real karvex-sim program on free ports of 127.0.0.1, and what the secret and soak tests
// read from the window and from this process.

#include "karvex.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

namespace hardening {

inline constexpr int kWaitMs = 5000;

// karvex-sim with its ports read back from its ready line; stopped with SIGTERM.
class SimProcess
{
public:
    bool start(const QStringList &arguments, const QByteArray &password = {})
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("KARVEX_SIM_PASSWORD"), QString::fromLatin1(password));
        m_process.setProcessEnvironment(environment);
        // A test that aborts takes its simulator with it.
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(QStringLiteral(KARVEX_SIM_PATH),
                        QStringList{"--tcp-port", "0", "--udp-port", "0"} + arguments);
        if (!m_process.waitForStarted(kWaitMs))
            return false;
        const bool ready =
            QTest::qWaitFor([this] { return m_process.canReadLine() || !running(); }, kWaitMs);
        if (!ready || !m_process.canReadLine())
            return false;
        static const QRegularExpression line(QStringLiteral(
            "^karvex-sim: tcp 127\\.0\\.0\\.1:(\\d+) udp 127\\.0\\.0\\.1:(\\d+)\\n$"));
        const auto match = line.match(QString::fromLatin1(m_process.readLine()));
        m_tcpPort = match.captured(1).toUShort();
        m_udpPort = match.captured(2).toUShort();
        return match.hasMatch() && m_tcpPort != 0 && m_udpPort != 0;
    }

    // Asks the program to end as an operator would; true when it ended cleanly with 0.
    bool stop()
    {
        if (!running())
            return false;
        m_process.terminate();
        if (!m_process.waitForFinished(kWaitMs)) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
            return false;
        }
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    ~SimProcess()
    {
        if (running()) {
            m_process.kill();
            m_process.waitForFinished(kWaitMs);
        }
    }

    bool running() const { return m_process.state() == QProcess::Running; }
    QString tcpPort() const { return QString::number(m_tcpPort); }
    QString udpPort() const { return QString::number(m_udpPort); }
    quint16 tcpPortNumber() const { return m_tcpPort; }
    // All it wrote to standard output and standard error so far.
    QByteArray output()
    {
        m_output += m_process.readAllStandardOutput();
        m_output += m_process.readAllStandardError();
        return m_output;
    }

private:
    QProcess m_process;
    QByteArray m_output;
    quint16 m_tcpPort = 0;
    quint16 m_udpPort = 0;
};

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
