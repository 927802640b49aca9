// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#include "historywindow.h"

#include "displayguard.h"
#include "historyview.h"
#include "recorder.h"
#include "timetext.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <atomic>

namespace karvex {

namespace {

QString shownPath(const QString &path)
{
    // Only for the error messages; the file functions get the path as it was given.
    return QDir::toNativeSeparators(path);
}

} // namespace

// A file being read: the reading thread fills in the result, the window looks at the count.
struct HistoryWindow::Opening
{
    // Set before the thread starts and not changed while it runs, so both threads may read it.
    QString path;
    // The file's length when the opening began, the whole that `read` is measured against; 0
    // leaves the progress bar still.
    qint64 size = 0;
    // Atomic, as the reading thread writes it while the window's timer looks at it. `cancel` goes
    // the other way: the window sets it and hands its address to the read.
    std::atomic<qint64> read{0};
    std::atomic<bool> cancel{false};
    // This and the result belong to the reading thread until it has been waited for; the window
    // looks at them only after wait().
    QString openError;
    HistoryFileRead result;
    std::unique_ptr<QThread> thread;
};

// The two other constructors delegate here. Without a history the window is built around an empty
// view, and the constructor for a file puts its recording in afterwards; the code run from here
// therefore has to cope with a null m_history.
HistoryWindow::HistoryWindow(const History *history, bool live, ErrorDisplay &errors,
                             QWidget *parent)
    : QMainWindow(parent, Qt::Window), m_history(history), m_errors(errors),
      m_ask(askForHistoryFile)
{
    setObjectName(QStringLiteral("historyWindow"));
    setWindowTitle(QStringLiteral("History"));
    auto *area = new QScrollArea(this);
    // The view takes the area's width, and with the horizontal bar off only rows that don't fit in
    // height are scrolled to. Time is moved by the view's own pan instead.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setFrameShape(QFrame::NoFrame);
    m_view = new HistoryView(area);
    area->setWidget(m_view);
    // Focus given to the area lands in the view, whose keys would otherwise do nothing.
    area->setFocusProxy(m_view);
    setCentralWidget(area);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("historyStatus"));
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusBar()->addWidget(m_status, 1);
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("openProgress"));
    // Thousandths, the unit showProgress() works out.
    m_progress->setRange(0, 1000);
    m_progress->setAccessibleName(QStringLiteral("Reading the recording"));
    m_progress->hide();
    statusBar()->addPermanentWidget(m_progress);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cancelOpen"));
    m_cancel->hide();
    statusBar()->addPermanentWidget(m_cancel);
    connect(m_cancel, &QPushButton::clicked, this, &HistoryWindow::cancelOpening);
    m_progressTimer = new QTimer(this);
    m_progressTimer->setInterval(100);
    connect(m_progressTimer, &QTimer::timeout, this, &HistoryWindow::showProgress);
    createMenus();
    connect(m_view, &HistoryView::viewChanged, this, &HistoryWindow::showStatus);
    if (history)
        m_view->setHistory(history, live);
    fitScreen(parent ? parent->screen() : QGuiApplication::primaryScreen());
    m_view->setFocus();
    showStatus();
}

// The view keeps a pointer to the recorder's own history, not a copy, so the recorder must outlive
// this window. The signal only tells the view to draw again.
HistoryWindow::HistoryWindow(const Recorder &recorder, ErrorDisplay &errors, QWidget *parent)
    : HistoryWindow(&recorder.history(), true, errors, parent)
{
    connect(&recorder, &Recorder::recorded, m_view, &HistoryView::recordingGrew);
}

// Takes the recording over. It moves to the heap first, so the pointer that the view and m_history
// share stays good for the window's life. A set m_owned is also how showStatus() tells a file's
// window from a live one.
HistoryWindow::HistoryWindow(History recording, const QString &path, ErrorDisplay &errors,
                             QWidget *parent)
    : HistoryWindow(nullptr, false, errors, parent)
{
    m_owned = std::make_unique<History>(std::move(recording));
    m_history = m_owned.get();
    m_view->setHistory(m_history, false);
    setWindowTitle(QStringLiteral("History \u2014 %1").arg(QFileInfo(path).fileName()));
    // Without this, closing would only hide the window, and the recording would stay in memory as
    // long as the parent.
    setAttribute(Qt::WA_DeleteOnClose);
    // The delegated constructor measured a view without a recording, so the size is worked out
    // again.
    fitScreen(parent ? parent->screen() : QGuiApplication::primaryScreen());
    showStatus();
}

