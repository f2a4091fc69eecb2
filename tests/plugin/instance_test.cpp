#include <gtest/gtest.h>

#include "plugin/plugin_instance.h"

using namespace loom;

TEST(PluginInstance, FreshParametersMatchDefaults) {
    PluginInstance* inst = createInstance(nullptr);
    const float expected[kParamCount] = {0.5f, 0, 0.6666667f, 0.5f, 0.5f, 0.5f, 1, 1, 1, 1, 0, 1, 0};
    for (int i = 0; i < kParamCount; ++i) EXPECT_EQ(float(inst->params[i]), expected[i]) << i;
    destroyInstance(inst);
}
