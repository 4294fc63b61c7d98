/*
 * Checks how settings turn into a request: which address, model, key, prompt and time-out each
 * cleanup provider ends up with. Tests fill a Config and mostly go through clean(), which derives
 * the endpoint, then the options, and then runs cleanup or translation. The fixture's server
 * records the request, and the assertions read it back from there. Two tests use a raw peer
 * instead, one to compare a request byte for byte and one to act as a proxy that must stay unused.
 * Model lists are fetched through the same endpoints, but their failures are thrown and not
 * replaced by a fallback.
 */
#include "core/config.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/net/cleaner.h"
#include "core/net/cleanup_providers.h"
#include "support/local_server.h"
#include "support/log_capture.h"
#include "support/raw_peer.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

using namespace std::chrono_literals;
namespace cleaner = tessivo::cleaner;
using tessivo::Config;
using tessivo::test::LocalServer;
using tessivo::test::LogCapture;
using tessivo::test::RawPeer;
using tessivo::test::ScopedEnv;

namespace {

// The three opening braces after "choices" make an array, an object in it, and that object's key
// and value, which gives the choices[0].message.content shape the cleaner reads. dump() does the
// escaping, so `text` is plain text here.
std::string chat_answer(const std::string& text) {
    return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}.dump();
}

// Cleanup as the pipeline runs it: the provider and its options from the settings.
std::string clean(const Config& cfg, const std::string& raw) {
    const cleaner::Endpoint endpoint = cleaner::endpoint_for(cfg);
    // An endpoint that is not ready, such as a provider that lacks its required key, ends here
    // with the raw text and no request.
    if (!cleaner::ready(endpoint))
        return raw;
    const cleaner::CleanerOptions options = cleaner::cleaner_options(cfg, endpoint);
    // A target language replaces cleanup with translation; the two are not run one after the
    // other, so a call makes at most one request.
    return cfg.translate_target_language.empty()
               ? cleaner::clean_transcript(raw, endpoint.api_key, options)
               : cleaner::translate_transcript(raw, endpoint.api_key, cfg.translate_target_language, options);
}

// A chat-completions server that answers every chat request with "Cleaned
// text.", lists its models (`_models`, two unless a test says otherwise), and
// records what it received.
class ProviderServer : public ::testing::Test {
protected:
    void SetUp() override {
        tessivo::logging::set_level(spdlog::level::debug);
        for (const char* path : {"/v1/chat/completions", "/openai/v1/chat/completions"}) {
            _peer.server.Post(path, [this](const httplib::Request&, httplib::Response& res) {
                // Waits before answering; the default of zero answers at once. A test sets
                // `_delay` before the call that should be slow.
                _peer.hold(_delay);
                res.set_content(chat_answer("Cleaned text."), "application/json");
            });
        }
        _peer.server.Get("/v1/models", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(_models_mutex);
            res.set_content(_models, "application/json");
        });
        _peer.start();
    }
    // Stops at /v1 because the code under test appends /chat/completions or /models itself.
    std::string base() const { return _peer.url("/v1"); }

    // Replaces the model list for later requests. The lock is the one the GET handler holds while
    // it reads the text on the server's thread.
    void serve_models(std::string body) {
        std::lock_guard lock(_models_mutex);
        _models = std::move(body);
    }

    LocalServer _peer;
    std::mutex _models_mutex;
    std::string _models = R"({"object": "list", "data": [{"id": "llama3.2", "object": "model"},)"
                          R"( {"id": "qwen2.5:7b", "object": "model"}]})";
    std::chrono::milliseconds _delay{0};
    LogCapture _logs;
};

// One word above the minimum of five, so cleanup does not skip it and a missing request has some
// other cause.
const std::string SIX_WORDS = "um so the meeting is moved";

} // namespace

