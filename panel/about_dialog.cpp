/*
 * Builds the about box. The constructor loads the icon, a background brush, two fonts and the
 * skin, and the destructor deletes the brush and fonts. On WM_INITDIALOG the window is centred on
 * the point it was given and its four text rows are laid out and filled. While the dialog runs,
 * painting, control colours and dragging draw on those same resources.
 */
#include "about_dialog.h"

#include <iterator>
#include <cwchar>

#include "res/resource.h"

namespace brk7::panel {

namespace {
constexpr wchar_t kDialogTitle[] = L"Brennic KR-7 Control Panel";
constexpr wchar_t kFontFace[] = L"MS UI Gothic";

// One static text control: its id, its top edge in client pixels, and which of the two fonts it
// gets.
struct TextRow {
    int id;
    int y;
    bool title;  // the title font, else the text font
};
constexpr TextRow kTextRows[] = {
    {IDC_BRK7_ABOUT_TITLE, 60, true},
    {IDC_BRK7_ABOUT_VERSION, 78, true},
    {IDC_BRK7_ABOUT_BLANK, 110, false},
    {IDC_BRK7_ABOUT_CREDIT, 126, false},
};
// All rows share this left edge, width and height; only y differs between them.
constexpr int kTextX = 300;
constexpr int kTextWidth = 270;
constexpr int kTextHeight = 20;
}  // namespace

HFONT CreatePointFont(int tenthsOfPoint, const wchar_t* face) noexcept {
    LOGFONTW font{};
    const HDC screen = GetDC(nullptr);
    // A negative lfHeight asks for character height rather than cell height. At 96 dpi and 110
    // tenths, MulDiv(96, 110, 720) rounds 14.67 to 15, giving -15.
    font.lfHeight = -MulDiv(GetDeviceCaps(screen, LOGPIXELSY), tenthsOfPoint, 720);
    ReleaseDC(nullptr, screen);
    font.lfCharSet = DEFAULT_CHARSET;
    // Copies at most LF_FACESIZE - 1 characters, and the zeroed LOGFONTW supplies the terminator
    // when the face name is longer.
    wcsncpy(font.lfFaceName, face, LF_FACESIZE - 1);
    return CreateFontIndirectW(&font);
}

CAboutDlg::CAboutDlg(HINSTANCE instance, POINT centre) noexcept
    : CModalDialog(instance, IDD_BRK7_ABOUTBOX),
      m_icon(LoadIconW(instance, MAKEINTRESOURCEW(IDR_BRK7_MAINFRAME))),
      m_brush(CreateSolidBrush(RGB(58, 70, 88))),
      m_titleFont(CreatePointFont(110, kFontFace)),
      m_textFont(CreatePointFont(80, kFontFace)),
      m_centre(centre) {
    m_skin.load(instance, IDR_BRK7_ABOUT_SKIN);
}

// Deletes only the GDI objects it created; the icon from LoadIconW is a shared resource and is
// left alone.
CAboutDlg::~CAboutDlg() {
    DeleteObject(m_brush);
    DeleteObject(m_titleFont);
    DeleteObject(m_textFont);
}

void CAboutDlg::initialise() noexcept {
    const HWND self = window();
    SendMessageW(self, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
    SendMessageW(self, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
    // Centres the fixed-size window on m_centre: a centre of (900, 500) puts the top-left at (600,
    // 405).
    SetWindowPos(self, HWND_NOTOPMOST, m_centre.x - kWidth / 2, m_centre.y - kHeight / 2, kWidth, kHeight,
                 SWP_SHOWWINDOW);
    SetWindowTextW(self, kDialogTitle);
    // The close button sits near the top-right corner, sized 30 x 30 by placeBitmapButton.
    placeBitmapButton(IDC_BRK7_CLOSE, IDB_BRK7_CLOSE, 552, 19);
    for (const TextRow& row : kTextRows) {
        const HWND text = item(row.id);
        SetWindowPos(text, nullptr, kTextX, row.y, kTextWidth, kTextHeight, SWP_NOZORDER | SWP_NOACTIVATE);
        SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(row.title ? m_titleFont : m_textFont), TRUE);
    }
    // The formatted line runs to a few dozen characters, well inside 64.
    wchar_t version[64];
    swprintf(version, std::size(version), kAboutVersionFormat, kAboutVersion, kAboutBuildYear, kAboutBuildMonth,
             kAboutBuildDay);
    SetDlgItemTextW(self, IDC_BRK7_ABOUT_TITLE, L"Brennic KR-7 Driver");
    SetDlgItemTextW(self, IDC_BRK7_ABOUT_VERSION, version);
    SetDlgItemTextW(self, IDC_BRK7_ABOUT_BLANK, L"");  // the third line stays blank
    SetDlgItemTextW(self, IDC_BRK7_ABOUT_CREDIT, L"ASIO Technology by Steinberg Media Technologies GmbH");
}

// Each handled case returns handled true with its result; DialogProc decides whether that result
// goes back directly or through DWLP_MSGRESULT.
CModalDialog::Answer CAboutDlg::onMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        initialise();
        // TRUE lets the system give focus to the default control.
        return {true, TRUE};
    case WM_PAINT:
        PaintSkinnedDialog(window(), m_skin, m_icon);
        return {true, 0};
    case WM_CTLCOLORSTATIC:
        // Static controls draw white text with no background fill, and the returned brush paints
        // behind them in the dialog's colour.
        SetTextColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
        SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
        return {true, reinterpret_cast<INT_PTR>(m_brush)};
    case WM_CTLCOLORDLG:
        return {true, reinterpret_cast<INT_PTR>(m_brush)};
    // A press anywhere on the body starts a caption drag, because the window has no title bar.
    case WM_LBUTTONDOWN:
        dragWindow();
        return {true, 0};
    case WM_QUERYDRAGICON:
        return {true, reinterpret_cast<INT_PTR>(m_icon)};
    case WM_COMMAND:
        // Only a click notification from the close button ends the dialog, and runModal then
        // returns IDOK.
        if (LOWORD(wParam) == IDC_BRK7_CLOSE && HIWORD(wParam) == BN_CLICKED) {
            end(IDOK);
            return {true, 0};
        }
        // The dialog manager also sends IDCANCEL for the system close command, so that path ends
        // the dialog here too.
        if (LOWORD(wParam) == IDCANCEL) {  // Esc
            end(IDCANCEL);
            return {true, 0};
        }
        // Any other command falls through to the default handling.
        return {false, 0};
    default:
        return {false, 0};
    }
}

}  // namespace brk7::panel
