// The GPU section against a stand-in package index, the key test against a
// stand-in model-list service, and the About tab's update dialog.
#include "core/file_io.h"
#include "core/net/cleaner.h"
#include "core/version.h"
#include "settings_fixture.h"
#include "ui/settings/about_page.h"
#include "ui/settings/cleanup_page.h"
#include "ui/settings/model_page.h"
#include "ui/settings/model_state.h"
#include "ui/settings/prompts_dialog.h"

#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSpinBox>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zip.h>

#include <atomic>
#include <map>
#include <thread>

namespace tessivo::test {
namespace {

using namespace ui::settings;
using nlohmann::json;

// An HTTP server on 127.0.0.1, started by the test.
class Peer {
public:
    httplib::Server server;
    // Binding comes first so that the port is known, and url() usable, as soon as this returns.
    // Handlers have to be registered before the call, since the server thread reads them from then
    // on.
    void start() {
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    // stop() makes listen_after_bind() return, which lets the join finish. Destroying a
    // std::thread that is still joinable ends the program; one that was never started is not
    // joinable and is skipped.
    ~Peer() {
        server.stop();
        if (thread.joinable()) {
            thread.join();
        }
    }
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    int port = 0;
    std::thread thread;
};

// A wheel is a zip archive, so the members are packed into a temporary file and its bytes are
// returned. The folder can go afterwards, because the caller works with the returned string alone.
std::string make_wheel(const std::vector<std::pair<std::string, std::string>>& members) {
    TempDir dir;
    const auto path = (dir.path() / "w.whl").string();
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [name, content] : members) {
        // The last argument, 0, leaves the buffer with the caller. libzip reads it only when the
        // archive is closed, so the strings in members have to stay alive and unchanged until
        // zip_close().
        zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
        zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    zip_close(zip);
    return read_file(path);
}

std::string sha256_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        // The high half of the byte comes first: 0xa5 gives "a" and then "5". The 32 bytes of the
        // digest become 64 lower-case digits.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The package index: both runtime packages, the second one slow when asked.
class GpuSection : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        _wheels["nvidia_cublas_cu12-12.4-py3-none-manylinux2014_x86_64.whl"] = make_wheel(
            {{"nvidia/cublas/lib/libcublas.so.12", "cublas"}, {"nvidia/cublas/lib/libcublasLt.so.12", "lt"}});
        std::string big(3 << 20, '\0'); // random, so the archive stays this large
        unsigned seed = 7;
        for (auto& c : big) {
            // The fixed seed gives the same bytes in each run, and unsigned overflow simply wraps.
            // The byte is taken from bit 16 upwards because the low bits of such a generator
            // repeat after a short cycle.
            seed = seed * 1103515245U + 12345U;
            c = static_cast<char>(seed >> 16);
        }
        _wheels["nvidia_cudnn_cu12-9.1-py3-none-manylinux2014_x86_64.whl"] =
            make_wheel({{"nvidia/cudnn/lib/libcudnn.so.9", "cudnn"}, {"nvidia/cudnn/lib/libcudnn_ops.so.9", big}});
        // Answers a package lookup with one wheel, its download address on this same server and
        // the hash of the very bytes that the file route sends, so that a hash check on the
        // downloaded file can succeed.
        _peer.server.Get(R"(/pypi/([^/]+)/json)", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string package = req.matches[1];
            if (_broken_index) {
                res.status = 503;
                return;
            }
            for (const auto& [file, bytes] : _wheels) {
                // Package names use hyphens and file names underscores, so the first 13
                // characters, the length of "nvidia-cublas", choose the prefix to look for. A name
                // such as nvidia-cublas-cu12 gets the first wheel, and any other package name gets
                // the cudnn one.
                if (file.rfind(package.substr(0, 13) == "nvidia-cublas" ? "nvidia_cublas" : "nvidia_cudnn", 0) == 0) {
                    json entry = {{"filename", file},
                                  {"packagetype", "bdist_wheel"},
                                  {"url", _peer.url("/files/" + file)},
                                  {"digests", {{"sha256", sha256_hex(bytes)}}}};
                    res.set_content(json{{"info", {{"name", package}}}, {"urls", json::array({entry})}}.dump(),
                                    "application/json");
                    return;
                }
            }
            res.status = 404;
        });
        _peer.server.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            // The content provider runs after this handler has returned, so it shares ownership of
            // a copy of the bytes. A file name not in the map makes at() throw.
            auto data = std::make_shared<std::string>(_wheels.at(req.matches[1]));
            // Only the archive of about 3 MB passes the limit of 1 MiB, so the small wheel arrives
            // at once even in slow mode.
            const bool slow_file = _slow && data->size() > (1 << 20);
            res.set_content_provider(data->size(), "application/octet-stream",
                                     [data, slow_file, this](size_t offset, size_t, httplib::DataSink& sink) {
                                         // Each chunk of 64 KiB waits 50 ms, so 3 MiB in 48 chunks
                                         // takes about 2.4 seconds, long enough to see progress
                                         // and to cancel. Returning false breaks the transfer off,
                                         // so the server thread does not have to send the rest
                                         // once the test is over.
                                         if (slow_file) {
                                             std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                             if (_released) {
                                                 return false;
                                             }
                                         }
                                         const size_t n = std::min<size_t>(64 * 1024, data->size() - offset);
                                         return sink.write(data->data() + offset, n);
                                     });
        });
        _peer.start();
        // The GPU section is shown only in a packaged build on Windows or Linux, so both values
        // are set here, before a test calls open(). The installer is pointed at the local index
        // and at a cache below the test's own home folder, which the removal test deletes.
        _services.packaged = true;
        _services.platform = Os::linux_os;
        _services.installer.platform = Os::linux_os;
        _services.installer.machine = "x86_64";
        _services.installer.index_url = _peer.url();
        _services.installer.cache_dir = _home.path() / "cuda";
        // No GPU name is found, which is why the section later reads "Detected: GPU" with the
        // general word in place of a model.
        _services.probe_gpu_name = [] { return std::optional<std::string>(); };
    }
    void TearDown() override {
        // Set before the fixture is taken down, so that a slow transfer still running gives up at
        // its next chunk instead of holding up the end of the test.
        _released = true;
        SettingsFixture::TearDown();
    }

    Peer _peer;
    std::map<std::string, std::string> _wheels;
    // Atomic because the test changes them while the server thread reads them.
    std::atomic<bool> _broken_index{false}, _slow{false}, _released{false};
};

