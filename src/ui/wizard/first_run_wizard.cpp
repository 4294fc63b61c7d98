/*
 * Walks a new user through four steps, welcome, microphone, model and finish, and reports the
 * choices once through a callback. _step is the central state: go_next and go_back change it and
 * _render shows the matching page. A model that is not on the machine is fetched on a named
 * thread, which posts progress and its end back to the GUI thread. Finishing, skipping, closing
 * and Escape all meet in finish, which runs only once.
 */
#include "ui/wizard/first_run_wizard.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "core/recognition/model_folder.h"
#include "core/recognition/transcriber.h"
#include "ui/components/theme.h"
#include "ui/gui_dispatch.h"
#include "ui/wizard/finish_page.h"
#include "ui/wizard/microphone_page.h"
#include "ui/wizard/model_page.h"
#include "ui/wizard/welcome_page.h"
#include "ui/wizard/wizard_style.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace tessivo::ui {

using theme::qstr;
using namespace wizard;

namespace {

auto log() {
    return logging::get("tessivo.first_run");
}

// Fills the gaps so that the wizard can call these services without testing them, while a caller
// may replace any of them. on_ready gets no default and may stay empty.
FirstRunServices with_defaults(FirstRunServices s) {
    if (!s.list_input_devices) {
        s.list_input_devices = [] { return audio::list_input_devices(); };
    }
    if (!s.record_test_clip) {
        s.record_test_clip = [](std::optional<int> id, double seconds, const std::function<void(float)>& on_block) {
            return audio::record_test_clip(id, seconds, on_block);
        };
    }
    if (!s.prepare_model) {
        s.prepare_model = [](const std::string& size, const recognition::DownloadProgress& progress,
                             const recognition::CancelCheck& cancelled) {
            TranscriberOptions options;
            options.compute_type_on_cpu = "int8";
            // The transcriber reports and polls through these two, which is how progress and
            // cancelling reach a running download.
            options.on_download_progress = progress;
            options.download_cancelled = cancelled;
            Transcriber model(size, ComputeDevice::cpu, options);
            model.load(); // the pipeline loads its own later; this one only fills the cache
        };
    }
    if (!s.model_is_cached) {
        s.model_is_cached = [](const std::string& size) { return tessivo::model_is_cached(size); };
    }
    if (!s.choose_folder) {
        s.choose_folder = [](QWidget* parent) -> std::optional<std::filesystem::path> {
            const QString dir = QFileDialog::getExistingDirectory(
                parent, "Choose a model folder", QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
            // An empty string means the user closed the chooser without picking a folder.
            if (dir.isEmpty()) {
                return std::nullopt;
            }
            return std::filesystem::path(dir.toStdString());
        };
    }
    // The value has two levels: unset means "look for the default folder", while set but holding
    // nothing means "offer no folder". After this line the outer level is set, so the constructor
    // may dereference it once without a test.
    if (!s.offline_model_dir) {
        s.offline_model_dir = recognition::offline_model_folder();
    }
    return s;
}

std::string folder_row_name(const std::filesystem::path& folder, const recognition::ModelFolderCheck& check,
                            bool offline) {
    if (offline) {
        return check.english_only ? "Tiny (English)" : "Offline";
    }
    // A path ending in a slash has an empty filename, so "/models/base/" takes "base" from its
    // parent. The root "/" yields no name either way and is shown as the full path.
    const std::string name =
        folder.filename().empty() ? folder.parent_path().filename().string() : folder.filename().string();
    return name.empty() ? folder.string() : name;
}

} // namespace

// Builds the model rows and the first choice before the pages, since the pages receive the wizard
// while it is still under construction. The dialog shows itself without blocking the caller; the
// result comes only through the callback.
FirstRunWizard::FirstRunWizard(QWidget* parent, std::function<void(const FirstRunResult&)> on_complete,
                               FirstRunServices services)
    : QDialog(parent), _on_complete(std::move(on_complete)), _services(with_defaults(std::move(services))) {
    setWindowTitle("Welcome to Tessivo");
    setFixedSize(480, 620);
    setModal(true);
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("firstRunWizard");
    setStyleSheet(QString("QDialog#firstRunWizard { background: %1; }").arg(qstr(theme::bg())));
    // The default entry exists before any device is listed, and its empty id stands for the
    // system's choice.
    _label_map = {{DEFAULT_MIC_LABEL, std::nullopt}};

    // The model rows: the offered folder first, then the hub sizes.
    bool any_cached = false;
    if (*_services.offline_model_dir) {
        const auto& folder = **_services.offline_model_dir;
        const auto check = recognition::check_model_folder(folder);
        // A folder that fails the check gets no row, which lets model_ready trust folder rows
        // later.
        if (check.ok) {
            _rows.push_back({folder.string(), folder_row_name(folder, check, true), "~75 MB", "Fastest", "Good",
                             check.english_only, true});
        }
    }
    for (const auto& m : MODELS) {
        _rows.push_back({m.key, m.name, m.size, m.speed, m.accuracy, m.english_only, false});
        if (_services.model_is_cached(m.key)) {
            // With two cached sizes that are not the default, the one listed earlier stays
            // selected; a cached default replaces it wherever it stands in the list.
            if (!any_cached || std::string(m.key) == DEFAULT_MODEL) {
                _selected_model = m.key; // a model already here is the first choice (base when it is)
            }
            any_cached = true;
        }
    }
    // Only the offered folder can be in front with the folder mark, because it was added before
    // the hub sizes.
    if (!any_cached && !_rows.empty() && _rows.front().folder) {
        _selected_model = _rows.front().key; // nothing cached: the model installed for offline use
    }

    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    auto* title = label(this, "Welcome to Tessivo", theme::font(20, true), theme::text_primary(), Qt::AlignHCenter);
    title->setContentsMargins(28, 24, 28, 4);
    frame->addWidget(title);
    _subtitle = label(this, "", theme::font_small(), theme::text_secondary(), Qt::AlignHCenter);
    _subtitle->setWordWrap(true);
    _subtitle->setContentsMargins(28, 0, 28, 14);
    frame->addWidget(_subtitle);
    _pages = new QStackedWidget(this);
    _welcome_page = new WelcomePage(*this, _pages);
    _microphone_page = new MicrophonePage(*this, _pages);
    _model_page = new ModelPage(*this, _pages);
    _finish_page = new FinishPage(*this, _pages);
    // The order here is the step order: _render uses _step as the index into this stack, and the
    // checks for steps 2 and 3 rely on it.
    for (QWidget* page : std::initializer_list<QWidget*>{_welcome_page, _microphone_page, _model_page, _finish_page}) {
        _pages->addWidget(page);
    }
    auto* pages_holder = new QHBoxLayout();
    pages_holder->setContentsMargins(24, 0, 24, 0);
    pages_holder->addWidget(_pages);
    frame->addLayout(pages_holder, 1);

    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(24, 12, 24, 24);
    footer->setSpacing(0);
    _back = button(this, "Back", theme::font_small(),
                   button_style(theme::surface(), theme::border(), theme::text_secondary()), 80);
    _skip = button(this, "Skip for now", theme::font_small(),
                   button_style("transparent", theme::surface(), theme::text_secondary()), 110);
    _next = button(this, "Next", theme::font_label_bold(), button_style(theme::accent(), "#4f52d9", "#ffffff"), 130);
    footer->addWidget(_back);
    footer->addSpacing(8);
    footer->addWidget(_skip);
    footer->addStretch(1);
    footer->addWidget(_next);
    frame->addLayout(footer);
    connect(_back, &QPushButton::clicked, this, [this] { go_back(); });
    connect(_skip, &QPushButton::clicked, this, [this] { skip_or_continue(); });
    connect(_next, &QPushButton::clicked, this, [this] { go_next(); });

    _render();
    show();
    raise();
    activateWindow();
}

// The download thread is not waited for. It owns a share of the flag, so it can still read it
// after the wizard is gone and stop at its next check.
FirstRunWizard::~FirstRunWizard() {
    if (_cancel) {
        *_cancel = true; // nobody waits for that download any more
    }
}

bool FirstRunWizard::model_ready(const std::string& key) const {
    for (const auto& row : _rows) {
        if (row.key == key && row.folder) {
            return true; // folder rows are checked when they are added
        }
    }
    return _services.model_is_cached(key);
}

// Folder rows keep their plain name, hub rows for English only get a suffix, and an unknown key is
// returned unchanged.
std::string FirstRunWizard::model_display_name(const std::string& key) const {
    for (const auto& row : _rows) {
        if (row.key == key) {
            return row.folder || !row.english_only ? row.name : row.name + " (English)";
        }
    }
    return key;
}

// On success the folder becomes the selection; on failure rows and selection stay as they were and
// `problem`, which may be null, receives the reason.
bool FirstRunWizard::add_model_folder(const std::filesystem::path& folder, std::string* problem) {
    const auto check = recognition::check_model_folder(folder);
    if (!check.ok) {
        if (problem) {
            *problem = check.problem;
        }
        return false;
    }
    const std::string key = folder.string();
    // Choosing the same path again selects the existing row instead of adding a second one. Paths
    // are compared as text.
    if (std::none_of(_rows.begin(), _rows.end(), [&](const auto& r) { return r.key == key; })) {
        _rows.push_back({key, folder_row_name(folder, check, false), "folder", "", check.english_only ? "English" : "",
                         check.english_only, true});
    }
    _selected_model = key;
    return true;
}

// The key is not checked against the rows. The button label follows, as it depends on whether the
// chosen model is ready.
void FirstRunWizard::select_model(const std::string& key) {
    _selected_model = key;
    if (_model_page) {
        _model_page->show_selection();
    }
    _update_next_label();
}

// The label is kept even when the combo has no such entry; the id lookup then finds nothing and
// the default microphone is used.
void FirstRunWizard::select_mic_label(const std::string& label) {
    _selected_mic_label = label;
    if (QComboBox* combo = mic_combo()) {
        const int index = combo->findText(QString::fromStdString(label));
        if (index >= 0 && index != combo->currentIndex()) {
            combo->setCurrentIndex(index);
        }
    }
}

// An empty result means either the default entry or a label that is not in the map.
std::optional<int> FirstRunWizard::selected_device_id() const {
    for (const auto& [label, id] : _label_map) {
        if (label == _selected_mic_label) {
            return id;
        }
    }
    return std::nullopt;
}

// The pointer leads into _devices, so it must not be kept across refresh_microphones, which
// replaces that list.
const audio::InputDevice* FirstRunWizard::_selected_device() const {
    const auto id = selected_device_id();
    if (!id) {
        return nullptr;
    }
    for (const auto& d : _devices) {
        if (d.id == *id) {
            return &d;
        }
    }
    return nullptr;
}

std::string FirstRunWizard::selected_device_name() const {
    const audio::InputDevice* device = _selected_device();
    return device != nullptr ? device->name : "";
}

// Prefers the readable description; the result of the wizard carries the plain device name
// instead.
std::string FirstRunWizard::selected_device_shown_name() const {
    const audio::InputDevice* device = _selected_device();
    if (device == nullptr) {
        return "";
    }
    return device->description.empty() ? device->name : device->description;
}

// `model_key` overrides the selection, which lets the wizard end with the model whose download
// failed. For the default microphone the id stays empty and the name is an empty string.
FirstRunResult FirstRunWizard::current_result(const std::optional<std::string>& model_key) const {
    FirstRunResult result{model_key.value_or(_selected_model), std::nullopt, selected_device_name()};
    if (auto id = selected_device_id()) {
        result.microphone_device_id = *id;
    }
    return result;
}

// Rebuilds the label map from scratch. If listing fails, only the default entry remains and setup
// can go on.
void FirstRunWizard::refresh_microphones() {
    _label_map = {{DEFAULT_MIC_LABEL, std::nullopt}};
    try {
        _devices = _services.list_input_devices();
    } catch (const std::exception& e) {
        _devices.clear();
        log()->warn("First-run microphone list failed: {}", e.what());
    }
    const std::vector<std::string> labels = audio::device_labels(_devices);
    for (std::size_t i = 0; i < _devices.size(); ++i) {
        const audio::InputDevice& d = _devices[i];
        const std::string& text = labels[i];
        // A label already present takes the later id instead of a second entry: two devices
        // labelled "USB" with ids 3 and 5 leave one entry with id 5.
        auto same = std::find_if(_label_map.begin(), _label_map.end(), [&](const auto& e) { return e.first == text; });
        if (same != _label_map.end()) {
            same->second = d.id;
        } else {
            _label_map.emplace_back(text, d.id);
        }
    }
    // A microphone unplugged since the last listing loses the selection, so the selected label is
    // in the map whenever this method returns.
    if (std::none_of(_label_map.begin(), _label_map.end(),
                     [&](const auto& e) { return e.first == _selected_mic_label; })) {
        _selected_mic_label = DEFAULT_MIC_LABEL;
    }
}

void FirstRunWizard::_update_next_label() {
    if (_step == 2) {
        // A model already on this machine needs no download.
        _next->setText(model_ready(_selected_model) ? "Next" : "Download && Start");
    }
}

// Applies _step to the whole dialog. The general button text goes first because _update_next_label
// replaces it on step 2 only.
void FirstRunWizard::_render() {
    _back->setEnabled(_step != 0);
    _next->setText(_step == 3 ? "Finish" : "Next");
    _next->setEnabled(true);
    _update_next_label();
    // The cast holds because the constructor puts nothing but wizard pages into the stack.
    auto* page = static_cast<WizardPage*>(_pages->widget(_step));
    _subtitle->setText(page->subtitle());
    _pages->setCurrentIndex(_step);
    page->enter();
    // Runs each time step 3 is rendered, so going back and forward again reports the choices
    // again. The page has been filled by then.
    if (_step == 3 && _services.on_ready) {
        _services.on_ready(current_result());
    }
}

void FirstRunWizard::go_back() {
    // The end of a download sets _step itself, so the step must not move while one is running.
    if (_download_running) {
        return;
    }
    _step = std::max(0, _step - 1);
    _render();
}

void FirstRunWizard::go_next() {
    if (_step < 2) {
        ++_step;
        _render();
    } else if (_step == 2) {
        // A ready model moves on at once. Otherwise the step stays at 2 and _on_download_finished
        // advances it after success.
        if (model_ready(_selected_model)) {
            _step = 3;
            _render();
        } else {
            start_download();
        }
    } else {
        finish();
    }
}

void FirstRunWizard::skip_or_continue() {
    // After a failed download the button reads "Continue anyway" and keeps the model being fetched.
    finish(_failed_download_key);
}

void FirstRunWizard::refresh_clicked() {
    _microphone_page->refresh_clicked();
}

void FirstRunWizard::test_microphone() {
    _microphone_page->test_microphone();
}

// A cancelled chooser changes nothing, and a rejected folder only shows its problem.
void FirstRunWizard::choose_folder() {
    const auto folder = _services.choose_folder(this);
    if (!folder) {
        return;
    }
    std::string problem;
    if (!add_model_folder(*folder, &problem)) {
        _model_page->show_folder_problem(problem);
        return;
    }
    _model_page->show_folder_problem("");
    // add_model_folder changes only the rows and the selection, so the table and the button have
    // to be brought up to date here.
    _model_page->rebuild_table();
    _update_next_label();
}

// The key is copied, so the thread and its final report keep naming this model even if the
// selection changes meanwhile.
void FirstRunWizard::start_download() {
    const std::string key = _selected_model;
    _next->setEnabled(false);
    _skip->setEnabled(false);
    _back->setEnabled(false);
    // Forgets an earlier failure, which would otherwise decide the model when the user skips or
    // closes.
    _failed_download_key.reset();
    _model_page->show_download_started(key);
    _download_running = true;
    // Each download gets its own flag and number: raising one flag cannot stop another download,
    // and the number tells late messages apart.
    _cancel = std::make_shared<std::atomic<bool>>(false);
    const int id = ++_download_id;
    auto prepare = _services.prepare_model;
    auto cancel = _cancel;
    // The thread works on copies and only passes this pointer along. It is tested and followed in
    // the posted calls, on the GUI thread, where the wizard is also deleted.
    QPointer<FirstRunWizard> self(this);
    start_named_thread("first-run-download-" + key, [prepare, key, self, cancel, id] {
        std::string error;
        bool cancelled = false;
        try {
            prepare(
                key,
                [self, id](std::int64_t received, std::int64_t total) {
                    post_to_gui([self, id, received, total] {
                        // Drops progress that arrives after the wizard is gone or after a newer
                        // download has started.
                        if (self && self->_download_id == id) {
                            self->_on_download_progress(received, total);
                        }
                    });
                },
                [cancel] { return cancel->load(); });
            log()->info("First-run: model '{}' ready", key);
        } catch (const DownloadCancelled&) {
            // Reported apart from errors, so that a cancelled download leads back to the model
            // choice instead of "Continue anyway".
            cancelled = true;
            log()->info("First-run: download of model '{}' cancelled", key);
        } catch (const std::exception& e) {
            error = e.what();
            // An empty error text means success to _on_download_finished, so an exception without
            // a message needs a text of its own.
            if (error.empty()) {
                error = "unknown error";
            }
            log()->error("First-run model download failed: {}", error);
        }
        post_to_gui([self, key, error, cancelled, id] {
            if (self && self->_download_id == id) {
                self->_on_download_finished(key, error, cancelled);
            }
        });
    });
}

// Only asks the thread to stop. The download counts as running until the thread notices and its
// final message arrives; disabling the button shows that the request was taken.
void FirstRunWizard::cancel_download() {
    if (_cancel) {
        *_cancel = true;
    }
    if (QPushButton* b = cancel_button()) {
        b->setEnabled(false);
    }
}

void FirstRunWizard::_on_download_progress(std::int64_t received, std::int64_t total) {
    if (_download_running) {
        _model_page->show_progress(received, total);
    }
}

void FirstRunWizard::_on_download_finished(const std::string& key, const std::string& error, bool cancelled) {
    _download_running = false;
    // finish deletes the wizard later, not at once, so this message can still reach one that has
    // already reported its result.
    if (_finished) {
        return;
    }
    _back->setEnabled(true);
    if (cancelled) {
        _model_page->show_download_ended("Download cancelled. Choose a model, or skip for now.",
                                         theme::text_secondary().c_str());
        // The pages stay on step 2, where another model can be chosen or the same download started
        // again.
        _next->setEnabled(true);
        _skip->setEnabled(true);
        return;
    }
    if (!error.empty()) {
        _model_page->show_download_ended(
            QString::fromStdString("Download failed: " + error + "\nThe model will download on first use."),
            COLOR_FAIL);
        // Leaves Skip as the only active footer button. It now ends the wizard with this key, and
        // so does closing the window.
        _failed_download_key = key;
        _skip->setText("Continue anyway");
        _skip->setEnabled(true);
        _next->setEnabled(false);
        _back->setEnabled(false);
        return;
    }
    _model_page->show_download_ended("Model ready.", COLOR_OK);
    _model_page->rebuild_table();
    // The step changes now but the page only after the delay, so "Model ready." can be read. If
    // the user presses Back meanwhile, _step is 2 again and the timer does nothing.
    _step = 3;
    QTimer::singleShot(STEP_CHANGE_MS, this, [this] {
        if (_step == 3 && !_finished) {
            _render();
        }
    });
}

void FirstRunWizard::show_dictation_state(State state, const std::string& sub_text) {
    // Both tests are needed: after a download _step is already 3 while the model page is still
    // visible, and finish page texts set then would be overwritten by enter.
    if (_step == 3 && _pages->currentIndex() == 3) {
        _finish_page->show_state(state, sub_text);
    }
}

void FirstRunWizard::show_transcript(const std::string& text) {
    if (_step == 3 && _pages->currentIndex() == 3) {
        _finish_page->show_transcript(text);
    }
}

// Later calls do nothing, which matters because several buttons and window events can lead here.
// Ending during a download is allowed: the destructor then raises the cancel flag.
void FirstRunWizard::finish(const std::optional<std::string>& model_key) {
    if (_finished) {
        return;
    }
    _finished = true;
    const FirstRunResult result = current_result(model_key);
    // A local copy keeps the callback alive even if the wizard is destroyed while it runs. The
    // result is likewise taken before the dialog is hidden and queued for deletion.
    auto on_complete = _on_complete;
    hide();
    deleteLater();
    if (on_complete) {
        on_complete(result);
    }
}

void FirstRunWizard::closeEvent(QCloseEvent* event) {
    // Closing from the title bar acts as "Skip for now".
    if (!_finished) {
        // Passes on the failed key, if there is one, so closing gives the same result as the Skip
        // button in its current meaning.
        finish(_failed_download_key);
    }
    event->accept();
}

// The base method is not called: finish already hides the dialog and queues its deletion.
void FirstRunWizard::reject() {
    // Escape: the same as closing the window.
    if (!_finished) {
        finish(_failed_download_key);
    }
}

// select_mic_label accepts a null result, so it can store a label even when there is no page to
// show it.
QComboBox* FirstRunWizard::mic_combo() const {
    return _microphone_page ? _microphone_page->combo() : nullptr;
}
QPushButton* FirstRunWizard::refresh_button() const {
    return _microphone_page->refresh_button();
}
QPushButton* FirstRunWizard::test_button() const {
    return _microphone_page->test_button();
}
QLabel* FirstRunWizard::mic_status() const {
    return _microphone_page->status();
}
LevelMeter* FirstRunWizard::level_bar() const {
    return _microphone_page->level();
}
QLabel* FirstRunWizard::progress_text() const {
    return _model_page->progress_text();
}
QProgressBar* FirstRunWizard::progress_bar() const {
    return _model_page->progress_bar();
}
QPushButton* FirstRunWizard::cancel_button() const {
    return _model_page->cancel_button();
}
QPushButton* FirstRunWizard::folder_button() const {
    return _model_page->folder_button();
}
// Has no text until step 3 has been rendered once, because FinishPage::enter writes it.
QLabel* FirstRunWizard::summary() const {
    return _finish_page->summary();
}
QLabel* FirstRunWizard::try_instruction() const {
    return _finish_page->instruction();
}
QLabel* FirstRunWizard::try_status() const {
    return _finish_page->status();
}
QPlainTextEdit* FirstRunWizard::try_words() const {
    return _finish_page->words();
}

} // namespace tessivo::ui
