#pragma once

#include "ui/components/waveform_model.h"

#include <QTimer>
#include <QWidget>

#include <string>

namespace tessivo::ui {

// The live level meter: 30 segmented bars with peak markers, fed by the
// recorder's band-frame queue while recording and showing a soft idle wave
// otherwise. GUI thread only; owned by its Qt parent. It is the queue's only
// reader and never waits on it.
class WaveformDisplay : public QWidget {
    Q_OBJECT
public:
    explicit WaveformDisplay(QWidget* parent = nullptr, AmplitudePoll amplitude_queue = {}, bool compact = false);

    void set_active(bool active);
    bool active() const { return _model.active(); }

    // One frame (the frame timer calls it every ANIM_MS): drains the queue,
    // steps the bars and repaints.
    void draw_frame();

    // The canvas background (BG at construction; owners re-colour it on a theme switch).
    void set_background(const std::string& color);

    const WaveformModel& model() const { return _model; }
    QTimer& frame_timer() { return _frame_timer; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AmplitudePoll _queue;
    WaveformModel _model;
    QTimer _frame_timer;
    std::string _background;
};

} // namespace tessivo::ui
