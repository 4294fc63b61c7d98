#pragma once

#include <QDialog>

#include <functional>
#include <string>

class QLineEdit;
class QPushButton;

namespace tessivo::ui {

// The small modal window in which the user teaches a word correction: the
// word recognition gets wrong and the spelling that should replace it. Shows
// itself on construction, takes the application's input grab while open and
// deletes itself when closed. GUI thread only.
class CorrectionDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int WIDTH = 320;
    static constexpr int HEIGHT = 210;

    // `on_save` is called at most once, with both texts trimmed and non-empty.
    CorrectionDialog(QWidget* parent, std::function<void(const std::string&, const std::string&)> on_save,
                     const std::string& prefill_wrong = "");

    QLineEdit* wrong_entry() const { return _wrong; }
    QLineEdit* right_entry() const { return _right; }
    QPushButton* save_button() const { return _save_button; }
    QPushButton* cancel_button() const { return _cancel_button; }

    // "Save": closes the dialog and reports the pair, or does nothing while either text is blank.
    void save();

private:
    std::function<void(const std::string&, const std::string&)> _on_save;
    QLineEdit* _wrong;
    QLineEdit* _right;
    QPushButton* _save_button;
    QPushButton* _cancel_button;
    bool _saved = false;
};

} // namespace tessivo::ui
