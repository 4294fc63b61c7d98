/*
 * Lets the user choose the service that polishes and translates transcripts, with its address,
 * model, key, timeout and target language. The window's Config is the shared state: _show_provider
 * copies it into the widgets, and save_cleanup reads the widgets back into it and asks the window
 * to save. Model lists and the key test are fetched on worker threads from a copied Endpoint.
 * Their results return through post_to_gui to _models_arrived, which refills the model box and
 * saves only when it had to pick a model itself.
 */
#include "ui/settings/cleanup_page.h"

#include "core/named_thread.h"
#include "core/net/cleaner.h"
#include "core/net/cleanup_providers.h"
#include "ui/components/theme.h"
#include "ui/gui_dispatch.h"
#include "ui/settings/model_state.h"
#include "ui/settings/prompts_dialog.h"
#include "ui/settings/settings_window.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QSpinBox>
#include <QVBoxLayout>

namespace tessivo::ui::settings {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// The drop-down reports the chosen label, not an id, so labels have to be unique to lead back to
// the right provider. An unknown label falls back to the first entry, which requires a non-empty
// provider list.
const cleaner::Provider& provider_by_label(const QString& label) {
    for (const auto& p : cleaner::providers()) {
        if (label == p.label) {
            return p;
        }
    }
    return cleaner::providers().front();
}

bool is_local(const cleaner::Provider& p) {
    return p.id == CleanupProvider::local;
}

// The addresses offered for a provider; its own address first.
QStringList offered_addresses(const cleaner::Provider& p) {
    QStringList out;
    if (is_local(p)) {
        for (const char* url : cleaner::LOCAL_SERVER_URLS) {
            out << url;
        }
    } else if (!p.base_url.empty()) {
        out << qs(p.base_url);
    }
    return out;
}

// An entry with a list: the address and the model, typed or chosen. The
// arrow is drawn like the drop-downs' own.
class ChoiceEntry : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent* event) override {
        QComboBox::paintEvent(event);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(theme::qcolor(theme::accent()));
        // The stylesheet in choice_entry removes the native arrow, so the triangle is drawn here.
        // Its centre lies 13 pixels from the right: the 2-pixel border plus half of the 22-pixel
        // drop-down area. In a box of 200 by 28 that is (187, 15), with the tip pointing down at y
        // 17.5.
        const QPointF c(width() - 13.0, height() / 2.0 + 1.0);
        p.drawPolygon(QPolygonF{{c.x() - 4.0, c.y() - 2.5}, {c.x() + 4.0, c.y() - 2.5}, {c.x(), c.y() + 2.5}});
    }
};

QComboBox* choice_entry(QWidget* parent) {
    auto* box = new ChoiceEntry(parent);
    box->setEditable(true);
    // Without this, pressing Enter would add the typed text to the list as a new item.
    box->setInsertPolicy(QComboBox::NoInsert);
    // The preferred width comes from the minimum of 8 characters set below instead of the longest
    // item, so a long address can't push the columns apart.
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMinimumContentsLength(8);
    box->setProperty("elides_text", true); // a long address scrolls inside the field
    box->setFont(theme::font_small());
    box->setFixedHeight(28);
    box->setStyleSheet(QString("QComboBox { background: %1; color: %2; border: 2px solid %3; border-radius: 6px;"
                               " padding: 0 6px; }"
                               "QComboBox::drop-down { border: none; width: 22px; }"
                               "QComboBox::down-arrow { image: none; width: 0; height: 0; }"
                               "QComboBox QAbstractItemView { background: %1; color: %2;"
                               " selection-background-color: %4; }")
                           .arg(theme::qstr(theme::surface()), theme::qstr(theme::text_primary()),
                                theme::qstr(theme::border()), theme::qstr(theme::accent())));
    return box;
}

