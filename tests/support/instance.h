#pragma once
// An engine instance made in this process, destroyed with its owner.
#include <memory>

#include "plugin/plugin_instance.h"

namespace testsupport {

struct InstanceDeleter {
    void operator()(loom::PluginInstance* p) const { loom::destroyInstance(p); }
};
using InstancePtr = std::unique_ptr<loom::PluginInstance, InstanceDeleter>;

// rate 0 keeps the instance's own default rate.
inline InstancePtr makeInstance(float rate = 0.0f) {
    InstancePtr inst(loom::createInstance(nullptr));
    if (rate > 0.0f) loom::setSampleRate(*inst, rate);
    return inst;
}

} // namespace testsupport
