// A small driver for instruction counts: an in-process instance with Track B published runs a
// fixed number of 512-sample hops through the same processVst the library calls. The measured
// loop is one function, measuredHops, so that callgrind can count it alone
// (scripts/stress_callgrind.sh); Ir of measuredHops / hops = instructions per hop.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "dsp/block_processor.h"
#include "dsp/denormal_guard.h"
#include "dsp/publish.h"
#include "plugin/plugin_instance.h"

using namespace loom;

namespace {

std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-0.4f, 0.4f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

void runHops(PluginInstance& inst, const std::vector<float>& l, const std::vector<float>& r,
             std::vector<float>& ol, std::vector<float>& orr, int hops, int block) {
    size_t pos = 0;
    for (int h = 0; h < hops * (kHopSize / block); ++h) {
        if (pos + block > l.size()) pos = 0;
        DenormalGuard g;
        processVst(inst, l.data() + pos, r.data() + pos, ol.data(), orr.data(), block);
        pos += block;
    }
}

__attribute__((noinline)) void warmUp(PluginInstance& inst, const std::vector<float>& l,
                                      const std::vector<float>& r, std::vector<float>& ol,
                                      std::vector<float>& orr, int block) {
    runHops(inst, l, r, ol, orr, 8, block); // past the first output frame
}

__attribute__((noinline)) void measuredHops(PluginInstance& inst, const std::vector<float>& l,
                                            const std::vector<float>& r, std::vector<float>& ol,
                                            std::vector<float>& orr, int hops, int block) {
    runHops(inst, l, r, ol, orr, hops, block);
}

} // namespace

int main(int argc, char** argv) {
    const int hops = argc > 1 ? std::atoi(argv[1]) : 64;
    const int block = argc > 2 ? std::atoi(argv[2]) : 64;
    if (hops < 1 || block < 1 || block > kHopSize || kHopSize % block != 0) {
        std::fprintf(stderr, "usage: stress_hop_driver [HOPS>0] [BLOCK dividing 512]\n");
        return 2;
    }
    PluginInstance* inst = createInstance(nullptr);
    setSampleRate(*inst, 48000.0f);
    publishTrackB(*inst, noise(48000 * 4, 1), noise(48000 * 4, 2), 48000);
    const std::vector<float> l = noise(48000 * 2, 3), r = noise(48000 * 2, 4);
    std::vector<float> ol(block), orr(block);
    warmUp(*inst, l, r, ol, orr, block);
    measuredHops(*inst, l, r, ol, orr, hops, block);
    destroyInstance(inst);
    std::printf("%d hops of %d samples in %d-sample callbacks\n", hops, kHopSize, block);
    return 0;
}
