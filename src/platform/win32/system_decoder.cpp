/*
 * Decodes an audio file to two float channels through the Media Foundation source reader.
 * systemDecode starts COM and Media Foundation, opens the file, settles a PCM format, then pulls
 * samples in a loop and appends them to the output. OpenReader keeps the reader together with the
 * format by which appendSample steps through the bytes, so the two must change together.
 * systemDecoderReadsSamples opens a file the same way but stops at the first sample with data. In
 * both, the Media Foundation scope is declared before the reader, so the reader is released before
 * shutdown.
 */
#include "platform/system_decoder.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include "platform/win32/wide.h"

namespace loom {

namespace {

// Holds one COM reference and releases it at scope exit. A copy would share the pointer without an
// AddRef, so pass it by reference; out() overwrites without releasing, so use it only while p is
// null.
template <typename T> struct ComRef {
    T* p = nullptr;
    ~ComRef() {
        if (p) p->Release();
    }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

// COM and Media Foundation for one decode on this thread, undone in reverse order.
struct MediaFoundationScope {
    HRESULT com = E_FAIL;
    bool started = false;
    MediaFoundationScope() {
        // A failure here, such as a thread already in another apartment mode, does not end the
        // decode; it only means no CoUninitialize is owed.
        com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        started = SUCCEEDED(::MFStartup(MF_VERSION, MFSTARTUP_NOSOCKET));
    }
    ~MediaFoundationScope() {
        if (started) ::MFShutdown();
        if (SUCCEEDED(com)) ::CoUninitialize(); // S_FALSE (already initialised) counts too
    }
};

enum class Form { Float32, Int16 };

struct OpenReader {
    ComRef<IMFSourceReader> reader;
    Form form = Form::Float32;
    uint32_t channels = 0;
    uint32_t rate = 0;
};

constexpr DWORD kAudio = DWORD(MF_SOURCE_READER_FIRST_AUDIO_STREAM);

bool readFormat(OpenReader& r);

// Asks for PCM explicitly (float first, then 16-bit): the native output type of a decoder
// differs between systems.
bool openReader(const std::string& path, OpenReader& r) {
    if (FAILED(::MFCreateSourceReaderFromURL(win32::widen(path).c_str(), nullptr, r.reader.out())))
        return false;
    // Deselect everything first, so that only the first audio stream is left on.
    r.reader->SetStreamSelection(DWORD(MF_SOURCE_READER_ALL_STREAMS), FALSE);
    if (FAILED(r.reader->SetStreamSelection(kAudio, TRUE))) return false;
    bool typed = false;
    for (Form form : {Form::Float32, Form::Int16}) {
        ComRef<IMFMediaType> want;
        if (FAILED(::MFCreateMediaType(want.out()))) return false;
        want->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
        want->SetGUID(MF_MT_SUBTYPE,
                      form == Form::Float32 ? MFAudioFormat_Float : MFAudioFormat_PCM);
        // PCM comes in several widths, so this request must name its own. Rate and channel count
        // stay unset; readFormat asks what they became.
        if (form == Form::Int16) want->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
        if (SUCCEEDED(r.reader->SetCurrentMediaType(kAudio, nullptr, want.p))) {
            r.form = form;
            typed = true;
            break;
        }
    }
    return typed && readFormat(r);
}

// Records the format the reader really delivers, not the one requested. A missing bit depth leaves
// bits at 0 and is refused like any other unsupported width. Refusing 0 channels keeps the stride
// in appendSample from being zero. The format fields of r change only on success.
bool readFormat(OpenReader& r) {
    ComRef<IMFMediaType> actual;
    if (FAILED(r.reader->GetCurrentMediaType(kAudio, actual.out()))) return false;
    GUID subtype{};
    UINT32 channels = 0, rate = 0, bits = 0;
    if (FAILED(actual->GetGUID(MF_MT_SUBTYPE, &subtype)) ||
        FAILED(actual->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels)) ||
        FAILED(actual->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate)))
        return false;
    actual->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits);
    const bool isFloat = subtype == MFAudioFormat_Float && bits == 32;
    const bool isInt16 = subtype == MFAudioFormat_PCM && bits == 16;
    if (!(isFloat || isInt16) || channels == 0 || channels > 256 || rate == 0 || rate > 768000)
        return false;
    r.form = isFloat ? Form::Float32 : Form::Int16;
    r.channels = channels;
    r.rate = rate;
    return true;
}

