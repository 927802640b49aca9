// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once
// The client benchmark's rhythm for the reference programs that make the exchanges themselves:
// an untimed "set", a pause, the timed "get all inputs", a pause. The program's socket layer
// sends what it is given and calls replied() once the whole reply is in; the clock stops there.

#include "harness.h"
#include "measure.h"
#include "requests.h"

#include <QObject>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace karvex::bench {

class Exchanges : public QObject
{
public:
    using Send = std::function<void(const std::string &request)>;

    Exchanges(Send send, int warmup, const TripOptions &options)
        : m_send(std::move(send)), m_warmup(warmup), m_rounds(options.rounds),
          m_gapMs(options.pauseMs)
    {
        m_rtt.reserve(static_cast<std::size_t>(m_rounds));
        m_pause.setSingleShot(true);
        m_pause.setTimerType(Qt::PreciseTimer);
        connect(&m_pause, &QTimer::timeout, this, [this] { next(); });
    }

    void start() { send(m_high ? m_setLow : m_setHigh); }

    void replied()
    {
        if (m_timed)
            m_end = nowNs();
        m_pause.start(m_gapMs);
    }

    // Runs the event loop until every round is done; fails the program if they take too long.
    std::vector<double> &run()
    {
        start();
        if (!m_waiter.until([this] { return m_done; }, 120'000, 60'000))
            fatal(QStringLiteral("the round trips did not finish in time"));
        return m_rtt;
    }

private:
    void send(const std::string &text)
    {
        m_timed = &text == &m_get;
        if (m_timed)
            m_start = nowNs();
        m_send(text);
    }

    void next()
    {
        if (!m_timed) {
            send(m_get);
            return;
        }
        if (m_count >= m_warmup)
            m_rtt.push_back(static_cast<double>(m_end - m_start) / 1000.0);
        if (++m_count >= m_warmup + m_rounds) {
            m_done = true;
            m_waiter.wake();
            return;
        }
        m_high = !m_high;
        start();
    }

    Send m_send;
    Waiter m_waiter;
    const int m_warmup;
    const int m_rounds;
    const int m_gapMs;
    const std::string m_get = readAllInputs("").wire;
    const std::string m_setHigh = setAllOutputs("", "fff").wire;
    const std::string m_setLow = setAllOutputs("", "000").wire;
    QTimer m_pause;
    bool m_high = false;
    bool m_timed = false;
    bool m_done = false;
    int m_count = 0;
    std::int64_t m_start = 0;
    std::int64_t m_end = 0;
    std::vector<double> m_rtt;
};

// What the reference programs start from: their options, the answering side (the floor's
// answerer, or the simulator with --sim) and one shown window of the client's size.
struct ReferenceSetup
{
    explicit ReferenceSetup(const QStringList &args)
        : options(args), sim(argFlag(args, QStringLiteral("--sim"))),
          peer(startPeer(!sim, options.udp))
    {
        window.setFixedSize(581, 524);
        window.show();
    }

    const TripOptions options;
    const bool sim;
    const std::unique_ptr<SimProcess> peer;
    QWidget window;
};

// The round trips' median and p99, as NAME_median_us and NAME_p99_us.
inline void tripFigures(const std::string &name, std::vector<double> &rtt)
{
    figure(name + "_median_us", quantile(rtt, 0.5));
    figure(name + "_p99_us", quantile(rtt, 0.99));
}

} // namespace karvex::bench
