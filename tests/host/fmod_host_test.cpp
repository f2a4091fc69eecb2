// Drives the built plug-in through its FMOD entry point the way FMOD Studio does: dlopen,
// FMODGetDSPDescription, create with a sample-rate query, query then perform, parameters,
// reset, release. Expected audio comes from independent reference computations or from a twin
// instance fed the input the plug-in should treat the same way (the mono channel twice, the
// sidechain published as Track B).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dsp/biquad.h"
#include "dsp/publish.h"
#include "plugin/fmod/fmod_abi.h"
#include "plugin/plugin_instance.h"
#include "plugin_host.h"
#include "signals.h"

using namespace loom::fmodabi;

namespace {

// The record is looked up at the first call and the pointer is kept for the rest of the process, a
// null result included. FmodHost::SetUp therefore asserts that it is not null before a test body
// uses it.
FMOD_DSP_DESCRIPTION* description() {
    static FMOD_DSP_DESCRIPTION* desc = testsupport::plugin().fmodDescription();
    return desc;
}

// Index of the data parameter, the last of the fourteen rows in kDescRows. The index before it,
// 12, is Bypass, which the tests use as a wrong index for the data callbacks.
constexpr int kSidechainParam = 13;

// Passing a null state works because the switch belongs to the loaded library and not to one
// instance. A change made here therefore reaches the DSPs that already exist as well as later
// ones.
void setSidechainSwitch(int32_t enable) {
    FMOD_DSP_PARAMETER_SIDECHAIN rec{enable};
    description()->setparameterdata(nullptr, kSidechainParam, &rec, sizeof rec);
}

// One DSP as FMOD would hold it: the state, the host services and the per-block buffers.
struct HostDsp {
    // create stores the plug-in's instance in state.plugindata and release clears it again.
    // state.functions points at the table below, inside this same object, so the object has to
    // stay where it is while the plug-in uses the state.
    FMOD_DSP_STATE state{};
    FMOD_DSP_STATE_FUNCTIONS functions{};
    // The answer that getSampleRate gives. Both values have to be in place before create runs,
    // since the query comes from inside create.
    int reportedRate = 44100;
    FMOD_RESULT rateResult = FMOD_OK;
    // False when the caller passed in an instance built in the test process. The destructor then
    // leaves it alone and the caller has to destroy it afterwards.
    bool ownsInstance = true;

    static FMOD_RESULT getSampleRate(FMOD_DSP_STATE* s, int* rate) {
        // The callback is a plain function pointer without an object of its own, so it finds its
        // HostDsp through state.instance, which the constructor points at this.
        auto* self = static_cast<HostDsp*>(s->instance);
        *rate = self->reportedRate;
        // The rate is written even when the result is an error. That lets a test report 48000
        // together with a failure and check that the plug-in falls back to 44100 and does not use
        // the number it was handed.
        return self->rateResult;
    }

    // Builds the DSP as the mixer would. With withQuery false the services pointer stays null,
    // which is the case of a host that offers no services at all. The failure check is an EXPECT
    // because gtest's ASSERT macros cannot be used in a constructor.
    explicit HostDsp(int rate = 44100, FMOD_RESULT result = FMOD_OK, bool withQuery = true)
        : reportedRate(rate), rateResult(result) {
        // The back pointer and the function table are filled in before create is called, because
        // create may already call getSampleRate through them. With the order reversed the callback
        // would read a null instance pointer.
        state.instance = this;
        functions.getsamplerate = &HostDsp::getSampleRate;
        if (withQuery) state.functions = &functions;
        EXPECT_EQ(description()->create(&state), FMOD_OK);
    }
    // Wraps an instance built in this process, so the test can publish into it.
    explicit HostDsp(loom::PluginInstance* inst) : ownsInstance(false) {
        // No create call is made and no services are offered. The instance is taken as it is, with
        // whatever was published into it before.
        state.instance = this;
        state.plugindata = inst;
    }
    // Besides the return code, release has to leave plugindata null, so that a state released
    // twice finds no instance the second time. A wrapped instance is skipped, since it was not
    // made by the plug-in's create.
    ~HostDsp() {
        if (ownsInstance) {
            EXPECT_EQ(description()->release(&state), FMOD_OK);
            EXPECT_EQ(state.plugindata, nullptr);
        }
    }
    // A copy would keep state.instance and state.functions pointing into the source object, and
    // both destructors would release the same instance.
    HostDsp(const HostDsp&) = delete;
    HostDsp& operator=(const HostDsp&) = delete;

    // The tests read the fields of an instance that lives inside the plug-in, so the test program
    // and the plug-in must agree on the layout of PluginInstance. plugindata must not be null
    // here.
    loom::PluginInstance& inst() { return *static_cast<loom::PluginInstance*>(state.plugindata); }

