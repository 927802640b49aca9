// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// The History window: what it draws (a pulse of one sample among a hundred thousand, at every
// zoom), its files (a recording saved, opened and saved again byte for byte; bad files named by
// their line), its keys and menus, the ways to it from the main window, and what assistive
// tools read of its rows.

#include "conn_support.h"
#include "devicemodel.h"
#include "historyview.h"
#include "historywindow.h"
#include "recorder.h"
#include "requests.h"
#include "session_settings.h"
#include "sim_process.h"
#include "timetext.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <array>
#include <cmath>
#include <memory>
#include <tuple>

using namespace karvex;
using conntest::errorsOf;
using conntest::makeForm;

namespace {

constexpr qint64 kStart = 1798920217000; // 2027-01-02, a winter's day
constexpr int kInput5 = 5;
constexpr int kOutput0 = 12;
constexpr int kCounter2 = 26;

Sample at(qint64 msecs, ChannelKind kind, int number, std::int64_t value)
{
    return {msecs, Channel{kind, static_cast<std::uint8_t>(number)}, value};
}

// A minute of a test bench: the inputs walk, the outputs go round, counters rise, the load error
// comes and goes, the session drops and comes back.
History benchMinute()
{
    std::vector<Sample> samples;
    const auto add = [&](qint64 ms, ChannelKind kind, int number, std::int64_t value) {
        samples.push_back(at(kStart + ms, kind, number, value));
    };
    add(0, ChannelKind::Session, 0, sessionValue(SessionState::Connecting));
    add(14, ChannelKind::Session, 0, sessionValue(SessionState::Connected));
    for (int step = 0; step < 240; ++step) {
        const qint64 ms = 30 + step * 250;
        if (ms > 45000 && ms < 48200)
            continue;
        add(ms, ChannelKind::Input, step % 12, 1);
        add(ms, ChannelKind::Input, (step + 11) % 12, 0);
        add(ms + 3, ChannelKind::Output, (step / 2) % 12, step % 2 == 0);
        if (step % 4 == 0)
            add(ms + 5, ChannelKind::Counter, (step / 4) % 3, step * (1 + (step / 4) % 3));
    }
    add(30000, ChannelKind::LoadError, 0, 1);
    add(40000, ChannelKind::LoadError, 0, 0);
    add(45000, ChannelKind::Session, 0, sessionValue(SessionState::Closed));
    add(48000, ChannelKind::Session, 0, 1);
    add(48000, ChannelKind::Session, 0, sessionValue(SessionState::Connecting));
    add(48100, ChannelKind::Session, 0, sessionValue(SessionState::Connected));
    std::stable_sort(samples.begin(), samples.end(),
                     [](const Sample &a, const Sample &b) { return a.msecs < b.msecs; });
    History history;
    for (const Sample &sample : samples)
        history.append(sample);
    return history;
}

// Modal dialogs never hold a test up: whatever opens is closed after a deadline, and the
// test fails.
class ModalDeadline : public QObject
{
public:
    explicit ModalDeadline(int ms = 5000)
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (QWidget *modal = QApplication::activeModalWidget()) {
                m_closed = true;
                modal->close();
            }
        });
        m_timer.start(ms);
    }
    ~ModalDeadline() override { QVERIFY2(!m_closed, "a modal dialog was left open"); }

private:
    QTimer m_timer;
    bool m_closed = false;
};

// The window made the active one, as the desktop does once it is shown over the others; keys
// reach its shortcuts then.
bool activated(QWidget *window)
{
    window->activateWindow();
    return QTest::qWaitFor([window] { return QApplication::activeWindow() == window; });
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(not there)");
}

// "Open recording…" of a path, waited for: the new window, or null.
HistoryWindow *openedFrom(HistoryWindow &window, const QString &path)
{
    QSignalSpy ended(&window, &HistoryWindow::openingEnded);
    QSignalSpy opened(&window, &HistoryWindow::recordingOpened);
    window.openRecordingFrom(path);
    if (!ended.wait(60000))
        return nullptr;
    return opened.isEmpty() ? nullptr : opened.constFirst().constFirst().value<HistoryWindow *>();
}

// A recording file of `lines` changes, the inputs going round one a millisecond.
bool writeRecording(const QString &path, int lines)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray text(kRecordingHeader);
    for (int i = 0; i < lines; ++i) {
        const Sample sample = at(kStart + i, ChannelKind::Input, i % 12, (i / 12) % 2);
        appendRecordingLine(text, sample, localOffset(sample.msecs));
        if (text.size() > (1 << 20) || i + 1 == lines) {
            if (file.write(text) != text.size())
                return false;
            text.clear();
        }
    }
    return true;
}

// The colour of the pixel at (x, y) of what the view shows.
QImage pictureOf(HistoryView &view)
{
    return view.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

bool columnHolds(const QImage &picture, int x, const QRect &row, const QColor &colour)
{
    for (int y = row.top() + 2; y < row.bottom() - 1; ++y) {
        if (QColor(picture.pixel(x, y)) == colour)
            return true;
    }
    return false;
}

int channelRowIndex(const HistoryView &view, int channel)
{
    const auto &rows = view.rows();
    return static_cast<int>(std::find(rows.begin(), rows.end(), channel) - rows.begin());
}

// A channel's row in the view, in device pixels of `ratio`.
QRect channelRow(const HistoryView &view, int channel, int ratio = 1)
{
    const auto &rows = view.rows();
    const QRect area =
        view.rowRect(static_cast<int>(std::find(rows.begin(), rows.end(), channel) - rows.begin()));
    return QRect(area.topLeft() * ratio, area.size() * ratio);
}

// WCAG 2's contrast ratio, worked out here apart from the window's own.
double wcagContrast(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        double sum = 0;
        const std::array<double, 3> weight = {0.2126, 0.7152, 0.0722};
        const std::array<int, 3> value = {c.red(), c.green(), c.blue()};
        for (std::size_t i = 0; i < 3; ++i) {
            const double s = value[i] / 255.0;
            sum += weight[i] * (s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4));
        }
        return sum;
    };
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// A row's trace in a picture, in device pixels: for each column of the plot the height from the
// lowest to the highest pixel of one of the trace's colours, 0 where there is none.
std::vector<int> traceHeights(const QImage &picture, const QRect &row, int plotLeft, int plotRight,
                              const QList<QColor> &colours)
{
    std::vector<int> heights;
    for (int x = plotLeft; x <= plotRight; ++x) {
        int top = -1, bottom = -1;
        for (int y = row.top(); y <= row.bottom(); ++y) {
            if (colours.contains(QColor(picture.pixel(x, y)))) {
                top = top < 0 ? y : top;
                bottom = y;
            }
        }
        heights.push_back(top < 0 ? 0 : bottom - top + 1);
    }
    return heights;
}

