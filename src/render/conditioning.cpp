#include "render/conditioning.h"

namespace loom {

void stripCenterVocals(bool on, AudioTrack& track) { (void)on; (void)track; }
void selectRenderWindow(int32_t windowSeconds, int32_t sampleRate, const AudioTrack& in,
                        AudioTrack& out) {
    (void)windowSeconds; (void)sampleRate; (void)in; (void)out;
}

} // namespace loom
