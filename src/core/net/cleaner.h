#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

// Cleanup and translation of a transcript by a language model behind a
// chat-completions interface (by default the Groq-hosted one). Both
// operations block for at most their time-out, never throw, and give the
// input back whenever anything goes wrong. Any thread; no state.
namespace tessivo::cleaner {

inline constexpr const char* GROQ_API_PATH = "/openai/v1/chat/completions";
inline constexpr const char* GROQ_MODELS_PATH = "/openai/v1/models";
inline constexpr const char* GROQ_MODEL = "llama-3.3-70b-versatile";
inline constexpr int MIN_WORD_COUNT = 5;
inline constexpr int MAX_TOKENS = 500;

// Phrases (lower case) whose presence marks an answer as a chat reply.
inline constexpr std::array<std::string_view, 14> CHAT_REPLY_TELLS = {
    "as an ai",
    "i'm here to",
    "i am here to",
    "i don't have access",
    "i do not have access",
    "please provide",
    "please share",
    "i cannot assist",
    "i can't assist",
    "no raw",
    "no dictation",
    "no transcript",
    "you forgot to",
    "```",
};

extern const char* const SYSTEM_PROMPT;

// The service's base address followed by GROQ_API_PATH.
std::string groq_api_url();

// The system prompt for translating into `target_language`.
std::string translation_prompt(const std::string& target_language);

struct CleanerOptions {
    std::string url = groq_api_url(); // the chat-completions address
    std::chrono::milliseconds timeout{5000};
    std::string model = GROQ_MODEL;
    // True: the service takes no key, and requests go without Authorization.
    bool keyless = false;
    // Empty: the built-in prompts. In the translation prompt every
    // "{language}" is replaced by the target language.
    std::string cleanup_prompt;
    std::string translation_prompt;
};

// Throws tessivo::Error (a message for the user) unless `url` is an http or
// https address with a host, and plain http only to this machine when a key
// goes with the request: a key never travels in plain text.
void check_address(const std::string& url, bool sends_key);

std::string clean_transcript(const std::string& raw, const std::string& api_key, const CleanerOptions& options = {});

std::string translate_transcript(const std::string& raw, const std::string& api_key, const std::string& target_language,
                                 const CleanerOptions& options = {});

// True when `candidate` reads like an assistant talking rather than processed text.
bool looks_like_chat_reply(const std::string& candidate, const std::string& raw);

// Words (runs of non-white-space) and characters (code points) of UTF-8 text.
size_t word_count(std::string_view text);
size_t char_count(std::string_view text);

namespace detail {
// The trimmed text of a chat-completions answer (choices[0].message.content).
// Throws tessivo::Error naming what is wrong, never quoting the answer.
std::string completion_text(const nlohmann::ordered_json& answer);
} // namespace detail

} // namespace tessivo::cleaner
