#pragma once
// clang-format off (the window code was written against this declaration as it stands)

namespace loom {
struct PluginInstance;
// Paints one whole editor frame with GDI+ onto dc (an off-screen bitmap's memory DC), width x
// height client pixels.
void paintEditorWithGdiplus(PluginInstance& inst, void* dc, int width, int height);
} // namespace loom
