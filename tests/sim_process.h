// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// The real karvex-sim program on free ports of 127.0.0.1, for tests that run it as a process.

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <sys/prctl.h>

namespace simtest {

// The environment with the simulated device's password set.
inline QProcessEnvironment withPassword(const QString &password)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KARVEX_SIM_PASSWORD"), password);
    return environment;
}

// karvex-sim with its ports read back from its ready line; killed if still running at the end.
class SimProcess
{
public:
    static constexpr int kStartMs = 5000;

    bool start(const QStringList &arguments,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        process.setProcessEnvironment(environment);
        // A test that aborts takes its simulator with it.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process.start(QStringLiteral(KARVEX_SIM_PATH),
                      QStringList{"--tcp-port", "0", "--udp-port", "0"} + arguments);
        if (!process.waitForStarted(kStartMs))
            return false;
        const bool ready =
            QTest::qWaitFor([this] { return process.canReadLine() || !running(); }, kStartMs);
        if (!ready || !process.canReadLine())
            return false;
        // With several devices each port is a row, FIRST-LAST.
        static const QRegularExpression line(
            QStringLiteral("^karvex-sim: tcp 127\\.0\\.0\\.1:(\\d+)(?:-(\\d+))? "
                           "udp 127\\.0\\.0\\.1:(\\d+)(?:-(\\d+))?\\n$"));
        const auto match = line.match(QString::fromLatin1(process.readLine()));
        tcpPort = match.captured(1).toUShort();
        udpPort = match.captured(3).toUShort();
        lastTcpPort = match.hasCaptured(2) ? match.captured(2).toUShort() : tcpPort;
        lastUdpPort = match.hasCaptured(4) ? match.captured(4).toUShort() : udpPort;
        return match.hasMatch() && tcpPort != 0 && udpPort != 0;
    }

    // Asks the program to end as an operator would; true when it ended cleanly with 0.
    bool stop()
    {
        if (!running())
            return false;
        process.terminate();
        if (!process.waitForFinished(kStartMs)) {
            process.kill();
            process.waitForFinished(kStartMs);
            return false;
        }
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    ~SimProcess()
    {
        if (running()) {
            process.kill();
            process.waitForFinished(kStartMs);
        }
    }

    bool running() const { return process.state() == QProcess::Running; }

    // All it wrote to standard output and standard error so far.
    QByteArray output()
    {
        m_output += process.readAllStandardOutput();
        m_output += process.readAllStandardError();
        return m_output;
    }

    QProcess process;
    quint16 tcpPort = 0;
    quint16 udpPort = 0;
    quint16 lastTcpPort = 0; // of the last device
    quint16 lastUdpPort = 0;

private:
    QByteArray m_output;
};

} // namespace simtest
