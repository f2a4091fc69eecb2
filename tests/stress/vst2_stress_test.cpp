// What a careful VST2 host and a validator do to the plug-in: odd start-up orders, every
// parameter at ordinary and hostile values, audio over rates × block sizes × signals, the
// reported latency measured, and automation at a 32-sample granularity.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "alloc_trap.h"
#include "platform/process.h"
#include "stress_util.h"

using namespace loom;
using namespace loom::vst2;
using namespace stress;

namespace {

// Feeds `total` frames of signal s in host blocks of `block` through process, checks the
// output and returns what it saw. inPlace hands the host's input buffers as outputs too.
template <typename ProcessFn>
OutputScan runSignal(ProcessFn process, Signal s, int rate, int block, size_t total,
                     std::mt19937_64& rng, bool inPlace = false,
                     std::vector<float>* keepInL = nullptr,
                     std::vector<float>* keepOutL = nullptr) {
    // One scan gathers both channels of all blocks, so a single bad sample anywhere spoils the
    // result for the whole run.
    OutputScan scan;
    std::vector<float> inL(block), inR(block), outL(block), outR(block);
    uint64_t posL = 0, posR = 0;
    for (size_t done = 0; done < total; done += block) {
        // The last block is cut to what is left: 20000 frames in blocks of 512 give 39 full blocks
        // and a final one of 32.
        const int n = static_cast<int>(std::min<size_t>(block, total - done));
        fillSignal(s, inL.data(), n, rate, posL, rng);
        fillSignal(s, inR.data(), n, rate, posR, rng);
        // The input must be copied before process runs, because an in-place call overwrites inL
        // with the output.
        if (keepInL) keepInL->insert(keepInL->end(), inL.begin(), inL.begin() + n);
        if (inPlace) {
            // Outputs alias inputs here, so the effect has to read each input sample before it
            // writes over it. The scans below then look at the input buffers.
            process(inL.data(), inR.data(), inL.data(), inR.data(), n);
            scanInto(scan, inL.data(), n);
            scanInto(scan, inR.data(), n);
            if (keepOutL) keepOutL->insert(keepOutL->end(), inL.begin(), inL.begin() + n);
        } else {
            process(inL.data(), inR.data(), outL.data(), outR.data(), n);
            scanInto(scan, outL.data(), n);
            scanInto(scan, outR.data(), n);
            if (keepOutL) keepOutL->insert(keepOutL->end(), outL.begin(), outL.begin() + n);
        }
    }
    return scan;
}

// The bound of 32 keeps an unterminated text from being read further; such a text comes back as 32
// characters.
std::string textOf(const char* buf) { return std::string(buf, strnlen(buf, 32)); }

// ---- start-up and shut-down orders ----------------------------------------------------------

class Lifecycle : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes googletest skip the test body, so the tests of this fixture
    // can use the library without checking it again.
    void SetUp() override { ASSERT_NE(pluginLibrary(), nullptr) << testsupport::plugin().error(); }
};

// Short noise through an effect; true when the output is clean and bounded.
bool processesCleanly(const VstEffect& fx, int block = 256, int blocks = 40) {
    auto rng = rngFor(currentTestName());
    OutputScan scan =
        runSignal([&](float* a, float* b, float* c, float* d, int n) { fx.process(a, b, c, d, n); },
                  Signal::Noise, 44100, block, static_cast<size_t>(block) * blocks, rng);
    EXPECT_TRUE(scan.clean()) << describe(scan);
    EXPECT_LE(scan.peak, kClipCeiling);
    return scan.clean() && scan.peak <= kClipCeiling;
}

// A cold open is the first in a fresh process; it runs in a child of this harness so that
// nothing this process loaded before can warm it.
TEST_F(Lifecycle, ColdOpenInAFreshProcess) {
    // The child gets the seed of this run, so a failure there can be repeated with the same random
    // input.
    ChildOptions options;
    options.discardOutput = true;
    // Leaks are the parent's business: after dlclose the child's leak stacks cannot be
    // named, so no suppression could tell a known fault from a new one.
    options.extraEnv = {"LOOMSMITH_STRESS_CHILD=1",
                        "LOOMSMITH_STRESS_SEED=" + std::to_string(runSeed()),
                        "ASAN_OPTIONS=detect_leaks=0"};
    ChildProcess child;
    // The child is this same binary, narrowed to the test below. The filter and the environment
    // variable must stay in step with that test, since a googletest run whose only test is skipped
    // also exits with 0.
    ASSERT_TRUE(spawnChild({"/proc/self/exe", "--gtest_filter=ChildProcess.*"}, options, child));
    ASSERT_TRUE(waitChild(child, std::chrono::seconds(120)));
    EXPECT_EQ(child.exitCode, 0) << "the cold-open child failed; rerun it with "
                                    "LOOMSMITH_STRESS_CHILD=1 --gtest_filter=ChildProcess.*";
}