    // Query then perform for every block, as the mixer does. sidechain is interleaved with
    // scChannels channels and as many frames as in.
    std::vector<float> run(const std::vector<float>& in, int channels, int block = 512,
                           const std::vector<float>* sidechain = nullptr, int scChannels = 0) {
        // The input is interleaved and its size has to be a multiple of channels. A remainder
        // would be dropped from the frame count and leave its samples at the fill value.
        const size_t frames = in.size() / size_t(channels);
        // The fill value -7 lies far outside the 0.92 ceiling, so a sample that the plug-in did
        // not write cannot pass for processed audio.
        std::vector<float> out(in.size(), -7.0f);
        std::vector<float> scBlock;
        for (size_t f0 = 0; f0 < frames; f0 += size_t(block)) {
            // The last block may be shorter. With 3000 frames and blocks of 512 there are five
            // full blocks up to frame 2560 and a final one of 440.
            const unsigned n = unsigned(std::min(frames - f0, size_t(block)));
            if (sidechain) {
                // The sidechain has its own channel count, so its offsets are computed with
                // scChannels. The vector must hold at least as many frames as the main input, or
                // these iterators would run past its end.
                scBlock.assign(sidechain->begin() + long(f0 * scChannels),
                               sidechain->begin() + long((f0 + n) * scChannels));
                // scBlock is declared outside the loop and the pointer is taken after assign,
                // because assign may move the storage. The data then stays put for both the query
                // and the perform call of this block.
                state.sidechaindata = scBlock.data();
                state.sidechainchannels = scChannels;
            } else {
                // The same HostDsp can be run with a sidechain first and without one later.
                // Clearing both fields keeps the plug-in from reading the buffer of an earlier
                // run.
                state.sidechaindata = nullptr;
                state.sidechainchannels = 0;
            }
            // The output count and mask start at zero so that the query has to fill them in.
            // Perform then sees the format that the query negotiated, as it would in the mixer.
            int inCh = channels, outCh = 0;
            FMOD_CHANNELMASK inMask = 0x3F, outMask = 0;
            // The buffer array takes non-const pointers, hence the cast. Both pointers advance by
            // whole frames: block start 512 in a six-channel signal is sample 3072.
            float* inPtr = const_cast<float*>(in.data()) + f0 * size_t(channels);
            float* outPtr = out.data() + f0 * size_t(channels);
            FMOD_DSP_BUFFER_ARRAY ia{1, &inCh, &inMask, &inPtr, 3};
            FMOD_DSP_BUFFER_ARRAY oa{1, &outCh, &outMask, &outPtr, 0};
            EXPECT_EQ(description()->process(&state, n, &ia, &oa, 0, FMOD_DSP_PROCESS_QUERY),
                      FMOD_OK);
            // These checks sit between the two calls because they concern the query alone. The
            // speaker mode was 0 on the output and 3 on the input, so a 3 here was copied over.
            EXPECT_EQ(outCh, channels);
            EXPECT_EQ(outMask, inMask);
            EXPECT_EQ(oa.speakermode, 3);
            EXPECT_EQ(description()->process(&state, n, &ia, &oa, 0, FMOD_DSP_PROCESS_PERFORM),
                      FMOD_OK);
            EXPECT_EQ(outCh, channels);
        }
        return out;
    }
};

using testsupport::noise;

// Largest difference over the common length, used for a failure message next to sameBits. A NaN
// difference does not raise the result, because std::max keeps m when the comparison with NaN is
// false.
float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float m = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// Picks one channel out of interleaved samples. For three channels and c = 1 it takes samples 1,
// 4, 7 and so on.
std::vector<float> channel(const std::vector<float>& v, int channels, int c) {
    std::vector<float> out;
    for (size_t i = size_t(c); i < v.size(); i += size_t(channels)) out.push_back(v[i]);
    return out;
}

// Comparing bytes makes a NaN equal to the same NaN, which the bypass tests need, and it tells +0
// from -0. An ordinary float comparison would do the opposite in both cases.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

class FmodHost : public ::testing::Test {
  protected:
    // The switch outlives a test because it is shared across the library. It is turned on before
    // the test and again in TearDown, so a test that stops halfway with the switch off cannot
    // change the results of the next one.
    void SetUp() override {
        ASSERT_NE(description(), nullptr) << testsupport::plugin().error();
        setSidechainSwitch(1);
    }
    void TearDown() override { setSidechainSwitch(1); }
};

// ---- the description ----------------------------------------------------------------------

struct DescRow {
    int type;
    const char* name;
    const char* label;
    // The start of the text is enough here. A few full texts are compared separately after the
    // loop.
    const char* descriptionStart;
    // For bools just the default is compared, and for the data parameter none of the three numbers
    // is.
    float lo, hi, def; // ints and bools use them as whole numbers
};

// The position in this table is the parameter index that a host uses, so the order is part of what
// is tested: moving a row would mean that a host's saved index reaches a different parameter.
const DescRow kDescRows[] = {
    {FMOD_DSP_PARAMETER_TYPE_FLOAT, "TrivaneBlend", "%", "Spectral fusion ratio", 0, 100, 50},
    {FMOD_DSP_PARAMETER_TYPE_INT, "MasterCore", "", "Selects the 3-band", 0, 13, 0},
    {FMOD_DSP_PARAMETER_TYPE_INT, "Epochs", "Ep", "Neural spectral alignment", 10, 600, 400},
    {FMOD_DSP_PARAMETER_TYPE_FLOAT, "Track1Gain", "dB", "Input trim gain for Primary", -12, 12, 0},
    {FMOD_DSP_PARAMETER_TYPE_FLOAT, "Track2Gain", "dB", "Input trim gain for Secondary", -12, 12,
     0},
    {FMOD_DSP_PARAMETER_TYPE_FLOAT, "Layer3Gain", "dB", "Input trim gain for optional", -12, 12, 0},
    {FMOD_DSP_PARAMETER_TYPE_BOOL, "AutoRMS", "", "Automatically matches RMS", 0, 1, 1},
    {FMOD_DSP_PARAMETER_TYPE_BOOL, "Unchained", "", "Enables dynamic phase-coherent", 0, 1, 1},
    {FMOD_DSP_PARAMETER_TYPE_BOOL, "CalmIntro", "", "Applies smooth S-curve", 0, 1, 1},
    {FMOD_DSP_PARAMETER_TYPE_BOOL, "ZeroPitch", "", "Locks original pitch", 0, 1, 1},
    {FMOD_DSP_PARAMETER_TYPE_BOOL, "StripVocal", "", "Attenuates center lead", 0, 1, 0},
    {FMOD_DSP_PARAMETER_TYPE_BOOL, "Relay10s", "", "Alternates dominant spectral", 0, 1, 1},
    {FMOD_DSP_PARAMETER_TYPE_BOOL, "Bypass", "", "Bypasses all processing", 0, 1, 0},
    {FMOD_DSP_PARAMETER_TYPE_DATA, "Sidechain", "", "Sidechain Input (Track B)", 0, 0, 0},
};

TEST_F(FmodHost, DescriptionIsCompleteAndStable) {
    const FMOD_DSP_DESCRIPTION* d = description();
    // The pointer that description() kept from its first call is compared with a new lookup.
    EXPECT_EQ(testsupport::plugin().fmodDescription(), d) << "every call returns the same record";
    EXPECT_EQ(d->pluginsdkversion, 110u);
    EXPECT_STREQ(d->name, "Velmor Trivane Loomsmith");
    EXPECT_EQ(d->version, 0x00020027u);
    EXPECT_EQ(d->numinputbuffers, 1);
    EXPECT_EQ(d->numoutputbuffers, 1);
    EXPECT_TRUE(d->create && d->release && d->reset && d->read && d->process);
    EXPECT_TRUE(d->setparameterfloat && d->setparameterint && d->setparameterbool &&
                d->setparameterdata);
    EXPECT_TRUE(d->getparameterfloat && d->getparameterint && d->getparameterbool &&
                d->getparameterdata && d->shouldiprocess);
    // A null callback is how the record tells FMOD that the plug-in has no such function, so these
    // have to be null and not merely unset.
    EXPECT_EQ(d->setposition, nullptr);
    EXPECT_EQ(d->userdata, nullptr);
    EXPECT_TRUE(!d->sys_register && !d->sys_deregister && !d->sys_mix);
    // This is an ASSERT because the loop below reads fourteen entries of paramdesc and would run
    // past the end of a shorter table.
    ASSERT_EQ(d->numparameters, 14);
    ASSERT_NE(d->paramdesc, nullptr);

    for (int i = 0; i < 14; ++i) {
        SCOPED_TRACE(i);
        const DescRow& row = kDescRows[i];
        const FMOD_DSP_PARAMETER_DESC* p = d->paramdesc[i];
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->type, row.type);
        EXPECT_STREQ(p->name, row.name);
        EXPECT_STREQ(p->label, row.label);
        ASSERT_NE(p->description, nullptr);
        // Searching backwards from position 0 can match at position 0 alone, so this is a prefix
        // test that does not scan the rest of the text.
        EXPECT_EQ(std::string(p->description).rfind(row.descriptionStart, 0), 0u) << p->description;
        // Range and default sit in the member that belongs to the type, so each case reads its own
        // member. The type was compared with the table just above.
        switch (p->type) {
        case FMOD_DSP_PARAMETER_TYPE_FLOAT:
            EXPECT_EQ(p->floatdesc.min, row.lo);
            EXPECT_EQ(p->floatdesc.max, row.hi);
            EXPECT_EQ(p->floatdesc.defaultval, row.def);
            EXPECT_EQ(p->floatdesc.mapping.type, FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_LINEAR);
            break;
        case FMOD_DSP_PARAMETER_TYPE_INT:
            EXPECT_EQ(p->intdesc.min, int(row.lo));
            EXPECT_EQ(p->intdesc.max, int(row.hi));
            EXPECT_EQ(p->intdesc.defaultval, int(row.def));
            EXPECT_EQ(p->intdesc.goestoinf, 0);
            break;
        case FMOD_DSP_PARAMETER_TYPE_BOOL:
            EXPECT_EQ(p->booldesc.defaultval, int(row.def));
            ASSERT_NE(p->booldesc.valuenames, nullptr);
            EXPECT_STREQ(p->booldesc.valuenames[0], "Off");
            EXPECT_STREQ(p->booldesc.valuenames[1], "On");
            break;
        case FMOD_DSP_PARAMETER_TYPE_DATA:
            EXPECT_EQ(p->datadesc.datatype, FMOD_DSP_PARAMETER_DATA_TYPE_SIDECHAIN);
            break;
        }
    }
    // The full texts of a few descriptions, and the preset value names.
    EXPECT_STREQ(d->paramdesc[0]->description,
                 "Spectral fusion ratio between Primary Input (Track A) and Sidechain / Track B "
                 "(0% = Track B, 50% = Equal Fusion, 100% = Track A).");
    EXPECT_STREQ(d->paramdesc[12]->description,
                 "Bypasses all processing and passes multi-channel audio through untouched.");
    EXPECT_STREQ(
        d->paramdesc[13]->description,
        "Sidechain Input (Track B) for real-time two-track spectral fusion in FMOD Studio.");
    EXPECT_EQ(d->paramdesc[2]->intdesc.valuenames, nullptr);
    // The preset range 0..13 includes both ends, so the name table needs fourteen entries.
    const char* const* presets = d->paramdesc[1]->intdesc.valuenames;
    ASSERT_NE(presets, nullptr);
    // Both sides of this comparison come from the project's own names and would change together.
    // The two literals after the loop pin down the order itself at index 2 and at the last index.
    for (int i = 0; i < 14; ++i) EXPECT_STREQ(presets[i], loom::kPresetDisplayNames[i]);
    EXPECT_STREQ(presets[2], "Marethos Sub");
    EXPECT_STREQ(presets[13], "Vocal Glintra");
}

