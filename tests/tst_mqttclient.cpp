// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvexd's MQTT client against Debian's mosquitto and its command-line clients: what MQTT 5
// carries beside a message for a request and its answer, in and out, and nothing of it under 3.1.1.
#include "bridge_support.h"
#include "mqttclient.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <mosquitto.h>

using namespace bridgetest;
using karvex::bridge::MessageProperties;
using karvex::bridge::MqttClient;
using karvex::bridge::MqttConfig;

// Checks that message properties survive the trip through MqttClient in both directions when it
// speaks MQTT 5, and that none appear when it speaks 3.1.1. One test body runs for both versions
// against a broker of its own. mosquitto_pub sends a request that the client receives, then the
// client publishes an answer that mosquitto_sub prints. Both tools use MQTT 5 in both runs, so a
// difference in the result comes from the client's side.
class TestMqttClient : public QObject
{
    Q_OBJECT

private slots:
    // libmosquitto must be initialised before other calls into it, and cleaned up once its users
    // are gone.
    void initTestCase() { mosquitto_lib_init(); }
    void cleanupTestCase() { mosquitto_lib_cleanup(); }
    void properties_data();
    void properties();
};

void TestMqttClient::properties_data()
{
    QTest::addColumn<bool>("v5");
    QTest::newRow("MQTT 5") << true;
    QTest::newRow("MQTT 3.1.1: none") << false;
}

void TestMqttClient::properties()
{
    QFETCH(bool, v5);
    QTemporaryDir dir;
    // Declared after the directory, so the broker is destroyed before its files are removed.
    Broker broker(dir.path());
    QVERIFY(broker.start());

    MqttConfig config;
    config.port = broker.port;
    config.clientId = QStringLiteral("tst-mqttclient");
    config.v5 = v5;
    MqttClient client;
    // The spy is in place before start(), so the signal cannot be missed.
    QSignalSpy connected(&client, &MqttClient::connected);
    client.start(config, "tst/will");
    QVERIFY(connected.wait(kWaitMs));

    // A request from another client: its response topic and correlation data reach the signal.
    QSignalSpy received(&client, &MqttClient::messageReceived);
    client.subscribe({"tst/request"});
    // Six bytes, with the length given explicitly. The control byte 0x01 shows that the data is
    // carried as bytes and not as printable text; the escape ends at z, which is no hex digit.
    const QByteArray correlation("c-17\x01z", 6);
    // With QoS 1 mosquitto_pub waits for the broker's acknowledgement, so exit code 0 means that
    // the broker has the message, not that the client got it.
    const auto sendRequest = [&] {
        QProcess pub;
        pub.start(QStringLiteral(MOSQUITTO_PUB_PATH), {"-p",
                                                       QString::number(broker.port),
                                                       "-V",
                                                       "mqttv5",
                                                       "-q",
                                                       "1",
                                                       "-t",
                                                       "tst/request",
                                                       "-m",
                                                       "switch",
                                                       "-D",
                                                       "publish",
                                                       "response-topic",
                                                       "tst/answer",
                                                       "-D",
                                                       "publish",
                                                       "correlation-data",
                                                       QString::fromLatin1(correlation),
                                                       "-D",
                                                       "publish",
                                                       "message-expiry-interval",
                                                       "60",
                                                       "-D",
                                                       "publish",
                                                       "user-property",
                                                       "karvexd-instance",
                                                       "b"});
        return pub.waitForFinished(kWaitMs) && pub.exitCode() == 0;
    };
    // Subscribed once a request comes through.
    QVERIFY(QTest::qWaitFor([&] { return sendRequest() && received.wait(300); }, kWaitMs));
    const QList<QVariant> request = received.takeFirst();
    QCOMPARE(request.at(0).toByteArray(), QByteArray("tst/request"));
    QCOMPARE(request.at(1).toByteArray(), QByteArray("switch"));
    const auto properties = request.at(3).value<MessageProperties>();
    if (v5) {
        QCOMPARE(properties.responseTopic, QByteArray("tst/answer"));
        QCOMPARE(properties.correlationData, correlation);
        QVERIFY(properties.expirySeconds);
        // A broker takes the time a message spent waiting off its expiry, so 60 is the upper bound
        // and not a fixed value.
        QVERIFY(*properties.expirySeconds > 0 && *properties.expirySeconds <= 60);
        QCOMPARE(properties.userProperties.size(), std::size_t(1));
        QCOMPARE(properties.userProperties.front().first, QByteArray("karvexd-instance"));
        QCOMPARE(properties.userProperties.front().second, QByteArray("b"));
    } else {
        QCOMPARE(properties, MessageProperties());
    }

    // An answer with correlation data, as another client reads it.
    QProcess sub;
    endsWithTest(sub);
    // Prints topic, correlation data and payload, separated by bars.
    sub.start(QStringLiteral(MOSQUITTO_SUB_PATH), {"-p", QString::number(broker.port), "-V",
                                                   "mqttv5", "-t", "tst/answer", "-F", "%t|%D|%p"});
    QVERIFY(sub.waitForStarted(kWaitMs));
    // The subscriber may not be subscribed yet when it has started, so the answer is repeated
    // until a line comes out.
    QVERIFY(QTest::qWaitFor(
        [&] {
            MessageProperties answer;
            answer.correlationData = correlation;
            answer.expirySeconds = 30;
            client.publish("tst/answer", "done", false, answer);
            return sub.waitForReadyRead(200);
        },
        kWaitMs));
    const QByteArray line = sub.readLine().trimmed();
    // Under 3.1.1 the correlation data passed to publish() is dropped and the middle field stays
    // empty, while topic and payload still arrive.
    QCOMPARE(line, v5 ? "tst/answer|" + correlation + "|done" : QByteArray("tst/answer||done"));
    stopProcess(sub);
}

QTEST_GUILESS_MAIN(TestMqttClient)
#include "tst_mqttclient.moc"
