#include "render/bands_mastering.h"

namespace loom {

const MasteringProfile kMasteringProfiles[14] = {
    {1.15f, 1.12f, 1.24f, 1.38f, 0.238f}, {1.14f, 1.10f, 1.20f, 1.35f, 0.234f},
    {1.18f, 1.06f, 1.16f, 1.36f, 0.236f}, {1.16f, 1.09f, 1.18f, 1.32f, 0.235f},
    {1.08f, 1.12f, 1.24f, 1.40f, 0.230f}, {1.12f, 1.11f, 1.21f, 1.35f, 0.232f},
    {1.13f, 1.09f, 1.19f, 1.34f, 0.233f}, {1.06f, 1.15f, 1.25f, 1.34f, 0.228f},
    {1.17f, 1.10f, 1.22f, 1.37f, 0.242f}, {1.10f, 1.08f, 1.18f, 1.35f, 0.228f},
    {1.10f, 1.08f, 1.18f, 1.35f, 0.228f}, {1.12f, 1.06f, 1.20f, 1.34f, 0.232f},
    {1.16f, 1.05f, 1.18f, 1.36f, 0.240f}, {1.02f, 1.14f, 1.22f, 1.30f, 0.222f},
};

const MasteringProfile& masteringProfileFor(int32_t presetIndex) {
    if (presetIndex < 0 || presetIndex > 13) return kMasteringProfiles[9];
    return kMasteringProfiles[presetIndex];
}

void splitThreeBands(const AudioTrack& in, AudioTrack& low, AudioTrack& mid, AudioTrack& high) {
    (void)in; (void)low; (void)mid; (void)high;
}
void applyTrimGain(bool autoRms, AudioTrack& track, float trimDb) {
    (void)autoRms; (void)track; (void)trimDb;
}
void matchBandRms(AudioTrack& bandA, AudioTrack& bandB) { (void)bandA; (void)bandB; }
bool masterAndWrite(AudioTrack& master, const std::string& outputPath, int32_t presetIndex) {
    (void)master; (void)outputPath; (void)presetIndex;
    return false;
}

} // namespace loom
