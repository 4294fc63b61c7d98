/*
 * Builds and runs the word correction window. The constructor lays out two entries and two
 * buttons, connects them and shows the window without waiting for an answer. The result arrives
 * later through save, which checks the texts, calls the callback and closes the dialog; cancelling
 * closes it without a call.
 */
#include "ui/correction_dialog.h"

#include "core/logging.h"
#include "ui/components/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessivo::ui {

using theme::qstr;

namespace {

// The left margin of 16 and the entry width of 288 leave another 16 of the 320 pixel window free
// on the right, which is why the layout's own right margin is 0.
constexpr int MARGIN_LEFT = 16;
constexpr int ENTRY_W = 288;
constexpr int CONTROL_H = 28;
constexpr int BUTTON_W = 80;

QLabel* make_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(theme::font_label());
    label->setStyleSheet(QString("color: %1; background: transparent;").arg(qstr(theme::text_primary())));
    return label;
}

QLineEdit* make_entry(QWidget* parent) {
    auto* entry = new QLineEdit(parent);
    entry->setFixedSize(ENTRY_W, CONTROL_H);
    entry->setFont(theme::font_label());
    entry->setStyleSheet(
        QString("QLineEdit { background: %1; color: %2; border: 2px solid %3; border-radius: 6px;"
                " padding: 0 6px; selection-background-color: %4; }")
            .arg(qstr(theme::surface()), qstr(theme::text_primary()), qstr(theme::border()), qstr(theme::accent())));
    return entry;
}

// Both buttons share the border colour as hover fill, so only the resting fill and the text colour
// are parameters.
QPushButton* make_button(const QString& text, const std::string& fill, const std::string& text_color, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setFixedSize(BUTTON_W, CONTROL_H);
    button->setFont(theme::font_label());
    button->setCursor(Qt::PointingHandCursor);
    // Return belongs to the entries, never to a default button.
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; border-radius: 6px; }"
                                  "QPushButton:hover { background: %3; }")
                              .arg(qstr(fill), qstr(text_color), qstr(theme::border())));
    return button;
}

} // namespace

CorrectionDialog::CorrectionDialog(QWidget* parent, std::function<void(const std::string&, const std::string&)> on_save,
                                   const std::string& prefill_wrong)
    : QDialog(parent), _on_save(std::move(on_save)) {
    setWindowTitle("Add Word Correction");
    // Qt deletes the dialog when it closes, so it must be created with new, and a caller must not
    // use its pointer after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    setFixedSize(WIDTH, HEIGHT);
    setSizeGripEnabled(false);
    // The style rule selects by this name, so the background applies to the dialog itself and does
    // not spread to its child widgets.
    setObjectName("correctionDialog");
    setStyleSheet(QString("QDialog#correctionDialog { background: %1; }").arg(qstr(theme::bg())));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(MARGIN_LEFT, 8, 0, 0);
    column->setSpacing(0);
    column->addWidget(make_label("Incorrect word:", this), 0, Qt::AlignLeft);
    column->addSpacing(4);
    _wrong = make_entry(this);
    // The prefilled text is shown as given; trimming happens only in save.
    _wrong->setText(QString::fromStdString(prefill_wrong));
    column->addWidget(_wrong, 0, Qt::AlignLeft);
    column->addSpacing(8 + 8);
    column->addWidget(make_label("Correct spelling:", this), 0, Qt::AlignLeft);
    column->addSpacing(4);
    _right = make_entry(this);
    column->addWidget(_right, 0, Qt::AlignLeft);
    column->addSpacing(12);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    _save_button = make_button("Save", theme::accent(), "#ffffff", this);
    _cancel_button = make_button("Cancel", theme::surface(), theme::text_primary(), this);
    buttons->addWidget(_save_button);
    buttons->addWidget(_cancel_button);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addSpacing(12);
    column->addStretch(1);

    // Return in the first entry moves on instead of saving. With the tab focus reason, QLineEdit
    // also selects the text already in the second entry, so typing replaces it.
    connect(_wrong, &QLineEdit::returnPressed, this, [this] { _right->setFocus(Qt::TabFocusReason); });
    connect(_right, &QLineEdit::returnPressed, this, &CorrectionDialog::save);
    connect(_save_button, &QPushButton::clicked, this, &CorrectionDialog::save);
    connect(_cancel_button, &QPushButton::clicked, this, &QDialog::reject);

    // show returns at once, unlike exec, so the constructor finishes while the dialog is open.
    // With a prefilled wrong word the cursor starts in the second entry, the only one left to
    // fill.
    show();
    raise();
    activateWindow();
    (prefill_wrong.empty() ? _wrong : _right)->setFocus(Qt::OtherFocusReason);
}

// Reached from the Save button and from Return in the second entry.
void CorrectionDialog::save() {
    if (_saved) {
        return;
    }
    // Outer whitespace is dropped and inner spaces stay: " teh " is reported as "teh". An entry
    // with only spaces counts as empty, and the dialog stays open for another try.
    const std::string wrong = _wrong->text().trimmed().toStdString();
    const std::string right = _right->text().trimmed().toStdString();
    if (wrong.empty() || right.empty()) {
        return;
    }
    // Set before the callback runs, so that a second call to save, even one made while the
    // callback is still running, cannot report the pair twice.
    _saved = true;
    if (_on_save) {
        // An exception from the callback is logged here and must not travel up into Qt's event
        // handling, which does not support exceptions passing through it.
        try {
            _on_save(wrong, right);
        } catch (const std::exception& e) {
            logging::log_exception(*logging::get("tessivo.correction_dialog"), spdlog::level::err, e,
                                   "Saving the word correction failed");
        }
    }
    accept(); // closes (and deletes) the dialog whatever the callback did
}

} // namespace tessivo::ui
