// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-historydraw: the History window's drawing and its recording's cost, beside the
// plainest way to draw the same.
// - A full redraw of 24 rows (the inputs and outputs) of 100 000 changes each, the whole
//   recording across the window's full width (1920 px), and ten times closer; beside it a plain
//   QPainter drawing of every sample, one rectangle a change, on a picture of the same size.
// - What one reply costs the recorder (a session's replied signal to the changes kept), and the
//   heap a recorded change takes, the recording filled to its bound.
#include "channels.h"
#include "harness.h"
#include "historyview.h"
#include "historywindow.h"
#include "measure.h"
#include "recorder.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <cmath>

#include <malloc.h>
#include <random>

using namespace karvex;
using namespace karvex::bench;

namespace {

constexpr int kRows = 24;
constexpr int kChanges = 100'000;
constexpr qint64 kStart = 1798920217000;

// Every input and output toggling at random gaps of 1 to 40 ms.
std::unique_ptr<History> busyRecording()
{
    auto history = std::make_unique<History>(std::size_t{kRows} * kChanges);
    std::mt19937 random(1);
    std::uniform_int_distribution<int> gap(1, 40);
    std::vector<qint64> next(kRows, kStart);
    std::vector<int> done(kRows, 0);
    // Merged in time order, as a recording receives them.
    for (int left = kRows * kChanges; left > 0; --left) {
        int row = 0;
        for (int r = 1; r < kRows; ++r) {
            if (done[r] < kChanges && (done[row] >= kChanges || next[r] < next[row]))
                row = r;
        }
        history->append({next[row], channelAt(row), done[row] % 2});
        next[row] += gap(random);
        ++done[row];
    }
    return history;
}

template <typename Draw> double medianMs(int rounds, Draw draw)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const std::int64_t start = nowNs();
        draw();
        ms.push_back(static_cast<double>(nowNs() - start) / 1e6);
    }
    return quantile(ms, 0.5);
}

// The naive reference: every change a rectangle from its time to the next change's, in whole
// pixels (a change shorter than a pixel draws nothing: the lost pulse).
void drawEverySample(QImage &picture, const History &history, const HistoryView &view)
{
    QPainter painter(&picture);
    painter.fillRect(picture.rect(), Qt::white);
    const QRect plot = view.plotRect();
    const double start = view.startMsecs(), perPixel = view.msecsPerPixel();
    const auto xOf = [&](qint64 msecs) {
        return plot.left() + static_cast<int>(std::lround((msecs - start) / perPixel));
    };
    for (int row = 0; row < kRows; ++row) {
        const QRect band = view.rowRect(row);
        const History::Row &changes = history.row(row);
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const int from = xOf(changes.msecs(i));
            const int to = i + 1 < changes.size() ? xOf(changes.msecs(i + 1)) : plot.right();
            painter.fillRect(QRect(from, band.top() + 2, to - from, band.height() - 4),
                             changes.value(i) ? clLime : clGreen);
        }
    }
}

// A session's replies as the recorder takes them, without a device: the walking inputs.
class NoSettings : public SessionSettings
{
public:
    bool udp() const override { return false; }
    QString address() const override { return {}; }
    QString port() const override { return {}; }
    QString localPort() const override { return {}; }
    std::string password() const override { return {}; }
    bool autoReconnect() const override { return false; }
    TickJobs tickJobs() const override { return {}; }
};

} // namespace

int main(int argc, char *argv[])
{
    offscreenByDefault();
    QApplication app(argc, argv);
    const int rounds = std::max(3, argInt(app.arguments(), QStringLiteral("--rounds"), 30));

    RecordingErrorDisplay errors;
    HistoryWindow window(std::move(*busyRecording()), QStringLiteral("busy.csv"), errors);
    const History *history = &window.recording();
    window.resize(1920, 1080);
    window.show();
    Waiter().until([] { return false; }, 200, 200);
    HistoryView &view = window.view();
    view.fitAll();
    QImage picture(view.size(), QImage::Format_ARGB32_Premultiplied);
    const double fit = medianMs(rounds, [&] { view.render(&picture); });
    // What a frame costs with nothing recorded: background, names, values, axis.
    const History nothing;
    view.setHistory(&nothing, false);
    const double frame = medianMs(rounds, [&] { view.render(&picture); });
    view.setHistory(history, false);
    view.zoom(10);
    const double closer = medianMs(rounds, [&] { view.render(&picture); });
    view.fitAll();
    const double naive =
        medianMs(std::max(3, rounds / 3), [&] { drawEverySample(picture, *history, view); });
    figure("history_draw_ms", fit);
    figure("history_draw_zoom10_ms", closer);
    figure("history_draw_empty_ms", frame);
    figure("history_draw_naive_ms", naive);
    figure("history_draw_width_px", view.plotRect().width());

    // One reply through the recorder: a mask reply that changes two inputs, as the walk does.
    NoSettings settings;
    DeviceSession session(settings);
    DeviceModel model;
    Recorder recorder(session, model);
    model.connected(kStart * 1000);
    constexpr int kReplies = 200'000;
    std::vector<SessionReply> replies;
    for (int i = 0; i < 12; ++i) {
        const std::string text = "input;" + mask_text(1 << i) + std::string(1, '\0');
        replies.push_back({text, parseReply(text), 0});
    }
    const std::int64_t start = nowNs();
    for (int i = 0; i < kReplies; ++i) {
        const SessionReply &reply = replies[static_cast<std::size_t>(i % 12)];
        model.replied(reply.reply, (kStart + i) * 1000);
    }
    const double perReply = static_cast<double>(nowNs() - start) / kReplies;
    figure("history_record_reply_ns", perReply);
    figure("history_record_1000_per_s_cpu_pct", perReply * 1000 / 1e9 * 100);

    // The heap a change takes once the recording is full to its bound: inputs and outputs, and
    // counter readings.
    const auto heap = [] { return static_cast<double>(mallinfo2().uordblks); };
    for (const auto &[name, first] : {std::pair{"bands", 0}, std::pair{"counters", 24}}) {
        const double before = heap();
        History full;
        for (std::size_t i = 0; i < History::kDefaultBound; ++i)
            full.append({kStart + static_cast<qint64>(i / 4),
                         channelAt(first + static_cast<int>(i % 12)),
                         static_cast<std::int64_t>(i % 2)});
        figure(std::string("history_bytes_per_change_") + name,
               (heap() - before) / static_cast<double>(full.size()));
    }
    checkNoErrors(errors);
    return 0;
}