// In an ordinary run of the whole harness this test skips itself; it only does its work when the
// variable set by the parent is present.
TEST(ChildProcess, ColdOpenThenUnloadAndReload) {
    if (!std::getenv("LOOMSMITH_STRESS_CHILD")) GTEST_SKIP() << "runs as a child of ColdOpen";
    // RTLD_NOLOAD never loads anything: it returns null unless the library is already resident.
    // That proves the cold start here and the complete unload after each round.
    ASSERT_EQ(::dlopen(pluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "not cold";
    // The first round is the cold open, the second a reload after dlclose, which shows up state
    // that does not survive an unload.
    for (int round = 0; round < 2; ++round) {
        // A library object of its own is used instead of the shared one, so that this test holds
        // the only handle and can unload it.
        auto lib = std::make_unique<testsupport::PluginLibrary>(pluginPath());
        ASSERT_TRUE(lib->loaded()) << lib->error();
        {
            // The inner scope destroys the effect before the library is reset. Otherwise its
            // destructor would call into code that is no longer mapped.
            VstEffect fx(*lib);
            ASSERT_TRUE(fx);
            fx.start(44100, 256);
            processesCleanly(fx);
            // The watch is set on the effect record while it is still alive, and read only after
            // the unload, because closing the effect does not free the record.
            if (allocationTrapInstalled()) trapWatchFree(fx.get());
        }
        lib.reset();
        ASSERT_EQ(::dlopen(pluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
            << "round " << round << ": the library stayed loaded";
        if (allocationTrapInstalled()) {
            EXPECT_TRUE(trapWatchedFreed()) << "a closed effect record outlived the library";
        }
    }
}

TEST_F(Lifecycle, WarmOpenWhileAnotherInstanceLives) {
    // This instance stays open during the whole test, so each later open finds the library already
    // in use.
    VstEffect first;
    ASSERT_TRUE(first);
    first.start(48000, 128);
    ASSERT_TRUE(processesCleanly(first));
    for (int i = 0; i < 3; ++i) {
        VstEffect warm;
        ASSERT_TRUE(warm);
        warm.start(48000, 128);
        EXPECT_TRUE(processesCleanly(warm)) << "warm instance " << i;
    }
    // Opening and closing the others must not have torn down anything shared that the first
    // instance still relies on.
    EXPECT_TRUE(processesCleanly(first)) << "the first instance after the others closed";
    // Older VST2 hosts look up the entry point under the name main, so that export has to yield a
    // valid effect too.
    VstEffect viaMain(testsupport::plugin(), "main");
    ASSERT_TRUE(viaMain);
    EXPECT_EQ(viaMain->magic, kEffectMagic);
}

TEST_F(Lifecycle, OddHostOrders) {
    // Each order is a lambda without captures, which is what lets it convert to a plain function
    // pointer. It brings a newly created effect into an odd state, and the loop below then runs
    // audio through it.
    const struct {
        const char* name;
        void (*prepare)(const VstEffect&);
    } orders[] = {
        {"effOpen twice",
         [](const VstEffect& fx) {
             fx.dispatch(effOpen);
             fx.dispatch(effOpen);
             fx.dispatch(effMainsChanged, 0, 1);
         }},
        {"rate and block size 0",
         [](const VstEffect& fx) {
             // These are globals outside the effect, so they outlive this order and are put back
             // at the end of the loop body.
             gHostRate = 0;
             gHostBlock = 0;
             fx.dispatch(effOpen);
             // VST2 passes the sample rate in the float argument but the block size in the integer
             // value, hence the different argument lists.
             fx.dispatch(effSetSampleRate, 0, 0, nullptr, 0.0f);
             fx.dispatch(effSetBlockSize, 0, 0);
             fx.dispatch(effMainsChanged, 0, 1);
         }},
        {"negative and non-finite rate, huge block",
         [](const VstEffect& fx) {
             fx.dispatch(effOpen);
             fx.dispatch(effSetSampleRate, 0, 0, nullptr, -44100.0f);
             fx.dispatch(effSetSampleRate, 0, 0, nullptr, std::numeric_limits<float>::quiet_NaN());
             fx.dispatch(effSetSampleRate, 0, 0, nullptr, std::numeric_limits<float>::infinity());
             // This announces 1073741824 frames. The audio that follows still comes in blocks of
             // 256, so only the announcement is huge.
             fx.dispatch(effSetBlockSize, 0, 1 << 30);
             fx.dispatch(effMainsChanged, 0, 1);
         }},
        {"processing before effMainsChanged(1)", [](const VstEffect&) {}},
        {"mains off and on again",
         [](const VstEffect& fx) {
             // The announced block is 64 while the audio check sends 256, so this order also
             // covers blocks larger than promised.
             fx.start(44100, 64);
             fx.dispatch(effMainsChanged, 0, 0);
             fx.dispatch(effMainsChanged, 0, 1);
         }},
    };
    for (const auto& o : orders) {
        SCOPED_TRACE(o.name);
        {
            VstEffect fx;
            ASSERT_TRUE(fx);
            o.prepare(fx);
            EXPECT_TRUE(processesCleanly(fx));
            // The reported latency is the same constant after every order; it must not depend on
            // the rate or block size the host gave, or on whether it gave one.
            EXPECT_EQ(fx->initialDelay, kFrameSize);
        }
        // This runs after the effect has been destroyed at the end of the inner scope, so the next
        // order starts from ordinary host values.
        gHostRate = 44100;
        gHostBlock = 512;
    }
}

TEST_F(Lifecycle, ClosingWithoutEverProcessing) {
    const int blockSizes[] = {0, 1, 512};
    for (int b : blockSizes) {
        VstEffect fx;
        ASSERT_TRUE(fx);
        fx.start(96000, b);
        fx.dispatch(effMainsChanged, 0, 0);
        fx.close(); // sanitizers and valgrind see a leak or a bad free here
    }
    VstEffect bare; // closed by the destructor straight after creation
    ASSERT_TRUE(bare);
}

// effClose frees the engine object at once; the effect record itself stays valid until the
// library is unloaded (a late call through it must find no instance), which the cold-open
// child checks.
TEST_F(Lifecycle, EffCloseFreesTheInstance) {
    if (!allocationTrapInstalled()) GTEST_SKIP() << "needs the allocation trap";
    VstEffect fx;
    ASSERT_TRUE(fx);
    fx.start(44100, 512);
    // The record pointer is kept from before the close, so the calls below go straight to the
    // plug-in's own functions.
    AEffect* record = fx.get();
    // The trap has to be armed before effClose, or the free it waits for would already be over.
    trapWatchFree(fx.instance());
    fx.close();
    EXPECT_TRUE(trapWatchedFreed()) << "effClose left the instance alive";
    // Calls through the closed record are harmless no-ops.
    EXPECT_EQ(record->getParameter(record, 0), 0.0f);
    record->setParameter(record, 0, 0.5f);
    // Left, right, input and output all share this one array, which is enough for calls that are
    // expected to do nothing.
    float buf[64] = {};
    float* io[2] = {buf, buf};
    record->processReplacing(record, io, io, 64);
    // The vendor version needs no instance, so the dispatcher still answers it after the close.
    EXPECT_EQ(record->dispatcher(record, effGetVendorVersion, 0, 0, nullptr, 0.0f), 2026);
}

// What a validator does to the dispatcher: any opcode with odd indices, values, pointers and
// floats. Closing and opening an editor are left to their own tests (a pointer is not a
// window). Afterwards the effect still processes cleanly.
TEST_F(Lifecycle, DispatcherWithArbitraryArguments) {
    auto rng = rngFor(currentTestName());
    // Both ends are inclusive: opcodes run from -4 to 100, past the negative edge, and pick gives
    // 0 to 5 to match the six entries of each table below. A seventh entry would never be chosen
    // unless pick is widened.
    std::uniform_int_distribution<int> opcode(-4, 100), pick(0, 5);
    const int32_t indices[] = {-1, 0, 5, 12, 13, 1 << 30};
    const intptr_t values[] = {-1, 0, 1, 512, INTPTR_MAX, INTPTR_MIN};
    const float opts[] = {0.0f,
                          -1.0f,
                          44100.0f,
                          1e30f,
                          std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::denorm_min()};
    VstEffect fx;
    ASSERT_TRUE(fx);
    fx.start(44100, 256);
    alignas(16) unsigned char buffer[1024];
    const int rounds = scaleIsLong() ? 200000 : 5000;
    for (int i = 0; i < rounds; ++i) {
        const int op = opcode(rng);
        if (op == effClose || op == effEditOpen) continue;
        // Clearing the buffer each round keeps text or data written by one opcode from becoming
        // the input of the next.
        std::memset(buffer, 0, sizeof buffer);
        // One call in six, on average, gets a null pointer; the others get real, writable memory.
        void* ptr = pick(rng) == 0 ? nullptr : buffer;
        fx.dispatch(op, indices[pick(rng)], values[pick(rng)], ptr, opts[pick(rng)]);
    }
    // The loop may have left a NaN or negative rate behind, so a usable one is set. Block size and
    // mains state stay as the random calls left them, and processing has to work regardless.
    fx.dispatch(effSetSampleRate, 0, 0, nullptr, 44100.0f);
    EXPECT_TRUE(processesCleanly(fx));
}

// ---- parameters ----------------------------------------------------------------------------

class Parameters : public Lifecycle {
  protected:
    void SetUp() override {
        Lifecycle::SetUp();
        fx_ = std::make_unique<VstEffect>();
        ASSERT_TRUE(*fx_);
        fx_->start(44100, 512);
    }
    // Goes through the function pointers in the effect record, as a host does, so the plug-in's
    // own clamping is part of what is tested.
    void set(int i, float v) { (*fx_)->setParameter(fx_->get(), i, v); }
    float get(int i) { return (*fx_)->getParameter(fx_->get(), i); }
    std::string display(int i) {
        char buf[64];
        // The fill makes sure the terminator found below was written by the plug-in. In a zeroed
        // buffer the check would pass even if nothing had been written.
        std::memset(buf, 'x', sizeof buf);
        fx_->dispatch(effGetParamDisplay, i, 0, buf);
        EXPECT_NE(std::memchr(buf, 0, 32), nullptr) << "display text of " << i << " unterminated";
        return textOf(buf);
    }
    // Held by pointer so that the effect is created in SetUp, after the library check, and not
    // when the fixture is constructed.
    std::unique_ptr<VstEffect> fx_;
};

TEST_F(Parameters, NamesAndDisplayTexts) {
    // This is fatal because the loop uses the same count to index the table of expected names.
    ASSERT_EQ((*fx_)->numParams, kParamCount);
    for (int i = 0; i < kParamCount; ++i) {
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(fx_->dispatch(effGetParamName, i, 0, buf), 1);
        ASSERT_NE(std::memchr(buf, 0, 32), nullptr) << i;
        EXPECT_EQ(textOf(buf), kVstParamNames[i]);
        EXPECT_FALSE(display(i).empty()) << i;
    }
    // Out of range: the neutral answer, nothing written past the buffer.
    for (int i : {-1, int(kParamCount), 1 << 30}) {
        // Zeroed this time, because for a bad index the plug-in may leave the buffer alone, and
        // that has to count as an empty text.
        char buf[64] = {};
        fx_->dispatch(effGetParamDisplay, i, 0, buf);
        EXPECT_NE(std::memchr(buf, 0, 32), nullptr);
        EXPECT_EQ(get(i), 0.0f) << i;
        set(i, 0.5f); // ignored
    }
}

TEST_F(Parameters, RoundTripsAtEdgesDefaultsAndRandomPoints) {
    for (int i = 0; i < kParamCount; ++i) EXPECT_EQ(get(i), kParamDefaults[i]) << i;
    auto rng = rngFor(currentTestName());
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < kParamCount; ++i) {
        // The last point is the float right after 0.5, about 0.50000006. It reads back as 0.5 if
        // the value is stored in a coarser form, which the exact comparison below would catch.
        std::vector<float> points = {0.0f, 1.0f, kParamDefaults[i], 0.5f,
                                     std::nextafter(0.5f, 1.0f)};
        for (int k = 0; k < 16; ++k) points.push_back(u(rng));
        for (float v : points) {
            set(i, v);
            EXPECT_EQ(get(i), v) << "parameter " << i << " at " << v;
            const std::string text = display(i);
            EXPECT_FALSE(text.empty());
            EXPECT_EQ(text.find("nan"), std::string::npos) << text;
        }
    }
}

TEST_F(Parameters, HostileValuesAreClampedAndHarmless) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float denorm = std::numeric_limits<float>::denorm_min();
    // A range is used where more than one answer is acceptable: NaN may become any value from 0 to
    // 1, and a positive denormal may be kept or flushed to 0. Where lo equals hi the clamp has a
    // single right answer, as with 1e30, which must read 1.
    const struct {
        const char* name;
        float value;
        float lo, hi; // what getParameter may answer
    } cases[] = {
        {"+1e30", 1e30f, 1.0f, 1.0f},
        {"-1e30", -1e30f, 0.0f, 0.0f},
        {"+inf", inf, 1.0f, 1.0f},
        {"-inf", -inf, 0.0f, 0.0f},
        {"nan", nan, 0.0f, 1.0f},
        {"-nan", -nan, 0.0f, 1.0f},
        {"+denormal", denorm, 0.0f, 1e-30f},
        {"-denormal", -denorm, 0.0f, 0.0f},
        {"+1.5e-39", 1.5e-39f, 0.0f, 1e-30f},
        {"just above 1", std::nextafter(1.0f, 2.0f), 1.0f, 1.0f},
        {"just below 0", -std::numeric_limits<float>::min(), 0.0f, 0.0f},
    };
    // Some hosts run their own threads with flush-to-zero and denormals-are-zero on.
    for (bool hostFlushes : {false, true}) {
        // The control register belongs to the thread, so the test's own arithmetic and the
        // plug-in's calls below run in the same mode.
        const unsigned saved = _mm_getcsr();
        // Bit 0x8000 is flush-to-zero, for results, and 0x0040 is denormals-are-zero, for
        // operands.
        if (hostFlushes) _mm_setcsr(saved | 0x8040);
        for (const auto& c : cases) {
            for (int i = 0; i < kParamCount; ++i) {
                set(i, c.value);
                const float got = get(i);
                EXPECT_TRUE(std::isfinite(got) && got >= c.lo && got <= c.hi)
                    << "parameter " << i << " set to " << c.name << " reads " << got
                    << (hostFlushes ? " (host flushes denormals)" : "");
                const std::string text = display(i);
                EXPECT_EQ(text.find("nan"), std::string::npos) << i << " " << text;
                EXPECT_EQ(text.find("inf"), std::string::npos) << i << " " << text;
            }
            set(Bypass, 0.0f);
            // The loop has just set every parameter to the same hostile value, so 1e30 would also
            // have switched bypass on. It is cleared on the line above so that the audio run goes
            // through the real processing with all the others still at their extremes.
            SCOPED_TRACE(c.name);
            EXPECT_TRUE(processesCleanly(*fx_, 512, 8));
        }
        // Without this the flush modes would carry over to the tests that run later on this
        // thread.
        _mm_setcsr(saved);
    }
}

// ---- audio over rates × block sizes × signals ----------------------------------------------

const int kRates[] = {44100, 48000, 96000};
// The sizes include single samples, an odd 7, both neighbours of 512, and 4096, which spans more
// than one frame.
const int kBlocks[] = {1, 7, 32, 64, 128, 511, 512, 513, 1024, 4096};
const Signal kSignals[] = {Signal::Noise, Signal::Silence, Signal::Square, Signal::Dc};

// The parameters are the sample rate and the block size. With the present sizes total() is 20000
// throughout, as 4 × 4096 is only 16384; the second term takes over for blocks above 5000.
class AudioGrid : public ::testing::TestWithParam<std::tuple<int, int>> {
  protected:
    int rate() const { return std::get<0>(GetParam()); }
    int block() const { return std::get<1>(GetParam()); }
    // Enough for several frame fusions after the first output frame has come out.
    size_t total() const { return std::max<size_t>(20000, 4u * block()); }
};

TEST_P(AudioGrid, LibraryWithoutTrackB) {
    ASSERT_NE(pluginLibrary(), nullptr);
    auto rng = rngFor(currentTestName());
    for (Signal s : kSignals) {
        SCOPED_TRACE(signalName(s));
        // Each signal starts with a new effect, so nothing rings over from the one before. The
        // in-place and bypass runs below do continue on the same effect.
        VstEffect fx;
        ASSERT_TRUE(fx);
        fx.start(static_cast<float>(rate()), block());
        auto run = [&](float* a, float* b, float* c, float* d, int n) {
            fx.process(a, b, c, d, n);
        };
        for (bool inPlace : {false, true}) {
            const OutputScan scan = runSignal(run, s, rate(), block(), total(), rng, inPlace);
            EXPECT_TRUE(scan.clean()) << describe(scan);
            EXPECT_LE(scan.peak, kClipCeiling);
        }
        // Bypass: the input, bit for bit, in place or not, as late as the reported latency.
        fx->setParameter(fx.get(), Bypass, 1.0f);
        for (bool inPlace : {false, true}) {
            std::vector<float> in, out;
            runSignal(run, s, rate(), block(), 4096, rng, inPlace, &in, &out);
            ASSERT_EQ(in.size(), out.size());
            // Output sample kFrameSize is compared with input sample 0. The output before that
            // still belongs to audio fed in before this run, so it is skipped; with frames of 2048
            // that leaves 4096 - 2048 = 2048 samples to match. Only the left channel is kept and
            // compared.
            EXPECT_EQ(std::memcmp(in.data(), out.data() + kFrameSize,
                                  (in.size() - kFrameSize) * sizeof(float)),
                      0)
                << "bypass is not bit-exact" << (inPlace ? " in place" : "");
        }
    }
}

TEST_P(AudioGrid, InProcessWithTrackBFused) {
    auto rng = rngFor(currentTestName());
    for (Signal s : kSignals) {
        SCOPED_TRACE(signalName(s));
        InstancePtr inst = makeInstance(static_cast<float>(rate()));
        // Track B has to be published before the first block, so that the whole run has it
        // available for fusion.
        publishNoiseTrackB(*inst, 1.0, rate(), rng());
        auto run = [&](float* a, float* b, float* c, float* d, int n) {
            processInProcess(*inst, a, b, c, d, n);
        };
        const OutputScan scan = runSignal(run, s, rate(), block(), total(), rng);
        EXPECT_TRUE(scan.clean()) << describe(scan);
        EXPECT_LE(scan.peak, kClipCeiling);
        // The engine's parameter is written directly here, without the clamping of setParameter,
        // so the value must already lie in range.
        inst->params[Bypass] = 1.0f;
        std::vector<float> in, out;
        runSignal(run, s, rate(), block(), 4096, rng, false, &in, &out);
        EXPECT_EQ(std::memcmp(in.data(), out.data() + kFrameSize,
                              (in.size() - kFrameSize) * sizeof(float)),
                  0);
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndBlocks, AudioGrid,
                         ::testing::Combine(::testing::ValuesIn(kRates),
                                            ::testing::ValuesIn(kBlocks)),
                         [](const auto& info) {
                             // Googletest allows only letters, digits and underscores in these
                             // names and wants each one unique; an example is 44100Hz_512.
                             return std::to_string(std::get<0>(info.param)) + "Hz_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// ---- latency -------------------------------------------------------------------------------

// Noise in; the lag at which the output best matches the input is the real latency, with
// Track B and without.
TEST(Latency, MeasuredMatchesReported) {
    ASSERT_NE(pluginLibrary(), nullptr);
    auto rng = rngFor(currentTestName());
    // Latency is counted in samples and is the same at each rate, though not in time: 2048 samples
    // are about 46 ms at 44100 Hz and 21 ms at 96000 Hz.
    for (int rate : kRates) {
        SCOPED_TRACE(rate);
        const size_t total = 32768;
        {
            VstEffect fx;
            ASSERT_TRUE(fx);
            fx.start(static_cast<float>(rate), 512);
            EXPECT_EQ(fx->initialDelay, kFrameSize);
            std::vector<float> in, out;
            runSignal(
                [&](float* a, float* b, float* c, float* d, int n) { fx.process(a, b, c, d, n); },
                Signal::Noise, rate, 512, total, rng, false, &in, &out);
            EXPECT_EQ(bestLag(in, out, 12288, 4096), kFrameSize) << "without Track B";
        }
        {
            InstancePtr inst = makeInstance(static_cast<float>(rate));
            publishNoiseTrackB(*inst, 2.0, rate, rng());
            std::vector<float> in, out;
            runSignal([&](float* a, float* b, float* c, float* d,
                          int n) { processInProcess(*inst, a, b, c, d, n); },
                      Signal::Noise, rate, 512, total, rng, false, &in, &out);
            // The lag must equal the one without Track B, because the host compensates by one
            // reported number whichever path is running.
            EXPECT_EQ(bestLag(in, out, 12288, 4096), kFrameSize) << "with Track B";
        }
    }
}

// ---- automation ----------------------------------------------------------------------------

// 32-sample sub-blocks, a few random parameter changes before each, as a host splits blocks
// at automation points.
TEST(Automation, RandomChangesEvery32Samples) {
    ASSERT_NE(pluginLibrary(), nullptr);
    auto rng = rngFor(currentTestName());
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::uniform_int_distribution<int> which(0, kParamCount - 1), howMany(1, 4);
    const int subBlocks = scaleIsLong() ? 40000 : 4000;
    // The library effect and the in-process instance get the same input and the same parameter
    // changes; only the second has Track B.
    VstEffect fx;
    ASSERT_TRUE(fx);
    fx.start(48000, 32);
    InstancePtr inst = makeInstance(48000);
    publishNoiseTrackB(*inst, 1.0, 48000, rng());
    std::vector<float> inL(32), inR(32), outL(32), outR(32);
    uint64_t pos = 0;
    OutputScan scan;
    int bypassed = 0, mismatches = 0;
    // A bypassed sub-block comes out as late as the reported latency: 64 sub-blocks later.
    constexpr int kLateBlocks = kFrameSize / 32;
    std::vector<std::vector<float>> pastL(kLateBlocks, std::vector<float>(32));
    std::vector<bool> pastBypass(kLateBlocks, false);
    for (int b = 0; b < subBlocks; ++b) {
        // The same parameter may be drawn twice in one round; both sides then keep the later
        // value.
        for (int k = howMany(rng); k > 0; --k) {
            const int i = which(rng);
            float v = u(rng);
            // The lowest and highest twentieth snap to exactly 0 and 1, which random floats would
            // hardly ever hit.
            if (v < 0.05f) v = 0.0f;
            if (v > 0.95f) v = 1.0f;
            fx->setParameter(fx.get(), i, v);
            inst->params[i] = v;
        }
        // The right channel starts from a copy of the position, taken before the left fill, so
        // both channels cover the same stretch of time.
        uint64_t posR = pos;
        fillSignal(Signal::Noise, inL.data(), 32, 48000, pos, rng);
        fillSignal(Signal::Noise, inR.data(), 32, 48000, posR, rng);
        // For b = 70 the slot is 6, which still holds sub-block 6. During the first 64 rounds the
        // slots hold the initial silence, marked as not bypassed.
        const int slot = b % kLateBlocks; // holds sub-block b - 64 until replaced by b
        const bool lateBypass = pastBypass[slot];
        // This must be a copy taken before the next line replaces the slot; a reference would show
        // the current input instead of the late one.
        const std::vector<float> lateL = pastL[slot];
        pastL[slot] = inL;
        // The switch is stored with the input it applied to, because that state decides how the
        // sub-block comes out 64 rounds later, whatever the switch says by then.
        pastBypass[slot] = switchOn(inst->params[Bypass]);
        // Both paths write to the same output buffers, so each result is scanned and compared
        // before the next path overwrites it.
        for (int path = 0; path < 2; ++path) {
            if (path == 0)
                fx.process(inL.data(), inR.data(), outL.data(), outR.data(), 32);
            else
                processInProcess(*inst, inL.data(), inR.data(), outL.data(), outR.data(), 32);
            OutputScan one;
            scanInto(one, outL.data(), 32);
            scanInto(one, outR.data(), 32);
            // The peak is left out here on purpose of the branch below: bypassed output is the raw
            // input and is held to a bit-exact match, while the ceiling applies to processed
            // output.
            scan.nan += one.nan, scan.inf += one.inf, scan.denormal += one.denormal;
            if (lateBypass) {
                // Counted for the first path only, so this is the number of sub-blocks; mismatches
                // are counted for both paths.
                bypassed += path == 0;
                mismatches += std::memcmp(lateL.data(), outL.data(), sizeof(float) * 32) != 0;
            } else {
                scan.peak = std::max(scan.peak, one.peak);
            }
        }
    }
    EXPECT_TRUE(scan.clean()) << describe(scan);
    EXPECT_LE(scan.peak, kClipCeiling);
    // Without at least one bypassed sub-block the mismatch check below would pass without having
    // compared anything.
    EXPECT_GT(bypassed, 0);
    EXPECT_EQ(mismatches, 0) << "bypassed sub-blocks that were not the input";
}

} // namespace