void HistoryWindow::fitScreen(QScreen *screen)
{
    if (!screen)
        return;
    // As large as the rows read best, but never past the screen's free area, its frame
    // included: the live end at the right edge stays in sight. Beside the main window on a
    // 1920 px screen.
    const QRect free = screen->availableGeometry();
    // There is no native window before the first show, so the frame counts as nothing then;
    // showEvent() checks again once there is one.
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    const QSize room = free.size().shrunkBy(frame);
    const QSize view = m_view->sizeHint();
    // Room for a vertical scroll bar, so that the view keeps its wanted width when one appears.
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const QSize wanted(view.width() + scrollBar, view.height() + menuBar()->sizeHint().height() +
                                                     statusBar()->sizeHint().height());
    resize(wanted.boundedTo(room));
    const QRect at = frameGeometry();
    if (!free.contains(at)) {
        // QRect's right() is the last pixel inside, hence the + 1: on a screen from 0 to 1919, a
        // window 1400 wide may start at 520 at most. The inner std::max matters when the window is
        // larger than the free area: std::clamp needs its upper bound not below its lower one, and
        // the window then sits at the top left.
        move(std::clamp(at.left(), free.left(),
                        std::max(free.left(), free.right() - at.width() + 1)),
             std::clamp(at.top(), free.top(),
                        std::max(free.top(), free.bottom() - at.height() + 1)));
    }
}

void HistoryWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    // Shown on a screen it does not fit (another one than thought, or a smaller one since).
    if (QScreen *now = screen(); now && !now->availableGeometry().contains(frameGeometry()))
        fitScreen(now);
}

void HistoryWindow::createMenus()
{
    // Wraps a handler to run inside runGuarded() with this window's error display. The handler
    // gets the window as its argument, so the lambdas below need no capture.
    const auto guarded = [this](auto handler) {
        return [this, handler] { runGuarded(m_errors, [this, handler] { handler(this); }); };
    };
    QMenu *file = menuBar()->addMenu(QStringLiteral("&File"));
    const auto add = [this](QMenu *menu, const QString &name, const QString &text,
                            const QKeySequence &keys, auto handler) {
        QAction *action = menu->addAction(text);
        action->setObjectName(name);
        // The view's actions pass no keys and so get no shortcut here.
        if (!keys.isEmpty())
            action->setShortcut(keys);
        connect(action, &QAction::triggered, this, handler);
        return action;
    };
    // The one action kept in a member, as it is disabled while a file is being read.
    m_open = add(file, QStringLiteral("openRecording"), QStringLiteral("&Open recording\u2026"),
                 QKeySequence::Open, guarded([](HistoryWindow *w) { w->openRecording(); }));
    add(file, QStringLiteral("saveRecordingAs"), QStringLiteral("&Save recording as\u2026"),
        QKeySequence::Save, guarded([](HistoryWindow *w) { w->saveRecording(); }));
    add(file, QStringLiteral("savePictureAs"), QStringLiteral("Save &picture as\u2026"),
        QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S),
        guarded([](HistoryWindow *w) { w->savePicture(); }));
    file->addSeparator();
    add(file, QStringLiteral("closeHistory"), QStringLiteral("&Close"),
        QKeySequence(Qt::CTRL | Qt::Key_W), [this] { close(); });

    // The view's own keys, named in the menu; the view takes them itself when it has the focus,
    // and the menu reaches them without.
    QMenu *view = menuBar()->addMenu(QStringLiteral("&View"));
    // Text after the tab is shown in the menu's shortcut column but registers no shortcut, so the
    // key press still reaches the view. The stored lambda copies `call` and must not take locals
    // by reference: it runs long after createMenus() has returned.
    const auto viewAction = [&](const char *name, const QString &text, auto call) {
        add(view, QLatin1String(name), text, {}, [this, call] { call(*m_view); });
    };
    viewAction("zoomIn", QStringLiteral("Zoom &in\t+"), [](HistoryView &v) { v.zoom(2); });
    viewAction("zoomOut", QStringLiteral("Zoom &out\t-"), [](HistoryView &v) { v.zoom(0.5); });
    viewAction("fitAll", QStringLiteral("&Fit all\tHome"), [](HistoryView &v) { v.fitAll(); });
    viewAction("followLive", QStringLiteral("Follow &live\tEnd"),
               [](HistoryView &v) { v.followLive(); });
    view->addSeparator();
    // An eighth of the plot a step, 100 px for a plot of 800; positive moves the picture right,
    // towards earlier times.
    viewAction("earlier", QStringLiteral("&Earlier\tLeft"),
               [](HistoryView &v) { v.pan(v.plotRect().width() / 8.0); });
    viewAction("later", QStringLiteral("La&ter\tRight"),
               [](HistoryView &v) { v.pan(-v.plotRect().width() / 8.0); });
    viewAction("previousChange", QStringLiteral("Cursor to &previous change\tCtrl+Left"),
               [](HistoryView &v) { v.cursorToChange(false); });
    viewAction("nextChange", QStringLiteral("Cursor to &next change\tCtrl+Right"),
               [](HistoryView &v) { v.cursorToChange(true); });
    viewAction("hideCursor", QStringLiteral("&Hide cursor\tEsc"),
               [](HistoryView &v) { v.setCursorTime(std::nullopt); });
    view->addSeparator();
    viewAction("addMarker", QStringLiteral("Set &marker\tM"),
               [](HistoryView &v) { v.addMarker(); });
    viewAction("removeMarker", QStringLiteral("&Remove marker\tDel"),
               [](HistoryView &v) { v.removeMarker(); });
}

