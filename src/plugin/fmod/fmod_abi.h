/*
 * Describes the binary interface between an FMOD Studio host and a DSP plug-in as plain records
 * and function pointer types, with nothing here that runs. FMOD_DSP_DESCRIPTION ties it together:
 * it names the plug-in, points to its parameter descriptions and lists its callbacks. Each
 * callback type takes an FMOD_DSP_STATE first, and through it reaches the instance's data and the
 * host's services. Both sides touch the same memory, so field order, width and padding are the
 * contract; the asserts at the end check it only where pointers are 64 bits wide.
 */
#pragma once
// Our own declarations of the FMOD Studio DSP plug-in records and callback types (plug-in SDK
// version 110), field by field as a host lays them out. Natural alignment, no packing; the
// static_asserts below pin every offset a host reads so a slip fails the build, not a mix.
#include <cstddef>
#include <cstdint>

namespace loom {
namespace fmodabi {

using FMOD_RESULT = int;
using FMOD_BOOL = int;
using FMOD_CHANNELMASK = unsigned int;
using FMOD_SPEAKERMODE = int;

// Success is the one result named here; in FMOD's interface other values are errors.
constexpr FMOD_RESULT FMOD_OK = 0;
// Goes in pluginsdkversion and tells the host which record layouts to expect, so a new value means
// checking every struct below against that version.
constexpr unsigned int FMOD_PLUGIN_SDK_VERSION = 110;

// Values of the process callback's operation argument. A query settles formats and whether to
// process at all, a perform call fills the output buffers, so a callback must tell them apart
// before it touches audio.
enum : int { FMOD_DSP_PROCESS_PERFORM = 0, FMOD_DSP_PROCESS_QUERY = 1 };

// Tags for the type field of FMOD_DSP_PARAMETER_DESC. The tag decides which union member holds the
// description and which setparameter and getparameter pair serves the parameter: FLOAT goes with
// floatdesc and the float callbacks, and so on.
enum : int {
    FMOD_DSP_PARAMETER_TYPE_FLOAT = 0,
    FMOD_DSP_PARAMETER_TYPE_INT = 1,
    FMOD_DSP_PARAMETER_TYPE_BOOL = 2,
    FMOD_DSP_PARAMETER_TYPE_DATA = 3,
};

// Values for the type field of FMOD_DSP_PARAMETER_FLOAT_MAPPING; the point arrays matter only for
// PIECEWISE_LINEAR.
enum : int {
    FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_LINEAR = 0,
    FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_AUTO = 1,
    FMOD_DSP_PARAMETER_FLOAT_MAPPING_TYPE_PIECEWISE_LINEAR = 2,
};

// Goes in the datatype field of a DATA parameter's description, and marks its payload as an
// FMOD_DSP_PARAMETER_SIDECHAIN.
constexpr int FMOD_DSP_PARAMETER_DATA_TYPE_SIDECHAIN = -3;

// Declared ahead because the state points to the host's function table, whose sample-rate entry
// takes a state pointer in turn.
struct FMOD_DSP_STATE;
struct FMOD_DSP_PARAMETER_DESC;

// The three pointers are parallel arrays with numbuffers entries: index i gives the channel count,
// channel mask and samples of buffer i. Samples are interleaved, so with 2 channels frame 3 starts
// at element 6.
struct FMOD_DSP_BUFFER_ARRAY {
    int numbuffers;
    int* buffernumchannels;
    FMOD_CHANNELMASK* bufferchannelmask;
    float** buffers;
    FMOD_SPEAKERMODE speakermode;
};

using FMOD_DSP_GETSAMPLERATE_FUNC = FMOD_RESULT (*)(FMOD_DSP_STATE*, int* rate);

// Host services. Only the sample-rate query is called; the rest stay opaque.
struct FMOD_DSP_STATE_FUNCTIONS {
    // The void pointers hold the places of services that are not called. Removing or reordering
    // one would shift getsamplerate from the fourth slot, and the call would go to another host
    // function.
    void* alloc;
    void* realloc;
    void* free;
    FMOD_DSP_GETSAMPLERATE_FUNC getsamplerate;
    void* getblocksize;
    void* dft;
    void* pan;
    void* getspeakermode;
    void* getclock;
    void* getlistenerattributes;
    void* log;
    void* getuserdata;
};

struct FMOD_DSP_STATE {
    void* instance;
    // The plug-in's own slot: create stores its instance object here, the other callbacks fetch
    // it, and release frees it.
    void* plugindata;
    FMOD_CHANNELMASK channelmask;
    FMOD_SPEAKERMODE source_speakermode;
    // Interleaved like the main buffers, with sidechainchannels values per frame.
    float* sidechaindata;
    int sidechainchannels;
    FMOD_DSP_STATE_FUNCTIONS* functions;
    int systemobject;
};

using FMOD_DSP_CREATE_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*);
using FMOD_DSP_RELEASE_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*);
using FMOD_DSP_RESET_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*);
using FMOD_DSP_READ_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*, float* inbuffer, float* outbuffer,
                                               unsigned int length, int inchannels,
                                               int* outchannels);
