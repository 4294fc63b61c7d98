#pragma once

#include "core/audio/input_devices.h"
#include "core/recognition/model_hub.h"

#include <QDialog>
#include <QPointer>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

class QButtonGroup;
class QVBoxLayout;

namespace tessivo::ui {

// The wizard's outcome: the chosen model and microphone.
struct FirstRunResult {
    std::string model_size;
    std::optional<std::int64_t> microphone_device_id; // absent: the system default
    std::string microphone_device_name;               // empty for the system default
    bool operator==(const FirstRunResult&) const = default;
};

// What the wizard needs from the audio system and the model cache; each
// default is the real one, tests replace single pieces.
struct FirstRunServices {
    std::function<std::vector<audio::InputDevice>()> list_input_devices;
    std::function<audio::MicTestResult(std::optional<int> device_id, double seconds)> record_test_clip;
    // Prepares the model of a size (downloading it when needed); throws on failure.
    std::function<void(const std::string& model_size, const recognition::DownloadProgress& progress)> prepare_model;
};

struct ModelChoice {
    const char* key;
    const char* name;
    const char* size;
    const char* speed;
    const char* accuracy;
};

// The modal setup window shown on the first run: welcome, microphone choice
// and test, model choice and download, summary. The test and the download run
// on their own threads and hand their outcome back to the GUI thread; an
// outcome that arrives after its step or the window is gone is dropped. GUI
// thread only; deletes itself once it has finished.
class FirstRunWizard : public QDialog {
    Q_OBJECT
public:
    static constexpr std::array<ModelChoice, 4> _MODELS{{
        {"tiny", "Tiny", "~75 MB", "Fastest", "Good"},
        {"base", "Base", "~145 MB", "Fast", "Better"},
        {"small", "Small", "~466 MB", "Moderate", "Great"},
        {"medium", "Medium", "~1.5 GB", "Slower", "Excellent"},
    }};
    static constexpr const char* _DEFAULT_MODEL = "base";
    static constexpr const char* _DEFAULT_MIC_LABEL = "System default microphone";
    static constexpr int STEP_CHANGE_MS = 800;

    FirstRunWizard(QWidget* parent, std::function<void(const FirstRunResult&)> on_complete,
                   FirstRunServices services = {});

    int step() const { return _step; }
    const std::string& selected_model() const { return _selected_model; }
    void select_model(const std::string& key);
    const std::string& selected_mic_label() const { return _selected_mic_label; }
    void select_mic_label(const std::string& label);
    const std::vector<std::pair<std::string, std::optional<int>>>& label_map() const { return _label_map; }
    std::optional<int> selected_device_id() const;
    std::string selected_device_name() const;

    // The buttons and the parts of the current step (null when not shown).
    QPushButton* back_button() const { return _back; }
    QPushButton* skip_button() const { return _skip; }
    QPushButton* next_button() const { return _next; }
    QLabel* subtitle() const { return _subtitle; }
    QComboBox* mic_combo() const { return _mic_combo; }
    QPushButton* refresh_button() const { return _refresh; }
    QPushButton* test_button() const { return _test; }
    QLabel* mic_status() const { return _mic_status; }
    QProgressBar* level_bar() const { return _level; }
    QLabel* progress_text() const { return _progress_text; }
    QProgressBar* progress_bar() const { return _progress_bar; }
    QLabel* summary() const { return _summary; }

    // Steps behind the buttons.
    void _go_back();
    void _go_next();
    void _skip_or_continue();
    void _refresh_clicked();
    void _test_microphone();
    void _start_download();
    void _finish(std::optional<std::string> model_key = std::nullopt);

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void _render();
    void _clear_body();
    void _render_welcome();
    void _render_microphone();
    void _render_model();
    void _render_finish();
    void _refresh_microphones();
    void _on_test_result(const audio::MicTestResult& result);
    void _on_download_progress(std::int64_t received, std::int64_t total);
    void _on_download_finished(const std::string& key, const std::string& error);

    std::function<void(const FirstRunResult&)> _on_complete;
    FirstRunServices _services;
    std::string _selected_model = _DEFAULT_MODEL;
    std::string _selected_mic_label = _DEFAULT_MIC_LABEL;
    std::vector<audio::InputDevice> _devices;
    std::vector<std::pair<std::string, std::optional<int>>> _label_map;
    bool _download_running = false;
    std::optional<std::string> _failed_download_key;
    bool _finished = false;
    int _step = 0;

    QLabel* _subtitle = nullptr;
    QWidget* _body = nullptr;
    QVBoxLayout* _body_layout = nullptr;
    QPushButton* _back = nullptr;
    QPushButton* _skip = nullptr;
    QPushButton* _next = nullptr;
    QPointer<QComboBox> _mic_combo;
    QPointer<QPushButton> _refresh;
    QPointer<QPushButton> _test;
    QPointer<QLabel> _mic_status;
    QPointer<QProgressBar> _level;
    QPointer<QLabel> _progress_text;
    QPointer<QProgressBar> _progress_bar;
    QPointer<QLabel> _summary;
    QButtonGroup* _model_group = nullptr;
};

} // namespace tessivo::ui
