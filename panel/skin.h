// The pictures the control panel's dialogs are painted with: a PNG resource loaded
// through GDI+ into a 32-bit bitmap with alpha, premultiplied, and drawn with AlphaBlend.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace brk7::panel {

// Premultiplies 32-bit pixels in memory order B, G, R, A: every pixel whose alpha a is not 255
// gets each colour byte c replaced by (c * a + 127) / 255, the product rounded to nearest.
void PremultiplyPixels(uint8_t* pixels, size_t pixelCount) noexcept;

class CSkinImage {
public:
    CSkinImage() noexcept = default;
    ~CSkinImage();
    CSkinImage(const CSkinImage&) = delete;
    CSkinImage& operator=(const CSkinImage&) = delete;

    // Loads PNG resource `id` of `module` (type "PNG"). A missing or empty resource, or one GDI+
    // cannot decode, leaves the image empty; false then.
    bool load(HMODULE module, UINT id) noexcept;

    bool empty() const noexcept { return m_bitmap == nullptr; }
    int width() const noexcept { return m_width; }
    int height() const noexcept { return m_height; }
    bool hasAlpha() const noexcept { return m_hasAlpha; }
    // The premultiplied pixels, top row first, B G R A; null when empty.
    const uint8_t* pixels() const noexcept { return m_pixels; }

    // Draws the image at its natural size, centred in `client`, with AlphaBlend.
    void drawCentred(HDC dc, const RECT& client) const noexcept;

private:
    HBITMAP m_bitmap = nullptr;
    uint8_t* m_pixels = nullptr;  // the DIB section's bits
    int m_width = 0;
    int m_height = 0;
    bool m_hasAlpha = false;
};

// WM_PAINT of a skinned dialog: the icon when minimised, else the picture, then every child
// control redrawn over it.
void PaintSkinnedDialog(HWND dialog, const CSkinImage& skin, HICON icon) noexcept;

}  // namespace brk7::panel
