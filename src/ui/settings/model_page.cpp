/*
 * Builds the tab for choosing a model, processing device, language and translation, and for
 * fetching models and GPU support. The body is rebuilt from the config and the download registry
 * when a download starts or ends or a folder is chosen, while progress reports only update the
 * widgets in place. Model downloads live in a registry attached to the window and so outlast a
 * rebuild; the state of the GPU download lives in this page. User edits are written to the config
 * and then announced through trigger_save.
 */
#include "ui/settings/model_page.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "core/recognition/model_folder.h"
#include "ui/components/elided_label.h"
#include "ui/components/theme.h"
#include "ui/gui_dispatch.h"
#include "ui/settings/model_downloads.h"
#include "ui/settings/model_state.h"
#include "ui/settings/settings_window.h"

#include <QButtonGroup>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <set>

namespace tessivo::ui::settings {

namespace {

auto logger() {
    return logging::get("tessivo.settings");
}

// Removes every control of `holder` (later, so a control may be clearing its own parent).
void clear_children(QWidget* holder) {
    if (QLayout* layout = holder->layout()) {
        // takeAt passes ownership of the layout item, which is deleted here; the widget is a
        // separate object and has to be removed on its own.
        while (QLayoutItem* item = layout->takeAt(0)) {
            if (QWidget* w = item->widget()) {
                // The widget stays a child of its parent until the event loop deletes it, so it is
                // hidden at once. gpu_control relies on this to skip controls of an earlier build.
                w->hide();
                w->deleteLater();
            }
            delete item;
        }
    }
}

// Adds an outlined drop-down to `column`, followed by `below` pixels of space. The outline is the
// frame's fill showing through the 1-pixel margins. The caller still has to set `command`, and
// does so after creation.
Dropdown* framed_dropdown(SettingsWindow& window, const QStringList& values, const QString& current, QWidget* parent,
                          QVBoxLayout* column, int below) {
    auto* frame = new Frame({{"fill", theme::border()}}, 8, parent);
    window.register_accent(frame, {{"fill", "BORDER"}});
    auto* inset = new QVBoxLayout(frame);
    inset->setContentsMargins(1, 1, 1, 1);
    auto* dropdown = new Dropdown(values, current,
                                  {{"fill", theme::surface()},
                                   {"button", theme::accent()},
                                   {"button_hover", theme::border()},
                                   {"text", theme::text_primary()}},
                                  frame);
    window.register_accent(dropdown, {{"button", "ACCENT"}, {"button_hover", "BORDER"}});
    inset->addWidget(dropdown);
    column->addWidget(frame);
    column->addSpacing(below);
    return dropdown;
}

// What a failed download says in the tab: the reason, or for an unreachable
// hub the way to work without it (the full message stays in the tooltip and the log).
std::string download_failure_text(const std::string& model, const std::string& error) {
    const std::string unreachable = "Could not reach the model hub at ";
    // Matches only at the very start of the message, so the wording must agree exactly with the
    // error text; other errors are shown whole.
    if (error.rfind(unreachable, 0) == 0) {
        // The hub name ends at a colon followed by a space, so a colon inside it, as before a port
        // number, does not cut it short. "...hub at HUB: timed out" gives "HUB"; with no such
        // colon the whole rest is taken.
        const auto end = error.find(": ", unreachable.size());
        const std::string hub =
            error.substr(unreachable.size(), end == std::string::npos ? end : end - unreachable.size());
        return "Download of " + model + " failed: the model hub (" + hub +
               ") cannot be reached. To work offline, use a model folder.";
    }
    return "Download of " + model + " failed: " + error;
}

} // namespace

// The layout has to exist before build_model_tab runs, because that adds the body to it.
ModelPage::ModelPage(SettingsWindow& window, QWidget* parent) : SettingsPage(window, parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    ModelDownloads& downloads = ModelDownloads::of(_window);
    // The registry belongs to the window and can outlive this page. Passing `this` as context
    // makes Qt drop both connections when the page is destroyed.
    connect(&downloads, &ModelDownloads::progressed, this,
            [this](const QString& model) { on_model_progress(model.toStdString()); });
    connect(&downloads, &ModelDownloads::ended, this,
            [this](const QString& model) { on_model_download_done(model.toStdString()); });
    build_model_tab();
}

void ModelPage::build_model_tab() {
    const Config& cfg = _window.config();
    // The rebuild can run inside a click handler of one of the old body's buttons, such as
    // Download. Deleting the body at once would destroy the sender, so it is hidden now and
    // deleted from the event loop.
    if (_body) {
        _body->hide();
        _body->deleteLater();
    }
    // These maps and pointers refer to widgets of the old body. They are emptied before the
    // rebuild so that no lookup or progress report reaches a widget waiting for deletion.
    _radios.clear();
    _installed_labels.clear();
    _model_download_buttons.clear();
    _cancel_buttons.clear();
    _progress_labels.clear();
    _progress_bars.clear();
    _download_errors.clear();
    _gpu_frame = nullptr;
    _gpu_progress_bar = nullptr;
    _gpu_progress_lbl = nullptr;
    _gpu_switch = nullptr;
    _body = new QWidget(this);
    layout()->addWidget(_body);
    auto* col = new QVBoxLayout(_body);
    col->setContentsMargins(8, 0, 8, 0);
    col->setSpacing(0);
    col->addSpacing(12);
    col->addWidget(heading("Tessivo Model", _body));
    col->addSpacing(4);

    auto* list = surface_list(_body);
    list->setFixedHeight(200);
    auto* rows = new Frame({{"fill", theme::surface()}}, 6);
    // Nothing scrolls sideways: long row texts are shortened instead.
    rows->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    list->setWidget(rows);
    auto* grid = new QGridLayout(rows);
    grid->setContentsMargins(0, 4, 0, 4);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(1, 1);
    // Belongs to `rows`, so it goes away with the list. The group makes the radios exclusive and
    // tells save_model which one is checked.
    _model_group = new QButtonGroup(rows);
    const SettingsServices& svc = _window.services();
    ModelDownloads& downloads = ModelDownloads::of(_window);
    // The hub sizes, then the model folders: the offline one and the configured one.
    struct Row {
        std::string key;
        QString label, info, tip;
        bool folder = false;
        QString group; // a caption above the first row of a group; empty for the multilingual sizes
    };
    std::vector<Row> shown;
    for (const auto& model : MODELS) {
        shown.push_back({std::string(model.name),
                         QString::fromUtf8(model.name.data(), int(model.name.size())),
                         QString::fromStdString(model_row_info(model)),
                         {},
                         false,
                         model.english_only ? "English only — more accurate for English" : ""});
    }
    // Adds a folder row keyed by its full path. A path already shown is skipped, so when the
    // configured folder is also the offline one, it appears once as "Offline model", which is
    // added first.
    auto add_folder = [&](const std::filesystem::path& folder, const char* what) {
        const std::string key = folder.string();
        for (const auto& r : shown) {
            if (r.key == key) {
                return;
            }
        }
        const auto check = recognition::check_model_folder(folder);
        // A path with a trailing slash has an empty filename: for "/models/base/" the parent path
        // is "/models/base", and its filename "base" is used.
        const std::string name =
            folder.filename().empty() ? folder.parent_path().filename().string() : folder.filename().string();
        shown.push_back({key, QString::fromStdString(name),
                         QString::fromStdString(std::string(what) + (check.english_only ? " · English only" : "")),
                         QString::fromStdString(key), true, "On this computer"});
    };
    if (svc.offline_model_dir) {
        add_folder(*svc.offline_model_dir, "Offline model");
    }
    // model_size holds either the name of a listed model or a folder path; only a path gets a row
    // of its own.
    if (recognition::is_model_folder_setting(cfg.model_size)) {
        add_folder(recognition::model_folder_path(cfg.model_size), "Model folder");
    }
    // Counts grid rows, captions included, so it runs ahead of the index in `shown` once a caption
    // has been placed.
    int r = 0;
    QString group;
    std::set<int> captions;
    for (const auto& row : shown) {
        // Compares with the previous row only, so rows of one group must stand together in `shown`
        // or their caption would appear twice. An empty group gets no caption.
        if (row.group != group) {
            group = row.group;
            if (!group.isEmpty()) {
                auto* caption = new Label(group, theme::font(10, true), {{"text", theme::text_secondary()}}, rows);
                caption->setContentsMargins(8, 4, 8, 0);
                grid->addWidget(caption, r, 0, 1, 3);
                captions.insert(r);
                ++r;
            }
        }
        const std::string name = row.key;
        auto* radio = new Radio(
            row.folder ? QFontMetrics(theme::font_label()).elidedText(row.label, Qt::ElideMiddle, 150) : row.label,
            {{"fill", theme::accent()}, {"hover", theme::border()}, {"text", theme::text_primary()}}, rows);
        // The visible text can be shortened, so save_model reads the real key from this property.
        radio->setProperty("model_key", QString::fromStdString(name));
        radio->setToolTip(row.tip);
        radio->setChecked(cfg.model_size == name);
        _model_group->addButton(radio);
        _window.register_accent(radio, {{"fill", "ACCENT"}, {"hover", "BORDER"}});
        // `clicked` is not emitted by setChecked, so preselecting the configured model does not
        // cause a save.
        connect(radio, &QRadioButton::clicked, this, [this] { save_model(); });
        grid->addWidget(radio, r, 0);
        grid->setColumnMinimumWidth(0, 96);
        auto* info = new ElidedLabel(row.info, rows);
        info->setFont(theme::font_small());
        info->setStyleSheet(
            QString("QLabel { color: %1; background: transparent; }").arg(theme::qstr(theme::text_secondary())));
        grid->addWidget(info, r, 1);
        const ModelDownloads::Entry* running = downloads.find(name);
        // A folder row counts as present without asking the cache, so it never offers a download.
        const bool cached = row.folder || svc.model_is_cached(name);
        // A running download is tested before the cache and gets Cancel. A failed entry falls
        // through, so the row offers Download again while its message appears below the list.
        if (running && !running->failed) {
            auto* button = outlined_button("Cancel", rows, 78, 24);
            connect(button, &QPushButton::clicked, this, [this, name] { cancel_model_download(name); });
            grid->addWidget(button, r, 2);
            _cancel_buttons[name] = button;
        } else if (model_row_status(cached) == "installed") {
            auto* label = note("Installed", rows);
            grid->addWidget(label, r, 2);
            _installed_labels[name] = label;
        } else {
            auto* button = outlined_button("Download", rows, 78, 24);
            connect(button, &QPushButton::clicked, this, [this, name] { start_model_download(name); });
            grid->addWidget(button, r, 2);
            _model_download_buttons[name] = button;
        }
        grid->setColumnMinimumWidth(2, 78);
        _radios[name] = radio;
        ++r;
    }
    // Gives the outer edges of the row 8 pixels and the inner sides 4.
    for (int c : {0, 1, 2}) {
        for (int row = 0; row < r; ++row) {
            // A caption spans all three columns, so itemAtPosition would return it for each of
            // them and its own margins would be overwritten.
            if (captions.count(row) > 0) {
                continue;
            }
            if (auto* item = grid->itemAtPosition(row, c)) {
                item->widget()->setContentsMargins(c == 0 ? 8 : 4, 0, c == 2 ? 8 : 4, 0);
            }
        }
    }
    col->addWidget(list);
    col->addSpacing(6);
    // A rebuilt list stays where the user left it; the first one shows the chosen model.
    QScrollBar* scroll = list->verticalScrollBar();
    // Guards the use of the list in the delayed call below, as another rebuild may have replaced
    // it by then.
    QPointer<QScrollArea> guard(list);
    // Delayed until the event loop runs, because a list that has not been laid out yet has no
    // scroll range to apply a position to. `chosen` is null when the configured model has no row.
    QTimer::singleShot(
        0, list, [this, guard, scroll, chosen = _radios.count(cfg.model_size) ? _radios[cfg.model_size] : nullptr] {
            if (!guard) {
                return;
            }
            if (_list_scroll) {
                scroll->setValue(*_list_scroll);
            } else if (chosen != nullptr) {
                guard->ensureWidgetVisible(chosen);
            }
            _list_scroll = scroll->value();
            // Connected only after the position is restored, so value changes while the list is
            // being built do not overwrite the remembered one.
            connect(scroll, &QScrollBar::valueChanged, this, [this](int value) { _list_scroll = value; });
        });

    // Running and failed downloads, each with what it has done so far.
    for (const auto& [model, entry] : downloads.entries()) {
        // A failed entry gets a message and no bar, so on_model_progress finds no widgets for it
        // and returns.
        if (entry.failed) {
            auto* failed = new Label(QString::fromStdString(download_failure_text(model, entry.error)),
                                     theme::font_small(), {{"text", "#ef4444"}}, _body);
            failed->setToolTip(QString::fromStdString(entry.error));
            failed->setWordWrap(true);
            col->addWidget(failed);
            col->addSpacing(4);
            _download_errors[model] = failed;
            continue;
        }
        auto* label = note(QString::fromStdString(model + ": Downloading… " + entry.meter.text()), _body);
        col->addWidget(label);
        auto* bar = new ProgressBar({{"progress", theme::accent()}}, _body);
        _window.register_accent(bar, {{"progress", "ACCENT"}});
        bar->setFixedHeight(6);
        // The meter is kept in the registry, so a rebuilt bar continues from the progress already
        // made instead of from zero.
        bar->set_fraction(entry.meter.fraction());
        col->addWidget(bar);
        col->addSpacing(4);
        _progress_labels[model] = label;
        _progress_bars[model] = bar;
    }

    auto* folder_row = new QHBoxLayout();
    folder_row->setContentsMargins(0, 0, 0, 0);
    _folder_button = outlined_button("Use a model folder…", _body, 0, 26);
    connect(_folder_button, &QPushButton::clicked, this, [this] { choose_model_folder(); });
    folder_row->addWidget(_folder_button);
    folder_row->addStretch(1);
    col->addLayout(folder_row);
    _folder_problem = new Label("", theme::font_small(), {{"text", "#ef4444"}}, _body);
    _folder_problem->setWordWrap(true);
    // The message is kept outside the widgets, so a problem with the last chosen folder survives a
    // rebuild.
    _folder_problem->setText(QString::fromStdString(_folder_problem_text));
    _folder_problem->setVisible(!_folder_problem_text.empty());
    col->addWidget(_folder_problem);
    col->addSpacing(8);
    col->addWidget(heading("Processing Device", _body));
    col->addSpacing(2);
    QStringList devices;
    for (const ComputeDevice device : {ComputeDevice::automatic, ComputeDevice::cpu, ComputeDevice::cuda}) {
        // These texts are parsed back by from_text in save_model, so they must stay the names that
        // to_string gives.
        devices << QString::fromUtf8(to_string(device).data(), static_cast<int>(to_string(device).size()));
    }
    _device = framed_dropdown(_window, devices, QString::fromStdString(cfg.device.text()), _body, col, 8);
    _device->command = [this](const QString&) { save_model(); };
    col->addSpacing(4);
    col->addWidget(heading("Language", _body));
    col->addSpacing(2);
    QStringList names;
    for (const auto& language : LANGUAGES) {
        names << QString::fromUtf8(language.name.data(), static_cast<int>(language.name.size()));
    }
    _language = framed_dropdown(_window, names, QString::fromStdString(language_name(cfg.language)), _body, col, 12);
    _language->command = [this](const QString&) { save_model(); };

    // The initial state goes in through the constructor, before `toggled` is connected, so
    // building the tab does not save.
    _translate =
        new Switch("Translate to English", cfg.translate_to_english,
                   {{"track", theme::accent()}, {"knob", theme::accent()}, {"text", theme::text_primary()}}, _body);
    _translate->setFont(theme::font_label());
    _window.register_accent(_translate, {{"track", "ACCENT"}, {"knob", "ACCENT"}});
    connect(_translate, &QAbstractButton::toggled, this, [this](bool) { save_model(); });
    col->addWidget(_translate);
    col->addSpacing(2);
    col->addWidget(note("This translation always produces English, whatever\nlanguage is chosen above. To translate "
                        "into other\nlanguages, use the \"AI Cleanup & Translate\" tab.",
                        _body));
    col->addSpacing(12);

    const SettingsServices& services = _window.services();
    // Where GPU support is not offered, _gpu_frame stays null, and both gpu_control and
    // rebuild_gpu_section return early.
    if (gpu_accel_ui_supported(services.packaged, services.platform)) {
        _gpu_frame = new QWidget(_body);
        _gpu_layout = new QVBoxLayout(_gpu_frame);
        _gpu_layout->setContentsMargins(0, 0, 0, 0);
        _gpu_layout->setSpacing(0);
        col->addWidget(_gpu_frame);
        _gpu_download_state = "idle";
        _gpu_cancel_event.reset();
        _gpu_error_msg.clear();
        // Raising the id makes progress reports from an earlier GPU download fail their id check.
        ++_gpu_download_id;
        rebuild_gpu_section();
    }
    col->addStretch(1);
}

// Null unless the row was built as installed; a row that offers Download or Cancel has no such
// label.
Label* ModelPage::row_status(const std::string& model) const {
    auto it = _installed_labels.find(model);
    return it == _installed_labels.end() ? nullptr : it->second;
}

// Null for an installed model, a running download or an unknown name.
Button* ModelPage::download_button(const std::string& model) const {
    auto it = _model_download_buttons.find(model);
    return it == _model_download_buttons.end() ? nullptr : it->second;
}

// Writes all of the upper controls to the config, whichever of them changed. The GPU switch is
// saved separately by save_gpu_accel.
void ModelPage::save_model() {
    Config& cfg = _window.config();
    // With no radio checked, model_size keeps its value, so a configured model without a row is
    // not lost.
    if (auto* checked = _model_group->checkedButton()) {
        cfg.model_size = checked->property("model_key").toString().toStdString();
    }
    cfg.device = Choice<ComputeDevice>::from_text(_device->currentText().toStdString());
    cfg.language = language_code(_language->currentText().toStdString());
    if (_translate) {
        cfg.translate_to_english = _translate->isChecked();
    }
    _window.trigger_save();
}

void ModelPage::start_model_download(const std::string& model) {
    // The entry has to exist before the rebuild, which reads the registry to show Cancel and a
    // progress bar. If the model is already being fetched, only the rebuild takes effect.
    ModelDownloads::of(_window).start(model, _window.services());
    build_model_tab();
    _window.refresh_accent();
}

void ModelPage::cancel_model_download(const std::string& model) {
    // Disabled as an immediate sign that the click was taken. The row changes only when the worker
    // notices the flag and the registry emits `ended`.
    if (Button* button = cancel_button(model)) {
        button->setEnabled(false);
    }
    ModelDownloads::of(_window).cancel(model);
}

// Changes the text and bar in place, which leaves the rest of the tab alone. Does nothing when the
// entry is gone or the current body has no progress widgets for the model.
void ModelPage::on_model_progress(const std::string& model) {
    const ModelDownloads::Entry* entry = ModelDownloads::of(_window).find(model);
    auto label = _progress_labels.find(model);
    auto bar = _progress_bars.find(model);
    if (!entry || label == _progress_labels.end() || bar == _progress_bars.end()) {
        return;
    }
    label->second->setText(QString::fromStdString(model + ": Downloading… " + entry->meter.text()));
    bar->second->set_fraction(entry->meter.fraction());
}

// Runs for every kind of end: done, cancelled, failed or dismissed. That is why the cache is asked
// before the save is triggered.
void ModelPage::on_model_download_done(const std::string& model) {
    build_model_tab();
    _window.refresh_accent();
    // The configured model is here now: the controller hears of it (the card stops missing it).
    if (_window.config().model_size == model && _window.services().model_is_cached(model)) {
        _window.trigger_save();
    }
}

// A cancelled dialog changes nothing. A folder that fails the check leaves the config alone and
// only shows its problem.
void ModelPage::choose_model_folder() {
    const auto folder = _window.services().choose_folder(&_window, "Choose a model folder");
    if (!folder) {
        return;
    }
    const auto check = recognition::check_model_folder(*folder);
    if (!check.ok) {
        // Stored as well as shown, since the label itself does not survive a rebuild.
        _folder_problem_text = check.problem;
        _folder_problem->setText(QString::fromStdString(check.problem));
        _folder_problem->show();
        return;
    }
    _folder_problem_text.clear();
    // The config must change before the rebuild, which takes the folder's row and its checked
    // radio from model_size. save_model then reads the key back from that radio; with the old
    // order it would write the previous model again.
    _window.config().model_size = folder->string();
    build_model_tab();
    _window.refresh_accent();
    save_model();
}

// Null when the model was not being fetched at the last rebuild.
Button* ModelPage::cancel_button(const std::string& model) const {
    auto it = _cancel_buttons.find(model);
    return it == _cancel_buttons.end() ? nullptr : it->second;
}

// Null when the last rebuild found no running download for the model.
Label* ModelPage::progress_label(const std::string& model) const {
    auto it = _progress_labels.find(model);
    return it == _progress_labels.end() ? nullptr : it->second;
}

// Null when the last rebuild found no failed download for the model.
Label* ModelPage::download_error(const std::string& model) const {
    auto it = _download_errors.find(model);
    return it == _download_errors.end() ? nullptr : it->second;
}

// Finds a control of the GPU section by its exact text, trying buttons before labels. Controls
// from before a rebuild may still be children awaiting deletion, so hidden ones are skipped.
// isHidden is true only for explicitly hidden widgets, so the search also works while the window
// is not shown.
QWidget* ModelPage::gpu_control(const QString& text) const {
    if (!_gpu_frame) {
        return nullptr;
    }
    for (auto* button : _gpu_frame->findChildren<QAbstractButton*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (button->text() == text && !button->isHidden()) {
            return button;
        }
    }
    for (auto* label : _gpu_frame->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (label->text() == text && !label->isHidden()) {
            return label;
        }
    }
    return nullptr;
}

// Replaces the contents of the GPU section to match its current status. The frame and its layout
// are kept and only the children are exchanged.
void ModelPage::rebuild_gpu_section() {
    if (!_gpu_frame) {
        return;
    }
    clear_children(_gpu_frame);
    // The old widgets are about to be deleted; null pointers make a late progress report return
    // without touching them.
    _gpu_progress_bar = nullptr;
    _gpu_progress_lbl = nullptr;
    _gpu_switch = nullptr;
    const SettingsServices& services = _window.services();
    std::string status =
        gpu_accel_status(_window.config().gpu_accel_enabled, cuda_installer::is_installed(services.installer));
    // A download in progress or a failure is known only to this page, so it overrides the status
    // derived from the config and the installed files. "idle" lets that status stand.
    if (_gpu_download_state == "downloading" || _gpu_download_state == "failed") {
        status = _gpu_download_state;
    }
    auto* title = heading("GPU Acceleration", _gpu_frame);
    _window.register_accent(title, {{"text", "TEXT_PRIMARY"}});
    _gpu_layout->addSpacing(4);
    _gpu_layout->addWidget(title);
    _gpu_layout->addSpacing(4);
    auto add = [this](QWidget* w, int below) {
        _gpu_layout->addWidget(w, 0, Qt::AlignLeft);
        _gpu_layout->addSpacing(below);
    };
    auto gpu_button = [this](const QString& text) { return accent_button(text, _gpu_frame, 180); };
    if (status == "not_downloaded") {
        add(note("Download NVIDIA CUDA support (~500 MB) to enable\nGPU-accelerated transcription. Requires an NVIDIA "
                 "GPU.",
                 _gpu_frame),
            8);
        auto* b = gpu_button("Download GPU Support");
        connect(b, &QPushButton::clicked, this, &ModelPage::start_gpu_download);
        add(b, 12);
    } else if (status == "downloading") {
        _gpu_progress_bar = new ProgressBar({{"progress", theme::accent()}}, _gpu_frame);
        _window.register_accent(_gpu_progress_bar, {{"progress", "ACCENT"}});
        _gpu_layout->addWidget(_gpu_progress_bar);
        _gpu_layout->addSpacing(4);
        // Shown until the first report arrives and on_gpu_progress replaces the text.
        _gpu_progress_lbl = note("Downloading… 0 MB / 0 MB (0%)", _gpu_frame);
        add(_gpu_progress_lbl, 4);
        auto* b = new Button("Cancel",
                             {{"fill", theme::surface()}, {"hover", theme::border()}, {"text", theme::text_primary()}},
                             _gpu_frame, 90);
        connect(b, &QPushButton::clicked, this, &ModelPage::cancel_gpu_download);
        add(b, 12);
    } else if (status == "ready") {
        // A missing or empty name is shown as plain "GPU".
        const auto name = services.probe_gpu_name();
        add(note(QString("Detected: ") + QString::fromStdString(name && !name->empty() ? *name : "GPU"), _gpu_frame),
            4);
        // The stored setting is applied before `toggled` is connected, so creating the switch does
        // not save.
        _gpu_switch = accent_switch("Use GPU for transcription", _window.config().gpu_accel_enabled, _gpu_frame);
        connect(_gpu_switch, &QAbstractButton::toggled, this, [this](bool) { save_gpu_accel(); });
        add(_gpu_switch, 4);
        auto* b = new Button("Remove downloaded files (free ~500 MB)",
                             {{"fill", "transparent"}, {"hover", theme::border()}, {"text", theme::text_secondary()}},
                             _gpu_frame);
        connect(b, &QPushButton::clicked, this, &ModelPage::remove_gpu_files);
        add(b, 12);
    } else { // failed
        // Takes any status not handled above. An empty error text is replaced by a general one, so
        // the note is never blank.
        add(note(QString::fromStdString(_gpu_error_msg.empty() ? "Download failed." : _gpu_error_msg), _gpu_frame, 360),
            8);
        auto* b = gpu_button("Retry Download");
        connect(b, &QPushButton::clicked, this, &ModelPage::start_gpu_download);
        add(b, 12);
    }
}

void ModelPage::save_gpu_accel() {
    Config& cfg = _window.config();
    cfg.gpu_accel_enabled = _gpu_switch->isChecked();
    // A device fixed to the CPU would contradict the switch, so turning the GPU on moves it to
    // automatic. Turning the GPU off leaves the device as it is.
    if (cfg.gpu_accel_enabled && cfg.device == Choice(ComputeDevice::cpu)) {
        cfg.device = ComputeDevice::automatic;
        // The drop-down follows, so the next save of the upper part keeps it.
        _device->setCurrentText(QString::fromStdString(cfg.device.text()));
    }
    _window.trigger_save();
}

// Used for both the first download and a retry. The state is set before the rebuild, so the
// section shows the bar and Cancel before the worker starts.
void ModelPage::start_gpu_download() {
    _gpu_download_state = "downloading";
    // Each download gets a fresh flag. The worker holds its own reference, so the flag stays valid
    // even if the page drops it or is destroyed.
    _gpu_cancel_event = std::make_shared<std::atomic<bool>>(false);
    const int id = ++_gpu_download_id;
    rebuild_gpu_section();
    QPointer<ModelPage> self(this);
    auto cancel = _gpu_cancel_event;
    auto options = _window.services().installer;
    start_named_thread("gpu-cuda-download", [self, cancel, options, id] {
        // Called on the worker thread, so it only posts. The page pointer and the id are checked
        // on the GUI thread, where a report with an outdated id is dropped.
        auto on_progress = [self, id](std::int64_t received, std::int64_t expected) {
            post_to_gui([self, id, received, expected] {
                if (self && self->_gpu_download_id == id) {
                    self->on_gpu_progress(received, expected);
                }
            });
        };
        // Exactly one branch below fills this in, and it is posted once after the handlers.
        // Cancellation has its own handler ahead of the general one, so it is not shown as a
        // failure.
        std::function<void()> report;
        try {
            cuda_installer::download(on_progress, *cancel, options);
            report = [self] {
                if (self) {
                    self->on_gpu_download_success();
                }
            };
        } catch (const DownloadCancelled&) {
            report = [self] {
                if (self) {
                    self->on_gpu_download_cancelled();
                }
            };
        } catch (const std::exception& e) {
            // The text is copied because the exception is gone by the time the posted function
            // runs.
            report = [self, message = std::string(e.what())] {
                if (self) {
                    self->on_gpu_download_failed(message);
                }
            };
        }
        post_to_gui(report);
    });
}

void ModelPage::cancel_gpu_download() {
    // Only sets the flag; the section keeps its progress bar until the worker reports back. There
    // is no flag before the first download.
    if (_gpu_cancel_event) {
        _gpu_cancel_event->store(true);
    }
}

void ModelPage::on_gpu_progress(std::int64_t received, std::int64_t expected) {
    // The bar and label exist only while the section shows a download, so a report that arrives
    // after it changed is ignored.
    if (!_gpu_progress_bar || !_gpu_progress_lbl) {
        return;
    }
    const GpuProgress progress = gpu_progress(received, expected);
    _gpu_progress_bar->set_fraction(progress.bar);
    _gpu_progress_lbl->setText(QString::fromStdString(progress.label));
}

void ModelPage::on_gpu_download_success() {
    // Back to idle, so the rebuild asks the installer again and shows the status that follows from
    // the installed files.
    _gpu_download_state = "idle";
    rebuild_gpu_section();
    _window.refresh_accent();
}

void ModelPage::on_gpu_download_cancelled() {
    // Cancelling leaves no message; the section returns to what the installed files and the config
    // say.
    _gpu_download_state = "idle";
    rebuild_gpu_section();
}

void ModelPage::on_gpu_download_failed(const std::string& message) {
    // State and message are both set before the rebuild, which reads them to show the reason and
    // the retry button.
    _gpu_download_state = "failed";
    _gpu_error_msg = message;
    rebuild_gpu_section();
}

void ModelPage::remove_gpu_files() {
    if (!_window.services().ask_yes_no(&_window, "Remove GPU Support", "Remove downloaded CUDA files (~500 MB)?")) {
        return;
    }
    try {
        cuda_installer::uninstall(_window.services().installer);
    } catch (const std::exception& e) {
        // A failed removal is only logged. GPU use is switched off all the same, and the rebuild
        // shows what the installer still finds.
        logger()->warn("Removing the GPU runtime failed: {}", e.what());
    }
    // Cleared before the rebuild, because the section's status depends on this setting as well as
    // on the files.
    _window.config().gpu_accel_enabled = false;
    _window.trigger_save();
    rebuild_gpu_section();
}

} // namespace tessivo::ui::settings
