/*
 * Tests how ModelHub downloads a speech model into the cache layout of the Hugging Face hub, and
 * what is left on disk or sent over the network when that goes wrong. A typical test starts a
 * local HubStandIn over the test model's folder, points a ModelHub with a fresh cache at it and
 * compares the snapshot with the source files. The hub can be told to cut, corrupt, oversize or
 * redirect model.bin, and its request log shows what the client asked for. Settings from the
 * environment are made with ScopedEnv, so blocks and the order of declarations decide which of
 * them a call sees.
 */
#include "core/errors.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/recognition/model_hub.h"
#include "support/hub_stand_in.h"
#include "support/log_capture.h"
#include "support/raw_peer.h"
#include "support/temp_home.h"
#include "support/test_models.h"
#include "support/tls_peer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tessivo;
using namespace tessivo::recognition;
using ::testing::HasSubstr;

namespace {

// In the cache the slash becomes two dashes: models--Systran--faster-whisper-tiny. The size name
// "tiny" in model_is_cached() leads to the same folder.
const std::string REPO = "Systran/faster-whisper-tiny";
// What a snapshot has to contain. The sum of their sizes is also the total that the progress
// reports are checked against.
const std::vector<std::string> MODEL_FILES{"config.json", "model.bin", "tokenizer.json", "vocabulary.txt"};

// model.bin is redirected to an address under /cdn/, so this counts transfers of the large file
// and leaves out the requests on its resolve address.
std::size_t count_cdn_gets(const test::HubStandIn& hub) {
    std::size_t n = 0;
    for (const auto& r : hub.requests()) {
        // rfind from position 0 can match at the very start only, which makes it a "starts with"
        // test.
        n += r.path.rfind("/cdn/", 0) == 0 ? 1 : 0;
    }
    return n;
}

// ASSERT_TRUE leaves this helper but not the calling test. is_regular_file follows links, so a
// dangling one fails here.
void expect_snapshot_matches_source(const fs::path& snapshot) {
    for (const auto& name : MODEL_FILES) {
        ASSERT_TRUE(fs::is_regular_file(snapshot / name)) << name;
        EXPECT_EQ(read_file(snapshot / name), read_file(test::model_dir() / name)) << name;
    }
}

// The port in addr stays 0, which lets the kernel choose a free one; getsockname then tells which.
// Once the socket is closed nothing listens there, and a connection is refused at once instead of
// timing out.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(fd);
    // Checked after the close, so the descriptor is released on failure as well.
    if (!bound)
        throw std::runtime_error("cannot pick a free loopback port");
    return ntohs(addr.sin_port);
}

} // namespace

TEST(ModelHub, FreshDownloadLaysOutTheCacheAndIsNotRepeated) {
    test::HubStandIn hub(REPO, test::model_dir());
    test::TempDir cache;
    const ModelHub models(hub.endpoint(), cache.path());
    EXPECT_FALSE(models.cached_snapshot(REPO));

    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto snapshot = models.fetch(REPO, [&](auto got, auto total) { progress.emplace_back(got, total); });

    const fs::path folder = cache.path() / "models--Systran--faster-whisper-tiny";
    EXPECT_EQ(snapshot, folder / "snapshots" / hub.commit());
    // The ref holds the bare commit; a trailing newline would fail this comparison.
    EXPECT_EQ(read_file(folder / "refs" / "main"), hub.commit());
    expect_snapshot_matches_source(snapshot);
    // Links into the blobs, the large file under its content hash.
    ASSERT_TRUE(fs::is_symlink(snapshot / "model.bin"));
    // The link is relative: from snapshots/<commit>/ two levels up is the model's folder, and
    // blobs lies in it. The cache can therefore be moved as a whole.
    EXPECT_EQ(fs::read_symlink(snapshot / "model.bin"), fs::path("../../blobs") / hub.sha256_of("model.bin"));
    // Only the model's files: no README, no description file of the fixture.
    EXPECT_FALSE(fs::exists(snapshot / "README.md"));
    EXPECT_FALSE(fs::exists(snapshot / "model_info.json"));
    // A finished blob is named by a bare hash and has no extension, while a partial one ends in
    // ".incomplete".
    for (const auto& entry : fs::directory_iterator(folder / "blobs")) {
        EXPECT_EQ(entry.path().extension(), "") << "left over: " << entry.path();
    }
    // Progress counts every byte once and ends at the total.
    ASSERT_FALSE(progress.empty());
    // Added up from the source files, so it does not depend on the sizes that the hub described.
    std::int64_t total = 0;
    for (const auto& name : MODEL_FILES) {
        total += static_cast<std::int64_t>(fs::file_size(test::model_dir() / name));
    }
    EXPECT_EQ(progress.back(), std::make_pair(total, total));
    // Pairs compare by their first value first, so a byte count that falls back, for instance at
    // the start of the next file, would fail here.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // A complete snapshot is used without asking the hub again.
    const auto before = hub.requests().size();
    EXPECT_EQ(models.fetch(REPO), snapshot);
    // This ModelHub has another endpoint, not the local hub, so the snapshot can come from the
    // shared cache alone.
    EXPECT_EQ(ModelHub("http://127.0.0.1:1", cache.path()).fetch(REPO), snapshot);
    EXPECT_EQ(hub.requests().size(), before);
}

