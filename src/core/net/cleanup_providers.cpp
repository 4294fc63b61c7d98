/*
 * Turns the user's settings into what a chat-completions request needs. endpoint_for picks a row
 * of a fixed provider table and lays the settings' address, model and time-out over it; the
 * resulting Endpoint then goes to ready, check_endpoint, cleaner_options and list_models, which do
 * not consult the table again. Edited prompts pass through prompt_problem, and an unusable one
 * gives way to the built-in prompt instead of failing the operation. The answer to a model-list
 * request is reduced by model_ids to a bounded list without duplicates.
 */
#include "core/net/cleanup_providers.h"

#include "core/errors.h"
#include "core/http_client.h"
#include "core/logging.h"
#include "core/net/json_request.h"
#include "core/net/peers.h"

#include <algorithm>

namespace tessivo::cleaner {

namespace {

using json = nlohmann::ordered_json;

// Never destroyed, so detached threads may read it at exit.
const std::vector<Provider>& table() {
    // The first row is also what find_provider falls back to for an id that is not listed, so
    // reordering the rows changes that fallback.
    static const auto* providers = new std::vector<Provider>{
        {CleanupProvider::groq, "Groq", peers::groq_base_url() + "/openai/v1", GROQ_MODEL, &Config::groq_api_key,
         peers::groq_console_host().c_str()},
        {CleanupProvider::openai, "OpenAI", peers::openai_base_url(), "gpt-4o-mini", &Config::openai_api_key,
         "platform.openai.com"},
        {CleanupProvider::openrouter, "OpenRouter", peers::openrouter_base_url(), "openai/gpt-4o-mini",
         &Config::openrouter_api_key, "openrouter.ai"},
        {CleanupProvider::local, "Local server", LOCAL_SERVER_URLS[0], "", nullptr, ""},
        {CleanupProvider::custom, "Custom", "", "", &Config::custom_api_key, ""},
    };
    return *providers;
}

std::string trimmed_address(std::string url) {
    while (!url.empty() && (url.back() == '/' || url.back() == ' ' || url.back() == '\t'))
        url.pop_back();
    const auto first = url.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : url.substr(first);
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

const std::vector<Provider>& providers() {
    return table();
}

const Provider& find_provider(CleanupProvider id) {
    for (const Provider& p : table()) {
        if (id == p.id)
            return p;
    }
    return table().front();
}

Endpoint endpoint_for(const Config& cfg) {
    const Provider& p = find_provider(cfg.cleanup_provider);
    Endpoint e;
    e.base_url = trimmed_address(cfg.cleanup_base_url.empty() ? p.base_url : cfg.cleanup_base_url);
    e.model = trimmed(cfg.cleanup_model.empty() ? std::string(p.model) : cfg.cleanup_model);
    // The table stores a pointer to a member of Config, so the key is read from whichever `cfg`
    // was passed in; the pointer must be tested first because the local provider has none.
    e.api_key = p.key ? cfg.*p.key : std::string();
    // The custom provider has a key field but may leave it empty, so ready accepts it with or
    // without a key.
    e.key_required = p.key != nullptr && p.id != CleanupProvider::custom;
    // The address counts as well as the provider: a custom address on a loopback host also gets
    // the configurable time-out.
    e.local = p.id == CleanupProvider::local || http::is_loopback_host(http::host_of(e.base_url));
    if (e.local) {
        // A setting of 0 or less becomes one second, so the time-out can never be zero or
        // negative.
        e.timeout = std::chrono::seconds(std::clamp<std::int64_t>(cfg.local_timeout_secs, 1, MAX_LOCAL_TIMEOUT_SECS));
    }
    return e;
}

std::string* provider_key(Config& cfg) {
    const Provider& p = find_provider(cfg.cleanup_provider);
    return p.key ? &(cfg.*p.key) : nullptr;
}

const std::string* provider_key(const Config& cfg) {
    const Provider& p = find_provider(cfg.cleanup_provider);
    return p.key ? &(cfg.*p.key) : nullptr;
}

bool ready(const Endpoint& endpoint) {
    return !endpoint.key_required || !endpoint.api_key.empty();
}

CleanerOptions cleaner_options(const Config& cfg, const Endpoint& endpoint) {
    CleanerOptions options;
    options.url = endpoint.base_url.empty() ? std::string() : endpoint.base_url + "/chat/completions";
    options.timeout = endpoint.timeout;
    options.model = endpoint.model;
    options.keyless = !endpoint.key_required;
    // An empty prompt has no problem and comes back empty, which selects the built-in one. A
    // rejected prompt ends the same way but leaves a warning in the log.
    const auto use = [](const std::string& prompt, bool translation, const char* which) {
        const std::string problem = prompt_problem(prompt, translation);
        if (problem.empty())
            return trimmed(prompt);
        logging::get("tessivo.cleaner")
            ->warn("The edited {} prompt cannot be used ({}) — using the built-in one", which, problem);
        return std::string();
    };
    options.cleanup_prompt = use(cfg.cleanup_prompt, false, "cleanup");
    options.translation_prompt = use(cfg.translation_prompt, true, "translation");
    return options;
}

void check_endpoint(const Endpoint& endpoint) {
    if (endpoint.base_url.empty())
        throw Error("no address is set for this provider");
    // The stricter rule applies whenever a key is set, even if the provider does not require one.
    check_address(endpoint.base_url, !endpoint.api_key.empty());
}

std::string prompt_problem(const std::string& prompt, bool translation) {
    const std::string text = trimmed(prompt);
    if (text.empty())
        return {};
    // Counts code points after trimming, so neither surrounding blanks nor multi-byte letters use
    // up the limit: 4000 characters pass, 4001 do not.
    if (char_count(text) > MAX_PROMPT_CHARS)
        return "The prompt is longer than " + std::to_string(MAX_PROMPT_CHARS) +
               " characters and would leave no room for the transcript.";
    if (translation && text.find(LANGUAGE_PLACEHOLDER) == std::string::npos)
        return std::string("The translation prompt must name the target language as ") + LANGUAGE_PLACEHOLDER + ".";
    return {};
}

std::vector<std::string> list_models(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
    // Must come before the request is built, so that a refused address never receives the key.
    check_endpoint(endpoint);
    http::Request request;
    request.url = endpoint.base_url + "/models";
    if (!endpoint.api_key.empty())
        request.headers = {{"Authorization", "Bearer " + endpoint.api_key}};
    request.connect_timeout = timeout;
    request.idle_timeout = timeout;
    request.total_timeout = timeout;
    // Aggregators list hundreds of models with long descriptions.
    request.max_body_bytes = std::int64_t{8} << 20;
    return detail::model_ids(
        json_request::fetch(request, {.refused = "the service answered ", .not_json = "the model list is not JSON"}));
}

namespace detail {

std::vector<std::string> model_ids(const json& answer) {
    const json* list = nullptr;
    if (answer.is_array()) {
        list = &answer;
    } else if (answer.is_object()) {
        for (const char* member : {"data", "models"}) {
            // The const operator[] of the JSON library needs an existing member, hence the
            // contains test first. When both members hold arrays, "data" wins.
            if (answer.contains(member) && answer[member].is_array()) {
                list = &answer[member];
                break;
            }
        }
    }
    if (!list)
        throw Error("the answer holds no model list");
    std::vector<std::string> ids;
    for (const json& entry : *list) {
        if (ids.size() == MAX_MODELS)
            break;
        const json* id = nullptr;
        if (entry.is_object()) {
            for (const char* member : {"id", "name", "model"}) {
                if (entry.contains(member) && entry[member].is_string()) {
                    id = &entry[member];
                    break;
                }
            }
        }
        // An entry without a usable name is skipped rather than failing the whole list, so an
        // answer with only such entries gives an empty result, not an error.
        if (!id)
            continue;
        const std::string text = trimmed(id->get<std::string>());
        // The length is in bytes. Duplicates are dropped after trimming and the first occurrence
        // keeps its place; the linear search stays cheap because the list is capped.
        if (!text.empty() && text.size() <= MAX_MODEL_ID_CHARS && std::find(ids.begin(), ids.end(), text) == ids.end())
            ids.push_back(text);
    }
    return ids;
}

} // namespace detail

} // namespace tessivo::cleaner
