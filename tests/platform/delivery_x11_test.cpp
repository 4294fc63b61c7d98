// Delivery into real applications on the X server: every string arrives byte
// for byte, whichever way it is delivered, and nothing the user had in the
// selections is lost. This binary runs in the C locale (LANG unset), as a
// program started from a bare session would.
#include <gtest/gtest.h>

#include "platform/delivery_queue.h"
#include "platform/factory.h"
#include "platform/linux/linux_text_injector.h"

#include "delivery_checks.h"
#include "support/delivery_strings.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_home.h"
#include "support/x11_test_window.h"
#include "text_targets.h"

#include <X11/Xlib.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace tessivo::platform {
namespace {

using test::TargetKind;
using test::TextTarget;
using namespace std::chrono_literals;

struct Case {
    const char* name;
    std::string text;
    DeliveryPath path; // on the server's default US layout
};

// The path each string takes on the server's default US layout.
DeliveryPath expected_path(const std::string& name) {
    // These names must match those in the shared string table exactly; a string whose name is not
    // listed here is expected to be pasted.
    static const std::set<std::string> typed = {"ASCII", "leading dash", "--help", "shell characters",
                                                "tabs and newlines"};
    return typed.contains(name) ? DeliveryPath::typed : DeliveryPath::pasted;
}

const std::vector<Case>& delivery_table() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid
    // for each test that loops over it.
    static const std::vector<Case> table = [] {
        std::vector<Case> cases;
        for (const auto& s : test::delivery_strings())
            cases.push_back({s.name, s.text, expected_path(s.name)});
        return cases;
    }();
    return table;
}

TEST(Delivery, EveryStringArrivesExactlyInEveryKindOfTarget) {
    for (TargetKind kind : {TargetKind::xterm, TargetKind::qt, TargetKind::gtk}) {
        SCOPED_TRACE(test::target_name(kind));
        TextTarget target(kind);
        // One injector serves the whole table, so each string also has to arrive after the typed
        // and pasted deliveries that came before it.
        LinuxTextInjector injector;
        for (const Case& c : delivery_table()) {
            SCOPED_TRACE(c.name);
            test::expect_delivery(target, c.name, c.text, c.path, [&] { return injector.inject(c.text); });
        }
    }
}

// Every form the clipboard's owner offers, read by another client (xclip).
test::SelectionForms selection_forms(const char* selection) {
    test::SelectionForms forms;
    auto list = test::run_process({"xclip", "-o", "-selection", selection, "-t", "TARGETS"});
    std::istringstream names(list.out);
    std::string name;
    while (std::getline(names, name)) {
        // These targets are protocol requests, not contents: TIMESTAMP changes with each new
        // owner, MULTIPLE needs a parameter list, and SAVE_TARGETS asks for an action. Comparing
        // them would say nothing about what the user had.
        if (name == "TARGETS" || name == "MULTIPLE" || name == "TIMESTAMP" || name == "SAVE_TARGETS")
            continue;
        auto form = test::run_process({"xclip", "-o", "-selection", selection, "-t", name});
        // A form that is listed but cannot be converted is left out rather than stored as empty.
        if (form.exit_status == 0)
            forms[name] = form.out;
    }
    return forms;
}

TEST(Delivery, TheSelectionsKeepEveryFormTheyHeldBefore) {
    // Another application holds text, HTML and an image on the clipboard and
    // has text selected (PRIMARY).
    TextTarget owner(TargetKind::qt);
    owner.offer_rich_clipboard();
    const auto clipboard_before = test::read_held_selection([] { return selection_forms("clipboard"); });
    for (const char* form : {"text/html", "image/png", "UTF8_STRING"}) {
        ASSERT_TRUE(clipboard_before.forms.contains(form)) << form << " of " << clipboard_before.forms.size();
        ASSERT_FALSE(clipboard_before.unstable.contains(form)) << form;
    }
    // xclip stays in the background to serve the selection, so its output goes to /dev/null;
    // otherwise it would hold the pipes of run_process open.
    auto primary =
        test::run_process({"sh", "-c", "printf 'selected words ✓' | xclip -selection primary -i >/dev/null 2>&1"});
    ASSERT_EQ(primary.exit_status, 0);
    auto primary_before = selection_forms("primary");

    for (TargetKind kind : {TargetKind::xterm, TargetKind::gtk}) {
        SCOPED_TRACE(test::target_name(kind));
        TextTarget target(kind);
        const std::string text = "Über den Fluss — 🎉 pasted";
        // The injector is a temporary, gone before the target is read and the selections are
        // checked, so the restored contents must not depend on its lifetime.
        InjectionResult result = LinuxTextInjector().inject(text);
        EXPECT_EQ(target.wait_for(text), text);
        EXPECT_EQ(result.path, DeliveryPath::pasted);
        // Both rounds compare with the same first snapshot, so the second paste starts from what
        // the first one put back, and a loss in either round shows.
        test::expect_selection_kept(clipboard_before, selection_forms("clipboard"));
        EXPECT_EQ(selection_forms("primary"), primary_before);
    }
}

