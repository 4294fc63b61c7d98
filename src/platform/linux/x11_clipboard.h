#pragma once

#include "platform/linux/x11_support.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessivo::platform::x11 {

// The two selections text is pasted from: CLIPBOARD (Ctrl+V, Shift+Insert in
// most applications) and PRIMARY (Shift+Insert and the middle button in
// terminals such as xterm).
enum class Selection { clipboard, primary };

// One form (target) of a selection's contents exactly as its owner gave it.
struct SelectionTarget {
    Atom target = None;
    Atom type = None;
    int format = 8;          // 8, 16 or 32 bits per item
    unsigned long items = 0; // number of items
    std::string data;        // the items as Xlib holds them (format 32: one long per item)
};

// A copy of everything a selection's owner offered, taken before the selection
// is borrowed and served again afterwards.
struct SelectionContents {
    bool owned = false;   // some client owned the selection
    bool complete = true; // every form it offered was read (none over the size limit, none refused)
    std::vector<SelectionTarget> targets;

    size_t bytes() const;
};

// Limits for reading another client's selection contents.
struct SaveLimits {
    size_t max_bytes = size_t(64) << 20; // all forms together
    size_t max_targets = 64;
    std::chrono::milliseconds timeout{3000};      // for the whole copy
    std::chrono::milliseconds list_timeout{1500}; // for the owner's list of forms
};

// The X selections used for pasting, read and written from any thread. A thread
// of its own with its own connection and window owns the selections and answers
// paste requests at any time, so a paste succeeds even while the calling thread
// (GUI or worker) blocks. What it offers stays available until another client
// takes the selection.
class X11Clipboard {
public:
    // Opens the connection and starts the thread; throws when there is no X display.
    X11Clipboard();
    ~X11Clipboard();
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // The process-wide instance, created on first use and kept for the process's
    // life so what it holds stays pasteable. Throws when it cannot be created.
    static X11Clipboard& shared();

    // The process-wide instance when it has been created, else null.
    static X11Clipboard* existing();

    // When this program holds the CLIPBOARD (the user's earlier contents after a
    // paste, say), asks the clipboard manager, if one runs, to keep a copy so the
    // contents outlive the program. Waits at most `timeout`; true when the
    // manager confirmed.
    bool hand_over_to_manager(std::chrono::milliseconds timeout);

    // The CLIPBOARD's text: "" when nobody holds the clipboard, nullopt when the
    // holder does not answer within `timeout` or offers no text.
    std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // Takes the CLIPBOARD with `text` (UTF-8); throws when the server refuses.
    void write_text(const std::string& text);

    // Reads every form the selection's owner offers, within `limits`. An owner
    // that does not answer gives contents marked incomplete with what was read;
    // one that offers no form at all reads as no owner.
    SelectionContents save(Selection selection, const SaveLimits& limits = {});
    // Takes the selections and offers `text` (UTF-8) in the usual text forms.
    // Counts the requests for it from other clients from here on (`fetched`).
    void offer_text(const std::vector<Selection>& selections, const std::string& text);
    // Offers saved contents again; contents of a selection nobody owned give the
    // selection up (when this program holds it).
    void restore(Selection selection, const SelectionContents& contents);
    // From now on only requests of the client that owns `window` (the focused
    // window; None: any other client) count as fetching the offered text, so a
    // clipboard manager copying it at once does not count.
    void expect_fetch_by(Window window);
    // Waits until another client has fetched the text of the last `offer_text`
    // and then asked for nothing more for `quiet`, or until `deadline`. True
    // when the text was fetched.
    bool wait_until_fetched(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds quiet);

private:
    struct Owned {
        SelectionContents contents;
        Time since = CurrentTime;
        bool counts_fetches = false;
    };

    void _run();
    void _post(std::function<void()> task);
    template <class T> T _call(std::function<T()> task, std::chrono::milliseconds timeout);
    void _handle_event(XEvent& event);
    void _serve(const XSelectionRequestEvent& request);
    bool _answer(const XSelectionRequestEvent& request, const Owned& owned, Atom property);
    Time _server_time();
    void _take(Atom selection, SelectionContents contents, bool counts_fetches);
    std::optional<SelectionTarget> _convert(Atom selection, Atom target, std::chrono::steady_clock::time_point deadline,
                                            size_t budget, bool& too_large);
    SelectionContents _save(Atom selection, const SaveLimits& limits);
    bool _hand_over(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> _fetch_text(std::chrono::steady_clock::time_point deadline);
    std::optional<XEvent> _wait_for(std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool(const XEvent&)>& match);
    Atom _atom(Selection selection) const;
    SelectionContents _text_contents(const std::string& text) const;

    DisplayPtr _display;
    Window _window = 0;
    struct Atoms {
        Atom clipboard, primary, targets, timestamp, multiple, save_targets, utf8, text, plain, plain_utf8, incr,
            property, time_probe, atom_pair, delete_target, insert_selection, insert_property, manager;
    } _atoms{};

    // Owned by the clipboard thread.
    std::map<Atom, Owned> _owned;

    std::mutex _mutex;
    std::condition_variable _fetch_changed;
    std::uint64_t _fetches = 0; // text requests answered since the last offer_text or expect_fetch_by
    XID _fetch_client = 0;      // the client base of the expected requestor (0: any)
    std::chrono::steady_clock::time_point _last_request{};
    Tasks _tasks;
    bool _stopping = false;
    WakePipe _wake;
    std::thread _thread;
};

} // namespace tessivo::platform::x11
