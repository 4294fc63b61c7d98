#pragma once

#include "ui/settings/controls.h"
#include "ui/settings/settings_page.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QButtonGroup;
class QVBoxLayout;

namespace tessivo::ui::settings {

// The Model tab: model choice (multilingual and English-only sizes, model
// folders) with per-row download, progress and Cancel, device, language,
// translation to English and, in packaged builds for Windows and Linux, the
// GPU runtime section (download with progress, cancel, use switch, removal).
class ModelPage : public SettingsPage {
    Q_OBJECT
public:
    ModelPage(SettingsWindow& window, QWidget* parent);

    void build_model_tab();
    void save_model();
    void start_model_download(const std::string& model);
    void cancel_model_download(const std::string& model);
    void on_model_progress(const std::string& model);
    void on_model_download_done(const std::string& model);
    void choose_model_folder();

    void rebuild_gpu_section();
    void save_gpu_accel();
    void start_gpu_download();
    void cancel_gpu_download();
    void on_gpu_progress(std::int64_t received, std::int64_t expected);
    void on_gpu_download_success();
    void on_gpu_download_cancelled();
    void on_gpu_download_failed(const std::string& message);
    void remove_gpu_files();

    Radio* model_radio(const std::string& model) const { return _radios.at(model); }
    Label* row_status(const std::string& model) const;
    Button* download_button(const std::string& model) const;
    Button* cancel_button(const std::string& model) const;
    Label* progress_label(const std::string& model) const;
    Label* download_error(const std::string& model) const;
    Button* folder_button() const { return _folder_button; }
    Label* folder_problem() const { return _folder_problem; }
    Dropdown* device_dropdown() const { return _device; }
    Dropdown* language_dropdown() const { return _language; }
    Switch* translate_switch() const { return _translate; }
    QWidget* gpu_frame() const { return _gpu_frame; }
    const std::string& gpu_download_state() const { return _gpu_download_state; }
    const std::string& gpu_error() const { return _gpu_error_msg; }
    ProgressBar* gpu_progress_bar() const { return _gpu_progress_bar; }
    Label* gpu_progress_label() const { return _gpu_progress_lbl; }
    Switch* gpu_switch() const { return _gpu_switch; }
    // The section's buttons and labels by text, for tests.
    QWidget* gpu_control(const QString& text) const;

private:
    std::map<std::string, Radio*> _radios;
    // Where the model list was scrolled to; unset until it is first shown,
    // when it scrolls to the chosen model (a model folder is listed last).
    std::optional<int> _list_scroll;
    std::map<std::string, Label*> _installed_labels;
    std::map<std::string, Button*> _model_download_buttons;
    std::map<std::string, Button*> _cancel_buttons;
    std::map<std::string, Label*> _progress_labels;
    std::map<std::string, ProgressBar*> _progress_bars;
    std::map<std::string, Label*> _download_errors;
    Button* _folder_button = nullptr;
    Label* _folder_problem = nullptr;
    std::string _folder_problem_text;
    QButtonGroup* _model_group = nullptr;
    Dropdown* _device = nullptr;
    Dropdown* _language = nullptr;
    Switch* _translate = nullptr;
    QWidget* _body = nullptr;

    QWidget* _gpu_frame = nullptr;
    QVBoxLayout* _gpu_layout = nullptr;
    std::string _gpu_download_state = "idle";
    std::shared_ptr<std::atomic<bool>> _gpu_cancel_event;
    std::string _gpu_error_msg;
    int _gpu_download_id = 0; // progress of an earlier download is dropped
    ProgressBar* _gpu_progress_bar = nullptr;
    Label* _gpu_progress_lbl = nullptr;
    Switch* _gpu_switch = nullptr;
};

} // namespace tessivo::ui::settings
