/*
 * Each function moves the caller's vectors into locals, swaps those with the instance's fields
 * under audioMutex, and lets the locals carry the replaced buffers out of the locked scope.
 */
#include "dsp/publish.h"

#include <mutex>
#include <utility>

#include "plugin/plugin_instance.h"

namespace loom {

void publishTrackB(PluginInstance& inst, std::vector<float>&& left, std::vector<float>&& right,
                   int32_t sampleRate) {
    std::vector<float> oldLeft = std::move(left);
    std::vector<float> oldRight = std::move(right);
    {
        std::lock_guard<std::mutex> lock(inst.audioMutex);
        // Both channels, the rate and the position change under one lock, so a reader holding
        // audioMutex never pairs a new left with an old right.
        inst.trackBLeft.swap(oldLeft);
        inst.trackBRight.swap(oldRight);
        inst.trackBSampleRate = sampleRate;
        inst.trackBReadPos = 0;
    }
    // oldLeft/oldRight now hold the previous arrays and are freed here, outside the lock.
}

void publishResult(PluginInstance& inst, std::vector<float>&& left, std::vector<float>&& right,
                   int32_t sampleRate, std::string outputPath, bool startPlaying) {
    std::vector<float> oldLeft = std::move(left);
    std::vector<float> oldRight = std::move(right);
    {
        std::lock_guard<std::mutex> lock(inst.audioMutex);
        inst.resultLeft.swap(oldLeft);
        inst.resultRight.swap(oldRight);
        inst.resultSampleRate = sampleRate;
        // The parameter is a by-value copy, so the replaced string is destroyed with it, after the
        // guard has unlocked.
        inst.outputPath.swap(outputPath);
        if (startPlaying) {
            inst.resultPlayPos.exchange(0);
            inst.auditionResult.exchange(true);
        }
    }
}

} // namespace loom
