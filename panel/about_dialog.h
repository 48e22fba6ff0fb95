// The about box (dialog template 100): a borderless 600 x 190 picture with the
// product name, the version and the ASIO credit, opened centred on the panel dialog.
#pragma once

#include <windows.h>

#include "dialog_base.h"
#include "skin.h"

namespace brk7::panel {

// The version line.
inline constexpr wchar_t kAboutVersionFormat[] = L"Version %ls  built %04d/%02d/%02d";
inline constexpr wchar_t kAboutVersion[] = L"1.0.0.22";
inline constexpr int kAboutBuildYear = 2023;
inline constexpr int kAboutBuildMonth = 1;
inline constexpr int kAboutBuildDay = 17;

class CAboutDlg : public CModalDialog {
public:
    // `centre`: the middle of the panel dialog's window rectangle, in screen coordinates.
    CAboutDlg(HINSTANCE instance, POINT centre) noexcept;
    ~CAboutDlg() override;

    static constexpr int kWidth = 600;
    static constexpr int kHeight = 190;

protected:
    Answer onMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    void initialise() noexcept;

    HICON m_icon;
    CSkinImage m_skin;
    HBRUSH m_brush;
    HFONT m_titleFont;
    HFONT m_textFont;
    POINT m_centre;
};

// A font of `tenthsOfPoint` (MFC's CreatePointFont: the height in logical units of the screen).
HFONT CreatePointFont(int tenthsOfPoint, const wchar_t* face) noexcept;

}  // namespace brk7::panel