// ---- lifecycle ----------------------------------------------------------------------------

TEST_F(FmodHost, CreateTakesTheSystemRateAboveEightKilohertz) {
    // What the host answers and the rate that the instance ends up with. 8000 is not above the
    // limit and leaves 44100; 8001 is accepted but lies below the floor and becomes 22050; 48000
    // passes both steps unchanged.
    struct Row {
        int reported;
        FMOD_RESULT result;
        bool withQuery;
        float expected;
    };
    const Row rows[] = {
        {8000, FMOD_OK, true, 44100}, // the limit itself is not taken
        {8001, FMOD_OK, true, 22050}, // taken, then raised to the engine's floor
        {16000, FMOD_OK, true, 22050}, {48000, FMOD_OK, true, 48000},
        {96000, FMOD_OK, true, 96000}, {48000, 1, true, 44100}, // a failed query is ignored
        {-5, FMOD_OK, true, 44100},    {48000, FMOD_OK, false, 44100},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.reported);
        HostDsp dsp(r.reported, r.result, r.withQuery);
        ASSERT_NE(dsp.state.plugindata, nullptr);
        EXPECT_EQ(float(dsp.inst().hostSampleRate), r.expected);
        EXPECT_EQ(dsp.inst().effect, nullptr);
        EXPECT_EQ(dsp.inst().hostCallback, nullptr);
    }
    // A services table without the query is not called.
    FMOD_DSP_STATE state{};
    // The table exists here but its getsamplerate entry is null, unlike the withQuery = false row,
    // where the table itself is missing. Calling through the null entry would crash.
    FMOD_DSP_STATE_FUNCTIONS fns{};
    state.functions = &fns;
    EXPECT_EQ(description()->create(&state), FMOD_OK);
    ASSERT_NE(state.plugindata, nullptr);
    EXPECT_EQ(float(static_cast<loom::PluginInstance*>(state.plugindata)->hostSampleRate),
              44100.0f);
    // This state is not held by a HostDsp, so the test releases it by hand. The first call clears
    // plugindata, which is what makes the second one harmless.
    EXPECT_EQ(description()->release(&state), FMOD_OK);
    EXPECT_EQ(state.plugindata, nullptr);
    EXPECT_EQ(description()->release(&state), FMOD_OK) << "a second release finds nothing";
}

TEST_F(FmodHost, EveryCallbackAcceptsAMissingStateOrInstance) {
    const FMOD_DSP_DESCRIPTION* d = description();
    FMOD_DSP_STATE empty{}; // no instance
    // The two cases differ: a null state may not be dereferenced at all, while the empty one can
    // be read but has a null plugindata.
    for (FMOD_DSP_STATE* s : {static_cast<FMOD_DSP_STATE*>(nullptr), &empty}) {
        float buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        float out[8] = {};
        // The starting value -1 shows whether read wrote the count, since a real answer cannot be
        // negative.
        int outCh = -1;
        EXPECT_EQ(d->create(nullptr), FMOD_OK);
        EXPECT_EQ(d->release(s), FMOD_OK);
        EXPECT_EQ(d->reset(s), FMOD_OK);
        EXPECT_EQ(d->read(s, buf, out, 4, 2, &outCh), FMOD_OK);
        EXPECT_EQ(outCh, 2) << "the channel count is answered even without an instance";
        int ch = 2;
        float* ip = buf;
        float* op = out;
        FMOD_DSP_BUFFER_ARRAY ia{1, &ch, nullptr, &ip, 0}, oa{1, &ch, nullptr, &op, 0};
        EXPECT_EQ(d->process(s, 4, &ia, &oa, 0, FMOD_DSP_PROCESS_PERFORM), FMOD_OK);
        // out started as zeros and in holds 1 to 8, so a pass-through copy by read or by perform
        // would show up here.
        for (float v : out) EXPECT_EQ(v, 0.0f);
        EXPECT_EQ(d->shouldiprocess(s, 1, 512, 3, 2, 0), FMOD_OK);
        // The values and the text are set to something that no getter would return, so the checks
        // below can tell that nothing was written and not merely that the call succeeded.
        float fv = -1;
        int iv = -1;
        FMOD_BOOL bv = -1;
        char text[32] = "untouched";
        EXPECT_EQ(d->setparameterfloat(s, 0, 10), FMOD_OK);
        EXPECT_EQ(d->setparameterint(s, 1, 3), FMOD_OK);
        EXPECT_EQ(d->setparameterbool(s, 6, 1), FMOD_OK);
        EXPECT_EQ(d->getparameterfloat(s, 0, &fv, text), FMOD_OK);
        EXPECT_EQ(d->getparameterint(s, 1, &iv, text), FMOD_OK);
        EXPECT_EQ(d->getparameterbool(s, 6, &bv, text), FMOD_OK);
        EXPECT_EQ(fv, -1);
        EXPECT_EQ(iv, -1);
        EXPECT_EQ(bv, -1);
        EXPECT_STREQ(text, "untouched");
    }
    // Data callbacks with missing pointers.
    EXPECT_EQ(d->setparameterdata(nullptr, kSidechainParam, nullptr, 4), FMOD_OK);
    EXPECT_EQ(d->getparameterdata(nullptr, kSidechainParam, nullptr, nullptr, nullptr), FMOD_OK);
    EXPECT_EQ(d->read(nullptr, nullptr, nullptr, 0, 0, nullptr), FMOD_OK);
    EXPECT_EQ(d->process(nullptr, 0, nullptr, nullptr, 0, FMOD_DSP_PROCESS_QUERY), FMOD_OK);
}