TEST(ModelHub, CutConnectionIsResumedWithARangeRequest) {
    test::HubStandIn hub(REPO, test::model_dir());
    test::TempDir cache;
    const ModelHub models(hub.endpoint(), cache.path());
    // 3 MiB, that is 3145728 bytes; model.bin has to be larger than this for the cut to happen.
    const std::size_t cut = 3 * 1024 * 1024;
    // Applies to one download by default, so the second fetch below runs to its end.
    hub.cut_model_after(cut);

    try {
        models.fetch(REPO);
        FAIL() << "a cut connection must fail the download";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("model.bin"));
    }
    // Nothing that loads as a model: no ref, no snapshot entry for model.bin.
    const fs::path folder = cache.path() / "models--Systran--faster-whisper-tiny";
    EXPECT_FALSE(models.cached_snapshot(REPO));
    EXPECT_FALSE(fs::exists(folder / "refs" / "main"));
    EXPECT_FALSE(fs::exists(folder / "snapshots" / hub.commit() / "model.bin"));
    // The partial file carries the hash of the finished blob, which is how a later fetch can find
    // it again.
    const fs::path partial = folder / "blobs" / (hub.sha256_of("model.bin") + ".incomplete");
    ASSERT_TRUE(fs::exists(partial));
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    // May be less than the cut: the hub counts what it sent, the file holds what was received and
    // written.
    EXPECT_LE(kept, cut);

    const auto sent_before = hub.model_bytes_sent();
    const auto snapshot = models.fetch(REPO);
    expect_snapshot_matches_source(snapshot);
    const auto model_size = fs::file_size(test::model_dir() / "model.bin");
    // If all 3145728 bytes before the cut were kept, the second attempt may send just model_size -
    // 3145728. A restart from zero would send the full size.
    EXPECT_EQ(hub.model_bytes_sent() - sent_before, model_size - kept) << "only the rest is fetched";
    // Differs from an empty range, so a failure tells "no such request" from "a request without a
    // Range header". The loop leaves the range of the last transfer.
    std::string last_range = "none";
    for (const auto& r : hub.requests()) {
        if (r.path.rfind("/cdn/", 0) == 0) {
            last_range = r.range;
        }
    }
    // Offsets count from 0: with 3145728 bytes kept, the last one is 3145727 and the rest starts
    // at 3145728. The open end asks for everything after it.
    EXPECT_EQ(last_range, "bytes=" + std::to_string(kept) + "-");
    EXPECT_FALSE(fs::exists(partial));
}

