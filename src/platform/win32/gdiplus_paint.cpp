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

// Larger than any editor a host could ask for; keeps width × height × 4 far from overflow.
constexpr int kMaxSnapshotSide = 16384;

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
    if (width <= 0 || height <= 0 || width > kMaxSnapshotSide || height > kMaxSnapshotSide)
        return false;
    const std::wstring widePath = win32::widen(path);
    if (widePath.empty()) return false;
    CLSID png;
    if (!pngEncoder(png)) return false;

    // The frame goes through the same memory-DC path as the window, onto a top-down
    // 32-bit DIB whose pixels then become the image GDI+ encodes.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dib || !bits) {
        if (dib) DeleteObject(dib);
        return false;
    }
    HDC memory = CreateCompatibleDC(nullptr);
    bool ok = false;
    if (memory) {
        HGDIOBJ old = SelectObject(memory, dib);
        paintEditorWithGdiplus(inst, memory, width, height);
        GdiFlush();
        GpBitmap* image = nullptr;
        if (GdipCreateBitmapFromScan0(width, height, width * 4, PixelFormat32bppRGB,
                                      static_cast<BYTE*>(bits), &image) == Ok &&
            image) {
            ok = GdipSaveImageToFile(image, widePath.c_str(), &png, nullptr) == Ok;
            GdipDisposeImage(image);
        }
        SelectObject(memory, old);
        DeleteDC(memory);
    }
    DeleteObject(dib);
    return ok;
}

void releaseTextCachesAtExit() {
    // GDI+ keeps no caches past its shut-down with the last instance.
}

} // namespace loom
