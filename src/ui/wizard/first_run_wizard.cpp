#include "ui/wizard/first_run_wizard.h"

#include "app/gui_dispatch.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "core/recognition/transcriber.h"
#include "ui/components/theme.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace tessivo::ui {

using theme::qstr;

namespace {

auto log() {
    return logging::get("tessivo.first_run");
}

constexpr const char* COLOR_OK = "#22c55e";
constexpr const char* COLOR_FAIL = "#ef4444";

FirstRunServices with_defaults(FirstRunServices s) {
    if (!s.list_input_devices) {
        s.list_input_devices = [] { return audio::list_input_devices(); };
    }
    if (!s.record_test_clip) {
        s.record_test_clip = [](std::optional<int> id, double seconds) { return audio::record_test_clip(id, seconds); };
    }
    if (!s.prepare_model) {
        s.prepare_model = [](const std::string& size, const recognition::DownloadProgress& progress) {
            TranscriberOptions options;
            options.compute_type_on_cpu = "int8";
            options.on_download_progress = progress;
            Transcriber model(size, "cpu", options);
            model.load(); // the pipeline loads its own later; this one only fills the cache
        };
    }
    return s;
}

QLabel* label(QWidget* parent, const QString& text, const QFont& font, const std::string& color,
              Qt::Alignment align = Qt::AlignLeft) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    l->setAlignment(align | Qt::AlignVCenter);
    l->setStyleSheet(QString("color: %1; background: transparent;").arg(qstr(color)));
    return l;
}

void set_colored(QLabel* l, const QString& text, const std::string& color) {
    if (!l) {
        return;
    }
    l->setText(text);
    l->setStyleSheet(QString("color: %1; background: transparent;").arg(qstr(color)));
}

QString button_style(const std::string& fill, const std::string& hover, const std::string& text,
                     const std::string& border = "") {
    return QString("QPushButton { background: %1; color: %2; border: %4; border-radius: 6px; padding: 6px; }"
                   "QPushButton:hover { background: %3; }"
                   "QPushButton:disabled { color: %5; }")
        .arg(qstr(fill), qstr(text), qstr(hover),
             border.empty() ? QString("none") : QString("1px solid %1").arg(qstr(border)),
             qstr(theme::TEXT_SECONDARY()));
}

// A model row: a click on its background selects its model.
class ModelRow : public QFrame {
public:
    ModelRow(QWidget* parent, std::function<void()> on_click) : QFrame(parent), _on_click(std::move(on_click)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && _on_click) {
            _on_click();
        }
        QFrame::mousePressEvent(event);
    }

private:
    std::function<void()> _on_click;
};

} // namespace

FirstRunWizard::FirstRunWizard(QWidget* parent, std::function<void(const FirstRunResult&)> on_complete,
                               FirstRunServices services)
    : QDialog(parent), _on_complete(std::move(on_complete)), _services(with_defaults(std::move(services))) {
    setWindowTitle("Welcome to Tessivo");
    setFixedSize(480, 620);
    setModal(true);
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("firstRunWizard");
    setStyleSheet(QString("QDialog#firstRunWizard { background: %1; }").arg(qstr(theme::BG())));
    _label_map = {{_DEFAULT_MIC_LABEL, std::nullopt}};

    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    auto* title = label(this, "Welcome to Tessivo", theme::font(20, true), theme::TEXT_PRIMARY(), Qt::AlignHCenter);
    title->setContentsMargins(28, 24, 28, 4);
    frame->addWidget(title);
    _subtitle = label(this, "", theme::FONT_SMALL(), theme::TEXT_SECONDARY(), Qt::AlignHCenter);
    _subtitle->setContentsMargins(28, 0, 28, 16);
    frame->addWidget(_subtitle);
    _body = new QWidget(this);
    _body_layout = new QVBoxLayout(_body);
    _body_layout->setContentsMargins(24, 0, 24, 0);
    _body_layout->setSpacing(0);
    frame->addWidget(_body, 1);

    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(24, 12, 24, 24);
    footer->setSpacing(0);
    _back = new QPushButton("Back", this);
    _back->setFixedWidth(80);
    _back->setFont(theme::FONT_SMALL());
    _back->setStyleSheet(button_style(theme::SURFACE(), theme::BORDER(), theme::TEXT_SECONDARY()));
    _skip = new QPushButton("Skip for now", this);
    _skip->setFixedWidth(110);
    _skip->setFont(theme::FONT_SMALL());
    _skip->setStyleSheet(button_style("transparent", theme::SURFACE(), theme::TEXT_SECONDARY()));
    _next = new QPushButton("Next", this);
    _next->setFixedWidth(130);
    _next->setFont(theme::FONT_LABEL_BOLD());
    _next->setStyleSheet(button_style(theme::ACCENT(), "#4f52d9", "#ffffff"));
    footer->addWidget(_back);
    footer->addSpacing(8);
    footer->addWidget(_skip);
    footer->addStretch(1);
    footer->addWidget(_next);
    frame->addLayout(footer);
    connect(_back, &QPushButton::clicked, this, [this] { _go_back(); });
    connect(_skip, &QPushButton::clicked, this, [this] { _skip_or_continue(); });
    connect(_next, &QPushButton::clicked, this, [this] { _go_next(); });

    _render();
    show();
    raise();
    activateWindow();
}

