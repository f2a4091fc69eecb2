#pragma once
// The project's own WAV reader and writers, and linear rate conversion.
// Not real-time: allocates, does file I/O. Any thread; no shared state.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_io/audio_track.h"
#include "platform/files.h"

namespace loom {

// Reads a RIFF/WAVE file at targetRate. widePath is tried first, then path. On failure the
// track is left exactly as it was.
bool readWavFile(const std::u16string& widePath, const std::string& path, AudioTrack& track,
                 int32_t targetRate);

// The reading step on a stream that is already open (positioned at "RIFF"), for readers of
// in-memory data (the fuzz target). targetRate 0 keeps the file's own rate. The stream is
// not closed.
bool readWavStream(std::FILE* file, AudioTrack& track, int32_t targetRate);

// Fills track.left/right from the two equally long sources; sets nothing else.
void resampleLinear(std::vector<float> left, std::vector<float> right, uint32_t sourceRate,
                    uint32_t targetRate, AudioTrack& track);

// 24-bit stereo PCM master. Returns false when the file cannot be created or written in
// full (a partial file is removed) or when the data would overflow the 32-bit size fields
// (nothing is written then).
bool writeWav24(const std::string& path, const AudioTrack& track);

// True when `frames` of `bytesPerFrame` fit the 32-bit size fields (RIFF size = data + 36);
// dataBytes then holds the data chunk size.
bool wavDataSizeFits(uint64_t frames, uint32_t bytesPerFrame, uint32_t& dataBytes);

// Speaker mask of an extensible header for `channels` interleaved channels, so that players
// and tools know the layout: mono FC, stereo, 3.0, quad, 5.0, 5.1, 6.1 (back centre), 7.1.
// There is no standard layout above eight channels: 0 (no speaker assignment) then.
uint32_t wavChannelMask(uint32_t channels);

// 32-bit float stereo WAV for the tool's intermediate outputs (nothing is lost).
bool writeWavFloat32(const std::string& path, const AudioTrack& track);

// A WAV file read in place, any piece at any time, for callers that stream a track instead
// of decoding it whole. Its header is parsed as readWavFile parses it; it takes only the plain
// forms whose samples loadAudioFile gives unchanged: 16- or 24-bit integer or 32-bit float
// samples (one "fmt " before "data", block alignment as the width says), any number of
// channels (the first two are used; mono gives both), and a data chunk the file holds in full.
// Anything else is declined, and callers then decode the whole file. Float samples that are not
// finite come back as 0, as decoding does.
class WavPieceReader {
  public:
    WavPieceReader() = default;
    WavPieceReader(const WavPieceReader&) = delete;
    WavPieceReader& operator=(const WavPieceReader&) = delete;
    ~WavPieceReader();

    bool open(const std::string& path);
    // The same on a file the reader then owns (closed on failure too): a file already
    // open, or one that has no name (the fuzz target's memory files).
    bool adopt(FileHandle file);
    void close();
    uint64_t frames() const { return frames_; }
    int32_t sampleRate() const { return sampleRate_; }
    // The open file (for comparing it with an output), kNoFile when none.
    FileHandle descriptor() const { return fd_; }
    // Samples [from, from + count) of channel ch (0 left, 1 right). Positioned reads: any
    // thread, any number at once. False on a read error or a range past the end.
    bool read(int ch, uint64_t from, float* dst, size_t count) const;

  private:
    FileHandle fd_ = kNoFile;
    uint64_t dataOffset_ = 0;
    uint64_t frames_ = 0;
    int32_t sampleRate_ = 0;
    uint16_t channels_ = 0;
    uint16_t bytesPerSample_ = 0;
    bool float_ = false;
};

// writeWavFloat32's file written while two producers, one per channel, hand over their samples
// in order, each from its own thread: each sample is written once both channels have reached
// it, in pieces, so the whole output is never held. A channel that runs ahead is buffered.
class StereoFloatWavWriter {
  public:
    StereoFloatWavWriter() = default;
    StereoFloatWavWriter(const StereoFloatWavWriter&) = delete;
    StereoFloatWavWriter& operator=(const StereoFloatWavWriter&) = delete;
    ~StereoFloatWavWriter(); // an unfinished file is removed

    // Creates (or truncates) the file for `frames` stereo frames; false when it cannot be
    // created or the size fields would overflow (nothing is written then).
    bool open(const std::string& path, uint64_t frames, int32_t sampleRate);
    // The next `count` samples of channel ch (0 or 1); false after any failure or when more
    // than `frames` samples arrive.
    bool put(int ch, const float* src, size_t count);
    // True when every frame of both channels arrived and the file was written and closed in
    // full; otherwise the file is removed.
    bool close();

  private:
    static constexpr size_t kPieceFrames = 8192;
    static constexpr size_t kAheadPieces = 16;
    struct Piece {
        uint64_t index = 0;
        size_t filled[2] = {0, 0};
        std::unique_ptr<float[]> samples[2];
    };
    Piece* pieceFor(int ch, uint64_t index);
    bool finishPiece(int ch, Piece* piece);

    FileHandle fd_ = kNoFile;
    std::string path_;
    uint64_t frames_ = 0;
    uint64_t at_[2] = {0, 0};
    Piece* current_[2] = {nullptr, nullptr};
    std::mutex mutex_;
    std::condition_variable drained_;
    bool unbounded_ = false;
    std::vector<std::unique_ptr<Piece>> open_, spare_;
    std::unique_ptr<uint8_t[]> interleaved_[2];
    uint64_t piecesWritten_ = 0;
    std::atomic<bool> failed_{false}; // set under the mutex, read without it
};

} // namespace loom