TEST(DefaultProvider, SendsTheSameRequestAsAlwaysByteForByte) {
    // The peer sends this text as it stands, so the length must match the body. It is computed
    // from the same chat_answer() call for that reason.
    RawPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(chat_answer("Hi.").size()) + "\r\nConnection: close\r\n\r\n" + chat_answer("Hi."));
    // An older config.json: no provider keys at all, only the key.
    Config cfg;
    cfg.cleanup_enabled = true;
    cfg.groq_api_key = "gsk_SECRET";
    // The address is left at its default up to here so that the next checks see the real built-in
    // one. Only then is the host swapped for the local peer, with the path kept.
    cleaner::Endpoint endpoint = cleaner::endpoint_for(cfg);
    EXPECT_EQ(endpoint.base_url + "/chat/completions", cleaner::groq_api_url());
    EXPECT_EQ(endpoint.timeout, 5000ms);
    cleaner::CleanerOptions options = cleaner::cleaner_options(cfg, endpoint);
    EXPECT_EQ(options.url, cleaner::groq_api_url());
    options.url = peer.url() + cleaner::GROQ_API_PATH; // the built-in host, reached on this machine
    EXPECT_EQ(cleaner::clean_transcript("one two three four five", endpoint.api_key, options), "Hi.");

    // The prompt is dumped with ASCII escapes to match the request. The dump starts and ends with
    // a quote: substr(1) drops the first, because the literal before it already ends in one, and
    // the last closes the string.
    const std::string body =
        R"({"model": "llama-3.3-70b-versatile", "messages": [{"role": "system", "content": ")" +
        nlohmann::json(std::string(cleaner::SYSTEM_PROMPT))
            .dump(-1, ' ', true)
            .substr(1) /* escaped, closing quote kept */
        + R"(}, {"role": "user", "content": "<transcript>one two three four five</transcript>"}], "max_tokens": 500})";
    // The whole request is compared, so an added, dropped or reordered header fails the test just
    // as a changed body does. Only the port, the body and its length are computed.
    const std::string expected =
        "POST /openai/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
        "\r\nAccept: */*\r\nAuthorization: Bearer gsk_SECRET\r\nContent-Type: "
        "application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0], expected);
}

TEST_F(ProviderServer, EachProviderSendsItsModelAndOnlyItsOwnKey) {
    struct Case {
        tessivo::CleanupProvider provider;
        std::function<void(Config&)> keys;
        // An empty model in the settings must be replaced by the provider's default, as the first
        // case shows with gpt-4o-mini.
        const char* model; // "" : the provider's own
        // An empty value means that no Authorization header may be sent at all.
        std::string authorization;
        std::string sent_model;
    };
    // Fills every provider's key at once, so that picking the wrong one shows up as a wrong
    // header. The local provider must send none of them.
    const auto all_keys = [](Config& c) {
        c.groq_api_key = "gsk-groq";
        c.openai_api_key = "sk-openai";
        c.openrouter_api_key = "sk-or";
        c.custom_api_key = "custom-key";
    };
    // The custom provider appears twice because its key is optional: with one it is sent, without
    // one the request still goes out, only with no header.
    const std::vector<Case> cases = {
        {tessivo::CleanupProvider::openai, all_keys, "", "Bearer sk-openai", "gpt-4o-mini"},
        {tessivo::CleanupProvider::openrouter, all_keys, "anthropic/claude-3.5-haiku", "Bearer sk-or",
         "anthropic/claude-3.5-haiku"},
        {tessivo::CleanupProvider::local, all_keys, "llama3.2", "", "llama3.2"},
        {tessivo::CleanupProvider::custom, all_keys, "my-model", "Bearer custom-key", "my-model"},
        {tessivo::CleanupProvider::custom, [](Config&) {}, "my-model", "", "my-model"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.provider)) + " " + c.authorization);
        Config cfg;
        c.keys(cfg);
        cfg.cleanup_enabled = true;
        cfg.cleanup_provider = c.provider;
        // The slash at the end is deliberate: .../v1/ must still lead to /v1/chat/completions,
        // without a doubled slash.
        cfg.cleanup_base_url = base() + "/";
        cfg.cleanup_model = c.model;
        // The server's list grows over all cases, so each case compares with the count before its
        // own call.
        const size_t before = _peer.received().size();
        EXPECT_EQ(clean(cfg, SIX_WORDS), "Cleaned text.");
        const auto seen = _peer.received();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().path, "/v1/chat/completions");
        EXPECT_EQ(seen.back().header("Authorization"), c.authorization);
        // header() alone cannot tell a missing header from an empty one, so the number of headers
        // is checked too.
        EXPECT_EQ(seen.back().headers.count("Authorization"), c.authorization.empty() ? 0u : 1u);
        EXPECT_EQ(nlohmann::json::parse(seen.back().body)["model"], c.sent_model);
    }
    // A provider that needs a key sends nothing without one.
    Config keyless;
    keyless.cleanup_enabled = true;
    keyless.cleanup_provider = tessivo::CleanupProvider::openai;
    keyless.cleanup_base_url = base();
    const size_t before = _peer.received().size();
    // The raw text alone would not prove that nothing was sent, since a failed request returns it
    // as well; the unchanged count on the next line does.
    EXPECT_EQ(clean(keyless, SIX_WORDS), SIX_WORDS);
    EXPECT_EQ(_peer.received().size(), before);
    EXPECT_FALSE(_logs.contains("sk-openai")) << _logs.text();
}