void FirstRunWizard::select_model(const std::string& key) {
    _selected_model = key;
    if (_model_group) {
        for (QAbstractButton* b : _model_group->buttons()) {
            b->setChecked(b->property("model_key").toString().toStdString() == key);
        }
    }
}

void FirstRunWizard::select_mic_label(const std::string& label) {
    _selected_mic_label = label;
    if (_mic_combo) {
        const int index = _mic_combo->findText(QString::fromStdString(label));
        if (index >= 0 && index != _mic_combo->currentIndex()) {
            _mic_combo->setCurrentIndex(index);
        }
    }
}

std::optional<int> FirstRunWizard::selected_device_id() const {
    for (const auto& [label, id] : _label_map) {
        if (label == _selected_mic_label) {
            return id;
        }
    }
    return std::nullopt;
}

std::string FirstRunWizard::selected_device_name() const {
    const auto id = selected_device_id();
    if (!id) {
        return "";
    }
    for (const auto& d : _devices) {
        if (d.id == *id) {
            return d.name;
        }
    }
    return "";
}

void FirstRunWizard::_clear_body() {
    while (QLayoutItem* item = _body_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        } else if (QLayout* l = item->layout()) {
            while (QLayoutItem* inner = l->takeAt(0)) {
                if (inner->widget()) {
                    inner->widget()->hide();
                    inner->widget()->deleteLater();
                }
                delete inner;
            }
        }
        delete item;
    }
    _model_group = nullptr;
}

void FirstRunWizard::_render() {
    _clear_body();
    _back->setEnabled(_step != 0);
    _next->setText(_step == 2 ? "Download & Start" : _step == 3 ? "Finish" : "Next");
    _next->setEnabled(true);
    switch (_step) {
    case 0:
        _render_welcome();
        break;
    case 1:
        _render_microphone();
        break;
    case 2:
        _render_model();
        break;
    default:
        _render_finish();
        break;
    }
    _body_layout->addStretch(1);
}

void FirstRunWizard::_go_back() {
    _step = std::max(0, _step - 1);
    _render();
}

void FirstRunWizard::_go_next() {
    if (_step < 2) {
        ++_step;
        _render();
    } else if (_step == 2) {
        _start_download();
    } else {
        _finish();
    }
}

void FirstRunWizard::_skip_or_continue() {
    // After a failed download the button reads "Continue anyway" and keeps the model being fetched.
    _finish(_failed_download_key);
}

void FirstRunWizard::_render_welcome() {
    _subtitle->setText("Let's check your microphone and choose a local speech model.");
    const std::pair<const char*, const char*> items[] = {
        {"1. Pick a microphone", "Use your system default or choose a specific input."},
        {"2. Test your signal", "Speak for two seconds and confirm Tessivo can hear you."},
        {"3. Choose a model", "Start small and change it later in Settings."},
    };
    for (const auto& [title, text] : items) {
        auto* t = label(_body, title, theme::FONT_LABEL_BOLD(), theme::TEXT_PRIMARY());
        t->setContentsMargins(0, 10, 0, 2);
        _body_layout->addWidget(t);
        auto* d = label(_body, text, theme::FONT_SMALL(), theme::TEXT_SECONDARY());
        d->setWordWrap(true);
        d->setMaximumWidth(390);
        _body_layout->addWidget(d);
    }
}

