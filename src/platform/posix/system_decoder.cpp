#include "platform/system_decoder.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <sndfile.h>
#include <stdexcept>

#include "platform/files.h"

namespace loom {

namespace {

// Bytes per sample of formats whose size follows from the frame count, else 0.
int uncompressedWidth(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    case SF_FORMAT_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

// sf_open writes its error text into one buffer of the library's own, so two tracks opened
// side by side (the render decodes A and B at once) race on it. Opening is short; reading
// the samples stays parallel.
SNDFILE* openForReading(const std::string& path, SF_INFO& info) {
    static std::mutex openMutex;
    std::lock_guard<std::mutex> lock(openMutex);
    return sf_open(path.c_str(), SFM_READ, &info);
}

struct SndfileCloser {
    SNDFILE* sf;
    ~SndfileCloser() {
        if (sf) sf_close(sf);
    }
};

} // namespace

bool systemDecode(const std::string& path, DecodedSamples& out, ReserveChannel reserve,
                  const std::function<bool()>& stop) {
    if (path.empty()) return false;
    SF_INFO info{};
    SndfileCloser sf{openForReading(path, info)};
    if (!sf.sf || info.channels <= 0 || info.samplerate <= 0) return false;
    std::vector<float>& left = out.left;
    std::vector<float>& right = out.right;
    left.clear();
    right.clear();
    try {
        // Room for three minutes up front (a typical song), never more than the file claims;
        // the whole claim when the file's own size vouches for it (uncompressed samples).
        const int64_t rate = std::min<int64_t>(info.samplerate, 192000);
        const int64_t claimed = std::max<int64_t>(info.frames, 0);
        int64_t hint = std::min<int64_t>(claimed, rate * 180);
        const int width = uncompressedWidth(info.format);
        const PathInfo st = width > 0 ? pathInfo(path) : PathInfo{};
        if (st.exists && claimed <= int64_t(st.size) / (int64_t(width) * info.channels))
            hint = claimed;
        if (reserve) {
            reserve(left, size_t(hint));
            reserve(right, size_t(hint));
        }
        const size_t channels = size_t(info.channels);
        constexpr sf_count_t kBlockFrames = 4096;
        std::vector<float> block(size_t(kBlockFrames) * channels);
        float l[kBlockFrames], r[kBlockFrames];
        for (;;) {
            if (stop && stop()) return false;
            const sf_count_t got = sf_readf_float(sf.sf, block.data(), kBlockFrames);
            if (got <= 0) break;
            const size_t n = size_t(got);
            const float* b = block.data();
            if (channels == 2) {
                for (size_t i = 0; i < n; ++i) {
                    l[i] = b[2 * i];
                    r[i] = b[2 * i + 1];
                }
            } else {
                for (size_t i = 0; i < n; ++i) {
                    l[i] = b[i * channels];
                    r[i] = b[i * channels + (channels > 1 ? 1 : 0)];
                }
            }
            // Whole blocks appended: no per-sample capacity checks, no zero fill first.
            left.insert(left.end(), l, l + n);
            right.insert(right.end(), r, r + n);
        }
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    out.sampleRate = uint32_t(info.samplerate);
    return !left.empty();
}

bool systemDecoderReadsSamples(const std::string& path) {
    SF_INFO info{};
    SndfileCloser sf{openForReading(path, info)};
    if (!sf.sf) return false;
    if (info.channels <= 0 || info.channels > 256 || info.samplerate <= 0) return false;
    constexpr sf_count_t kFrames = 256;
    std::vector<float> block(size_t(kFrames) * size_t(info.channels));
    return sf_readf_float(sf.sf, block.data(), kFrames) > 0;
}

std::string systemDecoderVersion() { return sf_version_string(); }

} // namespace loom
