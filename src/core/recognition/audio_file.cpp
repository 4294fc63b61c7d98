/*
 * Decodes an audio file into 16 kHz mono floats and converts sample rates for audio already in
 * memory. load_audio_file checks the opened descriptor before libsndfile sees it, then loops over
 * blocks of 4096 frames: decode, average the channels, push through the Resampler, append to the
 * result. The Resampler carries filter state from block to block, so blocks must go in file order
 * and finish must come once, after the last push. resample needs none of this and converts its
 * whole input in one call.
 */
#include "core/recognition/audio_file.h"

#include "core/errno_text.h"
#include "core/errors.h"

#include <fmt/format.h>
#include <sndfile.h>
#include <soxr.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace tessivo::recognition {

namespace {

struct SndfileClose {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// Streaming resampler from `from_rate` to SAMPLE_RATE (a copy at that rate).
class Resampler {
public:
    // At an equal rate _soxr stays null, which push and finish take as the sign to copy samples
    // straight through.
    explicit Resampler(int from_rate) : _from(from_rate) {
        if (_from == SAMPLE_RATE) {
            return;
        }
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        soxr_error_t err = nullptr;
        _soxr = soxr_create(_from, SAMPLE_RATE, 1, &err, &io, &quality, nullptr);
        if (err != nullptr || _soxr == nullptr) {
            throw Error(fmt::format("resampling {} Hz -> {} Hz failed: {}", _from, SAMPLE_RATE, err ? err : "?"));
        }
    }
    ~Resampler() {
        if (_soxr != nullptr) {
            soxr_delete(_soxr);
        }
    }
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    void push(std::span<const float> in, std::vector<float>& out) {
        if (_soxr == nullptr) {
            out.insert(out.end(), in.begin(), in.end());
            return;
        }
        if (!in.empty()) {
            _process(in.data(), in.size(), out);
        }
    }
    void finish(std::vector<float>& out) {
        if (_soxr != nullptr) {
            _process(nullptr, 0, out); // flush what the filter still holds
        }
    }

private:
    // Appends converted samples to out. A null `in` tells soxr that the input has ended, after
    // which this stream takes no more.
    void _process(const float* in, std::size_t count, std::vector<float>& out) {
        const double ratio = static_cast<double>(SAMPLE_RATE) / _from;
        std::size_t used_total = 0;
        for (;;) {
            // Expected output for the unread input plus slack for samples the filter held back:
            // 4096 frames at 48000 Hz give ceil(1365.3) + 256 = 1622. A flush has no input, so it
            // works in steps of 256.
            std::size_t room = static_cast<std::size_t>(std::ceil((count - used_total) * ratio)) + 256;
            const std::size_t at = out.size();
            out.resize(at + room);
            std::size_t used = 0;
            std::size_t done = 0;
            soxr_error_t err = soxr_process(_soxr, in ? in + used_total : nullptr, count - used_total, &used,
                                            out.data() + at, room, &done);
            out.resize(at + done);
            if (err != nullptr) {
                throw Error(fmt::format("resampling {} Hz -> {} Hz failed: {}", _from, SAMPLE_RATE, err));
            }
            used_total += used;
            // With input, the loop ends once all of it is consumed. A flush has nothing to
            // consume, so a call that leaves room unfilled shows that the filter is empty.
            if (in != nullptr ? used_total >= count : done < room) {
                return;
            }
        }
    }

