/*
 * Turns a PNG resource into a top-down 32-bit GDI DIB section and paints dialogs with it. load()
 * first copies the resource bytes into a movable global block and wraps that block in a stream for
 * GDI+ to decode. GDI+ then writes the decoded pixels straight into the DIB section's memory, and
 * load() premultiplies them when the source has alpha. GDI+ runs only for the length of load();
 * drawCentred() and PaintSkinnedDialog() use GDI's AlphaBlend on the stored bitmap.
 */
#include "skin.h"

#include <objidl.h>
#include <gdiplus.h>

#include <cstring>
#include <memory>

namespace brk7::panel {
namespace {

// Deleters for std::unique_ptr, so every early return in load() still frees the block and releases
// the stream.
struct GlobalFreer {
    void operator()(HGLOBAL block) const noexcept { GlobalFree(block); }
};
struct StreamReleaser {
    void operator()(IStream* stream) const noexcept { stream->Release(); }
};

// GDI+ is needed only while a picture is decoded: the result is a plain GDI bitmap.
class GdiplusSession {
public:
    // A failed startup leaves ok() false and skips the shutdown in the destructor.
    GdiplusSession() noexcept {
        Gdiplus::GdiplusStartupInput input;
        m_ok = Gdiplus::GdiplusStartup(&m_token, &input, nullptr) == Gdiplus::Ok;
    }
    ~GdiplusSession() {
        if (m_ok) Gdiplus::GdiplusShutdown(m_token);
    }
    GdiplusSession(const GdiplusSession&) = delete;
    GdiplusSession& operator=(const GdiplusSession&) = delete;
    bool ok() const noexcept { return m_ok; }

private:
    ULONG_PTR m_token = 0;
    bool m_ok = false;
};

}  // namespace

void PremultiplyPixels(uint8_t* pixels, size_t pixelCount) noexcept {
    for (size_t i = 0; i < pixelCount; ++i) {
        uint8_t* const pixel = pixels + 4 * i;
        const unsigned alpha = pixel[3];
        // With alpha 255, (c * 255 + 127) / 255 is c again, so such pixels are left untouched.
        if (alpha == 255) continue;
        for (int c = 0; c < 3; ++c) {
            // Example: c = 200 and a = 128 give (25600 + 127) / 255 = 100. An alpha of 0 turns
            // every colour byte to 0.
            pixel[c] = static_cast<uint8_t>((pixel[c] * alpha + 127) / 255);
        }
    }
}

CSkinImage::~CSkinImage() {
    if (m_bitmap != nullptr) DeleteObject(m_bitmap);
}

bool CSkinImage::load(HMODULE module, UINT id) noexcept {
    // 1. The resource's bytes.
    const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(id), L"PNG");
    if (resource == nullptr) return false;
    const DWORD size = SizeofResource(module, resource);
    const HGLOBAL loaded = LoadResource(module, resource);
    const void* const bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (size == 0 || bytes == nullptr) return false;

    // 2. A stream over a movable copy (the stream does not free the block; we do), decoded by GDI+.
    const std::unique_ptr<void, GlobalFreer> block(GlobalAlloc(GMEM_MOVEABLE, size));
    if (!block) return false;
    void* const copy = GlobalLock(block.get());
    if (copy == nullptr) return false;
    std::memcpy(copy, bytes, size);
    GlobalUnlock(block.get());
    IStream* rawStream = nullptr;
    // FALSE: releasing the stream leaves the block alone. `stream` is declared after `block`, so
    // it is released before the block is freed.
    if (FAILED(CreateStreamOnHGlobal(block.get(), FALSE, &rawStream))) return false;
    const std::unique_ptr<IStream, StreamReleaser> stream(rawStream);

    // Declared before `decoded`, so the GDI+ Bitmap is destroyed before GdiplusShutdown runs.
    const GdiplusSession gdiplus;
    if (!gdiplus.ok()) return false;
    const std::unique_ptr<Gdiplus::Bitmap> decoded(Gdiplus::Bitmap::FromStream(stream.get()));
    if (!decoded || decoded->GetLastStatus() != Gdiplus::Ok) return false;
    const int width = static_cast<int>(decoded->GetWidth());
    const int height = static_cast<int>(decoded->GetHeight());
    if (width <= 0 || height <= 0) return false;
    const bool hasAlpha = (decoded->GetPixelFormat() & PixelFormatAlpha) != 0;

