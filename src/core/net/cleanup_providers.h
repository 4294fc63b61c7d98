#pragma once

#include "core/config.h"
#include "core/net/cleaner.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

// The services that may clean up and translate transcripts: any server that
// speaks the chat-completions interface. A provider is a base address (the
// part before "/chat/completions" and "/models"), a model and a key or none.
// Any thread; no state.
namespace tessivo::cleaner {

struct Provider {
    CleanupProvider id;
    const char* label;        // shown in the settings
    std::string base_url;     // empty: the user enters one
    const char* model;        // "" : the user chooses one
    std::string Config::*key; // nullptr: the provider takes no key
    const char* key_hint;     // where a key is made ("" when there is none)
};

// The built-in providers, the default first.
const std::vector<Provider>& providers();
// The provider of the table with this id.
const Provider& find_provider(CleanupProvider id);

// Addresses offered for a server on this machine (Ollama, LM Studio, llama.cpp).
inline constexpr std::array<const char*, 3> LOCAL_SERVER_URLS = {
    "http://localhost:11434/v1",
    "http://localhost:1234/v1",
    "http://localhost:8080/v1",
};

// The time-out of a cloud provider.
inline constexpr std::chrono::milliseconds CLOUD_TIMEOUT{5000};
// The time-out of the model-list request (the settings' key test).
inline constexpr std::chrono::milliseconds MODEL_LIST_TIMEOUT{10000};
// Bounds of the model list read from a provider.
inline constexpr size_t MAX_MODELS = 500;
inline constexpr size_t MAX_MODEL_ID_CHARS = 200;
// Bounds of an edited prompt: it must leave room for the transcript and the
// answer in a small local model's context (a few thousand tokens).
inline constexpr size_t MAX_PROMPT_CHARS = 4000;
// Stands for the target language in an edited translation prompt.
inline constexpr const char* LANGUAGE_PLACEHOLDER = "{language}";

// The provider the settings name, resolved: where requests go and with what.
struct Endpoint {
    std::string base_url; // without a trailing slash
    std::string model;
    std::string api_key; // empty: no Authorization header
    bool key_required = true;
    // A server on this machine: the longer, configurable time-out applies.
    bool local = false;
    std::chrono::milliseconds timeout = CLOUD_TIMEOUT;
};

Endpoint endpoint_for(const Config& cfg);

// The key field of `cfg` the chosen provider uses (nullptr: none).
std::string* provider_key(Config& cfg);
const std::string* provider_key(const Config& cfg);

// Whether cleanup or translation can be attempted at all: a key where the
// provider needs one.
bool ready(const Endpoint& endpoint);

// The options for clean_transcript / translate_transcript (prompts included).
CleanerOptions cleaner_options(const Config& cfg, const Endpoint& endpoint);

// Throws tessivo::Error with a message for the user when requests to
// `endpoint` must not be made: no address, not http or https, or a key that
// would travel in plain text to another machine.
void check_endpoint(const Endpoint& endpoint);

// An edited prompt's problem for the user, or "" when it can be used. An
// empty prompt is fine (the built-in one is used).
std::string prompt_problem(const std::string& prompt, bool translation);

// The model ids the provider lists at base_url + "/models" (GET, with the key
// when there is one). Throws tessivo::Error with the reason. Blocks: call it
// off the GUI thread.
std::vector<std::string> list_models(const Endpoint& endpoint, std::chrono::milliseconds timeout = MODEL_LIST_TIMEOUT);

namespace detail {
// The ids of an OpenAI-style model list ({"data": [{"id": ...}, ...]}; a
// bare array of such objects, or {"models": [...]}, is taken too), bounded
// by MAX_MODELS and MAX_MODEL_ID_CHARS. Throws tessivo::Error.
std::vector<std::string> model_ids(const nlohmann::ordered_json& answer);
} // namespace detail

} // namespace tessivo::cleaner