// The lit share of a two-state channel's samples over [from, to), of the time it was known.
double litShare(const std::vector<Sample> &samples, Channel channel, double from, double to)
{
    double lit = 0, known = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].channel != channel)
            continue;
        std::size_t next = i + 1;
        while (next < samples.size() && samples[next].channel != channel)
            ++next;
        const double begin = std::max<double>(from, samples[i].msecs);
        const double end = std::min<double>(to, next < samples.size() ? samples[next].msecs
                                                                      : samples.back().msecs);
        if (end > begin) {
            known += end - begin;
            lit += samples[i].value ? end - begin : 0;
        }
    }
    return known > 0 ? lit / known : -1;
}

// Ten minutes of a bench polled every 150 ms: the inputs walk a step a second, output 0 blinks
// every half second, output 5 was lit for one poll, output 10 never, output 11 always.
std::vector<Sample> walkedTenMinutes()
{
    std::vector<Sample> samples;
    constexpr qint64 kPoll = 150;
    std::array<int, 24> state;
    state.fill(-1);
    for (qint64 t = 0; t <= 600'000; t += kPoll) {
        const auto seen = [&](ChannelKind kind, int number, int value) {
            int &was =
                state[static_cast<std::size_t>((kind == ChannelKind::Output ? 12 : 0) + number)];
            if (was != value)
                samples.push_back(at(kStart + t, kind, number, value));
            was = value;
        };
        for (int input = 0; input < 12; ++input)
            seen(ChannelKind::Input, input, (t / 1000) % 12 == input);
        seen(ChannelKind::Output, 0, (t / 500) % 2);
        seen(ChannelKind::Output, 5, t == 301'050);
        seen(ChannelKind::Output, 10, 0);
        seen(ChannelKind::Output, 11, 1);
    }
    return samples;
}

} // namespace

class TestHistory : public QObject
{
    Q_OBJECT

private slots:
    void litSharePerColumn_data();
    void litSharePerColumn();
    void pulseOfOneSampleShows_data();
    void pulseOfOneSampleShows();
    void recordingSavedOpenedAndSavedAgain();
    void badFileNamesTheLineAndOpensNothing_data();
    void badFileNamesTheLineAndOpensNothing();
    void bigFileCancelledMidway();
    void windowFitsTheScreen_data();
    void windowFitsTheScreen();
    void failedSaveSaysWhy();
    void watchFromTheShellOpened();
    void pictureOfWhatIsShown();
    void keyboardPaths();
    void menusOfTheMainWindow();
    void rowsReadByAssistiveTools();
    void marksOnRows();
    void whatTheModelFound();
    void followsThePalette_data();
    void followsThePalette();

private:
    QTemporaryDir m_folder;
};

void TestHistory::litSharePerColumn_data()
{
    QTest::addColumn<double>("zoom");
    QTest::addColumn<int>("ratio");
    QTest::addColumn<int>("bound");
    QTest::newRow("ten minutes across") << 1.0 << 1 << 0;
    QTest::newRow("ten times closer") << 10.0 << 1 << 0;
    QTest::newRow("a hundred times closer: every poll") << 100.0 << 1 << 0;
    QTest::newRow("ten minutes across, HiDPI") << 1.0 << 2 << 0;
    QTest::newRow("the older half cut") << 1.0 << 1 << 1200;
}

