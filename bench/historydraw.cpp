// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-historydraw: the History window's drawing and its recording's cost, beside the
// plainest way to draw the same.
// - A full redraw of 24 rows (the inputs and outputs) of 100 000 changes each, the whole
//   recording across the window's full width (1920 px), and ten times closer; beside it a plain
//   QPainter drawing of every sample, one rectangle a change, on a picture of the same size.
// - What one reply costs the recorder (a session's replied signal to the changes kept), and the
//   heap a recorded change takes, the recording filled to its bound.
// - With --open-lines N, that alone: "Open recording…" of a generated file of N lines, its peak
//   resident memory and the GUI thread's longest stall until the recording shows.
#include "channels.h"
#include "harness.h"
#include "historyview.h"
#include "historywindow.h"
#include "measure.h"
#include "recorder.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>

#include <malloc.h>
#include <random>

using namespace karvex;
using namespace karvex::bench;

namespace {

constexpr int kRows = 24;
constexpr int kChanges = 100'000;
constexpr qint64 kStart = 1798920217000;

// Every input and output toggling at random gaps of 1 to 40 ms, `changes` times each, into a
// recording of `bound` changes.
std::unique_ptr<History> busyRecording(int changes = kChanges,
                                       std::size_t bound = std::size_t{kRows} * kChanges)
{
    auto history = std::make_unique<History>(bound);
    std::mt19937 random(1);
    std::uniform_int_distribution<int> gap(1, 40);
    std::vector<qint64> next(kRows, kStart);
    std::vector<int> done(kRows, 0);
    // Merged in time order, as a recording receives them.
    for (int left = kRows * changes; left > 0; --left) {
        int row = 0;
        for (int r = 1; r < kRows; ++r) {
            if (done[r] < changes && (done[row] >= changes || next[r] < next[row]))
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

// A recording of `lines` changes, the inputs and outputs going round one a millisecond.
bool writeRecording(const QString &path, qint64 lines)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray text(kRecordingHeader);
    for (qint64 i = 0; i < lines; ++i) {
        const Sample sample{kStart + i, channelAt(static_cast<int>(i % kRows)), (i / kRows) % 2};
        appendRecordingLine(text, sample, localOffset(sample.msecs));
        if (text.size() >= (1 << 20) || i + 1 == lines) {
            if (file.write(text) != text.size())
                return false;
            text.clear();
        }
    }
    return file.flush();
}

// "Open recording…" of a file of `lines` lines, from the menu, until the new window shows it.
int measureOpen(qint64 lines)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("big.csv"));
    if (!writeRecording(path, lines)) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(path));
        return 1;
    }
    RecordingErrorDisplay errors;
    HistoryWindow window(History(), QStringLiteral("empty.csv"), errors);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.setFileQuestion([&path](QWidget *, HistoryFile) { return path; });
    window.show();
    Waiter().until([] { return false; }, 200, 200);
    const long before = rssKib();
    resetPeakRss();
    // The longest the GUI thread went without running a 1 ms timer.
    std::int64_t last = nowNs(), longest = 0;
    QTimer beat;
    beat.setInterval(1);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const std::int64_t now = nowNs();
        longest = std::max(longest, now - last);
        last = now;
    });
    const std::int64_t start = nowNs();
    beat.start();
    QTimer::singleShot(5, &window, [&window] {
        window.findChild<QAction *>(QStringLiteral("openRecording"))->trigger();
    });
    const auto opened = [&window] {
        const auto children = window.findChildren<HistoryWindow *>();
        return !children.isEmpty() && children.constFirst()->recording().size() > 0;
    };
    const bool shown = Waiter().until(opened, 600'000, 5);
    const double seconds = static_cast<double>(nowNs() - start) / 1e9;
    // Its first paints too.
    Waiter().until([] { return false; }, 300, 300);
    beat.stop();
    if (!shown) {
        std::fprintf(stderr, "the recording did not open\n");
        return 1;
    }
    figure("history_open_lines", static_cast<double>(lines));
    figure("history_open_file_mb", static_cast<double>(QFile(path).size()) / 1e6);
    figure("history_open_s", seconds);
    figure("history_open_rss_before_mb", static_cast<double>(before) / 1024);
    figure("history_open_peak_rss_mb", static_cast<double>(peakRssKib()) / 1024);
    figure("history_open_longest_stall_ms", static_cast<double>(longest) / 1e6);
    figure("history_open_changes_kept",
           static_cast<double>(
               window.findChildren<HistoryWindow *>().constFirst()->recording().size()));
    checkNoErrors(errors);
    return 0;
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
    if (const int lines = argInt(app.arguments(), QStringLiteral("--open-lines"), 0); lines > 0)
        return measureOpen(lines);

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
    // A recording at its bound, the steady state of a long live one: 2^20 changes across.
    HistoryWindow full(std::move(*busyRecording(45'000, History::kDefaultBound)),
                       QStringLiteral("full.csv"), errors);
    full.resize(1920, 1080);
    full.show();
    Waiter().until([] { return false; }, 200, 200);
    full.view().fitAll();
    const double atBound = medianMs(rounds, [&] { full.view().render(&picture); });
    figure("history_draw_ms", fit);
    figure("history_draw_bound_ms", atBound);
    figure("history_draw_bound_changes", static_cast<double>(full.recording().size()));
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
