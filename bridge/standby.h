// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "mqttclient.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

namespace karvex::bridge {

// Which of the karvexd sharing one bridge_id is active, decided through the broker (karvexd(8),
// "Active and standby"). The bridge's state topic says whether an active instance lives (its
// will, delayed, says "offline"); the retained owner topic beside it names the last claim. After
// "offline" is seen, the first claim that follows on the owner topic wins, as every instance sees
// the messages of one topic in the broker's order; the instance that was active claims at once,
// the others after kGrace, so that a will of a standby never hands anything over, unless the
// "offline" names the owner itself (a user property of the will and of a clean stop's message).
class Standby : public QObject
{
    Q_OBJECT

public:
    // Between heartbeats: every one comes back through the broker, so that an active instance
    // hears from the broker at least this often while the connection lives.
    static constexpr std::chrono::seconds kHeartbeat{1};
    static constexpr std::chrono::seconds kGrace{1};
    static constexpr char kInstanceProperty[] = "karvexd-instance";

    struct Topics
    {
        QByteArray state;
        QByteArray owner;
        // "<base>/bridge/<bridge_id>/instance/<instance>": this instance's heartbeat.
        QByteArray heartbeat;
    };

    Standby(MqttClient &mqtt, QObject *parent = nullptr);

    // `lease`: how long the broker may stay silent before an active instance stops.
    void configure(Topics topics, QString instance, std::chrono::milliseconds lease);
    const QString &instance() const { return m_instance; }
    bool isActive() const { return m_role == Role::Active; }
    // The broker accepted the connection: the owner is learnt, then claimed or watched.
    void connected();
    // The connection ended: an active instance stops at once.
    void disconnected();
    // A message of the standby's own topics, taken; false for any other.
    bool take(const QByteArray &topic, const QByteArray &payload,
              const MessageProperties &properties);
    // What the will and a clean stop's "offline" carry: this instance's name.
    MessageProperties identity() const;
    // True while active on a connection heard from within the lease. A lapse ends the connection
    // and the activity, so that a process that was stopped carries out nothing it reads on waking.
    bool mayDrive();
    // What stop() publishes: the state "offline" when active (the others take over), else
    // nothing (an empty topic).
    QByteArray stopTopic() const { return isActive() ? m_topics.state : QByteArray(); }
    // Who owns the site as last seen, for the log.
    const QByteArray &owner() const { return m_owner; }

signals:
    void activeChanged(bool active);

private:
    enum class Role
    {
        Offline,  // no connection
        Learning, // connected; the retained state and owner not yet all read
        Standby,
        Active
    };

    void onVacancy(bool ownerGone);
    void onClaim(const QByteArray &name);
    void claim();
    void setRole(Role role);
    void beat();

    MqttClient &m_mqtt;
    Topics m_topics;
    QString m_instance;
    QByteArray m_name;
    std::chrono::milliseconds m_lease{0};
    QTimer m_heartbeat;
    QTimer m_grace;
    Role m_role = Role::Offline;
    QByteArray m_owner;
    bool m_stateOnline = false;
    // "offline" seen and no claim since: the next claim wins.
    bool m_roundOpen = false;
    // This instance was active when its last connection ended: it may take up again at once.
    bool m_wasActive = false;
};

} // namespace karvex::bridge