TEST_F(FmodHost, QueryCopiesTheFormatAndProcessesNothing) {
    HostDsp dsp;
    int inCh = 6, outCh = 0;
    FMOD_CHANNELMASK inMask = 0x3F, outMask = 0;
    // The input is not silent, so if the query did process or copy audio, the zeros in out would
    // change.
    float in[12] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    float out[12] = {};
    float* ip = in;
    float* op = out;
    FMOD_DSP_BUFFER_ARRAY ia{1, &inCh, &inMask, &ip, 5};
    FMOD_DSP_BUFFER_ARRAY oa{1, &outCh, &outMask, &op, 0};
    // The fifth argument is 1, which tells the plug-in that its inputs are idle. The answer still
    // has to be FMOD_OK, because Track B can be heard over a silent input.
    EXPECT_EQ(description()->process(&dsp.state, 2, &ia, &oa, 1, FMOD_DSP_PROCESS_QUERY), FMOD_OK)
        << "never reports idle, even with idle inputs";
    EXPECT_EQ(outCh, 6);
    EXPECT_EQ(outMask, 0x3Fu);
    EXPECT_EQ(oa.speakermode, 5);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    // The count is recorded when a block is performed. Still being 0 shows that the query did not
    // touch the real-time state.
    EXPECT_EQ(dsp.inst().lastChannelCount, 0);

    // Missing count or mask arrays: only what both sides have is copied.
    FMOD_DSP_BUFFER_ARRAY ib{1, nullptr, nullptr, &ip, 7};
    // Reset to 0 because the first query left 6 here. The input now has no count array, so the 0
    // must survive while the speaker mode 7 is still copied.
    outCh = 0;
    EXPECT_EQ(description()->process(&dsp.state, 2, &ib, &oa, 0, FMOD_DSP_PROCESS_QUERY), FMOD_OK);
    EXPECT_EQ(oa.speakermode, 7);
    EXPECT_EQ(outCh, 0);
}

// Channel counts FMOD can hand us, from mono to beyond the 16 filter pairs.
class FmodChannels : public FmodHost, public ::testing::WithParamInterface<int> {};

TEST_P(FmodChannels, PerformProcessesEveryChannelWithinTheCeiling) {
    const int channels = GetParam();
    HostDsp dsp;
    const std::vector<float> in =
        noise(size_t(3000) * size_t(channels), 0.6f, 11u + unsigned(channels));
    const std::vector<float> sc = noise(3000 * 2, 0.6f, 99u);
    const std::vector<float> out = dsp.run(in, channels, 512, &sc, 2);
    // The instance has to remember the full count, 17 included, although the filter pairs stop at
    // 16.
    EXPECT_EQ(dsp.inst().lastChannelCount, channels);
    for (int c = 0; c < channels; ++c) {
        const std::vector<float> ch = channel(out, channels, c);
        double energy = 0;
        for (float v : ch) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_LE(std::fabs(v), 0.92f);
            energy += double(v) * v;
        }
        // The energy is a sum over 3000 samples, so 1.0 stands for an average level of about
        // 0.018. A channel left silent would fail although it is within the ceiling.
        EXPECT_GT(energy, 1.0) << "channel " << c << " was not written";
    }
}

TEST_P(FmodChannels, BypassCopiesExactly) {
    const int channels = GetParam();
    HostDsp dsp;
    EXPECT_EQ(description()->setparameterbool(&dsp.state, loom::Bypass, 1), FMOD_OK);
    std::vector<float> in =
        noise(size_t(1500) * size_t(channels), 4.0f, 5u); // far past the clipper
    in[3] = std::numeric_limits<float>::quiet_NaN();
    in[in.size() - 1] = std::numeric_limits<float>::infinity();
    in[7 % in.size()] = 1e-40f; // a denormal passes untouched too
    const std::vector<float> sc = noise(1500 * 2, 0.5f, 6u);
    // The sidechain is supplied and enabled, so a match also shows that bypass keeps it out of the
    // output. The bit comparison is needed because the input holds a NaN, which is not equal to
    // itself.
    EXPECT_TRUE(sameBits(dsp.run(in, channels, 512, &sc, 2), in));

    // In place, through read.
    std::vector<float> buf = in;
    int outCh = 0;
    EXPECT_EQ(description()->read(&dsp.state, buf.data(), buf.data(), 1500, channels, &outCh),
              FMOD_OK);
    EXPECT_EQ(outCh, channels);
    EXPECT_TRUE(sameBits(buf, in));
}

TEST_P(FmodChannels, LoudAndNonFiniteInputNeverLeavesTheCeiling) {
    const int channels = GetParam();
    HostDsp dsp;
    EXPECT_EQ(description()->setparameterfloat(&dsp.state, loom::Track1Gain, 12.0f), FMOD_OK);
    EXPECT_EQ(description()->setparameterfloat(&dsp.state, loom::Track2Gain, 12.0f), FMOD_OK);
    std::vector<float> in = noise(size_t(4096) * size_t(channels), 50.0f, 21u);
    // The strides 97, 131, 89 and 71 are primes that share no factor with the tested channel
    // counts, so the bad samples wander over the channels and do not stay in one. Where two loops
    // hit the same sample, the later one wins.
    for (size_t i = 0; i < in.size(); i += 97) in[i] = std::numeric_limits<float>::infinity();
    for (size_t i = 5; i < in.size(); i += 131) in[i] = -std::numeric_limits<float>::infinity();
    for (size_t i = 9; i < in.size(); i += 89) in[i] = std::numeric_limits<float>::quiet_NaN();
    // This value is finite, but multiplied by the +12 dB gain, about 4, it is beyond the largest
    // float of about 3.4e38. Checking the input for finite samples is therefore not enough to keep
    // the output finite.
    for (size_t i = 2; i < in.size(); i += 71) in[i] = 3e38f;
    // The sidechain uses the same channel count as the main input here, so it is also tried as
    // mono and with up to 17 channels.
    const std::vector<float> sc = noise(size_t(4096) * size_t(channels), 1e6f, 22u);
    const std::vector<float> out = dsp.run(in, channels, 1024, &sc, channels);
    for (float v : out) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_LE(std::fabs(v), 0.92f);
    }
}

