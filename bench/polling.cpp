// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// karvex-bench-polling: the CPU the client uses while connected and polling the inputs, the
// report on, as the operator leaves it running. The simulator's inputs walk once a second, so
// some polls change lamps and most do not.
#include "harness.h"
#include "measure.h"

#include <QApplication>
#include <QLineEdit>

#include <memory>

using namespace karvex;
using namespace karvex::bench;

int main(int argc, char *argv[])
{
    offscreenByDefault();
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int interval = std::max(150, argInt(args, QStringLiteral("--interval"), 500));
    const int seconds = std::clamp(argInt(args, QStringLiteral("--seconds"), 10), 1, 120);

    SimProcess sim({QStringLiteral("--inputs"), QStringLiteral("walk"), QStringLiteral("--step"),
                    QStringLiteral("1000")});
    auto errors = std::make_unique<RecordingErrorDisplay>();
    RecordingErrorDisplay &seen = *errors;
    TForm1 form(std::move(errors));
    connectWindow(form, sim, false);
    form.ed_goround->setText(QString::number(interval));
    form.bt_applyinterval->click();
    if (form.Timer1.interval() != interval || !form.cb_autoinp->isChecked())
        fatal(QStringLiteral("the window does not poll every %1 ms").arg(interval));

    int polls = 0;
    QObject::connect(&form.Timer1, &QTimer::timeout, &form, [&] { ++polls; });
    Waiter().until([] { return false; }, 1000, 1000); // settle: start-up work is not polling
    polls = 0;
    const std::int64_t cpu0 = processCpuNs();
    const std::int64_t wall0 = nowNs();
    Waiter().until([] { return false; }, seconds * 1000, seconds * 1000);
    const std::int64_t cpu = processCpuNs() - cpu0;
    const std::int64_t wall = nowNs() - wall0;
    checkNoErrors(seen);
    if (polls < seconds * 1000 / interval / 2)
        fatal(QStringLiteral("only %1 polls in %2 s").arg(polls).arg(seconds));

    const std::string name = "polling_" + std::to_string(interval) + "ms";
    figure(name + "_cpu_pct", 100.0 * static_cast<double>(cpu) / static_cast<double>(wall));
    figure(name + "_polls", polls);
    return 0;
}