TEST_F(ProviderServer, EditedPromptsArriveAndUnusableOnesFallBackToTheBuiltIn) {
    Config cfg;
    cfg.cleanup_provider = tessivo::CleanupProvider::local;
    cfg.cleanup_base_url = base();
    cfg.cleanup_model = "llama3.2";
    cfg.cleanup_enabled = true;
    // Reads the system message of the latest request, so at least one request must have been made
    // before it is called.
    const auto system_prompt = [this] {
        return nlohmann::json::parse(_peer.received().back().body)["messages"][0]["content"].get<std::string>();
    };
    const auto user_message = [this] {
        return nlohmann::json::parse(_peer.received().back().body)["messages"][1]["content"].get<std::string>();
    };

    // The spaces in front and the newline at the end must be gone from the prompt that is sent.
    cfg.cleanup_prompt = "  Tidy this dictation; keep its meaning.\n";
    clean(cfg, SIX_WORDS);
    EXPECT_EQ(system_prompt(), "Tidy this dictation; keep its meaning.");
    EXPECT_EQ(user_message(), "<transcript>" + SIX_WORDS + "</transcript>");

    cfg.translate_target_language = "German";
    // The placeholder stands in twice because every occurrence has to be replaced, not just the
    // first.
    cfg.translation_prompt = "Translate into {language}. Only {language}, nothing else.";
    clean(cfg, "hello");
    EXPECT_EQ(system_prompt(), "Translate into German. Only German, nothing else.");
    EXPECT_EQ(user_message(), "<transcript>hello</transcript>");

    struct Bad {
        std::string cleanup;
        std::string translation;
        std::string problem;
    };
    // One case breaks each rule: a translation prompt without {language}, and a prompt one
    // character over the limit.
    const std::vector<Bad> bad = {
        {"", "Translate it, please.", "The translation prompt must name the target language as {language}."},
        {std::string(cleaner::MAX_PROMPT_CHARS + 1, 'x'), "",
         "The prompt is longer than 4000 characters and would leave no room for the transcript."},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.problem);
        // The second argument says whether the text is a translation prompt. Each case fills only
        // one of the two fields, so an empty cleanup text means the translation one is tested.
        EXPECT_EQ(cleaner::prompt_problem(b.cleanup.empty() ? b.translation : b.cleanup, b.cleanup.empty()), b.problem);
        cfg.cleanup_prompt = b.cleanup;
        cfg.translation_prompt = b.translation;
        _logs.clear();
        // The language is still German from above, so both cases send a translation. The overlong
        // cleanup prompt is therefore reported although this call does not use it, and the
        // built-in translation prompt goes out in both cases.
        clean(cfg, "hello");
        EXPECT_EQ(system_prompt(), cleaner::translation_prompt("German"));
        EXPECT_TRUE(_logs.contains(b.problem + ") \xE2\x80\x94 using the built-in one")) << _logs.text();
    }
    // The limit itself is still allowed. A blank prompt is no problem either, even for
    // translation, where it names no language; it simply counts as not set.
    EXPECT_EQ(cleaner::prompt_problem(std::string(cleaner::MAX_PROMPT_CHARS, 'x'), false), "");
    EXPECT_EQ(cleaner::prompt_problem(" \n ", true), "");
}

