// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "standby.h"

#include "log.h"

#include <algorithm>

namespace karvex::bridge {

Standby::Standby(MqttClient &mqtt, QObject *parent) : QObject(parent), m_mqtt(mqtt)
{
    m_heartbeat.setInterval(kHeartbeat);
    connect(&m_heartbeat, &QTimer::timeout, this, &Standby::beat);
    m_grace.setSingleShot(true);
    m_grace.setInterval(kGrace);
    connect(&m_grace, &QTimer::timeout, this, [this] {
        if (m_roundOpen && m_role == Role::Standby)
            claim();
    });
}

void Standby::configure(Topics topics, QString instance, std::chrono::milliseconds lease)
{
    m_topics = std::move(topics);
    m_instance = std::move(instance);
    m_name = m_instance.toUtf8();
    m_lease = lease;
}

void Standby::connected()
{
    m_owner.clear();
    m_stateOnline = false;
    m_roundOpen = false;
    setRole(Role::Learning);
    m_mqtt.subscribe({m_topics.state, m_topics.owner, m_topics.heartbeat});
    // Comes back after the retained state and owner, which the broker sends on subscribing.
    beat();
    m_heartbeat.start();
}

void Standby::disconnected()
{
    m_heartbeat.stop();
    m_grace.stop();
    if (m_role == Role::Active)
        m_wasActive = true;
    m_roundOpen = false;
    setRole(Role::Offline);
}

MessageProperties Standby::identity() const
{
    MessageProperties properties;
    properties.userProperties.emplace_back(kInstanceProperty, m_name);
    return properties;
}

bool Standby::take(const QByteArray &topic, const QByteArray &payload,
                   const MessageProperties &properties)
{
    if (topic == m_topics.heartbeat) {
        if (m_role != Role::Learning)
            return true;
        if (m_stateOnline) {
            const bool resume = m_wasActive && m_owner == m_name;
            m_wasActive = resume;
            if (!resume)
                logLine(QStringLiteral("standby: instance %1 is active; standing by")
                            .arg(m_owner.isEmpty() ? QStringLiteral("(unnamed)")
                                                   : QString::fromUtf8(m_owner)));
            setRole(resume ? Role::Active : Role::Standby);
        } else {
            setRole(Role::Standby);
            onVacancy(false);
        }
        return true;
    }
    if (topic == m_topics.state) {
        m_stateOnline = payload == "online";
        if (m_role == Role::Learning || m_role == Role::Offline)
            return true;
        if (m_stateOnline) {
            m_roundOpen = false;
            m_grace.stop();
        } else {
            const auto &named = properties.userProperties;
            onVacancy(!m_owner.isEmpty() &&
                      std::find(named.begin(), named.end(),
                                std::pair<QByteArray, QByteArray>(kInstanceProperty, m_owner)) !=
                          named.end());
        }
        return true;
    }
    if (topic == m_topics.owner) {
        if (payload.isEmpty() || m_role == Role::Learning || m_role == Role::Offline)
            m_owner = payload;
        else
            onClaim(payload);
        return true;
    }
    return false;
}

void Standby::onVacancy(bool ownerGone)
{
    m_roundOpen = true;
    // The instance in charge answers a stray will at once, and so does anyone when the owner's
    // own will or stop says it is gone; otherwise the owner is given time to answer.
    if (ownerGone || m_role == Role::Active || (m_wasActive && m_owner == m_name))
        claim();
    else if (!m_grace.isActive())
        m_grace.start();
}

void Standby::onClaim(const QByteArray &name)
{
    if (m_roundOpen) {
        m_roundOpen = false;
        m_grace.stop();
        m_owner = name;
        if (name == m_name) {
            // Kept through a stray will: the state it said "offline" on is put right.
            if (m_role == Role::Active)
                m_mqtt.publish(m_topics.state, "online");
            setRole(Role::Active);
        } else {
            m_wasActive = false;
            if (m_role != Role::Active)
                logLine(QStringLiteral("standby: instance %1 claimed first; standing by")
                            .arg(QString::fromUtf8(name)));
            setRole(Role::Standby);
        }
        return;
    }
    // A claim after the round was decided lost it; the retained owner is put right.
    if (m_role == Role::Active && name != m_name)
        claim();
    else
        m_owner = name;
}

void Standby::claim()
{
    m_mqtt.publish(m_topics.owner, m_name);
}

bool Standby::mayDrive()
{
    if (m_role != Role::Active)
        return false;
    const std::chrono::milliseconds silent = m_mqtt.sinceHeard();
    if (silent <= m_lease)
        return true;
    const QString why = QStringLiteral("no word from the broker for %1 ms").arg(silent.count());
    logLine(QStringLiteral("standby: %1: no longer active").arg(why));
    // Dropped first: nothing more goes out on this connection, letting go of the devices included.
    m_mqtt.drop(why);
    disconnected();
    return false;
}

void Standby::setRole(Role role)
{
    const bool wasActive = m_role == Role::Active;
    m_role = role;
    if (role == Role::Active)
        m_wasActive = true;
    if (wasActive != (role == Role::Active))
        emit activeChanged(role == Role::Active);
}

void Standby::beat()
{
    if (m_role == Role::Active && !mayDrive())
        return;
    m_mqtt.publish(m_topics.heartbeat, m_role == Role::Active ? "active" : "standby", false);
}

} // namespace karvex::bridge