// Appends the first two channels of one sample's buffer (mono twice). false on a read error.
bool appendSample(IMFSample* sample, const OpenReader& r, std::vector<float>& left,
                  std::vector<float>& right) {
    ComRef<IMFMediaBuffer> buffer;
    if (FAILED(sample->ConvertToContiguousBuffer(buffer.out()))) return false;
    BYTE* data = nullptr;
    DWORD bytes = 0;
    if (FAILED(buffer->Lock(&data, nullptr, &bytes))) return false;
    const size_t width = r.form == Form::Float32 ? 4 : 2;
    const size_t stride = width * r.channels;
    const size_t frames = bytes / stride;
    // Offset of the second channel within a frame; 0 for mono, so both reads hit the same value.
    // For 16-bit stereo, width is 2 and stride 4, so 4096 bytes give 1024 frames; with six
    // channels the stride is 12 and the last four are skipped.
    const size_t second = r.channels > 1 ? width : 0;
    try {
        left.reserve(left.size() + frames);
        right.reserve(right.size() + frames);
        for (size_t i = 0; i < frames; ++i) {
            const BYTE* f = data + i * stride;
            float l, rr;
            if (r.form == Form::Float32) {
                std::memcpy(&l, f, 4);
                std::memcpy(&rr, f + second, 4);
            } else {
                int16_t a, b;
                std::memcpy(&a, f, 2);
                std::memcpy(&b, f + second, 2);
                // -32768 becomes -1.0 and 32767 lands just below 1.0.
                l = float(a) / 32768.0f;
                rr = float(b) / 32768.0f;
            }
            left.push_back(l);
            right.push_back(rr);
        }
    } catch (...) {
        // The lock must be undone on a throw too; systemDecode then turns an allocation failure
        // into false.
        buffer->Unlock();
        throw;
    }
    buffer->Unlock();
    return true;
}

} // namespace

// After a false result out may hold part of the song, so callers must go by the result. stop is
// polled before each read.
bool systemDecode(const std::string& path, DecodedSamples& out, ReserveChannel reserve,
                  const std::function<bool()>& stop) {
    if (path.empty()) return false;
    MediaFoundationScope mf;
    if (!mf.started) return false;
    OpenReader r;
    if (!openReader(path, r)) return false;
    out.left.clear();
    out.right.clear();
    try {
        if (reserve) { // three minutes up front, a typical song
            reserve(out.left, size_t(r.rate) * 180);
            reserve(out.right, size_t(r.rate) * 180);
        }
        for (;;) {
            if (stop && stop()) return false;
            DWORD flags = 0;
            ComRef<IMFSample> sample;
            if (FAILED(r.reader->ReadSample(kAudio, 0, nullptr, &flags, nullptr, sample.out())))
                return false;
            if (flags & MF_SOURCE_READERF_ERROR) return false;
            if (flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) {
                // Decoders may settle their format with the first sample; a change after
                // samples arrived would be misread: decline then.
                OpenReader now;
                now.reader.p = r.reader.p;
                // now only borrows the reader: this reference pays for the Release its destructor
                // makes at the end of the block.
                r.reader.p->AddRef();
                if (!readFormat(now)) return false;
                if (!out.left.empty() &&
                    (now.form != r.form || now.channels != r.channels || now.rate != r.rate))
                    return false;
                r.form = now.form;
                r.channels = now.channels;
                r.rate = now.rate;
            }
            // A successful read may bring no sample. The end flag is tested afterwards, so a
            // sample that arrives with it is kept.
            if (sample.p && !appendSample(sample.p, r, out.left, out.right)) return false;
            if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
        }
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    out.sampleRate = r.rate;
    return !out.left.empty();
}

// Probes whether decoding yields data, without keeping any: true at the first sample with a
// nonzero length, false after eight reads without one.
bool systemDecoderReadsSamples(const std::string& path) {
    MediaFoundationScope mf;
    if (!mf.started) return false;
    OpenReader r;
    if (!openReader(path, r)) return false;
    for (int i = 0; i < 8; ++i) { // the first samples may be empty
        DWORD flags = 0;
        ComRef<IMFSample> sample;
        if (FAILED(r.reader->ReadSample(kAudio, 0, nullptr, &flags, nullptr, sample.out())) ||
            (flags & (MF_SOURCE_READERF_ERROR | MF_SOURCE_READERF_ENDOFSTREAM)))
            return false;
        DWORD length = 0;
        if (sample.p && SUCCEEDED(sample->GetTotalLength(&length)) && length > 0) return true;
    }
    return false;
}

std::string systemDecoderVersion() { return "Media Foundation source reader"; }

} // namespace loom
