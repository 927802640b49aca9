// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvexctl's command line as tables: the arguments in, what the program is to do out. The
// program itself, its messages and its statuses are tst_karvexctl's.
#include "options.h"

#include <QTest>

using namespace karvex::cli;

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators will point here
// when a command is added.
QString commandName(Command command)
{
    switch (command) {
    case Command::Inputs:
        return QStringLiteral("inputs");
    case Command::Outputs:
        return QStringLiteral("outputs");
    case Command::Set:
        return QStringLiteral("set");
    case Command::On:
        return QStringLiteral("on");
    case Command::Off:
        return QStringLiteral("off");
    case Command::Counter:
        return QStringLiteral("counter");
    case Command::ClearCounter:
        return QStringLiteral("clear-counter");
    case Command::ClearError:
        return QStringLiteral("clear-error");
    case Command::Watch:
        return QStringLiteral("watch");
    case Command::Wait:
        return QStringLiteral("wait");
    }
    // Reached only for a value that is none of the enumerators; the null string then shows as a
    // missing word in the comparison.
    return {};
}

// The command and every setting that differs from its default, in one line.
QString described(const Options &o)
{
    // Help and version stand alone: whatever else was read before them is left out of the line,
    // and help goes first should both be set.
    if (o.help || o.version)
        return o.help ? QStringLiteral("help") : QStringLiteral("version");
    QStringList words{commandName(o.command)};
    // A default-constructed Options supplies the defaults for the local port and the timeout, so a
    // changed default needs no change here.
    const Options plain;
    // Three digits at least, padded with zeros: 0xA5 becomes "0A5". toUpper applies to the digits
    // alone, so "mask=" stays in lower case.
    if (o.command == Command::Set)
        words << QStringLiteral("mask=") +
                     QStringLiteral("%1").arg(o.mask, 3, 16, QChar(u'0')).toUpper();
    // The channel is shown only for the commands that take one.
    if (o.command == Command::On || o.command == Command::Off || o.command == Command::Counter ||
        o.command == Command::ClearCounter)
        words << QStringLiteral("channel=%1").arg(o.channel);
    if (o.command == Command::Wait) {
        const WaitOptions &w = o.wait;
        // Indexed by the numeric value of WaitOptions::Kind, so the order must match that
        // enumeration, and a new kind needs an entry here.
        const char *kinds[] = {"input", "output", "counter"};
        // The third part depends on the kind: a counter shows the value to reach, as in
        // counter:11:999999999999999999, while an input or output shows on or off.
        words << QStringLiteral("until=%1:%2:%3")
                     .arg(QLatin1String(kinds[static_cast<int>(w.kind)]))
                     .arg(w.channel)
                     .arg(w.kind == WaitOptions::Kind::Counter
                              ? QString::number(w.atLeast)
                              : (w.on ? QStringLiteral("on") : QStringLiteral("off")));
    }
    // name() includes the port, so these words also show which default port or --port a host was
    // given.
    for (const Endpoint &host : o.hosts)
        words << QStringLiteral("host=") + host.name();
    if (o.udp)
        words << QStringLiteral("udp");
    if (o.localPort != plain.localPort)
        words << QStringLiteral("local=%1").arg(o.localPort);
    if (o.timeoutMs != plain.timeoutMs)
        words << QStringLiteral("timeout=%1").arg(o.timeoutMs);
    if (o.json)
        words << QStringLiteral("json");
    if (o.verbose)
        words << QStringLiteral("verbose");
    if (o.hasPasswordFile)
        words << QStringLiteral("password-file=") + o.passwordFile;
    const WatchOptions &w = o.watch;
    // wait and watch have default intervals of their own, so the one to compare with depends on
    // the command. With a single default, one of the two would show an interval nobody gave.
    const int interval =
        o.command == Command::Wait ? WatchOptions::kWaitIntervalMs : WatchOptions::kIntervalMs;
    if (w.intervalMs != interval)
        words << QStringLiteral("interval=%1").arg(w.intervalMs);
    if (w.outputs)
        words << QStringLiteral("outputs");
    if (w.counters)
        words << QStringLiteral("counters");
    if (w.countsInputEdges)
        words << QStringLiteral("edges");
    // 0 means that no count was given; it cannot come from the command line, since --count 0 is
    // refused.
    if (w.count)
        words << QStringLiteral("count=%1").arg(w.count);
    if (w.durationMs)
        words << QStringLiteral("duration=%1").arg(w.durationMs);
    if (w.csv)
        words << QStringLiteral("csv");
    // The words come in the fixed order of the code above, not in that of the arguments: --udp
    // before -H still gives "host=a:42279 udp".
    return words.join(u' ');
}

} // namespace