using FMOD_DSP_PROCESS_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*, unsigned int length,
                                                  const FMOD_DSP_BUFFER_ARRAY* inbufferarray,
                                                  FMOD_DSP_BUFFER_ARRAY* outbufferarray,
                                                  FMOD_BOOL inputsidle, int operation);
using FMOD_DSP_SETPOSITION_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*, unsigned int pos);
using FMOD_DSP_SHOULDIPROCESS_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*, FMOD_BOOL inputsidle,
                                                         unsigned int length,
                                                         FMOD_CHANNELMASK inmask, int inchannels,
                                                         FMOD_SPEAKERMODE speakermode);
using FMOD_DSP_SETPARAM_FLOAT_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*, int index, float value);
using FMOD_DSP_SETPARAM_INT_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*, int index, int value);
using FMOD_DSP_SETPARAM_BOOL_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*, int index,
                                                        FMOD_BOOL value);
using FMOD_DSP_SETPARAM_DATA_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*, int index, void* data,
                                                        unsigned int length);
using FMOD_DSP_GETPARAM_FLOAT_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*, int index, float* value,
                                                         char* valuestr);
using FMOD_DSP_GETPARAM_INT_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*, int index, int* value,
                                                       char* valuestr);
using FMOD_DSP_GETPARAM_BOOL_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*, int index,
                                                        FMOD_BOOL* value, char* valuestr);
using FMOD_DSP_GETPARAM_DATA_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*, int index, void** data,
                                                        unsigned int* length, char* valuestr);
using FMOD_DSP_SYSTEM_REGISTER_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*);
using FMOD_DSP_SYSTEM_DEREGISTER_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*);
using FMOD_DSP_SYSTEM_MIX_CALLBACK = FMOD_RESULT (*)(FMOD_DSP_STATE*, int stage);

// Point i pairs pointparamvalues[i] with pointpositions[i], so both arrays need numpoints entries.
// The record holds only their addresses, so the arrays must live as long as it is in use.
struct FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR {
    int numpoints;
    float* pointparamvalues;
    float* pointpositions;
};

// The nested record is always present in memory, even for the other mapping types, and keeps the
// size the host expects.
struct FMOD_DSP_PARAMETER_FLOAT_MAPPING {
    int type;
    FMOD_DSP_PARAMETER_FLOAT_MAPPING_PIECEWISE_LINEAR piecewiselinearmapping;
};

struct FMOD_DSP_PARAMETER_DESC_FLOAT {
    float min;
    float max;
    float defaultval;
    FMOD_DSP_PARAMETER_FLOAT_MAPPING mapping;
};

struct FMOD_DSP_PARAMETER_DESC_INT {
    int min;
    int max;
    int defaultval;
    FMOD_BOOL goestoinf;
    // One name for each value from min to max when set: a range of 0 to 2 needs three strings.
    const char* const* valuenames;
};

struct FMOD_DSP_PARAMETER_DESC_BOOL {
    FMOD_BOOL defaultval;
    // When set, two names: the one for false, then the one for true.
    const char* const* valuenames;
};

struct FMOD_DSP_PARAMETER_DESC_DATA {
    int datatype;
};