TEST(ModelState, PureRules) {
    EXPECT_EQ(model_row_status(true), "installed");
    EXPECT_EQ(model_row_status(false), "not_downloaded");
    struct Case {
        bool frozen;
        Os platform;
        bool shown;
    };
    // Both conditions have to hold: a frozen build on macOS shows no section, and neither does an
    // unfrozen one on Linux or Windows.
    for (const Case& c :
         {Case{true, Os::windows, true}, Case{true, Os::linux_os, true}, Case{true, Os::macos, false},
          Case{true, Os::other, false}, Case{false, Os::linux_os, false}, Case{false, Os::windows, false}}) {
        EXPECT_EQ(gpu_accel_ui_supported(c.frozen, c.platform), c.shown) << os_identifier(c.platform) << c.frozen;
    }
    for (bool enabled : {false, true}) {
        EXPECT_EQ(gpu_accel_status(enabled, true), "ready");
        EXPECT_EQ(gpu_accel_status(enabled, false), "not_downloaded");
    }
    struct Progress {
        std::int64_t received, expected;
        double bar;
        const char* label;
    };
    // A megabyte is 1048576 bytes here, and halves go to the even number: 2.5 MB reads as 2, 1.5
    // MB as 2 and 0.5 MB as 0. The bar stops at 1.0 while the label goes on to 250%. An expected
    // size of 0, as at the start of a download, gives 0 and not a division by zero.
    for (const Progress& p : {Progress{0, 0, 0.0, "Downloading… 0 MB / 0 MB (0%)"},
                              Progress{524288000, 1048576000, 0.5, "Downloading… 500 MB / 1000 MB (50%)"},
                              Progress{2621440, 1048576, 1.0, "Downloading… 2 MB / 1 MB (250%)"},
                              Progress{1572864, 1048576 * 4, 0.375, "Downloading… 2 MB / 4 MB (38%)"},
                              Progress{524288, 1048576, 0.5, "Downloading… 0 MB / 1 MB (50%)"}}) {
        const GpuProgress got = gpu_progress(p.received, p.expected);
        EXPECT_DOUBLE_EQ(got.bar, p.bar);
        EXPECT_EQ(got.label, p.label);
    }
    EXPECT_EQ(language_name(std::nullopt), "Auto-detect");
    // The two directions fall back differently. A code that is not on the list is shown as
    // "Auto-detect", while a name that is not on the list becomes "en" and not automatic
    // detection.
    EXPECT_EQ(language_name("pt"), "Auto-detect");
    EXPECT_EQ(language_name("ko"), "Korean");
    EXPECT_EQ(language_code("Auto-detect"), std::nullopt);
    EXPECT_EQ(language_code("German"), "de");
    EXPECT_EQ(language_code("Klingon"), "en");
}

