// Resource, control and command identifiers of brk7asiocpl.exe. Shared by the
// resource script and the program; windres reads it too, so it holds only #defines.
#pragma once

// Dialog templates.
#define IDD_BRK7_ABOUTBOX 100
#define IDD_BRK7_PANEL 101

// Icon, menu, skins and button bitmaps.
#define IDR_BRK7_MAINFRAME 128   // icon: window and notification icon
#define IDR_BRK7_TRAYMENU 129    // menu: popup "File" with Open and Exit
#define IDR_BRK7_PANEL_SKIN 130  // "PNG": the panel dialog's picture, 600 x 290
#define IDR_BRK7_ABOUT_SKIN 131  // "PNG": the about box's picture, 600 x 190
#define IDB_BRK7_CLOSE 132       // bitmap 30 x 30: close button of both dialogs
#define IDB_BRK7_ABOUT 133       // bitmap 30 x 30: about button of the panel

// Controls.
#define IDC_BRK7_CLOSE 1000
#define IDC_BRK7_ABOUT 1001
#define IDC_BRK7_BUFFER_SIZE 1002
#define IDC_BRK7_SAMPLE_RATE 1003
#define IDC_BRK7_SAMPLE_FORMAT 1004
#define IDC_BRK7_ABOUT_TITLE 1005
#define IDC_BRK7_ABOUT_VERSION 1006
#define IDC_BRK7_ABOUT_BLANK 1007
#define IDC_BRK7_ABOUT_CREDIT 1008

// Commands of the notification-icon menu (the framework's file-open and app-exit ids).
#define ID_BRK7_OPEN 57664
#define ID_BRK7_EXIT 57665
