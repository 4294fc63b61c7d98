// A folder chosen as a speech model: what is accepted, and what the refusal says.
#include "core/file_io.h"
#include "core/recognition/model_folder.h"
#include "support/temp_home.h"
#include "support/test_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace tessivo;
using namespace tessivo::recognition;
using ::testing::HasSubstr;

namespace {

// A copy of the test model without some files, or with one replaced.
fs::path model_copy(const fs::path& where, const std::vector<std::string>& drop,
                    const std::map<std::string, std::string>& replace = {}) {
    fs::create_directories(where);
    for (const auto& entry : fs::directory_iterator(test::model_dir())) {
        const auto name = entry.path().filename().string();
        // Names are compared whole. A name in drop that the model folder does not hold removes
        // nothing and raises no error, so the copy is then complete.
        if (std::find(drop.begin(), drop.end(), name) == drop.end()) {
            fs::copy_file(entry.path(), where / name);
        }
    }
    // Replacements come after the copy because copy_file throws when its target exists: written
    // first, a new model.bin would stop the loop at that name.
    for (const auto& [name, content] : replace) {
        write_file_atomically(where / name, content);
    }
    return where;
}

TEST(ModelFolder, AcceptsAModelAndSaysWhatIsMissingOtherwise) {
    test::TempDir dir;
    const auto good = check_model_folder(test::model_dir());
    EXPECT_TRUE(good.ok) << good.problem;
    EXPECT_EQ(good.vocabulary_size, 51865u);
    EXPECT_FALSE(good.english_only);
    EXPECT_TRUE(good.problem.empty());

    struct Case {
        const char* name;
        fs::path folder;
        std::vector<std::string> missing;
        const char* problem;
    };
    fs::create_directories(dir.path() / "empty");
    write_file_atomically(dir.path() / "a-file", "x");
    // The folders are built while the array is initialised, and each needs its own name under dir,
    // since a second copy into the same one would throw. An empty missing list marks a refusal
    // that names no absent file: 4096 bytes of 'x' as model.bin are present but unreadable, while
    // a model.bin of zero bytes counts as missing.
    const Case cases[] = {
        {"empty folder",
         dir.path() / "empty",
         {"config.json", "model.bin", "vocabulary.json or vocabulary.txt"},
         "This folder is not a speech model: config.json, model.bin and vocabulary.json or vocabulary.txt are "
         "missing."},
        {"no weights",
         model_copy(dir.path() / "no-bin", {"model.bin"}),
         {"model.bin"},
         "This folder is not a speech model: model.bin is missing."},
        {"no vocabulary",
         model_copy(dir.path() / "no-vocab", {"vocabulary.txt"}),
         {"vocabulary.json or vocabulary.txt"},
         "vocabulary.json or vocabulary.txt is missing."},
        {"empty weights",
         model_copy(dir.path() / "zero", {}, {{"model.bin", ""}}),
         {"model.bin"},
         "model.bin is missing."},
        {"garbage weights",
         model_copy(dir.path() / "junk", {}, {{"model.bin", std::string(4096, 'x')}}),
         {},
         "This folder's model cannot be read: "},
        {"broken config",
         model_copy(dir.path() / "cfg", {}, {{"config.json", "{\"suppress_ids\": "}}),
         {},
         "This folder's model cannot be read: "},
        {"not a folder", dir.path() / "a-file", {}, "is not a folder."},
        {"absent", dir.path() / "nowhere", {}, "is not a folder."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto check = check_model_folder(c.folder);
        EXPECT_FALSE(check.ok);
        // The list must match whole, order included. The message only has to contain the expected
        // text, which leaves room for a path or further detail around it.
        EXPECT_EQ(check.missing, c.missing);
        EXPECT_THAT(check.problem, HasSubstr(c.problem));
    }

    // An English-only vocabulary (one token fewer) is recognised as such.
    std::string vocabulary = read_file(test::model_dir() / "vocabulary.txt");
    // Cuts the last line. The search starts at size - 2 to step over the final newline, which
    // would otherwise be found first and nothing erased. For "a\nb\nc\n" (size 6) it finds index 3
    // and erases from 4, leaving "a\nb\n".
    vocabulary.erase(vocabulary.rfind('\n', vocabulary.size() - 2) + 1);
    const auto en = check_model_folder(model_copy(dir.path() / "en", {}, {{"vocabulary.txt", vocabulary}}));
    EXPECT_TRUE(en.ok) << en.problem;
    EXPECT_EQ(en.vocabulary_size, 51864u);
    EXPECT_TRUE(en.english_only);
}

TEST(ModelFolder, SettingsThatNameAFolder) {
    // Must exist before the calls below: "~" is expected to expand to its path, and "tiny" is
    // looked up in its empty cache.
    test::TempHome home;
    // Only the settings that start with "/", "~/" or "./" count as folders. A dot or dash inside a
    // name, as in "tiny.en", does not make it one, nor does an empty setting.
    const std::pair<const char*, bool> cases[] = {
        {"base", false},         {"tiny.en", false},      {"large-v3", false}, {"", false},
        {"/opt/models/x", true}, {"~/models/tiny", true}, {"./model", true},
    };
    for (const auto& [setting, folder] : cases) {
        EXPECT_EQ(is_model_folder_setting(setting), folder) << setting;
    }
    EXPECT_EQ(model_folder_path("~/models/tiny"), home.path() / "models/tiny");
    EXPECT_EQ(model_folder_path("/opt/x"), fs::path("/opt/x"));
    EXPECT_TRUE(model_available(test::model_dir().string()));
    EXPECT_FALSE(model_available((home.path() / "nothing").string()));
    EXPECT_FALSE(model_available("tiny")); // nothing in this home's hub cache
}

} // namespace
