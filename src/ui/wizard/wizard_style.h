#pragma once

#include <QFont>
#include <QString>

#include <string>

class QLabel;
class QPushButton;
class QWidget;

// The look shared by the wizard's frame and pages.
namespace tessivo::ui::wizard {

inline constexpr const char* COLOR_OK = "#22c55e";
inline constexpr const char* COLOR_FAIL = "#ef4444";
// Width of wrapped texts in the body.
inline constexpr int TEXT_WIDTH = 420;

QLabel* label(QWidget* parent, const QString& text, const QFont& font, const std::string& color,
              Qt::Alignment align = Qt::AlignLeft);
void set_colored(QLabel* label, const QString& text, const std::string& color);
QString button_style(const std::string& fill, const std::string& hover, const std::string& text,
                     const std::string& border = "");
// A push button that never acts as the dialog's default (typed text never presses it).
QPushButton* button(QWidget* parent, const QString& text, const QFont& font, const QString& style, int min_width = 0);

} // namespace tessivo::ui::wizard