    int _from;
    soxr_t _soxr = nullptr;
};

} // namespace

std::vector<float> resample(std::span<const float> audio, int from_rate, int to_rate) {
    if (from_rate <= 0 || to_rate <= 0) {
        throw Error(fmt::format("invalid sample rates {} -> {}", from_rate, to_rate));
    }
    if (from_rate == to_rate || audio.empty()) {
        return {audio.begin(), audio.end()};
    }
    const double ratio = static_cast<double>(to_rate) / from_rate;
    // The 16 extra samples allow for rounding: 100 samples from 48000 to 16000 Hz get 34 + 16 = 50
    // places, and the count soxr reports then trims the vector.
    std::vector<float> out(static_cast<std::size_t>(std::ceil(audio.size() * ratio)) + 16);
    std::size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = soxr_oneshot(from_rate, to_rate, 1, audio.data(), audio.size(), nullptr, out.data(), out.size(),
                                    &done, &io, &quality, nullptr);
    if (err != nullptr) {
        throw Error(fmt::format("resampling {} Hz -> {} Hz failed: {}", from_rate, to_rate, err));
    }
    out.resize(done);
    return out;
}

AudioFileContent load_audio_file(const std::filesystem::path& path, const AudioLimits& limits) {
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO. The checks below
    // use fstat on this descriptor, so they concern the very file that is read, even if the path
    // changes meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw Error(fmt::format("cannot read audio file {}: {}", path.string(), errno_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Error(fmt::format("cannot read audio file {}: not a regular file", path.string()));
    }
    if (static_cast<std::uint64_t>(st.st_size) > limits.max_file_bytes) {
        ::close(fd);
        throw Error(
            fmt::format("cannot read audio file {}: larger than {} bytes", path.string(), limits.max_file_bytes));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SF_INFO info{};
    // SF_TRUE hands the descriptor to libsndfile, so sf_close closes it too and no path below
    // closes it by hand.
    std::unique_ptr<SNDFILE, SndfileClose> file(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));
    if (!file) {
        throw Error(fmt::format("cannot read audio file {}: {}", path.string(), sf_strerror(nullptr)));
    }
    if (info.channels <= 0) {
        throw Error(fmt::format("cannot read audio file {}: no audio channels", path.string()));
    }
    if (info.samplerate < MIN_FILE_SAMPLE_RATE || info.samplerate > MAX_FILE_SAMPLE_RATE) {
        throw Error(fmt::format("cannot read audio file {}: a sample rate of {} Hz is outside {} to {} Hz",
                                path.string(), info.samplerate, MIN_FILE_SAMPLE_RATE, MAX_FILE_SAMPLE_RATE));
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    const auto rate = static_cast<double>(info.samplerate);
    // The limit in source frames, before resampling: 7200 s at 44100 Hz is 317,520,000. A negative
    // limit counts as 0.
    const auto keep = static_cast<sf_count_t>(std::max(0.0, limits.max_seconds) * rate);
    // Resampled block by block: only the 16 kHz result is held, however high
    // the file's rate.
    Resampler resampler(info.samplerate);
    AudioFileContent out;
    // Capped by keep, so a header that claims a huge length cannot reserve more than the limit
    // allows. Ten seconds at 48000 Hz reserve 160,064 samples.
    if (info.frames > 0) {
        out.samples.reserve(
            static_cast<std::size_t>(static_cast<double>(std::min(info.frames, keep)) * SAMPLE_RATE / rate + 64));
    }
    std::vector<float> block(4096 * channels);
    std::vector<float> mono(4096);
    sf_count_t kept = 0;
    sf_count_t skipped = 0;
    for (;;) {
        const sf_count_t got = sf_readf_float(file.get(), block.data(), 4096);
        if (got <= 0) {
            break;
        }
        // Splits the block at the limit. With keep at 10000, the third block of 4096 has 1808
        // frames used and 2288 skipped.
        const sf_count_t used = std::clamp<sf_count_t>(keep - kept, 0, got);
        for (sf_count_t f = 0; f < used; ++f) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) {
                sum += block[static_cast<std::size_t>(f) * channels + c];
            }
            mono[static_cast<std::size_t>(f)] = sum / static_cast<float>(channels);
        }
        resampler.push({mono.data(), static_cast<std::size_t>(used)}, out.samples);
        kept += used;
        skipped += got - used;
        // With a known length the rest need not be decoded: for 50000 frames and keep at 10000,
        // skipped becomes 40000. Otherwise reading goes on, only to count the frames that are left
        // out.
        if (kept >= keep && info.frames > 0 && info.frames < SF_COUNT_MAX) {
            skipped = std::max<sf_count_t>(skipped, info.frames - kept); // the header says how much is left
            break;
        }
    }
    // A read returns 0 both at the end of the file and on a decoding error, and only sf_error
    // tells them apart.
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        throw Error(fmt::format("cannot decode audio file {}: {}", path.string(), sf_strerror(file.get())));
    }
    resampler.finish(out.samples);
    // Both times are counted in source frames, so the resampler's rounding does not affect them.
    out.seconds_in_file = static_cast<double>(kept + skipped) / rate;
    out.seconds_skipped = static_cast<double>(skipped) / rate;
    return out;
}

std::vector<float> read_audio_file(const std::filesystem::path& path) {
    return load_audio_file(path, AudioLimits{}).samples;
}

} // namespace tessivo::recognition
