/*
 * Converts between JSON text and ordered documents, and loads and replaces store files. Incoming
 * text is first scanned for nesting depth, then nlohmann's SAX parser drives a builder that keeps
 * a stack of open containers and puts each value into the innermost one, or hands the elements of
 * a top-level array to a callback. A failed load records its path in a process-wide set behind a
 * mutex; a later save looks there, keeps a backup before replacing the file, and then forgets the
 * path.
 */
#include "core/json_file.h"

#include "core/errors.h"
#include "core/file_io.h"

#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace tessivo::json_file {

namespace fs = std::filesystem;

namespace {

// Paths are compared as spelled, so reading and writing must name a file the same way for the mark
// to be found.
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
std::string parse_message(const nlohmann::json::exception& e) {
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

// The byte offset where nesting first goes deeper than MAX_DEPTH, or npos.
// Brackets inside strings do not count.
size_t too_deep_at(std::string_view text) {
    // With MAX_DEPTH at 64, the 64th open bracket passes and the offset of the 65th is returned.
    // Stray closing brackets can take the count below zero; such text is not valid JSON, so the
    // parser rejects it.
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_DEPTH)
                return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::string_view::npos;
}

// Builds the document from parser events. nlohmann's own builder looks up
// every key of an ordered object from the start, which is quadratic for a
// large object; this one keeps an index per open object.
// NOLINTNEXTLINE(bugprone-exception-escape): never moved (json_sax declares the move noexcept)
class Builder : public nlohmann::json_sax<json> {
public:
    json result;
    std::string error;
    // When set and the top level is an array, its elements go here one by one.
    const std::function<void(json&&)>* on_element = nullptr;
    bool streaming = false;