TEST(ModelHub, CorruptBlobIsDetectedAndDiscarded) {
    test::HubStandIn hub(REPO, test::model_dir());
    test::TempDir cache;
    const ModelHub models(hub.endpoint(), cache.path());
    hub.corrupt_model(true);
    try {
        models.fetch(REPO);
        FAIL() << "a corrupt model.bin must be refused";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("corrupt"));
        // The message names the expected hash, so that the user can tell which file was meant.
        EXPECT_THAT(e.what(), HasSubstr(hub.sha256_of("model.bin")));
    }
    const fs::path folder = cache.path() / "models--Systran--faster-whisper-tiny";
    EXPECT_FALSE(models.cached_snapshot(REPO));
    EXPECT_FALSE(fs::exists(folder / "blobs" / hub.sha256_of("model.bin")));
    // Neither name may stay. Under the plain hash the bad file would pass for a finished blob; as
    // a partial one it would be resumed and its wrong bytes kept.
    EXPECT_FALSE(fs::exists(folder / "blobs" / (hub.sha256_of("model.bin") + ".incomplete")));

    // The next attempt starts over and succeeds.
    hub.corrupt_model(false);
    expect_snapshot_matches_source(models.fetch(REPO));
}

TEST(ModelHub, CancelKeepsThePartialFileForLater) {
    test::HubStandIn hub(REPO, test::model_dir());
    test::TempDir cache;
    const ModelHub models(hub.endpoint(), cache.path());
    // Shared by the two callbacks: the progress one writes it, the cancel one reads it. The
    // download is thus cancelled once more than 1000000 bytes have been reported.
    std::int64_t seen = 0;
    EXPECT_THROW(models.fetch(
                     REPO, [&](auto got, auto) { seen = got; }, [&] { return seen > 1000000; }),
                 DownloadCancelled);
    EXPECT_FALSE(models.cached_snapshot(REPO));
    expect_snapshot_matches_source(models.fetch(REPO));
    // One transfer from the cancelled attempt and one from the second. That a resumed transfer
    // asks for the rest only is checked in CutConnectionIsResumedWithARangeRequest.
    EXPECT_EQ(count_cdn_gets(hub), 2u);
}

TEST(ModelHub, ClearErrorsForUnreachableHubAndUnknownRepository) {
    test::TempDir cache;
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
    try {
        ModelHub(dead, cache.path()).fetch(REPO);
        FAIL();
    } catch (const Error& e) {
        // The whole address is expected in the message, port included, so that a wrong endpoint
        // setting shows.
        EXPECT_THAT(e.what(), HasSubstr("Could not reach the model hub at " + dead));
    }
    test::HubStandIn hub(REPO, test::model_dir());
    try {
        // The local hub serves REPO alone, so any other name is unknown to it.
        ModelHub(hub.endpoint(), cache.path()).fetch("Systran/faster-whisper-huge");
        FAIL();
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Systran/faster-whisper-huge was not found"));
    }
}

TEST(ModelHub, OnlyACompleteSnapshotCountsAsCached) {
    // Needed by the last part, which uses the default cache folder under the home directory.
    test::TempHome home;
    test::HubStandIn hub(REPO, test::model_dir());
    {
        test::TempDir cache;
        // Holds until the end of this block; the part after it tests the default folder.
        test::ScopedEnv env("HUGGINGFACE_HUB_CACHE", cache.path().string());
        EXPECT_EQ(hub_cache_dir(), cache.path());
        for (const char* size : {"tiny", "base", "small", "medium", "large-v3", "tiny.en"}) {
            EXPECT_FALSE(model_is_cached(size)) << size;
        }
        // What interrupted downloads leave: an empty folder, blobs without a ref, a
        // ref to a snapshot whose model.bin link points at a blob that is gone.
        const fs::path small = cache.path() / "models--Systran--faster-whisper-small";
        fs::create_directories(small / "blobs");
        write_file_atomically(small / "blobs" / "abc.incomplete", "partial");
        EXPECT_FALSE(model_is_cached("small"));
        // A plain file where the model's folder should be: the answer has to be "not cached", not
        // an exception.
        write_file_atomically(cache.path() / "models--Systran--faster-whisper-base", "x");
        EXPECT_FALSE(model_is_cached("base"));

        const ModelHub models(hub.endpoint(), cache.path());
        const fs::path snapshot = models.fetch(REPO);
        EXPECT_TRUE(model_is_cached("tiny"));
        EXPECT_FALSE(model_is_cached("small"));
        // Resolved while the link still works; after the rename there would be nothing for
        // canonical() to follow.
        const fs::path blob = fs::canonical(snapshot / "model.bin");
        fs::rename(blob, blob.string() + ".moved");
        EXPECT_FALSE(model_is_cached("tiny")) << "dangling model.bin link";
        fs::rename(blob.string() + ".moved", blob);
        EXPECT_TRUE(model_is_cached("tiny"));
        // Blobs and snapshot stay complete. Without the ref nothing says which commit is the
        // current one.
        fs::remove(cache.path() / "models--Systran--faster-whisper-tiny" / "refs" / "main");
        EXPECT_FALSE(model_is_cached("tiny")) << "no ref";
    }
    test::ScopedEnv unset("HUGGINGFACE_HUB_CACHE", std::nullopt);
    EXPECT_EQ(hub_cache_dir(), home.path() / ".cache" / "huggingface" / "hub");
    // An empty folder in the default place, so that "medium" is refused there too and not just
    // under the variable.
    fs::create_directories(home.path() / ".cache/huggingface/hub/models--Systran--faster-whisper-medium");
    EXPECT_FALSE(model_is_cached("medium"));
    // Given no cache folder, ModelHub has to use the same default that model_is_cached() looks in.
    ModelHub(hub.endpoint()).fetch(REPO);
    EXPECT_TRUE(model_is_cached("tiny"));
}