// Each row is a list of arguments handed straight to the parser. Accepted ones are turned into one
// line by described and compared whole, so a setting that was changed by mistake fails too;
// refused ones must throw a UsageError with the given words. The last test covers wantsJson, which
// looks at the raw arguments without parseOptions.
class TestCliOptions : public QObject
{
    Q_OBJECT

private slots:
    void parsed_data();
    void parsed();
    void refused_data();
    void refused();
    void jsonIsKnownFirst_data();
    void jsonIsKnownFirst();
};

void TestCliOptions::parsed_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("options");

    // Commands and their arguments.
    QTest::newRow("inputs") << QStringList{"-H", "192.0.2.7", "inputs"}
                            << "inputs host=192.0.2.7:80";
    // Leading zeros do not count towards the length of a mask: seven characters are taken here
    // because only A5 is significant, while refused() has 0FFF0 turned down for its four.
    QTest::newRow("set, leading zeros, lower case")
        << QStringList{"-H", "a", "set", "00000a5"} << "set mask=0A5 host=a:80";
    QTest::newRow("set 0") << QStringList{"-H", "a", "set", "0"} << "set mask=000 host=a:80";
    QTest::newRow("on 11") << QStringList{"-H", "a", "on", "11"} << "on channel=11 host=a:80";
    // The command and its channel may stand before the options.
    QTest::newRow("off 0") << QStringList{"off", "0", "-H", "a"} << "off channel=0 host=a:80";
    QTest::newRow("clear-counter")
        << QStringList{"-H", "a", "clear-counter", "7"} << "clear-counter channel=7 host=a:80";
    QTest::newRow("wait input off") << QStringList{"-H", "a", "wait", "input", "3", "off"}
                                    << "wait until=input:3:off host=a:80";
    // Eighteen nines, the upper limit, which still fits a signed 64-bit number; the row in
    // refused_data is one higher.
    QTest::newRow("wait counter, the largest value")
        << QStringList{"-H", "a", "wait", "counter", "11", ">=", "999999999999999999"}
        << "wait until=counter:11:999999999999999999 host=a:80";
    QTest::newRow("wait takes --interval")
        << QStringList{"-H", "a", "wait", "output", "0", "on", "--interval", "300"}
        << "wait until=output:0:on host=a:80 interval=300";

    // Hosts, ports and transports.
    QTest::newRow("port in the host wins over --port")
        << QStringList{"-H", "a:8080", "-H", "b", "-p", "81", "watch"}
        << "watch host=a:8080 host=b:81";
    // The default port follows the transport: 42279 for UDP, where the rows without --udp get 80.
    QTest::newRow("UDP's default port")
        << QStringList{"--udp", "-H", "a", "inputs"} << "inputs host=a:42279 udp";
    QTest::newRow("service name") << QStringList{"-H", "a:http", "inputs"} << "inputs host=a:80";
    // Nobody asked for a local port here. More than one device over UDP sets it to 0, with which
    // the system picks a free port for each socket; a single fixed port could not serve them
    // separately.
    QTest::newRow("UDP, several devices: a local port each")
        << QStringList{"--udp", "-H", "a", "-H", "b", "watch"}
        << "watch host=a:42279 host=b:42279 udp local=0";
    // The word local=0 appears, so 0 differs from the default, and --udp with one device leaves
    // that default alone.
    QTest::newRow("--local-port 0")
        << QStringList{"--udp", "--local-port", "0", "-H", "a", "inputs"}
        << "inputs host=a:42279 udp local=0";

    // Forms of options.
    QTest::newRow("--name=value") << QStringList{"--host=a", "--timeout=300", "inputs"}
                                  << "inputs host=a:80 timeout=300";
    // -v takes no value, so reading goes on to H, which takes the rest of the argument, "a", as
    // its value.
    QTest::newRow("short cluster with its value attached")
        << QStringList{"-vHa", "outputs"} << "outputs host=a:80 verbose";
    // Nothing follows p in the cluster, so its value is the next argument, 81.
    QTest::newRow("short cluster, value the next argument")
        << QStringList{"-vp", "81", "-H", "a", "outputs"} << "outputs host=a:81 verbose";
    QTest::newRow("after --, words only")
        << QStringList{"-H", "a", "--", "on", "3"} << "on channel=3 host=a:80";
    // The dash is kept as the name of the file, not taken for an option or an empty value.
    QTest::newRow("password from standard input")
        << QStringList{"--password-file", "-", "-H", "a", "inputs"}
        << "inputs host=a:80 password-file=-";
    // --frob is not an option, but it is never reached, so it causes no error.
    QTest::newRow("--help ends the reading") << QStringList{"--help", "--frob"} << "help";
    QTest::newRow("--version after a host")
        << QStringList{"-H", "a", "--version", "x"} << "version";

    // Watch.
    QTest::newRow("watch, everything")
        << QStringList{"-H",        "a",          "watch",
                       "--outputs", "--counters", "--counts-input-edges",
                       "--count",   "3",          "--interval",
                       "250",       "--json"}
        << "watch host=a:80 json interval=250 outputs counters edges count=3";
    // An interval below the floor is raised to 150 and not refused, unlike a count or a duration
    // of 0.
    QTest::newRow("interval raised to the floor")
        << QStringList{"-H", "a", "watch", "--interval", "10"} << "watch host=a:80 interval=150";
    // Seconds become milliseconds, 2.25 * 1000 = 2250, so the fraction must not be cut before the
    // multiplication.
    QTest::newRow("duration in seconds, a fraction")
        << QStringList{"-H", "a", "watch", "--duration", "2.25", "--csv"}
        << "watch host=a:80 duration=2250 csv";
}