TEST_P(FmodChannels, NonFiniteSamplesAreTakenAsZero) {
    const int channels = GetParam();
    std::vector<float> clean = noise(size_t(2600) * size_t(channels), 0.5f, 31u);
    std::vector<float> scClean = noise(size_t(2600) * 2, 0.5f, 32u);
    // Both pairs start as equal copies. Below, a position gets a bad value in the dirty one and 0
    // in the clean one, so the two inputs differ at those positions alone.
    std::vector<float> dirty = clean, scDirty = scClean;
    const float bad[3] = {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
    // k walks through the three bad values: sample 1 gets NaN, 54 plus infinity, 107 minus
    // infinity, and 160 NaN again.
    for (size_t i = 1, k = 0; i < dirty.size(); i += 53, ++k) {
        dirty[i] = bad[k % 3];
        clean[i] = 0.0f;
    }
    // The odd step makes the hits alternate between the two sidechain channels: 4 is a left
    // sample, 71 a right one, 138 a left one.
    for (size_t i = 4, k = 0; i < scDirty.size(); i += 67, ++k) {
        scDirty[i] = bad[k % 3];
        scClean[i] = 0.0f;
    }
    // Two instances are needed because rings and filters carry over from block to block. A second
    // run on the same instance would not start from the same state.
    HostDsp a, b;
    const std::vector<float> outDirty = a.run(dirty, channels, 512, &scDirty, 2);
    const std::vector<float> outClean = b.run(clean, channels, 512, &scClean, 2);
    EXPECT_TRUE(sameBits(outDirty, outClean)) << "max diff " << maxAbsDiff(outDirty, outClean);
}

// The list takes in mono, stereo, the first count with an extra channel, 5.1 with its special
// channel 3, and both sides of the 16 filter pairs.
INSTANTIATE_TEST_SUITE_P(Counts, FmodChannels, ::testing::Values(1, 2, 3, 6, 16, 17));

TEST_F(FmodHost, PerformWithoutAnInputCountUsesTheOutputCountOrSkips) {
    const int channels = 6;
    const std::vector<float> in = noise(size_t(512) * channels, 0.5f, 41u);
    HostDsp reference;
    // The reference run has one block of 512 frames with a valid count and a query before it. The
    // rows below call perform without a query, so a match also shows that perform does not depend
    // on one.
    const std::vector<float> expected = reference.run(in, channels);

    struct Row {
        // The value -1 is a marker for a null array here and is not passed on as a count. A
        // negative count that does reach the plug-in is tried with -3 on the input and -2 on the
        // output.
        int inCount;  // -1: no count array on the input
        int outCount; // -1: no count array on the output
        bool processes;
    };
    const Row rows[] = {
        {0, 6, true}, {-3, 6, true}, {-1, 6, true}, {0, 0, false}, {-1, -1, false}, {0, -2, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.inCount) + "/" + std::to_string(r.outCount));
        HostDsp dsp;
        std::vector<float> out(in.size(), -7.0f);
        int inCh = r.inCount, outCh = r.outCount;
        float* ip = const_cast<float*>(in.data());
        float* op = out.data();
        FMOD_DSP_BUFFER_ARRAY ia{1, r.inCount == -1 ? nullptr : &inCh, nullptr, &ip, 0};
        FMOD_DSP_BUFFER_ARRAY oa{1, r.outCount == -1 ? nullptr : &outCh, nullptr, &op, 0};
        EXPECT_EQ(description()->process(&dsp.state, 512, &ia, &oa, 0, FMOD_DSP_PROCESS_PERFORM),
                  FMOD_OK);
        if (r.processes) {
            EXPECT_TRUE(sameBits(out, expected));
            EXPECT_EQ(outCh, channels);
        } else {
            for (float v : out) ASSERT_EQ(v, -7.0f) << "the output must stay untouched";
            // A skipped block must leave the instance as new. Recording a count of 0 or less would
            // make the next good block look like a format change or worse, so the field keeps its
            // starting value.
            EXPECT_EQ(dsp.inst().lastChannelCount, 0);
        }
    }
}

TEST_F(FmodHost, ReadMatchesPerformAndAnswersTheChannelCount) {
    const int channels = 2;
    const std::vector<float> in = noise(size_t(3000) * channels, 0.5f, 51u);
    const std::vector<float> sc = noise(size_t(3000) * channels, 0.5f, 52u);
    HostDsp viaProcess, viaRead;
    // The block length is the same 1000 frames as in the loop below, so the two instances receive
    // identical calls apart from the entry point.
    const std::vector<float> expected = viaProcess.run(in, channels, 1000, &sc, channels);
    std::vector<float> out(in.size());
    for (size_t f0 = 0; f0 < 3000; f0 += 1000) {
        std::vector<float> scBlock(sc.begin() + long(f0 * channels),
                                   sc.begin() + long((f0 + 1000) * channels));
        // read has no buffer arrays, but it takes the sidechain from the state just as perform
        // does. The block lives until the end of this loop pass, which covers the call.
        viaRead.state.sidechaindata = scBlock.data();
        viaRead.state.sidechainchannels = channels;
        int outCh = 0;
        EXPECT_EQ(description()->read(&viaRead.state, const_cast<float*>(in.data()) + f0 * channels,
                                      out.data() + f0 * channels, 1000, channels, &outCh),
                  FMOD_OK);
        EXPECT_EQ(outCh, channels);
    }
    EXPECT_TRUE(sameBits(out, expected));

    // Nothing to process: zero length or no channels leave the output alone.
    std::vector<float> untouched(8, -7.0f);
    int outCh = 9;
    EXPECT_EQ(description()->read(&viaRead.state, const_cast<float*>(in.data()), untouched.data(),
                                  0, 2, &outCh),
              FMOD_OK);
    EXPECT_EQ(description()->read(&viaRead.state, const_cast<float*>(in.data()), untouched.data(),
                                  4, 0, &outCh),
              FMOD_OK);
    // outCh was 9 before the two calls. The second one has no channels and must answer 0, so the
    // count is written even when there is nothing to process.
    EXPECT_EQ(outCh, 0);
    for (float v : untouched) EXPECT_EQ(v, -7.0f);
}

TEST_F(FmodHost, ResetClearsTheRealTimeStateUnderTheAudioLock) {
    const int channels = 2;
    const std::vector<float> warm = noise(size_t(6000) * channels, 0.5f, 61u);
    const std::vector<float> next = noise(size_t(512) * channels, 0.5f, 62u);
    const std::vector<float> sc = noise(size_t(6000) * channels, 0.5f, 63u);
    const std::vector<float> scNext(sc.begin(), sc.begin() + 512 * channels);

    // dsp is warmed up and then reset, fresh has seen no audio, and unreset is warmed up without a
    // reset. The first two have to agree on the next block, and the third shows that the warm-up
    // would be heard otherwise.
    HostDsp dsp, fresh, unreset;
    dsp.run(warm, channels, 512, &sc, channels);
    unreset.run(warm, channels, 512, &sc, channels);
    EXPECT_EQ(description()->reset(&dsp.state), FMOD_OK);
    // A cleared ring has its write position 2048 cells ahead of the read position. These fields
    // have to be checked before the next run, which moves them on.
    EXPECT_EQ(dsp.inst().ringWritePos, 2048);
    EXPECT_EQ(dsp.inst().ringReadPos, 0);
    EXPECT_EQ(dsp.inst().hopCounter, 0);
    const std::vector<float> expected = fresh.run(next, channels, 512, &scNext, channels);
    EXPECT_TRUE(sameBits(dsp.run(next, channels, 512, &scNext, channels), expected));
    EXPECT_FALSE(sameBits(unreset.run(next, channels, 512, &scNext, channels), expected))
        << "without the reset the old rings would still be heard";

    // A reset from another thread waits while a block holds the audio lock.
    std::atomic<bool> done{false};
    // The test takes the instance's own audio lock, standing in for a block that is being
    // processed. The reset in the other thread has to wait until it is released.
    std::unique_lock<std::mutex> hold(dsp.inst().audioMutex);
    std::thread control([&] {
        description()->reset(&dsp.state);
        done = true;
    });
    // The pause gives the thread time to reach the lock. If the thread starts late, done is still
    // false and the check holds, so a slow machine cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    // The lock has to be released before the join. Otherwise the thread would wait for the lock
    // while this one waits for the thread.
    hold.unlock();
    control.join();
    EXPECT_TRUE(done.load());
}