TEST_F(GpuSection, DownloadUseAndRemove) {
    // Starting from the CPU makes the side effect visible: switching acceleration on has to move
    // the device to automatic, as acceleration and a device fixed to the CPU contradict each
    // other.
    _live_config->update([](Config& c) { c.device = ComputeDevice::cpu; });
    open();
    auto& model = page<ModelPage>();
    ASSERT_NE(model.gpu_frame(), nullptr);
    ASSERT_NE(model.gpu_control("Download GPU Support"), nullptr);
    static_cast<QAbstractButton*>(model.gpu_control("Download GPU Support"))->click();
    EXPECT_EQ(model.gpu_download_state(), "downloading");
    ASSERT_NE(model.gpu_progress_label(), nullptr);
    EXPECT_EQ(model.gpu_progress_label()->text(), "Downloading… 0 MB / 0 MB (0%)");
    // The switch appears once the files are in place and the section has changed its controls.
    // That is why each step asks the page for a control again instead of keeping a pointer from
    // before.
    ASSERT_TRUE(wait_for([&] { return model.gpu_switch() != nullptr; }));
    EXPECT_EQ(model.gpu_download_state(), "idle");
    EXPECT_NE(model.gpu_control("Detected: GPU"), nullptr);
    EXPECT_FALSE(model.gpu_switch()->isChecked());

    model.gpu_switch()->click();
    EXPECT_TRUE(_saves.back().gpu_accel_enabled);
    EXPECT_EQ(_saves.back().device.value(), ComputeDevice::automatic); // switched on with the CPU
    EXPECT_EQ(model.device_dropdown()->currentText(), "auto");

    // Declining the question must leave the files alone; only the second click, answered with yes,
    // removes them.
    _answer_yes = false;
    static_cast<QAbstractButton*>(model.gpu_control("Remove downloaded files (free ~500 MB)"))->click();
    EXPECT_TRUE(cuda_installer::is_installed(_services.installer));
    _answer_yes = true;
    static_cast<QAbstractButton*>(model.gpu_control("Remove downloaded files (free ~500 MB)"))->click();
    EXPECT_EQ(_dialogs.back().title, "Remove GPU Support");
    EXPECT_EQ(_dialogs.back().text, "Remove downloaded CUDA files (~500 MB)?");
    EXPECT_FALSE(std::filesystem::exists(*_services.installer.cache_dir));
    // Removing the files also turns acceleration off, or the saved settings would go on asking for
    // libraries that are gone.
    EXPECT_FALSE(_saves.back().gpu_accel_enabled);
    EXPECT_NE(model.gpu_control("Download GPU Support"), nullptr);
}

TEST_F(GpuSection, FailureRetryAndCancel) {
    _broken_index = true;
    open();
    auto& model = page<ModelPage>();
    static_cast<QAbstractButton*>(model.gpu_control("Download GPU Support"))->click();
    ASSERT_TRUE(wait_for([&] { return model.gpu_download_state() == "failed"; }));
    EXPECT_FALSE(model.gpu_error().empty());
    EXPECT_NE(model.gpu_control(QString::fromStdString(model.gpu_error())), nullptr);
    ASSERT_NE(model.gpu_control("Retry Download"), nullptr);

    _broken_index = false;
    _slow = true;
    static_cast<QAbstractButton*>(model.gpu_control("Retry Download"))->click();
    EXPECT_EQ(model.gpu_download_state(), "downloading");
    // The large archive is on its way: its size is known and the bar moves.
    const QRegularExpression sized("^Downloading… \\d+ MB / [1-9]\\d* MB \\(\\d+%\\)$");
    ASSERT_TRUE(wait_for([&] { return sized.match(model.gpu_progress_label()->text()).hasMatch(); }))
        << model.gpu_progress_label()->text().toStdString();
    EXPECT_GT(model.gpu_progress_bar()->fraction(), 0.0);
    static_cast<QAbstractButton*>(model.gpu_control("Cancel"))->click();
    ASSERT_TRUE(wait_for([&] { return model.gpu_download_state() == "idle"; }));
    EXPECT_NE(model.gpu_control("Download GPU Support"), nullptr);
    // The small wheel may have arrived completely before the cancel, yet a part of the packages
    // must not count as an installation.
    EXPECT_FALSE(cuda_installer::is_installed(_services.installer));
}

