// Truncated, bit-flipped and foreign model files are rejected with an error naming the file and
// the problem, never a crash.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include "asr/model/model_file.h"
#include "asr/whisper_runtime.h"

namespace fs = std::filesystem;
using namespace tessivo::asr;

namespace {

// Gives an empty path when the variable is unset; SetUp checks that model.bin exists before
// anything is read.
fs::path golden_model() {
    const char* v = std::getenv("TESSIVO_ASR_GOLDEN_DIR");
    return v ? fs::path(v) / "g3-f32-v2json-80mel-d64" / "model" : fs::path();
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets a scratch folder holding every reference file except model.bin, which the test
// writes itself, usually as a damaged copy of _bytes. The reference folder is only read.
class BadModel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(golden_model() / "model.bin"))
            GTEST_SKIP() << "reference model directory not available";
        _bytes = read_all(golden_model() / "model.bin");
        // The process id keeps parallel test processes apart. Tests within one process reuse the
        // name, so leftovers are removed first.
        _dir = fs::temp_directory_path() / ("tessivo_asr_bad_" + std::to_string(::getpid()));
        fs::remove_all(_dir);
        fs::create_directories(_dir);
        for (const auto& e : fs::directory_iterator(golden_model()))
            if (e.path().filename() != "model.bin")
                fs::copy_file(e.path(), _dir / e.path().filename());
    }
    void TearDown() override {
        // The path is still empty when SetUp skipped before choosing a folder.
        if (!_dir.empty())
            fs::remove_all(_dir);
    }
    void write_model(const std::vector<std::uint8_t>& b) {
        std::ofstream out(_dir / "model.bin", std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // Writes the bytes as model.bin and loads the folder. An empty string means the load
    // succeeded; an exception other than AsrError is not caught and fails the test.
    std::string load_error(const std::vector<std::uint8_t>& b) {
        write_model(b);
        try {
            WhisperRuntime::load(_dir, {"float32", 1});
        } catch (const AsrError& e) {
            return e.what();
        }
        return "";
    }
    std::vector<std::uint8_t> _bytes;
    fs::path _dir;
};

// The baseline for the other tests: if the untouched copy did not load, their rejections would
// prove nothing.
TEST_F(BadModel, IntactCopyLoads) {
    EXPECT_EQ(load_error(_bytes), "");
}

TEST_F(BadModel, TruncatedFileIsRejectedWithItsName) {
    // The cuts range from an empty file, through the header and the middle, to a file short of a
    // single byte.
    for (size_t keep : {size_t{0}, size_t{3}, size_t{20}, size_t{200}, _bytes.size() / 2, _bytes.size() - 1}) {
        std::vector<std::uint8_t> cut(_bytes.begin(), _bytes.begin() + keep);
        const std::string err = load_error(cut);
        EXPECT_NE(err.find("model.bin"), std::string::npos) << keep << ": " << err;
        EXPECT_TRUE(err.find("truncated") != std::string::npos || err.find("empty") != std::string::npos)
            << keep << ": " << err;
    }
}

TEST_F(BadModel, ForeignAndWrongSpecFilesAreRejected) {
    const std::string json = "{\"not\": \"a model\"}";
    // The version is a little-endian 32-bit number, so the first four characters of the JSON text
    // read as 0x6f6e227b.
    EXPECT_NE(load_error({json.begin(), json.end()}).find("binary version"), std::string::npos);
    // A translation model's header: version 6, spec "TransformerSpec".
    std::vector<std::uint8_t> other = {6, 0, 0, 0, 16, 0};
    // The length 16 stored above counts these 15 letters plus the zero byte that begins the next
    // insert.
    const std::string name = "TransformerSpec";
    other.insert(other.end(), name.begin(), name.end());
    other.insert(other.end(), {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_NE(load_error(other).find("not a Whisper model"), std::string::npos) << load_error(other);
    std::vector<std::uint8_t> future = _bytes;
    future[0] = 7;
    EXPECT_NE(load_error(future).find("unsupported binary version 7"), std::string::npos);
}

TEST_F(BadModel, WrongShapesAndMissingFilesAreRejected) {
    // Vocabulary that does not match the embedding table.
    {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the load.
        std::ofstream(_dir / "vocabulary.json") << "[\"a\", \"b\"]";
        EXPECT_NE(load_error(_bytes).find("vocabulary has 2 tokens"), std::string::npos);
        // Restored so that the next check can fail only for the missing file.
        fs::copy_file(golden_model() / "vocabulary.json", _dir / "vocabulary.json",
                      fs::copy_options::overwrite_existing);
    }
    fs::remove(_dir / "vocabulary.json");
    EXPECT_NE(load_error(_bytes).find("no vocabulary.json or vocabulary.txt"), std::string::npos);
    EXPECT_THROW(WhisperRuntime::load(_dir / "absent"), AsrError);
}

TEST_F(BadModel, RandomBitFlipsInTheTableNeverCrash) {
    // Flips anywhere before the first large payload: header, names, ranks, dims, types, sizes.
    std::mt19937 rng(42);
    const size_t region = std::min<size_t>(_bytes.size(), 4096);
    int rejected = 0;
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<std::uint8_t> b = _bytes;
        b[rng() % region] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        // Parses from memory, without the folder, which keeps 300 trials cheap. A flip may be
        // harmless, for instance inside a name, so a single trial need not be rejected; when it
        // is, the message must begin with the file name.
        try {
            ModelFile f = ModelFile::parse(b, "model.bin");
            (void)f;
        } catch (const AsrError& e) {
            ++rejected;
            EXPECT_EQ(std::string(e.what()).rfind("model.bin: ", 0), 0u) << e.what();
        }
    }
    EXPECT_GT(rejected, 0);
    // A corrupted dimension of a known variable is caught by the shape checks of the loader.
    std::vector<std::uint8_t> b = _bytes;
    const std::string key = "encoder/conv1/weight";
    auto it = std::search(b.begin(), b.end(), key.begin(), key.end());
    ASSERT_NE(it, b.end());
    // The name is followed by a zero byte, then the rank, then the dimensions. Checking that the
    // rank is 3 confirms the offset before the next byte is changed; a dimension of 64 would
    // become 65.
    const size_t rank_at = (it - b.begin()) + key.size() + 1;
    ASSERT_EQ(b[rank_at], 3);
    b[rank_at + 1] ^= 1; // first dimension (d_model) changes, byte size no longer matches
    const std::string err = load_error(b);
    EXPECT_NE(err.find("encoder/conv1/weight"), std::string::npos) << err;
}

} // namespace

// Model folders come from the network: a FIFO or a device where a file
// belongs is refused at once, a JSON file nested without end is refused, and a
// number too large for its field does not wrap into a plausible one.
TEST_F(BadModel, HostileFolderFilesAreRefusedWithoutWaitingOrWrapping) {
    write_model(_bytes);
    // Unlike load_error this does not write model.bin, which is itself replaced by a FIFO below;
    // opening a FIFO for writing would wait for a reader.
    const auto error_of_load = [&] {
        try {
            WhisperRuntime::load(_dir, {"float32", 1});
        } catch (const AsrError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    fs::remove(_dir / "vocabulary.json");
    // Opening a FIFO for reading waits for a writer, and /dev/zero never ends, so the type must be
    // checked before any read. The device is reached through a symlink.
    for (const char* special : {"fifo", "/dev/zero"}) {
        SCOPED_TRACE(special);
        fs::remove(_dir / "vocabulary.txt");
        if (std::string(special) == "fifo")
            ASSERT_EQ(::mkfifo((_dir / "vocabulary.txt").c_str(), 0600), 0);
        else
            fs::create_symlink(special, _dir / "vocabulary.txt");
        EXPECT_NE(error_of_load().find("vocabulary.txt: not a regular file"), std::string::npos) << error_of_load();
    }
    fs::remove(_dir / "vocabulary.txt");
    fs::copy_file(golden_model() / "vocabulary.json", _dir / "vocabulary.json");

    fs::remove(_dir / "model.bin");
    ASSERT_EQ(::mkfifo((_dir / "model.bin").c_str(), 0600), 0);
    EXPECT_NE(error_of_load().find("not a regular file"), std::string::npos) << error_of_load();
    // The FIFO has to go before write_model opens that path.
    fs::remove(_dir / "model.bin");
    write_model(_bytes);

    // The brackets balance, so the text is well-formed JSON and depth is the only ground for
    // refusal.
    std::ofstream(_dir / "config.json") << std::string(100000, '[') << std::string(100000, ']');
    EXPECT_NE(error_of_load().find("nested deeper than 64 levels"), std::string::npos) << error_of_load();
    fs::remove(_dir / "config.json");
    if (fs::exists(golden_model() / "config.json"))
        fs::copy_file(golden_model() / "config.json", _dir / "config.json");

    // The first is 2^32 + 80 and the last 2^64 + 80; cut to 32 or 64 bits each would become a
    // believable 80. The other two lie below the minimum of 1.
    for (const char* size : {"4294967376", "-80", "0", "18446744073709551696"}) {
        std::ofstream(_dir / "preprocessor_config.json") << "{\"feature_size\": " << size << "}";
        EXPECT_NE(error_of_load().find("'feature_size' should be an integer from 1 to 1024"), std::string::npos)
            << size << ": " << error_of_load();
    }
    fs::remove(_dir / "preprocessor_config.json");
    // A clean load at the end shows that every replaced file was put back, so each error above
    // came from its own change.
    EXPECT_EQ(error_of_load(), "");
}
