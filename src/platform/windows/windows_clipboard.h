#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Windows handle types without <windows.h>.
struct HWND__;

namespace tessivo::platform::windows {

// Opens the clipboard for `owner`, trying again while another program has it
// open, for at most `timeout`. Returns false when it stayed busy.
bool open_clipboard(HWND__* owner, std::chrono::milliseconds timeout);

// The clipboard's text (CF_UNICODETEXT) as UTF-8, or nullopt when it holds
// none or cannot be opened within a second.
std::optional<std::string> read_clipboard_text();

// Everything the clipboard held, format by format, copied out so that it can
// be put back after the clipboard was used for something else: memory formats
// (text in every encoding, HTML, rich text, file lists, bitmaps as DIB, every
// registered format), bitmaps and metafiles. Private formats and the owner's
// own display format cannot be copied and are left out, and so is what goes
// beyond MAX_TOTAL_BYTES.
class ClipboardSnapshot {
public:
    static constexpr std::size_t MAX_TOTAL_BYTES = 256u << 20;

    ClipboardSnapshot() = default;
    ~ClipboardSnapshot();
    ClipboardSnapshot(ClipboardSnapshot&&) noexcept;
    ClipboardSnapshot& operator=(ClipboardSnapshot&&) noexcept;

    // Copies every format. The clipboard must be open.
    static ClipboardSnapshot take();
    // Puts every format back. The clipboard must be open and emptied by the caller.
    void restore() const;

    std::vector<unsigned> formats() const;
    bool empty() const;

private:
    struct Item;
    std::vector<std::unique_ptr<Item>> _items;
};

} // namespace tessivo::platform::windows