// Every column of every input's and output's trace is as high as the share of its time the
// channel was lit: the walk's staircase, the blinking output, the pulse of one poll, at every
// zoom. Zoomed in, each change is an edge from the baseline to the top.
void TestHistory::litSharePerColumn()
{
    QFETCH(double, zoom);
    QFETCH(int, ratio);
    QFETCH(int, bound);
    const std::vector<Sample> samples = walkedTenMinutes();
    History history(bound > 0 ? static_cast<std::size_t>(bound) : History::kDefaultBound);
    for (const Sample &sample : samples)
        history.append(sample);
    QCOMPARE(history.cutMsecs().has_value(), bound > 0);
    HistoryView view;
    view.resize(1100, 900);
    view.setHistory(&history, false);
    view.zoom(zoom, static_cast<double>(kStart + 301'050));
    QImage picture(view.size() * ratio, QImage::Format_RGB32);
    picture.setDevicePixelRatio(ratio);
    view.render(&picture);
    const QRect plot = view.plotRect();
    const int left = plot.left() * ratio, right = (plot.right() + 1) * ratio - 1;
    const auto rowOf = [&](int channel) { return channelRow(view, channel, ratio); };
    const QList<QColor> colours = {clLime, clGreen};
    const int baseline = traceHeights(picture, rowOf(12 + 10), left, right, colours)[10];
    const int full = traceHeights(picture, rowOf(12 + 11), left, right, colours)[10];
    QVERIFY(baseline >= 1);
    QVERIFY2(full >= baseline + 8, qPrintable(QString::number(full)));
    const double perColumn = view.msecsPerPixel() / ratio;
    int pulseColumns = 0;
    for (int channel = 0; channel < 24; ++channel) {
        const std::vector<int> heights =
            traceHeights(picture, rowOf(channel), left, right, colours);
        for (int x = 0; x < static_cast<int>(heights.size()); ++x) {
            const double from = view.startMsecs() + x * perColumn;
            // Where the recording was cut the column holds what is no longer known.
            if (history.cutMsecs() && from <= static_cast<double>(*history.cutMsecs()))
                continue;
            const double share = litShare(samples, channelAt(channel), from, from + perColumn);
            if (share < 0)
                continue;
            double expected = baseline + share * (full - baseline);
            // Lit at all stands above the baseline, unlit at all below the top.
            if (share > 0)
                expected = std::max<double>(expected, baseline + 1);
            if (share < 1)
                expected = std::min<double>(expected, full - 1);
            QVERIFY2(std::abs(heights[static_cast<std::size_t>(x)] - expected) <= 1.0,
                     qPrintable(QStringLiteral("%1 column %2: %3 px for a lit share of %4")
                                    .arg(channelName(channelAt(channel)))
                                    .arg(x)
                                    .arg(heights[static_cast<std::size_t>(x)])
                                    .arg(share)));
            if (channel == 12 + 5 && share > 0)
                ++pulseColumns;
        }
    }
    QVERIFY(pulseColumns >= 1 || bound > 0);
    if (zoom < 100)
        return;
    // Closer, input 1's lit second is a box: its edge where it rises, down to the column before,
    // and filled inside.
    const QRect input1 = rowOf(1);
    const std::vector<int> heights = traceHeights(picture, input1, left, right, colours);
    const auto rise = std::find(heights.begin(), heights.end(), full);
    QVERIFY(rise != heights.end() && rise != heights.begin());
    QVERIFY(*(rise - 1) < full);
    const int edgeX = left + static_cast<int>(rise - heights.begin());
    int bottom = input1.bottom();
    while (QColor(picture.pixel(edgeX, bottom)) != clGreen)
        --bottom;
    for (int y = bottom - full + 1; y <= bottom - *(rise - 1); ++y)
        QCOMPARE(QColor(picture.pixel(edgeX, y)), clGreen);
    QCOMPARE(QColor(picture.pixel(edgeX + 3 * ratio, bottom - full / 2)), clLime);
}

void TestHistory::pulseOfOneSampleShows_data()
{
    QTest::addColumn<double>("zoom");
    QTest::addColumn<int>("ratio"); // device pixels to a pixel
    QTest::newRow("everything") << 1.0 << 1;
    QTest::newRow("zoomed in 10 times") << 10.0 << 1;
    QTest::newRow("zoomed in 1000 times") << 1000.0 << 1;
    QTest::newRow("zoomed out 4 times") << 0.25 << 1;
    QTest::newRow("everything, HiDPI") << 1.0 << 2;
    QTest::newRow("zoomed in 1000 times, HiDPI") << 1000.0 << 2;
}

// Input 5 lit for one sample, output 0 unlit for one, among a hundred thousand changes of
// input 6: at every zoom the pulse has a column with the lit colour in input 5's band, the
// dip one with the unlit colour in output 0's.
void TestHistory::pulseOfOneSampleShows()
{
    QFETCH(double, zoom);
    QFETCH(int, ratio);
    History history;
    constexpr qint64 kPulse = kStart + 612'345;
    history.append(at(kStart, ChannelKind::Input, kInput5, 0));
    history.append(at(kStart, ChannelKind::Output, 0, 1));
    for (int i = 0; i < 100'000; ++i) {
        history.append(at(kStart + 10 * i, ChannelKind::Input, 6, i % 2));
        if (kStart + 10 * i == kPulse - 5) {
            history.append(at(kPulse, ChannelKind::Input, kInput5, 1));
            history.append(at(kPulse, ChannelKind::Output, 0, 0));
            history.append(at(kPulse + 1, ChannelKind::Input, kInput5, 0));
            history.append(at(kPulse + 1, ChannelKind::Output, 0, 1));
        }
    }
    HistoryView view;
    view.resize(1200, 600);
    view.setHistory(&history, false);
    view.zoom(zoom, static_cast<double>(kPulse));
    // Drawn as on a screen of `ratio` device pixels to a pixel.
    QImage picture(view.size() * ratio, QImage::Format_RGB32);
    picture.setDevicePixelRatio(ratio);
    view.render(&picture);
    const int x = static_cast<int>(std::floor(view.xOf(kPulse) * ratio));
    QVERIFY(view.plotRect().contains(x / ratio, view.plotRect().top()));
    const auto row = [&view, ratio](int channel) { return channelRow(view, channel, ratio); };
    // Either side of the pulse the traces show their steady state; the pulse stands above the
    // baseline, the dip below the top, in a column at least.
    const QList<QColor> colours = {clLime, clGreen};
    const auto heights = [&](int channel, int from) {
        return traceHeights(picture, row(channel), from, from + 3 * ratio, colours);
    };
    const int baseline = heights(kInput5, x - 4 * ratio).front();
    const int full = heights(kOutput0, x - 4 * ratio).front();
    QVERIFY(full > baseline + 2);
    QVERIFY(heights(kInput5, x - 5 * ratio).back() == baseline);
    QVERIFY(heights(kOutput0, x + 4 * ratio).front() == full);
    const auto pulse = heights(kInput5, x - ratio), dip = heights(kOutput0, x - ratio);
    QVERIFY(std::any_of(pulse.begin(), pulse.end(), [&](int h) { return h > baseline; }));
    QVERIFY(std::any_of(dip.begin(), dip.end(), [&](int h) { return h < full; }));
}

// The program's recording of a session against the walking inputs, saved from the History window
// (Ctrl+S), opened in a window of its own (Ctrl+O) and saved again: the same bytes.
void TestHistory::recordingSavedOpenedAndSavedAgain()
{
    const ModalDeadline deadline;
    simtest::SimProcess sim;
    QVERIFY(sim.start({"--quiet", "--inputs", "walk", "--step", "5"}));
    auto form = makeForm();
    QVERIFY(conntest::openTcp(*form, QString::number(sim.tcpPort)));
    for (int i = 0; i < 20; ++i) {
        conntest::click(form->bt_get);
        QTest::qWait(3);
    }
    conntest::click(form->bt_counter[2]);
    QTRY_VERIFY(!form->recorder().history().row(kCounter2).empty());
    conntest::click(form->bt_connect);
    HistoryWindow &window = form->showHistory();
    QVERIFY(activated(&window));
    QVERIFY(window.windowTitle().startsWith(QStringLiteral("History")));
    const QString first = m_folder.filePath(QStringLiteral("first.csv"));
    const QString again = m_folder.filePath(QStringLiteral("again.csv"));
    QList<HistoryFile> asked;
    QString answer = first;
    window.setFileQuestion([&](QWidget *, HistoryFile file) {
        asked << file;
        return answer;
    });
    QTest::keyClick(&window.view(), Qt::Key_S, Qt::ControlModifier);
    QTest::keyClick(&window.view(), Qt::Key_O, Qt::ControlModifier);
    QCOMPARE(errorsOf(*form), QStringList());
    QTRY_COMPARE(window.findChildren<HistoryWindow *>().size(), qsizetype{1});
    HistoryWindow *opened = window.findChildren<HistoryWindow *>().constFirst();
    QCOMPARE(opened->windowTitle(), QStringLiteral("History \u2014 first.csv"));
    QVERIFY(activated(opened));
    answer = again;
    QTest::keyClick(&opened->view(), Qt::Key_S, Qt::ControlModifier);
    QCOMPARE(asked, (QList{HistoryFile::SaveRecording, HistoryFile::OpenRecording,
                           HistoryFile::SaveRecording}));
    QVERIFY(errorsOf(*form).isEmpty());
    const QByteArray bytes = contentOf(first);
    QVERIFY(bytes.startsWith("time,channel,value\n"));
    QVERIFY(bytes.contains(",session,connected\n"));
    QVERIFY(bytes.contains(",input 3,1\n"));
    QVERIFY(bytes.contains(",counter 2,"));
    QVERIFY(bytes.endsWith(",session,closed\n"));
    QCOMPARE(contentOf(again), bytes);
    QCOMPARE(opened->recording().size(), form->recorder().history().size());
}

void TestHistory::badFileNamesTheLineAndOpensNothing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    QTest::newRow("a report, not a recording")
        << QByteArray("time,direction,text\r\n,typed,x\r\n")
        << "\"%1\" is not a recording: line 1: the line ends in CR LF; a recording's lines end in "
           "a line feed alone";
    QTest::newRow("a bad line further down")
        << QByteArray("time,channel,value\n"
                      "2027-01-02T21:03:37.200+01:00,input 1,1\n"
                      "2027-01-02T21:03:37.300+01:00,input 13,1\n")
        << "\"%1\" is not a recording: line 3: \"input 13\" is no channel (input N, output N, "
           "counter N with N from 0 to 11, load error, session, event)";
    QTest::newRow("no such file") << QByteArray()
                                  << "The recording \"%1\" could not be opened: No such file or "
                                     "directory";
}

void TestHistory::badFileNamesTheLineAndOpensNothing()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    const QString path = m_folder.filePath(QString::fromLatin1(QTest::currentDataTag()));
    if (!bytes.isEmpty()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    History history = benchMinute();
    RecordingErrorDisplay errors;
    HistoryWindow window(std::move(history), QStringLiteral("bench.csv"), errors);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.setFileQuestion([&](QWidget *, HistoryFile) { return path; });
    const double start = window.view().startMsecs();
    QSignalSpy ended(&window, &HistoryWindow::openingEnded);
    window.findChild<QAction *>(QStringLiteral("openRecording"))->trigger();
    QVERIFY(ended.wait(10000));
    QCOMPARE(errors.messages, QStringList{message.arg(path)});
    QVERIFY(window.findChildren<HistoryWindow *>().isEmpty());
    QCOMPARE(window.view().startMsecs(), start);
    QCOMPARE(window.recording().size(), benchMinute().size());
}

// A save that cannot be made says why, and leaves nothing behind.
// A big file read off the GUI thread with its progress shown, cancelled midway: nothing changes,
// nothing opens, nothing is said; opened again to its end it shows.
void TestHistory::bigFileCancelledMidway()
{
    const QString path = m_folder.filePath(QStringLiteral("big.csv"));
    constexpr int kLines = 4'000'000;
    QVERIFY(writeRecording(path, kLines));
    RecordingErrorDisplay errors;
    HistoryWindow window(benchMinute(), QStringLiteral("bench.csv"), errors);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.show();
    const double start = window.view().startMsecs();
    auto *progress = window.findChild<QProgressBar *>(QStringLiteral("openProgress"));
    auto *cancel = window.findChild<QPushButton *>(QStringLiteral("cancelOpen"));
    auto *open = window.findChild<QAction *>(QStringLiteral("openRecording"));
    QVERIFY(progress && cancel && open);
    QVERIFY(!progress->isVisible());
    QSignalSpy ended(&window, &HistoryWindow::openingEnded);
    window.openRecordingFrom(path);
    QVERIFY(window.isOpening());
    QVERIFY(progress->isVisible() && cancel->isVisible());
    QVERIFY(!open->isEnabled());
    // The window answers while the file is read: the progress moves.
    QTRY_VERIFY_WITH_TIMEOUT(progress->value() > 0, 30000);
    QVERIFY(ended.isEmpty());
    QTest::mouseClick(cancel, Qt::LeftButton);
    QVERIFY(ended.wait(30000));
    QVERIFY(!window.isOpening());
    QVERIFY(window.findChildren<HistoryWindow *>().isEmpty());
    QCOMPARE(errors.messages, QStringList());
    QCOMPARE(window.view().startMsecs(), start);
    QCOMPARE(window.recording().size(), benchMinute().size());
    QVERIFY(!progress->isVisible() && !cancel->isVisible());
    QVERIFY(open->isEnabled());
    // A file over the bound keeps its newest changes, and says so.
    window.setOpenBound(1'000'000);
    HistoryWindow *opened = openedFrom(window, path);
    QVERIFY(opened);
    QCOMPARE(opened->recording().size(), std::size_t{1'000'000});
    QCOMPARE(opened->recording().lastMsecs(), kStart + kLines - 1);
    QCOMPARE(opened->recording().cutMsecs(), std::optional<qint64>{kStart + kLines - 1'000'001});
    QVERIFY(opened->findChild<QLabel *>(QStringLiteral("historyStatus"))
                ->text()
                .contains(QStringLiteral("the file's oldest 3000000 changes left out")));
    QCOMPARE(errors.messages, QStringList());
}

void TestHistory::windowFitsTheScreen_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("ratio");
    QTest::newRow("1024 x 768") << 1024 << 768 << 1;
    QTest::newRow("1024 x 768 at scale 2") << 1024 << 768 << 2;
    QTest::newRow("3840 x 2160") << 3840 << 2160 << 1;
    QTest::newRow("3840 x 2160 at scale 2") << 3840 << 2160 << 2;
}

