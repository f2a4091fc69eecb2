#include "audio_io/wav_io.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "audio_io/audio_decode.h"

namespace loom {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;

// Sample data is read in pieces of about this size; for streams that cannot tell their size
// it also keeps a declared size from ever becoming an allocation by itself.
constexpr size_t kStreamPiece = size_t(1) << 20;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

bool readExact(std::FILE* f, void* dst, size_t n) { return std::fread(dst, 1, n, f) == n; }

void skipBytes(std::FILE* f, uint64_t n) {
    if (n == 0) return;
    if (n <= uint64_t(std::numeric_limits<long>::max()) && std::fseek(f, long(n), SEEK_CUR) == 0)
        return;
    char sink[4096];
    while (n > 0) {
        const size_t want = size_t(std::min<uint64_t>(n, sizeof sink));
        const size_t got = std::fread(sink, 1, want, f);
        if (got == 0) return;
        n -= got;
    }
}

// Bytes from the current position to the end, or -1 when the stream cannot tell.
int64_t bytesRemaining(std::FILE* f) {
    const long pos = std::ftell(f);
    if (pos < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long end = std::ftell(f);
    if (std::fseek(f, pos, SEEK_SET) != 0) return -1;
    return end >= pos ? int64_t(end - pos) : 0;
}

// Reads up to `declared` bytes from a stream that cannot tell its size, growing only by what
// actually arrives.
std::vector<uint8_t> readBlock(std::FILE* f, uint32_t declared) {
    std::vector<uint8_t> block;
    const size_t total = declared;
    while (block.size() < total) {
        const size_t piece = std::min(kStreamPiece, total - block.size());
        const size_t at = block.size();
        block.resize(at + piece);
        const size_t got = std::fread(block.data() + at, 1, piece, f);
        block.resize(at + got);
        if (got < piece) break;
    }
    return block;
}

enum class SampleKind { Unsigned8, Int16, Int24, Int32, Float32, Silent };

template <SampleKind K>
inline float sampleAt(const uint8_t* p) {
    if constexpr (K == SampleKind::Unsigned8) {
        return float(int(p[0]) - 128) * (1.0f / 128.0f);
    } else if constexpr (K == SampleKind::Int16) {
        return float(int16_t(le16(p))) * (1.0f / 32768.0f);
    } else if constexpr (K == SampleKind::Int24) {
        // Sign from the top byte: shift into the top of an int32, then back down.
        const int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
        return float(v) * (1.0f / 8388608.0f);
    } else if constexpr (K == SampleKind::Int32) {
        return float(int32_t(le32(p))) * (1.0f / 2147483648.0f);
    } else if constexpr (K == SampleKind::Float32) {
        const uint32_t bits = le32(p);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    } else {
        return 0.0f;
    }
}

template <SampleKind K>
void convertFrames(const uint8_t* data, size_t frames, size_t stride, size_t bytesPerSample,
                   bool mono, float* left, float* right) {
    for (size_t i = 0; i < frames; ++i) {
        const uint8_t* frame = data + i * stride;
        left[i] = sampleAt<K>(frame);
        right[i] = mono ? left[i] : sampleAt<K>(frame + bytesPerSample);
    }
}

struct WavFormat {
    uint16_t formatTag = kFormatPcm;
    uint16_t channels = 2;
    uint32_t sampleRate = 44100;
    uint16_t bitsPerSample = 16;
    bool floatSubFormat = false; // extensible header whose sub-format is IEEE float
};

void convertPiece(SampleKind kind, const uint8_t* d, size_t frames, size_t stride,
                  size_t bytesPerSample, bool mono, float* left, float* right) {
    switch (kind) {
    case SampleKind::Unsigned8:
        convertFrames<SampleKind::Unsigned8>(d, frames, stride, bytesPerSample, mono, left, right);
        break;
    case SampleKind::Int16:
        convertFrames<SampleKind::Int16>(d, frames, stride, bytesPerSample, mono, left, right);
        break;
    case SampleKind::Int24:
        convertFrames<SampleKind::Int24>(d, frames, stride, bytesPerSample, mono, left, right);
        break;
    case SampleKind::Int32:
        convertFrames<SampleKind::Int32>(d, frames, stride, bytesPerSample, mono, left, right);
        break;
    case SampleKind::Float32:
        convertFrames<SampleKind::Float32>(d, frames, stride, bytesPerSample, mono, left, right);
        break;
    case SampleKind::Silent:
        // Widths we have no conversion for read as silence of the right length.
        std::fill(left, left + frames, 0.0f);
        std::fill(right, right + frames, 0.0f);
        break;
    }
}

bool readStream(std::FILE* f, AudioTrack& out, int32_t targetRate) {
    if (targetRate < 0) return false;
    uint8_t head[12];
    if (!readExact(f, head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;

    WavFormat fmt;
    bool haveData = false;
    uint32_t declared = 0;
    for (;;) {
        uint8_t chunk[8];
        if (!readExact(f, chunk, 4)) break;
        if (!readExact(f, chunk + 4, 4)) break;
        const uint32_t size = le32(chunk + 4);
        const uint64_t pad = size & 1u;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            uint8_t b[16];
            if (!readExact(f, b, 16)) break; // a short file cannot hold the data chunk either
            fmt.formatTag = le16(b);
            fmt.channels = le16(b + 2);
            fmt.sampleRate = le32(b + 4);
            fmt.bitsPerSample = le16(b + 14);
            fmt.floatSubFormat = false;
            uint64_t rest = size > 16 ? uint64_t(size) - 16 : 0;
            // Writers use the extensible header for float files with more than two channels;
            // the sub-format GUID starts 8 bytes into the extension.
            if (fmt.formatTag == kFormatExtensible && rest >= 10) {
                uint8_t ext[10];
                if (!readExact(f, ext, 10)) break;
                rest -= 10;
                fmt.floatSubFormat = le16(ext + 8) == kFormatFloat;
            }
            skipBytes(f, rest + pad);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            declared = size;
            haveData = true;
            break;
        } else {
            skipBytes(f, uint64_t(size) + pad);
        }
    }

    if (!haveData || declared == 0 || fmt.channels == 0 || fmt.bitsPerSample < 8) return false;
    // A rate of 0 cannot be converted from; no sensible track comes out of it.
    if (fmt.sampleRate == 0) return false;
    // Container width: a 20-bit file stores 3-byte samples.
    const size_t bytesPerSample = (size_t(fmt.bitsPerSample) + 7) / 8;
    const size_t stride = size_t(fmt.channels) * bytesPerSample;
    const bool isFloat = fmt.formatTag == kFormatFloat || fmt.floatSubFormat;
    SampleKind kind = SampleKind::Silent;
    if (isFloat && bytesPerSample == 4) kind = SampleKind::Float32;
    else if (bytesPerSample == 1) kind = SampleKind::Unsigned8;
    else if (bytesPerSample == 2) kind = SampleKind::Int16;
    else if (bytesPerSample == 3) kind = SampleKind::Int24;
    else if (bytesPerSample == 4) kind = SampleKind::Int32;
    const bool mono = fmt.channels == 1;

    std::vector<float> left, right;
    const int64_t remaining = bytesRemaining(f);
    if (remaining >= 0) {
        // Sized by the bytes the file really holds, then read and converted piece by piece,
        // so the raw block never sits in memory next to the converted song.
        const size_t frames = size_t(std::min<uint64_t>(declared, uint64_t(remaining)) / stride);
        if (frames == 0) return false;
        left.resize(frames);
        right.resize(frames);
        const size_t pieceFrames = std::max<size_t>(1, kStreamPiece / stride);
        std::vector<uint8_t> piece(std::min(frames, pieceFrames) * stride);
        size_t done = 0;
        while (done < frames) {
            const size_t want = std::min(pieceFrames, frames - done);
            const size_t got = std::fread(piece.data(), 1, want * stride, f) / stride;
            convertPiece(kind, piece.data(), got, stride, bytesPerSample, mono, left.data() + done,
                         right.data() + done);
            done += got;
            if (got < want) break;
        }
        left.resize(done);
        right.resize(done);
    } else {
        const std::vector<uint8_t> block = readBlock(f, declared);
        const size_t frames = block.size() / stride;
        left.resize(frames);
        right.resize(frames);
        convertPiece(kind, block.data(), frames, stride, bytesPerSample, mono, left.data(), right.data());
    }
    if (left.empty()) return false;

    const uint32_t target = targetRate == 0 ? fmt.sampleRate : uint32_t(targetRate);
    AudioTrack result;
    resampleLinear(std::move(left), std::move(right), fmt.sampleRate, target, result);
    if (result.left.empty()) return false;
    result.sampleRate = int(target);
    out.left = std::move(result.left);
    out.right = std::move(result.right);
    out.sampleRate = result.sampleRate;
    return true;
}

struct FileCloser {
    std::FILE* f;
    ~FileCloser() {
        if (f) std::fclose(f);
    }
};

// Creates the file, writes the header, then the frames formatted piece by piece into one
// reused buffer: no per-sample calls and no second copy of a whole song in memory. Any failed
// write or close is reported, and the cut-off file is removed so it cannot pass for a
// finished one.
template <typename Format>
bool writeFramed(const std::string& path, const uint8_t* header, size_t headerBytes,
                 size_t frames, size_t frameBytes, Format format) {
    constexpr size_t kPieceFrames = 65536;
    std::vector<uint8_t> piece;
    try {
        piece.resize(std::min(frames, kPieceFrames) * frameBytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f) return false;
    bool ok = std::fwrite(header, 1, headerBytes, f) == headerBytes;
    for (size_t at = 0; ok && at < frames;) {
        const size_t n = std::min(kPieceFrames, frames - at);
        format(piece.data(), at, n);
        ok = std::fwrite(piece.data(), 1, n * frameBytes, f) == n * frameBytes;
        at += n;
    }
    // A full disk shows up at fclose as often as at fwrite.
    const bool closed = std::fclose(f) == 0;
    if (ok && closed) return true;
    std::remove(path.c_str());
    return false;
}

// 44-byte canonical header for `dataBytes` of interleaved stereo samples.
void putHeader(uint8_t* h, uint16_t formatTag, uint32_t sampleRate, uint16_t bits,
               uint32_t dataBytes) {
    const uint16_t blockAlign = uint16_t(2 * bits / 8);
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, dataBytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, formatTag);
    put16(h + 22, 2);
    put32(h + 24, sampleRate);
    put32(h + 28, sampleRate * blockAlign);
    put16(h + 32, blockAlign);
    put16(h + 34, bits);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, dataBytes);
}

} // namespace

bool wavDataSizeFits(uint64_t frames, uint32_t bytesPerFrame, uint32_t& dataBytes) {
    if (bytesPerFrame == 0) return false;
    const uint64_t limit = (uint64_t(std::numeric_limits<uint32_t>::max()) - 36) / bytesPerFrame;
    if (frames > limit) return false;
    dataBytes = uint32_t(frames * bytesPerFrame);
    return true;
}

bool readWavStream(std::FILE* file, AudioTrack& track, int32_t targetRate) {
    if (!file) return false;
    try {
        return readStream(file, track, targetRate);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

bool readWavFile(const std::u16string& widePath, const std::string& path, AudioTrack& track,
                 int32_t targetRate) {
    if (targetRate <= 0) return false;
    std::FILE* f = nullptr;
    if (!widePath.empty()) {
        // The wide form names the file through its UTF-8 spelling here.
        const std::string converted = wideToUtf8(widePath);
        if (!converted.empty()) f = std::fopen(converted.c_str(), "rbe");
    }
    if (!f && !path.empty()) f = std::fopen(path.c_str(), "rbe");
    if (!f) return false;
    FileCloser closer{f};
    return readWavStream(f, track, targetRate);
}

void resampleLinear(std::vector<float> left, std::vector<float> right, uint32_t sourceRate,
                    uint32_t targetRate, AudioTrack& track) {
    // A zero rate has no ratio; hand the samples over as they are rather than divide by it.
    if (sourceRate == targetRate || sourceRate == 0 || targetRate == 0) {
        track.left = std::move(left);
        track.right = std::move(right);
        return;
    }
    const size_t frames = std::min(left.size(), right.size());
    const double ratio = double(targetRate) / double(sourceRate);
    const uint64_t n = uint64_t(double(frames) * ratio);
    std::vector<float> outL(n), outR(n);
    const uint64_t last = frames > 0 ? frames - 1 : 0;
    for (uint64_t i = 0; i < n; ++i) {
        const double p = double(i) / ratio;
        const uint64_t k = std::min<uint64_t>(uint64_t(p), last);
        const uint64_t k1 = std::min<uint64_t>(k + 1, last);
        const float f = float(p - double(k));
        const float g = 1.0f - f;
        outL[i] = g * left[k] + f * left[k1];
        outR[i] = g * right[k] + f * right[k1];
    }
    track.left = std::move(outL);
    track.right = std::move(outR);
}

bool writeWav24(const std::string& path, const AudioTrack& track) {
    const size_t frames = std::min(track.left.size(), track.right.size());
    uint32_t dataBytes = 0;
    if (!wavDataSizeFits(frames, 6, dataBytes)) return false;
    uint8_t header[44];
    putHeader(header, kFormatPcm, uint32_t(track.sampleRate), 24, dataBytes);
    auto put24 = [](uint8_t* p, float s) {
        float v = s;
        if (!(v <= 0.999f)) v = 0.999f; // NaN lands here as well
        if (v < -0.999f) v = -0.999f;
        const int32_t q = int32_t(v * 8388607.0f);
        p[0] = uint8_t(q);
        p[1] = uint8_t(q >> 8);
        p[2] = uint8_t(q >> 16);
    };
    const float* left = track.left.data();
    const float* right = track.right.data();
    return writeFramed(path, header, sizeof header, frames, 6,
                       [&](uint8_t* out, size_t first, size_t count) {
                           for (size_t i = 0; i < count; ++i) {
                               put24(out + 6 * i, left[first + i]);
                               put24(out + 6 * i + 3, right[first + i]);
                           }
                       });
}

bool writeWavFloat32(const std::string& path, const AudioTrack& track) {
    const size_t frames = std::min(track.left.size(), track.right.size());
    // Float files carry an 18-byte "fmt " (with its empty extension) and a "fact" chunk, as
    // readers of non-PCM WAV expect; 58 header bytes, RIFF size = data + 50.
    if (uint64_t(frames) > (uint64_t(std::numeric_limits<uint32_t>::max()) - 50) / 8) return false;
    const uint32_t dataBytes = uint32_t(frames * 8);
    uint8_t h[58];
    const uint32_t rate = uint32_t(track.sampleRate);
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, dataBytes + 50);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 18);
    put16(h + 20, kFormatFloat);
    put16(h + 22, 2);
    put32(h + 24, rate);
    put32(h + 28, rate * 8);
    put16(h + 32, 8);
    put16(h + 34, 32);
    put16(h + 36, 0);
    std::memcpy(h + 38, "fact", 4);
    put32(h + 42, 4);
    put32(h + 46, uint32_t(frames));
    std::memcpy(h + 50, "data", 4);
    put32(h + 54, dataBytes);
    const float* left = track.left.data();
    const float* right = track.right.data();
    return writeFramed(path, h, sizeof h, frames, 8,
                       [&](uint8_t* out, size_t first, size_t count) {
                           for (size_t i = 0; i < count; ++i) {
                               uint32_t l, r;
                               std::memcpy(&l, left + first + i, 4);
                               std::memcpy(&r, right + first + i, 4);
                               put32(out + 8 * i, l);
                               put32(out + 8 * i + 4, r);
                           }
                       });
}

} // namespace loom