void FirstRunWizard::_refresh_microphones() {
    _label_map = {{_DEFAULT_MIC_LABEL, std::nullopt}};
    try {
        _devices = _services.list_input_devices();
    } catch (const std::exception& e) {
        _devices.clear();
        log()->warn("First-run microphone list failed: {}", e.what());
    }
    for (const auto& d : _devices) {
        std::string text = d.name;
        if (!d.hostapi.empty()) {
            text += " · " + d.hostapi;
        }
        if (d.is_default) {
            text += " default";
        }
        auto same = std::find_if(_label_map.begin(), _label_map.end(), [&](const auto& e) { return e.first == text; });
        if (same != _label_map.end()) {
            same->second = d.id;
        } else {
            _label_map.emplace_back(text, d.id);
        }
    }
    if (std::none_of(_label_map.begin(), _label_map.end(),
                     [&](const auto& e) { return e.first == _selected_mic_label; })) {
        _selected_mic_label = _DEFAULT_MIC_LABEL;
    }
}

void FirstRunWizard::_render_microphone() {
    _subtitle->setText("Choose a microphone and run a quick local test.");
    _refresh_microphones();
    auto* heading = label(_body, "Microphone", theme::FONT_LABEL_BOLD(), theme::TEXT_PRIMARY());
    heading->setContentsMargins(0, 8, 0, 4);
    _body_layout->addWidget(heading);

    auto* row = new QWidget(_body);
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 10);
    row_layout->setSpacing(8);
    _mic_combo = new QComboBox(row);
    _mic_combo->setStyleSheet(QString("QComboBox { background: %1; color: %2; border: 1px solid %3; padding: 4px; }"
                                      "QComboBox::drop-down { background: %3; }"
                                      "QComboBox QAbstractItemView { background: %1; color: %2; }")
                                  .arg(qstr(theme::SURFACE()), qstr(theme::TEXT_PRIMARY()), qstr(theme::ACCENT())));
    for (const auto& [text, id] : _label_map) {
        _mic_combo->addItem(QString::fromStdString(text));
    }
    _mic_combo->setCurrentText(QString::fromStdString(_selected_mic_label));
    connect(_mic_combo, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { _selected_mic_label = text.toStdString(); });
    row_layout->addWidget(_mic_combo, 1);
    _refresh = new QPushButton("Refresh", row);
    _refresh->setFixedWidth(80);
    _refresh->setStyleSheet(button_style(theme::SURFACE(), theme::BORDER(), theme::TEXT_PRIMARY(), theme::BORDER()));
    connect(_refresh, &QPushButton::clicked, this, [this] { _refresh_clicked(); });
    row_layout->addWidget(_refresh);
    _body_layout->addWidget(row);

    _mic_status = label(_body, "Speak normally during the test. Audio is not saved.", theme::FONT_SMALL(),
                        theme::TEXT_SECONDARY());
    _mic_status->setWordWrap(true);
    _mic_status->setMaximumWidth(390);
    _mic_status->setContentsMargins(0, 0, 0, 8);
    _body_layout->addWidget(_mic_status);

    _level = new QProgressBar(_body);
    _level->setRange(0, 1000);
    _level->setValue(0);
    _level->setTextVisible(false);
    _level->setFixedHeight(10);
    _level->setStyleSheet(QString("QProgressBar { background: %1; border: none; border-radius: 5px; }"
                                  "QProgressBar::chunk { background: %2; border-radius: 5px; }")
                              .arg(qstr(theme::SURFACE()), qstr(theme::ACCENT())));
    _body_layout->addWidget(_level);
    _body_layout->addSpacing(10);

    _test = new QPushButton("Test Microphone", _body);
    _test->setFixedWidth(140);
    _test->setStyleSheet(button_style(theme::ACCENT(), theme::BORDER(), "#ffffff"));
    connect(_test, &QPushButton::clicked, this, [this] { _test_microphone(); });
    _body_layout->addWidget(_test, 0, Qt::AlignLeft);
}

void FirstRunWizard::_refresh_clicked() {
    _refresh_microphones();
    if (_mic_combo) {
        const QSignalBlocker block(_mic_combo);
        _mic_combo->clear();
        for (const auto& [text, id] : _label_map) {
            _mic_combo->addItem(QString::fromStdString(text));
        }
        _mic_combo->setCurrentText(QString::fromStdString(_selected_mic_label));
    }
    set_colored(_mic_status, "Microphone list refreshed.", theme::TEXT_SECONDARY());
}

void FirstRunWizard::_test_microphone() {
    const auto device = selected_device_id();
    if (_test) {
        _test->setEnabled(false);
        _test->setText("Listening...");
    }
    if (_level) {
        _level->setValue(0);
    }
    set_colored(_mic_status, "Speak now. Testing microphone...", theme::TEXT_SECONDARY());
    auto record = _services.record_test_clip;
    QPointer<FirstRunWizard> self(this);
    start_named_thread("first-run-microphone-test", [record, device, self] {
        audio::MicTestResult result;
        try {
            result = record(device, 2.0);
        } catch (const std::exception& e) {
            // No audio system at all: the test still ends, with the reason shown.
            result.ok = false;
            result.message = e.what();
        }
        app::post_to_gui(self.data(), [self, result] {
            if (self) {
                self->_on_test_result(result);
            }
        });
    });
}