// The History window opens within the screen's free area, the live end in sight; where the
// screen has 768 pixels of height, every row, the counters too, shows without scrolling; on 1920
// x 1080 pixels and more it stands beside the main window.
void TestHistory::windowFitsTheScreen()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, ratio);
    const QString config =
        m_folder.filePath(QStringLiteral("screen %1.json").arg(QTest::currentDataTag()));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(
        QJsonDocument(QJsonObject{{"screens", QJsonArray{QJsonObject{{"name", "probe"},
                                                                     {"x", 0},
                                                                     {"y", 0},
                                                                     {"width", width / ratio},
                                                                     {"height", height / ratio},
                                                                     {"logicalDpi", 96},
                                                                     {"dpr", ratio}}}}})
            .toJson());
    file.close();
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KARVEX_HISTORY_SCREEN_PROBE"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"),
                       QStringLiteral("offscreen:configfile=") + config);
    probe.setProcessEnvironment(environment);
    probe.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(probe.waitForFinished(60000));
    QCOMPARE(probe.exitCode(), 0);
    const QJsonObject out = QJsonDocument::fromJson(probe.readAllStandardOutput()).object();
    QVERIFY2(!out.isEmpty(), probe.readAllStandardError().constData());
    const auto rect = [&out](const char *name) {
        const QJsonArray r = out.value(QLatin1String(name)).toArray();
        return QRect(r[0].toInt(), r[1].toInt(), r[2].toInt(), r[3].toInt());
    };
    const QString what = QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
    QCOMPARE(out.value("ratio").toDouble(), double(ratio));
    QCOMPARE(rect("free").size(), QSize(width / ratio, height / ratio));
    QVERIFY2(rect("free").contains(rect("history")), qPrintable(what));
    QVERIFY2(out.value("liveEdgeShown").toBool(), qPrintable(what));
    QCOMPARE(out.value("rows").toInt(), 24 + 2 + 12);
    QVERIFY2(out.value("pictureAsGrabbed").toBool(), qPrintable(what));
    if (height / ratio >= 768) {
        QVERIFY2(out.value("allRowsShown").toBool(), qPrintable(what));
        // Shrunk no smaller than the text.
        QVERIFY(out.value("band").toInt() >= out.value("text").toInt());
    } else {
        // Too short for that: the rows at the text's height, and the view scrolls.
        QCOMPARE(out.value("band").toInt(), out.value("text").toInt());
        QVERIFY2(!out.value("allRowsShown").toBool(), qPrintable(what));
    }
    if (width / ratio >= 1920) {
        QVERIFY2(rect("form").width() + rect("history").width() <= rect("free").width(),
                 qPrintable(what));
        QVERIFY(std::max(rect("form").height(), rect("history").height()) <= rect("free").height());
    }
}

