#include "core/json_file.h"

#include "core/errors.h"
#include "core/file_io.h"

#include <mutex>
#include <set>

namespace tessivo::json_file {

namespace fs = std::filesystem;

namespace {

struct Unreadable {
    std::mutex mutex;
    std::set<fs::path> paths;
};

Unreadable& unreadable() {
    static Unreadable* u = new Unreadable(); // never destroyed: detached savers may run during exit
    return *u;
}

// The parser's message without its identifier and without the "last read"
// excerpt, which would copy file content (possibly a secret) into a log line.
std::string parse_message(const nlohmann::json::parse_error& e) {
    std::string text = e.what();
    if (auto close = text.find("] "); text.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
        text.erase(0, close + 2);
    }
    if (auto start = text.find("; last read: "); start != std::string::npos) {
        auto end = text.find("; expected ", start + 1);
        text.erase(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return text;
}

} // namespace

std::string dump(const json& value, bool ensure_ascii) {
    return value.dump(2, ' ', ensure_ascii, json::error_handler_t::replace);
}

std::optional<json> read(const fs::path& path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) {
        return std::nullopt;
    }
    try {
        if (ec) {
            throw Error("cannot access " + path.string() + ": " + ec.message());
        }
        std::string text = read_file(path);
        try {
            return json::parse(text);
        } catch (const nlohmann::json::parse_error& e) {
            throw Error(parse_message(e) + " in " + path.string());
        }
    } catch (const Error&) {
        mark_unreadable(path);
        throw;
    }
}

void mark_unreadable(const fs::path& path) {
    auto& u = unreadable();
    std::lock_guard lock(u.mutex);
    u.paths.insert(path);
}

void write(const fs::path& path, const json& value, bool ensure_ascii) {
    const std::string text = dump(value, ensure_ascii);
    auto& u = unreadable();
    {
        std::lock_guard lock(u.mutex);
        if (u.paths.count(path) != 0) {
            std::error_code ec;
            if (fs::exists(path, ec) && keep_backup(path).empty()) {
                throw Error("cannot keep a backup of the unreadable " + path.string());
            }
            u.paths.erase(path);
        }
    }
    write_file_atomically(path, text);
}

} // namespace tessivo::json_file