TEST_F(SettingsFixture, CleanupTabSavesAndTestsTheKey) {
    Peer groq;
    std::atomic<int> requests{0};
    std::string seen_auth;
    // The handler writes seen_auth on the server's thread while the test reads it on its own, so
    // both sides take this lock. The request counter is atomic for the same reason.
    std::mutex seen_mutex;
    groq.server.Get("/openai/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        {
            std::lock_guard lock(seen_mutex);
            seen_auth = req.get_header_value("Authorization");
        }
        if (req.get_header_value("Authorization") == "Bearer good-key") {
            res.set_content(R"({"data":[]})", "application/json");
        } else {
            res.status = 401;
            res.set_content(R"({"error":{"message":"Invalid API Key"}})", "application/json");
        }
    });
    groq.start();
    _live_config->update([&groq](Config& c) {
        c.translate_target_language = "German";
        c.cleanup_base_url = groq.url() + "/openai/v1"; // the default provider, reached on this machine
    });
    open();
    auto& cleanup = page<CleanupPage>();
    EXPECT_EQ(cleanup.target_dropdown()->currentText(), "German");
    EXPECT_EQ(cleanup.key_entry()->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(cleanup.hint_label()->text().startsWith("Get a free key at "));

    cleanup.target_dropdown()->choose("Off");
    EXPECT_EQ(_saves.back().translate_target_language, "");
    cleanup.target_dropdown()->choose("Japanese");
    EXPECT_EQ(_saves.back().translate_target_language, "Japanese");
    cleanup.cleanup_switch()->click();
    EXPECT_TRUE(_saves.back().cleanup_enabled);

    // A key of spaces counts as no key: the warning comes at once, and the counter shows that no
    // request was sent.
    cleanup.key_entry()->setText("   ");
    cleanup.test_button()->click();
    ASSERT_EQ(_dialogs.size(), 1U);
    EXPECT_EQ(_dialogs[0].kind, "warning");
    EXPECT_EQ(_dialogs[0].title, "Groq Key");
    EXPECT_EQ(_dialogs[0].text, "Enter a Groq API key first.");
    EXPECT_EQ(requests, 0);

    cleanup.key_entry()->setText("  good-key ");
    cleanup.test_button()->click();
    ASSERT_TRUE(wait_for([&] { return _dialogs.size() == 2; }));
    EXPECT_EQ(_dialogs[1].kind, "info");
    EXPECT_EQ(_dialogs[1].text, "API key is valid!");
    {
        std::lock_guard lock(seen_mutex);
        EXPECT_EQ(seen_auth, "Bearer good-key");
    }
    cleanup.key_entry()->setText("bad-key");
    cleanup.test_button()->click();
    ASSERT_TRUE(wait_for([&] { return _dialogs.size() == 3; }));
    EXPECT_EQ(_dialogs[2].kind, "error");
    EXPECT_TRUE(QString::fromStdString(_dialogs[2].text).startsWith("Test failed: ")) << _dialogs[2].text;
    EXPECT_TRUE(QString::fromStdString(_dialogs[2].text).contains("401")) << _dialogs[2].text;
    // The test changes nothing; leaving the entry saves the trimmed key.
    const std::size_t before = _saves.size();
    cleanup.key_entry()->setText("  good-key ");
    // A line edit emits editingFinished when it loses the focus. The event is sent directly, so
    // the test does not depend on which widget really has the focus, and it must cause exactly one
    // save.
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(cleanup.key_entry(), &out);
    ASSERT_EQ(_saves.size(), before + 1);
    EXPECT_EQ(_saves.back().groq_api_key, "good-key");
}

