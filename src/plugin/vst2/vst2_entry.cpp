// Placeholder so the shared library links until the VST2 shell lands.
#include "plugin/plugin_instance.h"