TEST(ModelHub, AFailedDownloadLeavesNothingThatLooksLikeAModel) {
    test::TempDir cache;
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
    const fs::path folder = cache.path() / "models--Systran--faster-whisper-tiny";
    // Unreachable hub, unknown repository, cancel before the first byte: no folder stays.
    EXPECT_THROW(ModelHub(dead, cache.path()).fetch(REPO), Error);
    EXPECT_FALSE(fs::exists(folder));
    test::HubStandIn hub(REPO, test::model_dir());
    EXPECT_THROW(ModelHub(hub.endpoint(), cache.path()).fetch("Systran/faster-whisper-huge"), Error);
    EXPECT_FALSE(fs::exists(cache.path() / "models--Systran--faster-whisper-huge"));
    // No progress callback, and a cancel callback that says yes the first time it is asked.
    EXPECT_THROW(ModelHub(hub.endpoint(), cache.path()).fetch(REPO, {}, [] { return true; }), DownloadCancelled);
    EXPECT_FALSE(fs::exists(folder));
    // (A cut after some bytes keeps the partial blob: CutConnectionIsResumedWithARangeRequest.)
}

// A hub that sends more than it described is stopped at once: the file on
// disk never grows past the described size, and no more than a little of the
// excess crosses the network.
TEST(ModelHub, ModelSentPastItsDescribedSizeIsStoppedAtThatSize) {
    test::HubStandIn hub(REPO, test::model_dir());
    test::TempDir cache;
    const ModelHub models(hub.endpoint(), cache.path());
    // Smaller than the real model.bin, so the hub has more to send than it described.
    const std::int64_t described = 300000;
    hub.announce_model_size(described);
    // An announced length can be compared before the body is read. Without one, the excess shows
    // only by counting the bytes as they arrive.
    for (const bool announced_length : {true, false}) {
        SCOPED_TRACE(announced_length ? "length announced" : "sent without end");
        hub.send_model_without_end(!announced_length);
        try {
            models.fetch(REPO);
            // Not FAIL(), which would leave the test and skip the second round.
            ADD_FAILURE() << "a model larger than described was accepted";
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(std::to_string(described)));
        }
        const fs::path blobs = cache.path() / "models--Systran--faster-whisper-tiny" / "blobs";
        for (const auto& entry : fs::directory_iterator(blobs)) {
            // Covers partial files as well, whatever their names, since it looks at each entry in
            // the folder.
            EXPECT_LE(static_cast<std::int64_t>(entry.file_size()), described) << entry.path();
        }
        EXPECT_FALSE(models.cached_snapshot(REPO));
    }
    // 64 MiB over both rounds together. The bound is loose because the hub may fill network
    // buffers before it notices that the client has gone.
    EXPECT_LT(hub.model_bytes_sent(), std::size_t{64} << 20);
}