void FirstRunWizard::_on_test_result(const audio::MicTestResult& result) {
    if (_step != 1 || !_test) {
        return;
    }
    _test->setEnabled(true);
    _test->setText("Test Microphone");
    if (_level) {
        _level->setValue(static_cast<int>(std::min(1.0, 4.0 * result.peak_level) * 1000.0 + 0.5));
    }
    set_colored(_mic_status, QString::fromStdString(result.message), result.ok ? COLOR_OK : COLOR_FAIL);
}

void FirstRunWizard::_render_model() {
    _subtitle->setText("Choose a speech recognition model.");
    auto* table = new QFrame(_body);
    table->setObjectName("modelTable");
    table->setStyleSheet(
        QString("QFrame#modelTable { background: %1; border-radius: 10px; }").arg(qstr(theme::SURFACE())));
    auto* table_layout = new QVBoxLayout(table);
    table_layout->setContentsMargins(0, 0, 0, 0);
    table_layout->setSpacing(0);
    const int widths[] = {80, 70, 80, 90};

    auto* header = new QHBoxLayout();
    header->setContentsMargins(12, 10, 12, 4);
    header->addSpacing(20);
    const char* titles[] = {"Model", "Size", "Speed", "Accuracy"};
    for (int i = 0; i < 4; ++i) {
        auto* h = label(table, titles[i], theme::font(11, true), theme::TEXT_SECONDARY());
        h->setFixedWidth(widths[i]);
        header->addWidget(h);
    }
    header->addStretch(1);
    table_layout->addLayout(header);
    auto* line_holder = new QHBoxLayout();
    line_holder->setContentsMargins(12, 4, 12, 4);
    auto* line = new QFrame(table);
    line->setFixedHeight(1);
    line->setStyleSheet(QString("background: %1;").arg(qstr(theme::BORDER())));
    line_holder->addWidget(line);
    table_layout->addLayout(line_holder);

    _model_group = new QButtonGroup(table);
    _model_group->setExclusive(true);
    for (const auto& m : _MODELS) {
        const std::string key = m.key;
        auto* row = new ModelRow(table, [this, key] { select_model(key); });
        row->setStyleSheet("background: transparent;");
        auto* row_layout = new QHBoxLayout(row);
        row_layout->setContentsMargins(12, 3, 12, 3);
        row_layout->setSpacing(0);
        auto* radio = new QRadioButton(row);
        radio->setFixedWidth(20);
        radio->setProperty("model_key", QString::fromStdString(key));
        radio->setChecked(key == _selected_model);
        radio->setStyleSheet(QString("QRadioButton::indicator:checked { background: %1; border: 2px solid %2;"
                                     " border-radius: 6px; }"
                                     "QRadioButton::indicator:unchecked { border: 2px solid %2; border-radius: 6px; }")
                                 .arg(qstr(theme::ACCENT()), qstr(theme::BORDER())));
        _model_group->addButton(radio);
        connect(radio, &QRadioButton::toggled, this, [this, key](bool on) {
            if (on) {
                _selected_model = key;
            }
        });
        row_layout->addWidget(radio);
        const char* cells[] = {m.name, m.size, m.speed, m.accuracy};
        for (int i = 0; i < 4; ++i) {
            auto* cell = label(row, cells[i], i == 0 ? theme::FONT_LABEL() : theme::FONT_SMALL(),
                               i == 0 ? theme::TEXT_PRIMARY() : theme::TEXT_SECONDARY());
            cell->setFixedWidth(widths[i]);
            cell->setAttribute(Qt::WA_TransparentForMouseEvents);
            row_layout->addWidget(cell);
        }
        row_layout->addStretch(1);
        table_layout->addWidget(row);
    }
    table_layout->addSpacing(8);
    _body_layout->addWidget(table);
    _body_layout->addSpacing(10);

    auto* note = label(_body, "You can change the model any time in Settings > Model.", theme::FONT_SMALL(),
                       theme::TEXT_SECONDARY());
    note->setContentsMargins(0, 4, 0, 0);
    _body_layout->addWidget(note);
    _progress_text = label(_body, "", theme::FONT_SMALL(), theme::TEXT_SECONDARY());
    _progress_text->setWordWrap(true);
    _progress_text->setContentsMargins(0, 16, 0, 0);
    _body_layout->addWidget(_progress_text);
    _progress_bar = new QProgressBar(_body);
    _progress_bar->setTextVisible(false);
    _progress_bar->setFixedHeight(8);
    _progress_bar->setStyleSheet(
        QString("QProgressBar { background: %1; border: none; border-radius: 4px; margin-top: 4px; }"
                "QProgressBar::chunk { background: %2; border-radius: 4px; }")
            .arg(qstr(theme::SURFACE()), qstr(theme::ACCENT())));
    _progress_bar->hide();
    _body_layout->addWidget(_progress_bar);
}

