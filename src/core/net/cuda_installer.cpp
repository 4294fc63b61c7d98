/*
 * Downloads the CUDA libraries that GPU acceleration needs from a Python package index and
 * installs them in a cache directory. For each required package, download reads the index
 * metadata, picks the archive for this platform, receives it into memory, compares its SHA-256
 * with the published one and unpacks only the shared libraries into a staging directory. Once the
 * staged set holds the critical libraries, promote swaps it in with a marker file, which
 * is_installed later looks for. Failures are thrown as exceptions, and scoped objects remove the
 * temporary trees on the way out. probe_gpu_name stands apart and asks nvidia-smi for the GPU's
 * name.
 */
#include "core/net/cuda_installer.h"

#include "core/file_io.h"
#include "core/http_client.h"
#include "core/logging.h"
#include "core/net/json_request.h"
#include "core/net/peers.h"
#include "core/quote.h"
#include "core/user_paths.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zip.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>

#if !defined(_WIN32)
#include "core/child_process.h"

#include <sys/utsname.h>
#endif

namespace tessivo::cuda_installer {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

auto logger() {
    return logging::get("tessivo.cuda_installer");
}

// The size test comes first because the subtraction is unsigned and would wrap around for a text
// shorter than the suffix.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string lower(std::string text) {
    // std::tolower is undefined for negative values, so bytes above 127 must pass through unsigned
    // char.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A new directory `prefix` + random letters under `parent`, readable only by us.
fs::path make_unique_dir(const fs::path& parent, const std::string& prefix) {
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 random(seed());
    // The upper bound is inclusive and sizeof counts the terminating zero: 36 letters and digits
    // make 37 bytes, so the last index is 35.
    std::uniform_int_distribution<int> pick(0, sizeof LETTERS - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 8; ++i)
            name += LETTERS[pick(random)];
        fs::path candidate = parent / name;
        // Returns false when the name is already taken, and the loop tries another. Other
        // failures, such as a missing parent, throw at once.
        if (fs::create_directory(candidate)) {
            fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace);
            return candidate;
        }
    }
    throw Error("could not create a temporary directory in " + parent.string());
}

// Removes a directory tree when it goes out of scope, ignoring errors.
class ScopedTree {
public:
    explicit ScopedTree(fs::path path) : _path(std::move(path)) {}
    // Also correct after the tree has been renamed away: removing a path that no longer exists
    // does nothing. promote relies on this.
    ~ScopedTree() {
        std::error_code ignored;
        fs::remove_all(_path, ignored);
    }
    // A copy would delete the same tree a second time, possibly while the other object still uses
    // it.
    ScopedTree(const ScopedTree&) = delete;
    ScopedTree& operator=(const ScopedTree&) = delete;
    const fs::path& path() const { return _path; }

private:
    fs::path _path;
};

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Sha256 {
public:
    Sha256() : _context(EVP_MD_CTX_new()) {
        if (!_context || EVP_DigestInit_ex(_context.get(), EVP_sha256(), nullptr) != 1)
            throw Error("SHA-256 is not available");
    }
    void update(const char* data, size_t size) {
        if (EVP_DigestUpdate(_context.get(), data, size) != 1)
            throw Error("SHA-256 computation failed");
    }
    // Finishes the computation, so call it once and do not call update afterwards. Each byte gives
    // two digits, high half first: 175 becomes "af".
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(_context.get(), digest, &size) != 1)
            throw Error("SHA-256 computation failed");
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            text += DIGITS[digest[i] >> 4];
            text += DIGITS[digest[i] & 15];
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> _context;
};

json fetch_metadata(const std::string& url, const std::string& package, const InstallerOptions& options) {
    http::Request request;
    request.url = url;
    request.follow_redirects = true;
    request.connect_timeout = options.metadata_timeout;
    request.idle_timeout = options.metadata_timeout;
    // The index lists every release of the package: far larger than other answers.
    request.max_body_bytes = MAX_METADATA_BYTES;
    return json_request::fetch(request, {.refused = "Fetching the package information of " + package + " failed: ",
                                         .not_json = "The package information of " + package + " is not valid JSON"});
}