// Replaces the list and the text of an editable box together. The text need not be one of the
// values.
void set_choices(QComboBox* box, const QStringList& values, const QString& current, const QString& placeholder) {
    // Blocks the signals of the box itself while it is refilled; those of its line edit are not
    // covered.
    const QSignalBlocker block(box);
    box->clear();
    box->addItems(values);
    // This has to follow addItems: filling an empty box selects its first item and puts that into
    // the text field, which would overwrite the current value.
    box->setEditText(current);
    box->lineEdit()->setCursorPosition(0); // the start of a long address or model, not its end
    box->lineEdit()->setPlaceholderText(placeholder);
}

} // namespace

// Builds the controls from top to bottom and fills those that depend on the provider at the end.
// save_cleanup reads nearly all of them, so nothing may trigger it before the last one exists.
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

    // Puts a drop-down into a frame with a margin of 1 pixel, so the frame's fill shows around it
    // as a thin border.
    const auto framed = [this](Dropdown* dropdown, Frame* frame) {
        _window.register_accent(frame, {{"fill", "BORDER"}});
        auto* inset = new QVBoxLayout(frame);
        inset->setContentsMargins(1, 1, 1, 1);
        _window.register_accent(dropdown, {{"button", "ACCENT"}, {"button_hover", "BORDER"}});
        inset->addWidget(dropdown);
    };
    const ColourOptions dropdown_colours{{"fill", theme::surface()},
                                         {"button", theme::accent()},
                                         {"button_hover", theme::border()},
                                         {"text", theme::text_primary()}};

    // Provider, address and model.
    col->addWidget(heading("Provider", this));
    col->addSpacing(2);
    QStringList labels;
    for (const auto& p : cleaner::providers()) {
        labels << p.label;
    }
    auto* provider_frame = new Frame({{"fill", theme::border()}}, 8, this);
    _provider =
        new Dropdown(labels, cleaner::find_provider(cfg.cleanup_provider).label, dropdown_colours, provider_frame);
    _provider->command = [this](const QString& label) { _provider_chosen(label); };
    framed(_provider, provider_frame);
    col->addWidget(provider_frame);
    col->addSpacing(8);

    auto* where = new QHBoxLayout();
    where->setSpacing(8);
    auto* address_col = new QVBoxLayout();
    address_col->setSpacing(2);
    address_col->addWidget(heading("Address", this));
    _address = choice_entry(this);
    address_col->addWidget(_address);
    auto* model_col = new QVBoxLayout();
    model_col->setSpacing(2);
    model_col->addWidget(heading("Model", this));
    _model = choice_entry(this);
    model_col->addWidget(_model);
    where->addLayout(address_col, 3);
    where->addLayout(model_col, 2);
    col->addLayout(where);
    for (QComboBox* box : {_address, _model}) {
        // editingFinished comes on Enter or when the field loses focus, so a half-typed address
        // isn't saved at every keystroke.
        connect(box->lineEdit(), &QLineEdit::editingFinished, this, [this] { save_cleanup(); });
        connect(box, &QComboBox::activated, this, [this](int) { save_cleanup(); });
    }
    // Connected after the save above on purpose: Qt calls slots in the order of connection, and
    // fetch_models takes the address from the config, not from the field. In the other order it
    // would ask the previous server.
    connect(_address->lineEdit(), &QLineEdit::editingFinished, this, [this] { fetch_models(); });
    connect(_address, &QComboBox::activated, this, [this](int) { fetch_models(); });
    col->addSpacing(8);

    // The key of the chosen provider.
    _key_heading = heading("Groq API Key", this);
    col->addWidget(_key_heading);
    col->addSpacing(2 + 4);
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    _key = new Entry({{"fill", theme::surface()}, {"text", theme::text_primary()}, {"border", theme::border()}}, this,
                     true);
    _key->on_focus_out = [this] { save_cleanup(); };
    _window.register_accent(_key, {{"border", "BORDER"}});
    _test = outlined_button("Test", this, 60);
    connect(_test, &QPushButton::clicked, this, &CleanupPage::test_groq_key);
    row->addWidget(_key, 1);
    row->addWidget(_test);
    col->addLayout(row);
    col->addSpacing(4);
    _hint = note("", this);
    _hint->setWordWrap(true);
    col->addWidget(_hint);
    col->addSpacing(8);

    // How long a server on this machine may take (its first answer loads the model).
    _timeout_row = new QWidget(this);
    auto* timeout_line = new QHBoxLayout(_timeout_row);
    timeout_line->setContentsMargins(0, 0, 0, 0);
    timeout_line->setSpacing(8);
    timeout_line->addWidget(note("Wait for the local server up to", _timeout_row));
    _timeout = new QSpinBox(_timeout_row);
    _timeout->setRange(1, static_cast<int>(MAX_LOCAL_TIMEOUT_SECS));
    _timeout->setSuffix(" s");
    _timeout->setButtonSymbols(QAbstractSpinBox::NoButtons); // typed, or stepped with the arrow keys and the wheel
    _timeout->setFont(theme::font_small());
    _timeout->setFixedSize(80, 28);
    _timeout->setValue(static_cast<int>(cfg.local_timeout_secs));
    _timeout->setStyleSheet(
        QString("QSpinBox { background: %1; color: %2; border: 2px solid %3; border-radius: 6px;"
                " padding: 0 4px; }")
            .arg(theme::qstr(theme::surface()), theme::qstr(theme::text_primary()), theme::qstr(theme::border())));
    // Connected only after the range and the value are set. Either call can emit valueChanged, and
    // save_cleanup would then use _target, which is created further down.
    connect(_timeout, &QSpinBox::valueChanged, this, [this](int) { save_cleanup(); });
    timeout_line->addWidget(_timeout);
    timeout_line->addStretch(1);
    col->addWidget(_timeout_row);
    col->addSpacing(8);

    _prompts = outlined_button("Edit Prompts…", this, 130);
    connect(_prompts, &QPushButton::clicked, this, &CleanupPage::open_prompts);
    col->addWidget(_prompts, 0, Qt::AlignLeft);
    col->addSpacing(8);

    col->addWidget(heading("Translate To", this));
    col->addSpacing(2);
    QStringList targets{"Off"};
    for (const auto& language : LANGUAGES) {
        // Only languages with a code can be a target; "Off" stands first in the list for no
        // translation.
        if (language.code) {
            targets << QString::fromUtf8(language.name.data(), static_cast<int>(language.name.size()));
        }
    }
    auto* frame = new Frame({{"fill", theme::border()}}, 8, this);
    _target = new Dropdown(targets,
                           cfg.translate_target_language.empty() ? QString("Off") : qs(cfg.translate_target_language),
                           dropdown_colours, frame);
    _target->command = [this](const QString&) { save_cleanup(); };
    framed(_target, frame);
    col->addWidget(frame);
    col->addSpacing(4);
    _uses = note("", this);
    _uses->setWordWrap(true); // two lines at the window's width
    col->addWidget(_uses);
    col->addSpacing(12);
    col->addStretch(1);

    // Comes last because it writes to the address, model, key, hint, timeout and usage widgets
    // created above.
    _show_provider();
}

