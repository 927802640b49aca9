// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-roundtrip: one request and its reply through the whole client. The real window
// (offscreen) sends "get all inputs" through its link on a click, the simulator answers, the
// link's reader takes the reply and the input lamps change. The clock stops when the window's
// data handler has set the lamps; the repaint after it, until the last lamp has painted itself,
// is timed on its own.
//
// Each round: an untimed "set" flips the simulator's outputs, which its inputs mirror, so that
// the timed reply always changes all twelve input lamps; a pause; the timed round; a pause.
#include "harness.h"
#include "measure.h"

#include <QApplication>
#include <QCheckBox>
#include <QTimer>

#include <memory>

using namespace karvex;
using namespace karvex::bench;

namespace {

// The time the last paint event of the watched widgets was done with: the lamps' panel paints
// the ground beneath them, and then each lamp itself.
class PaintClock : public QObject
{
public:
    std::int64_t lastPaint = 0;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || m_inside)
            return QObject::eventFilter(watched, event);
        m_inside = true;
        watched->event(event); // delivered here, so that the clock reads once it is painted
        m_inside = false;
        lastPaint = nowNs();
        return true;
    }

private:
    bool m_inside = false;
};

class RoundTrip : public QObject
{
public:
    RoundTrip(TForm1 &form, Waiter &waiter, int warmup, int rounds, int pauseMs)
        : m_form(form), m_waiter(waiter), m_warmup(warmup), m_rounds(rounds), m_gapMs(pauseMs)
    {
        m_rtt.reserve(static_cast<std::size_t>(rounds));
        m_paint.reserve(static_cast<std::size_t>(rounds));
        m_form.pa_karvex->installEventFilter(&m_paintClock);
        for (Lamp *lamp : m_form.sh_led_in)
            lamp->installEventFilter(&m_paintClock);
        // Connected after the window's own handler, so it runs once the reply is applied.
        connect(&m_form.WSocket1, &DeviceLink::dataReceived, this, [this] { onData(); });
        m_pause.setSingleShot(true);
        m_pause.setTimerType(Qt::PreciseTimer);
        connect(&m_pause, &QTimer::timeout, this, [this] { next(); });
    }

    void start() { sendSet(); }
    bool done() const { return m_done; }
    std::vector<double> &rtt() { return m_rtt; }
    std::vector<double> &paint() { return m_paint; }

private:
    enum class Phase
    {
        Set,
        SetPaused,
        Get,
        GetPaused
    };

    int target() const { return m_high ? 0xFFF : 0x000; }

    void sendSet()
    {
        m_high = !m_high;
        m_phase = Phase::Set;
        m_form.ed_outputs->setText(m_high ? QStringLiteral("fff") : QStringLiteral("000"));
        m_form.bt_set->click();
    }

    void sendGet()
    {
        m_phase = Phase::Get;
        m_paintClock.lastPaint = 0;
        m_start = nowNs();
        m_form.bt_get->click();
    }

    void onData()
    {
        if (m_phase == Phase::Set) {
            if (m_form.sh_led_out[0]->isLit() != m_high)
                return; // not the reply to the set yet
            m_phase = Phase::SetPaused;
            m_pause.start(m_gapMs);
        } else if (m_phase == Phase::Get) {
            if (inputMask(m_form) != target())
                return;
            m_end = nowNs();
            m_phase = Phase::GetPaused;
            m_pause.start(m_gapMs);
        }
    }

    void next()
    {
        if (m_phase == Phase::SetPaused) {
            sendGet();
            return;
        }
        // The pause after a timed round has let the lamps paint.
        if (m_count >= m_warmup) {
            m_rtt.push_back(static_cast<double>(m_end - m_start) / 1000.0);
            if (m_paintClock.lastPaint > m_end)
                m_paint.push_back(static_cast<double>(m_paintClock.lastPaint - m_start) / 1000.0);
        }
        if (++m_count >= m_warmup + m_rounds) {
            m_done = true;
            m_waiter.wake();
            return;
        }
        sendSet();
    }

    TForm1 &m_form;
    Waiter &m_waiter;
    PaintClock m_paintClock;
    QTimer m_pause;
    const int m_warmup;
    const int m_rounds;
    const int m_gapMs;
    Phase m_phase = Phase::Set;
    bool m_high = false;
    bool m_done = false;
    int m_count = 0;
    std::int64_t m_start = 0;
    std::int64_t m_end = 0;
    std::vector<double> m_rtt;
    std::vector<double> m_paint;
};

} // namespace

int main(int argc, char *argv[])
{
    offscreenByDefault();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const TripOptions options(args);
    const bool udp = options.udp;
    const bool reportOff = argFlag(args, QStringLiteral("--report-off"));

    // --raw-peer: the floor's own answerer in place of the simulator, to tell the client's share.
    const bool rawPeer = argFlag(args, QStringLiteral("--raw-peer"));
    const std::unique_ptr<SimProcess> peer = startPeer(rawPeer, udp);
    const SimProcess &sim = *peer;
    auto errors = std::make_unique<RecordingErrorDisplay>();
    RecordingErrorDisplay &seen = *errors;
    TForm1 form(std::move(errors));
    connectWindow(form, sim, udp);
    form.cb_autoinp->setChecked(false); // only the benchmark's own requests
    form.cb_report->setChecked(!reportOff);

    Waiter waiter;
    RoundTrip trip(form, waiter, 200, options.rounds, options.pauseMs);
    trip.start();
    if (!waiter.until([&] { return trip.done(); }, 120'000, 60'000))
        fatal(QStringLiteral("the round trips did not finish in time"));
    checkNoErrors(seen);

    const QString name = QStringLiteral("client%1_%2%3")
                             .arg(rawPeer ? QStringLiteral("raw") : QString(),
                                  udp ? QStringLiteral("udp") : QStringLiteral("tcp"),
                                  reportOff ? QStringLiteral("_reportoff") : QString());
    figure((name + QStringLiteral("_median_us")).toStdString(), quantile(trip.rtt(), 0.5));
    figure((name + QStringLiteral("_p99_us")).toStdString(), quantile(trip.rtt(), 0.99));
    if (argFlag(args, QStringLiteral("--tail")))
        for (const double q : {0.9, 0.95, 0.98, 0.995})
            figure((name + QStringLiteral("_q%1").arg(q)).toStdString(), quantile(trip.rtt(), q));
    if (!trip.paint().empty())
        figure((name + QStringLiteral("_paint_median_us")).toStdString(),
               quantile(trip.paint(), 0.5));
    return 0;
}
