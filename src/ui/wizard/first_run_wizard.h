#pragma once

#include "core/audio/input_devices.h"
#include "core/choices.h"
#include "core/pipeline/state.h"
#include "core/recognition/model_hub.h"

#include <QDialog>
#include <QPointer>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QComboBox;
class QPlainTextEdit;
class QStackedWidget;

namespace tessivo::ui {

class LevelMeter;

namespace wizard {
class WelcomePage;
class MicrophonePage;
class ModelPage;
class FinishPage;
} // namespace wizard

// The wizard's outcome: the chosen model and microphone.
struct FirstRunResult {
    std::string model_size;                           // a model size ("base", "tiny.en") or a model folder
    std::optional<std::int64_t> microphone_device_id; // absent: the system default
    std::string microphone_device_name;               // empty for the system default
    bool operator==(const FirstRunResult&) const = default;
};

// What the wizard needs from the audio system, the model cache and the
// controller; each default is the real one, tests replace single pieces.
struct FirstRunServices {
    std::function<std::vector<audio::InputDevice>()> list_input_devices;
    // `on_block` gets each block's peak on the recording thread while it listens.
    std::function<audio::MicTestResult(std::optional<int> device_id, double seconds,
                                       const std::function<void(float peak)>& on_block)>
        record_test_clip;
    // Prepares the model of a size (downloading it when needed); throws on
    // failure, DownloadCancelled when `cancelled` said so.
    std::function<void(const std::string& model_size, const recognition::DownloadProgress& progress,
                       const recognition::CancelCheck& cancelled)>
        prepare_model;
    // Whether a size is complete in the model cache.
    std::function<bool(const std::string& model_size)> model_is_cached;
    // Asks for a folder (nothing when the user cancels).
    std::function<std::optional<std::filesystem::path>(QWidget* parent)> choose_folder;
    // A model folder offered as ready (default: offline_model_folder()).
    std::optional<std::optional<std::filesystem::path>> offline_model_dir;
    // The hotkey and mode the finish step teaches.
    std::string hotkey = "ctrl+shift+space";
    HotkeyMode mode = HotkeyMode::toggle;
    // The finish step is shown with this choice: the controller switches to it
    // so that a first dictation can run there.
    std::function<void(const FirstRunResult&)> on_ready;
};

struct ModelChoice {
    const char* key;
    const char* name;
    const char* size;
    const char* speed;
    const char* accuracy;
    bool english_only;
};

// A row of the model step: a hub model, or a folder on this machine.
struct WizardModelRow {
    std::string key; // size or folder path
    std::string name, size, speed, accuracy;
    bool english_only = false;
    bool folder = false;
};

// The modal setup window shown on the first run: welcome, microphone choice
// and test, model choice (a cached model, a model folder or a download with
// progress and Cancel), and the finish step, which names the hotkey and runs
// a first dictation. One page class per step; this class holds the choices,
// the footer and the navigation. Background work hands its outcome back to
// the GUI thread; an outcome that arrives after its step or the window is
// gone is dropped. GUI thread only; deletes itself once it has finished.
class FirstRunWizard : public QDialog {
    Q_OBJECT
public:
    static constexpr std::array<ModelChoice, 8> MODELS{{
        {"tiny", "Tiny", "~75 MB", "Fastest", "Good", false},
        {"base", "Base", "~145 MB", "Fast", "Better", false},
        {"small", "Small", "~466 MB", "Moderate", "Great", false},
        {"medium", "Medium", "~1.5 GB", "Slower", "Excellent", false},
        {"tiny.en", "Tiny", "~75 MB", "Fastest", "Good", true},
        {"base.en", "Base", "~145 MB", "Fast", "Better", true},
        {"small.en", "Small", "~466 MB", "Moderate", "Great", true},
        {"medium.en", "Medium", "~1.5 GB", "Slower", "Excellent", true},
    }};
    static constexpr const char* DEFAULT_MODEL = "base";
    static constexpr const char* DEFAULT_MIC_LABEL = "System default microphone";
    static constexpr int STEP_CHANGE_MS = 800;

