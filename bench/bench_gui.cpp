// GUI hot paths: one transcript added to a panel showing 50 rows (the rebuild
// after every dictation, on the GUI thread), one spectrum frame, and the
// history file of 10000 entries (the background save).
#include "core/history_store.h"
#include "ui/components/waveform_model.h"
#include "ui/transcript_panel.h"

#include <QApplication>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace tessivo;

// The panel is filled with 60 entries and shown before timing starts, so each timed add meets a
// full list and the first layout is not measured.
void BM_PanelAdd(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "tessivo-bench-gui";
    std::filesystem::create_directories(dir);
    QWidget window;
    ui::TranscriptPanel panel(&window, {}, {}, nullptr, 260, 190, dir / "history.json");
    for (int i = 0; i < 60; ++i) {
        panel.add("an earlier transcript of about the usual length, number " + std::to_string(i));
    }
    window.show();
    QApplication::processEvents();
    // Each pass really adds an entry, so the history grows during the run.
    for (auto _ : state) {
        panel.add("the newest transcript, which moves every row down by one");
        QApplication::processEvents(); // layout and the height fit of the rows
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PanelAdd)->Unit(benchmark::kMillisecond);

void BM_WaveformFrame(benchmark::State& state) {
    ui::WaveformModel model(true);
    model.set_active(true);
    ui::BandFrame frame{};
    int tick = 0;
    for (auto _ : state) {
        for (int i = 0; i < ui::N_BARS; ++i) {
            // The values lie between 0 and 2. The tick term shifts the sine between frames, so the
            // model gets changing input: bar 0 is 1.0 at tick 0 and about 1.48 at tick 1.
            frame[i] = static_cast<float>(1.0 + std::sin(i * 0.3 + tick * 0.5));
        }
        model.step(&frame, "#0f0f1a");
        ++tick;
    }
}
BENCHMARK(BM_WaveformFrame)->Unit(benchmark::kMicrosecond);

void BM_HistoryDump10000(benchmark::State& state) {
    // The two escaped bytes are one UTF-8 character, so the dump also handles non-ASCII text.
    std::vector<TranscriptEntry> entries(10000,
                                         TranscriptEntry{"a transcript with an \xc3\xa9 and some words", {}, 7, 3.264});
    for (auto _ : state) {
        // Without DoNotOptimize the compiler could drop the unused result.
        benchmark::DoNotOptimize(dump_history(entries));
    }
}
BENCHMARK(BM_HistoryDump10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Qt picks its platform plugin in the QApplication constructor, so the default is set before
    // it. A value already in the environment wins.
    if (!std::getenv("QT_QPA_PLATFORM")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
