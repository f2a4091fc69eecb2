#include "audio_io/wav_io.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <chrono>
#include <immintrin.h>
#include <limits>
#include <new>
#include <stdexcept>

#include "audio_io/audio_decode.h"
#include "platform/files.h"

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
    // Seek only where ftell shows the stream can: a failed fseek on a pipe drops the bytes
    // already buffered in the Windows C runtime.
    if (n <= uint64_t(std::numeric_limits<long>::max()) && std::ftell(f) >= 0 &&
        std::fseek(f, long(n), SEEK_CUR) == 0)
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

template <SampleKind K> inline float sampleAt(const uint8_t* p) {
    if constexpr (K == SampleKind::Unsigned8) {
        return float(int(p[0]) - 128) * (1.0f / 128.0f);
    } else if constexpr (K == SampleKind::Int16) {
        return float(int16_t(le16(p))) * (1.0f / 32768.0f);
    } else if constexpr (K == SampleKind::Int24) {
        // Sign from the top byte: shift into the top of an int32, then back down.
        const int32_t v =
            int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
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

// ---- the one header parser ----------------------------------------------------------------
// Both readers walk the chunks through parseWavHeader, so a file means the same to each; they
// differ only in which of the parsed forms they take. Offsets only ever move forward, so a
// stream that cannot seek serves as well as a file read in place.

// Widths above this are no sample format at all; a header claiming one is refused rather
// than multiplied into a frame stride.
constexpr uint16_t kMaxBitsPerSample = 64;

struct WavHeader {
    // Defaults for a file whose "data" comes before any "fmt ".
    uint16_t formatTag = kFormatPcm;
    uint16_t channels = 2;
    uint32_t sampleRate = 44100;
    uint16_t blockAlign = 4;
    uint16_t bitsPerSample = 16;
    bool floatSubFormat = false; // extensible header whose sub-format is IEEE float
    bool haveFmt = false;        // a "fmt " chunk came before "data"
    bool fmtRepeated = false;    // more than one did (the last one counts)
    uint64_t dataOffset = 0;     // first sample byte
    uint32_t dataDeclared = 0;   // the data chunk's own size field, not checked against the file

    size_t bytesPerSample() const { return (size_t(bitsPerSample) + 7) / 8; } // 20 bits -> 3
    size_t stride() const { return size_t(channels) * bytesPerSample(); }
    bool isFloat() const { return formatTag == kFormatFloat || floatSubFormat; }
};

// Walks RIFF/WAVE chunks up to "data". `read(offset, dst, n)` fills dst with n bytes at that
// offset or returns false. Returns true with a header that has data, channels, a width of 8
// to 64 bits and a rate of 1 .. INT32_MAX; false for anything else. A "fmt " of 14 or 15
// bytes is the old form without a width field: the width then follows from the block
// alignment. One shorter than 14 cannot say what its samples are and is refused.
template <typename ReadAt> bool parseWavHeader(ReadAt&& read, WavHeader& h) {
    h = WavHeader{};
    uint8_t head[12];
    if (!read(0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return false;
    uint64_t pos = 12;
    for (;;) {
        uint8_t chunk[8];
        if (!read(pos, chunk, 8)) return false; // a truncated chunk header ends the walk
        const uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 14) return false;
            uint8_t b[16];
            const size_t want = size >= 16 ? 16 : 14;
            if (!read(pos + 8, b, want)) return false; // a short file cannot hold the data
            h.fmtRepeated = h.haveFmt;
            h.haveFmt = true;
            h.formatTag = le16(b);
            h.channels = le16(b + 2);
            h.sampleRate = le32(b + 4);
            h.blockAlign = le16(b + 12);
            h.bitsPerSample = want == 16        ? le16(b + 14)
                              : h.channels == 0 ? 0
                                                : uint16_t(h.blockAlign / h.channels * 8);
            h.floatSubFormat = false;
            // Writers use the extensible header for float files with more than two channels;
            // its sub-format GUID starts 24 bytes into the chunk.
            uint8_t sub[2];
            if (h.formatTag == kFormatExtensible && size >= 26 && read(pos + 8 + 24, sub, 2))
                h.floatSubFormat = le16(sub) == kFormatFloat;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            h.dataOffset = pos + 8;
            h.dataDeclared = size;
            break;
        }
        pos += 8 + uint64_t(size) + (size & 1u);
    }
    return h.dataDeclared > 0 && h.channels > 0 && h.bitsPerSample >= 8 &&
           h.bitsPerSample <= kMaxBitsPerSample && h.sampleRate > 0 &&
           h.sampleRate <= uint32_t(std::numeric_limits<int32_t>::max());
}

// A stream read front to back for parseWavHeader: gaps are skipped, and the stream is left
// at the end of the last bytes read (the first sample once the header is parsed).
struct ForwardStream {
    std::FILE* f;
    uint64_t at = 0;
    bool operator()(uint64_t offset, uint8_t* dst, size_t n) {
        if (offset < at) return false;
        if (offset > at) {
            skipBytes(f, offset - at);
            at = offset;
        }
        if (!readExact(f, dst, n)) return false;
        at += n;
        return true;
    }
};

bool readStream(std::FILE* f, AudioTrack& out, int32_t targetRate) {
    if (targetRate < 0) return false;
    WavHeader h;
    ForwardStream source{f};
    if (!parseWavHeader(source, h)) return false;
    const uint32_t declared = h.dataDeclared;
    const size_t bytesPerSample = h.bytesPerSample();
    const size_t stride = h.stride();
    const bool isFloat = h.isFloat();
    SampleKind kind = SampleKind::Silent;
    if (isFloat && bytesPerSample == 4)
        kind = SampleKind::Float32;
    else if (bytesPerSample == 1)
        kind = SampleKind::Unsigned8;
    else if (bytesPerSample == 2)
        kind = SampleKind::Int16;
    else if (bytesPerSample == 3)
        kind = SampleKind::Int24;
    else if (bytesPerSample == 4)
        kind = SampleKind::Int32;
    const bool mono = h.channels == 1;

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
        convertPiece(kind, block.data(), frames, stride, bytesPerSample, mono, left.data(),
                     right.data());
    }
    if (left.empty()) return false;

    const uint32_t target = targetRate == 0 ? h.sampleRate : uint32_t(targetRate);
    AudioTrack result;
    resampleLinear(std::move(left), std::move(right), h.sampleRate, target, result);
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
bool writeFramed(const std::string& path, const uint8_t* header, size_t headerBytes, size_t frames,
                 size_t frameBytes, Format format) {
    constexpr size_t kPieceFrames = 65536;
    std::vector<uint8_t> piece;
    try {
        piece.resize(std::min(frames, kPieceFrames) * frameBytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    std::FILE* f = openFileStream(path, "wb");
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
    removeFile(path);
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

// Float files carry an 18-byte "fmt " (with its empty extension) and a "fact" chunk, as
// readers of non-PCM WAV expect; 58 header bytes, RIFF size = data + 50. False when the size
// fields would overflow.
bool floatHeader(uint8_t* h, uint64_t frames, uint32_t rate) {
    if (frames > (uint64_t(std::numeric_limits<uint32_t>::max()) - 50) / 8) return false;
    const uint32_t dataBytes = uint32_t(frames * 8);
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
    return true;
}

// Stereo frames as little-endian float pairs (the host's own order on x86: a plain
// interleave).
void interleaveLittleEndian(const float* left, const float* right, size_t n, uint8_t* out) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m128 l = _mm_loadu_ps(left + i), r = _mm_loadu_ps(right + i);
        _mm_storeu_ps(reinterpret_cast<float*>(out + 8 * i), _mm_unpacklo_ps(l, r));
        _mm_storeu_ps(reinterpret_cast<float*>(out + 8 * i + 16), _mm_unpackhi_ps(l, r));
    }
    for (; i < n; ++i) {
        uint32_t l, r;
        std::memcpy(&l, left + i, 4);
        std::memcpy(&r, right + i, 4);
        put32(out + 8 * i, l);
        put32(out + 8 * i + 4, r);
    }
}

} // namespace

bool wavDataSizeFits(uint64_t frames, uint32_t bytesPerFrame, uint32_t& dataBytes) {
    if (bytesPerFrame == 0) return false;
    const uint64_t limit = (uint64_t(std::numeric_limits<uint32_t>::max()) - 36) / bytesPerFrame;
    if (frames > limit) return false;
    dataBytes = uint32_t(frames * bytesPerFrame);
    return true;
}

uint32_t wavChannelMask(uint32_t channels) {
    // Speaker bits in channel order: FL 0x1, FR 0x2, FC 0x4, LFE 0x8, BL 0x10, BR 0x20,
    // BC 0x100, SL 0x200, SR 0x400.
    static const uint32_t kMasks[9] = {0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
    return channels < 9 ? kMasks[channels] : 0;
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
        if (!converted.empty()) f = openFileStream(converted, "rb");
    }
    if (!f && !path.empty()) f = openFileStream(path, "rb");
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
    uint8_t h[58];
    if (!floatHeader(h, frames, uint32_t(track.sampleRate))) return false;
    const float* left = track.left.data();
    const float* right = track.right.data();
    return writeFramed(path, h, sizeof h, frames, 8, [&](uint8_t* out, size_t first, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            uint32_t l, r;
            std::memcpy(&l, left + first + i, 4);
            std::memcpy(&r, right + first + i, 4);
            put32(out + 8 * i, l);
            put32(out + 8 * i + 4, r);
        }
    });
}

WavPieceReader::~WavPieceReader() { close(); }

bool WavPieceReader::open(const std::string& path) {
    close();
    const FileHandle fd = openFileForReading(path);
    return fd != kNoFile && adopt(fd);
}

void WavPieceReader::close() {
    if (fd_ != kNoFile) closeFile(fd_);
    fd_ = kNoFile;
    frames_ = 0;
}

bool WavPieceReader::adopt(FileHandle fd) {
    close();
    if (fd == kNoFile) return false;
    const PathInfo st = fileHandleInfo(fd);
    if (!st.isRegular) {
        closeFile(fd);
        return false;
    }
    const uint64_t fileSize = st.size;
    WavHeader h;
    const bool parsed = parseWavHeader(
        [fd, fileSize](uint64_t offset, uint8_t* dst, size_t n) {
            return offset <= fileSize && n <= fileSize - offset && readFileAt(fd, dst, n, offset);
        },
        h);
    // Only the forms whose samples every decoder agrees on, with the whole data chunk present:
    // anything else is left to the whole-file decoders.
    const size_t width = h.bytesPerSample();
    const bool isFloat = h.formatTag == kFormatFloat && h.bitsPerSample == 32;
    const bool isInt =
        h.formatTag == kFormatPcm && (h.bitsPerSample == 16 || h.bitsPerSample == 24);
    if (!parsed || !h.haveFmt || h.fmtRepeated || !(isFloat || isInt) ||
        h.blockAlign != h.stride() ||
        h.dataDeclared > fileSize - std::min(h.dataOffset, fileSize) ||
        h.dataDeclared / h.blockAlign == 0) {
        closeFile(fd);
        return false;
    }
    fd_ = fd;
    dataOffset_ = h.dataOffset;
    frames_ = h.dataDeclared / h.blockAlign;
    sampleRate_ = int32_t(h.sampleRate);
    channels_ = h.channels;
    bytesPerSample_ = uint16_t(width);
    float_ = isFloat;
    return true;
}

bool WavPieceReader::read(int ch, uint64_t from, float* dst, size_t count) const {
    if (fd_ == kNoFile || ch < 0 || ch > 1 || from > frames_ || count > frames_ - from)
        return false;
    const size_t stride = size_t(channels_) * bytesPerSample_;
    const size_t at = channels_ > 1 ? size_t(ch) * bytesPerSample_ : 0;
    constexpr size_t kPiece = 16384;
    // Kept per thread: a fresh block per call would be fresh pages per call.
    thread_local std::vector<uint8_t> raw;
    if (raw.size() < std::min(count, kPiece) * stride) raw.resize(std::min(count, kPiece) * stride);
    while (count > 0) {
        const size_t n = std::min(count, kPiece);
        if (!readFileAt(fd_, raw.data(), n * stride, dataOffset_ + from * stride)) return false;
        const uint8_t* p = raw.data() + at;
        if (float_) {
            for (size_t i = 0; i < n; ++i) {
                const float v = sampleAt<SampleKind::Float32>(p + i * stride);
                dst[i] = std::isfinite(v) ? v : 0.0f;
            }
        } else if (bytesPerSample_ == 2) {
            size_t i = 0;
            if (stride == 4) {
                // Stereo 16-bit, four frames at a time: the wanted half of each 32-bit frame
                // sign-extended, converted and scaled as one sample at a time would be.
                const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
                for (; i + 4 <= n; i += 4) {
                    __m128i f =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw.data() + i * 4));
                    f = ch == 0 ? _mm_srai_epi32(_mm_slli_epi32(f, 16), 16) : _mm_srai_epi32(f, 16);
                    _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_cvtepi32_ps(f), scale));
                }
            }
            for (; i < n; ++i) dst[i] = sampleAt<SampleKind::Int16>(p + i * stride);
        } else {
            for (size_t i = 0; i < n; ++i) dst[i] = sampleAt<SampleKind::Int24>(p + i * stride);
        }
        dst += n;
        from += n;
        count -= n;
    }
    return true;
}