TEST_F(SettingsFixture, CleanupTabOffersEveryProviderWithItsAddressModelsAndKey) {
    Peer local;
    std::mutex seen_mutex;
    std::vector<std::string> seen_auth;
    local.server.Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(seen_mutex);
            seen_auth.push_back(req.get_header_value("Authorization"));
        }
        res.set_content(R"({"object": "list", "data": [{"id": "llama3.2"}, {"id": "qwen2.5:7b"}]})",
                        "application/json");
    });
    local.start();
    open();
    auto& cleanup = page<CleanupPage>();
    QStringList providers;
    for (int i = 0; i < cleanup.provider_dropdown()->count(); ++i) {
        providers << cleanup.provider_dropdown()->itemText(i);
    }
    EXPECT_EQ(providers, (QStringList{"Groq", "OpenAI", "OpenRouter", "Local server", "Custom"}));
    EXPECT_EQ(cleanup.provider_dropdown()->currentText(), "Groq");
    EXPECT_EQ(cleanup.model_box()->currentText(), "llama-3.3-70b-versatile");
    EXPECT_FALSE(cleanup.timeout_row()->isVisibleTo(&cleanup));

    // A local server: the usual addresses, no key, its own time-out; the model
    // list is fetched and the first model chosen.
    cleanup.provider_dropdown()->choose("Local server");
    EXPECT_EQ(_saves.back().cleanup_provider, CleanupProvider::local);
    QStringList addresses;
    for (int i = 0; i < cleanup.address_box()->count(); ++i) {
        addresses << cleanup.address_box()->itemText(i);
    }
    EXPECT_EQ(addresses,
              (QStringList{"http://localhost:11434/v1", "http://localhost:1234/v1", "http://localhost:8080/v1"}));
    EXPECT_FALSE(cleanup.key_entry()->isEnabled());
    EXPECT_TRUE(cleanup.timeout_row()->isVisibleTo(&cleanup));
    cleanup.address_box()->setEditText(QString::fromStdString(local.url("/v1")));
    // setEditText() changes the text without emitting editingFinished, so the signal is emitted by
    // hand to make the page take the address and fetch the models.
    emit cleanup.address_box()->lineEdit()->editingFinished();
    EXPECT_EQ(_saves.back().cleanup_base_url, local.url("/v1"));
    ASSERT_TRUE(wait_for([&] { return cleanup.model_box()->count() == 2; }));
    EXPECT_EQ(cleanup.model_box()->currentText(), "llama3.2");
    EXPECT_EQ(_saves.back().cleanup_model, "llama3.2");
    cleanup.timeout_box()->setValue(120);
    EXPECT_EQ(_saves.back().local_timeout_secs, 120);
    cleanup.test_button()->click();
    ASSERT_TRUE(wait_for([&] { return !_dialogs.empty(); }));
    EXPECT_EQ(_dialogs.back().kind, "info");
    EXPECT_EQ(_dialogs.back().title, "Local server");
    EXPECT_EQ(_dialogs.back().text, "The server answers.");
    {
        std::lock_guard lock(seen_mutex);
        // Two requests reached the server, one for the model list after the address changed and
        // one for the test button. Neither has an Authorization header, which reads as an empty
        // string here.
        EXPECT_EQ(seen_auth, (std::vector<std::string>{"", ""}));
    }

    // A cloud provider: its own address and model, its own key.
    cleanup.provider_dropdown()->choose("OpenAI");
    EXPECT_EQ(_saves.back().cleanup_provider, CleanupProvider::openai);
    // Changing the provider empties the stored address and model, so nothing of the local server
    // is carried over. Empty stands for the provider's own default, and the boxes show that
    // default in its place.
    EXPECT_EQ(_saves.back().cleanup_base_url, "");
    EXPECT_EQ(_saves.back().cleanup_model, "");
    EXPECT_EQ(cleanup.address_box()->currentText(), "https://api.openai.com/v1");
    EXPECT_EQ(cleanup.model_box()->currentText(), "gpt-4o-mini");
    EXPECT_EQ(cleanup.key_heading()->text(), "OpenAI API Key");
    EXPECT_TRUE(cleanup.key_entry()->isEnabled());
    EXPECT_FALSE(cleanup.timeout_row()->isVisibleTo(&cleanup));
    cleanup.test_button()->click();
    EXPECT_EQ(_dialogs.back().kind, "warning");
    EXPECT_EQ(_dialogs.back().text, "Enter an OpenAI API key first.");
    cleanup.key_entry()->setText(" sk-openai ");
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(cleanup.key_entry(), &out);
    EXPECT_EQ(_saves.back().openai_api_key, "sk-openai");
    EXPECT_EQ(_saves.back().groq_api_key, "");

    // A custom address in plain http to another machine is refused with the key.
    cleanup.provider_dropdown()->choose("Custom");
    // The address belongs to a range reserved for documentation, so no real machine is meant. The
    // test passes without any answer from there, because the refusal comes before the key is sent.
    cleanup.address_box()->setEditText("http://192.0.2.10:8000/v1");
    cleanup.key_entry()->setText("custom-key");
    const size_t dialogs = _dialogs.size();
    cleanup.test_button()->click();
    ASSERT_TRUE(wait_for([&] { return _dialogs.size() == dialogs + 1; }));
    EXPECT_EQ(_dialogs.back().kind, "error");
    EXPECT_EQ(_dialogs.back().text, "Test failed: refusing to send the key in plain text to 192.0.2.10 (http://); use "
                                    "an https address");
    EXPECT_EQ(_saves.back().custom_api_key, "custom-key");
    EXPECT_EQ(_saves.back().openai_api_key, "sk-openai");

    // Going back to a provider shows its own key again.
    cleanup.provider_dropdown()->choose("OpenAI");
    // Each provider keeps its key in a field of its own, so the entry has to be filled again on
    // every change of provider and must not go on showing the custom key.
    EXPECT_EQ(cleanup.key_entry()->text(), "sk-openai");
}

