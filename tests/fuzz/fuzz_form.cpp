// SPDX-FileCopyrightText: 2026 karvex12 developers
// SPDX-License-Identifier: MIT
// Received texts through the real window, offscreen: its lamps, counter displays, load-error
// marker and report must show what the model reading of the same text shows. Qt is not
// instrumented, so this target runs on the corpus the reply reader target grows.

#include "panelmodel.h"

#include "karvex.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

QApplication *g_app = nullptr;
karvex::TForm1 *g_form = nullptr;
QPalette g_clearErrorPalette; // the load-error button before any reply marked it
volatile int g_sink;

fuzzmodel::Panel shownPanel(const karvex::TForm1 &form)
{
    fuzzmodel::Panel panel;
    for (int i = 0; i < fuzzmodel::kChannels; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const QColor in = form.sh_led_in[at]->color();
        const QColor out = form.sh_led_out[at]->color();
        FUZZ_CHECK(in == karvex::clLime || in == karvex::clGreen, "input lamp colour");
        FUZZ_CHECK(out == karvex::clLime || out == karvex::clGreen, "output lamp colour");
        panel.inputs[at] = in == karvex::clLime;
        panel.outputs[at] = out == karvex::clLime;
        panel.counters[at] = form.pa_counter[at]->text().toLatin1().toStdString();
    }
    panel.loadError = form.bt_clearerror->palette().color(QPalette::Active, QPalette::ButtonText) ==
                      karvex::clRed;
    return panel;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_form";
    static char *argv[] = {name, nullptr};
    g_app = new QApplication(argc, argv);
    g_form = new karvex::TForm1{std::make_unique<karvex::RecordingErrorDisplay>()};
    g_clearErrorPalette = g_form->bt_clearerror->palette();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    karvex::TForm1 &form = *g_form;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    form.bt_clearerror->setPalette(g_clearErrorPalette); // each input may mark it afresh

    // The model starts from what the window shows now. A counter display shows its caption in
    // report form, which leaves a caption already in that form as it is.
    fuzzmodel::Panel model = shownPanel(form);
    const auto pieces = fuzzmodel::pieces(text);
    for (const auto piece : pieces)
        fuzzmodel::apply(piece, model);
    for (auto &caption : model.counters)
        caption = karvex::reportForm(caption);

    form.bt_clearreportClick();
    form.readText(text);
    form.flushReport();
    QCoreApplication::sendPostedEvents(); // what the event loop would do between reads

    const fuzzmodel::Panel shown = shownPanel(form);
    FUZZ_CHECK(shown.inputs == model.inputs, text);
    FUZZ_CHECK(shown.outputs == model.outputs, text);
    FUZZ_CHECK(shown.counters == model.counters, text);
    FUZZ_CHECK(shown.loadError == model.loadError, text);

    // One report line per reply, none broken.
    const int lines = pieces.empty() ? 0 : static_cast<int>(pieces.size());
    const QTextDocument *report = form.Memo1->document();
    FUZZ_CHECK(lines == 0 ? report->isEmpty() : report->blockCount() == lines, text);
    FUZZ_CHECK(static_cast<karvex::RecordingErrorDisplay &>(form.errorDisplay()).messages.isEmpty(),
               text);
    g_sink = report->blockCount();
    return 0;
}