TEST_F(FmodHost, ChannelCountChangeClearsTheRings) {
    const std::vector<float> warm = noise(size_t(6000) * 2, 0.5f, 71u);
    const std::vector<float> sc = noise(size_t(6000) * 2, 0.5f, 72u);
    const std::vector<float> six = noise(size_t(512) * 6, 0.5f, 73u);
    const std::vector<float> scSix(sc.begin(), sc.begin() + 512 * 2);

    HostDsp dsp, fresh;
    dsp.run(warm, 2, 512, &sc, 2);
    // Confirms that the warm-up moved the read position. If the rings were still in their starting
    // state, the comparison below would hold without any clearing.
    EXPECT_NE(dsp.inst().ringReadPos, 0);
    // Just the main input changes its count, from 2 to 6, while the sidechain stays stereo. The
    // clearing must therefore follow from the main channel count.
    const std::vector<float> out = dsp.run(six, 6, 512, &scSix, 2);
    EXPECT_EQ(dsp.inst().lastChannelCount, 6);
    // The first 512 frames after a clear come from empty ring cells: the crossfade fallback,
    // exactly what a fresh instance plays.
    EXPECT_TRUE(sameBits(out, fresh.run(six, 6, 512, &scSix, 2)));
}

// ---- parameters ----------------------------------------------------------------------------

TEST_F(FmodHost, FloatParametersMapClampAndFormat) {
    // The value is clamped, stored as 0..1 and mapped back on reading. Blend divides by 100, so 75
    // is stored as 0.75. A gain is stored as (dB + 12) / 24, so +6 gives 18 / 24 = 0.75, and -20
    // is held at 0 and reads back as -12.
    struct Row {
        int index;
        float set;
        float stored;
        float read;
        const char* text;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Row rows[] = {
        {0, 75, 0.75f, 75, "75.0 %"},  {0, 150, 1, 100, "100.0 %"}, {0, -3, 0, 0, "0.0 %"},
        {0, nan, 1, 100, "100.0 %"}, // a NaN stores 1, never NaN
        {3, -20, 0, -12, "-12.0 dB"},  {3, 6, 0.75f, 6, "+6.0 dB"}, {4, 0, 0.5f, 0, "+0.0 dB"},
        {5, 12, 1, 12, "+12.0 dB"},    {5, nan, 1, 12, "+12.0 dB"}, {4, -inf, 0, -12, "-12.0 dB"},
        {1, 0.5f, 0.5f, 0.5f, "0.50"}, // other indices take the value itself
        {12, 2, 1, 1, "1.00"},         {6, nan, 1, 1, "1.00"},      {10, inf, 1, 1, "1.00"},
        {2, -1, 0, 0, "0.00"},
    };
    HostDsp dsp;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.index) + " <- " + std::to_string(r.set));
        EXPECT_EQ(description()->setparameterfloat(&dsp.state, r.index, r.set), FMOD_OK);
        EXPECT_EQ(float(dsp.inst().params[r.index]), r.stored);
        float value = -99;
        char text[32];
        // The buffer is filled with x so that writes behind the terminator show up. Padding the
        // rest with zeros, as strncpy does, would fail the loop below.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(description()->getparameterfloat(&dsp.state, r.index, &value, text), FMOD_OK);
        EXPECT_EQ(value, r.read);
        EXPECT_STREQ(text, r.text);
        for (size_t i = std::strlen(text) + 1; i < sizeof text; ++i)
            EXPECT_EQ(text[i], 'x') << "wrote beyond the text";
        // Either output may be absent.
        EXPECT_EQ(description()->getparameterfloat(&dsp.state, r.index, nullptr, text), FMOD_OK);
        EXPECT_EQ(description()->getparameterfloat(&dsp.state, r.index, &value, nullptr), FMOD_OK);
    }
}

TEST_F(FmodHost, IntParametersClampAndName) {
    struct Row {
        int index;
        int set;
        float stored;
        // Preset rows expect 400 here, the default, because setting index 1 must not disturb the
        // epochs field.
        int epochs; // the epochs field afterwards
        int read;
        const char* text;
    };
    // A preset is stored as index / 13, so 8 becomes 8 / 13. Epochs are clamped to 10..600 and
    // then divided by 600, not by the width of the range: 5 becomes 10, stored as 10 / 600 =
    // 0.0167 and not as 0. The smallest int is tried as well, so the clamp must not overflow.
    const Row rows[] = {
        {1, 20, 1.0f, 400, 13, "Vocal Glintra"},
        {1, -4, 0.0f, 400, 0, "Torvik Allmara"},
        {1, 2, 2.0f / 13.0f, 400, 2, "Marethos Sub"},
        {1, 8, 8.0f / 13.0f, 400, 8, "Caldrian 580"},
        {2, 5, 0.016666668f, 10, 10, "10 Ep"},
        {2, 5000, 1.0f, 600, 600, "600 Ep"},
        {2, 123, 123.0f / 600.0f, 123, 123, "123 Ep"},
        {2, -2147483647 - 1, 10.0f / 600.0f, 10, 10, "10 Ep"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.index) + " <- " + std::to_string(r.set));
        // A new instance for each row keeps the epochs column independent of the rows before it.
        HostDsp dsp;
        EXPECT_EQ(description()->setparameterint(&dsp.state, r.index, r.set), FMOD_OK);
        EXPECT_EQ(float(dsp.inst().params[r.index]), r.stored);
        EXPECT_EQ(int(dsp.inst().epochs), r.epochs);
        int value = -1;
        char text[32] = {};
        EXPECT_EQ(description()->getparameterint(&dsp.state, r.index, &value, text), FMOD_OK);
        EXPECT_EQ(value, r.read);
        EXPECT_STREQ(text, r.text);
    }
    HostDsp dsp;
    EXPECT_EQ(float(dsp.inst().params[loom::Epochs]), 0.6666667f);
    int value = -1;
    char text[32] = {};
    EXPECT_EQ(description()->getparameterint(&dsp.state, loom::Epochs, &value, text), FMOD_OK);
    EXPECT_EQ(value, 400);
    EXPECT_STREQ(text, "400 Ep");
    // Other indices are ignored and write nothing.
    const float before[2] = {dsp.inst().params[0], dsp.inst().params[3]};
    // Two float parameters, a switch, the data parameter and an index on either side of the range:
    // none of them may be written or read through the int callbacks.
    for (int index : {0, 3, 12, 13, -1, 99}) {
        EXPECT_EQ(description()->setparameterint(&dsp.state, index, 7), FMOD_OK);
        value = -1;
        std::strcpy(text, "keep");
        EXPECT_EQ(description()->getparameterint(&dsp.state, index, &value, text), FMOD_OK);
        EXPECT_EQ(value, -1);
        EXPECT_STREQ(text, "keep");
    }
    // 7 would have been clamped to 1 if it had been stored, so unchanged values show that indices
    // 0 and 3 were refused.
    EXPECT_EQ(float(dsp.inst().params[0]), before[0]);
    EXPECT_EQ(float(dsp.inst().params[3]), before[1]);
    EXPECT_EQ(int(dsp.inst().epochs), 400);
}

