// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-historylive: the CPU of the whole client while the simulator sends 1000 input
// replies a second (unasked, the inputs walking every 10 ms), the report off, first with the
// History window closed (the recorder records all the same), then with it open and following.
#include "harness.h"
#include "historyview.h"
#include "measure.h"

#include <QApplication>
#include <QCheckBox>

using namespace karvex;
using namespace karvex::bench;

int main(int argc, char *argv[])
{
    offscreenByDefault();
    QApplication app(argc, argv);
    const int seconds =
        std::clamp(argInt(app.arguments(), QStringLiteral("--seconds"), 10), 1, 120);
    SimProcess sim({QStringLiteral("--inputs"), QStringLiteral("walk"), QStringLiteral("--step"),
                    QStringLiteral("10"), QStringLiteral("--unasked"), QStringLiteral("1")});
    auto errors = std::make_unique<RecordingErrorDisplay>();
    RecordingErrorDisplay &seen = *errors;
    TForm1 form(std::move(errors));
    form.cb_autoinp->setChecked(false);
    connectWindow(form, sim, false);
    form.cb_report->setChecked(false);
    qint64 replies = 0;
    QObject::connect(&form.session(), &DeviceSession::replied, &form, [&] { ++replies; });

    const auto measure = [&](const std::string &name) {
        Waiter().until([] { return false; }, 1000, 1000); // settle
        replies = 0;
        const std::int64_t cpu0 = processCpuNs();
        const std::int64_t wall0 = nowNs();
        Waiter().until([] { return false; }, seconds * 1000, seconds * 1000);
        const double wall = static_cast<double>(nowNs() - wall0);
        figure("history_live_" + name + "_cpu_pct",
               100.0 * static_cast<double>(processCpuNs() - cpu0) / wall);
        figure("history_live_" + name + "_replies_per_s",
               static_cast<double>(replies) * 1e9 / wall);
    };
    measure("closed");
    HistoryWindow &window = form.showHistory();
    if (!window.view().following())
        fatal(QStringLiteral("the History window does not follow the recording"));
    measure("open");
    figure("history_live_changes", static_cast<double>(form.recorder().history().size()));
    checkNoErrors(seen);
    return 0;
}