    // Into a top-down 32-bit DIB section (B, G, R, A in memory: GDI+'s 32bppARGB order).
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    // A negative height makes the DIB top-down, so row 0 in memory is the top row, matching GDI+'s
    // positive stride.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr) return false;
    Gdiplus::BitmapData data{};
    data.Width = static_cast<UINT>(width);
    data.Height = static_cast<UINT>(height);
    // 32-bit rows need no padding, so width * 4 is the DIB's own row pitch; for a 600-pixel-wide
    // skin that is 2400 bytes.
    data.Stride = width * 4;
    data.PixelFormat = PixelFormat32bppARGB;
    data.Scan0 = bits;
    Gdiplus::Rect whole(0, 0, width, height);
    // ImageLockModeUserInputBuf makes GDI+ convert the pixels into the buffer named in `data`,
    // here the DIB's bits, instead of one of its own.
    if (decoded->LockBits(&whole, Gdiplus::ImageLockModeRead | Gdiplus::ImageLockModeUserInputBuf,
                          PixelFormat32bppARGB, &data) != Gdiplus::Ok) {
        DeleteObject(bitmap);
        return false;
    }
    decoded->UnlockBits(&data);
    // Makes sure GDI has finished with the DIB section before its memory is written directly.
    GdiFlush();

    // 4. Premultiplied, as AlphaBlend's per-pixel alpha expects.
    if (hasAlpha) PremultiplyPixels(static_cast<uint8_t*>(bits), size_t(width) * size_t(height));

    // Reached only when every step succeeded, so a failed load keeps whatever image was loaded
    // before.
    if (m_bitmap != nullptr) DeleteObject(m_bitmap);
    m_bitmap = bitmap;
    m_pixels = static_cast<uint8_t*>(bits);
    m_width = width;
    m_height = height;
    m_hasAlpha = hasAlpha;
    return true;
}

void CSkinImage::drawCentred(HDC dc, const RECT& client) const noexcept {
    if (m_bitmap == nullptr) return;
    const HDC source = CreateCompatibleDC(dc);
    if (source == nullptr) return;
    const HGDIOBJ previous = SelectObject(source, m_bitmap);
    // Example: a client 620 wide and an image 600 wide give x = left + 10. An image larger than
    // the client gets a negative offset and overhangs both sides.
    const int x = client.left + (client.right - client.left - m_width) / 2;
    const int y = client.top + (client.bottom - client.top - m_height) / 2;
    // SourceConstantAlpha is 255, and AC_SRC_ALPHA is set only for images with alpha. An opaque
    // image is copied as it is; otherwise its premultiplied per-pixel alpha blends it over what is
    // already drawn.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, static_cast<BYTE>(m_hasAlpha ? AC_SRC_ALPHA : 0)};
    AlphaBlend(dc, x, y, m_width, m_height, source, 0, 0, m_width, m_height, blend);
    // The earlier bitmap is selected back before DeleteDC, so m_bitmap is left in no DC and the
    // destructor can delete it.
    SelectObject(source, previous);
    DeleteDC(source);
}

void PaintSkinnedDialog(HWND dialog, const CSkinImage& skin, HICON icon) noexcept {
    PAINTSTRUCT paint;
    const HDC dc = BeginPaint(dialog, &paint);
    RECT client{};
    GetClientRect(dialog, &client);
    if (IsIconic(dialog)) {
        SendMessageW(dialog, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
        const int iconWidth = GetSystemMetrics(SM_CXICON);
        const int iconHeight = GetSystemMetrics(SM_CYICON);
        // (d + 1) / 2 rounds half of an odd difference up.
        DrawIcon(dc, (client.right - client.left - iconWidth + 1) / 2, (client.bottom - client.top - iconHeight + 1) / 2,
                 icon);
    } else {
        skin.drawCentred(dc, client);
        // Each control draws itself over the picture.
        for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
            // TRUE also erases each child's background; each child then repaints itself over the
            // picture.
            InvalidateRect(child, nullptr, TRUE);
        }
    }
    EndPaint(dialog, &paint);
}

}  // namespace brk7::panel