// Builds the whole line anew from the view's and the recording's state at each viewChanged, so
// nothing has to be kept in step. Parts that don't apply are left out.
void HistoryWindow::showStatus()
{
    QStringList parts;
    if (const auto cursor = m_view->cursorTime())
        parts << QStringLiteral("Cursor %1").arg(timeText(*cursor));
    if (m_history) {
        parts << QStringLiteral("%1 changes").arg(m_history->size());
        if (const auto cut = m_history->cutMsecs())
            parts << QStringLiteral("cut at %1").arg(timeText(*cut));
        // A file over the bound: its oldest changes were not read in.
        if (m_owned && m_history->dropped() > 0)
            parts << QStringLiteral("the file's oldest %1 changes left out (at most %2 are kept)")
                         .arg(m_history->dropped())
                         .arg(m_history->bound());
    }
    if (m_view->isLive() && m_view->following())
        parts << QStringLiteral("following live");
    const std::vector<qint64> &markers = m_view->markers();
    // Numbered by place in the list, so removing M1 of three turns M2 and M3 into M1 and M2.
    for (std::size_t i = 0; i < markers.size(); ++i)
        parts << QStringLiteral("M%1 %2").arg(i + 1).arg(timeText(markers[i]));
    m_status->setText(parts.join(QStringLiteral(" \u00b7 ")));
}

// Goes through m_ask, which starts as askForHistoryFile() and can be replaced. An empty answer
// means that no file was chosen, and the callers then do nothing.
QString HistoryWindow::ask(HistoryFile file)
{
    return m_ask(this, file);
}

void HistoryWindow::openRecording()
{
    const QString path = ask(HistoryFile::OpenRecording);
    if (!path.isEmpty())
        openRecordingFrom(path);
}

void HistoryWindow::saveRecording()
{
    const QString path = ask(HistoryFile::SaveRecording);
    if (!path.isEmpty())
        saveRecordingTo(path);
}

void HistoryWindow::savePicture()
{
    const QString path = ask(HistoryFile::SavePicture);
    if (!path.isEmpty())
        savePictureTo(path);
}

HistoryWindow::~HistoryWindow()
{
    // The reading thread writes into *m_opening, so it must have ended before the members are
    // destroyed. Closing during a read blocks here until the read has noticed the flag.
    if (m_opening) {
        m_opening->cancel = true;
        m_opening->thread->wait();
    }
}

// Starts reading in a thread and returns at once; openingFinished() takes the outcome. One file at
// a time: a set m_opening means a read is under way, and a further call is ignored.
void HistoryWindow::openRecordingFrom(const QString &path)
{
    if (m_opening)
        return;
    m_opening = std::make_unique<Opening>();
    Opening &opening = *m_opening;
    opening.path = path;
    opening.size = QFileInfo(path).size();
    // The reference stays good because Opening lives on the heap until the thread has been waited
    // for. The bound is copied, so the thread never touches the window.
    opening.thread.reset(QThread::create([&opening, bound = m_openBound] {
        QFile file(opening.path);
        if (!file.open(QIODevice::ReadOnly)) {
            opening.openError = file.errorString();
            return;
        }
        opening.result = History::read(file, bound, &opening.read, &opening.cancel);
    }));
    // Connected before the start, so that even a very short read is noticed. The signal comes from
    // the other thread and is queued, so the slot runs in the window's own.
    connect(opening.thread.get(), &QThread::finished, this, &HistoryWindow::openingFinished);
    m_open->setEnabled(false);
    m_progress->setValue(0);
    // arg() fills in %1 only; %p is left for the progress bar, which puts the percentage there.
    m_progress->setFormat(QStringLiteral("Reading %1: %p%").arg(QFileInfo(path).fileName()));
    m_progress->show();
    m_cancel->show();
    m_progressTimer->start();
    opening.thread->start();
}

