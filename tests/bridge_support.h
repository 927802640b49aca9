// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// Debian's mosquitto broker and its command-line clients, and karvexd itself, as processes on free
// ports of 127.0.0.1, for the bridge's tests.

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <optional>
#include <sys/prctl.h>
#include <vector>

namespace bridgetest {

inline constexpr int kWaitMs = 5000;

// A process of the test ends with the test, however the test ends.
inline void endsWithTest(QProcess &process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

inline void stopProcess(QProcess &process)
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(kWaitMs);
    }
}

// A port nobody listens on at this moment.
inline quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

inline bool accepts(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

inline bool writeFile(const QString &path, const QByteArray &text,
                      QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text) == text.size() && file.setPermissions(permissions);
}

// mosquitto with nothing kept across its runs, anonymous clients allowed.
class Broker
{
public:
    explicit Broker(QString folder) : m_conf(folder + QStringLiteral("/mosquitto.conf")) {}
    ~Broker() { stopProcess(process); }

    // On `wanted`, or on a free port when 0; `more` lines go into its configuration.
    bool start(quint16 wanted = 0, const QByteArray &more = {})
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const quint16 candidate = wanted ? wanted : freePort();
            const QByteArray conf = "listener " + QByteArray::number(candidate) +
                                    " 127.0.0.1\nallow_anonymous true\npersistence false\n" + more;
            if (!writeFile(m_conf, conf))
                return false;
            endsWithTest(process);
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(QStringLiteral(MOSQUITTO_PATH), {QStringLiteral("-c"), m_conf});
            const bool up = QTest::qWaitFor(
                [&] { return process.state() == QProcess::NotRunning || accepts(candidate); },
                kWaitMs);
            if (up && process.state() == QProcess::Running) {
                port = candidate;
                return true;
            }
            stopProcess(process);
        }
        return false;
    }
    void kill() { stopProcess(process); }

    QProcess process;
    quint16 port = 0;

private:
    QString m_conf;
};

struct Message
{
    bool retained = false;
    QByteArray topic;
    QByteArray payload;
};

// mosquitto_pub, to its end.
inline bool publish(quint16 port, const QByteArray &topic, const QByteArray &payload,
                    bool retain = false)
{
    QProcess process;
    QStringList arguments{"-h", "127.0.0.1", "-p", QString::number(port),
                          "-q", "1",         "-t", QString::fromUtf8(topic)};
    arguments +=
        payload.isEmpty() ? QStringList{"-n"} : QStringList{"-m", QString::fromUtf8(payload)};
    if (retain)
        arguments += QStringLiteral("-r");
    process.start(QStringLiteral(MOSQUITTO_PUB_PATH), arguments);
    return process.waitForFinished(kWaitMs) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

// mosquitto_sub on every topic of the test, each message kept with its retained flag.
class Subscriber
{
public:
    ~Subscriber() { stopProcess(m_process); }

    bool start(quint16 port)
    {
        endsWithTest(m_process);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                         [this] { read(); });
        m_process.start(
            QStringLiteral(MOSQUITTO_SUB_PATH),
            {"-h", "127.0.0.1", "-p", QString::number(port), "-F", "%r %t %p", "-t", "#"});
        // Subscribed once a message published after the start comes through.
        return QTest::qWaitFor(
            [&] {
                return m_probed || (publish(port, kProbe, "probe") &&
                                    QTest::qWaitFor([this] { return m_probed; }, 100));
            },
            kWaitMs);
    }

    const std::vector<Message> &messages() const { return m_messages; }
    // The last payload on the topic, if any came.
    std::optional<QByteArray> last(const QByteArray &topic) const
    {
        for (auto it = m_messages.rbegin(); it != m_messages.rend(); ++it) {
            if (it->topic == topic)
                return it->payload;
        }
        return std::nullopt;
    }
    bool lastIs(const QByteArray &topic, const QByteArray &payload) const
    {
        return last(topic) == payload;
    }
    // Where the first message on the topic with the payload came, from `from` on; -1 for none.
    qsizetype indexOf(const QByteArray &topic, const QByteArray &payload, qsizetype from = 0) const
    {
        for (auto i = std::size_t(from); i < m_messages.size(); ++i) {
            if (m_messages[i].topic == topic && m_messages[i].payload == payload)
                return qsizetype(i);
        }
        return -1;
    }

private:
    void read()
    {
        m_pending += m_process.readAllStandardOutput();
        for (qsizetype end = m_pending.indexOf('\n'); end >= 0; end = m_pending.indexOf('\n')) {
            const QByteArray line = m_pending.left(end);
            m_pending.remove(0, end + 1);
            static const QRegularExpression form(QStringLiteral("^([01]) (\\S+) ?(.*)$"));
            const auto match = form.match(QString::fromUtf8(line));
            if (!match.hasMatch())
                continue;
            if (match.captured(2) == kProbe)
                m_probed = true;
            else
                m_messages.push_back({match.captured(1) == u"1", match.captured(2).toUtf8(),
                                      match.captured(3).toUtf8()});
        }
    }

    QProcess m_process;
    QByteArray m_pending;
    std::vector<Message> m_messages;
    bool m_probed = false;
    static constexpr const char *kProbe = "karvex-test/probe";
};

// karvexd with its standard error kept.
class Karvexd
{
public:
    ~Karvexd() { stopProcess(process); }

    bool start(const QString &config,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        endsWithTest(process);
        process.setProcessEnvironment(environment);
        QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                         [this] { m_log += process.readAllStandardError(); });
        process.start(QStringLiteral(KARVEXD_PATH), {QStringLiteral("--config"), config});
        return process.waitForStarted(kWaitMs);
    }
    const QByteArray &log()
    {
        m_log += process.readAllStandardError();
        return m_log;
    }
    bool logHas(const QByteArray &text) { return log().contains(text); }
    qsizetype logCount(const QByteArray &text) { return log().count(text); }
    // Sends the signal and waits for the end; the exit status, or -1 for none.
    int signalAndWait(int signal)
    {
        ::kill(pid_t(process.processId()), signal);
        if (!QTest::qWaitFor([this] { return process.state() == QProcess::NotRunning; }, kWaitMs))
            return -1;
        log();
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    QProcess process;

private:
    QByteArray m_log;
};

} // namespace bridgetest