// One parameter as the host shows it. name and label are stored inline and include the terminating
// null, so each has room for 15 characters; description is a pointer, and its text must outlive
// the record.
struct FMOD_DSP_PARAMETER_DESC {
    int type;
    char name[16];
    char label[16];
    const char* description;
    // Only the member chosen by type may be read. floatdesc is the largest at 48 bytes on 64-bit
    // builds, so it sets the size of the union for the other kinds too.
    union {
        FMOD_DSP_PARAMETER_DESC_FLOAT floatdesc;
        FMOD_DSP_PARAMETER_DESC_INT intdesc;
        FMOD_DSP_PARAMETER_DESC_BOOL booldesc;
        FMOD_DSP_PARAMETER_DESC_DATA datadesc;
    };
};

// The record a function of type FmodGetDspDescriptionFn returns by pointer, so it must stay valid
// after that function returns.
struct FMOD_DSP_DESCRIPTION {
    unsigned int pluginsdkversion;
    char name[32];
    unsigned int version;
    int numinputbuffers;
    int numoutputbuffers;
    FMOD_DSP_CREATE_CALLBACK create;
    FMOD_DSP_RELEASE_CALLBACK release;
    FMOD_DSP_RESET_CALLBACK reset;
    // read and process are two ways to do the same audio work: read gets plain buffers and channel
    // counts, process gets buffer arrays and an operation.
    FMOD_DSP_READ_CALLBACK read;
    FMOD_DSP_PROCESS_CALLBACK process;
    FMOD_DSP_SETPOSITION_CALLBACK setposition;
    int numparameters;
    // An array of numparameters pointers, not of records. A parameter's position in it is the
    // index passed to the setparameter and getparameter callbacks, so reordering entries changes
    // what each index means.
    FMOD_DSP_PARAMETER_DESC** paramdesc;
    FMOD_DSP_SETPARAM_FLOAT_CALLBACK setparameterfloat;
    FMOD_DSP_SETPARAM_INT_CALLBACK setparameterint;
    FMOD_DSP_SETPARAM_BOOL_CALLBACK setparameterbool;
    FMOD_DSP_SETPARAM_DATA_CALLBACK setparameterdata;
    FMOD_DSP_GETPARAM_FLOAT_CALLBACK getparameterfloat;
    FMOD_DSP_GETPARAM_INT_CALLBACK getparameterint;
    FMOD_DSP_GETPARAM_BOOL_CALLBACK getparameterbool;
    FMOD_DSP_GETPARAM_DATA_CALLBACK getparameterdata;
    FMOD_DSP_SHOULDIPROCESS_CALLBACK shouldiprocess;
    void* userdata;
    FMOD_DSP_SYSTEM_REGISTER_CALLBACK sys_register;
    FMOD_DSP_SYSTEM_DEREGISTER_CALLBACK sys_deregister;
    FMOD_DSP_SYSTEM_MIX_CALLBACK sys_mix;
};

// The host's sidechain parameter record starts with its enable flag.
struct FMOD_DSP_PARAMETER_SIDECHAIN {
    // A four-byte int, not a C++ bool; test it against 0.
    FMOD_BOOL sidechainenable;
};

using FmodGetDspDescriptionFn = FMOD_DSP_DESCRIPTION* (*)();

// ---- layout checks (x86-64, natural alignment) -----------------------------------------------
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
static_assert(sizeof(FMOD_DSP_BUFFER_ARRAY) == 40, "buffer array size");
// The int before it takes 4 bytes and a pointer must start at a multiple of 8, so 4 bytes of
// padding follow numbuffers.
static_assert(offsetof(FMOD_DSP_BUFFER_ARRAY, buffernumchannels) == 8, "buffernumchannels");
static_assert(offsetof(FMOD_DSP_BUFFER_ARRAY, bufferchannelmask) == 16, "bufferchannelmask");
static_assert(offsetof(FMOD_DSP_BUFFER_ARRAY, buffers) == 24, "buffers");
static_assert(offsetof(FMOD_DSP_BUFFER_ARRAY, speakermode) == 32, "speakermode");

// Twelve pointers of 8 bytes; with getsamplerate and getuserdata pinned below, a lost or added
// slot shows up.
static_assert(sizeof(FMOD_DSP_STATE_FUNCTIONS) == 96, "state functions size");
static_assert(offsetof(FMOD_DSP_STATE_FUNCTIONS, getsamplerate) == 24, "getsamplerate");
static_assert(offsetof(FMOD_DSP_STATE_FUNCTIONS, getuserdata) == 88, "getuserdata");

