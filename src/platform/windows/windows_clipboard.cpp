/*
 * Opens the clipboard with retries, reads its text, and copies its contents so they can be put
 * back later. take() turns the handles it gets from the clipboard into Items that own either plain
 * bytes or a duplicated GDI object. restore() hands the system a fresh duplicate made from the
 * Item, because SetClipboardData takes over what it accepts, so the snapshot itself stays
 * unchanged. Both work on a clipboard the caller has already opened, while read_clipboard_text()
 * opens and closes it by itself.
 */
#include "platform/windows/windows_clipboard.h"

#include "core/windows_text.h"

#include <windows.h>

#include <cstring>
#include <thread>

namespace tessivo::platform::windows {

namespace {

using Clock = std::chrono::steady_clock;

enum class Kind { memory, bitmap, enhanced_metafile, metafile_picture };

// The block belongs to the caller until the clipboard accepts it. Empty input still gets one byte,
// since a movable block of size 0 is created as discarded and could not be locked.
HGLOBAL global_copy(const void* data, std::size_t size) {
    HGLOBAL handle = GlobalAlloc(GMEM_MOVEABLE, size == 0 ? 1 : size);
    if (handle == nullptr) {
        return nullptr;
    }
    if (void* p = GlobalLock(handle)) {
        if (size > 0) {
            std::memcpy(p, data, size);
        }
        GlobalUnlock(handle);
        return handle;
    }
    GlobalFree(handle);
    return nullptr;
}

} // namespace

struct ClipboardSnapshot::Item {
    UINT format = 0;
    Kind kind = Kind::memory;
    std::vector<unsigned char> bytes; // memory formats; the METAFILEPICT header
    HANDLE object = nullptr;          // a copied bitmap or metafile, owned here

    ~Item() {
        if (object == nullptr) {
            return;
        }
        switch (kind) {
        case Kind::bitmap:
            DeleteObject(object);
            break;
        case Kind::enhanced_metafile:
            DeleteEnhMetaFile(static_cast<HENHMETAFILE>(object));
            break;
        case Kind::metafile_picture:
            DeleteMetaFile(static_cast<HMETAFILE>(object));
            break;
        case Kind::memory:
            break;
        }
    }

