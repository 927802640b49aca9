// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// What assistive tools read of the window and what they hear when it changes: the status line,
// the lamps, the counter displays and the load-error marker, through Qt's accessibility layer.

#include "conn_support.h"

#include <QAccessible>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <sys/prctl.h>

using conntest::TcpPeer;
using karvex::TForm1;

namespace {

QAccessibleInterface *face(QObject *object)
{
    return QAccessible::queryAccessibleInterface(object);
}

QByteArray reply(const char *text)
{
    return QByteArray(text).append('\0');
}

// The whole text of an interface's text interface; nothing when it has none.
std::optional<QString> shownText(QObject *object)
{
    QAccessibleTextInterface *text = face(object)->textInterface();
    if (!text)
        return std::nullopt;
    return text->text(0, text->characterCount());
}

// What an assistive tool would hear: every event Qt hands to the platform's bridge.
struct Heard
{
    QAccessible::Event type;
    QObject *source;
    QString text;        // a text event's new text
    bool checkedChanged; // a state event's news about the check state
};

std::vector<Heard> *g_heard = nullptr;

void hear(QAccessibleEvent *event)
{
    if (!g_heard)
        return;
    Heard heard{event->type(), event->object(), {}, false};
    if (event->type() == QAccessible::TextUpdated)
        heard.text = static_cast<QAccessibleTextUpdateEvent *>(event)->textInserted();
    if (event->type() == QAccessible::StateChanged)
        heard.checkedChanged =
            static_cast<QAccessibleStateChangeEvent *>(event)->changedStates().checked;
    g_heard->push_back(heard);
}

// A private desktop session that an assistive tool could join: a session bus, the
// accessibility bus started on it, and an X server. Qt hands accessibility events on only
// while its AT-SPI bridge is active, and only the xcb platform has that bridge.
class AtSpiSession
{
public:
    ~AtSpiSession()
    {
        // The accessibility bus and its registry end with the session bus they serve.
        for (QProcess *process : {&m_display, &m_launcher, &m_bus}) {
            process->terminate();
            if (!process->waitForFinished(5000))
                process->kill();
            process->waitForFinished(5000);
        }
    }

    // Empty when it is up; otherwise what is missing.
    QString start()
    {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
        const QString launcher = QStandardPaths::findExecutable(
            QStringLiteral("at-spi-bus-launcher"),
            {QStringLiteral("/usr/libexec"), QStringLiteral("/usr/lib/at-spi2-core")});
        if (xvfb.isEmpty() || daemon.isEmpty() || launcher.isEmpty())
            return QStringLiteral("needs Xvfb, dbus-daemon and at-spi-bus-launcher");

        m_busAddress =
            firstLine(m_bus, daemon, {"--session", "--nofork", "--print-address=1", "--nopidfile"});
        if (m_busAddress.isEmpty())
            return QStringLiteral("the session bus did not start");
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
        m_launcher.setProcessEnvironment(m_environment);
        start(m_launcher, launcher, {"--launch-immediately"});

        const QString display = firstLine(
            m_display, xvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"});
        if (display.isEmpty())
            return QStringLiteral("Xvfb did not start");
        m_environment.insert(QStringLiteral("DISPLAY"), u':' + display);
        m_environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        m_environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"),
                             QStringLiteral("1"));
        return {};
    }

    QProcessEnvironment environment() const { return m_environment; }

private:
    static void start(QProcess &process, const QString &program, const QStringList &arguments)
    {
        // A test that aborts takes these with it.
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(program, arguments);
    }

    static QString firstLine(QProcess &process, const QString &program,
                             const QStringList &arguments)
    {
        start(process, program, arguments);
        if (!process.waitForStarted(5000) ||
            !QTest::qWaitFor([&] { return process.canReadLine(); }, 10000))
            return {};
        return QString::fromLocal8Bit(process.readLine()).trimmed();
    }

    QProcess m_bus;
    QProcess m_launcher;
    QProcess m_display;
    QString m_busAddress;
    QProcessEnvironment m_environment;
};

constexpr char kChildVariable[] = "KARVEX_ATSPI_CHILD";

} // namespace

class tst_Access : public QObject
{
    Q_OBJECT

private slots:
    void statusLine();
    void lamps();
    void counterDisplays();
    void loadErrorMarker();
    void changesAreAnnounced();
};