StereoFloatWavWriter::~StereoFloatWavWriter() {
    if (fd_ != kNoFile) {
        closeFile(fd_);
        removeFile(path_);
    }
}

bool StereoFloatWavWriter::open(const std::string& path, uint64_t frames, int32_t sampleRate) {
    uint8_t h[58];
    if (fd_ != kNoFile || !floatHeader(h, frames, uint32_t(sampleRate))) return false;
    const FileHandle fd = createFileForWriting(path);
    if (fd == kNoFile) return false;
    fd_ = fd;
    path_ = path;
    frames_ = frames;
    if (!writeFileAt(fd_, h, sizeof h, 0)) failed_ = true;
    return !failed_;
}

StereoFloatWavWriter::Piece* StereoFloatWavWriter::pieceFor(int ch, uint64_t index) {
    (void)ch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        for (auto& p : open_)
            if (p->index == index) return p.get();
        // A channel far ahead waits for the other to catch up (buffers stay few); one that
        // waits in vain (the channels run one after the other) stops waiting for good. The
        // other channel may have opened this very piece meanwhile: look again after waiting.
        if (unbounded_ || failed_ || open_.size() < kAheadPieces) break;
        if (drained_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout)
            unbounded_ = true;
    }
    std::unique_ptr<Piece> piece;
    if (!spare_.empty()) {
        piece = std::move(spare_.back());
        spare_.pop_back();
    } else {
        piece = std::make_unique<Piece>();
        piece->samples[0].reset(new float[kPieceFrames]);
        piece->samples[1].reset(new float[kPieceFrames]);
    }
    piece->index = index;
    piece->filled[0] = piece->filled[1] = 0;
    open_.push_back(std::move(piece));
    return open_.back().get();
}

