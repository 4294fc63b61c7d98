#pragma once

#include "ui/download_meter.h"
#include "ui/wizard/wizard_page.h"

#include <map>
#include <string>

class QButtonGroup;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

namespace tessivo::ui::wizard {

// Step 2: the model table (multilingual and English-only sizes, and model
// folders on this machine), "Use a model folder…", and the download's
// progress with Cancel.
class ModelPage : public WizardPage {
    Q_OBJECT
public:
    ModelPage(FirstRunWizard& wizard, QWidget* parent);
    QString subtitle() const override;
    void enter() override;

    // The table again (after a folder row was added).
    void rebuild_table();
    void show_selection();
    void show_download_started(const std::string& key);
    void show_progress(std::int64_t received, std::int64_t total);
    void show_download_ended(const QString& text, const char* color);
    void show_folder_problem(const std::string& problem);

    QLabel* progress_text() const { return _progress_text; }
    QProgressBar* progress_bar() const { return _progress_bar; }
    QPushButton* cancel_button() const { return _cancel; }
    QPushButton* folder_button() const { return _folder; }
    QLabel* folder_problem() const { return _folder_problem; }
    QRadioButton* radio(const std::string& key) const;
    QLabel* ready_label(const std::string& key) const;

private:
    QFrame* _table = nullptr;
    QVBoxLayout* _table_layout = nullptr;
    QButtonGroup* _group = nullptr;
    std::map<std::string, QRadioButton*> _radios;
    std::map<std::string, QLabel*> _ready;
    QPushButton* _folder = nullptr;
    QLabel* _folder_problem = nullptr;
    QLabel* _progress_text = nullptr;
    QProgressBar* _progress_bar = nullptr;
    QPushButton* _cancel = nullptr;
    DownloadMeter _meter;
};

} // namespace tessivo::ui::wizard