// Brings the provider-dependent widgets in line with the config. Callers change the config first,
// since whatever is in the fields is overwritten.
void CleanupPage::_show_provider() {
    const Config& cfg = _window.config();
    const cleaner::Provider& p = cleaner::find_provider(cfg.cleanup_provider);
    const cleaner::Endpoint endpoint = cleaner::endpoint_for(cfg);
    const QString label = p.label;
    // The field shows the endpoint's address, while the placeholder shows the provider's own, or a
    // pattern for one when the provider has none.
    set_choices(_address, offered_addresses(p), qs(endpoint.base_url),
                p.base_url.empty() ? QString("https://… /v1") : qs(p.base_url));
    // Until a server has been asked, the list holds at most the model in use.
    QStringList models;
    if (!endpoint.model.empty()) {
        models << qs(endpoint.model);
    }
    // The provider's model is a C string, and testing its first character tells an empty one
    // apart.
    set_choices(_model, models, qs(endpoint.model), *p.model ? QString(p.model) : QString("Choose or type"));

    // A null pointer means that this provider has no key at all, and the field is disabled; a
    // pointer to an empty string means a key that hasn't been entered yet.
    const std::string* key = cleaner::provider_key(cfg);
    _key_heading->setText(key ? label + " API Key" : label + " (no key)");
    _key->setEnabled(key != nullptr);
    _key->setText(key ? qs(*key) : QString());
    _key->setPlaceholderText(!key ? "No key needed" : endpoint.key_required ? "" : "Optional");
    if (p.id == CleanupProvider::groq) {
        _hint->setText(QString("Get a free key at ") + p.key_hint);
    } else if (*p.key_hint) {
        _hint->setText(QString("Get a key at ") + p.key_hint);
    } else if (is_local(p)) {
        _hint->setText("Ollama, LM Studio or llama.cpp on this computer");
    } else {
        _hint->setText("Any server with an OpenAI-compatible interface");
    }
    // Depends on the endpoint, not on the provider's id, because another provider's endpoint can
    // count as local too; the usage text below has its own wording for that case.
    _timeout_row->setVisible(endpoint.local);
    if (p.id == CleanupProvider::groq) {
        _uses->setText("Uses this Groq key to clean up and translate transcripts into the selected language in a "
                       "single request.");
    } else {
        _uses->setText(QString("Uses %1 to clean up and translate transcripts into the selected language in a single "
                               "request.")
                           .arg(is_local(p)      ? QString("the local server")
                                : endpoint.local ? "this server"
                                                 : label));
    }
}

