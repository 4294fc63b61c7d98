#pragma once

#include "platform/linux/thread_tasks.h"
#include "platform/linux/wayland_connection.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct zwlr_data_control_device_v1;
struct zwlr_data_control_offer_v1;
struct zwlr_data_control_source_v1;

namespace tessivo::platform::wayland {

// The two selections text is pasted from: the clipboard (Ctrl+V and
// Shift+Insert in most applications) and the primary selection (Shift+Insert
// and the middle button in terminals such as foot).
enum class Selection { clipboard, primary };

// A copy of everything a selection offered, taken before the selection is
// borrowed and offered again afterwards.
struct SavedSelection {
    bool owned = false;   // some client held the selection
    bool complete = true; // every type it offered was read (none over the limits, none left unanswered)
    std::vector<std::pair<std::string, std::string>> forms; // MIME type -> bytes, in the holder's order
};

// Limits for reading another client's selection.
struct SaveLimits {
    std::size_t max_bytes = std::size_t(64) << 20; // all types together
    std::size_t max_types = 64;
    std::chrono::milliseconds timeout{3000}; // for the whole copy
};

// The compositor's selections through the wlroots data-control protocol
// (zwlr_data_control_manager_v1), read and written from any thread. A thread
// of its own with its own connection holds what this program offers and
// serves it at any time, so a paste succeeds while the calling thread blocks,
// and restored contents stay pasteable until another client takes the selection.
class Clipboard {
public:
    // Connects and starts the thread; throws a tessivo::Error when the
    // compositor offers no data control.
    Clipboard();
    ~Clipboard();
    Clipboard(const Clipboard&) = delete;
    Clipboard& operator=(const Clipboard&) = delete;

    // The process-wide instance, created on first use and kept for the
    // process's life. Throws when it cannot be created.
    static Clipboard& shared();

    // Whether the compositor lets this program set the primary selection too.
    bool has_primary() const { return _has_primary; }

    // Reads every type the selection's holder offers, within `limits`.
    SavedSelection save(Selection selection, const SaveLimits& limits = {});
    // Takes the selections with `text` (UTF-8) in the usual text types and
    // counts the requests for it from here on.
    void offer_text(const std::vector<Selection>& selections, const std::string& text);
    // Offers saved contents again, or clears the selection when nobody held it
    // before. Leaves the selection alone when another client has taken it since
    // `offer_text`.
    void restore(Selection selection, const SavedSelection& saved);
    // Waits until the text of the last `offer_text` was fetched and nothing
    // more was asked for during `quiet`, or until `deadline`. True when fetched.
    bool wait_until_fetched(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds quiet);

    // Protocol listeners' entry points (not for other callers).
    void on_data_offer(zwlr_data_control_offer_v1* offer);
    void on_offer_type(zwlr_data_control_offer_v1* offer, const char* type);
    void on_selection(Selection selection, zwlr_data_control_offer_v1* offer);
    void on_finished();
    void on_send(zwlr_data_control_source_v1* source, const char* type, int fd);
    void on_cancelled(zwlr_data_control_source_v1* source);

private:
    using Forms = std::vector<std::pair<std::string, std::string>>;
    struct Offered {
        std::shared_ptr<const Forms> forms;
        bool counts_fetches = false;
    };

    void _run();
    void _call(std::function<void()> task);
    zwlr_data_control_source_v1* _offer(Selection selection, std::shared_ptr<const Forms> forms, bool counts_fetches);
    void _set(Selection selection, zwlr_data_control_source_v1* source);

    Connection _connection;
    zwlr_data_control_device_v1* _device = nullptr;
    bool _has_primary = false;

    // Owned by the clipboard thread.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> _offers; // offers and their types
    zwlr_data_control_offer_v1* _current[2] = {nullptr, nullptr};
    std::map<zwlr_data_control_source_v1*, Offered> _sources;
    zwlr_data_control_source_v1* _text_source[2] = {nullptr, nullptr};
    bool _finished = false;

    std::mutex _mutex;
    std::condition_variable _fetch_changed;
    std::uint64_t _fetches = 0;       // requests for the offered text since offer_text
    std::uint64_t _writing = 0;       // of those, still being written
    std::uint64_t _texts_offered = 0; // offer_text calls so far
    std::chrono::steady_clock::time_point _last_request{};
    Tasks _tasks;
    bool _stopping = false;
    WakePipe _wake;
    std::thread _thread;
};

} // namespace tessivo::platform::wayland