    FirstRunWizard(QWidget* parent, std::function<void(const FirstRunResult&)> on_complete,
                   FirstRunServices services = {});
    ~FirstRunWizard() override;

    int step() const { return _step; }
    const FirstRunServices& services() const { return _services; }

    // The model choice.
    const std::string& selected_model() const { return _selected_model; }
    void select_model(const std::string& key);
    const std::vector<WizardModelRow>& model_rows() const { return _rows; }
    bool model_ready(const std::string& key) const;
    // The name shown for a model choice ("Base", "Tiny (English)", a folder's name).
    std::string model_display_name(const std::string& key) const;
    // Adds (or selects) a folder row; false with the reason when the folder is not a model.
    bool add_model_folder(const std::filesystem::path& folder, std::string* problem = nullptr);

    // The microphone choice.
    const std::string& selected_mic_label() const { return _selected_mic_label; }
    void select_mic_label(const std::string& label);
    const std::vector<std::pair<std::string, std::optional<int>>>& label_map() const { return _label_map; }
    std::optional<int> selected_device_id() const;
    std::string selected_device_name() const;
    // What the user knows the chosen microphone by: the sound server's
    // description where there is one, else its name; empty for the default.
    std::string selected_device_shown_name() const;
    void refresh_microphones();
    FirstRunResult current_result(const std::optional<std::string>& model_key = std::nullopt) const;

    // What a dictation started from the finish step shows there (GUI thread).
    void show_dictation_state(State state, const std::string& sub_text);
    void show_transcript(const std::string& text);

    // The footer and the parts of the pages, for tests and screenshots.
    QPushButton* back_button() const { return _back; }
    QPushButton* skip_button() const { return _skip; }
    QPushButton* next_button() const { return _next; }
    QLabel* subtitle() const { return _subtitle; }
    QComboBox* mic_combo() const;
    QPushButton* refresh_button() const;
    QPushButton* test_button() const;
    QLabel* mic_status() const;
    LevelMeter* level_bar() const;
    QLabel* progress_text() const;
    QProgressBar* progress_bar() const;
    QPushButton* cancel_button() const;
    QPushButton* folder_button() const;
    QLabel* summary() const;
    QLabel* try_instruction() const;
    QLabel* try_status() const;
    QPlainTextEdit* try_words() const;
    wizard::ModelPage* model_page() const { return _model_page; }

    // Steps behind the buttons.
    void go_back();
    void go_next();
    void skip_or_continue();
    void refresh_clicked();
    void test_microphone();
    void start_download();
    void cancel_download();
    void choose_folder();
    void finish(const std::optional<std::string>& model_key = std::nullopt);

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    const audio::InputDevice* _selected_device() const;
    friend class wizard::ModelPage;
    void _render();
    void _show_finish_step();
    void _on_download_progress(std::int64_t received, std::int64_t total);
    void _on_download_finished(const std::string& key, const std::string& error, bool cancelled);
    void _update_next_label();

    std::function<void(const FirstRunResult&)> _on_complete;
    FirstRunServices _services;
    std::string _selected_model = DEFAULT_MODEL;
    std::vector<WizardModelRow> _rows;
    std::string _selected_mic_label = DEFAULT_MIC_LABEL;
    std::vector<audio::InputDevice> _devices;
    std::vector<std::pair<std::string, std::optional<int>>> _label_map;
    bool _download_running = false;
    std::shared_ptr<std::atomic<bool>> _cancel;
    int _download_id = 0;
    std::optional<std::string> _failed_download_key;
    bool _finished = false;
    int _step = 0;

    QLabel* _subtitle = nullptr;
    QStackedWidget* _pages = nullptr;
    wizard::WelcomePage* _welcome_page = nullptr;
    wizard::MicrophonePage* _microphone_page = nullptr;
    wizard::ModelPage* _model_page = nullptr;
    wizard::FinishPage* _finish_page = nullptr;
    QPushButton* _back = nullptr;
    QPushButton* _skip = nullptr;
    QPushButton* _next = nullptr;
};

} // namespace tessivo::ui
