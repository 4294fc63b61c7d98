/*
 * Measures the text of the labels, buttons, line edits and combo boxes in a shown window and
 * collects a `FitProblem` for what does not fit. `check_fit` walks the widget tree once and hands
 * each control to the checker for its type. The checkers compare the room the text needs with the
 * room the control has, and use `visible_part` to find what the ancestors leave visible. They
 * share two lists: `out` takes problems at once, while `items` takes the visible rectangles.
 * Overlaps can be judged only after the walk, when `items` is complete and its rectangles share
 * the window's coordinates.
 */
#include "fit_check.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextDocument>
#include <QToolButton>
#include <QWidget>

#include <algorithm>
#include <sstream>

namespace tessivo::test {
namespace {

// Comparisons are strict, so a text of 101 px in 100 px of room passes and one of 102 px is
// reported.
constexpr int SLACK = 1; // rounding of fractional advances

// Filled by the checkers during the walk and compared pairwise at the end of `check_fit`. It
// borrows the widget pointer and owns nothing.
struct TextItem {
    QWidget* widget;
    // For a label this is the aligned text itself; for buttons, entries and drop-downs it is the
    // whole control.
    QRect text_rect; // where the text is drawn, in window coordinates, clipped to what is visible
    std::string where;
};

// Line breaks become spaces so that a report stays on one line. A text of 41 characters or more is
// cut to 39 plus the ellipsis, so the result never exceeds 40 characters.
std::string short_text(const QString& text) {
    QString t = text;
    t.replace('\n', ' ');
    if (t.size() > 40) {
        t = t.left(39) + "…";
    }
    return t.toStdString();
}

// The result starts with `name` followed by " > ", and `check_fit` relies on exactly that prefix
// when it strips it from the second half of an overlap report.
std::string describe_widget(const std::string& name, const QWidget* w, const QString& text) {
    std::string cls = w->metaObject()->className();
    // The meta-object gives the qualified class name; what follows the last colon is kept, so
    // "a::b::Switch" becomes "Switch". A Qt class such as "QLabel" has no colon and stays whole.
    const auto colon = cls.rfind(':');
    if (colon != std::string::npos) {
        cls = cls.substr(colon + 1);
    }
    return name + " > " + cls + " '" + short_text(text) + "'";
}

// A text as the control shows it: "&&" is one "&", a lone "&" marks a shortcut.
QString shown_button_text(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Skips the mark and copies the character after it: "&File" gives "File" and "A && B"
        // gives "A & B". An "&" at the very end has nothing after it and is kept.
        if (text[i] == '&' && i + 1 < text.size()) {
            ++i;
        }
        out += text[i];
    }
    return out;
}

bool has_mnemonic(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            // A doubled "&" is stepped over as a pair, so "A && B" has no mnemonic while "A &B"
            // has one.
            if (i + 1 < text.size() && text[i + 1] == '&') {
                ++i;
                continue;
            }
            return true;
        }
    }
    return false;
}

// Size of unwrapped text: the widest line by the number of lines. Three lines in a font 17 px high
// need 51 px. An empty text still counts as one line, because the split yields one empty string.
QSize text_size(const QFontMetrics& fm, const QString& text) {
    int width = 0;
    const QStringList lines = text.split('\n');
    for (const QString& line : lines) {
        width = std::max(width, fm.horizontalAdvance(line));
    }
    return {width, static_cast<int>(lines.size()) * fm.height()};
}

// An unset property reads as an invalid QVariant, which converts to false, so a control has to opt
// in.
bool elides(const QWidget* w) {
    return w->property("elides_text").toBool();
}

