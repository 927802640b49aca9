// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The program's command line: --help and --version answer as Linux programs do, without a
// display; every other argument is left to the window, which takes none.
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <sys/resource.h>

class tst_CliArgs : public QObject
{
    Q_OBJECT

private slots:
    void arguments_data();
    void arguments();
    void unwritableOutputFails();
    void noDisplay_data();
    void noDisplay();

private:
    // The program with no display to reach: whatever needs the GUI fails at once.
    static void startWithoutDisplay(QProcess &process, const QStringList &arguments);
};

// A failed check in here returns only from this helper, so callers must ask currentTestFailed
// before they look at the process. Anything else the process needs, such as an output file, is set
// before the call.
void tst_CliArgs::startWithoutDisplay(QProcess &process, const QStringList &arguments)
{
    const QString program = QCoreApplication::applicationDirPath() + "/../window/karvex12";
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program + " is not built"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Naming the xcb platform overrides an inherited one, such as offscreen, that could open the
    // window without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    process.setProcessEnvironment(environment);
    // A GUI start aborts here; no core file is wanted from it.
    process.setChildProcessModifier([] {
        // This runs in the child between fork and exec, so the limit holds for the program and not
        // for the test.
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    });
    process.start(program, arguments);
    QVERIFY(process.waitForStarted(10000));
    QVERIFY(process.waitForFinished(20000));
}

void tst_CliArgs::arguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    // Empty: the program went on to open its window (and failed for want of a display).
    QTest::addColumn<QString>("output");

    // The two option lines must come last and in this order, with at least one line between them
    // and the usage line.
    const QString help = QStringLiteral("^Usage: karvex12 \\[--help \\| --version\\]\\n(.*\\n)+"
                                        "  --help +show this help and exit\\n"
                                        "  --version +show the version and exit\\n$");
    const QString version = QStringLiteral("^karvex12 [0-9]+\\.[0-9]+\\.[0-9]+\\n$");
    QTest::newRow("--help") << QStringList{"--help"} << help;
    QTest::newRow("--version") << QStringList{"--version"} << version;
    QTest::newRow("after an ignored argument") << QStringList{"-x", "--version"} << version;
    QTest::newRow("the first of the two answers") << QStringList{"--version", "--help"} << version;
    QTest::newRow("no arguments: the window") << QStringList{} << QString();
    QTest::newRow("others are ignored: the window")
        << QStringList{"--frobnicate", "-h", "file"} << QString();
    QTest::newRow("none after --: the window") << QStringList{"--", "--help"} << QString();
    QTest::newRow("no abbreviations: the window") << QStringList{"--vers"} << QString();
}

void tst_CliArgs::arguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, output);

    QProcess process;
    startWithoutDisplay(process, arguments);
    if (QTest::currentTestFailed())
        return;
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    const QByteArray err = process.readAllStandardError();
    if (output.isEmpty()) {
        // An abort and an error exit both count as the failed GUI start. The message must also
        // name the display, so a failure for another reason does not pass.
        QVERIFY2(process.exitStatus() == QProcess::CrashExit || process.exitCode() != 0,
                 qPrintable(out));
        QVERIFY2(err.contains("display"), err.constData());
        QCOMPARE(out, QString());
        return;
    }
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY2(QRegularExpression(output).match(out).hasMatch(), qPrintable(out));
    QCOMPARE(err, QByteArray());
}

void tst_CliArgs::unwritableOutputFails()
{
    QProcess process;
    // Opening /dev/full works but writing to it fails with no space left, so the program can
    // notice only when it writes or flushes.
    process.setStandardOutputFile(QStringLiteral("/dev/full"));
    startWithoutDisplay(process, {QStringLiteral("--help")});
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
}

void tst_CliArgs::noDisplay_data()
{
    QTest::addColumn<QStringList>("environment"); // NAME=VALUE set beside no display at all
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("starts");

    QTest::newRow("nothing: one line, status 1") << QStringList{} << QStringList{} << false;
    QTest::newRow("empty DISPLAY is none") << QStringList{"DISPLAY="} << QStringList{} << false;
    QTest::newRow("QT_QPA_PLATFORM=offscreen starts")
        << QStringList{"QT_QPA_PLATFORM=offscreen"} << QStringList{} << true;
    QTest::newRow("-platform offscreen starts")
        << QStringList{} << QStringList{"-platform", "offscreen"} << true;
}

// Without a display the program says so in one line and ends with status 1, before Qt would
// abort; a platform the user names is left to Qt.
void tst_CliArgs::noDisplay()
{
    QFETCH(QStringList, environment);
    QFETCH(QStringList, arguments);
    QFETCH(bool, starts);

    const QString program = QCoreApplication::applicationDirPath() + "/../window/karvex12";
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        variables.remove(QLatin1String(name));
    for (const QString &variable : environment)
        variables.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
    QProcess process;
    process.setProcessEnvironment(variables);
    process.start(program, arguments);
    QVERIFY(process.waitForStarted(10000));
    if (!starts) {
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        QCOMPARE(process.readAllStandardError(),
                 QByteArray("karvex12 needs a graphical display: neither DISPLAY nor "
                            "WAYLAND_DISPLAY is set\n"));
        return;
    }
    // Up and running: still there a moment later, and ends as asked.
    QVERIFY(!process.waitForFinished(1000));
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

// The test needs an application object for applicationDirPath, but no GUI of its own.
QTEST_GUILESS_MAIN(tst_CliArgs)
#include "tst_cli_args.moc"
