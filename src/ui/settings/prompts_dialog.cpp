/*
 * Shows two prompt texts for editing and writes them back to the settings window's configuration.
 * The constructor fills the boxes through shown(), which puts the built-in text in place of an
 * empty stored value, and save() goes the other way through stored(). Between opening and saving,
 * the edits live in the text boxes alone, so Cancel has nothing to undo. The buttons are
 * registered with the settings window, which recolours them along with its own controls.
 */
#include "ui/settings/prompts_dialog.h"

#include "core/net/cleaner.h"
#include "core/net/cleanup_providers.h"
#include "ui/components/theme.h"
#include "ui/settings/settings_window.h"

#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace tessivo::ui::settings {

namespace {

QString default_cleanup_prompt() {
    return QString::fromUtf8(cleaner::SYSTEM_PROMPT);
}

// Built with the placeholder in place of a real language, so the text that is shown, reset to and
// compared is a template tied to no language.
QString default_translation_prompt() {
    return QString::fromStdString(cleaner::translation_prompt(cleaner::LANGUAGE_PLACEHOLDER));
}

QString shown(const std::string& stored, const QString& fallback) {
    return stored.empty() ? fallback : QString::fromStdString(stored);
}

// The stored form: empty for the built-in prompt, so that it follows the program's own.
std::string stored(const QString& text, const QString& fallback) {
    // Trimming comes first, so a box holding nothing but blanks counts as empty and selects the
    // built-in prompt, just as an unchanged built-in text does.
    const QString trimmed = text.trimmed();
    return trimmed.isEmpty() || trimmed == fallback ? std::string() : trimmed.toStdString();
}

QPlainTextEdit* prompt_edit(const QString& text, QWidget* parent) {
    auto* edit = new QPlainTextEdit(text, parent);
    edit->setFont(theme::font_small());
    edit->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 6px;"
                                " padding: 4px; selection-background-color: %4; }")
                            .arg(theme::qstr(theme::surface()), theme::qstr(theme::text_primary()),
                                 theme::qstr(theme::border()), theme::qstr(theme::accent())));
    return edit;
}

} // namespace

PromptsDialog::PromptsDialog(SettingsWindow& window, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), _window(window) {
    setWindowTitle("Prompts");
    // Save and Cancel both end in QDialog::done(), which deletes the dialog when this attribute is
    // set. Code that keeps a pointer to the dialog or its controls must not use it after closing.
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(WIDTH, HEIGHT);
    // The style sheet selects by this name, so the background applies to the dialog itself and is
    // not inherited by the controls inside it.
    setObjectName("promptsDialog");
    setStyleSheet(QString("QDialog#promptsDialog { background: %1; }").arg(theme::qstr(theme::bg())));
    // Centred across the settings window and 80 pixels below its top: over a window 500 wide the
    // offset is (500 - 400) / 2 = 50.
    move(window.pos() + QPoint((window.width() - WIDTH) / 2, 80));

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(2, 2, 2, 2);
    auto* frame = new Frame({{"fill", theme::bg()}, {"border", theme::border()}}, 0, this);
    outer->addWidget(frame);
    auto* col = new QVBoxLayout(frame);
    col->setContentsMargins(12, 10, 12, 12);
    col->setSpacing(0);

    const Config& cfg = window.config();
    const ColourOptions plain{{"fill", theme::surface()},
                              {"hover", theme::border()},
                              {"border", theme::border()},
                              {"text", theme::text_primary()}};
    // Builds one title row with its text box. The reset button goes out through the reference into
    // the member, while the box is the return value. The click handler outlives this call, so it
    // captures the box pointer and the default text by value. Resetting changes the box; the
    // configuration waits for Save.
    const auto section = [&](const QString& title, const QString& text, const QString& fallback, Button*& reset) {
        auto* row = new QHBoxLayout();
        row->addWidget(heading(title, frame), 1);
        reset = new Button("Reset to default", plain, frame, 132);
        window.register_accent(reset, {{"border", "BORDER"}, {"hover", "BORDER"}});
        row->addWidget(reset);
        col->addLayout(row);
        col->addSpacing(4);
        auto* edit = prompt_edit(text, frame);
        // Both boxes have the same stretch, so they share the height the fixed rows leave over.
        col->addWidget(edit, 1);
        connect(reset, &QPushButton::clicked, this, [edit, fallback] { edit->setPlainText(fallback); });
        return edit;
    };
    _cleanup = section("Cleanup prompt", shown(cfg.cleanup_prompt, default_cleanup_prompt()), default_cleanup_prompt(),
                       _reset_cleanup);
    col->addSpacing(10);
    _translation = section("Translation prompt", shown(cfg.translation_prompt, default_translation_prompt()),
                           default_translation_prompt(), _reset_translation);
    col->addSpacing(4);
    col->addWidget(note(QString("%1 stands for the target language. The transcript follows in <transcript> tags.")
                            .arg(cleaner::LANGUAGE_PLACEHOLDER),
                        frame, WIDTH - 40));
    col->addSpacing(6);
    _problem = new Label("", theme::font_small(), {{"text", std::string(theme::STATE_ERROR)}}, frame);
    _problem->setWordWrap(true);
    _problem->hide();
    col->addWidget(_problem);
    col->addSpacing(8);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    _cancel = new Button("Cancel", plain, frame, 80);
    window.register_accent(_cancel, {{"border", "BORDER"}, {"hover", "BORDER"}});
    connect(_cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(_cancel);
    buttons->addSpacing(6);
    _save = new Button("Save", {{"fill", theme::accent()}, {"hover", theme::border()}, {"text", "#ffffff"}}, frame, 80);
    window.register_accent(_save, {{"fill", "ACCENT"}, {"hover", "BORDER"}});
    connect(_save, &QPushButton::clicked, this, &PromptsDialog::save);
    buttons->addWidget(_save);
    col->addLayout(buttons);
}

void PromptsDialog::save() {
    const std::string cleanup = stored(_cleanup->toPlainText(), default_cleanup_prompt());
    const std::string translation = stored(_translation->toPlainText(), default_translation_prompt());
    // The check gets the stored form, so a built-in prompt arrives as an empty string. The
    // translation prompt is checked once the cleanup prompt has passed, so one problem is shown at
    // a time. Both must pass before the configuration is touched; a refused save leaves it as it
    // was and the dialog open.
    std::string problem = cleaner::prompt_problem(cleanup, false);
    if (problem.empty()) {
        problem = cleaner::prompt_problem(translation, true);
    }
    if (!problem.empty()) {
        _problem->setText(QString::fromStdString(problem));
        _problem->show();
        return;
    }
    Config& cfg = _window.config();
    cfg.cleanup_prompt = cleanup;
    cfg.translation_prompt = translation;
    _window.trigger_save();
    accept();
}

} // namespace tessivo::ui::settings
