// The audio thread under pressure: no allocation and no blocking call inside a callback (the
// trap), parameters hammered from a second thread, a render publishing its result and the
// editor painting, all at once. The ThreadSanitizer build runs the same tests.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "alloc_trap.h"
#include "audio_io/audio_decode.h"
#include "dsp/block_processor.h"
#include "dsp/publish.h"
#include "editor/editor_host.h"
#include "platform/process.h"
#include "render/render_job.h"
#include "stress_util.h"

using namespace loom;
using namespace loom::vst2;
using namespace loom::fmodabi;
using namespace stress;
using Clock = std::chrono::steady_clock;

namespace {

// ---- an X server for the editor --------------------------------------------------------------

bool pathExists(const std::string& p) {
    // Any stat failure counts as "not there", including a path that may not be searched.
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// One Xvfb on a free display for the whole run; empty name when there is none.
class Xvfb {
  public:
    // The server starts on the first call and lives until the process exits, so the tests share it
    // and the returned reference stays valid.
    static const std::string& display() {
        static Xvfb server;
        return server.name_;
    }

  private:
    // Tries display numbers 140 to 259 until a server answers. Whenever it gives up, name_ stays
    // empty, and the editor parts of the tests are skipped on that.
    Xvfb() {
        if (!findOnPath("Xvfb")) return;
        for (int n = 140; n < 260 && name_.empty(); ++n) {
            // A socket or a lock file marks a number as taken. Another process can still grab the
            // number after this check, which the wait below handles.
            if (pathExists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                pathExists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            ChildOptions options;
            options.ownProcessGroup = true;
            options.discardOutput = true;
            const std::string name = ":" + std::to_string(n);
            if (!spawnChild({"Xvfb", name, "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                            options, child_))
                return;
            const auto end = Clock::now() + std::chrono::seconds(10);
            bool up = false;
            // waitChild paces the loop with its 50 ms wait and also ends it early when the server
            // has exited, so a lost number does not cost the full 10 seconds.
            while (!up && Clock::now() < end && !waitChild(child_, std::chrono::milliseconds(50))) {
                // A connection that opens is the proof that the server accepts clients; a started
                // process alone is not.
                if (Display* d = XOpenDisplay(name.c_str())) {
                    XCloseDisplay(d);
                    up = true;
                }
            }
            if (up)
                name_ = name;
            else
                stopChild(child_); // lost the race for that number: try the next
        }
        // Set only once a server is up, so code that opens the default display in this process
        // reaches this one.
        if (!name_.empty()) ::setenv("DISPLAY", name_.c_str(), 1);
    }
    ~Xvfb() {
        if (!name_.empty()) stopChild(child_);
    }
    ChildProcess child_;
    std::string name_;
};

// A stand-in host window for the editor to live in.
class HostWindow {
  public:
    // Without a server, display_ stays null and handle() returns null, which the tests take as "no
    // editor".
    HostWindow() {
        if (Xvfb::display().empty()) return;
        display_ = XOpenDisplay(Xvfb::display().c_str());
        if (!display_) return;
        window_ =
            XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1160, 740, 0, 0, 0);
        XMapWindow(display_, window_);
        // Waits until the server has handled the requests. The editor may use another connection,
        // and the window must exist before its id is used there.
        XSync(display_, False);
    }
    ~HostWindow() {
        if (!display_) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    // An X11 window is a number, not an address; it is cast because the host interface passes the
    // parent window as a void pointer.
    void* handle() const { return display_ ? reinterpret_cast<void*>(window_) : nullptr; }

  private:
    Display* display_ = nullptr;
    Window window_ = 0;
};

// ---- the trap itself -----------------------------------------------------------------------

TEST(AudioTrap, CatchesWhatItShould) {
    // Proves that the trap counts what it should before the other tests rely on its zeros. It goes
    // from plain code in this binary to the loaded library and then to a timed wait on an allowed
    // mutex.
    if (!allocationTrapInstalled()) GTEST_SKIP() << "no trap in this build (valgrind run)";
    trapReset();
    {
        AudioThreadScope scope;
        // The allocation and the release count one each, hence the 2 expected below. The volatile
        // write helps keep the optimiser from removing the pair.
        delete new volatile int(1);
    }
    EXPECT_GE(trapReport().allocations, 2u) << "new and delete inside the scope";
    trapReset();
    delete new volatile int(2);
    EXPECT_EQ(trapReport().allocations, 0u) << "outside the scope nothing counts";
    // The allocation half is done by now, so a build without the blocking trap ends here as
    // passed, not skipped.
    if (!blockingTrapInstalled()) return;
    std::mutex other, allowed;
    trapAllowMutex(&allowed);
    {
        AudioThreadScope scope;
        allowed.lock();
        allowed.unlock();
    }
    EXPECT_EQ(trapReport().blockingCalls, 0u) << "the allowed mutex";
    {
        AudioThreadScope scope;
        other.lock();
        other.unlock();
    }
    // The count has not been reset since the allowed mutex was used, so exactly 1 shows that the
    // lock is counted, the unlock is not, and the allowed mutex added nothing.
    EXPECT_EQ(trapReport().blockingCalls, 1u) << "any other mutex";
    trapClearAllowedMutexes();
    trapReset();

    // Inside the dlopened library too: making an effect allocates and logs under a lock.
    ASSERT_NE(pluginLibrary(), nullptr);
    {
        // Declared outside the trap scope so the effect outlives it and the checks below can use
        // it.
        std::unique_ptr<VstEffect> fx;
        {
            AudioThreadScope scope;
            fx = std::make_unique<VstEffect>();
        }
        ASSERT_TRUE(*fx);
        const TrapReport r = trapReport();
        EXPECT_GT(r.allocations, 0u) << "the library's operator new is interposed";
        if (!blockingTrapInstalled()) return;
        EXPECT_GT(r.blockingCalls, 0u) << "the library's mutexes are interposed";

        // A wait on the allowed mutex is timed: hold the engine's lock for a while.
        PluginInstance* inst = fx->instance();
        trapAllowMutex(&inst->audioMutex);
        trapReset();
        // The flag makes sure the other thread owns the mutex before the callback runs. Without it
        // the callback could lock first and there would be no wait to measure.
        std::atomic<bool> held{false};
        std::thread holder([&] {
            std::lock_guard<std::mutex> lock(inst->audioMutex);
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        while (!held.load()) std::this_thread::yield();
        std::vector<float> buf(64, 0.1f);
        {
            AudioThreadScope scope;
            fx->process(buf.data(), buf.data(), buf.data(), buf.data(), 64);
        }
        holder.join();
        EXPECT_EQ(trapReport().blockingCalls, 0u);
        // The holder sleeps 20 ms, but this thread may reach the lock late, so 5 ms (5000000 ns)
        // is enough to show that the wait was timed.
        EXPECT_GE(trapLongestAllowedWaitNs(), 5000000u) << "the 20 ms hold was not measured";
        // Done while the effect still exists, so the trap does not keep the address of a destroyed
        // mutex.
        trapClearAllowedMutexes();
        trapReset();
    }
}

// Reads the trap without resetting it, so call it after the audio scope has closed and before the
// next trapReset.
void expectNoViolations(const char* where) {
    const TrapReport r = trapReport();
    EXPECT_EQ(r.allocations, 0u) << where << ": allocation on the audio thread, first: " << r.first;
    EXPECT_EQ(r.blockingCalls, 0u)
        << where << ": blocking call on the audio thread, first: " << r.first;
}

TEST(AudioTrap, CallbacksNeitherAllocateNorBlock) {
    if (!allocationTrapInstalled()) GTEST_SKIP() << "no trap in this build (valgrind run)";
    ASSERT_NE(pluginLibrary(), nullptr);
    auto rng = rngFor(currentTestName());
    // Sized for the largest block and filled before any scope opens, so the test's own allocations
    // are not counted.
    std::vector<float> inL(4096), inR(4096), outL(4096), outR(4096);
    uint64_t pos = 0;
    fillSignal(Signal::Noise, inL.data(), inL.size(), 48000, pos, rng);
    fillSignal(Signal::Noise, inR.data(), inR.size(), 48000, pos, rng);

    // VST2 through the library, from the very first callback on.
    for (int block : {1, 64, 512, 4096}) {
        // A new effect for each block size keeps its first callback inside the trap, where lazy
        // set-up would show. Creation and start stay outside because they may allocate.
        VstEffect fx;
        ASSERT_TRUE(fx);
        fx.start(48000, block);
        // The callback may wait on audioMutex alone; a lock on any other mutex counts as a
        // violation.
        trapAllowMutex(&fx.instance()->audioMutex);
        trapReset();
        {
            AudioThreadScope scope;
            for (int i = 0; i < 64; ++i) {
                fx.process(inL.data(), inR.data(), outL.data(), outR.data(), block);
                // Values cycle through 0, 0.25, 0.5, 0.75 and 1, and the parameter index moves on
                // with each block, so changes arrive between callbacks on the audio thread itself.
                fx->setParameter(fx.get(), i % kParamCount, 0.25f * (i % 5));
                (void)fx->getParameter(fx.get(), i % kParamCount);
            }
        }
        expectNoViolations(("VST2 block " + std::to_string(block)).c_str());
        trapClearAllowedMutexes();
    }

    // FMOD through the library: every channel count, sidechain on and off.
    for (int channels : {1, 2, 6, 16}) {
        FmodDsp dsp(48000);
        ASSERT_NE(dsp.instance(), nullptr);
        trapAllowMutex(&dsp.instance()->audioMutex);
        // The buffers are interleaved, so 16 channels need 8192 samples. That is more than inL
        // holds, and the fill below wraps around it.
        std::vector<float> in(512 * channels), out(512 * channels), sc(512 * 2);
        for (size_t i = 0; i < in.size(); ++i) in[i] = inL[i % inL.size()];
        for (size_t i = 0; i < sc.size(); ++i) sc[i] = inR[i % inR.size()];
        FMOD_DSP_DESCRIPTION* d = fmodDescription();
        trapReset();
        {
            AudioThreadScope scope;
            for (int i = 0; i < 48; ++i) {
                // The sidechain changes every 8 blocks: off for 0 to 7, on for 8 to 15, and so on.
                // The trap therefore sees the switch in both directions.
                dsp.process(in.data(), out.data(), 512, channels, (i / 8) % 2 ? sc.data() : nullptr,
                            2);
                d->setparameterfloat(dsp.state(), TrivaneBlend, 10.0f * (i % 11));
                d->setparameterbool(dsp.state(), Relay10s, i % 2);
            }
        }
        expectNoViolations(("FMOD channels " + std::to_string(channels)).c_str());
        trapClearAllowedMutexes();
    }

    // In process with Track B fused, then auditioning a published result.
    InstancePtr inst = makeInstance(48000);
    // Published before the reset, since preparing Track B allocates and is not audio-thread work.
    publishNoiseTrackB(*inst, 1.0, 48000, rng());
    trapAllowMutex(&inst->audioMutex);
    trapReset();
    {
        AudioThreadScope scope;
        for (int i = 0; i < 64; ++i)
            processInProcess(*inst, inL.data(), inR.data(), outL.data(), outR.data(), 512);
    }
    expectNoViolations("frame fusion");
    publishResult(*inst, std::vector<float>(48000, 0.25f), std::vector<float>(48000, -0.25f), 48000,
                  "/nonexistent/master.wav");
    // Clears what publishing the result may have recorded, so the next check covers the audition
    // callbacks alone.
    trapReset();
    {
        AudioThreadScope scope;
        // Eight blocks use 4096 of the 48000 published samples, so playback stays well inside the
        // result.
        for (int i = 0; i < 8; ++i)
            processInProcess(*inst, inL.data(), inR.data(), outL.data(), outR.data(), 512);
    }
    expectNoViolations("audition");
    // Result and engine both run at 48000 Hz, and the comparison is exact, so the audition must
    // pass the samples through without gain or mixing.
    EXPECT_EQ(outL[0], 0.25f) << "the published result plays";
    trapClearAllowedMutexes();
}

// ---- the second thread ---------------------------------------------------------------------

constexpr int kParamRounds = 500; // every parameter this often
// 500 blocks of 512 samples are 256000 samples, about 5.8 s of audio at 44100 Hz.
constexpr int kAudioBlocks = 500;

// Sets every parameter kParamRounds times with random values through `set`.
template <typename SetFn> std::thread parameterThread(SetFn set, uint64_t seed) {
    return std::thread([set, seed] {
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int r = 0; r < kParamRounds; ++r) {
            // Bypass is held at 0 so that the engine keeps processing while the other values jump
            // about.
            for (int i = 0; i < kParamCount; ++i) set(i, i == Bypass ? 0.0f : u(rng));
            if (r % 50 == 0) std::this_thread::yield();
        }
    });
}

// Plain fields are enough: the audio thread alone writes them, and the test reads them only after
// joining it.
struct AudioRun {
    OutputScan scan;
    int blocks = 0;
    bool ranOut = false; // the time limit ended it
};

TEST(Concurrency, ParametersWhileTheLibraryProcesses) {
    ASSERT_NE(pluginLibrary(), nullptr);
    for (bool withEditor : {false, true}) {
        SCOPED_TRACE(withEditor ? "editor open" : "no editor");
        // Declared before the effect, so the window is destroyed after it and an open editor never
        // loses its parent first.
        HostWindow host;
        if (withEditor && !host.handle()) {
            std::printf("[ stress   ] no Xvfb: the editor variant is skipped\n");
            continue;
        }
        VstEffect fx;
        ASSERT_TRUE(fx);
        fx.start(44100, 512);
        if (withEditor) {
            ASSERT_EQ(fx.dispatch(effEditOpen, 0, 0, host.handle()), 1);
        }
        AEffect* e = fx.get();
        trapAllowMutex(&fx.instance()->audioMutex);
        trapReset();
        // Holds the audio thread back until the parameter thread exists, so that the two overlap
        // from the first block.
        std::atomic<bool> go{false};
        AudioRun run;
        std::thread audio([&] {
            // The extra salt gives the audio input numbers of its own, apart from those that seed
            // the parameter thread.
            auto rng = rngFor(currentTestName() + "audio");
            std::vector<float> inL(512), inR(512), outL(512), outR(512);
            uint64_t pos = 0;
            while (!go.load()) std::this_thread::yield();
            for (int b = 0; b < kAudioBlocks; ++b) {
                fillSignal(Signal::Noise, inL.data(), 512, 44100, pos, rng);
                fillSignal(Signal::Noise, inR.data(), 512, 44100, pos, rng);
                {
                    // The scope covers the callback alone. Filling the input and scanning the
                    // output stay outside, so the trap judges only the library.
                    AudioThreadScope scope;
                    fx.process(inL.data(), inR.data(), outL.data(), outR.data(), 512);
                }
                scanInto(run.scan, outL.data(), 512);
                scanInto(run.scan, outR.data(), 512);
            }
        });
        std::thread params = parameterThread([e](int i, float v) { e->setParameter(e, i, v); },
                                             rngFor(currentTestName())());
        go = true;
        // The host closes and reopens the editor meanwhile, as a user toggling it does.
        for (int k = 0; withEditor && k < 4; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
            fx.dispatch(effEditIdle);
            fx.dispatch(effEditClose);
            EXPECT_EQ(fx.dispatch(effEditOpen, 0, 0, host.handle()), 1) << "reopen " << k;
        }
        // Both threads must be joined before run and the trap report are read.
        params.join();
        audio.join();
        if (withEditor) fx.dispatch(effEditClose);
        expectNoViolations("VST2 with a parameter thread");
        trapClearAllowedMutexes();
        EXPECT_TRUE(run.scan.clean()) << describe(run.scan);
        // No result is published in this test, so the output has to stay under the lower ceiling,
        // not merely under full scale.
        EXPECT_LE(run.scan.peak, kClipCeiling);
    }
}

// Keeps the companion out of the render (a developer may have one configured).
struct NoCompanion {
    NoCompanion() { ::setenv("LOOMSMITH_COMPANION_SCRIPT", "/nonexistent/companion.py", 1); }
    ~NoCompanion() { ::unsetenv("LOOMSMITH_COMPANION_SCRIPT"); }
};

// The full picture of a plug-in in use: audio at a host's pace, automation, the editor open,
// and a render that publishes Track B and then the master into the running engine.
TEST(Concurrency, RenderPublishesWhileAudioAndParametersRun) {
    NoCompanion noCompanion;
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const int rate = 44100;
    // 2.5 s at 44100 Hz is 110250 frames; short tracks and 10 epochs keep the render brief.
    const size_t frames = static_cast<size_t>(2.5 * rate);
    ASSERT_TRUE(writeWavChannels(dir.file("a.wav"),
                                 makeSongInterleaved(frames, 2, rate, 120, 220, 1), 2, rate));
    ASSERT_TRUE(writeWavChannels(dir.file("b.wav"),
                                 makeSongInterleaved(frames, 2, rate, 100, 330, 2), 2, rate));
    InstancePtr inst = makeInstance(rate);
    inst->epochs = 10;
    inst->trackPathA = dir.file("a.wav");
    inst->trackPathB = dir.file("b.wav");
    inst->trackPathWideA = utf8ToWide(inst->trackPathA);
    inst->trackPathWideB = utf8ToWide(inst->trackPathB);

    HostWindow host;
    // The editor is opened only when there is a window for it, and the render test goes ahead
    // either way.
    const bool editor = host.handle() && editorOpen(*inst, host.handle());
    if (!editor) std::printf("[ stress   ] no Xvfb: the render runs without the editor\n");

    trapAllowMutex(&inst->audioMutex);
    trapReset();
    // The audio thread could play its blocks before the render has begun and take the idle flag
    // for a finished one. renderSeen rules that out, as it is set only after startRenderJob has
    // returned.
    std::atomic<bool> go{false}, renderSeen{false};
    AudioRun run;
    bool auditioned = false;
    std::thread audio([&] {
        auto rng = rngFor(currentTestName() + "audio");
        std::vector<float> inL(512), inR(512), outL(512), outR(512);
        uint64_t pos = 0;
        while (!go.load()) std::this_thread::yield();
        const auto limit = Clock::now() + std::chrono::seconds(600);
        // Ends only when three things hold: at least 500 blocks were played, the render was
        // started, and it is no longer running. The 600 s limit turns a render that hangs into a
        // failed check instead of an endless test.
        while (run.blocks < kAudioBlocks || !renderSeen.load() || inst->renderRunning.load()) {
            if (Clock::now() > limit) {
                run.ranOut = true;
                break;
            }
            fillSignal(Signal::Noise, inL.data(), 512, rate, pos, rng);
            fillSignal(Signal::Noise, inR.data(), 512, rate, pos, rng);
            {
                AudioThreadScope scope;
                processInProcess(*inst, inL.data(), inR.data(), outL.data(), outR.data(), 512);
            }
            scanInto(run.scan, outL.data(), 512);
            scanInto(run.scan, outR.data(), 512);
            ++run.blocks;
            // A host's pace, roughly: the render and the editor get the cores in between.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // After the render: the master is auditioned through the same callback.
        AudioThreadScope scope;
        processInProcess(*inst, inL.data(), inR.data(), outL.data(), outR.data(), 512);
        // Read after the render has ended, this shows whether publishing the master switched the
        // engine to audition.
        auditioned = inst->auditionResult.load();
    });
    // The owning pointer stays with the test, and the thread gets a plain one. That is sound
    // because params is joined before inst goes out of scope.
    PluginInstance* raw = inst.get();
    std::thread params = parameterThread(
        [raw](int i, float v) {
            // What both setParameter callbacks do: store, then ask the editor to repaint.
            if (i == Epochs || i == Bypass) return; // keep the render short and the audio fused
            raw->params[i] = v;
            editorRequestRepaint(*raw);
        },
        rngFor(currentTestName())());
    go = true;
    ASSERT_TRUE(startRenderJob(*inst));
    renderSeen = true;
    params.join();
    audio.join();
    if (editor) editorClose(*inst);
    // The figures are copied before the allowed list is cleared and before the checks, so nothing
    // done later can change them.
    const TrapReport trap = trapReport();
    const uint64_t longestWaitNs = trapLongestAllowedWaitNs();
    const uint64_t waits = trapAllowedWaits();
    const uint64_t longestHoldNs = trapLongestOtherHoldNs();
    trapClearAllowedMutexes();

    EXPECT_FALSE(run.ranOut) << "the render did not finish in time";
    EXPECT_EQ(trap.allocations, 0u) << "first: " << trap.first;
    EXPECT_EQ(trap.blockingCalls, 0u) << "first: " << trap.first;
    EXPECT_TRUE(run.scan.clean()) << describe(run.scan);
    // The limit is full scale and not kClipCeiling, because the published master itself may play
    // here.
    EXPECT_LE(run.scan.peak, 1.0f) << "the master plays at most at full scale";
    EXPECT_TRUE(auditioned) << "the render published its master";
    // The times are reported and not checked against a limit, since they depend on the machine and
    // its load. Nanoseconds are divided by 1000 to print microseconds.
    if (blockingTrapInstalled()) {
        std::printf("[ stress   ] longest audioMutex wait on the audio thread while a render "
                    "published: %.1f us (%llu contended waits in %d blocks); longest hold of "
                    "audioMutex by the render: %.1f us\n",
                    longestWaitNs / 1000.0, static_cast<unsigned long long>(waits), run.blocks,
                    longestHoldNs / 1000.0);
        ::testing::Test::RecordProperty("longest_render_hold_ns", std::to_string(longestHoldNs));
        ::testing::Test::RecordProperty("longest_audio_mutex_wait_ns",
                                        std::to_string(longestWaitNs));
    }
}

} // namespace
