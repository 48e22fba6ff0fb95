/*
 * Runs a modal dialog whose procedure routes messages to a C++ object. runModal passes the object
 * as the creation parameter, and DialogProc stores it in DWLP_USER on WM_INITDIALOG. Later
 * messages read the object back from there, and the link is cleared on WM_NCDESTROY. Subclasses
 * answer through onMessage, and placeBitmapButton keeps the bitmaps it loads so the destructor can
 * free them.
 */
#include "dialog_base.h"

namespace brk7::panel {

CModalDialog::~CModalDialog() {
    // Bitmaps are deleted only here, after the dialog has ended, because the buttons that showed
    // them do not own them.
    for (const HBITMAP bitmap : m_buttonBitmaps) {
        DeleteObject(bitmap);
    }
}

INT_PTR CModalDialog::runModal(HWND owner) noexcept {
    return DialogBoxParamW(m_instance, MAKEINTRESOURCEW(m_templateId), owner, DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CModalDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CModalDialog* self = nullptr;
    // The object pointer arrives only in WM_INITDIALOG's lParam, so it is stored for every later
    // message to find.
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<CModalDialog*>(lParam);
        self->m_window = window;
        SetWindowLongPtrW(window, DWLP_USER, lParam);
    } else {
        self = reinterpret_cast<CModalDialog*>(GetWindowLongPtrW(window, DWLP_USER));
    }
    if (self == nullptr) {
        return FALSE;  // messages before WM_INITDIALOG (WM_SETFONT) and after WM_NCDESTROY
    }
    const Answer answer = self->onMessage(message, wParam, lParam);
    // onMessage still sees WM_NCDESTROY before the link is cut, so the object must stay alive
    // until runModal returns.
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, DWLP_USER, 0);
        self->m_window = nullptr;
    }
    if (!answer.handled) {
        return FALSE;
    }
    switch (message) {
    case WM_INITDIALOG:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_QUERYDRAGICON:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
        return answer.result;  // these return their value directly, not through DWLP_MSGRESULT
    default:
        // Every other handled message reports its result through DWLP_MSGRESULT, and TRUE tells
        // the dialog manager the message was processed.
        SetWindowLongPtrW(window, DWLP_MSGRESULT, answer.result);
        return TRUE;
    }
}

void CModalDialog::end(INT_PTR result) noexcept { EndDialog(m_window, result); }

void CModalDialog::dragWindow() noexcept {
    // Releasing any mouse capture first lets the synthetic caption click start the system's move
    // loop.
    ReleaseCapture();
    SendMessageW(m_window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

POINT CModalDialog::windowCentre() const noexcept {
    RECT rect{};
    GetWindowRect(m_window, &rect);
    // A window spanning x 100 to 700 gives a centre x of 400.
    return POINT{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
}

void CModalDialog::placeBitmapButton(int id, UINT bitmapId, int x, int y) noexcept {
    const HWND button = item(id);
    if (button == nullptr) {
        return;
    }
    // BS_BITMAP is added to the existing style so the button draws the image instead of text.
    SetWindowLongPtrW(button, GWL_STYLE, GetWindowLongPtrW(button, GWL_STYLE) | BS_BITMAP);
    const auto bitmap = static_cast<HBITMAP>(
        LoadImageW(m_instance, MAKEINTRESOURCEW(bitmapId), IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
    if (bitmap != nullptr) {
        m_buttonBitmaps.push_back(bitmap);
        SendMessageW(button, BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap));
    }
    // The button is always sized 30 x 30 whatever the bitmap's size, and it is moved even if the
    // bitmap failed to load.
    SetWindowPos(button, nullptr, x, y, 30, 30, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace brk7::panel