void TestHistory::failedSaveSaysWhy()
{
    RecordingErrorDisplay errors;
    HistoryWindow window(benchMinute(), QStringLiteral("bench.csv"), errors);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    const QString path = m_folder.filePath(QStringLiteral("no such folder/kept.csv"));
    window.saveRecordingTo(path);
    window.savePictureTo(path);
    QCOMPARE(errors.messages.size(), qsizetype{2});
    QVERIFY(errors.messages[0].startsWith(
        QStringLiteral("The recording could not be saved to \"%1\": ").arg(path)));
    QVERIFY(errors.messages[1].startsWith(
        QStringLiteral("The picture could not be saved to \"%1\": ").arg(path)));
    QVERIFY(!QFileInfo::exists(QFileInfo(path).path()));
}

// What `karvexctl watch --csv` wrote of the walking inputs opens in the window as it was
// written: the inputs' changes in their bands, and saved again, the same bytes.
void TestHistory::watchFromTheShellOpened()
{
    simtest::SimProcess sim;
    QVERIFY(sim.start({"--quiet", "--inputs", "walk", "--step", "100"}));
    QProcess watch;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("KARVEX_PASSWORD"));
    watch.setProcessEnvironment(environment);
    watch.start(QStringLiteral(KARVEXCTL_PATH),
                {"-H", QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort), "watch", "--csv",
                 "--interval", "150", "--duration", "1"});
    QVERIFY(watch.waitForFinished(10000));
    QCOMPARE(watch.exitCode(), 0);
    const QByteArray written = watch.readAllStandardOutput();
    const QString path = m_folder.filePath(QStringLiteral("watch.csv"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(written);
    file.close();

    RecordingErrorDisplay errors;
    HistoryWindow window(History(), QStringLiteral("empty.csv"), errors);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    HistoryWindow *opened = openedFrom(window, path);
    QCOMPARE(errors.messages, QStringList());
    QVERIFY(opened);
    HistoryView &view = opened->view();
    QCOMPARE(view.startMsecs(), static_cast<double>(opened->recording().firstMsecs()));
    // The walk lit input 1 at some point, and the band shows it.
    QVERIFY(opened->recording().row(1).size() >= 2);
    const QImage picture = pictureOf(view);
    const QRect plot = view.plotRect();
    bool lit = false;
    for (int x = plot.left(); x < plot.right() && !lit; ++x)
        lit = columnHolds(picture, x, view.rowRect(1), clLime);
    QVERIFY(lit);
    const QString again = m_folder.filePath(QStringLiteral("watch again.csv"));
    opened->saveRecordingTo(again);
    QCOMPARE(contentOf(again), written);
}

void TestHistory::pictureOfWhatIsShown()
{
    RecordingErrorDisplay errors;
    HistoryWindow window(benchMinute(), QStringLiteral("bench.csv"), errors);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.show();
    QVERIFY(activated(&window));
    const QString path = m_folder.filePath(QStringLiteral("picture.png"));
    window.setFileQuestion([&](QWidget *, HistoryFile file) {
        return file == HistoryFile::SavePicture ? path : QString();
    });
    QTest::keyClick(&window.view(), Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(errors.messages.isEmpty());
    QImage saved;
    QVERIFY(saved.load(path, "PNG"));
    QCOMPARE(saved.convertToFormat(QImage::Format_RGB32), pictureOf(window.view()));
}

// Every action of the window from the keyboard: the way in from the main window, zoom, pan,
// follow, fit, the cursor and its moves from change to change, rows, markers, files, close.
void TestHistory::keyboardPaths()
{
    const ModalDeadline deadline;
    auto form = makeForm();
    QVERIFY(activated(form.get()));
    QTest::keyClick(form.get(), Qt::Key_H, Qt::ControlModifier);
    auto *window = form->findChild<HistoryWindow *>();
    QVERIFY(window && window->isVisible());
    QVERIFY(activated(window));
    QVERIFY(window->windowTitle().startsWith(QStringLiteral("History")));
    // The recording is the form's, empty still: the bench's minute stands in for it here.
    const History minute = benchMinute();
    HistoryView &view = window->view();
    view.setHistory(&minute, false);
    QTRY_VERIFY(view.hasFocus());
    const auto key = [&view](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(&view, key, modifiers);
    };
    key(Qt::Key_Home);
    const double fit = view.msecsPerPixel();
    QCOMPARE(view.startMsecs(), static_cast<double>(kStart));
    key(Qt::Key_Plus);
    QCOMPARE(view.msecsPerPixel(), fit / 2);
    key(Qt::Key_Minus);
    key(Qt::Key_Minus);
    QCOMPARE(view.msecsPerPixel(), fit * 2);
    key(Qt::Key_Home);
    QCOMPARE(view.msecsPerPixel(), fit);
    key(Qt::Key_Left);
    QVERIFY(view.startMsecs() < kStart);
    key(Qt::Key_Right);
    key(Qt::Key_Right);
    QVERIFY(view.startMsecs() > kStart);
    key(Qt::Key_End);
    QVERIFY(view.following());
    QCOMPARE(view.startMsecs() + view.plotRect().width() * view.msecsPerPixel(),
             static_cast<double>(view.endMsecs()));
    key(Qt::Key_Home);
    // The cursor: by a pixel, then from change to change of the current row (input 1).
    key(Qt::Key_Right, Qt::ShiftModifier);
    QVERIFY(view.cursorTime());
    key(Qt::Key_Down);
    QCOMPARE(view.currentRow(), 1);
    key(Qt::Key_Home);
    view.setCursorTime(kStart);
    key(Qt::Key_Right, Qt::ControlModifier);
    QCOMPARE(view.cursorTime(), std::optional<qint64>{kStart + 30 + 250});
    QCOMPARE(view.valueText(1), QStringLiteral("lit"));
    key(Qt::Key_Right, Qt::ControlModifier);
    QCOMPARE(view.cursorTime(), std::optional<qint64>{kStart + 30 + 500});
    QCOMPARE(view.valueText(1), QStringLiteral("unlit"));
    key(Qt::Key_Left, Qt::ControlModifier);
    QCOMPARE(view.cursorTime(), std::optional<qint64>{kStart + 30 + 250});
    key(Qt::Key_M);
    QCOMPARE(view.markers(), std::vector<qint64>{kStart + 280});
    QVERIFY(window->findChild<QLabel *>(QStringLiteral("historyStatus"))
                ->text()
                .contains(QStringLiteral("M1 ") + timeText(kStart + 280)));
    key(Qt::Key_Delete);
    QVERIFY(view.markers().empty());
    key(Qt::Key_Escape);
    QCOMPARE(view.cursorTime(), std::nullopt);
    QCOMPARE(view.valueText(1), QStringLiteral("unlit")); // at the end
    // The files, each asked for first.
    QList<HistoryFile> asked;
    window->setFileQuestion([&](QWidget *, HistoryFile file) {
        asked << file;
        return QString();
    });
    key(Qt::Key_S, Qt::ControlModifier);
    key(Qt::Key_O, Qt::ControlModifier);
    key(Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(asked, (QList{HistoryFile::SaveRecording, HistoryFile::OpenRecording,
                           HistoryFile::SavePicture}));
    // Every menu entry can be reached: the menu bar by Alt, each entry by its letter.
    for (QMenu *menu : window->menuBar()->findChildren<QMenu *>()) {
        QVERIFY(menu->title().contains(u'&'));
        for (const QAction *action : menu->actions())
            QVERIFY(action->isSeparator() || action->text().contains(u'&'));
    }
    key(Qt::Key_W, Qt::ControlModifier);
    QVERIFY(!window->isVisible());
    // Shown again, it is the same window.
    QVERIFY(activated(form.get()));
    QTest::keyClick(form.get(), Qt::Key_H, Qt::ControlModifier);
    QCOMPARE(form->findChildren<HistoryWindow *>().size(), qsizetype{1});
    QVERIFY(window->isVisible());
    QVERIFY(errorsOf(*form).isEmpty());
}

// "Show history" in the indicator panel's menu outside the output lamps, with the panel
// disabled (no session) and enabled; a right click on an output lamp switches the output and
// shows no menu.
void TestHistory::menusOfTheMainWindow()
{
    simtest::SimProcess sim;
    QVERIFY(sim.start({"--quiet"}));
    auto form = makeForm();
    // The press, then the menu event the desktop sends after a right press (Qt Test sends none).
    const auto menuAfterRightClick = [](QWidget *widget, QPoint at) -> QMenu * {
        QTest::mouseClick(widget, Qt::RightButton, {}, at);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
        QApplication::sendEvent(widget, &event);
        if (!QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }, 300))
            return nullptr;
        return qobject_cast<QMenu *>(QApplication::activePopupWidget());
    };
    const QPoint nearCorner(6, 6);
    for (const bool connected : {false, true}) {
        if (connected)
            QVERIFY(conntest::openTcp(*form, QString::number(sim.tcpPort)));
        QCOMPARE(form->pa_karvex->isEnabled(), connected);
        QMenu *menu = menuAfterRightClick(form->pa_karvex, nearCorner);
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), qsizetype{1});
        QCOMPARE(menu->actions().constFirst()->text(), QStringLiteral("Show history"));
        menu->close();
        QTRY_VERIFY(!QApplication::activePopupWidget());
    }
    QVERIFY(!menuAfterRightClick(form->sh_led_out[3], QPoint(3, 3)));
    QTRY_VERIFY(form->sh_led_out[3]->isLit());
    QVERIFY(errorsOf(*form).isEmpty());
    QMenu *menu = menuAfterRightClick(form->sh_led_in[3], QPoint(3, 3));
    QVERIFY(menu);
    menu->actions().constFirst()->trigger();
    menu->close();
    QVERIFY(form->findChild<HistoryWindow *>()->isVisible());
}

