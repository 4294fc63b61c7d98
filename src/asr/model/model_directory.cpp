#include "asr/model/model_directory.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "asr/whisper_runtime.h"

namespace tessivo::asr {

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw AsrError(p.string() + ": cannot read");
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

nlohmann::json parse_json(const std::filesystem::path& p) {
    try {
        return nlohmann::json::parse(slurp(p));
    } catch (const nlohmann::json::exception& e) {
        throw AsrError(p.string() + ": invalid JSON: " + e.what());
    }
}

std::vector<int> int_list(const nlohmann::json& j, const char* key, const std::filesystem::path& p) {
    std::vector<int> out;
    if (!j.contains(key) || j[key].is_null())
        return out;
    if (!j[key].is_array())
        throw AsrError(p.string() + ": '" + key + "' should be a list of token ids");
    for (const auto& v : j[key]) {
        if (!v.is_number_integer())
            throw AsrError(p.string() + ": '" + key + "' should be a list of token ids");
        out.push_back(v.get<int>());
    }
    return out;
}

} // namespace

ModelConfig read_model_config(const std::filesystem::path& dir) {
    ModelConfig c;
    const auto cfg = dir / "config.json";
    if (std::filesystem::exists(cfg)) {
        auto j = parse_json(cfg);
        if (!j.is_object())
            throw AsrError(cfg.string() + ": expected a JSON object");
        c.has_config = true;
        c.suppress_ids = int_list(j, "suppress_ids", cfg);
        c.suppress_ids_begin = int_list(j, "suppress_ids_begin", cfg);
        c.lang_ids = int_list(j, "lang_ids", cfg);
    }
    const auto pre = dir / "preprocessor_config.json";
    if (std::filesystem::exists(pre)) {
        auto j = parse_json(pre);
        if (j.is_object() && j.contains("feature_size")) {
            if (!j["feature_size"].is_number_integer())
                throw AsrError(pre.string() + ": 'feature_size' should be an integer");
            c.feature_size = j["feature_size"].get<int>();
        }
    }
    return c;
}

std::vector<std::string> read_vocabulary(const std::filesystem::path& dir) {
    const auto json_path = dir / "vocabulary.json";
    if (std::filesystem::exists(json_path)) {
        auto j = parse_json(json_path);
        if (!j.is_array())
            throw AsrError(json_path.string() + ": expected a list of token strings");
        std::vector<std::string> out;
        out.reserve(j.size());
        for (const auto& v : j) {
            if (!v.is_string())
                throw AsrError(json_path.string() + ": expected a list of token strings");
            out.push_back(v.get<std::string>());
        }
        return out;
    }
    const auto txt = dir / "vocabulary.txt";
    if (!std::filesystem::exists(txt))
        throw AsrError(dir.string() + ": no vocabulary.json or vocabulary.txt");
    std::istringstream in(slurp(txt));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    const bool all_cr = !out.empty() && std::all_of(out.begin(), out.end(), [](const std::string& s) {
        return !s.empty() && s.back() == '\r';
    });
    if (all_cr)
        for (auto& s : out)
            s.pop_back();
    return out;
}

std::vector<std::string> read_merges(const std::filesystem::path& dir) {
    const auto p = dir / "tokenizer.json";
    std::vector<std::string> out;
    if (!std::filesystem::exists(p))
        return out;
    auto j = parse_json(p);
    if (!j.is_object() || !j.contains("model") || !j["model"].is_object() || !j["model"].contains("merges"))
        return out;
    const auto& merges = j["model"]["merges"];
    if (!merges.is_array())
        throw AsrError(p.string() + ": 'model.merges' should be a list");
    for (const auto& m : merges) {
        if (m.is_string())
            out.push_back(m.get<std::string>());
        else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string())
            out.push_back(m[0].get<std::string>() + " " + m[1].get<std::string>());
        else
            throw AsrError(p.string() + ": unexpected entry in 'model.merges'");
    }
    return out;
}

} // namespace tessivo::asr
