/*
 * Builds the wizard step that offers the speech models as a table and shows how a download is
 * going. The wizard holds the rows, the choice and the download itself; clicks here are passed to
 * it, and the show_ methods display what it reports. The table is thrown away and built anew from
 * the wizard's rows, while the selection can also be moved in place. A download display opens with
 * show_download_started(), moves with show_progress() and closes with show_download_ended().
 */
#include "ui/wizard/model_page.h"

#include "ui/components/theme.h"
#include "ui/wizard/first_run_wizard.h"
#include "ui/wizard/wizard_style.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <cmath>
#include <functional>

namespace tessivo::ui::wizard {

using theme::qstr;

namespace {

// Pixel widths of the name, size, speed and accuracy columns. The header and each row use the same
// values, and the header skips RADIO_W first, so titles stand above their cells: the name column
// starts 22 pixels in and the size column at 22 + 112 = 134, both counted from the 12-pixel
// margin.
constexpr int WIDTHS[] = {112, 72, 80, 76};
constexpr int RADIO_W = 22;

// A model row: a click on its background selects its model.
class ModelRowFrame : public QFrame {
public:
    ModelRowFrame(QWidget* parent, std::function<void()> on_click) : QFrame(parent), _on_click(std::move(on_click)) {
        setCursor(Qt::PointingHandCursor);
    }

protected:
    // The base handler still uses this frame after the callback has run, so the callback must not
    // delete the row at once. rebuild_table() respects this by retiring rows with deleteLater().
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

ModelPage::ModelPage(FirstRunWizard& wizard, QWidget* parent) : WizardPage(wizard, parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _table = new QFrame(this);
    // The name confines the style rule to this one frame. A plain QFrame rule would also reach the
    // labels inside, since QLabel derives from QFrame.
    _table->setObjectName("modelTable");
    _table->setStyleSheet(
        QString("QFrame#modelTable { background: %1; border-radius: 10px; }").arg(qstr(theme::surface())));
    _table_layout = new QVBoxLayout(_table);
    _table_layout->setContentsMargins(0, 0, 0, 6);
    _table_layout->setSpacing(0);
    column->addWidget(_table);
    column->addSpacing(8);

    auto* folder_row = new QHBoxLayout();
    folder_row->setSpacing(8);
    _folder = button(this, "Use a model folder…", theme::font_small(),
                     button_style(theme::surface(), theme::border(), theme::text_primary(), theme::border()));
    connect(_folder, &QPushButton::clicked, this, [this] { _wizard.choose_folder(); });
    folder_row->addWidget(_folder);
    auto* note = label(this, "You can change the model any time in Settings > Model.", theme::font_small(),
                       theme::text_secondary());
    note->setWordWrap(true);
    folder_row->addWidget(note, 1);
    column->addLayout(folder_row);
    _folder_problem = label(this, "", theme::font_small(), COLOR_FAIL);
    _folder_problem->setWordWrap(true);
    _folder_problem->setMaximumWidth(TEXT_WIDTH);
    _folder_problem->setContentsMargins(0, 4, 0, 0);
    _folder_problem->hide();
    column->addWidget(_folder_problem);

    _progress_text = label(this, "", theme::font_small(), theme::text_secondary());
    _progress_text->setWordWrap(true);
    _progress_text->setMaximumWidth(TEXT_WIDTH);
    _progress_text->setContentsMargins(0, 10, 0, 0);
    column->addWidget(_progress_text);
    auto* bar_row = new QHBoxLayout();
    bar_row->setContentsMargins(0, 4, 0, 0);
    bar_row->setSpacing(8);
    _progress_bar = new QProgressBar(this);
    _progress_bar->setTextVisible(false);
    _progress_bar->setFixedHeight(8);
    // Thousandths rather than percent let the bar move in small steps during a large download.
    _progress_bar->setRange(0, 1000);
    _progress_bar->setStyleSheet(QString("QProgressBar { background: %1; border: none; border-radius: 4px; }"
                                         "QProgressBar::chunk { background: %2; border-radius: 4px; }")
                                     .arg(qstr(theme::surface()), qstr(theme::accent())));
    _progress_bar->hide();
    bar_row->addWidget(_progress_bar, 1);
    _cancel = button(this, "Cancel", theme::font_small(),
                     button_style(theme::surface(), theme::border(), theme::text_primary(), theme::border()), 70);
    _cancel->hide();
    connect(_cancel, &QPushButton::clicked, this, [this] { _wizard.cancel_download(); });
    bar_row->addWidget(_cancel);
    column->addLayout(bar_row);
    column->addStretch(1);
    // Reads the rows, the choice and the readiness from the wizard, so those must be usable before
    // this page is constructed. With no rows, only the header appears.
    rebuild_table();
}

QString ModelPage::subtitle() const {
    return "Choose a speech recognition model.";
}

// Building again on each visit picks up added folder rows and models that have become ready since
// the last one.
void ModelPage::enter() {
    rebuild_table();
}

// Gives null for a key that has no row, so callers have to check.
QRadioButton* ModelPage::radio(const std::string& key) const {
    auto it = _radios.find(key);
    return it == _radios.end() ? nullptr : it->second;
}

// Null means either that the key has no row or that its model was not ready when the table was
// last built.
QLabel* ModelPage::ready_label(const std::string& key) const {
    auto it = _ready.find(key);
    return it == _ready.end() ? nullptr : it->second;
}

// Empties the layout, drops the lookup maps, then creates the header and one frame per row.
// Pointers obtained earlier from radio() or ready_label() must not be kept across a call.
void ModelPage::rebuild_table() {
    while (QLayoutItem* item = _table_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // Deletion waits for the event loop, so the old widget is hidden now to keep it from
            // showing along with the new rows. The delay also lets a rebuild be reached from a
            // row's own click handler.
            w->hide();
            w->deleteLater();
        } else if (QLayout* l = item->layout()) {
            // The header and the separator lines sit in nested layouts. Deleting a layout does not
            // delete the widgets it arranges, so they are retired one by one first; spacers have
            // no widget and are simply deleted.
            while (QLayoutItem* inner = l->takeAt(0)) {
                if (inner->widget()) {
                    inner->widget()->hide();
                    inner->widget()->deleteLater();
                }
                delete inner;
            }
            delete l;
            // A nested layout is its own layout item, so item and l are the same object and the
            // delete below would free it twice.
            continue;
        }
        delete item;
    }
    // The maps hold plain pointers to widgets that are now due for deletion, so they are emptied
    // before the new rows are entered.
    _radios.clear();
    _ready.clear();
    delete _group;
    _group = new QButtonGroup(this);
    _group->setExclusive(true);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(12, 8, 12, 2);
    header->setSpacing(0);
    header->addSpacing(RADIO_W);
    const char* titles[] = {"Model", "Size", "Speed", "Accuracy"};
    for (int i = 0; i < 4; ++i) {
        auto* h = label(_table, titles[i], theme::font(11, true), theme::text_secondary());
        h->setFixedWidth(WIDTHS[i]);
        header->addWidget(h);
    }
    header->addStretch(1);
    _table_layout->addLayout(header);

