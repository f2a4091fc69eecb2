#include "audio_io/audio_decode.h"
#include "audio_io/track_buffers.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <immintrin.h>
#include <new>
#include <stdexcept>

#include "audio_io/wav_io.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_decoder.h"

namespace loom {

namespace {

// x·0 is ±0 exactly when x is finite (NaN for infinities and NaN): the mask keeps finite
// samples bit for bit and clears the rest to +0.
void zeroNonFinite(std::vector<float>& v) {
    float* p = v.data();
    const size_t n = v.size();
    size_t i = 0;
    const __m128 zero = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(p + i);
        const __m128 z = _mm_mul_ps(x, zero);
        _mm_storeu_ps(p + i, _mm_and_ps(x, _mm_cmpeq_ps(z, z)));
    }
    for (; i < n; ++i)
        if (!std::isfinite(p[i])) p[i] = 0.0f;
}

void takeOver(AudioTrack& from, AudioTrack& to) {
    to.left = std::move(from.left);
    to.right = std::move(from.right);
    to.sampleRate = from.sampleRate;
}

bool usable(const AudioTrack& t) { return !t.left.empty() && !t.right.empty(); }

} // namespace

// The OS's own decoder (libsndfile here, Media Foundation on Windows), then resampled.
bool decodeInProcess(const std::string& path, AudioTrack& track, int32_t sampleRate,
                     const DecodeStop& shouldStop) {
    if (path.empty() || sampleRate <= 0) return false;
    DecodedSamples decoded;
    if (!systemDecode(path, decoded, reserveTrackChannel, shouldStop)) return false;
    if (decoded.left.empty() || decoded.sampleRate == 0) return false;
    AudioTrack result;
    resampleLinear(std::move(decoded.left), std::move(decoded.right), decoded.sampleRate,
                   uint32_t(sampleRate), result);
    if (!usable(result)) return false;
    result.sampleRate = sampleRate;
    takeOver(result, track);
    return true;
}

// Last resort: the ffmpeg program converts the file into a 16-bit stereo WAV at the target
// rate, in a temporary file that our WAV reader then loads.
bool decodeWithFfmpeg(const std::string& path, AudioTrack& track, int32_t sampleRate,
                      std::chrono::milliseconds wait, const DecodeStop& shouldStop) {
    if (path.empty() || sampleRate <= 0) return false;
    ChildOutputFile out;
    if (!openChildOutputFile(out, "velmor_vst_decode.wav")) return false;

    // "file:" keeps a path that looks like a protocol or an option ("-x.mp3") a plain file;
    // the output's name may have no extension, hence "-f wav".
    const std::vector<std::string> argv = {
        "ffmpeg",     "-y", "-i",          "file:" + path, "-ar", std::to_string(sampleRate),
        "-ac",        "2",  "-sample_fmt", "s16",          "-f",  "wav",
        out.childPath};
    ChildOptions options;
    options.discardOutput = true;
    options.ownProcessGroup = true;
    passToChild(out, options);
    ChildProcess child;
    if (!spawnChild(argv, options, child)) return false;
    if (!waitChild(child, wait, shouldStop)) stopChild(child);
    if (shouldStop && shouldStop()) return false;

    std::FILE* f = readBackChildOutput(out);
    if (!f) return false;
    AudioTrack result;
    const bool ok = readWavStream(f, result, sampleRate) && usable(result);
    std::fclose(f);
    if (!ok) return false;
    takeOver(result, track);
    return true;
}

bool loadAudioFile(const std::u16string& widePath, const std::string& path, AudioTrack& track,
                   int32_t sampleRate, const DecodeStop& shouldStop) {
    if (widePath.empty() && path.empty()) return false;
    if (sampleRate <= 0) return false;
    const std::u16string wide = widePath.empty() ? utf8ToWide(path) : widePath;
    // The OS takes the UTF-8 spelling; a name that is not valid UTF-8 has none, and then the
    // caller's own bytes are the name the file system knows.
    std::string osPath = wideToUtf8(wide);
    if (osPath.empty()) osPath = path;

    AudioTrack result;
    bool ok = false;
    try {
        auto stopped = [&] { return shouldStop && shouldStop(); };
        if (!wide.empty())
            ok = decodeInProcess(osPath, result, sampleRate, shouldStop) && usable(result);
        if (!ok && !stopped()) ok = readWavFile(wide, path, result, sampleRate) && usable(result);
        if (!ok && !stopped() && !wide.empty())
            ok = decodeWithFfmpeg(osPath, result, sampleRate, std::chrono::milliseconds(45000),
                                  shouldStop);
        if (stopped()) ok = false;
    } catch (const std::bad_alloc&) {
        ok = false;
    } catch (const std::length_error&) {
        ok = false;
    }
    if (!ok || !usable(result)) return false;
    // One NaN would otherwise spread through every filter of a render into a silent master.
    zeroNonFinite(result.left);
    zeroNonFinite(result.right);
    takeOver(result, track);
    return true;
}

bool loadAudioFileUtf8(const std::string& path, AudioTrack& track, int32_t sampleRate,
                       const DecodeStop& shouldStop) {
    return loadAudioFile(utf8ToWide(path), path, track, sampleRate, shouldStop);
}

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool decodeUtf8(const std::string& s, std::u16string& out) {
    out.clear();
    out.reserve(s.size());
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += len;
    }
    return true;
}

} // namespace

std::u16string utf8ToWide(const std::string& s) {
    if (s.empty()) return {};
    std::u16string out;
    if (decodeUtf8(s, out)) return out;
    // Not UTF-8: widen byte by byte. ASCII stays itself; bytes from 0x80 become lone low
    // surrogates U+DC80..U+DCFF, which name no real character, so the wide form can never be
    // mistaken for the UTF-8 spelling of some other file.
    out.clear();
    for (char ch : s) {
        const unsigned char b = static_cast<unsigned char>(ch);
        out.push_back(b < 0x80 ? char16_t(b) : char16_t(0xDC00 + b));
    }
    return out;
}

std::string wideToUtf8(const std::u16string& s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return {};
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(s[i + 1]) - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return {}; // unpaired: not convertible
        }
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

} // namespace loom
