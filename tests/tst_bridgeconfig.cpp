// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvexd's configuration file read in process: [defaults] for every device, a site of 10 000
// devices in two lines each, and the bound on the file's size. (tst_karvexd runs the program on
// the rest of the file's errors.)
#include "config.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using karvex::bridge::BridgeConfig;
using karvex::bridge::ConfigError;
using karvex::bridge::DeviceConfig;
using karvex::bridge::loadConfig;

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Opening truncates, so a later row replaces the configuration an earlier row left. QFile
    // buffers what it writes and closes in its destructor at the return, so the bytes are on disk
    // before loadConfig opens the file.
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() &&
           file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

// A device's settings in a few words, for the rows.
QString summary(const DeviceConfig &d)
{
    // The numbers are joined in the order the device holds them, unsorted here, so the expected
    // [1,2] for counters = [2, 1] pins the order that loadConfig gives them.
    QStringList counters;
    for (const unsigned c : d.counters)
        counters << QString::number(c);
    // The two-argument arg fills %1 and %2 in one pass, and each later call fills the lowest
    // marker left. The texts for %7 and %8 bring their own leading blank, so a flag that is not
    // set leaves no double blank in the expected lines.
    return QStringLiteral("%1 %2:%3 %4 every %5 timeout %6%7%8 counters [%9] pw '%10'")
        .arg(d.name, d.host)
        .arg(d.port)
        .arg(d.udp ? QStringLiteral("udp") : QStringLiteral("tcp"))
        .arg(d.intervalMs)
        .arg(d.timeoutMs)
        .arg(d.outputs ? QString() : QStringLiteral(" no-outputs"))
        .arg(d.readOnly ? QStringLiteral(" read-only") : QString())
        .arg(counters.join(u','), QString::fromStdString(d.password));
}

} // namespace

// Each test builds the text of a configuration, has load write it into the temporary directory and
// read it back through loadConfig, then checks either the devices, as summary lines, or the
// ConfigError. Nothing is run or connected to.
class TestBridgeConfig : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before each row, so the password file is there for any text that names
    // it. The rows expect 'secret', so the line end must not become part of the password.
    void init() { QVERIFY(writeFile(m_dir.filePath("device.password"), "secret\n")); }
    void defaults_data();
    void defaults();
    void badDefaults_data();
    void badDefaults();
    void largeSite();
    void tooLarge();

private:
    // Writes the text as karvexd.toml beside device.password, which is how the rows can name the
    // password file without a directory. A failed write throws something other than ConfigError,
    // so badDefaults cannot take it for a refused configuration.
    BridgeConfig load(const QByteArray &text)
    {
        const QString path = m_dir.filePath(QStringLiteral("karvexd.toml"));
        if (!writeFile(path, text))
            throw std::runtime_error("cannot write the configuration");
        return loadConfig(path, QString());
    }

    // One directory serves the whole run and is deleted along with the test object.
    QTemporaryDir m_dir;
};

void TestBridgeConfig::defaults_data()
{
    QTest::addColumn<QByteArray>("text");
    // One summary line for each device, in the order of the file.
    QTest::addColumn<QStringList>("devices");

    QTest::newRow("no defaults") << QByteArray("[[device]]\nname = \"a\"\nhost = \"h\"\n")
                                 << QStringList{
                                        "a h:80 tcp every 500 timeout 2000 counters [] pw ''"};
    // No value here equals the built-in one, so a key that was ignored would show in the summary.
    // The exception is local_port, which summary leaves out: these rows only show that it is
    // accepted.
    const QByteArray all = "[defaults]\ntransport = \"udp\"\nport = 5000\ninterval = 1000\n"
                           "timeout = 300\noutputs = false\ncounters = [2, 1]\nread_only = true\n"
                           "password_file = \"device.password\"\nlocal_port = 0\n";
    QTest::newRow("every key a default")
        << all + "[[device]]\nname = \"a\"\nhost = \"h\"\n"
        << QStringList{"a h:5000 udp every 1000 timeout 300 no-outputs read-only counters [1,2] "
                       "pw 'secret'"};
    // Device b still inherits timeout and password, which it does not set. Its empty counters list
    // counts as a value and replaces [1,2]. Its tcp transport is accepted beside the default
    // local_port of 0, while badDefaults has 4000 refused for a tcp device.
    QTest::newRow("a device's own keys win")
        << all + "[[device]]\nname = \"a\"\nhost = \"h\"\n"
                 "[[device]]\nname = \"b\"\nhost = \"k\"\ntransport = \"tcp\"\nport = 81\n"
                 "interval = 200\noutputs = true\ncounters = []\nread_only = false\n"
        << QStringList{"a h:5000 udp every 1000 timeout 300 no-outputs read-only counters [1,2] "
                       "pw 'secret'",
                       "b k:81 tcp every 200 timeout 300 counters [] pw 'secret'"};
    // A default holds for devices written above it too, so a device cannot be completed until the
    // whole file has been read.
    QTest::newRow("defaults after the devices")
        << QByteArray("[[device]]\nname = \"a\"\nhost = \"h\"\n[defaults]\ninterval = 750\n")
        << QStringList{"a h:80 tcp every 750 timeout 2000 counters [] pw ''"};
    QTest::newRow("empty defaults")
        << QByteArray("[defaults]\n[[device]]\nname = \"a\"\nhost = \"h\"\n")
        << QStringList{"a h:80 tcp every 500 timeout 2000 counters [] pw ''"};
}