    std::string group;
    for (const auto& row : _wizard.model_rows()) {
        const std::string row_group =
            row.folder ? "On this computer" : (row.english_only ? "English only" : "Multilingual");
        // A separator and caption appear whenever the group differs from the previous row's, so
        // rows of one group must be adjacent or the caption repeats. In the order of MODELS,
        // "tiny" opens "Multilingual" and "tiny.en" opens "English only".
        if (row_group != group) {
            group = row_group;
            auto* line = new QFrame(_table);
            line->setFixedHeight(1);
            line->setStyleSheet(QString("background: %1;").arg(qstr(theme::border())));
            auto* holder = new QHBoxLayout();
            holder->setContentsMargins(12, 4, 12, 2);
            holder->addWidget(line);
            _table_layout->addLayout(holder);
            auto* caption =
                label(_table, QString::fromStdString(group), theme::font(10, true), theme::text_secondary());
            caption->setContentsMargins(12 + RADIO_W, 0, 12, 0);
            _table_layout->addWidget(caption);
        }
        // The handlers below outlive this loop and capture their own copy of the key, because a
        // reference into the wizard's rows could dangle once that vector changes.
        const std::string key = row.key;
        auto* frame = new ModelRowFrame(_table, [this, key] { _wizard.select_model(key); });
        frame->setStyleSheet("background: transparent;");
        auto* layout = new QHBoxLayout(frame);
        layout->setContentsMargins(12, 1, 12, 1);
        layout->setSpacing(0);
        auto* radio = new QRadioButton(frame);
        radio->setFixedWidth(RADIO_W);
        // Set before the toggled handler is connected, so that building the table does not count
        // as the user choosing a model.
        radio->setChecked(key == _wizard.selected_model());
        radio->setStyleSheet(QString("QRadioButton::indicator { width: 12px; height: 12px; border-radius: 7px; }"
                                     "QRadioButton::indicator:checked { background: %1; border: 2px solid %2; }"
                                     "QRadioButton::indicator:unchecked { border: 2px solid %2; }")
                                 .arg(qstr(theme::accent()), qstr(theme::border())));
        radio->setAccessibleName(QString::fromStdString(_wizard.model_display_name(key)));
        _group->addButton(radio);
        // In an exclusive group one click toggles two buttons: the old one reports false and the
        // new one true. Only the second is a choice.
        connect(radio, &QRadioButton::toggled, this, [this, key](bool on) {
            if (on) {
                _wizard.select_model(key);
            }
        });
        layout->addWidget(radio);
        const std::string cells[] = {row.name, row.size, row.speed, row.accuracy};
        for (int i = 0; i < 4; ++i) {
            auto* cell =
                label(frame, QString::fromStdString(cells[i]), i == 0 ? theme::font_label() : theme::font_small(),
                      i == 0 ? theme::text_primary() : theme::text_secondary());
            cell->setFixedWidth(WIDTHS[i]);
            // Lets a click on the text fall through to the row frame, which selects the model; the
            // "Ready" mark below does the same.
            cell->setAttribute(Qt::WA_TransparentForMouseEvents);
            if (i == 0) {
                // A folder's name may be wider than its column, so it is shortened in the middle
                // to 112 - 4 = 108 pixels, keeping its start and end readable. The tooltip gives
                // the full key, which for a folder is its path.
                cell->setText(cell->fontMetrics().elidedText(cell->text(), Qt::ElideMiddle, WIDTHS[0] - 4));
                cell->setToolTip(QString::fromStdString(row.key));
            }
            layout->addWidget(cell);
        }
        layout->addStretch(1);
        if (_wizard.model_ready(key)) {
            auto* ready = label(frame, "Ready", theme::font(10, true), COLOR_OK, Qt::AlignRight);
            ready->setAttribute(Qt::WA_TransparentForMouseEvents);
            layout->addWidget(ready);
            _ready[key] = ready;
        }
        _radios[key] = radio;
        _table_layout->addWidget(frame);
    }
}

void ModelPage::show_selection() {
    if (QRadioButton* r = radio(_wizard.selected_model())) {
        // Blocking the signal keeps the toggled handler from calling select_model() again for a
        // choice the wizard already holds. The button group still unchecks the previous button,
        // whose false report is ignored.
        const QSignalBlocker block(r);
        r->setChecked(true);
    }
}

void ModelPage::show_download_started(const std::string& key) {
    // A fresh meter keeps the figures of an earlier download out of this one.
    _meter = DownloadMeter();
    set_colored(_progress_text,
                QString::fromStdString("Downloading " + _wizard.model_display_name(key) + " model (" + key + ")…"),
                theme::text_secondary());
    _progress_bar->setValue(0);
    _progress_bar->show();
    _cancel->show();
    _cancel->setEnabled(true);
    // No other folder can be picked while the download runs; show_download_ended() turns the
    // button on again, so each start needs a matching end, also after a failure or Cancel.
    _folder->setEnabled(false);
}

void ModelPage::show_progress(std::int64_t received, std::int64_t total) {
    _meter.update(received, total);
    // Scales the fraction to the bar's range of 0 to 1000 and rounds to the nearest step: 0.4567
    // becomes 457.
    _progress_bar->setValue(static_cast<int>(std::lround(_meter.fraction() * 1000.0)));
    set_colored(_progress_text, QString::fromStdString("Downloading… " + _meter.text()), theme::text_secondary());
}

// Serves every way a download can end; the caller's text and color tell success, failure and
// cancelling apart. The text stays visible after the bar and Cancel are hidden.
void ModelPage::show_download_ended(const QString& text, const char* color) {
    _progress_bar->hide();
    _cancel->hide();
    _folder->setEnabled(true);
    set_colored(_progress_text, text, color);
}

// An empty text clears an earlier problem and hides the label, so it takes no space in the column.
void ModelPage::show_folder_problem(const std::string& problem) {
    _folder_problem->setText(QString::fromStdString(problem));
    _folder_problem->setVisible(!problem.empty());
}

} // namespace tessivo::ui::wizard
