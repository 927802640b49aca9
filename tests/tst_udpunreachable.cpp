// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The link over UDP to a port where nothing listens: a front end that asks hears of it at once,
// and one that does not (the window) sees no difference at all.

#include "devicelink.h"
#include "raw_peer.h"

#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

using namespace karvex;

class tst_UdpUnreachable : public QObject
{
    Q_OBJECT

private slots:
    void portUnreachable_data();
    void portUnreachable();
};

void tst_UdpUnreachable::portUnreachable_data()
{
    QTest::addColumn<bool>("hears");
    QTest::newRow("asked for: said, the session stays") << true;
    QTest::newRow("not asked for: nothing changes") << false;
}

void tst_UdpUnreachable::portUnreachable()
{
    QFETCH(bool, hears);

    // A port held, so that nobody listens on it and nobody takes it meanwhile.
    const int held = rawpeer::boundSocket(SOCK_STREAM, "127.0.0.1");
    QVERIFY(held >= 0);
    const quint16 port = rawpeer::portOf(held);
    DeviceLink link;
    link.setHearsUnreachable(hears);
    QSignalSpy unreachable(&link, &DeviceLink::unreachable);
    QSignalSpy closed(&link, &DeviceLink::sessionClosed);
    link.setProto(QStringLiteral("udp"));
    link.setAddr(QStringLiteral("127.0.0.1"));
    link.setLocalPort(QStringLiteral("0"));
    link.setPort(QString::number(port));
    link.open();
    QCOMPARE(link.state(), wsConnected);

    // Back to back, as a tick sends the go-round step and the poll: the second send may meet the
    // first one's report, and still goes out without an error.
    for (int i = 0; i < 5; ++i) {
        link.sendText("GET /input?PW=&");
        link.sendText("GET /output?PW=&");
        QTest::qWait(20);
    }
    if (hears) {
        QTRY_VERIFY(!unreachable.isEmpty());
        QVERIFY2(unreachable.first().first().toString().contains(QString::number(port)),
                 qPrintable(unreachable.first().first().toString()));
    } else {
        QTest::qWait(100);
        QVERIFY(unreachable.isEmpty());
    }
    QCOMPARE(link.state(), wsConnected);
    QVERIFY(closed.isEmpty());
    ::close(held);
}

QTEST_GUILESS_MAIN(tst_UdpUnreachable)
#include "tst_udpunreachable.moc"
