// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
#pragma once

#include "history.h"

#include <QMainWindow>

#include <functional>
#include <memory>

class QAction;
class QLabel;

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

    // The file menu's actions: a recording read from `path` in a new window (null if the file
    // is no recording: the operator is told which line is wrong, and nothing else happens),
    // the recording or the picture written whole or not at all. Each asks for the path first.
    HistoryWindow *openRecording();
    void saveRecording();
    void savePicture();
    HistoryWindow *openRecordingFrom(const QString &path);
    void saveRecordingTo(const QString &path);
    void savePictureTo(const QString &path);

private:
    HistoryWindow(const History *history, bool live, ErrorDisplay &errors, QWidget *parent);
    void createMenus();
    void showStatus();
    QString ask(HistoryFile file);

    std::unique_ptr<History> m_owned;
    const History *m_history;
    ErrorDisplay &m_errors;
    HistoryView *m_view = nullptr;
    QLabel *m_status = nullptr;
    FileQuestion m_ask;
};

// The desktop's file dialog for a file question; it keeps nothing once the run ends.
QString askForHistoryFile(QWidget *parent, HistoryFile file);

} // namespace karvex
