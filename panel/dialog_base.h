// A modal dialog on the Win32 API: the small part of a dialog framework that both of the control
// panel's dialogs need, in place of MFC's CDialog.
#pragma once

#include <windows.h>

#include <vector>

namespace brk7::panel {

class CModalDialog {
public:
    CModalDialog(HINSTANCE instance, UINT templateId) noexcept : m_instance(instance), m_templateId(templateId) {}
    virtual ~CModalDialog();
    CModalDialog(const CModalDialog&) = delete;
    CModalDialog& operator=(const CModalDialog&) = delete;

    // Builds the dialog from its template and runs it until it ends; the value given to end(),
    // or -1 when the dialog could not be created.
    INT_PTR runModal(HWND owner) noexcept;

    HWND window() const noexcept { return m_window; }
    HINSTANCE instance() const noexcept { return m_instance; }

protected:
    // The dialog procedure's answer for one message: `handled` false passes it to the default
    // handling; for WM_CTLCOLOR* and WM_INITDIALOG `result` is what the procedure returns.
    struct Answer {
        bool handled;
        INT_PTR result;
    };
    virtual Answer onMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;

    void end(INT_PTR result) noexcept;
    // Drags the borderless window as its caption would (WM_LBUTTONDOWN on the body).
    void dragWindow() noexcept;
    // The window's centre in screen coordinates (middle of its window rectangle).
    POINT windowCentre() const noexcept;
    // The button `id` shows bitmap resource `bitmapId` (bitmap-button style), at (x, y), 30 x 30.
    void placeBitmapButton(int id, UINT bitmapId, int x, int y) noexcept;
    HWND item(int id) const noexcept { return GetDlgItem(m_window, id); }

private:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HINSTANCE m_instance;
    UINT m_templateId;
    HWND m_window = nullptr;
    std::vector<HBITMAP> m_buttonBitmaps;  // shown by buttons, which do not own them
};

}  // namespace brk7::panel