// The first prebuilt archive in the document's order whose file name fits this system.
const json& find_platform_wheel(const json& metadata, const InstallerOptions& options) {
    // Returns a reference into `metadata`, which must therefore outlive the result.
    if (metadata.is_object() && metadata.contains("urls") && metadata["urls"].is_array()) {
        for (const json& entry : metadata["urls"]) {
            if (!entry.is_object())
                continue;
            // Using a JSON value as the default returns the member whatever its type, so an
            // unexpected type is skipped by the comparison below instead of throwing.
            const json type = entry.value("packagetype", json());
            const json filename = entry.value("filename", json(""));
            if (type == "bdist_wheel" && filename.is_string() &&
                wheel_matches_platform(filename.get<std::string>(), options.platform, options.machine))
                return entry;
        }
    }
    throw Error("No compatible wheel found in PyPI metadata for platform " +
                tessivo::quote(os_identifier(options.platform)));
}

// Lower case because the result is compared as text with Sha256::hex, which writes lower-case
// digits. A missing digest is an error, so an archive that cannot be verified is never fetched.
std::string published_digest(const json& entry, const std::string& package) {
    if (entry.contains("digests") && entry["digests"].is_object() && entry["digests"].contains("sha256") &&
        entry["digests"]["sha256"].is_string())
        return lower(entry["digests"]["sha256"].get<std::string>());
    throw Error("The package index lists no SHA-256 digest for the " + package + " archive");
}

// The archive size the index publishes, or -1.
std::int64_t published_size(const json& entry) {
    const json size = entry.value("size", json());
    // The cap keeps an exaggerated size from raising the transfer limit. Without a usable size,
    // the -1 makes require_free_space skip its check and fetch_archive fall back to
    // MAX_ARCHIVE_BYTES.
    if (size.is_number_unsigned() || (size.is_number_integer() && size.get<std::int64_t>() > 0))
        return std::min<std::int64_t>(size.get<std::int64_t>(), MAX_ARCHIVE_BYTES);
    return -1;
}

// Throws when the file system of `folder` has less than `bytes` free.
void require_free_space(const fs::path& folder, std::int64_t bytes, const std::string& what) {
    std::error_code ec;
    const auto space = fs::space(folder, ec);
    // An unknown size or an unreadable file system does not stop the installation; only a known
    // shortage does.
    if (ec || bytes <= 0)
        return;
    // The need is rounded up and the free space down, so the message shows a real gap: 1048577
    // bytes needed with 1048576 free reads as 2 MB against 1 MB.
    if (space.available < static_cast<std::uintmax_t>(bytes))
        throw Error("Not enough free space for " + what + " in " + folder.string() + ": " +
                    std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB needed, " +
                    std::to_string(space.available >> 20) + " MB free");
}

// One object serves all packages of a download. `expected` grows when each response announces its
// length, so with archives of 600 and 400 bytes the callback sees 600 of 600 and then continues
// towards 1000; the fraction can drop in between.
struct Progress {
    std::int64_t received = 0;
    std::int64_t expected = 0;
};