void TestCliOptions::parsed()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, options);
    // Comparing the whole line also checks what is absent: an option that wrongly changed another
    // setting would add a word.
    QCOMPARE(described(parseOptions(arguments)), options);
}

// What badInvocations in tst_karvexctl does not run through the program.
void TestCliOptions::refused_data()
{
    QTest::addColumn<QStringList>("arguments");
    // A part of the message is enough, so a row need not repeat the text around it.
    QTest::addColumn<QString>("message");

    QTest::newRow("missed pulses need the counters")
        << QStringList{"-H", "a", "watch", "--counts-input-edges"}
        << "--counts-input-edges goes with --counters";
    QTest::newRow("--counts-input-edges is watch's")
        << QStringList{"-H", "a", "--counts-input-edges", "inputs"}
        << "--counts-input-edges is an option of watch";
    QTest::newRow("an empty host") << QStringList{"-H", "", "inputs"} << "has no address";
    QTest::newRow("a mask of four digits")
        << QStringList{"-H", "a", "set", "0FFF0"} << "the mask '0FFF0' is not hexadecimal";
    // Channels are stricter than masks: 011 is not read as 11, although leading zeros are fine in
    // a mask.
    QTest::newRow("channel with a leading zero and three digits")
        << QStringList{"-H", "a", "on", "011"} << "the output '011' is not a channel";
    // 10 to the power of 18, one above the largest value that is taken.
    QTest::newRow("wait counter value of 19 digits")
        << QStringList{"-H", "a", "wait", "counter", "1", ">=", "1000000000000000000"}
        << "is not a whole number from 0 to 999999999999999999";
    QTest::newRow("duration too short") << QStringList{"-H", "a", "watch", "--duration", "0"}
                                        << "--duration needs a number of seconds";
    // Common number parsers accept "nan" as a floating-point value, and comparisons with it are
    // false, so a plain range check could let it through.
    QTest::newRow("duration not a number") << QStringList{"-H", "a", "watch", "--duration", "nan"}
                                           << "--duration needs a number of seconds";
    QTest::newRow("count 0") << QStringList{"-H", "a", "watch", "--count", "0"}
                             << "--count needs a whole number from 1";
    // An unknown short option is named in the message with its dash.
    QTest::newRow("a value for a flag in a cluster")
        << QStringList{"-H", "a", "-x", "inputs"} << "unknown option '-x'";
}

void TestCliOptions::refused()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    try {
        const Options options = parseOptions(arguments);
        // If the arguments are accepted, the failure shows what they were read as. QFAIL returns
        // from the test, so it does not end up in the handler below.
        QFAIL(qPrintable(QStringLiteral("taken: ") + described(options)));
    } catch (const UsageError &error) {
        const QString said = QString::fromStdString(error.what());
        QVERIFY2(said.contains(message), qPrintable(said));
    }
}

void TestCliOptions::jsonIsKnownFirst_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("json");
    // frob is no command, yet --json must be found, since the error about frob is itself to be
    // written as JSON.
    QTest::newRow("anywhere") << QStringList{"frob", "--json"} << true;
    // After -- an argument is a plain word, even if it looks like an option.
    QTest::newRow("not after --") << QStringList{"--", "--json"} << false;
    // The whole argument has to match, so a longer option that begins the same way does not switch
    // to JSON.
    QTest::newRow("not a prefix") << QStringList{"--jsonx"} << false;
}

// A usage error comes as JSON too, so --json is found before anything is checked.
void TestCliOptions::jsonIsKnownFirst()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, json);
    QCOMPARE(wantsJson(arguments), json);
}

QTEST_APPLESS_MAIN(TestCliOptions)
#include "tst_cli_options.moc"
