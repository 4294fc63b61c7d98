#include "ui/settings/cleanup_page.h"

#include "core/named_thread.h"
#include "core/net/cleaner.h"
#include "core/net/cleanup_providers.h"
#include "core/net/peers.h"
#include "ui/components/theme.h"
#include "ui/gui_dispatch.h"
#include "ui/settings/model_state.h"
#include "ui/settings/settings_window.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tessivo::ui::settings {

CleanupPage::CleanupPage(SettingsWindow& window, QWidget* parent) : SettingsPage(window, parent) {
    const Config& cfg = _window.config();
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(8, 0, 8, 0);
    col->setSpacing(0);
    col->addSpacing(12);
    col->addWidget(heading("AI Cleanup & Translate", this));
    col->addSpacing(4);
    _cleanup = accent_switch("Remove filler words & polish transcripts", cfg.cleanup_enabled, this);
    connect(_cleanup, &QAbstractButton::toggled, this, [this](bool) { save_cleanup(); });
    col->addWidget(_cleanup, 0, Qt::AlignLeft);
    col->addSpacing(12);

    col->addSpacing(4);
    col->addWidget(heading("Groq API Key", this));
    col->addSpacing(2 + 4);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    _key = new Entry({{"fill", theme::surface()}, {"text", theme::text_primary()}, {"border", theme::border()}}, this,
                     true);
    _key->setText(QString::fromStdString(cfg.groq_api_key));
    _key->on_focus_out = [this] { save_cleanup(); };
    _window.register_accent(_key, {{"border", "BORDER"}});
    _test = outlined_button("Test", this, 60);
    connect(_test, &QPushButton::clicked, this, &CleanupPage::test_groq_key);
    row->addWidget(_key, 1);
    row->addWidget(_test);
    col->addLayout(row);
    col->addSpacing(4);
    _hint = note(QString("Get a free key at ") + QString::fromStdString(peers::groq_console_host()), this);
    col->addWidget(_hint);

    col->addSpacing(8);
    col->addWidget(heading("Translate To", this));
    col->addSpacing(2);
    QStringList targets{"Off"};
    for (const auto& language : LANGUAGES) {
        if (language.code) {
            targets << QString::fromUtf8(language.name.data(), static_cast<int>(language.name.size()));
        }
    }
    auto* frame = new Frame({{"fill", theme::border()}}, 8, this);
    _window.register_accent(frame, {{"fill", "BORDER"}});
    auto* inset = new QVBoxLayout(frame);
    inset->setContentsMargins(1, 1, 1, 1);
    _target = new Dropdown(
        targets,
        cfg.translate_target_language.empty() ? QString("Off") : QString::fromStdString(cfg.translate_target_language),
        {{"fill", theme::surface()},
         {"button", theme::accent()},
         {"button_hover", theme::border()},
         {"text", theme::text_primary()}},
        frame);
    _target->command = [this](const QString&) { save_cleanup(); };
    _window.register_accent(_target, {{"button", "ACCENT"}, {"button_hover", "BORDER"}});
    inset->addWidget(_target);
    col->addWidget(frame);
    col->addSpacing(4);
    auto* uses = note(
        "Uses this Groq key to clean up and translate transcripts\ninto the selected language in a single request.",
        this);
    uses->setWordWrap(true); // the line break is a suggestion where the font is wider
    col->addWidget(uses);
    col->addSpacing(12);
    col->addStretch(1);
}

void CleanupPage::save_cleanup() {
    Config& cfg = _window.config();
    cfg.cleanup_enabled = _cleanup->isChecked();
    cfg.groq_api_key = _key->text().trimmed().toStdString();
    cfg.translate_target_language = _target->currentText() == "Off" ? "" : _target->currentText().toStdString();
    _window.trigger_save();
}

void CleanupPage::test_groq_key() {
    const std::string key = _key->text().trimmed().toStdString();
    if (key.empty()) {
        _window.services().message(&_window, "warning", "Groq Key", "Enter a Groq API key first.");
        return;
    }
    QPointer<SettingsWindow> window(&_window);
    Config cfg = _window.config();
    cfg.groq_api_key = key;
    cleaner::Endpoint endpoint = cleaner::endpoint_for(cfg);
    if (!_window.services().groq_base_url.empty()) {
        endpoint.base_url = _window.services().groq_base_url + "/openai/v1";
    }
    start_named_thread("groq-key-test", [window, endpoint] {
        QString kind = "info", text = "API key is valid!";
        try {
            cleaner::list_models(endpoint);
        } catch (const std::exception& e) {
            kind = "error";
            text = QString("Test failed: ") + QString::fromUtf8(e.what());
        }
        post_to_gui([window, kind, text] {
            if (window) {
                window->services().message(window, kind, "Groq Key", text);
            }
        });
    });
}

} // namespace tessivo::ui::settings
