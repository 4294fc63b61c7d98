/*
 * Decides whether a speech model is at hand locally, either as a folder the user names or as a hub
 * model in the cache. model_available sorts a setting with is_model_folder_setting, then checks
 * the folder or asks ModelHub for a cached snapshot. check_model_folder holds the rules for what
 * counts as a model, and offline_model_folder applies the same rules to the folder named by the
 * environment.
 */
#include "core/recognition/model_folder.h"

#include "asr/model/model_directory.h"
#include "asr/model/model_file.h"
#include "core/recognition/model_hub.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>

namespace tessivo::recognition {

namespace fs = std::filesystem;

namespace {

// The multilingual vocabularies hold 51865 tokens or more; the English-only ones 51864.
constexpr std::size_t MULTILINGUAL_VOCABULARY = 51865;

bool regular_file(const fs::path& p) {
    std::error_code ec;
    // file_size returns the largest possible number on failure, which would pass the test for more
    // than zero, so the error code has to be tested last.
    return fs::is_regular_file(p, ec) && fs::file_size(p, ec) > 0 && !ec;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Three names come out as "a, b and c", two as "a and b".
        out += i == 0 ? "" : (i + 1 == names.size() ? " and " : ", ");
        out += names[i];
    }
    return out;
}

} // namespace

ModelFolderCheck check_model_folder(const fs::path& folder) {
    ModelFolderCheck check;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        check.problem = fmt::format("{} is not a folder.", folder.string());
        return check;
    }
    if (!regular_file(folder / "config.json")) {
        check.missing.emplace_back("config.json");
    }
    if (!regular_file(folder / "model.bin")) {
        check.missing.emplace_back("model.bin");
    }
    if (!regular_file(folder / "vocabulary.json") && !regular_file(folder / "vocabulary.txt")) {
        check.missing.emplace_back("vocabulary.json or vocabulary.txt");
    }
    if (!check.missing.empty()) {
        check.problem = fmt::format("This folder is not a speech model: {} {} missing.", joined(check.missing),
                                    check.missing.size() == 1 ? "is" : "are");
        return check;
    }
    try {
        // The parsed configuration is thrown away; the call is here because an unreadable
        // config.json makes it throw.
        asr::read_model_config(folder);
        check.vocabulary_size = asr::read_vocabulary(folder).size();
        const auto model = asr::ModelFile::open(folder / "model.bin");
        // The spec name is compared from binary version 2 on; an older file passes without this
        // test.
        if (model.binary_version() >= 2 && model.spec_name() != "WhisperSpec") {
            check.problem = fmt::format("This folder holds a {} model, not a Whisper speech model.", model.spec_name());
            return check;
        }
    } catch (const std::exception& e) {
        check.problem = fmt::format("This folder's model cannot be read: {}", e.what());
        return check;
    }
    // 51864 tokens give true and 51865 give false.
    check.english_only = check.vocabulary_size < MULTILINGUAL_VOCABULARY;
    check.ok = true;
    return check;
}

bool is_model_folder_setting(const std::string& model_setting) {
    if (model_setting.empty()) {
        return false;
    }
    if (model_setting.rfind("~/", 0) == 0 || model_setting.front() == '.') {
        return true;
    }
    // On Windows a path such as "/models/x" has no drive and is not absolute, so the leading slash
    // is tested as well.
    return fs::path(model_setting).is_absolute() || model_setting.front() == '/';
}

fs::path model_folder_path(const std::string& model_setting) {
    if (model_setting.rfind("~/", 0) == 0) {
        const char* home = std::getenv("HOME");
        // The "~/" is cut off whole, because joining a part that starts with a slash would replace
        // the home folder. Without HOME the result is a relative path.
        return fs::path(home != nullptr ? home : "") / model_setting.substr(2);
    }
    return fs::path(model_setting);
}

bool model_available(const std::string& model_setting) {
    try {
        if (is_model_folder_setting(model_setting)) {
            return check_model_folder(model_folder_path(model_setting)).ok;
        }
        return ModelHub().cached_snapshot(model_repo_id(model_setting)).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<fs::path> offline_model_folder() {
    const char* dir = std::getenv("TESSIVO_OFFLINE_MODEL_DIR");
    if (dir == nullptr || *dir == '\0') {
        return std::nullopt;
    }
    if (!check_model_folder(dir).ok) {
        return std::nullopt;
    }
    return fs::path(dir);
}

} // namespace tessivo::recognition
