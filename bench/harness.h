// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// The real window against the real simulator, for the benchmarks that drive the client: starts
// karvex-sim on free ports of 127.0.0.1 and connects a TForm1 to it the way the operator does.

#include "karvex.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGroupBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace karvex::bench {

[[noreturn]] inline void fatal(const QString &message)
{
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(message));
    std::exit(1);
}

// Runs the event loop, blocking in it as the program does, until ready() holds or ms pass;
// whether it held. ready() is looked at every checkMs, and at once when wake() is called.
class Waiter
{
public:
    template <typename Ready> bool until(Ready ready, int ms, int checkMs = 10)
    {
        if (ready())
            return true;
        QEventLoop loop;
        m_loop = &loop;
        QTimer check;
        check.setInterval(checkMs);
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (ready())
                loop.quit();
        });
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        check.start();
        deadline.start(ms);
        loop.exec();
        m_loop = nullptr;
        return ready();
    }

    void wake()
    {
        if (m_loop)
            m_loop->quit();
    }

private:
    QEventLoop *m_loop = nullptr;
};

template <typename Ready> bool waitUntil(Ready ready, int ms)
{
    return Waiter().until(ready, ms);
}

// The answering side in a process of its own: the simulator, or the floor's plain POSIX
// answerer, which prints the same ready line.
class SimProcess
{
public:
    explicit SimProcess(const QStringList &extra)
        : SimProcess(QStringLiteral(KARVEX_SIM_PATH),
                     QStringList{QStringLiteral("--tcp-port"), QStringLiteral("0"),
                                 QStringLiteral("--udp-port"), QStringLiteral("0"),
                                 QStringLiteral("--quiet")} +
                         extra)
    {}

    SimProcess(const QString &program, const QStringList &arguments)
    {
        m_process.setProgram(program);
        m_process.setArguments(arguments);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(5000))
            fatal(QStringLiteral("cannot start %1").arg(m_process.program()));
        QByteArray line;
        QElapsedTimer clock;
        clock.start();
        while (!line.contains('\n') && clock.elapsed() < 5000) {
            m_process.waitForReadyRead(100);
            line += m_process.readAll();
        }
        static const QRegularExpression ready(
            QStringLiteral(R"(tcp 127\.0\.0\.1:(\d+) udp 127\.0\.0\.1:(\d+))"));
        const auto match = ready.match(QString::fromLatin1(line));
        if (!match.hasMatch())
            fatal(QStringLiteral("karvex-sim said '%1'").arg(QString::fromLatin1(line)));
        tcpPort = match.captured(1).toUShort();
        udpPort = match.captured(2).toUShort();
    }

    ~SimProcess()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(1000);
    }

    qint64 pid() const { return m_process.processId(); }

    quint16 tcpPort = 0;
    quint16 udpPort = 0;

private:
    QProcess m_process;
};

// The answering side of a round trip: the simulator, or with floorAnswerer the floor's own
// plain POSIX answerer, which tells the share of the simulator apart.
inline std::unique_ptr<SimProcess> startPeer(bool floorAnswerer, bool udp)
{
    if (!floorAnswerer)
        return std::make_unique<SimProcess>(QStringList{});
    return std::make_unique<SimProcess>(
        QStringLiteral(KARVEX_FLOOR_PATH),
        QStringList{QStringLiteral("--serve"),
                    udp ? QStringLiteral("--udp") : QStringLiteral("--tcp")});
}

// Offscreen unless the caller chose a platform: the benchmarks need no display.
inline void offscreenByDefault()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// Connects the window as the operator would: protocol button, address, ports, "connect".
inline void connectWindow(TForm1 &form, const SimProcess &sim, bool udp)
{
    form.show();
    if (udp) {
        form.rb_udp->setChecked(true);
        form.ed_local->setText(QStringLiteral("0")); // a free local port, never a fixed one
        form.ed_port->setText(QString::number(sim.udpPort));
    } else {
        form.rb_tcp->setChecked(true);
        form.ed_port->setText(QString::number(sim.tcpPort));
    }
    form.ed_ip->setText(QStringLiteral("127.0.0.1"));
    form.bt_connect->click();
    if (!waitUntil([&] { return form.WSocket1.state() == wsConnected && form.gb_set->isEnabled(); },
                   5000))
        fatal(QStringLiteral("the window did not connect to the simulator"));
}

inline int inputMask(const TForm1 &form)
{
    int mask = 0;
    for (std::size_t i = 0; i < form.sh_led_in.size(); ++i) {
        if (form.sh_led_in[i]->isLit())
            mask |= 1 << i;
    }
    return mask;
}

// Fails at exit when the window showed an error: a figure taken past one would be a lie.
inline void checkNoErrors(const RecordingErrorDisplay &errors)
{
    if (!errors.messages.isEmpty())
        fatal(QStringLiteral("the window reported: ") + errors.messages.join(QStringLiteral("; ")));
}

inline bool argFlag(const QStringList &args, const QString &name)
{
    return args.contains(name);
}

inline int argInt(const QStringList &args, const QString &name, int fallback)
{
    const qsizetype at = args.indexOf(name);
    if (at < 0 || at + 1 >= args.size())
        return fallback;
    bool ok = false;
    const int value = args.at(at + 1).toInt(&ok);
    if (!ok)
        fatal(QStringLiteral("%1 takes a number").arg(name));
    return value;
}

// The options of the round-trip programs: --tcp | --udp, --rounds N, --gap-us US.
struct TripOptions
{
    explicit TripOptions(const QStringList &args)
        : udp(argFlag(args, QStringLiteral("--udp"))),
          rounds(std::max(1, argInt(args, QStringLiteral("--rounds"), 3000)))
    {
        // The pause after each exchange; timers count whole milliseconds.
        const int gapUs = argInt(args, QStringLiteral("--gap-us"), 1000);
        pauseMs = gapUs <= 0 ? 0 : std::max(1, gapUs / 1000);
    }

    bool udp = false;
    int rounds = 3000;
    int pauseMs = 1;
};

} // namespace karvex::bench