// systemobject ends at 52, and the size rounds up to 56 to keep pointer alignment.
static_assert(sizeof(FMOD_DSP_STATE) == 56, "state size");
static_assert(offsetof(FMOD_DSP_STATE, plugindata) == 8, "plugindata");
static_assert(offsetof(FMOD_DSP_STATE, channelmask) == 16, "channelmask");
// Two 4-byte fields share one 8-byte slot here, so no padding comes between them.
static_assert(offsetof(FMOD_DSP_STATE, source_speakermode) == 20, "source_speakermode");
static_assert(offsetof(FMOD_DSP_STATE, sidechaindata) == 24, "sidechaindata");
static_assert(offsetof(FMOD_DSP_STATE, sidechainchannels) == 32, "sidechainchannels");
static_assert(offsetof(FMOD_DSP_STATE, functions) == 40, "functions");
static_assert(offsetof(FMOD_DSP_STATE, systemobject) == 48, "systemobject");

// 4 bytes of type, 4 of padding, then 24 for the piecewise record.
static_assert(sizeof(FMOD_DSP_PARAMETER_FLOAT_MAPPING) == 32, "float mapping size");
static_assert(sizeof(FMOD_DSP_PARAMETER_DESC_FLOAT) == 48, "float desc size");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC_FLOAT, mapping) == 16, "float mapping offset");
static_assert(sizeof(FMOD_DSP_PARAMETER_DESC_INT) == 24, "int desc size");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC_INT, valuenames) == 16, "int valuenames");
static_assert(sizeof(FMOD_DSP_PARAMETER_DESC_BOOL) == 16, "bool desc size");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC_BOOL, valuenames) == 8, "bool valuenames");
// 48 bytes before the union and 48 for its largest member.
static_assert(sizeof(FMOD_DSP_PARAMETER_DESC) == 96, "parameter desc size");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC, name) == 4, "desc name");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC, label) == 20, "desc label");
// label ends at 20 + 16 = 36, so 4 bytes of padding come before this pointer.
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC, description) == 40, "desc description");
static_assert(offsetof(FMOD_DSP_PARAMETER_DESC, floatdesc) == 48, "desc union");

static_assert(sizeof(FMOD_DSP_DESCRIPTION) == 216, "description size");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, name) == 4, "name");
// 4 + 32 = 36: the inline name needs no padding after it, so resizing it would move all the fields
// that follow.
static_assert(offsetof(FMOD_DSP_DESCRIPTION, version) == 36, "version");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, numinputbuffers) == 40, "numinputbuffers");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, numoutputbuffers) == 44, "numoutputbuffers");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, create) == 48, "create");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, release) == 56, "release");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, reset) == 64, "reset");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, read) == 72, "read");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, process) == 80, "process");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, setposition) == 88, "setposition");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, numparameters) == 96, "numparameters");
// numparameters ends at 100, and the pointer moves up to 104. From here to sys_mix each field is
// one pointer, 8 bytes after the last.
static_assert(offsetof(FMOD_DSP_DESCRIPTION, paramdesc) == 104, "paramdesc");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, setparameterfloat) == 112, "setparameterfloat");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, setparameterint) == 120, "setparameterint");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, setparameterbool) == 128, "setparameterbool");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, setparameterdata) == 136, "setparameterdata");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, getparameterfloat) == 144, "getparameterfloat");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, getparameterint) == 152, "getparameterint");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, getparameterbool) == 160, "getparameterbool");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, getparameterdata) == 168, "getparameterdata");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, shouldiprocess) == 176, "shouldiprocess");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, userdata) == 184, "userdata");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, sys_register) == 192, "sys_register");
static_assert(offsetof(FMOD_DSP_DESCRIPTION, sys_deregister) == 200, "sys_deregister");
// The last field: 208 + 8 gives the 216 bytes checked above.
static_assert(offsetof(FMOD_DSP_DESCRIPTION, sys_mix) == 208, "sys_mix");
#endif

} // namespace fmodabi
} // namespace loom
