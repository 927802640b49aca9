// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "history.h"

#include <QMainWindow>

#include <functional>
#include <memory>

class QAction;
class QLabel;
class QProgressBar;
class QPushButton;
class QScreen;
class QTimer;

namespace karvex {

class ErrorDisplay;
class HistoryView;
class Recorder;

// What a file question asks for.
enum class HistoryFile
{
    OpenRecording,
    SaveRecording,
    SavePicture
};

// The History window: a recording drawn, with its files on request. The program's own shows
// what its recorder records; "Open recording…" shows a file in a window of its own.
class HistoryWindow : public QMainWindow
{
    Q_OBJECT

public:
    // The path the operator chose; empty when cancelled. By default the desktop's file dialog.
    using FileQuestion = std::function<QString(QWidget *parent, HistoryFile file)>;

    static inline const QString kRecordingFilter = QStringLiteral("Recording (*.csv)");
    static inline const QString kPictureFilter = QStringLiteral("PNG picture (*.png)");

    // The recorder's recording, live.
    HistoryWindow(const Recorder &recorder, ErrorDisplay &errors, QWidget *parent = nullptr);
    // A recording of a file, which the window keeps.
    HistoryWindow(History recording, const QString &path, ErrorDisplay &errors,
                  QWidget *parent = nullptr);

    HistoryView &view() { return *m_view; }
    const History &recording() const { return *m_history; }
    // Windows opened from this one ask the same question.
    void setFileQuestion(FileQuestion question) { m_ask = std::move(question); }

    ~HistoryWindow() override;

    // The file menu's actions: a recording read from `path` in a new window, the recording or
    // the picture written whole or not at all. Each asks for the path first.
    void openRecording();
    void saveRecording();
    void savePicture();
    // The file is read on a thread of its own, chunk by chunk, with its progress and a Cancel
    // in the status bar; then it shows in a new window (recordingOpened). A file that is no
    // recording opens nothing: the operator is told which line is wrong. Cancelled, nothing
    // changes. Of a file over the bound the newest changes are kept, and the window says so.
    void openRecordingFrom(const QString &path);
    bool isOpening() const { return m_opening != nullptr; }
    void cancelOpening();
    void saveRecordingTo(const QString &path);
    void savePictureTo(const QString &path);
    // At most this many changes of a file are kept: the recording's bound by default.
    void setOpenBound(std::size_t bound) { m_openBound = bound; }

signals:
    void recordingOpened(karvex::HistoryWindow *window);
    // The reading of a file ended: opened, refused or cancelled.
    void openingEnded();

private:
    struct Opening;

    HistoryWindow(const History *history, bool live, ErrorDisplay &errors, QWidget *parent);
    // Sized for the rows but never larger than the screen's free area, and moved into it.
    void fitScreen(QScreen *screen);
    void showEvent(QShowEvent *event) override;
    void createMenus();
    void showStatus();
    void showProgress();
    void openingFinished();
    QString ask(HistoryFile file);

    std::unique_ptr<History> m_owned;
    const History *m_history;
    ErrorDisplay &m_errors;
    HistoryView *m_view = nullptr;
    QLabel *m_status = nullptr;
    QProgressBar *m_progress = nullptr;
    QPushButton *m_cancel = nullptr;
    QAction *m_open = nullptr;
    FileQuestion m_ask;
    std::size_t m_openBound = History::kDefaultBound;
    std::unique_ptr<Opening> m_opening;
    QTimer *m_progressTimer = nullptr;
};

// The desktop's file dialog for a file question; it keeps nothing once the run ends.
QString askForHistoryFile(QWidget *parent, HistoryFile file);

} // namespace karvex