TEST_F(ProviderServer, AKeyIsNeverSentInPlainTextToAnotherMachine) {
    // Any request that did go out would reach this proxy.
    RawPeer proxy;
    ScopedEnv http_proxy("http_proxy", proxy.url());
    // Emptied so that an exception list from the surrounding environment cannot keep a request
    // away from the proxy, which would make the check below pass for the wrong reason.
    ScopedEnv no_proxy("no_proxy", "");
    for (const auto provider : {tessivo::CleanupProvider::custom, tessivo::CleanupProvider::openai}) {
        SCOPED_TRACE(to_string(provider));
        Config cfg;
        cfg.cleanup_enabled = true;
        cfg.cleanup_provider = provider;
        cfg.cleanup_base_url = "http://models.example.net:8000/v1";
        cfg.cleanup_model = "m";
        // Both providers in the loop find a key this way; without one there would be nothing to
        // refuse.
        cfg.custom_api_key = cfg.openai_api_key = "sk-SECRET";
        _logs.clear();
        EXPECT_EQ(clean(cfg, SIX_WORDS), SIX_WORDS);
        EXPECT_TRUE(_logs.contains("[WARNING] tessivo.cleaner: Cleanup failed (refusing to send the key in plain "
                                   "text to models.example.net (http://); use an https address)"))
            << _logs.text();
        // The model list sends the key as well, so it must refuse in the same way. It throws the
        // reason, where cleanup logs it and returns the raw text.
        try {
            cleaner::list_models(cleaner::endpoint_for(cfg));
            ADD_FAILURE() << "the model list was fetched";
        } catch (const tessivo::Error& e) {
            EXPECT_STREQ(
                e.what(),
                "refusing to send the key in plain text to models.example.net (http://); use an https address");
        }
    }
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_FALSE(_logs.contains("sk-SECRET"));

    // Plain http to this machine is fine, and a server on this machine is
    // reached directly, never through the proxy.
    Config local;
    local.cleanup_enabled = true;
    local.cleanup_provider = tessivo::CleanupProvider::custom;
    local.custom_api_key = "sk-SECRET";
    local.cleanup_model = "m";
    // Both spellings of this machine must be recognised. The proxy variables are still set here,
    // so a request that took the proxy would be recorded there and would not bring back the
    // server's answer.
    for (const std::string& host : {std::string("localhost"), std::string("127.0.0.1")}) {
        local.cleanup_base_url = "http://" + host + ":" + std::to_string(_peer.port()) + "/v1";
        EXPECT_EQ(clean(local, SIX_WORDS), "Cleaned text.") << host;
    }
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(ProviderServer, TheModelListComesFromTheProvider) {
    Config cfg;
    cfg.cleanup_provider = tessivo::CleanupProvider::local;
    cfg.cleanup_base_url = base();
    // The ids come back in the order the server lists them.
    EXPECT_EQ(cleaner::list_models(cleaner::endpoint_for(cfg)), (std::vector<std::string>{"llama3.2", "qwen2.5:7b"}));
    cfg.cleanup_provider = tessivo::CleanupProvider::openai;
    cfg.openai_api_key = "sk-o";
    cleaner::list_models(cleaner::endpoint_for(cfg));
    const auto seen = _peer.received();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/models");
    // The first request was for the local provider and carries no key; the second, to the same
    // address as openai, does.
    EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer sk-o");

    struct Case {
        std::string body;
        std::vector<std::string> ids; // empty with `error` set: throws
        std::string error;
    };
    // Builds 600 entries, m0 to m599, as a bare array. It is used after the loop to test the cap
    // on the list's length.
    std::string many = "[";
    for (int i = 0; i < 600; ++i)
        many += (i ? ",{\"id\":\"m" : "{\"id\":\"m") + std::to_string(i) + "\"}";
    many += "]";
    // The first two cases are lists with entries to drop: a repeated name, an id that is a number,
    // an entry that is no object, and an id one character too long. They also show that "models"
    // with "name" and a bare array are accepted, and that " b " is trimmed to "b". The last body
    // is well-formed JSON, but 1000 arrays deep, and must be turned away as if it were not JSON.
    const std::vector<Case> cases = {
        {R"({"models": [{"name": "llama3.2:latest"}, {"name": "llama3.2:latest"}, {"id": 7}, "x"]})",
         {"llama3.2:latest"},
         ""},
        {R"([{"id": ")" + std::string(cleaner::MAX_MODEL_ID_CHARS + 1, 'a') + R"("}, {"id": " b "}])", {"b"}, ""},
        {"<html>no</html>", {}, "the model list is not JSON"},
        {R"({"error": "unauthorised"})", {}, "the answer holds no model list"},
        {std::string(1000, '[') + std::string(1000, ']'), {}, "the model list is not JSON"},
    };
    const cleaner::Endpoint endpoint = cleaner::endpoint_for(cfg);
    for (const Case& c : cases) {
        // Cut to 60 characters because some bodies run to a thousand or more.
        SCOPED_TRACE(c.body.substr(0, 60));
        serve_models(c.body);
        if (c.error.empty()) {
            EXPECT_EQ(cleaner::list_models(endpoint), c.ids);
        } else {
            try {
                cleaner::list_models(endpoint);
                ADD_FAILURE() << "no error";
            } catch (const tessivo::Error& e) {
                EXPECT_EQ(e.what(), c.error);
            }
        }
    }
    serve_models(many);
    const auto ids = cleaner::list_models(endpoint);
    // Of the 600 entries the first 500 are kept, so the last one is m499; the rest are dropped
    // without an error.
    ASSERT_EQ(ids.size(), cleaner::MAX_MODELS);
    EXPECT_EQ(ids.back(), "m499");
}

TEST_F(ProviderServer, ALocalServerGetsItsOwnTimeOut) {
    Config cfg;
    cfg.cleanup_enabled = true;
    cfg.cleanup_provider = tessivo::CleanupProvider::local;
    cfg.cleanup_base_url = base();
    cfg.cleanup_model = "llama3.2";
    // Read before any time-out is configured, so this is the default for a local server.
    EXPECT_EQ(cleaner::endpoint_for(cfg).timeout, 60s);
    // Longer than a cloud service may take: still waited for.
    _delay = 6s;
    cfg.local_timeout_secs = 20;
    EXPECT_EQ(clean(cfg, SIX_WORDS), "Cleaned text.");
    // Shorter than the answer takes: the raw text.
    cfg.local_timeout_secs = 1;
    EXPECT_EQ(clean(cfg, SIX_WORDS), SIX_WORDS);
    EXPECT_TRUE(_logs.contains("[WARNING] tessivo.cleaner: Cleanup failed (POST http://127.0.0.1:")) << _logs.text();
    // The second call gave up after 1 s while the server was still holding its answer; this ends
    // that wait.
    _peer.release();
    // A cloud provider keeps its 5 s.
    cfg.cleanup_provider = tessivo::CleanupProvider::openrouter;
    // With no address the provider's own is used. Nothing is sent from here on; the endpoint is
    // only inspected, and local_timeout_secs, still 1, must not affect it.
    cfg.cleanup_base_url = "";
    EXPECT_EQ(cleaner::endpoint_for(cfg).timeout, 5000ms);
    EXPECT_FALSE(cleaner::endpoint_for(cfg).local);
}
