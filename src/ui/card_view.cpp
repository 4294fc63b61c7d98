/*
 * Builds the card's rows in one vertical layout and switches what they show on request. show_state
 * passes the state to the dot, turns the spectrum on or off and hands the note to _show_sub_text,
 * which lets either the note or the spectrum fill the same place. The state and the note are
 * stored, so apply_colors can show them again in new colours. Clicks leave through the public
 * callbacks, which are optional and read at the moment of the click.
 */
#include "ui/card_view.h"

#include "ui/components/elided_label.h"
#include "ui/components/status_indicator.h"
#include "ui/components/theme.h"
#include "ui/components/waveform_display.h"
#include "ui/error_details.h"
#include "ui/update_banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <cctype>

namespace tessivo::ui {

using theme::qstr;

namespace {

constexpr int PANEL_W = theme::WIDGET_W - 20;
// The rows above the panel leave 176 px of the 280 px window (the rest are
// margins, the outline, the title strip, the main row and the hint).
constexpr int PANEL_H = 176;

// Built anew on each call, because the theme's colours can change while the program runs.
QString flat_button_style() {
    return QString("QPushButton { background: transparent; color: %1; border: none; }"
                   "QPushButton:hover { background: %2; }")
        .arg(qstr(theme::text_secondary()), qstr(theme::border()));
}

} // namespace

// The note counts for State::idle alone; the other states ignore it.
QString CardView::state_label(State state, IdleNote note) {
    switch (state) {
    case State::idle:
        switch (note) {
        case IdleNote::model_missing:
            return "No model yet";
        case IdleNote::setting_up:
            return "Setting up";
        case IdleNote::ready:
            break;
        }
        return "Ready";
    case State::recording:
        return "Recording…";
    case State::transcribing:
        return "Transcribing…";
    case State::cleaning:
        return "Cleaning…";
    case State::done:
        return "Done!";
    case State::failure:
        return "Error";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new state gets no label.
    return "Ready";
}

// Goes through the text byte by byte: "ctrl+f9" gives "[ CTRL + F9 ]  or click to record", and an
// empty hotkey gives "[ hotkey ]" in front of the same words.
QString CardView::hotkey_hint(const std::string& hotkey) {
    std::string hint;
    if (hotkey.empty()) {
        hint = "hotkey";
    } else {
        for (char c : hotkey) {
            if (c == '+') {
                hint += " + ";
            } else {
                // toupper is undefined for negative values, which a plain char can hold outside
                // ASCII, hence the cast to unsigned char first.
                hint += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
        }
    }
    return QString::fromStdString("[ " + hint + " ]  or click to record");
}

CardView::CardView(QWidget* parent, const CardViewOptions& options) : QFrame(parent) {
    setObjectName("card");
    _layout = new QVBoxLayout(this);
    _layout->setContentsMargins(OUTLINE, OUTLINE, OUTLINE, OUTLINE);
    _layout->setSpacing(0);

    // From the top: the title strip, the status dot and the spectrum (or the
    // pipeline's sub-text in its place), the hotkey hint (expanded only).
    _build_title_strip(options.demo_mode);
    // Each builder appends to _layout, so the order of these calls is the order of the rows on the
    // card.
    _build_main_row(options.amplitude_queue);
    _build_hint(options.hotkey);

    // The update banner's holder.
    _banner_row = new QWidget(this);
    auto* banner_layout = new QVBoxLayout(_banner_row);
    banner_layout->setContentsMargins(8, 0, 8, 2);
    // A hidden widget takes no room in its layout, so the row costs no height until show_banner
    // shows it.
    _banner_row->hide();
    _layout->addWidget(_banner_row);

    // The transcript history (expanded only).
    auto* panel_row = new QHBoxLayout();
    panel_row->setContentsMargins(8, 0, 8, 8);
    _panel = new TranscriptPanel(this, options.on_inject, options.on_add_correction, options.config, PANEL_W, PANEL_H,
                                 options.history_file);
    _panel->hide();
    panel_row->addWidget(_panel);
    _layout->addLayout(panel_row, 1);
    _layout->addStretch(0);

    // Comes last: it styles the labels, buttons, dot and spectrum that the builders above create,
    // and would meet null pointers any earlier.
    apply_colors();
}

void CardView::_build_title_strip(bool demo_mode) {
    _title_strip = new QFrame(this);
    _title_strip->setObjectName("titleStrip");
    _title_strip->setFixedHeight(theme::DRAG_HANDLE_H);
    auto* title_row = new QHBoxLayout(_title_strip);
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->setSpacing(0);
    _title_label = new QLabel("Tessivo", _title_strip);
    _title_label->setFont(theme::font_small());
    _title_label->setContentsMargins(8, 0, 4, 0);
    title_row->addWidget(_title_label);
    _demo_badge = new QLabel("DEMO", _title_strip);
    _demo_badge->setAlignment(Qt::AlignCenter);
    _demo_badge->setFixedSize(36, 14);
    _demo_badge->setFont(theme::font(9, true));
    title_row->addWidget(_demo_badge);
    title_row->addSpacing(4);
    _demo_badge->setVisible(demo_mode);
    // The status takes the room the title and the badge leave; a long
    // acknowledgement is shortened with "…" instead of running under them.
    _status_label = new ElidedLabel(state_label(State::idle), _title_strip);
    _status_label->setFont(theme::font_small());
    _status_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    title_row->addWidget(_status_label, 1);
    title_row->addSpacing(4);
    _theme_button = new QPushButton(_title_strip);
    _theme_button->setFixedSize(24, 20);
    title_row->addWidget(_theme_button);
    title_row->addSpacing(4);
    _expand_button = new QPushButton("▾", _title_strip);
    _expand_button->setFixedSize(24, 20);
    title_row->addWidget(_expand_button);
    title_row->addSpacing(4);
    for (QPushButton* b : {_theme_button, _expand_button}) {
        // A click on either button leaves the keyboard focus where it was.
        b->setFocusPolicy(Qt::NoFocus);
        b->setCursor(Qt::PointingHandCursor);
    }
    // The lambdas look the callback up when the click comes, so the owner can set or replace it
    // after the card is built.
    connect(_expand_button, &QPushButton::clicked, this, [this] { _call(on_expand); });
    connect(_theme_button, &QPushButton::clicked, this, [this] { _call(on_theme); });
    _layout->addWidget(_title_strip);
}

void CardView::_build_main_row(const AmplitudePoll& amplitude_queue) {
    auto* main_row = new QHBoxLayout();
    main_row->setContentsMargins(10, 6, 10, 6);
    main_row->setSpacing(8);
    _indicator = new StatusIndicator(this);
    _indicator->setCursor(Qt::PointingHandCursor);
    _indicator->on_click = [this] { _call(on_toggle); };
    main_row->addWidget(_indicator);
    _waveform = new WaveformDisplay(this, amplitude_queue, true);
    main_row->addWidget(_waveform);
    // Both fill their whole area every frame: without this, each of their 30
    // frames a second would repaint the styled card (and the translucent
    // window) beneath them as well.
    _indicator->setAttribute(Qt::WA_OpaquePaintEvent);
    _waveform->setAttribute(Qt::WA_OpaquePaintEvent);
    _sub_text_label = new QLabel(this);
    _sub_text_label->setProperty("elides_text", true); // shortened on purpose; the whole text is one click away
    _sub_text_label->setFont(theme::font_small());
    _sub_text_label->setWordWrap(true);
    // A QLabel has no clicked signal; eventFilter turns a left press on the note into
    // show_error_details.
    _sub_text_label->installEventFilter(this);
    // As wide as the spectrum it stands in for, so swapping the two does not shift the row.
    // _show_sub_text also shortens the note to this width.
    _sub_text_label->setFixedSize(_waveform->width(), StatusIndicator::SIZE);
    _sub_text_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _sub_text_label->hide();
    main_row->addWidget(_sub_text_label);
    main_row->addStretch(1);
    _layout->addLayout(main_row);
}

// Also serves for later changes of the hotkey. The font starts again from the small size each
// time, so a short hotkey following a long one is not left shrunken.
void CardView::set_hotkey(const std::string& hotkey) {
    _hint_label->setText(hotkey_hint(hotkey));
    // A long combination would not fit the card in the small font: shrink it until it does.
    QFont hint_font = theme::font_small();
    // The inset and the outline take 5 px on each side. Of the further 28 px, 20 are the label's
    // own side margins, which leaves 8 px spare.
    const int hint_room = theme::WIDGET_W - 2 * (INSET + OUTLINE) - 28;
    // Shrinks by half a point per step and stops at 7 points or below; a text still too wide then
    // keeps that size.
    while (QFontMetrics(hint_font).horizontalAdvance(_hint_label->text()) > hint_room && hint_font.pointSizeF() > 7) {
        hint_font.setPointSizeF(hint_font.pointSizeF() - 0.5);
    }
    _hint_label->setFont(hint_font);
}

void CardView::_build_hint(const std::string& hotkey) {
    _hint_label = new QLabel(this);
    // Writes to _hint_label, so the label has to exist by now.
    set_hotkey(hotkey);
    // With its width ignored by the layout, a long hint cannot force the card to grow wider.
    _hint_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _hint_label->setAlignment(Qt::AlignCenter);
    _hint_label->setContentsMargins(10, 0, 10, 2);
    _hint_label->hide();
    _layout->addWidget(_hint_label);
}

void CardView::apply_colors() {
    // Selected by object name: a bare QFrame rule would also match the labels inside the card,
    // since QLabel is a QFrame, and give them borders.
    setStyleSheet(QString("QFrame#card { background: %1; border: %2px solid %3; border-radius: %4px; }")
                      .arg(qstr(theme::bg()))
                      .arg(OUTLINE)
                      .arg(qstr(theme::border()))
                      .arg(theme::CORNER_RADIUS - OUTLINE));
    // Only the top corners are rounded, as the strip meets the card's outline there; its lower
    // edge lies against the next row.
    _title_strip->setStyleSheet(
        QString("QFrame#titleStrip { background: %1; border-top-left-radius: %2px; border-top-right-radius: %2px; }")
            .arg(qstr(theme::surface()))
            .arg(theme::CORNER_RADIUS - OUTLINE));
    _title_label->setStyleSheet(QString("color: %1; background: transparent;").arg(qstr(theme::text_secondary())));
    _demo_badge->setStyleSheet(
        QString("color: #ffffff; background: %1; border-radius: 4px;").arg(qstr(theme::accent())));
    _status_label->setStyleSheet(QString("color: %1; background: transparent;").arg(qstr(theme::text_primary())));
    _expand_button->setStyleSheet(flat_button_style());
    _theme_button->setStyleSheet(flat_button_style());
    _theme_button->setText(theme::is_dark() ? "☀" : "🌙");
    _hint_label->setStyleSheet(QString("color: %1; background: transparent;").arg(qstr(theme::text_secondary())));
    // The spectrum and the dot are marked as painting their whole area, so they need the card's
    // colour handed to them to blend in with it.
    _waveform->set_background(theme::bg());
    _indicator->set_background(theme::bg());
    // The note's colour depends on the state as well as the theme, so the stored note is shown
    // again instead of being restyled here.
    _show_sub_text(_state, _sub_text);
    if (_banner) {
        _banner->refresh_accent();
    }
}

void CardView::show_status(const QString& text) {
    _status_label->set_full_text(text);
}

void CardView::show_state(State state, const std::string& sub_text) {
    _state = state;
    _indicator->set_state(state);
    // set_active is called only on the change into or out of recording; repeating the same state
    // does not disturb the spectrum.
    if (state == State::recording && !_recording) {
        _recording = true;
        _waveform->set_active(true);
    } else if (state != State::recording && _recording) {
        _recording = false;
        _waveform->set_active(false);
    }
    _show_sub_text(state, sub_text);
}

void CardView::_show_sub_text(State state, const std::string& sub_text) {
    // apply_colors passes _sub_text itself here. The self-assignment is harmless, but clearing the
    // member first would lose the note.
    _sub_text = sub_text;
    // During recording the spectrum keeps its place even if a note came along; the note is still
    // stored for sub_text().
    const bool show = !sub_text.empty() && state != State::recording;
    if (show) {
        const QString text = QString::fromStdString(sub_text);
        // An error becomes a short sentence; the whole message is one click away
        // (and in the log). Other notes are only shortened to fit two lines.
        const QString brief = state == State::failure ? short_error_text(text) : text;
        const QString shown = fit_lines(_sub_text_label->fontMetrics(), brief, _sub_text_label->width(), 2);
        _sub_text_label->setText(shown);
        _sub_text_label->setToolTip(text);
        // Compared with the whole text, so an error that fits unchanged offers no popup. A
        // shortened note of another state has just its tooltip.
        _has_details = state == State::failure && shown != text;
        _sub_text_label->setCursor(_has_details ? Qt::PointingHandCursor : Qt::ArrowCursor);
        const std::string_view color = state == State::failure ? theme::STATE_ERROR : theme::text_secondary();
        _sub_text_label->setStyleSheet(QString("color: %1; background: transparent;").arg(qstr(color)));
    } else {
        _sub_text_label->clear();
        _sub_text_label->setToolTip({});
        _has_details = false;
        // The card no longer shows the error that an open popup explains, so the popup goes as
        // well.
        if (_details) {
            _details->close();
        }
    }
    // Exactly one of the two is visible, since they share one place in the row.
    _sub_text_label->setVisible(show);
    _waveform->setVisible(!show);
}

void CardView::show_error_details() {
    if (!_has_details) {
        return;
    }
    // An open popup is replaced, not joined by a second one. The QPointer turns null once a popup
    // is deleted, so this never touches a dead one.
    if (_details) {
        _details->close();
    }
    QWidget* card_window = window();
    _details = new ErrorDetails(card_window, QString::fromStdString(_sub_text));
    // The top-level window's position is in screen coordinates; the card's own would be relative
    // to its parent.
    _details->show_near(QRect(card_window->pos(), card_window->size()));
}

void CardView::set_expanded(bool expanded) {
    _panel->setVisible(expanded);
    _hint_label->setVisible(expanded);
    _expand_button->setText(expanded ? "▴" : "▾");
}

void CardView::set_demo_badge(bool shown) {
    _demo_badge->setVisible(shown);
}

void CardView::show_banner(const updater::UpdateInfo& update_info, const std::string& site_url,
                           const std::function<void(const std::string&)>& open_url) {
    // The close callback merely reports the click; taking the banner down is the work of
    // remove_banner.
    _banner = new UpdateBanner(_banner_row, update_info.latest_version, update_info.download_url, site_url, open_url,
                               [this] { _call(on_banner_close); });
    _banner_row->layout()->addWidget(_banner);
    _banner_row->show();
}

void CardView::remove_banner() {
    if (!_banner) {
        return;
    }
    _banner->hide();
    // Deletion waits for the event loop, so the banner stays alive while its own close callback is
    // still running. Clearing the pointer keeps apply_colors away from it in the meantime.
    _banner->deleteLater();
    _banner = nullptr;
    _banner_row->hide();
}

bool CardView::eventFilter(QObject* watched, QEvent* event) {
    // Only a left press on a shortened error is consumed; other events go on to the label.
    if (watched == _sub_text_label && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && _has_details) {
        show_error_details();
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

void CardView::_call(const std::function<void()>& callback) {
    // Calling an empty std::function would throw, so a button without a callback does nothing.
    if (callback) {
        callback();
    }
}

} // namespace tessivo::ui