    // A handle for SetClipboardData, which then owns it.
    HANDLE handle_for_clipboard() const {
        switch (kind) {
        case Kind::memory:
            return global_copy(bytes.data(), bytes.size());
        case Kind::bitmap:
            return CopyImage(object, IMAGE_BITMAP, 0, 0, 0);
        case Kind::enhanced_metafile:
            return CopyEnhMetaFileW(static_cast<HENHMETAFILE>(object), nullptr);
        case Kind::metafile_picture: {
            METAFILEPICT picture;
            std::memcpy(&picture, bytes.data(), sizeof picture);
            // The saved header still carries the handle value seen by take(), which belonged to
            // the clipboard of that moment. Only that field is replaced, by a new copy of our own
            // metafile; the mapping mode and the extents stay as they were.
            picture.hMF = CopyMetaFileW(static_cast<HMETAFILE>(object), nullptr);
            return picture.hMF == nullptr ? nullptr : global_copy(&picture, sizeof picture);
        }
        }
        return nullptr;
    }
};

bool open_clipboard(HWND__* owner, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The first attempt comes before the deadline is looked at, so even a timeout of 0 tries once.
    // With one second and 5 ms pauses there are at most about 200 attempts.
    while (!OpenClipboard(owner)) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::optional<std::string> read_clipboard_text() {
    if (!open_clipboard(nullptr, std::chrono::seconds(1))) {
        return std::nullopt;
    }
    std::optional<std::string> text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
            // The block can be larger than its text, and nothing guarantees a terminator, so the
            // search for one is bounded by the block. A 12-byte block gives 6 units; with "abc"
            // and a terminator in it, 3 are converted.
            const std::size_t units = GlobalSize(data) / sizeof(wchar_t);
            text = tessivo::windows::narrow(std::wstring_view(p, wcsnlen(p, units)));
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

// Defaulted here rather than in the header because the unique_ptr members need the complete Item
// type to delete it.
ClipboardSnapshot::~ClipboardSnapshot() = default;
ClipboardSnapshot::ClipboardSnapshot(ClipboardSnapshot&&) noexcept = default;
ClipboardSnapshot& ClipboardSnapshot::operator=(ClipboardSnapshot&&) noexcept = default;

ClipboardSnapshot ClipboardSnapshot::take() {
    ClipboardSnapshot snapshot;
    std::size_t total = 0;
    for (UINT format = EnumClipboardFormats(0); format != 0; format = EnumClipboardFormats(format)) {
        if (format == CF_OWNERDISPLAY || format == CF_PALETTE ||
            (format >= CF_PRIVATEFIRST && format <= CF_PRIVATELAST) ||
            (format >= CF_GDIOBJFIRST && format <= CF_GDIOBJLAST)) {
            continue; // handles only their owner can interpret
        }
        HANDLE data = GetClipboardData(format);
        if (data == nullptr) {
            continue;
        }
        auto item = std::make_unique<Item>();
        item->format = format;
        if (format == CF_BITMAP || format == CF_DSPBITMAP) {
            item->kind = Kind::bitmap;
            item->object = CopyImage(data, IMAGE_BITMAP, 0, 0, 0);
        } else if (format == CF_ENHMETAFILE || format == CF_DSPENHMETAFILE) {
            item->kind = Kind::enhanced_metafile;
            item->object = CopyEnhMetaFileW(static_cast<HENHMETAFILE>(data), nullptr);
        } else if (format == CF_METAFILEPICT || format == CF_DSPMETAFILEPICT) {
            item->kind = Kind::metafile_picture;
            if (const auto* picture = static_cast<const METAFILEPICT*>(GlobalLock(data))) {
                item->bytes.assign(reinterpret_cast<const unsigned char*>(picture),
                                   reinterpret_cast<const unsigned char*>(picture) + sizeof(METAFILEPICT));
                item->object = CopyMetaFileW(picture->hMF, nullptr);
                GlobalUnlock(data);
            }
        } else {
            const std::size_t size = GlobalSize(data);
            // Skips this format but goes on, so smaller ones later can still fit. With 200 MiB
            // already copied, a 100 MiB format is left out and a following 10 MiB one is taken.
            // Only the memory formats count towards the total.
            if (total + size > MAX_TOTAL_BYTES) {
                continue;
            }
            if (const auto* p = static_cast<const unsigned char*>(GlobalLock(data))) {
                item->bytes.assign(p, p + size);
                total += size;
                GlobalUnlock(data);
            } else {
                continue;
            }
        }
        // Keeps the rule that a bitmap or metafile Item in the snapshot has an object;
        // handle_for_clipboard() copies from it without checking.
        if (item->kind != Kind::memory && item->object == nullptr) {
            continue;
        }
        snapshot._items.push_back(std::move(item));
    }
    return snapshot;
}

void ClipboardSnapshot::restore() const {
    for (const auto& item : _items) {
        // A null handle must not reach SetClipboardData, which would take it as a promise to
        // render the format later. A format whose copy fails is passed over and the others are
        // still restored.
        if (HANDLE handle = item->handle_for_clipboard()) {
            if (SetClipboardData(item->format, handle) == nullptr && item->kind == Kind::memory) {
                GlobalFree(handle);
            }
        }
    }
}

std::vector<unsigned> ClipboardSnapshot::formats() const {
    std::vector<unsigned> out;
    for (const auto& item : _items) {
        out.push_back(item->format);
    }
    return out;
}

bool ClipboardSnapshot::empty() const {
    return _items.empty();
}

} // namespace tessivo::platform::windows