// Called by channel ch once its part of the piece is complete; whoever completes it second
// writes it out and hands the buffers back.
bool StereoFloatWavWriter::finishPiece(int ch, Piece* piece) {
    const uint64_t first = piece->index * kPieceFrames;
    const size_t n = size_t(std::min<uint64_t>(kPieceFrames, frames_ - first));
    std::unique_ptr<Piece> mine;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        piece->filled[ch] = n;
        if (piece->filled[1 - ch] < n) return true;
        for (auto it = open_.begin(); it != open_.end(); ++it)
            if (it->get() == piece) {
                mine = std::move(*it);
                open_.erase(it);
                break;
            }
    }
    if (!interleaved_[ch]) interleaved_[ch].reset(new uint8_t[kPieceFrames * 8]);
    uint8_t* out = interleaved_[ch].get();
    const float* left = mine->samples[0].get();
    const float* right = mine->samples[1].get();
    interleaveLittleEndian(left, right, n, out);
    const bool ok = writeFileAt(fd_, out, n * 8, 58 + first * 8);
    std::lock_guard<std::mutex> lock(mutex_);
    spare_.push_back(std::move(mine));
    if (!ok) failed_ = true;
    ++piecesWritten_;
    drained_.notify_all();
    return ok;
}

bool StereoFloatWavWriter::put(int ch, const float* src, size_t count) {
    if (fd_ == kNoFile || ch < 0 || ch > 1) return false;
    if (failed_.load(std::memory_order_relaxed)) return false;
    if (count > frames_ - at_[ch]) {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        drained_.notify_all();
        return false;
    }
    while (count > 0) {
        const uint64_t index = at_[ch] / kPieceFrames;
        const size_t offset = size_t(at_[ch] % kPieceFrames);
        Piece* piece = current_[ch];
        if (!piece || piece->index != index) {
            try {
                piece = current_[ch] = pieceFor(ch, index);
            } catch (const std::bad_alloc&) {
                std::lock_guard<std::mutex> lock(mutex_);
                failed_ = true;
                drained_.notify_all();
                return false;
            }
        }
        const size_t pieceFrames =
            size_t(std::min<uint64_t>(kPieceFrames, frames_ - index * kPieceFrames));
        const size_t k = std::min(count, pieceFrames - offset);
        std::memcpy(piece->samples[ch].get() + offset, src, k * sizeof(float));
        at_[ch] += k;
        src += k;
        count -= k;
        if (offset + k == pieceFrames) {
            current_[ch] = nullptr;
            if (!finishPiece(ch, piece)) return false;
        }
    }
    return true;
}

bool StereoFloatWavWriter::close() {
    if (fd_ == kNoFile) return false;
    const uint64_t pieces = (frames_ + kPieceFrames - 1) / kPieceFrames;
    const bool complete =
        !failed_ && at_[0] == frames_ && at_[1] == frames_ && piecesWritten_ == pieces;
    const bool closed = closeFile(fd_);
    fd_ = kNoFile;
    if (complete && closed) return true;
    removeFile(path_);
    return false;
}

} // namespace loom
