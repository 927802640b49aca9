// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-flood: the simulator sends a flood of "input;HHH" replies after the first request
// of the session, as fast as the socket takes them; the real window (offscreen) reads them all.
// Figures: replies per second from the first reply to the last, how late a 10 ms timer fires
// while the flood runs (the event loop's lag), and resident memory before and after.
#include "harness.h"
#include "measure.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>

#include <memory>

using namespace karvex;
using namespace karvex::bench;

namespace {

constexpr int kLagTickMs = 10;
constexpr int kQuietMs = 300; // no data for this long: the flood is over

// Arms a 10 ms single shot again each time it fires and keeps how late each firing was.
class LagProbe : public QObject
{
public:
    LagProbe()
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const std::int64_t now = nowNs();
            if (m_running)
                m_lateMs.push_back(static_cast<double>(now - m_due) / 1e6);
            arm(now);
        });
    }

    void start()
    {
        m_running = true;
        arm(nowNs());
    }
    void stop() { m_running = false; }
    std::vector<double> &lateMs() { return m_lateMs; }

private:
    void arm(std::int64_t now)
    {
        m_due = now + std::int64_t{kLagTickMs} * 1'000'000;
        m_timer.start(kLagTickMs);
    }

    QTimer m_timer;
    std::int64_t m_due = 0;
    bool m_running = false;
    std::vector<double> m_lateMs;
};

} // namespace

int main(int argc, char *argv[])
{
    offscreenByDefault();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const bool reportOff = argFlag(args, QStringLiteral("--report-off"));
    const int count = std::max(1, argInt(args, QStringLiteral("--count"), 200'000));

    SimProcess sim({QStringLiteral("--flood"), QString::number(count)});
    auto errors = std::make_unique<RecordingErrorDisplay>();
    RecordingErrorDisplay &seen = *errors;
    TForm1 form(std::move(errors));
    connectWindow(form, sim, false);
    form.cb_autoinp->setChecked(false); // one request starts the flood; no polls after it
    form.cb_report->setChecked(!reportOff);
    waitUntil([] { return false; }, 300); // let start-up work settle before the first figure
    const long rssBefore = rssKib();

    std::int64_t firstData = 0;
    std::int64_t lastData = 0;
    QObject::connect(&form.WSocket1, &DeviceLink::dataReceived, &form, [&] {
        lastData = nowNs();
        if (firstData == 0)
            firstData = lastData;
    });

    LagProbe lag;
    lag.start();
    form.bt_get->click();
    // The last flood reply's mask is known: the flood is read when it shows and nothing follows.
    const int lastMask = (count - 1) % 4096;
    const bool read = waitUntil(
        [&] {
            return firstData != 0 && inputMask(form) == lastMask &&
                   nowNs() - lastData > std::int64_t{kQuietMs} * 1'000'000;
        },
        120'000);
    lag.stop();
    if (!read)
        fatal(QStringLiteral("the flood was not read in time (lamps show %1)")
                  .arg(inputMask(form), 3, 16, QLatin1Char('0')));
    // The report catches up by itself, as the operator would see it.
    const std::int64_t readDone = nowNs();
    const QString lastLine =
        QStringLiteral("input;%1\\x00")
            .arg(QString::number(lastMask, 16).toUpper().rightJustified(3, QLatin1Char('0')));
    if (!reportOff &&
        !waitUntil([&] { return form.Memo1->document()->lastBlock().text() == lastLine; }, 60'000))
        fatal(QStringLiteral("the report did not catch up with the flood"));
    const double reportLagS = static_cast<double>(nowNs() - readDone) / 1e9;
    waitUntil([] { return false; }, 300);
    const long rssAfter = rssKib();
    checkNoErrors(seen);

    const double seconds = static_cast<double>(lastData - firstData) / 1e9;
    const std::string name = reportOff ? "flood_reportoff" : "flood_reporton";
    figure(name + "_replies_per_s", seconds > 0 ? count / seconds : 0);
    figure(name + "_lag_p99_ms", quantile(lag.lateMs(), 0.99));
    figure(name + "_rss_before_mib", static_cast<double>(rssBefore) / 1024.0);
    figure(name + "_rss_after_mib", static_cast<double>(rssAfter) / 1024.0);
    figure(name + "_report_lines", form.Memo1->blockCount());
    if (!reportOff)
        figure(name + "_report_catchup_s", reportLagS);
    return 0;
}