// Receives one archive into memory, hashing it on the way. Returns the archive
// bytes and their SHA-256 (lower-case hex).
std::pair<std::string, std::string> fetch_archive(const std::string& url, const std::string& package,
                                                  const std::atomic<bool>& cancel, Progress& progress,
                                                  const ProgressCallback& on_progress, const InstallerOptions& options,
                                                  std::int64_t size) {
    http::Request request;
    request.url = url;
    request.follow_redirects = true;
    request.connect_timeout = options.archive_timeout;
    request.idle_timeout = options.archive_timeout;
    // Never more than the index says the archive holds; a bound on the whole transfer.
    request.max_body_bytes = size > 0 ? size : MAX_ARCHIVE_BYTES;
    // Derived from the byte limit just set, so it must follow that line. The idle time-out alone
    // would not end a transfer that keeps trickling.
    request.total_timeout = http::download_time_limit(request.max_body_bytes);
    std::string archive;
    Sha256 digest;
    http::Client().stream(
        request,
        [&](const char* data, size_t size) {
            // Checked for each received piece, so a cancellation takes effect when the next data
            // arrives and leaves by exception.
            if (cancel.load())
                throw DownloadCancelled("cancelled during " + package);
            archive.append(data, size);
            digest.update(data, size);
            progress.received += static_cast<std::int64_t>(size);
            if (on_progress)
                on_progress(progress.received, progress.expected);
            return true;
        },
        [&](const http::Response& head, std::int64_t content_length) {
            // An error page must not be taken for archive data, so any status outside 200 to 299
            // ends the download here.
            if (head.status < 200 || head.status > 299)
                throw Error("Downloading " + package + " failed: " + http::status_text(head));
            if (content_length > 0) {
                progress.expected += content_length;
                // Room for the whole archive at once, so it is never copied while growing.
                archive.reserve(static_cast<size_t>(std::min<std::int64_t>(content_length, std::int64_t{4} << 30)));
            }
        });
    return {std::move(archive), digest.hex()};
}

struct ZipDeleter {
    // Closes without writing anything back, which suits an archive opened only for reading.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileDeleter {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The member's file name when it sits directly in the library directory and
// is a shared library; nothing otherwise.
std::optional<std::string> library_member(const std::string& name, Os platform) {
    // Splits off the last two path parts: "a/b/lib/libx.so.1" gives directory "lib" and file
    // "libx.so.1". A member in a deeper folder, such as "lib/sub/libx.so", is left out because its
    // directory is "sub".
    const auto slash = name.rfind('/');
    if (slash == std::string::npos)
        return std::nullopt;
    const std::string file = name.substr(slash + 1);
    const std::string parent = name.substr(0, slash);
    const auto parent_start = parent.rfind('/');
    const std::string directory = parent_start == std::string::npos ? parent : parent.substr(parent_start + 1);
    if (directory != lib_dirname(platform) || !is_shared_lib_name(file, platform))
        return std::nullopt;
    // A name that could leave the staging directory is never written.
    if (file.empty() || file == "." || file == ".." || file.find_first_of("\\:") != std::string::npos)
        return std::nullopt;
    return file;
}

} // namespace