// A clipboard manager as desktops run one: it owns CLIPBOARD_MANAGER and, asked
// to save the clipboard (SAVE_TARGETS), fetches every listed form from the
// clipboard's owner. Serves one such request.
class ClipboardManagerStandIn {
public:
    // Ownership is claimed and synced before the thread starts. A caller can therefore rely on the
    // manager being found once the constructor returns, and the display connection is not used by
    // two threads at once.
    ClipboardManagerStandIn() : _display(XOpenDisplay(nullptr)) {
        _window = XCreateSimpleWindow(_display, DefaultRootWindow(_display), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(_display, atom("CLIPBOARD_MANAGER"), _window, CurrentTime);
        XSync(_display, False);
        _thread = std::thread([this] { _run(); });
    }
    ~ClipboardManagerStandIn() {
        // Makes a waiting next() return early, so the join does not sit out the full timeout. The
        // display may be closed only after the join, because the thread uses it.
        _stop = true;
        _thread.join();
        XCloseDisplay(_display);
    }
    // The forms it saved, once it has answered the request.
    std::map<std::string, std::string> saved() {
        // Blocks until _run() has ended, which can take 10 s without a request. The join is also
        // what makes reading _saved correct without a lock.
        _thread.join();
        // Leaves a joinable thread behind, since the destructor joins again and joining a finished
        // handle twice throws. It also allows a second call of this method.
        _thread = std::thread([] {});
        return _saved;
    }

private:
    Atom atom(const char* name) { return XInternAtom(_display, name, False); }

    // Polls instead of blocking in XNextEvent, so that the deadline and _stop are noticed. Events
    // of other types are taken off the queue and dropped, so a caller must wait for them in the
    // order they are due.
    std::optional<XEvent> next(std::chrono::milliseconds timeout, int type) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!_stop && std::chrono::steady_clock::now() < deadline) {
            while (XPending(_display) > 0) {
                XEvent e;
                XNextEvent(_display, &e);
                if (e.type == type)
                    return e;
            }
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

    std::string take(Window window, Atom property) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        std::string bytes;
        // The True deletes the property once it has been read to the end, which frees the same
        // name for the next form. The length counts 32-bit units, so up to about 128 MiB is read
        // in one go.
        if (XGetWindowProperty(_display, window, property, 0, 0x1FFFFFF, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data) {
            // Xlib hands out format 32 items as long, whatever its size: three atoms are 24 bytes
            // where long has 8, while three items of format 8 are 3 bytes.
            bytes.assign(reinterpret_cast<char*>(data), count * (format == 32 ? sizeof(long) : format / 8));
            XFree(data);
        }
        return bytes;
    }

    void _run() {
        // Only the first selection request counts: if it is for another target, or none comes in
        // 10 s, the thread ends without an answer and nothing is saved.
        auto request = next(10s, SelectionRequest);
        if (!request || request->xselectionrequest.target != atom("SAVE_TARGETS"))
            return;
        const XSelectionRequestEvent r = request->xselectionrequest;
        std::string list = take(r.requestor, r.property);
        // The requestor's property lists the wanted forms as atoms, stored as long by take(). With
        // 8-byte longs, a list of 40 bytes names five forms.
        const auto* forms = reinterpret_cast<const long*>(list.data());
        Atom mine = atom("STAND_IN_FORM");
        for (size_t i = 0; i < list.size() / sizeof(long); ++i) {
            XConvertSelection(_display, atom("CLIPBOARD"), Atom(forms[i]), mine, _window, CurrentTime);
            XFlush(_display);
            auto got = next(2s, SelectionNotify);
            char* name = XGetAtomName(_display, Atom(forms[i]));
            // A property of None means the owner refused the conversion. Such a form, like one
            // that gets no answer in 2 s, is skipped and the loop goes on.
            if (got && got->xselection.property != None)
                _saved[name] = take(_window, mine);
            XFree(name);
        }
        // Sent only after the last form has been fetched, because it tells the requestor that
        // saving is done. Echoing the request's property signals success; None would mean refusal.
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = r.requestor;
        reply.selection = r.selection;
        reply.target = r.target;
        reply.property = r.property;
        reply.time = r.time;
        XSendEvent(_display, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        // Pushes the reply out to the server before the thread ends; nothing else uses this
        // connection until it is closed.
        XSync(_display, False);
    }

    Display* _display;
    Window _window;
    // Atomic because the destructor sets it while the thread may be reading it in next().
    std::atomic<bool> _stop{false};
    std::map<std::string, std::string> _saved;
    std::thread _thread;
};

TEST(Delivery, AtExitTheClipboardManagerGetsTheKeptContents) {
    TextTarget owner(TargetKind::qt);
    owner.offer_rich_clipboard();
    auto before = selection_forms("clipboard");
    TextTarget target(TargetKind::gtk);
    EXPECT_EQ(LinuxTextInjector().inject("pasted, then kept: ü").path, DeliveryPath::pasted);
    EXPECT_EQ(target.wait_for("pasted, then kept: ü"), "pasted, then kept: ü");

    // This program now serves what the clipboard held; leaving hands it on.
    ClipboardManagerStandIn manager;
    // The manager has to own its selection by now, or the hand-over would find nobody to ask. Its
    // own thread answers while this call runs.
    before_exit();
    auto saved = manager.saved();
    for (const char* form : {"UTF8_STRING", "text/html", "image/png"}) {
        SCOPED_TRACE(form);
        EXPECT_TRUE(saved[form] == before[form]) << saved[form].size() << " bytes, " << before[form].size();
    }
}

// A PATH whose xdotool types only the first `typed` bytes of its input with
// the real xdotool, then fails as given (a command after the typing).
class PartialXdotool {
public:
    // The new directory comes first in PATH so that its script is found before the real tool,
    // which the script calls by absolute path to avoid starting itself.
    PartialXdotool(int typed, const std::string& then) : _path("PATH", _dir.path().string() + ":/usr/bin:/bin") {
        auto file = _dir.path() / "xdotool";
        // The stream is a temporary, closed at the end of this statement; a script still open for
        // writing could not be relied on to be complete or to run.
        std::ofstream(file) << "#!/bin/sh\n"
                            << "head -c " << typed << " | /usr/bin/xdotool type --clearmodifiers --delay 0 --file -\n"
                            << then << "\n";
        chmod(file.c_str(), 0755);
    }

private:
    // Declared before _path, whose value is built from it, and so destroyed after it: the
    // directory outlasts the PATH entry that names it.
    test::TempDir _dir;
    test::ScopedEnv _path;
};

TEST(Delivery, TypingThatStopsPartWayIsCompletedByPastingOnlyTheRest) {
    struct Failure {
        const char* what;
        int typed;
        const char* then;
        DeliveryPath path;
    };
    // The counts are bytes of the text below: 23 ends after "emoji-free words typed ", while 31
    // stops inside a word, after "first, t", so pasting must resume with "hen the rest". With 0
    // nothing was typed, hence plain pasted. In the last case exec puts sleep in the script's own
    // process.
    const Failure failures[] = {
        {"fails at once", 0, "exit 3", DeliveryPath::pasted},
        {"fails part-way", 23, "exit 1", DeliveryPath::typed_then_pasted},
        {"hangs part-way", 31, "exec sleep 30", DeliveryPath::typed_then_pasted},
    };
    TextTarget target(TargetKind::xterm);
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        target.clear();
        PartialXdotool xdotool(f.typed, f.then);
        test::LogCapture log;
        const std::string text = "emoji-free words typed first, then the rest pasted: 1 2 3";
        InjectionResult result = LinuxTextInjector().inject(text);
        EXPECT_EQ(target.wait_for(text), text) << "nothing doubled, nothing missing";
        EXPECT_EQ(result.path, f.path);
        EXPECT_TRUE(result.complete) << result.problem;
        EXPECT_TRUE(log.contains("xdotool injection failed: ")) << log.text();
    }
}

TEST(Delivery, TheTextNeverAppearsOnTheTypingToolsCommandLine) {
    // A stand-in xdotool that records its command line, environment and input.
    test::TempDir dir;
    auto record = dir.path() / "record";
    auto file = dir.path() / "xdotool";
    std::ofstream(file) << "#!/bin/sh\n"
                        << "{ printf 'args:'; printf ' %s' \"$@\"; printf '\\nlocale: %s\\ninput: ' \"$LC_ALL\"; cat; }"
                        << " > '" << record.string() << "'\n";
    chmod(file.c_str(), 0755);
    test::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    // The leading dash and the $(id) would change the recorded result if the text were parsed as
    // an option or passed through a shell.
    const std::string secret = "-x my PIN is 4711 $(id)";
    EXPECT_TRUE(LinuxTextInjector().inject(secret).complete);
    std::ifstream in(record);
    std::string recorded((std::istreambuf_iterator<char>(in)), {});
    // Compares the whole record, so an extra argument or an added newline fails as well. The
    // locale line shows that the tool gets a UTF-8 locale although this program runs in the C
    // locale.
    EXPECT_EQ(recorded, "args: type --clearmodifiers --delay 0 --file -\nlocale: C.UTF-8\ninput: " + secret);
}

TEST(Delivery, BackToBackDictationsArriveInOrderAndWhole) {
    TextTarget target(TargetKind::gtk);
    // The middle text has characters that the US layout lacks, so a paste falls between two typed
    // texts. Typing the third before the target has taken the paste would break the order.
    DeliveryQueue queue(std::make_shared<LinuxTextInjector>());
    const std::string first = "first dictation, typed. ";
    const std::string second = "zweite Diktat — eingefügt. ";
    const std::string third = "third one typed again.";
    // Handed over from the GUI thread without waiting, then from a dictation worker that waits.
    queue.inject_later(first);
    queue.inject_later(second);
    InjectionResult last;
    // The worker writes the result and the join comes before it is read, so no lock is needed.
    std::thread worker([&] { last = queue.inject(third); });
    worker.join();
    EXPECT_TRUE(last.complete);
    EXPECT_EQ(target.wait_for(first + second + third), first + second + third);
}

} // namespace
} // namespace tessivo::platform
