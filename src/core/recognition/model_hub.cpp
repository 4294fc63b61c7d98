/*
 * Finds speech models in the local hub cache and downloads what is missing over HTTP.
 * ModelHub::fetch returns a complete cached snapshot or goes on to download, which takes a process
 * lock and a file lock and runs download_locked. That asks the hub for the commit and its files,
 * fetches each missing file into blobs under its ETag, links it into snapshots/<commit>, and
 * writes the ref last, so a ref written here names a snapshot that was complete at that time. One
 * Run object carries the connection, the token and the progress counts through all these steps.
 */
#include "core/recognition/model_hub.h"

#include "core/errors.h"
#include "core/file_io.h"
#include "core/http_client.h"
#include "core/json_file.h"
#include "core/logging.h"
#include "core/recognition/model_folder.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <tuple>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#ifndef TESSIVO_HUB_ENDPOINT
// A build can define another default address; HF_ENDPOINT replaces either one at run time.
#define TESSIVO_HUB_ENDPOINT "https://huggingface.co"
#endif

namespace tessivo::recognition {

namespace fs = std::filesystem;

namespace {

// The files a speech model needs; nothing else of the repository is fetched.
bool is_model_file(const std::string& name) {
    return name == "config.json" || name == "preprocessor_config.json" || name == "model.bin" ||
           name == "tokenizer.json" || name.rfind("vocabulary.", 0) == 0;
}

// Names from the hub become file names here: accept only plain names.
bool is_safe_file_name(const std::string& name) {
    // The first character cannot be a dot and no slash is allowed, so neither ".." nor a path gets
    // through. ETags are held to the same rule because they name the blob files.
    static const std::regex ok("[A-Za-z0-9_][A-Za-z0-9._-]{0,127}");
    return std::regex_match(name, ok);
}

// Upper-case digits are refused. Commit ids are tested with length 40 and SHA-256 hashes with
// length 64.
bool is_hex(const std::string& s, std::size_t length) {
    return s.size() == length && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Guards names used under refs and snapshots. A branch name with a slash in it does not pass.
bool is_safe_revision(const std::string& s) {
    static const std::regex ok("[A-Za-z0-9_][A-Za-z0-9._-]{0,99}");
    return std::regex_match(s, ok);
}

// Turns W/"abc" and "abc" both into abc, so that the bare value can serve as a blob name and be
// compared with a hash.
std::string normalise_etag(std::string etag) {
    if (etag.rfind("W/", 0) == 0) {
        etag.erase(0, 2);
    }
    // The length test keeps a lone quote mark from being taken as both the opening and the closing
    // one.
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
        etag = etag.substr(1, etag.size() - 2);
    }
    return etag;
}

std::string url_quote(const std::string& s, bool keep_slash) {
    std::string out;
    // The bytes are read as unsigned because isalnum is undefined for negative values, and so that
    // each escape has exactly two digits. A slash in a revision becomes %2F and stays within one
    // path segment, while repository ids keep theirs.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// scheme://host[:port] of an address.
std::string origin_of(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        return {};
    }
    const auto path_start = url.find('/', scheme_end + 3);
    return path_start == std::string::npos ? url : url.substr(0, path_start);
}

// Returns 64 lower-case hex digits, the form that download_blob compares directly with the ETag.
// The file is read in pieces of 1 MiB, so a large model does not have to fit in memory.
std::string sha256_file(const fs::path& path) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw Error("SHA-256 is not available");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Error("cannot read " + path.string());
    }
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually hits the end of the file and marks the stream as failed although
        // it delivered bytes, so the count decides and not the stream state.
        if (in.gcount() > 0) {
            EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

// A file that is absent or cannot be examined counts as 0 bytes, which callers treat as nothing to
// resume.
std::int64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

// Holds an exclusive lock on a file for its lifetime (other processes
// downloading into the same cache wait).
class FileLock {
public:
    // Waits until any other holder lets go. The lock file stays on disk afterwards: deleting it
    // could leave two processes holding locks on two different files of the same name. On Windows
    // this does nothing.
    explicit FileLock(const fs::path& path) {
#if !defined(_WIN32)
        fs::create_directories(path.parent_path());
        // O_CLOEXEC keeps programs started meanwhile from inheriting the descriptor, and with it a
        // share in the lock.
        _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (_fd < 0 || ::flock(_fd, LOCK_EX) != 0) {
            // The destructor does not run when a constructor throws, so the descriptor is closed
            // by hand here.
            if (_fd >= 0) {
                ::close(_fd);
            }
            throw Error("cannot lock " + path.string());
        }
#else
        (void)path;
#endif
    }
    ~FileLock() {
#if !defined(_WIN32)
        ::flock(_fd, LOCK_UN);
        ::close(_fd);
#endif
    }
    // A copy would unlock and close the same descriptor a second time.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int _fd = -1;
};

// Lets one download run at a time in this process, whatever the repository. On Windows it is the
// only lock, since FileLock does nothing there.
std::mutex& download_mutex() {
    static std::mutex m;
    return m;
}

// Filled by describe_file. The ETag doubles as the blob's file name, and the location is the
// address to download from, which may be on another host.
struct RemoteFile {
    std::string name;
    std::string etag;
    // Stays -1 when the hub gives no size; the size checks are then skipped and
    // MAX_MODEL_FILE_BYTES is the limit.
    std::int64_t size = -1;
    std::string location;
};

std::string home_directory() {
    for (const char* var : {"HOME", "USERPROFILE"}) {
        if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
            return v;
        }
    }
    throw Error("cannot find the home directory (HOME is not set)");
}

bool starts_with_nocase(const std::string& text, std::string_view prefix) {
    // The length is compared first because std::equal reads as many characters of the text as the
    // prefix has.
    return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// A variable's value; nullptr when it is unset or empty.
const char* env_value(const char* name) {
    // The pointer belongs to the environment and may become invalid when the variable is changed,
    // so callers copy the value or use it at once.
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

bool equals_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The host of an address, without port, user or brackets.
std::string host_of(const std::string& url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) {
        return {};
    }
    // When no path follows, find_first_of returns npos and the count becomes huge, which substr
    // cuts down to the rest of the text.
    std::string authority = url.substr(scheme_end + 3, url.find_first_of("/?#", scheme_end + 3) - (scheme_end + 3));
    // Everything up to the last @ is user information. Without this step "localhost:x@other" would
    // pass for localhost.
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    // Brackets are handled before the port because an IPv6 address contains colons itself:
    // "[::1]:8080" gives "::1". An unclosed bracket gives an empty host, which check_endpoint
    // refuses.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string::npos ? std::string{} : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

bool is_loopback_host(const std::string& host) {
    static const std::regex ipv4_loopback("127\\.[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}");
    return equals_nocase(host, "localhost") || host == "::1" || std::regex_match(host, ipv4_loopback);
}

// Throws unless the hub address is http(s) with a host, plain http only to
// this machine (a token may be sent there).
void check_endpoint(const std::string& endpoint) {
    const bool https = starts_with_nocase(endpoint, "https://");
    const bool http = starts_with_nocase(endpoint, "http://");
    if ((!https && !http) || host_of(endpoint).empty()) {
        throw Error(fmt::format("The model hub address '{}' (HF_ENDPOINT) is not an http or https address", endpoint));
    }
    if (http && !is_loopback_host(host_of(endpoint))) {
        throw Error(fmt::format(
            "The model hub address '{}' (HF_ENDPOINT) uses plain http to another machine; use https", endpoint));
    }
}

// Links snapshots/<commit>/<name> to the blob (relative link), or copies the
// blob where links cannot be made.
void link_snapshot_file(const fs::path& blob, const fs::path& target) {
    fs::create_directories(target.parent_path());
    std::error_code ec;
    // create_symlink fails where something already exists, such as an old link whose blob is gone.
    fs::remove(target, ec);
    // The link normally reads ../../blobs/<etag>, so it still works after the whole cache has been
    // moved.
    fs::create_symlink(fs::relative(blob, target.parent_path()), target, ec);
    if (ec) {
        fs::copy_file(blob, target, fs::copy_options::overwrite_existing);
    }
}

// A snapshot the runtime can load: config.json, model.bin and a vocabulary
// present and not empty, and every file in it readable (no link left pointing
// at a blob that is gone).
bool snapshot_complete(const fs::path& snapshot) {
    std::error_code ec;
    const auto present = [&](const char* name) {
        // The error code is tested last because a failed file_size returns a huge number rather
        // than zero.
        return fs::is_regular_file(snapshot / name, ec) && fs::file_size(snapshot / name, ec) > 0 && !ec;
    };
    if (!(present("config.json") && present("model.bin") &&
          (present("vocabulary.json") || present("vocabulary.txt")))) {
        return false;
    }
    for (fs::directory_iterator it(snapshot, ec), end; !ec && it != end; it.increment(ec)) {
        // is_regular_file follows links, so a dangling link makes the snapshot incomplete, and so
        // does a subfolder.
        if (!fs::is_regular_file(it->path(), ec)) {
            return false;
        }
    }
    return !ec;
}

// After a download that failed or was cancelled: a repository folder that
// holds nothing worth resuming (no ref, no blob with content) is removed, so
// nothing of it is mistaken for a model later.
void remove_empty_download(const fs::path& folder) {
    std::error_code ec;
    if (fs::exists(folder / "refs", ec)) {
        return;
    }
    // If there is no blobs folder the iterator reports an error, the loop is skipped and the
    // repository folder is removed.
    for (fs::recursive_directory_iterator it(folder / "blobs", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && it->file_size(ec) > 0) {
            return; // a partial blob: the next download resumes it
        }
    }
    fs::remove_all(folder, ec);
}

// Throws when the file system of `folder` has less than `bytes` free.
void require_free_space(const fs::path& folder, std::int64_t bytes, const std::string& name) {
    std::error_code ec;
    const auto space = fs::space(folder, ec);
    // The download goes ahead when the free space cannot be read, or when the byte count is not
    // positive because the size is unknown or nothing is left to fetch.
    if (ec || bytes <= 0 || space.available >= static_cast<std::uintmax_t>(bytes)) {
        return;
    }
    // The need is rounded up and the free space down, so the message does not contradict itself:
    // 1,500,000 bytes needed with 1,400,000 free reads as 2 MB needed, 1 MB free.
    throw Error(fmt::format("Not enough free space for {} in {}: {} MB needed, {} MB free", name, folder.string(),
                            (bytes + (1 << 20) - 1) >> 20, space.available >> 20));
}

// One download run: the peer, the progress so far and the cancel check.
struct Run {
    // The references point at arguments and locals of ModelHub::download and at the hub's own
    // members, so a Run must not outlive that call.
    const http::Client& client;
    const std::string& endpoint;
    const std::string& repo_id;
    const DownloadProgress& progress;
    const CancelCheck& cancelled;
    const std::optional<std::string>& token;
    // Counts bytes over all files of the run, including those found in partial files from earlier
    // runs. It goes down again when such a partial file is discarded.
    std::int64_t received = 0;
    // The sum of the known sizes. A file of unknown size adds nothing, so received can grow beyond
    // it.
    std::int64_t total = 0;

    // The token goes to the hub itself only: same scheme, host and port.
    void authorize(http::Request& request) const {
        // The test looks at the address of each request, because describe_file may hand out a
        // location on another host, which then gets no token.
        if (token && equals_nocase(origin_of(request.url), origin_of(endpoint))) {
            request.headers.emplace_back("Authorization", "Bearer " + *token);
        }
    }

    void check_cancel() const {
        // An empty cancel check is allowed and means that the run cannot be cancelled.
        if (cancelled && cancelled()) {
            throw DownloadCancelled("download of " + repo_id + " cancelled");
        }
    }
    // Rewords connection failures so that the message names the hub. HTTP error statuses are left
    // for the caller to judge.
    http::Response send(const http::Request& request) const {
        try {
            return client.send(request);
        } catch (const http::HttpError& e) {
            throw Error(fmt::format("Could not reach the model hub at {}: {}", endpoint, e.what()));
        }
    }
};

// The commit a revision is at, and the model files of the repository.
std::pair<std::string, std::vector<std::string>> describe_revision(const Run& run, const std::string& revision) {
    http::Request request;
    request.url = fmt::format("{}/api/models/{}/revision/{}", run.endpoint, url_quote(run.repo_id, true),
                              url_quote(revision, false));
    request.total_timeout = std::chrono::milliseconds(60000);
    run.authorize(request);
    const auto info = run.send(request);
    // The hint about HF_TOKEN is added for 401 and 403 when no token was sent; a plain 404 does
    // not get it.
    if (info.status == 401 || info.status == 403 || info.status == 404) {
        throw Error(fmt::format(
            "Model repository {} was not found on {} ({}){}", run.repo_id, run.endpoint, http::status_text(info),
            info.status != 404 && !run.token ? "; a private or gated repository needs an access token in HF_TOKEN"
                                             : ""));
    }
    if (info.status != 200) {
        throw Error(
            fmt::format("The model hub at {} answered {} for {}", run.endpoint, http::status_text(info), run.repo_id));
    }
    std::string commit;
    std::vector<std::string> names;
    try {
        std::tie(commit, names) = detail::read_revision(info.body);
    } catch (const std::exception& e) {
        throw Error(fmt::format("The model hub at {} sent an unusable description of {}: {}", run.endpoint, run.repo_id,
                                e.what()));
    }
    // The commit goes unquoted into addresses and becomes a folder name under snapshots, so
    // nothing but 40 hex digits is accepted.
    if (!is_hex(commit, 40)) {
        throw Error(fmt::format("The model hub at {} sent an invalid commit id for {}", run.endpoint, run.repo_id));
    }
    // Stops here, before any file is requested, when the repository has no weights.
    if (std::find(names.begin(), names.end(), "model.bin") == names.end()) {
        throw Error(fmt::format("{} on {} holds no model.bin", run.repo_id, run.endpoint));
    }
    return {commit, names};
}

// What one file is (content hash, size) and where to get it.
RemoteFile describe_file(const Run& run, const std::string& commit, const std::string& name) {
    http::Request head;
    head.method = "HEAD";
    head.url =
        fmt::format("{}/{}/resolve/{}/{}", run.endpoint, url_quote(run.repo_id, true), commit, url_quote(name, true));
    // With compression the Content-Length would give the size of the packed bytes and not of the
    // file.
    head.headers = {{"Accept-Encoding", "identity"}};
    head.total_timeout = std::chrono::milliseconds(60000);
    run.authorize(head);
    const auto meta = run.send(head);
    const bool redirected = meta.status >= 300 && meta.status < 400;
    if (meta.status != 200 && !redirected) {
        throw Error(fmt::format("The model hub at {} answered {} for {} of {}", run.endpoint, http::status_text(meta),
                                name, run.repo_id));
    }
    RemoteFile file;
    file.name = name;
    // On a redirect the plain ETag may belong to the redirect answer, so the X-Linked-Etag of the
    // file behind it comes first.
    file.etag = normalise_etag(meta.header("X-Linked-Etag").value_or(meta.header("ETag").value_or("")));
    if (!is_safe_file_name(file.etag)) {
        throw Error(
            fmt::format("The model hub at {} sent no usable ETag for {} of {}", run.endpoint, name, run.repo_id));
    }
    // The Content-Length of a redirect describes the redirect's own body, so it is used only with
    // a direct answer.
    const auto size_text =
        meta.header("X-Linked-Size").value_or(redirected ? "" : meta.header("Content-Length").value_or(""));
    if (!size_text.empty()) {
        file.size = std::strtoll(size_text.c_str(), nullptr, 10);
    }
    file.location = head.url;
    if (redirected) {
        const auto location = meta.header("Location").value_or("");
        if (location.empty()) {
            throw Error(fmt::format("The model hub at {} redirected {} without a location", run.endpoint, name));
        }
        // A location without a scheme is taken relative to the hub's scheme, host and port, with a
        // slash put in between if it has none.
        file.location = location.find("://") != std::string::npos
                            ? location
                            : origin_of(run.endpoint) + (location.front() == '/' ? "" : "/") + location;
    }
    // A hub reached over https must not pass the download on to an unencrypted address.
    if (starts_with_nocase(head.url, "https://") && !starts_with_nocase(file.location, "https://")) {
        throw Error(
            fmt::format("The model hub at {} redirected {} to an address that is not https", run.endpoint, name));
    }
    return file;
}

// Fetches one file into `partial`, continuing what is there. Returns false
// when the partial file does not fit the hub's file (it is then removed).
bool fetch_into(Run& run, const RemoteFile& file, const fs::path& partial) {
    std::error_code ec;
    std::int64_t have = file_size_or_zero(partial);
    // A partial file longer than the real one cannot be its beginning. download_locked has already
    // counted its bytes as received, so they are taken off again.
    if (file.size >= 0 && have > file.size) {
        fs::remove(partial, ec);
        run.received -= have;
        have = 0;
    }
    http::Request get;
    get.url = file.location;
    // The client drops Authorization when a redirect leads to another host.
    get.follow_redirects = true;
    run.authorize(get);
    // Not a byte more than the hub said the file holds; a bound on the whole transfer.
    // (the sink holds the file to its exact size; the client bounds an error body too).
    const std::int64_t limit = file.size >= 0 ? file.size : MAX_MODEL_FILE_BYTES;
    // Near the end of a file few bytes remain, and the larger bound leaves room to read an error
    // answer in full.
    get.max_body_bytes = std::max(limit - have, http::MAX_ANSWER_BYTES);
    get.total_timeout = http::download_time_limit(get.max_body_bytes);
    if (have > 0) {
        get.headers.emplace_back("Range", fmt::format("bytes={}-", have));
        logging::get("tessivo.model_hub")->info("Resuming {} of {} at byte {}", file.name, run.repo_id, have);
    }
    std::ofstream out;
    long status = 0;
    // Sets the status that the sink goes by and opens the output only for a usable answer, so an
    // error page never reaches the partial file.
    const auto on_headers = [&](const http::Response& r, std::int64_t content_length) {
        status = r.status;
        if (status == 200) {
            run.received -= have; // the hub ignored the range: start over
            have = 0;
        }
        // This must come after the reset of have. With a limit of 1000 and 400 bytes present, a
        // 206 may announce at most 600, while a 200 starts over and may announce 1000.
        if ((status == 200 || status == 206) && content_length > limit - have) {
            throw Error(fmt::format("Download of {} from {} refused: the hub announced {} bytes, more than the {} "
                                    "it described",
                                    file.name, run.endpoint, content_length, limit - have));
        }
        if (status == 200) {
            out.open(partial, std::ios::binary | std::ios::trunc);
        } else if (status == 206) {
            // Only a part that continues the partial file is appended.
            const auto range = r.header("Content-Range").value_or("");
            // With 400 bytes present the range must begin with "bytes 400-"; the hyphen keeps 4000
            // from matching. The status -1 makes the sink drop the body and the code below discard
            // the partial file.
            if (range.rfind(fmt::format("bytes {}-", have), 0) != 0) {
                status = -1;
                return;
            }
            out.open(partial, std::ios::binary | std::ios::app);
        }
    };
    const auto sink = [&](const char* data, std::size_t n) {
        if (status != 200 && status != 206) {
            return true; // an error body: read and dropped
        }
        // What has been written so far stays in the partial file for a later run to continue.
        if (run.cancelled && run.cancelled()) {
            return false;
        }
        // Tested before writing, so the file never grows past the limit even if the answer
        // announced no length.
        if (have + static_cast<std::int64_t>(n) > limit) {
            throw Error(fmt::format("Download of {} from {} stopped: the hub sent more than the {} bytes it announced",
                                    file.name, run.endpoint, limit));
        }
        have += static_cast<std::int64_t>(n);
        out.write(data, static_cast<std::streamsize>(n));
        // This also notices a failed open in on_headers, since the stream records errors without
        // throwing.
        if (!out) {
            throw Error("cannot write " + partial.string());
        }
        run.received += static_cast<std::int64_t>(n);
        if (run.progress) {
            run.progress(run.received, run.total);
        }
        return true;
    };
    http::Response r;
    try {
        r = run.client.stream(get, sink, on_headers);
    } catch (const http::HttpError& e) {
        throw Error(fmt::format("Download of {} from {} failed: {}", file.name, run.endpoint, e.what()));
    }
    // Flushes the last buffered bytes before the size of the partial file is read.
    out.close();
    // 416 means the hub cannot serve the range asked for. Nothing was written in either case, so
    // the size of the partial file is exactly what had been counted for it.
    if (status == 416 || status == -1) {
        run.received -= file_size_or_zero(partial);
        fs::remove(partial, ec);
        return false;
    }
    if (status != 200 && status != 206) {
        throw Error(fmt::format("Download of {} from {} failed: {}", file.name, run.endpoint, http::status_text(r)));
    }
    return true;
}

// Downloads a blob (resuming a partial one), checks its size and, for a
// content hash, its SHA-256, and renames it into place.
void download_blob(Run& run, const RemoteFile& file, const fs::path& blob) {
    // download_locked builds the same name to count the bytes already present, so the suffix must
    // match in both places.
    const fs::path partial = blob.string() + ".incomplete";
    // Only the part still to be fetched has to fit on the disk.
    require_free_space(blob.parent_path(), file.size - file_size_or_zero(partial), file.name);
    // The first call removes a partial file that does not fit before it returns false, so the
    // second one starts from byte 0.
    if (!fetch_into(run, file, partial) && !fetch_into(run, file, partial)) {
        throw Error(fmt::format("Download of {} from {} failed: the hub refused the range", file.name, run.endpoint));
    }
    std::error_code ec;
    const std::int64_t got = file_size_or_zero(partial);
    if (file.size >= 0 && got != file.size) {
        // A file that is too short is kept for resuming; one that is too long is of no use and is
        // removed.
        if (got > file.size) {
            fs::remove(partial, ec);
        }
        throw Error(fmt::format("Download of {} from {} is incomplete: {} of {} bytes", file.name, run.endpoint, got,
                                file.size));
    }
    // An ETag of 64 hex digits is taken as the SHA-256 of the content. With any other ETag the
    // size is the only check.
    if (is_hex(file.etag, 64)) {
        const auto digest = sha256_file(partial);
        if (digest != file.etag) {
            // If it stayed, the next run would build on the same wrong bytes.
            fs::remove(partial, ec);
            throw Error(fmt::format("Downloaded {} of {} is corrupt: SHA-256 {} instead of {}", file.name, run.repo_id,
                                    digest, file.etag));
        }
    }
    // Both names are in the same folder, so the blob appears under its final name in one step and
    // only after the checks above.
    fs::rename(partial, blob);
}

} // namespace

namespace detail {

// Reads the commit from "sha" and the file names from "siblings". A missing key or a wrong type
// throws, and describe_revision turns that into a message naming the hub.
std::pair<std::string, std::vector<std::string>> read_revision(std::string_view body) {
    std::pair<std::string, std::vector<std::string>> out;
    const auto doc = json_file::parse(body);
    out.first = doc.at("sha").get<std::string>();
    const auto& siblings = doc.at("siblings");
    if (!siblings.is_array()) {
        throw Error("'siblings' is not a list");
    }
    for (const auto& sibling : siblings) {
        const auto name = sibling.at("rfilename").get<std::string>();
        if (is_model_file(name)) {
            // Files the model does not need are skipped whatever their names, but
            // "vocabulary./../x" counts as a model file by its beginning and makes the whole
            // description fail.
            if (!is_safe_file_name(name)) {
                throw Error("unexpected file name " + name);
            }
            out.second.push_back(name);
        }
    }
    return out;
}

} // namespace detail

std::string default_hub_endpoint() {
    std::string endpoint = env_value("HF_ENDPOINT") ? env_value("HF_ENDPOINT") : TESSIVO_HUB_ENDPOINT;
    // Request addresses are built by adding "/..." to the endpoint, so a slash at its end would be
    // doubled.
    while (!endpoint.empty() && endpoint.back() == '/') {
        endpoint.pop_back();
    }
    return endpoint;
}

// The first variable that is set wins. The first two name the hub folder itself, HF_HOME gets
// "hub" added, and XDG_CACHE_HOME gets "huggingface/hub". Throws when none is set and there is no
// home directory either.
fs::path hub_cache_dir() {
    for (const char* var : {"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE"}) {
        if (const char* v = env_value(var)) {
            return fs::path(v);
        }
    }
    if (const char* v = env_value("HF_HOME")) {
        return fs::path(v) / "hub";
    }
    if (const char* v = env_value("XDG_CACHE_HOME")) {
        return fs::path(v) / "huggingface" / "hub";
    }
    return fs::path(home_directory()) / ".cache" / "huggingface" / "hub";
}

bool hub_offline() {
    const char* v = env_value("HF_HUB_OFFLINE");
    // TRANSFORMERS_OFFLINE counts only when HF_HUB_OFFLINE is unset or empty, so HF_HUB_OFFLINE=0
    // switches offline mode off whatever the other says.
    if (v == nullptr) {
        v = env_value("TRANSFORMERS_OFFLINE");
    }
    if (v == nullptr) {
        return false;
    }
    const std::string_view value(v);
    return value == "1" || equals_nocase(value, "ON") || equals_nocase(value, "YES") || equals_nocase(value, "TRUE");
}

std::optional<std::string> hub_token() {
    const char* v = env_value("HF_TOKEN");
    if (v == nullptr) {
        return std::nullopt;
    }
    std::string token(v);
    // A line break left over from a pasted token would spoil the Authorization header. A value of
    // nothing but white space counts as no token.
    const auto first = token.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::nullopt;
    }
    token = token.substr(first, token.find_last_not_of(" \t\r\n") - first + 1);
    return token;
}

std::string model_repo_id(const std::string& size) {
    return MODEL_REPO_PREFIX + size;
}

// Each part between slashes is added after "--", so "org/name" becomes models--org--name.
fs::path repo_cache_folder(const fs::path& cache, const std::string& repo_id) {
    std::string name = "models";
    std::size_t begin = 0;
    // The comparison includes the end so that an id ending in a slash still yields its empty last
    // part; substr accepts that position.
    while (begin <= repo_id.size()) {
        const auto slash = repo_id.find('/', begin);
        name += "--" + repo_id.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
        if (slash == std::string::npos) {
            break;
        }
        begin = slash + 1;
    }
    return cache / name;
}

// The endpoint may come from a caller and not from default_hub_endpoint, so slashes are stripped
// here too. A bad address is reported only by download, which leaves cache lookups working.
ModelHub::ModelHub(std::string endpoint, fs::path cache, std::optional<std::string> token, bool offline)
    : _endpoint(std::move(endpoint)), _cache(std::move(cache)), _token(std::move(token)), _offline(offline) {
    while (!_endpoint.empty() && _endpoint.back() == '/') {
        _endpoint.pop_back();
    }
}

std::optional<fs::path> ModelHub::cached_snapshot(const std::string& repo_id, const std::string& revision) const {
    const fs::path folder = repo_cache_folder(_cache, repo_id);
    std::string commit = revision;
    // A full commit id names its snapshot folder directly; any other revision is looked up through
    // its file under refs.
    if (!is_hex(revision, 40)) {
        std::error_code ec;
        if (!is_safe_revision(revision) || !fs::is_regular_file(folder / "refs" / revision, ec)) {
            return std::nullopt;
        }
        try {
            commit = read_file(folder / "refs" / revision);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        // The text of the ref becomes a folder name, so it has to be a plain name as well.
        if (!is_safe_revision(commit)) {
            return std::nullopt;
        }
    }
    const fs::path snapshot = folder / "snapshots" / commit;
    if (!snapshot_complete(snapshot)) {
        return std::nullopt;
    }
    return snapshot;
}

fs::path ModelHub::fetch(const std::string& repo_id, const DownloadProgress& progress,
                         const CancelCheck& cancelled) const {
    // A complete snapshot is returned without asking the hub whether it has a newer commit.
    if (auto snapshot = cached_snapshot(repo_id)) {
        return *snapshot;
    }
    return download(repo_id, progress, cancelled);
}

namespace {

// The download itself, with both locks held.
fs::path download_locked(Run& run, const fs::path& folder, const std::string& revision) {
    const std::string& repo_id = run.repo_id;
    // Waiting for the locks can take long, so a cancel made meanwhile is honoured before the first
    // request.
    run.check_cancel();
    fs::create_directories(folder);

    const auto [commit, names] = describe_revision(run, revision);
    fs::path snapshot = folder / "snapshots" / commit;

    // What is missing, and how much of it a partial blob already holds.
    std::vector<RemoteFile> wanted;
    for (const auto& name : names) {
        std::error_code ec;
        // exists follows links, so a link whose blob is gone counts as missing and the file is
        // fetched again.
        if (fs::exists(snapshot / name, ec)) {
            continue;
        }
        run.check_cancel();
        wanted.push_back(describe_file(run, commit, name));
        run.total += std::max<std::int64_t>(wanted.back().size, 0);
        // Counted in advance so that progress resumes where the last run stopped; fetch_into takes
        // the bytes off again if it has to start over.
        run.received += file_size_or_zero(folder / "blobs" / (wanted.back().etag + ".incomplete"));
    }

    fs::create_directories(folder / "blobs");
    for (const auto& file : wanted) {
        const fs::path blob = folder / "blobs" / file.etag;
        std::error_code ec;
        // A blob may already be there from another commit with the same content. If its size fits,
        // or the hub gave none, it is only linked.
        if (!(fs::is_regular_file(blob, ec) && (file.size < 0 || file_size_or_zero(blob) == file.size))) {
            download_blob(run, file, blob);
        }
        link_snapshot_file(blob, snapshot / file.name);
    }

    // Only a complete snapshot gets a ref.
    if (!snapshot_complete(snapshot)) {
        throw Error(
            fmt::format("{} on {} lacks model files (config.json, model.bin, vocabulary)", repo_id, run.endpoint));
    }
    // A revision given as the commit itself needs no ref. The ref is replaced atomically because
    // cached_snapshot reads it without taking the locks.
    if (revision != commit && is_safe_revision(revision)) {
        fs::create_directories(folder / "refs");
        write_file_atomically(folder / "refs" / revision, commit);
    }
    logging::get("tessivo.model_hub")->info("Model {} downloaded to {}", repo_id, snapshot.string());
    return snapshot;
}

} // namespace

fs::path ModelHub::download(const std::string& repo_id, const DownloadProgress& progress, const CancelCheck& cancelled,
                            const std::string& revision) const {
    // Tested first, so offline mode neither contacts the hub nor touches the cache.
    if (_offline) {
        throw Error(fmt::format("Model {} is not in the model cache {}, and offline mode is on (HF_HUB_OFFLINE): "
                                "nothing is downloaded",
                                repo_id, _cache.string()));
    }
    check_endpoint(_endpoint);
    const http::Client client;
    Run run{client, _endpoint, repo_id, progress, cancelled, _token};
    const fs::path folder = repo_cache_folder(_cache, repo_id);

    std::lock_guard process_lock(download_mutex());
    // The lock file lies outside the repository folder, which remove_empty_download may delete
    // while the lock is held. A download that had to wait finds the files of the earlier one and
    // fetches only what is missing.
    FileLock file_lock(_cache / ".locks" / (folder.filename().string() + ".lock"));
    try {
        return download_locked(run, folder, revision);
    } catch (...) {
        // Runs with both locks still held, so it cannot remove what another download is writing
        // under the same lock.
        remove_empty_download(folder);
        throw;
    }
}

} // namespace tessivo::recognition

namespace tessivo {

// Despite the parameter's name a folder setting works too, since model_available handles both
// kinds.
bool model_is_cached(const std::string& model_size) {
    return recognition::model_available(model_size);
}

} // namespace tessivo