namespace detail {

// Works in two passes: the first selects the libraries and adds up their declared sizes, the
// second writes them. Nothing is written until the total has passed both the limit and the
// free-space check. Folders inside the archive are dropped, so all libraries land side by side in
// `staging`.
void extract_shared_libs(const std::string& archive, const fs::path& staging, Os platform, const std::string& package) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves ownership of the bytes with the caller: libzip reads straight from `archive`,
    // which must stay alive and unchanged until the zip is closed.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (!source)
        throw Error("Could not read the " + package + " archive: " + zip_error_strerror(&error));
    std::unique_ptr<zip_t, ZipDeleter> zip(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!zip) {
        // Opening takes over the source only on success; after a failure it is still ours to free.
        zip_source_free(source);
        // Copied before zip_error_fini, because the text belongs to the error object.
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw Error("The " + package + " archive is not a valid zip archive: " + message);
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    // What the members say they unpack to: checked against the free space
    // first, and each member is cut off where it claims to end.
    std::vector<std::pair<zip_int64_t, std::uint64_t>> members;
    std::uint64_t total = 0;
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* raw_name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
        if (!raw_name || !library_member(raw_name, platform))
            continue;
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &stat) != 0 ||
            (stat.valid & ZIP_STAT_SIZE) == 0)
            throw Error("Could not read " + std::string(raw_name) + " from the " + package + " archive");
        // Written as a subtraction so that a huge declared size cannot overflow the sum. `total`
        // never exceeds the limit, so the difference cannot wrap either.
        if (stat.size > static_cast<std::uint64_t>(MAX_EXTRACTED_BYTES) - total)
            throw Error("The " + package + " archive unpacks to more than " +
                        std::to_string(MAX_EXTRACTED_BYTES >> 20) + " MB");
        total += stat.size;
        members.emplace_back(index, stat.size);
    }
    require_free_space(staging, static_cast<std::int64_t>(total), "the " + package + " libraries");
    std::vector<char> buffer(1 << 20);
    // The recorded index and size tie this pass to what the first one approved.
    for (const auto& [index, size] : members) {
        const char* raw_name = zip_get_name(zip.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
        if (!raw_name)
            continue;
        const auto file = library_member(raw_name, platform);
        if (!file)
            continue;
        std::uint64_t written = 0;
        std::unique_ptr<zip_file_t, ZipFileDeleter> member(
            zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0));
        if (!member)
            throw Error("Could not read " + std::string(raw_name) + " from the " + package +
                        " archive: " + zip_strerror(zip.get()));
        const fs::path target = staging / *file;
        // Truncation means that of two members with the same file name, the later one wins.
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!out)
            throw Error("Could not write " + target.string());
        for (;;) {
            const zip_int64_t got = zip_fread(member.get(), buffer.data(), buffer.size());
            if (got < 0)
                throw Error("Could not read " + std::string(raw_name) + " from the " + package +
                            " archive: " + zip_file_strerror(member.get()));
            if (got == 0)
                break;
            written += static_cast<std::uint64_t>(got);
            // Checked before the write, so no more than the declared size reaches the disk even if
            // the data unpacks to more.
            if (written > size)
                throw Error("The " + package + " archive's " + *file + " is larger than the archive says");
            out.write(buffer.data(), static_cast<std::streamsize>(got));
        }
        // Closing flushes the buffered data, so the stream is tested afterwards; a full disk may
        // show only at this point.
        out.close();
        if (!out)
            throw Error("Could not write " + target.string());
    }
}

} // namespace detail