void TestHistory::rowsReadByAssistiveTools()
{
    const History minute = benchMinute();
    HistoryView view;
    view.resize(1000, 800);
    view.setHistory(&minute, false);
    view.show();
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(&view);
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::List);
    QCOMPARE(face->childCount(), static_cast<int>(view.rows().size()));
    QCOMPARE(face->childCount(), 24 + 2 + 3);
    QAccessibleInterface *input1 = face->child(1);
    QCOMPARE(input1->role(), QAccessible::ListItem);
    QCOMPARE(input1->text(QAccessible::Name), QStringLiteral("input 1"));
    QCOMPARE(input1->text(QAccessible::Value), QStringLiteral("unlit"));
    view.setCursorTime(kStart + 30 + 250);
    QCOMPARE(input1->text(QAccessible::Value), QStringLiteral("lit"));
    QCOMPARE(face->indexOfChild(input1), 1);
    QCOMPARE(input1->parent(), face);
    view.setCursorTime(kStart + 30 + 500);
    QCOMPARE(input1->text(QAccessible::Value), QStringLiteral("unlit"));
    QAccessibleInterface *session = face->child(25);
    QCOMPARE(session->text(QAccessible::Name), QStringLiteral("session"));
    QCOMPARE(session->text(QAccessible::Value), QStringLiteral("connected"));
    view.setCursorTime(kStart + 46'000);
    QCOMPARE(session->text(QAccessible::Value), QStringLiteral("closed"));
    QCOMPARE(face->child(28)->text(QAccessible::Name), QStringLiteral("counter 2"));
    view.setCursorTime(kStart - 1);
    QCOMPARE(input1->text(QAccessible::Value), QStringLiteral("no data"));
    QCOMPARE(face->childAt(input1->rect().center().x(), input1->rect().center().y()), input1);
    view.setFocus();
    view.setCurrentRow(1);
    QVERIFY(input1->state().selected);
}