// The part of `local` (in w's coordinates) that its ancestors up to `window`
// leave visible, in window coordinates; `cut` tells whether an ancestor other
// than a scrolling viewport (which may hide rows above and below) cut it.
QRect visible_part(QWidget* w, QWidget* window, QRect local, bool& cut) {
    cut = false;
    QRect r = local.translated(w->mapTo(window, QPoint(0, 0)));
    for (QWidget* a = w->parentWidget(); a; a = a->parentWidget()) {
        const QRect area(a->mapTo(window, QPoint(0, 0)), a->size());
        // A scroll area's content sits inside its viewport widget, so an ancestor is a viewport
        // when its parent is a scroll area that names it as such. Other children of a scroll area
        // are treated as plain containers.
        const bool viewport = qobject_cast<QAbstractScrollArea*>(a->parentWidget()) != nullptr &&
                              static_cast<QAbstractScrollArea*>(a->parentWidget())->viewport() == a;
        const QRect clipped = r.intersected(area);
        // With `r` spanning x 10 to 109 and an area ending at x 99, the right edge moves by 10 px,
        // more than the slack, and counts as cut. A rectangle wholly outside the area gives an
        // empty intersection and does not set `cut`.
        if (!viewport && !clipped.isEmpty() &&
            (clipped.left() > r.left() + SLACK || clipped.right() < r.right() - SLACK ||
             clipped.top() > r.top() + SLACK || clipped.bottom() < r.bottom() - SLACK)) {
            cut = true;
        }
        if (viewport && !clipped.isEmpty() &&
            (clipped.left() > r.left() + SLACK || clipped.right() < r.right() - SLACK)) {
            cut = true; // nothing scrolls sideways
        }
        r = clipped;
        if (a == window || r.isEmpty()) {
            break;
        }
    }
    return r;
}

// Works out the size the text needs in one of three ways (rich, wrapped, plain), compares it with
// the contents rectangle, then places the text inside that rectangle to learn what is visible of
// it.
void check_label(QLabel* label, const std::string& name, QWidget* window, std::vector<FitProblem>& out,
                 std::vector<TextItem>& items) {
    if (label->text().isEmpty() || !label->pixmap().isNull()) {
        return;
    }
    const std::string where = describe_widget(name, label, label->text());
    const QRect contents =
        label->contentsRect().adjusted(label->margin(), label->margin(), -label->margin(), -label->margin());
    QSize need;
    // Mirrors the choice QLabel makes: in AutoText mode a text that looks like markup is laid out
    // as rich text. Measuring it as plain text would count the tags as visible characters.
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (rich) {
        QTextDocument doc;
        doc.setDefaultFont(label->font());
        // A QTextDocument has a margin of its own by default, which would be added to the needed
        // size.
        doc.setDocumentMargin(0);
        doc.setHtml(label->text());
        if (label->wordWrap()) {
            // Without a text width the document does not wrap, so its height would be that of the
            // unwrapped lines.
            doc.setTextWidth(contents.width());
        }
        need = QSize(static_cast<int>(std::ceil(label->wordWrap() ? doc.size().width() : doc.idealWidth())),
                     static_cast<int>(std::ceil(doc.size().height())));
    } else if (label->wordWrap()) {
        // The height of 100000 keeps the bounding box from being limited vertically; the width
        // alone decides where the lines break.
        const QRect bound = label->fontMetrics().boundingRect(
            QRect(0, 0, contents.width(), 100000), Qt::TextWordWrap | int(label->alignment()), label->text());
        need = bound.size();
        // A word longer than the line cannot be wrapped.
        for (const QString& word : label->text().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts)) {
            need.setWidth(std::max(need.width(), label->fontMetrics().horizontalAdvance(word)));
        }
        // A line that wraps before its own line break leaves a stub of a line behind it.
        const QStringList lines = label->text().split('\n');
        // The last line is left out because no line break follows it. For "first\nsecond" only
        // "first" is measured here.
        for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
            const int width = label->fontMetrics().horizontalAdvance(lines[i]);
            if (width > contents.width() + SLACK) {
                out.push_back({where, "line " + std::to_string(i + 1) + " wraps before its line break (needs " +
                                          std::to_string(width) + " px, has " + std::to_string(contents.width()) +
                                          ")"});
            }
        }
    } else {
        need = text_size(label->fontMetrics(), label->text());
    }
    if (!elides(label)) {
        // Width comes first and height is the alternative, so a label gets at most one of these
        // two reports. Height has one pixel more tolerance: a need of 20 px passes in 18 px and is
        // reported in 17 px.
        if (need.width() > contents.width() + SLACK) {
            out.push_back(
                {where, "needs " + std::to_string(need.width()) + " px wide, has " + std::to_string(contents.width())});
        } else if (need.height() > contents.height() + SLACK + 1) {
            out.push_back({where, "needs " + std::to_string(need.height()) + " px high, has " +
                                      std::to_string(contents.height())});
        }
    }
    // The overlap check needs the place of the text, not of the label, whose box is often larger.
    // A text of 60 by 16 px, left-aligned and vertically centred in 200 by 40 px, gives a 60 by 16
    // rectangle starting 12 px down. Bounding by the contents keeps an oversized text from
    // spreading beyond its label.
    const QRect text =
        QStyle::alignedRect(label->layoutDirection(), label->alignment(), need.boundedTo(contents.size()), contents);
    bool cut = false;
    const QRect shown = visible_part(label, window, text, cut);
    if (cut) {
        out.push_back({where, "is cut by its container"});
    }
    if (!shown.isEmpty()) {
        items.push_back({label, shown, where});
    }
}