TEST_F(SettingsFixture, PromptsAreEditedResetAndRefusedWhenUnusable) {
    open();
    auto& cleanup = page<CleanupPage>();
    cleanup.prompts_button()->click();
    PromptsDialog* dialog = cleanup.prompts_dialog();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_EQ(dialog->cleanup_edit()->toPlainText(), QString::fromUtf8(cleaner::SYSTEM_PROMPT));
    EXPECT_TRUE(dialog->translation_edit()->toPlainText().contains("translate it into {language}, preserving"));

    dialog->cleanup_edit()->setPlainText("Tidy this dictation.");
    dialog->translation_edit()->setPlainText("Translate it, please.");
    const size_t saves = _saves.size();
    dialog->save_button()->click();
    // The refusal covers the whole dialog: the cleanup prompt was usable, but it is not saved
    // either while the translation prompt lacks its placeholder.
    EXPECT_EQ(_saves.size(), saves);
    EXPECT_TRUE(dialog->problem_label()->isVisible());
    EXPECT_EQ(dialog->problem_label()->text(), "The translation prompt must name the target language as {language}.");

    dialog->translation_edit()->setPlainText("Translate it into {language}.");
    dialog->save_button()->click();
    ASSERT_EQ(_saves.size(), saves + 1);
    EXPECT_EQ(_saves.back().cleanup_prompt, "Tidy this dictation.");
    EXPECT_EQ(_saves.back().translation_prompt, "Translate it into {language}.");
    // The dialog goes away some time after the save, not within the click. The old pointer must
    // not be used from here on, and the second round asks the page for a new one.
    ASSERT_TRUE(wait_for([&] { return cleanup.prompts_dialog() == nullptr; }));

    cleanup.prompts_button()->click();
    dialog = cleanup.prompts_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->cleanup_edit()->toPlainText(), "Tidy this dictation.");
    dialog->reset_cleanup_button()->click();
    dialog->reset_translation_button()->click();
    EXPECT_EQ(dialog->cleanup_edit()->toPlainText(), QString::fromUtf8(cleaner::SYSTEM_PROMPT));
    dialog->save_button()->click();
    // A prompt reset to the built-in text is saved as an empty string and not as a copy, so such a
    // user gets the new wording if the built-in prompt is ever changed.
    EXPECT_EQ(_saves.back().cleanup_prompt, "");
    EXPECT_EQ(_saves.back().translation_prompt, "");
}