TEST_F(FmodHost, BoolParametersAreSwitches) {
    HostDsp dsp;
    struct Row {
        int index;
        FMOD_BOOL fresh;
    };
    // The last two rows read other kinds of parameter as switches. Blend has a default of 50 %,
    // stored as 0.5, and reads as off; epochs at 0.6667 reads as on. The middle value itself
    // therefore still counts as off.
    const Row rows[] = {{6, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 0}, {11, 1}, {12, 0}, {0, 0}, {2, 1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        FMOD_BOOL value = -1;
        char text[32] = {};
        EXPECT_EQ(description()->getparameterbool(&dsp.state, r.index, &value, text), FMOD_OK);
        EXPECT_EQ(value, r.fresh);
        EXPECT_STREQ(text, r.fresh ? "On" : "Off");
        // Any non-zero value means on, the negative one included, and is stored as exactly 1.
        // Reading back 5 or -1 would hand the host something that is not a plain 0 or 1.
        for (FMOD_BOOL set : {1, 0, 5, -1}) {
            EXPECT_EQ(description()->setparameterbool(&dsp.state, r.index, set), FMOD_OK);
            EXPECT_EQ(float(dsp.inst().params[r.index]), set ? 1.0f : 0.0f);
            EXPECT_EQ(description()->getparameterbool(&dsp.state, r.index, &value, text), FMOD_OK);
            EXPECT_EQ(value, set ? 1 : 0);
            EXPECT_STREQ(text, set ? "On" : "Off");
        }
    }
    // Out-of-range indices change nothing and write nothing.
    for (int index : {13, -1, 40}) {
        EXPECT_EQ(description()->setparameterbool(&dsp.state, index, 1), FMOD_OK);
        EXPECT_EQ(description()->setparameterfloat(&dsp.state, index, 1), FMOD_OK);
        FMOD_BOOL b = -1;
        float f = -1;
        char text[32] = "keep";
        EXPECT_EQ(description()->getparameterbool(&dsp.state, index, &b, text), FMOD_OK);
        EXPECT_EQ(description()->getparameterfloat(&dsp.state, index, &f, text), FMOD_OK);
        EXPECT_EQ(b, -1);
        EXPECT_EQ(f, -1);
        EXPECT_STREQ(text, "keep");
    }
}

TEST_F(FmodHost, SidechainSwitchIsSharedByEveryInstance) {
    const int channels = 2;
    const std::vector<float> in = noise(size_t(2048) * channels, 0.4f, 81u);
    const std::vector<float> sc = noise(size_t(2048) * channels, 0.4f, 82u);
    HostDsp first, second, withSc, withoutSc;
    const std::vector<float> fused = withSc.run(in, channels, 512, &sc, channels);
    const std::vector<float> plain = withoutSc.run(in, channels, 512);
    // If the sidechain made no difference to this input, the comparisons below could not tell
    // whether the switch works, so the test stops here.
    ASSERT_FALSE(sameBits(fused, plain));

    // The switch is switched through one instance and read through another.
    FMOD_DSP_PARAMETER_SIDECHAIN off{0};
    EXPECT_EQ(description()->setparameterdata(&first.state, kSidechainParam, &off, sizeof off),
              FMOD_OK);
    void* data = nullptr;
    unsigned length = 0;
    EXPECT_EQ(
        description()->getparameterdata(&second.state, kSidechainParam, &data, &length, nullptr),
        FMOD_OK);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(length, 4u);
    // The pointer stays valid after the call and shows the current state of the switch. The checks
    // further down read through it again without another get call.
    EXPECT_EQ(*static_cast<int32_t*>(data), 0);
    EXPECT_TRUE(sameBits(second.run(in, channels, 512, &sc, channels), plain))
        << "with the switch off the sidechain is not used";

    // Too short or missing data, or another index, change nothing.
    FMOD_DSP_PARAMETER_SIDECHAIN on{1};
    // Three bytes are one short of the four-byte record, so the value on offer must not be taken
    // although the pointer is good.
    EXPECT_EQ(description()->setparameterdata(&first.state, kSidechainParam, &on, 3), FMOD_OK);
    EXPECT_EQ(description()->setparameterdata(&first.state, kSidechainParam, nullptr, 4), FMOD_OK);
    EXPECT_EQ(description()->setparameterdata(&first.state, 12, &on, 4), FMOD_OK);
    EXPECT_EQ(*static_cast<int32_t*>(data), 0);
    // The pointer is preset to a known address, so an answer for the wrong index would be noticed
    // as a changed pointer.
    void* other = &on;
    EXPECT_EQ(description()->getparameterdata(&first.state, 12, &other, &length, nullptr), FMOD_OK);
    EXPECT_EQ(other, &on);

    EXPECT_EQ(description()->setparameterdata(nullptr, kSidechainParam, &on, sizeof on), FMOD_OK);
    EXPECT_EQ(*static_cast<int32_t*>(data), 1);
    // This instance was created after the switch went back on and gives the fused output again, so
    // switching off left nothing behind.
    HostDsp third;
    EXPECT_TRUE(sameBits(third.run(in, channels, 512, &sc, channels), fused));
}

// ---- behaviour through the interface ---------------------------------------------------------

TEST_F(FmodHost, MonoTakesTheRightChannelEqualToTheLeft) {
    // Fused: the right rings carry the left signal, for Track A and for a mono sidechain.
    const size_t frames = 4096;
    const std::vector<float> x = noise(frames, 0.3f, 91u);
    const std::vector<float> b = noise(frames, 0.3f, 92u);
    HostDsp fused;
    fused.run(x, 1, 512, &b, 1);
    const loom::PluginInstance& fi = fused.inst();
    EXPECT_EQ(std::memcmp(fi.ringInAL, fi.ringInAR, sizeof fi.ringInAL), 0);
    EXPECT_EQ(std::memcmp(fi.ringInBL, fi.ringInBR, sizeof fi.ringInBL), 0);
    // Two rings full of zeros would also be equal. The peak shows that the noise did reach them.
    float peak = 0;
    for (float v : fi.ringInAR) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1f);

    // Unfused: the mono tone stage alone, no width stage, against an independent reference.
    HostDsp plain;
    const std::vector<float> out = plain.run(x, 1, 512);
    // The reference splits the signal at 140 Hz and 4200 Hz. Both filters keep state, so they have
    // to see the samples once each and in order.
    loom::Biquad lp, hp;
    loom::designLowpass(lp, 140.0, 44100.0, 0.70710678);
    loom::designHighpass(hp, 4200.0, 44100.0, 0.70710678);
    float worst = 0;
    for (size_t f = 0; f < frames; ++f) {
        const float low = float(loom::biquadProcess(lp, x[f]));
        const float high = float(loom::biquadProcess(hp, x[f]));
        // The middle band is what remains after the other two are subtracted, so with three gains
        // of 1 the sum would give back the input. The gains 1.05, 1.03 and 1.08 are the same ones
        // the extra channels get below.
        const float expected = low * 1.05f + (x[f] - low - high) * 1.03f + high * 1.08f;
        worst = std::max(worst, std::fabs(out[f] - expected));
    }
    EXPECT_LT(worst, 1e-6f);
}