// The room is found in one of three ways: from the style for a push button, by height for a
// control that trades width for height, and by the size hint's width for the others.
void check_button(QAbstractButton* button, const std::string& name, QWidget* window, std::vector<FitProblem>& out,
                  std::vector<TextItem>& items) {
    const std::string where = describe_widget(name, button, button->text());
    bool cut = false;
    const QRect shown = visible_part(button, window, button->rect(), cut);
    if (button->text().isEmpty()) {
        return; // an icon or a swatch
    }
    // Buttons the style draws turn a lone "&" into an underline; painted ones draw it as it is.
    const bool style_drawn = qobject_cast<QPushButton*>(button) || qobject_cast<QCheckBox*>(button) ||
                             qobject_cast<QRadioButton*>(button) || qobject_cast<QToolButton*>(button);
    if (style_drawn && has_mnemonic(button->text())) {
        out.push_back({where, "shows its '&' as a shortcut mark"});
    }
    if (!elides(button)) {
        if (auto* push = qobject_cast<QPushButton*>(button)) {
            // `initFrom` fills in the general widget state only, so text, icon and the flat flag
            // are copied by hand before the style is asked for the contents rectangle.
            QStyleOptionButton opt;
            opt.initFrom(push);
            opt.text = push->text();
            opt.icon = push->icon();
            opt.iconSize = push->iconSize();
            if (push->isFlat()) {
                opt.features |= QStyleOptionButton::Flat;
            }
            const QRect contents = push->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, push);
            // Measured without the shortcut marks, since the style does not draw them as
            // characters.
            const QSize need = text_size(push->fontMetrics(), shown_button_text(push->text()));
            if (need.width() > contents.width() + SLACK) {
                out.push_back({where, "needs " + std::to_string(need.width()) + " px wide, has " +
                                          std::to_string(contents.width())});
            } else if (need.height() > contents.height() + SLACK + 1) {
                out.push_back({where, "needs " + std::to_string(need.height()) + " px high, has " +
                                          std::to_string(contents.height())});
            }
        } else if (button->hasHeightForWidth()) {
            // Such a button can wrap its text, so at its present width it is the height that may
            // run out.
            const int need = button->heightForWidth(button->width());
            if (need > button->height() + SLACK) {
                out.push_back(
                    {where, "needs " + std::to_string(need) + " px high, has " + std::to_string(button->height())});
            }
        } else if (button->sizeHint().width() > button->width() + SLACK) {
            out.push_back({where, "needs " + std::to_string(button->sizeHint().width()) + " px wide, has " +
                                      std::to_string(button->width())});
        }
    }
    if (cut) {
        out.push_back({where, "is cut by its container"});
    }
    if (!shown.isEmpty()) {
        items.push_back({button, shown, where});
    }
}