// In a light and a dark palette the background follows it; the traces keep the lamps' colours,
// and what bounds a lit trace (its edge, the baseline) stands out from either row's background
// by at least 3:1.
// Marks a window sets on rows: a triangle on the row's top edge at the mark's time, on no other
// row; at the cursor the row reads the mark's text, to assistive tools too.
void TestHistory::marksOnRows()
{
    const History minute = benchMinute();
    HistoryView view;
    view.resize(1000, 800);
    view.setHistory(&minute, false);
    constexpr qint64 kStep = kStart + 20'030;
    view.setMarks({{kStart + 30'000, 36, QStringLiteral("load error reported")},
                   {kStep, 1, QStringLiteral("walk step 80")}});
    QCOMPARE(view.marks().front().msecs, kStep);
    const QImage picture = pictureOf(view);
    const QColor link = view.palette().color(QPalette::Link);
    const int x = static_cast<int>(std::floor(view.xOf(kStep)));
    QCOMPARE(QColor(picture.pixel(x, view.rowRect(1).top() + 1)), link);
    QVERIFY(QColor(picture.pixel(x, view.rowRect(2).top() + 1)) != link);
    QVERIFY(QColor(picture.pixel(x, view.rowRect(0).top() + 1)) != link);
    QCOMPARE(QColor(picture.pixel(static_cast<int>(std::floor(view.xOf(kStart + 30'000))),
                                  channelRow(view, 36).top() + 1)),
             link);
    QCOMPARE(view.markText(1), QString());
    view.setCursorTime(kStep + 1);
    QCOMPARE(view.markText(1), QStringLiteral("walk step 80"));
    QCOMPARE(view.markText(0), QString());
    QCOMPARE(view.valueText(1), QStringLiteral("unlit"));
    QAccessibleInterface *row = QAccessible::queryAccessibleInterface(&view)->child(1);
    QCOMPARE(row->text(QAccessible::Description), QStringLiteral("walk step 80"));
    // Far from the cursor, no text; a new recording, no marks.
    view.setCursorTime(kStep + 40 * static_cast<qint64>(view.msecsPerPixel()));
    QCOMPARE(view.markText(1), QString());
    view.setHistory(&minute, false);
    QVERIFY(view.marks().empty());
}

// What the device model told, as the History shows it: an event marked on its rows with its
// words at the cursor, a change's span shaded once zoomed in (and not at fit-all), the load error
// known from the first inputs reply, and all of it in the saved picture too.
void TestHistory::whatTheModelFound()
{
    TestSettings settings;
    DeviceSession session(settings);
    DeviceModel model;
    Recorder recorder(session, model);
    const qint64 base = kStart * 1000;
    const auto read = [&](qint64 atMs, const char *text) {
        model.replied(parseReply(std::string(text) + '\0'), base + atMs * 1000);
    };
    model.connected(base);
    read(100, "input;000");
    read(120, "output;000");
    read(59'000, "input;000");
    read(59'020, "output;000");
    read(60'000, "input;001");
    read(60'020, "output;000");
    model.requestSent(switchOutput(5, true, "pw"), base + 61'000'000);
    read(61'010, "output;000");
    read(120'000, "input;000");
    read(120'020, "output;000");

    HistoryView view;
    view.resize(1000, 800);
    view.setHistory(&recorder.history(), false);
    // The load error was never reported: known to be none from the first poll on.
    view.setCursorTime(kStart + 500);
    QCOMPARE(view.valueText(channelRowIndex(view, 36)), QStringLiteral("none"));
    view.setCursorTime(kStart + 50);
    QCOMPARE(view.valueText(channelRowIndex(view, 36)), QStringLiteral("no data"));

    const QString words = QStringLiteral("output 5 did not follow (asked 020, read 000)");
    QCOMPARE(view.marks().size(), std::size_t{1});
    QCOMPARE(view.marks().front().channel, 12 + 5);
    QCOMPARE(view.marks().front().text, words);
    view.setCursorTime(std::nullopt);
    const QColor link = view.palette().color(QPalette::Link);
    const int x = static_cast<int>(std::floor(view.xOf(kStart + 61'010)));
    QCOMPARE(QColor(pictureOf(view).pixel(x, channelRow(view, 17).top() + 1)), link);
    QImage saved(view.size(), QImage::Format_RGB32);
    view.render(&saved);
    QCOMPARE(QColor(saved.pixel(x, channelRow(view, 17).top() + 1)), link);
    view.setCursorTime(kStart + 61'010);
    QCOMPARE(view.markText(channelRowIndex(view, 17)), words);

    // Input 0 came on between the polls at 59 s and 60 s: that span has its bar along the row's
    // foot, the time before it, unlit as well, none.
    view.setCursorTime(std::nullopt);
    view.showRange(kStart, 120'000.0 / view.plotRect().width());
    const QImage picture = pictureOf(view);
    const QRect input0 = channelRow(view, 0);
    const int foot = input0.bottom() - 2;
    const QColor bar = view.palette().color(QPalette::Highlight);
    QCOMPARE(QColor(picture.pixel(static_cast<int>(view.xOf(kStart + 59'500)), foot)), bar);
    QVERIFY(QColor(picture.pixel(static_cast<int>(view.xOf(kStart + 30'000)), foot)) != bar);
}

void TestHistory::followsThePalette_data()
{
    QTest::addColumn<QColor>("base");
    QTest::addColumn<QColor>("alternate");
    QTest::newRow("light") << QColor(Qt::white) << QColor(245, 245, 245);
    QTest::newRow("dark") << QColor(30, 30, 30) << QColor(45, 45, 45);
}

void TestHistory::followsThePalette()
{
    QFETCH(QColor, base);
    QFETCH(QColor, alternate);
    const History minute = benchMinute();
    HistoryView view;
    view.resize(800, 700);
    view.setHistory(&minute, false);
    QPalette palette = view.palette();
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, alternate);
    palette.setColor(QPalette::Text, base.lightness() > 128 ? Qt::black : Qt::white);
    view.setPalette(palette);
    const QImage picture = pictureOf(view);
    QCOMPARE(QColor(picture.pixel(view.width() - 2, view.height() - 2)), base);
    const QRect plot = view.plotRect();
    const auto rowOf = [&view](int channel) { return channelRow(view, channel); };
    // Input 0 on the base, input 1 on the alternate rows' colour; the load error red.
    for (const auto &[channel, background, lit] :
         {std::tuple{0, base, clLime}, std::tuple{1, alternate, clLime},
          std::tuple{36, base, clRed}}) {
        const QRect row = rowOf(channel);
        const QList<QColor> colours = {lit, clGreen, clLime, clRed};
        const std::vector<int> heights =
            traceHeights(picture, row, plot.left(), plot.right(), colours);
        const auto tallest = std::max_element(heights.begin(), heights.end());
        QVERIFY(*tallest > 4);
        const int x = plot.left() + static_cast<int>(tallest - heights.begin());
        int top = row.top();
        while (!colours.contains(QColor(picture.pixel(x, top))))
            ++top;
        const QColor edge(picture.pixel(x, top));
        bool filled = false;
        for (int column = plot.left(); column <= plot.right() && !filled; ++column)
            filled = columnHolds(picture, column, row, lit);
        QVERIFY(filled);
        QVERIFY2(wcagContrast(edge, background) >= 3.0,
                 qPrintable(QStringLiteral("%1 on %2: %3:1")
                                .arg(edge.name(), background.name())
                                .arg(wcagContrast(edge, background))));
        QVERIFY(edge == clGreen || edge == clLime || edge == clRed);
    }
}

// Run as a child on a screen of a given size: the main window and its History window with
// every counter read, following the live end, measured.
int screenProbe()
{
    auto form = makeForm();
    HistoryWindow &window = form->showHistory();
    History recording;
    for (int counter = 0; counter < 12; ++counter)
        recording.append(at(QDateTime::currentMSecsSinceEpoch() - 60'000, ChannelKind::Counter,
                            counter, counter));
    window.view().setHistory(&recording, true);
    // A clock that stands, so that two pictures of the live end are alike.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    window.view().setClock([now] { return now; });
    if (!QTest::qWaitForWindowExposed(&window) || !QTest::qWaitForWindowExposed(form.get()))
        return 2;
    QTest::qWait(50);
    HistoryView &view = window.view();
    const auto *area = qobject_cast<QScrollArea *>(window.centralWidget());
    const QRect last = view.rowRect(static_cast<int>(view.rows().size()) - 1);
    const QPoint lastBottom = view.mapTo(area->viewport(), last.bottomLeft());
    const QRect plot = view.plotRect();
    const QPoint liveEdge = view.mapToGlobal(QPoint(plot.right(), plot.top()));
    const QRect free = window.screen()->availableGeometry();
    // "Save picture as…" on this screen: the window's own grab, in the screen's pixels.
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("picture.png"));
    window.setFileQuestion([&path](QWidget *, HistoryFile) { return path; });
    window.savePicture();
    QImage saved;
    const QImage grabbed = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
    const bool pictureAsGrabbed = saved.load(path, "PNG") &&
                                  saved.convertToFormat(QImage::Format_RGB32) == grabbed &&
                                  saved.size() == view.size() * window.devicePixelRatio();
    const auto rect = [](const QRect &r) {
        return QJsonArray{r.x(), r.y(), r.width(), r.height()};
    };
    const QJsonObject out{
        {"free", rect(free)},
        {"history", rect(window.frameGeometry())},
        {"form", rect(form->frameGeometry())},
        {"rows", static_cast<int>(view.rows().size())},
        {"allRowsShown", lastBottom.y() < area->viewport()->height()},
        // The newest time at the plot's right edge (the clock runs on: within a few pixels).
        {"liveEdgeShown", free.contains(liveEdge) && view.following() &&
                              std::abs(view.xOf(view.endMsecs()) - (plot.right() + 1)) < 4},
        {"band", view.rowRect(0).height()},
        {"text", view.fontMetrics().height()},
        {"ratio", window.devicePixelRatioF()},
        {"pictureAsGrabbed", pictureAsGrabbed},
    };
    std::printf("%s\n", QJsonDocument(out).toJson(QJsonDocument::Compact).constData());
    return 0;
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("KARVEX_HISTORY_SCREEN_PROBE"))
        return screenProbe();
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestHistory test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_history.moc"
