#pragma once

#include "core/change_notifier.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessivo {

inline constexpr const char* DICTIONARY_FILE_NAME = "dictionary.json";

// The user's word corrections: wrong form -> right form, in insertion order,
// which is the order they are applied in. A plain value; the live, shared
// mapping is a SharedDictionary.
class Dictionary {
public:
    using Pair = std::pair<std::string, std::string>;

    Dictionary() = default;
    Dictionary(std::initializer_list<Pair> pairs);

    // Adds a pair at the end, or changes the right form of an existing wrong
    // form in place (its position is kept).
    void set(const std::string& wrong, const std::string& right);
    // Removes a pair; false when there was none.
    bool erase(const std::string& wrong);
    // The right form for `wrong`, or nullptr.
    const std::string* find(const std::string& wrong) const;

    const std::vector<Pair>& pairs() const { return _pairs; }
    std::vector<Pair>::const_iterator begin() const { return _pairs.begin(); }
    std::vector<Pair>::const_iterator end() const { return _pairs.end(); }
    size_t size() const { return _pairs.size(); }
    bool empty() const { return _pairs.empty(); }
    void clear() {
        _pairs.clear();
        _index.clear();
    }

    bool operator==(const Dictionary& other) const { return _pairs == other._pairs; }

private:
    std::vector<Pair> _pairs;
    // wrong form -> its place in pairs_: keeps set and find constant-time, so
    // loading a large dictionary stays linear.
    std::unordered_map<std::string, size_t> _index;
};

namespace dictionary {

// data directory / "dictionary.json" (computed each time; not created).
std::filesystem::path dictionary_path();

// Reads dictionary.json. Never fails: no file or a top level that is not an
// object gives an empty mapping; a broken file an empty mapping and a WARNING.
Dictionary load();

// Writes the whole mapping atomically (non-ASCII unescaped). Never fails
// outward (WARNING "Failed to save dictionary: %s").
void save(const Dictionary& corrections);

// Applies every pair in order to `text`: whole words only (Unicode word
// boundaries), ignoring case, the replacement cased after the match.
std::string apply(const std::string& text, const Dictionary& corrections);

} // namespace dictionary

// The one live mapping, shared by the controller, the pipeline and the
// settings. Any thread: one lock guards the mapping; apply works on a copy.
class SharedDictionary {
public:
    explicit SharedDictionary(Dictionary initial = {}) : _corrections(std::move(initial)) {}

    Dictionary snapshot() const {
        std::lock_guard lock(_mutex);
        return _corrections;
    }
    void replace(Dictionary corrections) {
        {
            std::lock_guard lock(_mutex);
            _corrections = std::move(corrections);
        }
        changes.notify();
    }
    void set(const std::string& wrong, const std::string& right) {
        {
            std::lock_guard lock(_mutex);
            _corrections.set(wrong, right);
        }
        changes.notify();
    }
    bool erase(const std::string& wrong) {
        bool erased = false;
        {
            std::lock_guard lock(_mutex);
            erased = _corrections.erase(wrong);
        }
        changes.notify();
        return erased;
    }
    // Applies a snapshot taken at the start, so an edit never waits for a long apply.
    std::string apply(const std::string& text) const { return dictionary::apply(text, snapshot()); }
    // Saves a consistent copy.
    void save() const { dictionary::save(snapshot()); }

    // Told after every change, on the thread that made it.
    ChangeNotifier changes;

private:
    mutable std::mutex _mutex;
    Dictionary _corrections;
};

} // namespace tessivo
