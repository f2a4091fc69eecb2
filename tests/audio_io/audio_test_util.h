#pragma once
// Shared helpers of the audio file tests, on Linux and Windows: a private temp folder, running
// real tools with an argument vector, byte-level WAV building.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <initializer_list>
#include <vector>

#include "platform/process.h"
#include "../support/test_support.h"
#include "signals.h"

namespace audiotest {

using Bytes = std::vector<uint8_t>;

// A private folder per test, removed with its contents.
class TempDir : public testsupport::TempFolder {
  public:
    TempDir() : testsupport::TempFolder("loom_audio_") {}
};

using testsupport::ScopedEnv;

inline size_t entriesIn(const std::string& dir) { return testsupport::folderEntries(dir).size(); }

using ToolResult = testsupport::ChildRun;

inline ToolResult runTool(const std::vector<std::string>& argv) {
    return testsupport::runChild(argv);
}

// Runs a tool that must succeed (sox, ffmpeg making a fixture).
inline void make(const std::vector<std::string>& argv) {
    const auto r = runTool(argv);
    std::string all;
    for (const auto& l : r.lines) all += l + "\n";
    ASSERT_TRUE(r.started && r.exitCode == 0) << argv[0] << " failed:\n" << all;
}

inline Bytes readBytes(const std::string& path) {
    const std::string s = testsupport::readFile(path);
    return Bytes(s.begin(), s.end());
}

inline void writeBytes(const std::string& path, const Bytes& b) {
    testsupport::writeFile(path, std::string(b.begin(), b.end()));
}

using testsupport::sameBits; // equal down to the bit (signed zeros and NaN payloads too)

inline void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void putF32(Bytes& b, float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put32(b, v);
}

// Sample data bytes for a data chunk.
inline Bytes pcm16(std::initializer_list<int16_t> v) {
    Bytes b;
    for (int16_t s : v) put16(b, uint16_t(s));
    return b;
}
inline Bytes floats(std::initializer_list<float> v) {
    Bytes b;
    for (float s : v) putF32(b, s);
    return b;
}

struct Chunk {
    std::string id;
    Bytes body;
    int64_t declaredSize = -1; // -1: the body's size
};

// RIFF/WAVE around the chunks, with the pad byte after odd-sized bodies.
inline Bytes riff(const std::vector<Chunk>& chunks, const char* form = "WAVE") {
    Bytes b;
    b.reserve(64);
    for (char ch : {'R', 'I', 'F', 'F'}) b.push_back(uint8_t(ch));
    put32(b, 0);
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(form[i]));
    for (const auto& c : chunks) {
        b.insert(b.end(), c.id.begin(), c.id.end());
        put32(b, c.declaredSize >= 0 ? uint32_t(c.declaredSize) : uint32_t(c.body.size()));
        b.insert(b.end(), c.body.begin(), c.body.end());
        if (c.body.size() % 2 && c.declaredSize < 0) b.push_back(0);
    }
    const uint32_t size = uint32_t(b.size() - 8);
    std::memcpy(b.data() + 4, &size, 4);
    return b;
}

inline Chunk fmtChunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                      uint16_t containerBytes = 0) {
    const uint16_t bytesPer = containerBytes ? containerBytes : uint16_t((bits + 7) / 8);
    Bytes b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bytesPer);
    put16(b, uint16_t(channels * bytesPer));
    put16(b, bits);
    return {"fmt ", b};
}

// The old 14-byte "fmt " without a bits-per-sample field (15 bytes with `oddByte`, padded).
inline Chunk oldFmtChunk(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t blockAlign,
                         bool oddByte = false) {
    Bytes b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * blockAlign);
    put16(b, blockAlign);
    if (oddByte) b.push_back(0x10);
    return {"fmt ", b};
}

// WAVE_FORMAT_EXTENSIBLE with the given sub-format tag (1 integer, 3 float).
inline Chunk extensibleFmt(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t subFormat) {
    Chunk c = fmtChunk(0xFFFE, channels, rate, bits);
    put16(c.body, 22);   // extension size
    put16(c.body, bits); // valid bits
    put32(c.body, channels == 2 ? 3 : 0x3F);
    put16(c.body, subFormat);
    const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                              0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    c.body.insert(c.body.end(), tail, tail + 14);
    return c;
}

} // namespace audiotest