TEST_F(SettingsFixture, UpdateDialogPlacementBadgeNotesAndDownload) {
    struct Case {
        updater::UpdateInfo info;
        QString badge, badge_colour, notes;
    };
    // Notes lose the space around them: "  Faster start.\n" is shown as "Faster start.". Notes
    // made only of white space count as missing and give way to a fixed sentence.
    const std::vector<Case> cases{
        {{"0.4.0", "  Faster start.\n", "https://example.test/dl", true},
         "⚠  Critical Update",
         "#ef4444",
         "Faster start."},
        {{"0.4.0", " \n\t ", "https://example.test/dl", false}, "What's new", "#a0a0a0", "No release notes provided."},
    };
    for (const auto& c : cases) {
        _services.check_for_update = [info = c.info] { return std::optional(info); };
        open();
        _window->move(392, 0);
        _window->tabs()->set("About");
        auto& about = page<AboutPage>();
        about.check_button()->click();
        EXPECT_EQ(about.status_label()->text(), "Checking…");
        ASSERT_TRUE(wait_for([&] { return about.update_dialog() != nullptr; }));
        UpdateDialog* dialog = about.update_dialog();
        // The dialog is centred over the settings window, which is 420 × 740 at (392, 0): 392 +
        // (420 − 380) / 2 = 412 across and (740 − 320) / 2 = 210 down.
        EXPECT_EQ(dialog->pos(), QPoint(412, 210));
        EXPECT_EQ(dialog->size(), QSize(380, 320));
        EXPECT_EQ(dialog->version_label()->text(), "v0.3.2  →  v0.4.0");
        EXPECT_EQ(about.status_label()->text(), "v0.4.0 available");
        EXPECT_EQ(dialog->badge()->text(), c.badge);
        if (c.info.is_critical) {
            EXPECT_EQ(dialog->badge()->colour("text"), "#ef4444");
        } else {
            EXPECT_EQ(dialog->badge()->colour("text"), ui::theme::text_secondary());
        }
        EXPECT_EQ(dialog->notes()->text(), c.notes);
        EXPECT_TRUE(dialog->isModal());
        dialog->download_button()->click();
        ASSERT_EQ(_opened.size(), 1U);
        EXPECT_EQ(_opened[0], "https://example.test/dl");
        EXPECT_EQ(about.status_label()->text(), "Download started in browser.");
        // Emptied for the next round, which again expects exactly one opened address at index 0.
        _opened.clear();
    }
    _services.check_for_update = [] { return std::optional<updater::UpdateInfo>(); };
    open();
    auto& about = page<AboutPage>();
    about.check_button()->click();
    ASSERT_TRUE(wait_for([&] { return about.status_label()->text() == "You're up to date."; }));
    EXPECT_EQ(about.status_label()->colour("text"), "#22c55e");
    EXPECT_EQ(about.update_dialog(), nullptr);
}

TEST_F(SettingsFixture, AboutShowsTheIconPngThenJpegAndTheVersionLine) {
    TempDir png_dir, jpeg_dir, empty_dir;
    // Deliberately neither square nor of the final size, so the 120 × 120 expected below shows
    // that the page fits the picture itself.
    QImage source(300, 200, QImage::Format_ARGB32);
    source.fill(QColor("#3b82f6"));
    ASSERT_TRUE(source.save(QString::fromStdString((png_dir.path() / "icon_source.png").string())));
    ASSERT_TRUE(source.save(QString::fromStdString((jpeg_dir.path() / "icon_source.jpeg").string()), "JPEG"));
    struct Case {
        std::filesystem::path dir;
        bool icon;
    };
    for (const Case& c : {Case{png_dir.path(), true}, Case{jpeg_dir.path(), true}, Case{empty_dir.path(), false}}) {
        _services.asset_dirs = {c.dir};
        open();
        auto& about = page<AboutPage>();
        ASSERT_EQ(about.icon() != nullptr, c.icon) << c.dir;
        if (c.icon) {
            EXPECT_EQ(about.icon()->pixmap().size(), QSize(120, 120));
        }
        EXPECT_EQ(about.version_label()->text(), QString("Version %1  (build %2)").arg(APP_VERSION, APP_BUILD));
        EXPECT_EQ(about.name_label()->text(), "Tessivo");
    }
    // A build from the source tree finds the project's own icon where the
    // program looks for it, without any folder given by the test.
    _services.asset_dirs = ui::settings::SettingsServices::defaults().asset_dirs;
    open();
    ASSERT_NE(page<AboutPage>().icon(), nullptr) << "no icon in the program's own asset folders";
    EXPECT_EQ(page<AboutPage>().icon()->pixmap().size(), QSize(120, 120));
    QTest::mouseClick(page<AboutPage>().link_label(), Qt::LeftButton);
    ASSERT_EQ(_opened.size(), 1U);
    // rfind() with position 0 can match only at the start, so this is a test for the prefix; the
    // rest of the address is left open.
    EXPECT_EQ(_opened[0].rfind("https://", 0), 0U);
}

} // namespace
} // namespace tessivo::test
