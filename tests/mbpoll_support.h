// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// Debian's mbpoll, the Modbus TCP client of the tests, run to its end with the loop running (the
// server may be in the test's own process).

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace mbpolltest {

struct Run
{
    int exitCode = -1;
    QString output;
    // The values it printed, "[n]: v" lines, in order.
    QStringList values;
};

// mbpoll on 127.0.0.1:`port` with its options, then the values to write if any; references from
// 0, one poll, a 5 s timeout.
inline Run mbpoll(quint16 port, int unit, const QStringList &options,
                  const QStringList &values = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral(MBPOLL_PATH),
                  QStringList{"-m", "tcp", "-a", QString::number(unit), "-p", QString::number(port),
                              "-0", "-1", "-o", "5"} +
                      options + QStringList{"127.0.0.1"} + values);
    Run run;
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 15000))
        process.kill();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = QString::fromUtf8(process.readAll());
    static const QRegularExpression line(QStringLiteral("^\\[\\d+\\]:\\s+(\\S+)"),
                                         QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(run.output); it.hasNext();)
        run.values << it.next().captured(1);
    return run;
}

} // namespace mbpolltest
