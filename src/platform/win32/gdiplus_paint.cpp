#include "platform/win32/gdiplus_paint.h"

#include <vector>

#include "editor/paint.h"
#include "platform/editor_snapshot.h"
#include "platform/win32/gdiplus_canvas.h"
#include "platform/win32/gdiplus_flat.h"
#include "platform/win32/wide.h"

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

namespace loom {

void paintEditorWithGdiplus(PluginInstance& inst, void* dc, int width, int height) {
    if (!dc || width <= 0 || height <= 0) return;
    Canvas* canvas = gdiplusCanvasCreate(static_cast<HDC>(dc));
    if (!canvas) return;
    paintEditor(*canvas, inst, width, height);
    gdiplusCanvasDestroy(canvas);
}

namespace {

bool pngEncoder(CLSID& clsid) {
    UINT count = 0, bytes = 0;
    if (GdipGetImageEncodersSize(&count, &bytes) != Ok || count == 0) return false;
    // The codec records and the strings they point to share one block of the given size.
    if (bytes < count * sizeof(ImageCodecInfo) || bytes > (1u << 24)) return false;
    std::vector<unsigned char> block(bytes);
    auto* codecs = reinterpret_cast<ImageCodecInfo*>(block.data());
    if (GdipGetImageEncoders(count, bytes, codecs) != Ok) return false;
    for (UINT i = 0; i < count; ++i) {
        if (codecs[i].MimeType && lstrcmpiW(codecs[i].MimeType, L"image/png") == 0) {
            clsid = codecs[i].Clsid;
            return true;
        }
    }
    return false;
}

} // namespace

bool writeEditorPng(PluginInstance& inst, const std::string& path, int width, int height) {
    const std::wstring widePath = win32::widen(path);
    CLSID png;
    if (widePath.empty() || !pngEncoder(png)) return false;
    // The frame goes through the same memory-DC path as the window, then its pixels
    // become the image GDI+ encodes.
    OffscreenFrame frame;
    if (!offscreenFrameCreate(frame, width, height)) return false;
    paintEditorWithGdiplus(inst, frame.dc, width, height);
    GdiFlush();
    bool ok = false;
    GpBitmap* image = nullptr;
    if (GdipCreateBitmapFromScan0(width, height, width * 4, PixelFormat32bppRGB,
                                  reinterpret_cast<BYTE*>(frame.pixels), &image) == Ok &&
        image) {
        ok = GdipSaveImageToFile(image, widePath.c_str(), &png, nullptr) == Ok;
        GdipDisposeImage(image);
    }
    offscreenFrameDestroy(frame);
    return ok;
}

void releaseTextCachesAtExit() {
    // GDI+ keeps no caches past its shut-down with the last instance.
}

} // namespace loom