// An empty field is described by its placeholder, so that the report names the text that is on
// screen.
void check_entry(QLineEdit* entry, const std::string& name, QWidget* window, std::vector<FitProblem>& out,
                 std::vector<TextItem>& items) {
    const QString shown_text = entry->text().isEmpty() ? entry->placeholderText() : entry->text();
    const std::string where = describe_widget(name, entry, shown_text);
    bool cut = false;
    const QRect shown = visible_part(entry, window, entry->rect(), cut);
    if (cut) {
        out.push_back({where, "is cut by its container"});
    }
    // A typed text scrolls inside the field; a placeholder must fit.
    if (entry->text().isEmpty() && !entry->placeholderText().isEmpty() && !elides(entry)) {
        const int need = entry->fontMetrics().horizontalAdvance(entry->placeholderText());
        // A field 200 px wide without text margins has 184 px of room: a placeholder of 185 px
        // passes and one of 186 px is reported.
        const int room = entry->width() - 2 * 8 - entry->textMargins().left() - entry->textMargins().right();
        if (need > room + SLACK) {
            out.push_back({where, "placeholder needs " + std::to_string(need) + " px, has " + std::to_string(room)});
        }
    }
    if (!shown.isEmpty()) {
        items.push_back({entry, shown, where});
    }
}

// Measures the current choice only; the other entries of the list are not looked at.
void check_combo(QComboBox* combo, const std::string& name, QWidget* window, std::vector<FitProblem>& out,
                 std::vector<TextItem>& items) {
    const std::string where = describe_widget(name, combo, combo->currentText());
    bool cut = false;
    const QRect shown = visible_part(combo, window, combo->rect(), cut);
    if (cut) {
        out.push_back({where, "is cut by its container"});
    }
    if (!elides(combo)) {
        const int need = combo->fontMetrics().horizontalAdvance(combo->currentText());
        // A combo 160 px wide leaves 120 px for the text.
        const int room = combo->width() - 24 - 2 * 8; // the arrow and the side padding
        if (need > room + SLACK) {
            out.push_back({where, "needs " + std::to_string(need) + " px, has " + std::to_string(room)});
        }
    }
    if (!shown.isEmpty()) {
        items.push_back({combo, shown, where});
    }
}

// A control drawn inside another naturally shares its area, for example a label placed on a
// button, so such pairs are not overlaps.
bool related(const QWidget* a, const QWidget* b) {
    return a->isAncestorOf(b) || b->isAncestorOf(a);
}

} // namespace

// The window must be shown and laid out beforehand: hidden widgets are skipped, so a window that
// was never shown yields an empty list. Size and cutting problems come first in the result,
// overlaps after them.
std::vector<FitProblem> check_fit(QWidget* window, const std::string& name) {
    std::vector<FitProblem> out;
    std::vector<TextItem> items;
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    // `findChildren` searches all levels but leaves out the window itself, which may be a text
    // control too.
    widgets.prepend(window);
    for (QWidget* w : widgets) {
        // Dialogs and menus parented to this window are found as children as well, but they are
        // windows of their own with separate coordinates.
        if (!w->isVisible() || w->window() != window) {
            continue;
        }
        if (auto* label = qobject_cast<QLabel*>(w)) {
            check_label(label, name, window, out, items);
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            check_button(button, name, window, out, items);
        } else if (auto* entry = qobject_cast<QLineEdit*>(w)) {
            // The line edit inside an editable combo box is covered by the check of the combo.
            if (!qobject_cast<QComboBox*>(entry->parentWidget())) {
                check_entry(entry, name, window, out, items);
            }
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            check_combo(combo, name, window, out, items);
        }
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Starting at i + 1 visits each pair once, so an overlap is reported under the control
        // found first.
        for (std::size_t j = i + 1; j < items.size(); ++j) {
            if (related(items[i].widget, items[j].widget)) {
                continue;
            }
            const QRect both = items[i].text_rect.intersected(items[j].text_rect);
            // Rectangles that share a single row or column of pixels only touch.
            if (both.width() > 1 && both.height() > 1) {
                // Drops the other control's `name` and the three characters of " > ", since the
                // report already starts with them. For the name "Card/menu" that is 9 + 3 = 12
                // characters.
                out.push_back({items[i].where, "overlaps " + items[j].where.substr(name.size() + 3)});
            }
        }
    }
    return out;
}

// One indented line per problem; an empty list gives an empty string.
std::string describe(const std::vector<FitProblem>& problems) {
    std::ostringstream s;
    for (const auto& p : problems) {
        s << "  " << p.where << ": " << p.what << "\n";
    }
    return s.str();
}

} // namespace tessivo::test