    bool null() override { return put_scalar(json(nullptr)); }
    bool boolean(bool v) override { return put_scalar(json(v)); }
    bool number_integer(number_integer_t v) override { return put_scalar(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put_scalar(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put_scalar(json(v)); }
    bool string(string_t& v) override { return put_scalar(json(std::move(v))); }
    bool binary(binary_t&) override { return put_scalar(json(nullptr)); } // never produced by JSON text
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        _open.back().key = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = parse_message(e);
        return false;
    }

private:
    // A container the parser has entered but not left. `value` points into its parent's storage
    // and stays valid because the parent gains no further member until this container is closed.
    struct Open {
        json* value;
        std::string key;
        std::unordered_map<std::string, size_t> index;
    };
    std::vector<Open> _open;

    json* put(json value) {
        if (_open.empty()) {
            result = std::move(value);
            return &result;
        }
        Open& parent = _open.back();
        // Elements go to a single slot rather than into the array, so `result` stays an empty
        // array that still reports its type.
        if (streaming && _open.size() == 1) {
            _element = std::move(value);
            return &_element;
        }
        if (parent.value->is_array()) {
            parent.value->get_ref<json::array_t&>().push_back(std::move(value));
            return &parent.value->get_ref<json::array_t&>().back();
        }
        auto& members = parent.value->get_ref<json::object_t&>();
        // Small objects (nearly all) are searched; large ones get an index.
        constexpr size_t INDEXED_FROM = 16;
        size_t found = members.size();
        if (members.size() < INDEXED_FROM) {
            for (size_t i = 0; i < members.size(); ++i) {
                if (members.begin()[static_cast<std::ptrdiff_t>(i)].first == parent.key) {
                    found = i;
                    break;
                }
            }
        } else {
            // Built once, when a 17th member arrives: it maps the 16 keys present to positions 0
            // to 15. Positions hold because members are only appended or overwritten.
            if (parent.index.empty()) {
                for (size_t i = 0; i < members.size(); ++i) {
                    parent.index.emplace(members.begin()[static_cast<std::ptrdiff_t>(i)].first, i);
                }
            }
            // The key is copied here, as the append below still needs it. A new key is entered
            // with the position it is about to take.
            auto [at, fresh] = parent.index.try_emplace(parent.key, members.size());
            if (!fresh) {
                found = at->second;
            }
        }
        // A repeated key overwrites in place: {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}.
        if (found < members.size()) {
            auto existing = members.begin() + static_cast<std::ptrdiff_t>(found);
            existing->second = std::move(value);
            return &existing->second;
        }
        // The base container's emplace_back skips the key search of the ordered map's own emplace;
        // the lookup above has shown the key to be new.
        members.json::object_t::Container::emplace_back(std::move(parent.key), std::move(value));
        return &members.back().second;
    }
    bool open(json value) {
        if (_open.size() >= static_cast<size_t>(MAX_DEPTH)) {
            error = "nested deeper than " + std::to_string(MAX_DEPTH) + " levels";
            return false;
        }
        const bool top = _open.empty();
        const bool array = value.is_array();
        json* placed = put(std::move(value));
        _open.push_back(Open{placed, {}, {}});
        if (top) {
            streaming = array && on_element != nullptr;
        }
        return true;
    }
    bool close() {
        // Popping comes first, so a size of one means that a direct element of the top-level array
        // is complete. In [1,[2]], put_scalar() hands over 1, and this method hands over [2] once
        // its bracket closes.
        _open.pop_back();
        if (streaming && _open.size() == 1) {
            hand_over();
        }
        return true;
    }
    bool put_scalar(json value) {
        put(std::move(value));
        if (streaming && _open.size() == 1) {
            hand_over();
        }
        return true;
    }
    void hand_over() {
        (*on_element)(std::move(_element));
        _element = json();
    }

    json _element; // the top-level array's element being built, when streaming
};

// Parses `text` into `builder`; throws Error with the reason when it is not
// valid JSON or nested too deeply.
void build(std::string_view text, Builder& builder) {
    if (const size_t at = too_deep_at(text); at != std::string_view::npos) {
        throw Error("nested deeper than " + std::to_string(MAX_DEPTH) + " levels at byte " + std::to_string(at));
    }
    bool ok = false;
    try {
        ok = json::sax_parse(text, &builder);
    } catch (const nlohmann::json::exception& e) {
        throw Error(parse_message(e));
    }
    if (!ok) {
        throw Error(builder.error.empty() ? std::string("not valid JSON") : builder.error);
    }
}

} // namespace

std::string dump(const json& value, NonAscii non_ascii) {
    return value.dump(2, ' ', non_ascii == NonAscii::escaped, json::error_handler_t::replace);
}

json parse(std::string_view text) {
    Builder builder;
    build(text, builder);
    return std::move(builder.result);
}

// Elements before a syntax error have already reached the callback when this throws, so a caller
// that wants all or nothing must collect them first. Nesting that is too deep is found before the
// first element is delivered.
std::string parse_elements(std::string_view text, const std::function<void(json&&)>& on_element) {
    Builder builder;
    builder.on_element = &on_element;
    build(text, builder);
    return builder.result.type_name();
}

std::optional<json> try_parse(std::string_view text) {
    try {
        return parse(text);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<json> read(const fs::path& path, std::uint64_t max_bytes) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    // Tested before `ec`, which can also be set for a missing file; absence is no failure and
    // leaves no mark.
    if (status.type() == fs::file_type::not_found) {
        return std::nullopt;
    }
    remove_stale_temporaries(path);
    try {
        if (ec) {
            throw Error("cannot access " + path.string() + ": " + ec.message());
        }
        std::string text = read_file(path, max_bytes);
        try {
            return parse(text);
        } catch (const Error& e) {
            throw Error(std::string(e.what()) + " in " + path.string());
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

void write(const fs::path& path, const json& value, NonAscii non_ascii) {
    // The text is made first: if that throws, neither the backup nor the file has been touched.
    const std::string text = dump(value, non_ascii);
    auto& u = unreadable();
    {
        // Held while the backup is made, so two writers cannot both copy the file.
        std::lock_guard lock(u.mutex);
        if (u.paths.count(path) != 0) {
            std::error_code ec;
            if (fs::exists(path, ec) && keep_backup(path).empty()) {
                throw Error("cannot keep a backup of the unreadable " + path.string());
            }
            // Reached only once the backup exists or the file is gone; after a failed backup the
            // mark stays and the next write tries again.
            u.paths.erase(path);
        }
    }
    write_file_atomically(path, text);
}

void append_member(json& object, std::string key, json value) {
    // Throws nlohmann's type_error unless `object` already is an object; a null is not turned into
    // one.
    auto& members = object.get_ref<json::object_t&>();
    members.json::object_t::Container::emplace_back(std::move(key), std::move(value));
}

} // namespace tessivo::json_file