void CleanupPage::_provider_chosen(const QString& label) {
    Config& cfg = _window.config();
    const cleaner::Provider& p = provider_by_label(label);
    // Choosing the current provider again must not go further, as the lines below would erase an
    // address and a model the user had typed.
    if (cfg.cleanup_provider == p.id) {
        return;
    }
    cfg.cleanup_provider = p.id;
    // The old address and model belong to the previous provider. Empty values stand for the new
    // provider's own, and both have to be cleared before _show_provider and fetch_models read the
    // config.
    cfg.cleanup_base_url.clear();
    cfg.cleanup_model.clear();
    _show_provider();
    _window.trigger_save();
    fetch_models();
}

// Writes all the fields to the config at once, whichever of them changed. The provider is the
// exception: it is taken from the config, where _provider_chosen puts it.
void CleanupPage::save_cleanup() {
    Config& cfg = _window.config();
    const cleaner::Provider& p = cleaner::find_provider(cfg.cleanup_provider);
    cfg.cleanup_enabled = _cleanup->isChecked();
    // The key goes to the slot of the current provider. Without a slot the pointer is null and the
    // field's text is ignored.
    if (std::string* key = cleaner::provider_key(cfg)) {
        *key = _key->text().trimmed().toStdString();
    }
    // The provider's own address and model are stored as "", so they follow the program's.
    const std::string address = _address->currentText().trimmed().toStdString();
    // Typing the provider's own address and clearing the field both end up as "", so either one
    // returns to the default.
    cfg.cleanup_base_url = address == p.base_url ? std::string() : address;
    const std::string model = _model->currentText().trimmed().toStdString();
    cfg.cleanup_model = model == p.model ? std::string() : model;
    cfg.local_timeout_secs = _timeout->value();
    // The target is stored by its displayed name, with "" for "Off"; the constructor does the
    // reverse.
    cfg.translate_target_language = _target->currentText() == "Off" ? "" : _target->currentText().toStdString();
    _window.trigger_save();
}