TEST(ModelHub, TooLittleFreeSpaceStopsBeforeTheDownload) {
    test::HubStandIn hub(REPO, test::model_dir());
    test::TempDir cache;
    const ModelHub models(hub.endpoint(), cache.path());
    // 2 to the power of 55 bytes are 32 PiB. Only the description claims this size; the file
    // behind it stays small.
    hub.announce_model_size(std::int64_t{1} << 55);
    try {
        models.fetch(REPO);
        FAIL() << "no file system here has 32 PiB free";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Not enough free space for model.bin"));
    }
    // The description alone has to be enough to refuse: no transfer of model.bin may have begun.
    EXPECT_EQ(count_cdn_gets(hub), 0u);
}

TEST(ModelHub, EndlessDescriptionIsCutOff) {
    test::HubStandIn hub(REPO, test::model_dir());
    test::TempDir cache;
    const ModelHub models(hub.endpoint(), cache.path());
    // The client needs a size limit of its own here, as waiting for the end of the description
    // would never finish.
    hub.describe_without_end(true);
    try {
        models.fetch(REPO);
        FAIL();
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("larger than"));
    }
}

// An https hub that sends model.bin's address as plain http is not followed.
TEST(ModelHub, RedirectFromHttpsToHttpIsRefused) {
    test::TestCertificate certificate;
    test::HubStandIn hub(REPO, test::model_dir(), std::make_pair(certificate.cert(), certificate.key()));
    test::HubStandIn plain(REPO, test::model_dir());
    test::TempDir cache;
    const ModelHub models(hub.endpoint(), cache.path());
    // Shows that the certificate and https work, so the failure below can be put down to the
    // redirect.
    expect_snapshot_matches_source(models.fetch(REPO)); // https works as such

    // A new cache: in the first one the snapshot is complete, and fetch() would return it without
    // meeting the redirect.
    test::TempDir other_cache;
    const ModelHub downgraded(hub.endpoint(), other_cache.path());
    hub.redirect_model_to(plain.endpoint() + "/cdn/" + hub.sha256_of("model.bin"));
    try {
        downgraded.fetch(REPO);
        FAIL();
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("not https"));
    }
    // Refused before connecting: the plain hub has not seen a single request.
    EXPECT_TRUE(plain.requests().empty());
}

// The hub's standard variables, as its own client library reads them.
TEST(ModelHub, CacheFolderFollowsTheHubVariablesInTheirOrder) {
    test::TempHome home;
    const fs::path& h = home.path();
    // The columns stand in order of precedence. std::nullopt means that the variable is not set,
    // "" that it is set but empty.
    struct Case {
        std::optional<std::string> hf_hub_cache, huggingface_hub_cache, hf_home, xdg_cache_home;
        fs::path expected;
    };
    // In the third row the empty HF_HUB_CACHE counts as not set, so "/b" wins. The two cache
    // variables name the folder itself, while HF_HOME gets "hub" appended and XDG_CACHE_HOME
    // "huggingface/hub".
    const std::vector<Case> cases{
        {"/a", "/b", "/c", "/d", "/a"},
        {std::nullopt, "/b", "/c", "/d", "/b"},
        {"", "/b", "/c", "/d", "/b"},
        {std::nullopt, std::nullopt, "/c", "/d", "/c/hub"},
        {std::nullopt, std::nullopt, std::nullopt, "/d", "/d/huggingface/hub"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, h / ".cache" / "huggingface" / "hub"},
    };
    for (const auto& c : cases) {
        // All four are set or cleared for each row, so nothing from the environment of the test
        // run can decide the result.
        test::ScopedEnv a("HF_HUB_CACHE", c.hf_hub_cache);
        test::ScopedEnv b("HUGGINGFACE_HUB_CACHE", c.huggingface_hub_cache);
        test::ScopedEnv d("HF_HOME", c.hf_home);
        test::ScopedEnv e("XDG_CACHE_HOME", c.xdg_cache_home);
        EXPECT_EQ(hub_cache_dir(), c.expected) << c.expected;
    }
}