void FirstRunWizard::_start_download() {
    const std::string key = _selected_model;
    _next->setEnabled(false);
    _skip->setEnabled(false);
    _back->setEnabled(false);
    set_colored(_progress_text, QString::fromStdString("Downloading " + key + " model. This takes about a minute..."),
                theme::TEXT_SECONDARY());
    if (_progress_bar) {
        _progress_bar->setRange(0, 0); // indeterminate until the download reports its size
        _progress_bar->show();
    }
    _download_running = true;
    auto prepare = _services.prepare_model;
    QPointer<FirstRunWizard> self(this);
    start_named_thread("first-run-download-" + key, [prepare, key, self] {
        std::string error;
        try {
            prepare(key, [self](std::int64_t received, std::int64_t total) {
                app::post_to_gui(self.data(), [self, received, total] {
                    if (self) {
                        self->_on_download_progress(received, total);
                    }
                });
            });
            log()->info("First-run: model '{}' ready", key);
        } catch (const std::exception& e) {
            error = e.what();
            if (error.empty()) {
                error = "unknown error";
            }
            log()->error("First-run model download failed: {}", error);
        }
        app::post_to_gui(self.data(), [self, key, error] {
            if (self) {
                self->_on_download_finished(key, error);
            }
        });
    });
}

void FirstRunWizard::_on_download_progress(std::int64_t received, std::int64_t total) {
    if (!_download_running || !_progress_bar || total <= 0) {
        return;
    }
    _progress_bar->setRange(0, 1000);
    _progress_bar->setValue(static_cast<int>(std::clamp<double>(1000.0 * double(received) / double(total), 0, 1000)));
}

void FirstRunWizard::_on_download_finished(const std::string& key, const std::string& error) {
    _download_running = false;
    if (!_progress_bar || !_progress_text) {
        return; // the model step is gone
    }
    _progress_bar->setRange(0, 1);
    _progress_bar->hide();
    if (!error.empty()) {
        set_colored(_progress_text,
                    QString::fromStdString("Download failed: " + error + "\nThe model will download on first use."),
                    COLOR_FAIL);
        _failed_download_key = key;
        _skip->setText("Continue anyway");
        _skip->setEnabled(true);
        return;
    }
    set_colored(_progress_text, "Model ready.", COLOR_OK);
    _step = 3;
    QTimer::singleShot(STEP_CHANGE_MS, this, [this] {
        if (_step == 3 && !_finished) {
            _render();
        }
    });
}

void FirstRunWizard::_render_finish() {
    _subtitle->setText("Setup is ready.");
    auto* heading = label(_body, "Ready to dictate", theme::font(16, true), theme::TEXT_PRIMARY(), Qt::AlignHCenter);
    heading->setContentsMargins(0, 40, 0, 8);
    _body_layout->addWidget(heading);
    const std::string name = selected_device_name();
    _summary = label(_body,
                     QString::fromStdString("Model: " + _selected_model +
                                            "\nMicrophone: " + (name.empty() ? std::string(_DEFAULT_MIC_LABEL) : name)),
                     theme::FONT_SMALL(), theme::TEXT_SECONDARY(), Qt::AlignHCenter);
    _body_layout->addWidget(_summary);
}

void FirstRunWizard::_finish(std::optional<std::string> model_key) {
    if (_finished) {
        return;
    }
    _finished = true;
    FirstRunResult result{model_key.value_or(_selected_model), std::nullopt, selected_device_name()};
    if (auto id = selected_device_id()) {
        result.microphone_device_id = *id;
    }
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
        _finish(_failed_download_key);
    }
    event->accept();
}

void FirstRunWizard::reject() {
    // Escape: the same as closing the window.
    if (!_finished) {
        _finish(_failed_download_key);
    }
}

} // namespace tessivo::ui
