#include "core/errors.h"
#include "core/file_io.h"
#include "core/recognition/model_hub.h"
#include "recognition/hub_stand_in.h"
#include "recognition/test_models.h"
#include "support/temp_home.h"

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

const std::string REPO = "Systran/faster-whisper-tiny";
const std::vector<std::string> MODEL_FILES{"config.json", "model.bin", "tokenizer.json", "vocabulary.txt"};

std::size_t count_cdn_gets(const test::HubStandIn& hub) {
    std::size_t n = 0;
    for (const auto& r : hub.requests()) {
        n += r.path.rfind("/cdn/", 0) == 0 ? 1 : 0;
    }
    return n;
}

void expect_snapshot_matches_source(const fs::path& snapshot) {
    for (const auto& name : MODEL_FILES) {
        ASSERT_TRUE(fs::is_regular_file(snapshot / name)) << name;
        EXPECT_EQ(read_file(snapshot / name), read_file(test::model_dir() / name)) << name;
    }
}

int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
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
    EXPECT_EQ(read_file(folder / "refs" / "main"), hub.commit());
    expect_snapshot_matches_source(snapshot);
    // Links into the blobs, the large file under its content hash.
    ASSERT_TRUE(fs::is_symlink(snapshot / "model.bin"));
    EXPECT_EQ(fs::read_symlink(snapshot / "model.bin"), fs::path("../../blobs") / hub.sha256_of("model.bin"));
    // Only the model's files: no README, no description file of the fixture.
    EXPECT_FALSE(fs::exists(snapshot / "README.md"));
    EXPECT_FALSE(fs::exists(snapshot / "model_info.json"));
    for (const auto& entry : fs::directory_iterator(folder / "blobs")) {
        EXPECT_EQ(entry.path().extension(), "") << "left over: " << entry.path();
    }
    // Progress counts every byte once and ends at the total.
    ASSERT_FALSE(progress.empty());
    std::int64_t total = 0;
    for (const auto& name : MODEL_FILES) {
        total += static_cast<std::int64_t>(fs::file_size(test::model_dir() / name));
    }
    EXPECT_EQ(progress.back(), std::make_pair(total, total));
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // A complete snapshot is used without asking the hub again.
    const auto before = hub.requests().size();
    EXPECT_EQ(models.fetch(REPO), snapshot);
    EXPECT_EQ(ModelHub("http://127.0.0.1:1", cache.path()).fetch(REPO), snapshot);
    EXPECT_EQ(hub.requests().size(), before);
}

TEST(ModelHub, CutConnectionIsResumedWithARangeRequest) {
    test::HubStandIn hub(REPO, test::model_dir());
    test::TempDir cache;
    const ModelHub models(hub.endpoint(), cache.path());
    const std::size_t cut = 3 * 1024 * 1024;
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
    const fs::path partial = folder / "blobs" / (hub.sha256_of("model.bin") + ".incomplete");
    ASSERT_TRUE(fs::exists(partial));
    const auto kept = fs::file_size(partial);
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, cut);

    const auto sent_before = hub.model_bytes_sent();
    const auto snapshot = models.fetch(REPO);
    expect_snapshot_matches_source(snapshot);
    const auto model_size = fs::file_size(test::model_dir() / "model.bin");
    EXPECT_EQ(hub.model_bytes_sent() - sent_before, model_size - kept) << "only the rest is fetched";
    std::string last_range = "none";
    for (const auto& r : hub.requests()) {
        if (r.path.rfind("/cdn/", 0) == 0) {
            last_range = r.range;
        }
    }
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
        EXPECT_THAT(e.what(), HasSubstr(hub.sha256_of("model.bin")));
    }
    const fs::path folder = cache.path() / "models--Systran--faster-whisper-tiny";
    EXPECT_FALSE(models.cached_snapshot(REPO));
    EXPECT_FALSE(fs::exists(folder / "blobs" / hub.sha256_of("model.bin")));
    EXPECT_FALSE(fs::exists(folder / "blobs" / (hub.sha256_of("model.bin") + ".incomplete")));

    // The next attempt starts over and succeeds.
    hub.corrupt_model(false);
    expect_snapshot_matches_source(models.fetch(REPO));
}

TEST(ModelHub, CancelKeepsThePartialFileForLater) {
    test::HubStandIn hub(REPO, test::model_dir());
    test::TempDir cache;
    const ModelHub models(hub.endpoint(), cache.path());
    std::int64_t seen = 0;
    EXPECT_THROW(models.fetch(
                     REPO, [&](auto got, auto) { seen = got; }, [&] { return seen > 1000000; }),
                 DownloadCancelled);
    EXPECT_FALSE(models.cached_snapshot(REPO));
    expect_snapshot_matches_source(models.fetch(REPO));
    EXPECT_EQ(count_cdn_gets(hub), 2u);
}

TEST(ModelHub, ClearErrorsForUnreachableHubAndUnknownRepository) {
    test::TempDir cache;
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
    try {
        ModelHub(dead, cache.path()).fetch(REPO);
        FAIL();
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Could not reach the model hub at " + dead));
    }
    test::HubStandIn hub(REPO, test::model_dir());
    try {
        ModelHub(hub.endpoint(), cache.path()).fetch("Systran/faster-whisper-huge");
        FAIL();
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("Systran/faster-whisper-huge was not found"));
    }
}

TEST(ModelHub, ModelIsCachedLooksOnlyForTheFolder) {
    test::TempHome home;
    {
        test::TempDir cache;
        test::ScopedEnv env("HUGGINGFACE_HUB_CACHE", cache.path().string());
        EXPECT_EQ(hub_cache_dir(), cache.path());
        for (const char* size : {"tiny", "base", "small", "medium", "large-v3"}) {
            EXPECT_FALSE(model_is_cached(size)) << size;
        }
        // An empty folder (an interrupted download) counts as cached.
        fs::create_directories(cache.path() / "models--Systran--faster-whisper-small");
        EXPECT_TRUE(model_is_cached("small"));
        EXPECT_FALSE(model_is_cached("base"));
        // A file of that name is not a folder.
        write_file_atomically(cache.path() / "models--Systran--faster-whisper-base", "x");
        EXPECT_FALSE(model_is_cached("base"));
    }
    test::ScopedEnv unset("HUGGINGFACE_HUB_CACHE", std::nullopt);
    EXPECT_EQ(hub_cache_dir(), home.path() / ".cache" / "huggingface" / "hub");
    fs::create_directories(home.path() / ".cache/huggingface/hub/models--Systran--faster-whisper-medium");
    EXPECT_TRUE(model_is_cached("medium"));
}
