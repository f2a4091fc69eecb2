#pragma once
// Listening measurements for whole masters: loudness, clicks, holes, true peak. Used by the
// real-song quality harness; not part of the product.
#include <cstddef>
#include <vector>

namespace loom::quality {

struct Report {
    double integratedLufs = -1e9; // ITU-R BS.1770-4 gated loudness; -1e9 when all is gated out
    double truePeakDb = -1e9;     // 4x oversampled peak, dBTP
    double samplePeakDb = -1e9;
    double clickDb = 0.0;        // loudest 10 ms RMS over loudest 400 ms RMS, dB
    double clickAtSeconds = 0.0; // where that loudest 10 ms starts
    int holes = 0;               // 400 ms windows more than 20 dB below the median window
    double firstHoleSeconds = -1.0;
    std::vector<double> holeSeconds; // where each hole starts
    // Broadband bursts: 50 ms windows of the signal above 5 kHz (second difference) more
    // than 12 dB above their median; the loudest one's excess in dB and where it is.
    int bursts = 0;
    double burstDb = 0.0;
    double burstAtSeconds = 0.0;
    size_t nonFinite = 0;
};

// Stereo (or mono when right is empty) samples at rate.
Report measure(const std::vector<float>& left, const std::vector<float>& right, int rate);

// BS.1770-4 integrated loudness alone.
double integratedLoudness(const std::vector<float>& left, const std::vector<float>& right,
                          int rate);

} // namespace loom::quality