TEST(ModelHub, EndpointOfflineAndTokenComeFromTheEnvironment) {
    {
        test::ScopedEnv unset("HF_ENDPOINT", std::nullopt);
        EXPECT_EQ(default_hub_endpoint(), BUILT_IN_HUB_ENDPOINT);
    }
    // Both trailing slashes have to go and the path "/hf" has to stay, as addresses are built by
    // appending to the endpoint.
    test::ScopedEnv mirror("HF_ENDPOINT", "https://mirror.example.org/hf//");
    EXPECT_EQ(default_hub_endpoint(), "https://mirror.example.org/hf");

    // Cleared so that HF_HUB_OFFLINE alone decides in the rows below.
    test::ScopedEnv transformers("TRANSFORMERS_OFFLINE", std::nullopt);
    for (const auto& [value, offline] :
         std::vector<std::pair<std::optional<std::string>, bool>>{{"1", true},
                                                                  {"on", true},
                                                                  {"Yes", true},
                                                                  {"TRUE", true},
                                                                  {"0", false},
                                                                  {"off", false},
                                                                  {"", false},
                                                                  {std::nullopt, false}}) {
        test::ScopedEnv env("HF_HUB_OFFLINE", value);
        EXPECT_EQ(hub_offline(), offline) << value.value_or("(unset)");
    }
    // Blanks alone count as no token, and the newline after the next one is trimmed; inside an
    // HTTP header it would end the line.
    test::ScopedEnv empty("HF_TOKEN", " ");
    EXPECT_FALSE(hub_token());
    test::ScopedEnv token("HF_TOKEN", "hf_secret\n");
    EXPECT_EQ(hub_token(), "hf_secret");
}

TEST(ModelHub, DownloadsThroughTheMirrorInHfEndpoint) {
    test::HubStandIn hub(REPO, test::model_dir());
    test::TempDir cache;
    // The added slash checks that the endpoint is normalized on this way too, as the comparison
    // below expects it without one.
    test::ScopedEnv mirror("HF_ENDPOINT", hub.endpoint() + "/");
    test::ScopedEnv offline("HF_HUB_OFFLINE", std::nullopt);
    test::ScopedEnv place("HF_HUB_CACHE", cache.path().string());
    // Built after the variables are set, since a ModelHub without arguments takes its endpoint and
    // cache folder from them.
    const ModelHub models;
    EXPECT_EQ(models.endpoint(), hub.endpoint());
    expect_snapshot_matches_source(models.fetch(REPO));
    EXPECT_TRUE(fs::exists(cache.path() / "models--Systran--faster-whisper-tiny" / "refs" / "main"));
    EXPECT_FALSE(hub.requests().empty());
}

TEST(ModelHub, OfflineModeUsesTheCacheAndNeverTheNetwork) {
    test::HubStandIn hub(REPO, test::model_dir());
    test::TempDir cache;
    test::ScopedEnv mirror("HF_ENDPOINT", hub.endpoint());
    test::ScopedEnv place("HF_HUB_CACHE", cache.path().string());
    {
        test::ScopedEnv offline("HF_HUB_OFFLINE", "1");
        try {
            ModelHub().fetch(REPO);
            FAIL() << "downloaded in offline mode";
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), HasSubstr("offline mode is on (HF_HUB_OFFLINE)"));
            // The message names the repository as well as the variable, so the user knows what is
            // missing and which setting forbids the download.
            EXPECT_THAT(e.what(), HasSubstr(REPO));
        }
        EXPECT_TRUE(hub.requests().empty());
    }
    {
        // Goes online once to fill the cache that the offline part below relies on.
        test::ScopedEnv online("HF_HUB_OFFLINE", std::nullopt);
        ModelHub().fetch(REPO);
    }
    // Taken after the real download, so that any further request would show as a difference.
    const auto before = hub.requests().size();
    test::ScopedEnv offline("HF_HUB_OFFLINE", "yes");
    expect_snapshot_matches_source(ModelHub().fetch(REPO));
    EXPECT_TRUE(model_is_cached("tiny"));
    EXPECT_EQ(hub.requests().size(), before);
}