// Only raises the flag. The bar and the button stay until the thread has ended and
// openingFinished() clears them away.
void HistoryWindow::cancelOpening()
{
    if (m_opening)
        m_opening->cancel = true;
}

void HistoryWindow::showProgress()
{
    if (!m_opening || m_opening->size <= 0)
        return;
    // 3,000,000 bytes of 12,000,000 give 250, shown as 25%. The bound of 1000 covers a file that
    // grew after its size was taken.
    m_progress->setValue(
        static_cast<int>(std::min<qint64>(1000, m_opening->read.load() * 1000 / m_opening->size)));
}

void HistoryWindow::openingFinished()
{
    if (!m_opening)
        return;
    // finished() is emitted just before the thread really ends; a QThread must not be destroyed
    // until it has.
    m_opening->thread->wait();
    // Taken out of the member first: m_opening is null from here on, so a slot reached from below
    // may already open the next file.
    const std::unique_ptr<Opening> opening = std::move(m_opening);
    m_progressTimer->stop();
    m_progress->hide();
    m_cancel->hide();
    m_open->setEnabled(true);
    const QString &path = opening->path;
    HistoryWindow *window = nullptr;
    // The open error is asked for first, since the result is still a default one when the file was
    // never read.
    runGuarded(m_errors, [&] {
        if (!opening->openError.isEmpty()) {
            m_errors.showError(QStringLiteral("The recording \"%1\" could not be opened: %2")
                                   .arg(shownPath(path), opening->openError));
        } else if (opening->result.cancelled) {
            // As if it had never been asked for.
        } else if (!opening->result.error.isEmpty()) {
            m_errors.showError(QStringLiteral("\"%1\" is not a recording: %2")
                                   .arg(shownPath(path), opening->result.error));
        } else {
            // The recording gets a window of its own and this one keeps what it shows. As a child
            // the new window goes when this one does, and it takes over the error display, the
            // file question and the bound.
            window = new HistoryWindow(std::move(opening->result.history), path, m_errors, this);
            window->setFileQuestion(m_ask);
            window->setOpenBound(m_openBound);
            window->show();
        }
    });
    // Still null after an error or a cancel; then only openingEnded() is told.
    if (window)
        emit recordingOpened(window);
    emit openingEnded();
}

void HistoryWindow::saveRecordingTo(const QString &path)
{
    // Written whole or not at all: a file that was there stays as it was when writing fails.
    QSaveFile file(path);
    // commit() is reached only when all was written, and only it puts the new file in the old
    // one's place. On an early failure the QSaveFile drops its temporary file when it goes.
    if (file.open(QIODevice::WriteOnly) && m_history->write(file) && file.commit())
        return;
    m_errors.showError(QStringLiteral("The recording could not be saved to \"%1\": %2")
                           .arg(shownPath(path), file.errorString()));
}

void HistoryWindow::savePictureTo(const QString &path)
{
    // The whole view, rows scrolled out of sight included, without the menu and the status line.
    // It is taken before the file is opened.
    const QImage picture = m_view->grab().toImage();
    QSaveFile file(path);
    // PNG whatever suffix the name has.
    if (file.open(QIODevice::WriteOnly) && picture.save(&file, "PNG") && file.commit())
        return;
    m_errors.showError(QStringLiteral("The picture could not be saved to \"%1\": %2")
                           .arg(shownPath(path), file.errorString()));
}

// The question m_ask starts with. It blocks until the dialog is closed and gives an empty string
// when it was dismissed.
QString askForHistoryFile(QWidget *parent, HistoryFile file)
{
    // As the report's dialog: its folders and history go nowhere, and last for the run only.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("/dev/null"));
    const bool open = file == HistoryFile::OpenRecording;
    const bool picture = file == HistoryFile::SavePicture;
    QFileDialog dialog(parent, open      ? QStringLiteral("Open recording")
                               : picture ? QStringLiteral("Save picture as")
                                         : QStringLiteral("Save recording as"));
    dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    // Only for opening; a name to save to need not exist yet.
    if (open)
        dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(
        {picture ? HistoryWindow::kPictureFilter : HistoryWindow::kRecordingFilter,
         QStringLiteral("All files (*)")});
    // Added to a name typed without a suffix: "run1" becomes "run1.csv".
    dialog.setDefaultSuffix(picture ? QStringLiteral("png") : QStringLiteral("csv"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

} // namespace karvex