void TestBridgeConfig::defaults()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, devices);
    QStringList got;
    try {
        // The loop binds a data member of the temporary that load returns, which keeps the whole
        // temporary alive until the loop ends. A function returning a reference in place of the
        // member would not be sure to do so.
        for (const DeviceConfig &device : load(text).devices)
            got << summary(device);
    } catch (const ConfigError &error) {
        QFAIL(error.what());
    }
    QCOMPARE(got, devices);
}

void TestBridgeConfig::badDefaults_data()
{
    QTest::addColumn<QByteArray>("text");
    // A part of the message: line and column, both counted from 1, then the words. Unknown or
    // misplaced keys are reported at the key, bad values at the value.
    QTest::addColumn<QString>("message");

    const QByteArray device = "[[device]]\nname = \"d\"\nhost = \"127.0.0.1\"\n";
    QTest::newRow("a name for all") << QByteArray("[defaults]\nname = \"x\"\n")
                                    << QStringLiteral(":2:1: 'name' is each device's own");
    QTest::newRow("a host for all") << QByteArray("[defaults]\nhost = \"x\"\n")
                                    << QStringLiteral(":2:1: 'host' is each device's own");
    QTest::newRow("unknown key") << QByteArray("[defaults]\nintervall = 500\n")
                                 << QStringLiteral(":2:1: unknown key 'intervall' in [defaults]");
    QTest::newRow("not a table") << QByteArray("defaults = 1\n")
                                 << QStringLiteral(
                                        ":1:12: 'defaults' must be a table ([defaults])");
    // A bad value is told of where it is written, in [defaults].
    QTest::newRow("bad value") << QByteArray("[defaults]\ninterval = 100\n") + device
                               << QStringLiteral(":2:12: 'interval' must be from 150");
    // The device is tcp because it names no transport. The column is that of the value:
    // "local_port" and " = " take 13 characters, so 4000 starts at 14.
    QTest::newRow("udp only, for a device of its own")
        << device + "local_port = 4000\n"
        << QStringLiteral(":4:14: 'local_port' is for transport = \"udp\" only");
    // The conflict only arises once the default meets a tcp device, yet the position is still that
    // of the line in [defaults].
    QTest::newRow("udp only, for a tcp device")
        << QByteArray("[defaults]\nlocal_port = 4000\n") + device
        << QStringLiteral(":2:14: 'local_port' is for transport = \"udp\" only");
    QTest::newRow("password file missing")
        << QByteArray("[defaults]\npassword_file = \"missing.password\"\n") + device
        << QStringLiteral(":2:17: cannot read the password file");
    QTest::newRow("name twice among many")
        << QByteArray("[defaults]\nport = 1\n") + device +
               "[[device]]\nname = \"e\"\nhost = \"h\"\n" + device
        << QStringLiteral(":10:8: device name 'd' is used twice");
}

void TestBridgeConfig::badDefaults()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    try {
        load(text);
        QFAIL("the configuration was taken");
    } catch (const ConfigError &error) {
        const QString said = QString::fromUtf8(error.what());
        // Only a part is compared, because the text before the position is not fixed by the row.
        QVERIFY2(said.contains(message), qPrintable(said));
    }
}

// 10 000 devices of two lines each under one [defaults], with long names: more than the 1 MiB
// the reader once took, and every device as it should be.
void TestBridgeConfig::largeSite()
{
    QByteArray text = "[defaults]\ninterval = 500\npassword_file = \"" +
                      m_dir.filePath("device.password").toUtf8() + "\"\n";
    // The padding makes each name 60 characters: for 9999 it is 11 for "press-line-", 4 digits, a
    // dash and 44 times x. Host and port together differ for each device, with 2500 ports on each
    // of four addresses.
    for (int i = 0; i < 10000; ++i)
        text += "[[device]]\nname = \"press-line-" + QByteArray::number(i) + "-" +
                QByteArray(60 - QByteArray::number(i).size() - 12, 'x') + "\"\nhost = \"127.0.1." +
                QByteArray::number(1 + i / 2500) +
                "\"\nport = " + QByteArray::number(30000 + i % 2500) + "\n";
    // A device takes 113 bytes, so 10000 of them make 1130000 against 1048576. Names nine
    // characters shorter would fall below the mark.
    QVERIFY(text.size() > 1024 * 1024);
    const BridgeConfig config = load(text);
    QCOMPARE(config.devices.size(), std::size_t(10000));
    const DeviceConfig &last = config.devices.back();
    QVERIFY(last.name.startsWith(QStringLiteral("press-line-9999-")));
    // For i = 9999, 1 + 9999 / 2500 is 4 and 30000 + 9999 % 2500 is 32499.
    QCOMPARE(last.host, QStringLiteral("127.0.1.4"));
    QCOMPARE(last.port, quint16(32499));
    QCOMPARE(QByteArray::fromStdString(last.password), QByteArray("secret"));
}

// The bound stays: a file past 16 MiB is refused before it is parsed.
void TestBridgeConfig::tooLarge()
{
    // One long comment, three bytes over the bound and valid TOML, so its size is the only ground
    // for refusing it.
    QByteArray text = "# " + QByteArray(16 * 1024 * 1024, 'x') + "\n";
    try {
        load(text);
        QFAIL("the configuration was taken");
    } catch (const ConfigError &error) {
        QVERIFY2(QByteArray(error.what()).endsWith(": larger than 16777216 bytes"), error.what());
    }
}

QTEST_GUILESS_MAIN(TestBridgeConfig)
#include "tst_bridgeconfig.moc"