namespace {

// Removes what an interrupted earlier promotion left next to `target`.
void remove_leftovers(const fs::path& parent, const std::string& name) {
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        // rfind with position 0 is a prefix test. For a target named "cuda" it matches names such
        // as ".cuda.old-" followed by random letters, the form promote creates.
        if (entry.rfind("." + name + ".old-", 0) == 0 || entry.rfind("." + name + ".new-", 0) == 0) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

// Puts the staged libraries at `target` with the marker, so that at every
// moment either the previous installation or the new one is complete there:
// the new tree is built next to the target, the old one is renamed aside, the
// new one renamed in, and only then the old one deleted. An old tree that
// cannot be moved is left alone (and reported), never half deleted.
void promote(const fs::path& staging, const fs::path& target) {
    const fs::path parent = target.parent_path();
    fs::create_directories(parent);
    const std::string name = target.filename().string();
    remove_leftovers(parent, name);

    ScopedTree fresh(make_unique_dir(parent, "." + name + ".new-"));
    // Only the unique name is wanted: the empty directory is removed so that the rename or copy
    // below can create the tree under that name.
    fs::remove(fresh.path());
    std::error_code moved;
    fs::rename(staging, fresh.path(), moved);
    if (moved)
        fs::copy(staging, fresh.path(), fs::copy_options::recursive); // another file system
    // Written after the libraries are in place and before the tree takes its final name, so a
    // marker at the target means a complete set.
    write_file_atomically(fresh.path() / MARKER_FILENAME, "ok");

    std::error_code ec;
    // symlink_status does not follow links, so a dangling link at the target counts as existing
    // and is moved aside like an old installation.
    if (!fs::exists(fs::symlink_status(target, ec))) {
        fs::rename(fresh.path(), target, ec);
        if (ec)
            throw Error("Could not install the GPU runtime in " + target.string() + ": " + ec.message());
        return;
    }
    ScopedTree old(make_unique_dir(parent, "." + name + ".old-"));
    // Frees the name for the rename. From then on `old` stands for the previous installation and
    // deletes it when promote returns.
    fs::remove(old.path());
    fs::rename(target, old.path(), ec);
    if (ec)
        throw Error("Could not replace the previous GPU runtime in " + target.string() + ": " + ec.message());
    fs::rename(fresh.path(), target, ec);
    if (ec) {
        std::error_code ignored;
        fs::rename(old.path(), target, ignored);
        throw Error("Could not install the GPU runtime in " + target.string() + ": " + ec.message());
    }
}

} // namespace

// Gives an empty string when the system does not tell, and wheel_matches_platform then accepts no
// archive.
std::string current_machine() {
#if defined(_WIN32)
    const char* arch = std::getenv("PROCESSOR_ARCHITECTURE");
    return arch ? arch : "";
#else
    struct utsname name {};
    if (uname(&name) != 0)
        return "";
    return name.machine;
#endif
}

bool wheel_matches_platform(const std::string& filename, Os platform, const std::string& machine) {
    // Only 64-bit x86 archives exist for both packages; on any other processor nothing fits.
    const std::string arch = lower(machine);
    if (arch != "x86_64" && arch != "amd64")
        return false;
    if (platform == Os::windows)
        return ends_with(filename, "win_amd64.whl");
    // Both parts count: "x-manylinux_2_27_x86_64.whl" fits, while a musllinux build or one ending
    // in "aarch64.whl" does not.
    if (platform == Os::linux_os)
        return filename.find("manylinux") != std::string::npos && ends_with(filename, "x86_64.whl");
    return false;
}

std::string lib_dirname(Os platform) {
    return platform == Os::windows ? "bin" : "lib";
}

bool is_shared_lib_name(const std::string& name, Os platform) {
    if (platform == Os::windows)
        return ends_with(name, ".dll");
    if (platform == Os::linux_os)
        return name.find(".so") != std::string::npos;
    return false;
}

// An empty list means the platform is not supported: is_installed then answers false and download
// throws UnsupportedPlatform.
std::vector<std::string> critical_libs(Os platform) {
    if (platform == Os::windows)
        return {"cublas64_12.dll", "cudnn64_9.dll"};
    if (platform == Os::linux_os)
        return {"libcublas.so.12", "libcudnn.so.9"};
    return {};
}

std::string metadata_url(const std::string& index_url, const std::string& package) {
    std::string path = PYPI_JSON_PATH;
    // 9 is the length of "{package}". The path constant must contain that placeholder, or replace
    // throws.
    path.replace(path.find("{package}"), 9, package);
    return (index_url.empty() ? peers::package_index_url() : index_url) + path;
}

fs::path cache_dir() {
    return user_cache_dir() / CACHE_SUBDIR;
}

// Needs the marker and each critical library, so a tree from which a library was later deleted
// counts as not installed. A file that cannot be examined counts as missing.
bool is_installed(const InstallerOptions& options) {
    const auto critical = critical_libs(options.platform);
    if (critical.empty())
        return false;
    const fs::path dir = options.cache_dir.value_or(cache_dir());
    std::error_code ec;
    if (!fs::is_regular_file(dir / MARKER_FILENAME, ec))
        return false;
    for (const auto& library : critical) {
        if (!fs::is_regular_file(dir / library, ec))
            return false;
    }
    return true;
}

void uninstall(const InstallerOptions& options) {
    std::error_code ignored;
    fs::remove_all(options.cache_dir.value_or(cache_dir()), ignored);
}

void download(const ProgressCallback& on_progress, const std::atomic<bool>& cancel, const InstallerOptions& options) {
    const auto critical = critical_libs(options.platform);
    if (critical.empty())
        throw UnsupportedPlatform("GPU acceleration is not available on " +
                                  tessivo::quote(os_identifier(options.platform)));

    ScopedTree temp(make_unique_dir(fs::temp_directory_path(), "tessivo-cuda-dl-"));
    // A subdirectory, so that promote can rename it away while `temp` still cleans up its own
    // directory on every exit.
    const fs::path staging = temp.path() / "staging";
    fs::create_directory(staging);

    Progress progress;
    for (const std::string package : REQUIRED_PACKAGES) {
        if (cancel.load())
            throw DownloadCancelled("cancelled before " + package);
        const json metadata = fetch_metadata(metadata_url(options.index_url, package), package, options);
        // Refers into `metadata`, so that object must stay alive for the rest of this round.
        const json& entry = find_platform_wheel(metadata, options);
        const std::string published = published_digest(entry, package);
        const json url = entry.value("url", json());
        if (!url.is_string())
            throw Error("The package index lists no address for the " + package + " archive");

        const std::int64_t size = published_size(entry);
        // Checked before the transfer, on the temporary and the target file system, which may
        // differ. The published size is that of the packed archive; extract_shared_libs checks the
        // unpacked size later.
        require_free_space(staging, size, "the " + package + " archive");
        require_free_space(options.cache_dir.value_or(cache_dir()).parent_path(), size, "the GPU runtime");
        auto [archive, digest] =
            fetch_archive(url.get<std::string>(), package, cancel, progress, on_progress, options, size);
        // Must come before unpacking, so that bytes which do not match the index never reach the
        // zip reader.
        if (digest != published)
            throw Error(
                fmt::format("SHA-256 mismatch for the {} archive: expected {}, got {}", package, published, digest));
        detail::extract_shared_libs(archive, staging, options.platform, package);
    }

    // Looks at the staged files after all packages are unpacked, since the critical libraries are
    // spread over them. A gap throws before promote, leaving an existing installation untouched.
    std::vector<std::string> missing;
    for (const auto& library : critical) {
        std::error_code ec;
        if (!fs::is_regular_file(staging / library, ec))
            missing.push_back(library);
    }
    if (!missing.empty()) {
        std::string names;
        for (const auto& library : missing)
            names += (names.empty() ? "" : ", ") + library;
        throw Error("CUDA download incomplete \u2014 missing libraries: " + names);
    }
    promote(staging, options.cache_dir.value_or(cache_dir()));
}

std::optional<std::string> probe_gpu_name(std::chrono::milliseconds timeout) {
    // Each failed probe ends as an empty result with a debug message, so callers see no exception
    // from a missing or failing nvidia-smi.
    const auto fail = [](const std::string& reason) -> std::optional<std::string> {
        logger()->debug("probe_gpu_name failed: {}", reason);
        return std::nullopt;
    };
#if defined(_WIN32)
    (void)timeout;
    return fail("not implemented on Windows");
#else
    ChildResult run;
    try {
        run = run_child({.argv = {"nvidia-smi", "--query-gpu=name", "--format=csv,noheader"},
                         .timeout = timeout,
                         .output_limit = 65536});
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Tested before the signal and the exit status, so the log names the time-out even when the
    // run reports those too.
    if (run.timed_out)
        return fail("nvidia-smi timed out after " + std::to_string(timeout.count()) + " ms");
    if (run.signal != 0)
        return fail("nvidia-smi was ended by signal " + std::to_string(run.signal));
    // An absent exit status also differs from 0 and is logged as -1.
    if (run.exit_status != 0)
        return fail("nvidia-smi exited with status " + std::to_string(run.exit_status.value_or(-1)));

    const std::string& output = run.out;
    const auto first = output.find_first_not_of(" \t\r\n\v\f");
    // A successful run that printed only white space also gives no name, without a log message.
    if (first == std::string::npos)
        return std::nullopt;
    const auto last = output.find_last_not_of(" \t\r\n\v\f");
    std::string names = output.substr(first, last - first + 1);
    // Text mode: Windows-style line ends become plain ones.
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        // Drops a carriage return only in front of a line feed: "A\r\nB" becomes "A\nB", while a
        // lone one stays. With several GPUs the result holds one name per line.
        if (names[i] == '\r' && i + 1 < names.size() && names[i + 1] == '\n')
            continue;
        text += names[i];
    }
    return text;
#endif
}

} // namespace tessivo::cuda_installer