void tst_Access::statusLine()
{
    TcpPeer peer;
    auto form = conntest::makeForm();
    QObject *line = form->StatusBar1;
    QCOMPARE(face(line)->role(), QAccessible::StatusBar);
    // With nothing to say, the line still has a name to be found by.
    QCOMPARE(face(line)->text(QAccessible::Name), QStringLiteral("Status"));
    QCOMPARE(shownText(line), QString());

    QVERIFY(conntest::openTcp(*form, peer.port()));
    const QString connected = conntest::connectedText(*form);
    QTRY_COMPARE(face(line)->text(QAccessible::Name), connected);
    QCOMPARE(shownText(line), connected);
    // Each character stands where the line draws it, and is found there again.
    QAccessibleTextInterface *text = face(line)->textInterface();
    const QRect lineOnScreen(form->StatusBar1->mapToGlobal(QPoint()), form->StatusBar1->size());
    for (const int offset : {0, 5, int(connected.size()) - 1}) {
        const QRect character = text->characterRect(offset);
        QVERIFY2(lineOnScreen.contains(character), qPrintable(QString::number(offset)));
        QCOMPARE(text->offsetAtPoint(character.center()), offset);
    }
    QCOMPARE(text->characterRect(int(connected.size())), QRect());

    QTRY_COMPARE(peer.accepted(), 1);
    peer.dropSession();
    QTRY_COMPARE(face(line)->text(QAccessible::Name), QStringLiteral("no connection"));
    QCOMPARE(shownText(line), QStringLiteral("no connection"));
}

void tst_Access::lamps()
{
    TcpPeer peer;
    auto form = conntest::makeForm();
    form->readText(reply("input;801").toStdString());
    form->readText(reply("output;002").toStdString());
    for (std::size_t i = 0; i < karvex::kChannelCount; ++i) {
        for (karvex::Lamp *lamp : {form->sh_led_in[i], form->sh_led_out[i]}) {
            const bool lit = lamp == form->sh_led_in[i] ? i == 0 || i == 11 : i == 1;
            const QAccessible::State state = face(lamp)->state();
            const QString name = face(lamp)->text(QAccessible::Name);
            QCOMPARE(face(lamp)->role(), QAccessible::CheckBox);
            QVERIFY2(state.checkable && state.readOnly, qPrintable(name));
            QVERIFY2(state.checked == lit, qPrintable(name));
            QCOMPARE(face(lamp)->text(QAccessible::Value),
                     lit ? QStringLiteral("on") : QStringLiteral("off"));
            // Still no stop for the keyboard focus.
            QVERIFY2(!state.focusable, qPrintable(name));
        }
    }

    // An output lamp can be pressed while the session is open; that sends the request only.
    QAccessibleActionInterface *press = face(form->sh_led_out[3])->actionInterface();
    QVERIFY(!press->actionNames().contains(QAccessibleActionInterface::pressAction()));
    QVERIFY(conntest::openTcp(*form, peer.port()));
    QVERIFY(press->actionNames().contains(QAccessibleActionInterface::pressAction()));
    QVERIFY(!face(form->sh_led_in[3])
                 ->actionInterface()
                 ->actionNames()
                 .contains(QAccessibleActionInterface::pressAction()));
    press->doAction(QAccessibleActionInterface::pressAction());
    QTRY_COMPARE(peer.receivedOn(0), QByteArray("GET /outputaccess3?PW=&State=ON&"));
    QVERIFY(!face(form->sh_led_out[3])->state().checked);
}

void tst_Access::counterDisplays()
{
    auto form = conntest::makeForm();
    QObject *display = form->pa_counter[3];
    QCOMPARE(face(display)->role(), QAccessible::StaticText);
    QCOMPARE(face(display)->text(QAccessible::Name), QStringLiteral("Counter 3"));
    QCOMPARE(shownText(display), QString());
    form->readText(reply("counter3;4294967295").toStdString());
    QCOMPARE(face(display)->text(QAccessible::Value), QStringLiteral("4294967295"));
    QCOMPARE(shownText(display), QStringLiteral("4294967295"));
    // The count is centred: its first character lies inside the display, right of its edge.
    QAccessibleTextInterface *text = face(display)->textInterface();
    const QRect first = text->characterRect(0);
    const QRect onScreen(form->pa_counter[3]->mapToGlobal(QPoint()), form->pa_counter[3]->size());
    QVERIFY(onScreen.contains(first));
    QVERIFY(first.left() > onScreen.left() + 2);
    QCOMPARE(text->offsetAtPoint(first.center()), 0);
    QCOMPARE(text->offsetAtPoint(onScreen.topLeft()), -1);
    QCOMPARE(shownText(form->pa_counter[4]), QString());
}