TEST_F(FmodHost, ChannelThreeOfSixLosesItsHighBand) {
    const size_t frames = 4096;
    const int channels = 6;
    std::vector<float> in(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        // 60 Hz, 1 kHz and 15 kHz in every channel.
        const double t = double(f) / 44100.0;
        // The three tones add up to at most 0.45, about half of the 0.92 ceiling. That matters
        // because the reference below has no clipping stage.
        const float v =
            float(0.15 * std::sin(2 * M_PI * 60 * t) + 0.15 * std::sin(2 * M_PI * 1000 * t) +
                  0.15 * std::sin(2 * M_PI * 15000 * t));
        for (int c = 0; c < channels; ++c) in[f * channels + size_t(c)] = v;
    }
    HostDsp dsp;
    const std::vector<float> out = dsp.run(in, channels, 512);

    // Independent reference of the extra-channel tone stage, preset 0 gains.
    for (int c = 2; c < channels; ++c) {
        // The loop starts at 2 because the first two channels are the stereo pair, which this
        // reference does not model. The filters are declared inside the loop so that each channel
        // starts with empty state.
        SCOPED_TRACE(c);
        loom::Biquad lp, hp;
        loom::designLowpass(lp, 140.0, 44100.0, 0.70710678);
        loom::designHighpass(hp, 4200.0, 44100.0, 0.70710678);
        float worst = 0;
        double energyHigh = 0;
        for (size_t f = 0; f < frames; ++f) {
            const float x = in[f * channels + size_t(c)];
            const float low = float(loom::biquadProcess(lp, x));
            const float high = float(loom::biquadProcess(hp, x));
            // Channel 3, the low-frequency channel in FMOD's 5.1 order, has no high term and a
            // middle gain of 0.75. The others keep all three bands.
            const float expected = c == 3 ? 0.75f * (x - low - high) + 1.05f * low
                                          : 1.03f * (x - low - high) + 1.05f * low + 1.08f * high;
            worst = std::max(worst, std::fabs(out[f * channels + size_t(c)] - expected));
            energyHigh += double(high) * high;
        }
        EXPECT_LT(worst, 1e-6f);
        // Makes sure that the input has a high band to lose. Without it, dropping the high term
        // would not change the expected output.
        ASSERT_GT(energyHigh, 1.0);
    }
    // The 15 kHz share is gone from channel 3 (what is left is the overlap of the two filter
    // skirts, about a third) and present in channel 2.
    auto bandEnergy = [&](int c, double hz) {
        // Correlates the channel with a cosine and a sine, so the phase shift of the filters does
        // not matter. The result is about half the tone's amplitude: 0.15 gives some 0.075, which
        // is why 0.06 serves as the lower limit. The first 2048 frames are skipped to let the
        // filters settle.
        double re = 0, im = 0;
        for (size_t f = 2048; f < frames; ++f) {
            const double ph = 2 * M_PI * hz * double(f) / 44100.0;
            re += out[f * channels + size_t(c)] * std::cos(ph);
            im += out[f * channels + size_t(c)] * std::sin(ph);
        }
        return std::hypot(re, im) / double(frames - 2048);
    };
    EXPECT_GT(bandEnergy(2, 15000), 0.06);
    EXPECT_LT(bandEnergy(3, 15000), 0.35 * bandEnergy(2, 15000));
    EXPECT_GT(bandEnergy(3, 60), 0.06);
}

TEST_F(FmodHost, PublishedTrackBMatchesTheSidechainAndAdvancesOnSilence) {
    const int channels = 2;
    const size_t nB = 3000;
    const std::vector<float> bl = noise(nB, 0.4f, 101u), br = noise(nB, 0.4f, 102u);
    loom::PluginInstance* inst = loom::createInstance(nullptr);
    // Copies are handed over because bl and br are needed again below to build the same signal as
    // a sidechain.
    loom::publishTrackB(*inst, std::vector<float>(bl), std::vector<float>(br), 44100);
    {
        // The wrapper does not own the instance. The inner scope ends its life before
        // destroyInstance runs, so its state does not outlast the instance.
        HostDsp published(inst);
        const std::vector<float> silence(size_t(1024) * channels, 0.0f);
        const std::vector<float> out = published.run(silence, channels, 512);
        EXPECT_EQ(inst->trackBReadPos, 1024u) << "silent input still advances Track B";

        // The same Track B as a sidechain gives the same output.
        std::vector<float> sc(size_t(1024) * channels);
        // The sidechain is interleaved while Track B was published as two separate channels, so
        // left goes to the even samples and right to the odd ones.
        for (size_t f = 0; f < 1024; ++f) {
            sc[2 * f] = bl[f];
            sc[2 * f + 1] = br[f];
        }
        HostDsp viaSidechain;
        EXPECT_TRUE(sameBits(viaSidechain.run(silence, channels, 512, &sc, channels), out));
        // Track B loops at its end, and is heard over the silent input (2048 samples late).
        const std::vector<float> later =
            published.run(std::vector<float>(size_t(2500) * channels, 0.0f), channels, 500);
        double energy = 0;
        for (float v : later) energy += double(v) * v;
        EXPECT_GT(energy, 1.0) << "Track B is heard over a silent input";
        // After 1024 + 2500 = 3524 frames, a Track B of 3000 frames has wrapped once and stands at
        // 524.
        EXPECT_EQ(inst->trackBReadPos, 1024u + 2500u - nB);

        // The published Track B yields to an enabled sidechain.
        const std::vector<float> scZero(size_t(512) * channels, 0.0f);
        // The sidechain is silent but present, and SetUp left the switch on. That alone is enough
        // to stop Track B, so its position has to stay at 524.
        published.run(std::vector<float>(size_t(512) * channels, 0.0f), channels, 512, &scZero,
                      channels);
        EXPECT_EQ(inst->trackBReadPos, 1024u + 2500u - nB);
    }
    // The instance was made by this process with createInstance and not by the plug-in's create,
    // so it is destroyed here with the matching call.
    loom::destroyInstance(inst);
}

} // namespace
