#pragma once

#include "device.h"
#include "options.h"
#include "output.h"

#include <QTimer>

#include <functional>
#include <string>
#include <vector>

class QEventLoop;

namespace karvex::cli {

// Exit statuses, as scripts read them.
enum Status
{
    kDone = 0,
    kNoAnswer = 1, // no answer in time, a read-back that differs, or a load error
    kUsage = 2,
    kConnectionFailed = 3
};

// One command against one device: its requests in turn, each waiting for the reply that answers
// it (replies are not paired with requests: others are passed over), then what the device said,
// printed, and the exit status.
class OneShot : public QObject
{
    Q_OBJECT

public:
    OneShot(const Options &options, std::string password, Output &out);
    ~OneShot() override;

    // Runs the command to its end and gives the exit status.
    int run();

private:
    struct Step
    {
        Request request;
        std::function<bool(const Reply &)> answers;
    };

    void plan();
    void sendStep();
    void onReply(const Reply &reply, std::string_view text);
    void onDeadline();
    void conclude();
    void fail(int status, const QString &message);
    void finish(int status);

    const Options &m_options;
    std::string m_password;
    Output &m_out;
    Device m_device;
    std::vector<Step> m_steps;
    std::size_t m_step = 0;
    std::size_t m_shown = 0; // the answer that the command prints
    std::vector<Reply> m_answers;
    bool m_loadError = false;
    int m_ignored = 0;
    std::string m_lastIgnored;
    QTimer m_deadline;
    QEventLoop *m_loop = nullptr;
    bool m_concluding = false;
    bool m_done = false;
    int m_status = kDone;
};

} // namespace karvex::cli