// The user's https_proxy carries the whole download, the file storage's
// redirect included.
TEST(ModelHub, DownloadsThroughTheUsersProxy) {
    test::TestCertificate certificate;
    test::HubStandIn hub(REPO, test::model_dir(), std::make_pair(certificate.cert(), certificate.key()));
    test::RawPeer proxy;
    // The digits after the last colon: an endpoint ending in ":43210" gives "43210".
    const std::string port = hub.endpoint().substr(hub.endpoint().rfind(':') + 1);
    // The proxy leads its tunnels to the local hub whatever host is asked for, so the host name
    // used below need not lead anywhere by itself.
    proxy.tunnel_to(std::stoi(port));
    test::TempDir cache;
    test::ScopedEnv https_proxy("https_proxy", proxy.url());
    // An exception list from the user's environment could let the client go round the proxy.
    test::ScopedEnv no_proxy("no_proxy", std::nullopt);
    test::ScopedEnv offline("HF_HUB_OFFLINE", std::nullopt);
    // Not the loopback address of the hub, so that the request is one a proxy is used for.
    const std::string remote = std::string("https://") + test::PROXIED_HOST + ":" + port;
    expect_snapshot_matches_source(ModelHub(remote, cache.path()).fetch(REPO));
    EXPECT_EQ(count_cdn_gets(hub), 1u);
    ASSERT_FALSE(proxy.requests().empty());
    for (const auto& request : proxy.requests()) {
        // The space after the port ends the match: port 4321 would not pass for 43210.
        EXPECT_THAT(request, ::testing::StartsWith("CONNECT " + std::string(test::PROXIED_HOST) + ":" + port + " "));
    }
}

// The token goes to the hub's own address, and not to the host that the hub
// sends the large file to; nor does a remote plain-http mirror get it.
TEST(ModelHub, TokenIsSentToTheHubOnly) {
    test::HubStandIn hub(REPO, test::model_dir());
    test::HubStandIn storage(REPO, test::model_dir());
    // The storage is a second server on the same loopback address, so the two differ by port
    // alone; that has to be enough to withhold the token.
    hub.redirect_model_to(storage.endpoint() + "/cdn/" + hub.sha256_of("model.bin"));
    test::TempDir cache;
    test::ScopedEnv token("HF_TOKEN", "hf_private_token");
    test::ScopedEnv offline("HF_HUB_OFFLINE", std::nullopt);
    // Set before the capture starts, so that the debug messages are searched for the token too.
    logging::set_level(spdlog::level::debug);
    test::LogCapture logs;
    expect_snapshot_matches_source(ModelHub(hub.endpoint(), cache.path()).fetch(REPO));

    ASSERT_FALSE(hub.requests().empty());
    for (const auto& r : hub.requests()) {
        EXPECT_EQ(r.authorization, "Bearer hf_private_token") << r.method << " " << r.path;
    }
    ASSERT_EQ(count_cdn_gets(storage), 1u);
    // And when the hub's own download address redirects to the storage host.
    hub.redirect_model_to("");
    // One hop further than before: the client first goes to the hub's own download address, where
    // the token belongs, and is sent to the storage from there.
    hub.redirect_stored_model_to(storage.endpoint() + "/cdn/" + hub.sha256_of("model.bin"));
    // The first cache already holds the complete snapshot, and a fetch into it would send no
    // request.
    test::TempDir second_cache;
    expect_snapshot_matches_source(ModelHub(hub.endpoint(), second_cache.path()).fetch(REPO));
    // Counted over both downloads, one transfer each; the loop below then checks the headers of
    // both.
    ASSERT_EQ(count_cdn_gets(storage), 2u);
    for (const auto& r : storage.requests()) {
        EXPECT_EQ(r.authorization, "") << r.method << " " << r.path;
    }

    // A remote address over plain http, a scheme that is not http at all, and a name with no
    // scheme. Each has to be refused with an error that names the endpoint but not the token.
    for (const std::string endpoint : {"http://hub.example.org", "ftp://127.0.0.1", "mirror"}) {
        try {
            // download() and not fetch(), which would find the complete snapshot in this cache and
            // return without looking at the endpoint.
            ModelHub(endpoint, cache.path()).download(REPO);
            FAIL() << endpoint;
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), HasSubstr(endpoint));
            EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("hf_private_token")));
        }
    }
    // Guards the next check: an empty capture would pass it without proving anything.
    EXPECT_FALSE(logs.text().empty());
    EXPECT_FALSE(logs.contains("hf_private_token")) << logs.text();
}