void tst_Access::loadErrorMarker()
{
    TcpPeer peer;
    auto form = conntest::makeForm();
    QObject *marker = form->bt_clearerror;
    QCOMPARE(face(marker)->text(QAccessible::Name), QStringLiteral("clear load error"));
    QCOMPARE(face(marker)->text(QAccessible::Description), QString());
    form->readText(reply("error;1").toStdString());
    QVERIFY2(face(marker)->text(QAccessible::Description).contains(QStringLiteral("load error")),
             qPrintable(face(marker)->text(QAccessible::Description)));

    // A clear that fails to send leaves the marker, and so its words, as they were.
    form->gb_set->setEnabled(true);
    conntest::click(form->bt_clearerror);
    QVERIFY(!face(marker)->text(QAccessible::Description).isEmpty());
    form->gb_set->setEnabled(false);

    QVERIFY(conntest::openTcp(*form, peer.port()));
    conntest::click(form->bt_clearerror);
    QCOMPARE(face(marker)->text(QAccessible::Description), QString());
}

void tst_Access::changesAreAnnounced()
{
    const bool child = qEnvironmentVariableIsSet(kChildVariable);
    if (!QAccessible::isActive() && !child) {
        // Not under a listening tool: run this function again where one could listen.
        AtSpiSession session;
        const QString missing = session.start();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));
        QProcessEnvironment environment = session.environment();
        environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
        QProcess run;
        run.setProcessEnvironment(environment);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QCoreApplication::applicationFilePath(), {"changesAreAnnounced"});
        QVERIFY(run.waitForFinished(60000));
        const QByteArray output = run.readAll();
        QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0,
                 output.constData());
        QVERIFY2(!output.contains("SKIP"), output.constData());
        return;
    }
    // The bridge goes active once it has asked the accessibility bus.
    QTRY_VERIFY_WITH_TIMEOUT(QAccessible::isActive(), 10000);

    std::vector<Heard> heard;
    g_heard = &heard;
    QAccessible::installUpdateHandler(hear);
    const auto cleanup = qScopeGuard([] {
        QAccessible::installUpdateHandler(nullptr);
        g_heard = nullptr;
    });
    const auto count = [&heard](QObject *source, QAccessible::Event type,
                                const QString &text = {}) {
        return int(std::count_if(heard.begin(), heard.end(), [&](const Heard &h) {
            return h.source == source && h.type == type &&
                   (type != QAccessible::TextUpdated || h.text == text) &&
                   (type != QAccessible::StateChanged || h.checkedChanged);
        }));
    };

    TcpPeer peer;
    auto form = conntest::makeForm();
    heard.clear(); // what the window's making said
    QVERIFY(conntest::openTcp(*form, peer.port()));
    const QString connected = conntest::connectedText(*form);
    QTRY_COMPARE(count(form->StatusBar1, QAccessible::TextUpdated, connected), 1);
    QCOMPARE(count(form->StatusBar1, QAccessible::NameChanged), 1);

    // A lamp that changes is heard of once; one that stays as it was, not at all.
    form->readText(reply("input;001").toStdString());
    form->readText(reply("input;001").toStdString());
    form->readText(reply("input1;off").toStdString());
    QCOMPARE(count(form->sh_led_in[0], QAccessible::StateChanged), 1);
    QCOMPARE(count(form->sh_led_in[1], QAccessible::StateChanged), 0);

    form->readText(reply("counter3;1234").toStdString());
    form->readText(reply("counter3;1234").toStdString());
    QCOMPARE(count(form->pa_counter[3], QAccessible::TextUpdated, QStringLiteral("1234")), 1);

    form->readText(reply("error;1").toStdString());
    QCOMPARE(count(form->bt_clearerror, QAccessible::DescriptionChanged), 1);
    conntest::click(form->bt_clearerror);
    QCOMPARE(count(form->bt_clearerror, QAccessible::DescriptionChanged), 2);

    QTRY_COMPARE(peer.accepted(), 1);
    peer.dropSession();
    QTRY_COMPARE(count(form->StatusBar1, QAccessible::TextUpdated, QStringLiteral("no connection")),
                 1);
    QCOMPARE(count(form->StatusBar1, QAccessible::NameChanged), 2);
}

QTEST_MAIN(tst_Access)
#include "tst_access.moc"