// Offers the fetched models without losing the user's own. With "m1" in the field and "m2", "m3"
// fetched, the list becomes "m1", "m2", "m3" and nothing is saved. With an empty field, "m2" is
// chosen and saved.
void CleanupPage::_models_arrived(const std::vector<std::string>& models) {
    const QString current = _model->currentText();
    QStringList values;
    for (const auto& id : models) {
        values << qs(id);
    }
    // A server that was asked for its models gets one chosen when none is.
    const QString chosen = current.isEmpty() && !values.isEmpty() ? values.front() : current;
    // A model the server doesn't list stays available at the top of the list.
    if (!chosen.isEmpty() && !values.contains(chosen)) {
        values.prepend(chosen);
    }
    set_choices(_model, values, chosen, _model->lineEdit()->placeholderText());
    // Saves only when a model was picked for the user, so an ordinary refresh of the list leaves
    // the config alone.
    if (chosen != current) {
        save_cleanup();
    }
}

// Asks the configured server for its models in the background. It returns without a request when
// the endpoint isn't ready or has no address.
void CleanupPage::fetch_models() {
    const cleaner::Endpoint endpoint = cleaner::endpoint_for(_window.config());
    if (!cleaner::ready(endpoint) || endpoint.base_url.empty()) {
        return;
    }
    QPointer<CleanupPage> page(this);
    // The worker gets its own copy of the endpoint and touches neither the config nor a widget;
    // the page is used only in the posted function.
    start_named_thread("cleanup-models", [page, endpoint] {
        try {
            auto models = cleaner::list_models(endpoint);
            post_to_gui([page, models] {
                if (page) {
                    page->_models_arrived(models);
                }
            });
        } catch (const std::exception&) {
            // Only the key test reports; the model can still be typed.
        }
    });
}

// Tests the connection by listing the models, so a success also refreshes the model box. Despite
// the name, it works for whichever provider is chosen.
void CleanupPage::test_groq_key() {
    // Saving first makes the test use what the fields hold now, even if an edit hasn't been stored
    // yet.
    save_cleanup();
    Config cfg = _window.config();
    const cleaner::Provider& p = cleaner::find_provider(cfg.cleanup_provider);
    const cleaner::Endpoint endpoint = cleaner::endpoint_for(cfg);
    const QString title = p.key ? QString(p.label) + " Key" : QString(p.label);
    if (endpoint.key_required && endpoint.api_key.empty()) {
        // Picks the article by the label's first letter, which must be a capital to match: "Groq"
        // gives "a Groq API key", a label starting with O gives "an".
        const QString article = QString("AEIOU").contains(QString(p.label).front()) ? "an" : "a";
        _window.services().message(&_window, "warning", title,
                                   QString("Enter %1 %2 API key first.").arg(article, p.label));
        return;
    }
    // Window and page are guarded separately, because each is used on its own below: the message
    // needs only the window, the model list only the page.
    QPointer<SettingsWindow> window(&_window);
    QPointer<CleanupPage> page(this);
    start_named_thread("groq-key-test", [window, page, endpoint, title] {
        QString kind = "info";
        // Without a key, an answer proves only that the server can be reached, so the text makes
        // no claim about a key.
        QString text = endpoint.api_key.empty() ? "The server answers." : "API key is valid!";
        std::vector<std::string> models;
        try {
            models = cleaner::list_models(endpoint);
        } catch (const std::exception& e) {
            kind = "error";
            text = QString("Test failed: ") + QString::fromUtf8(e.what());
        }
        post_to_gui([window, page, kind, title, text, models] {
            // kind is still "info" only if list_models didn't throw. After a failure the list is
            // empty, and the box keeps what it had.
            if (page && kind == "info") {
                page->_models_arrived(models);
            }
            if (window) {
                window->services().message(window, kind, title, text);
            }
        });
    });
}

void CleanupPage::open_prompts() {
    // A dialog that is already open is brought to the front, so a second one isn't created beside
    // it.
    if (_prompts_dialog) {
        _prompts_dialog->raise();
        return;
    }
    _prompts_dialog = new PromptsDialog(_window, &_window);
    _prompts_dialog->show();
}

} // namespace tessivo::ui::settings
