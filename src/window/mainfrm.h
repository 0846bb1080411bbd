// TForm1: the main window. It wires the SendFile command together - file
// dialog, loader, link, protocol - and shows the log and the error box. The
// handshake and the transfer themselves live in TDeviceProtocol.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include "Hexfiletorom.h"
#include "port_factory.h"
#include "device_protocol.h"

class QCloseEvent;
class QFileDialog;
class QLabel;
class QPlainTextEdit;
class QPushButton;

// The application's title: the program's file name without its folder, cut
// before its first ".", every character after the first in lower case. It is
// the caption of every error box.
QString ApplicationTitle(const QString& programPath);
QString ApplicationTitle();   // of the running program

// The error box: the application title as caption, the message with a full
// stop, a critical icon and one OK button. Modal; returns when it is closed.
void ShowErrorBox(QWidget* parent, const std::string& message);

// The part of a path after its last "/", "\" or ":".
QString FileNamePart(const QString& path);

// The program icon (32 x 32 and 16 x 16) and the window icon (64 x 64).
QIcon ProgramIcon();
QIcon WindowIcon();

class TForm1 : public QWidget, public TProtocolObserver {
    Q_OBJECT
public:
    // Where the window opens and its outer size (frame included), in pixels
    // of a 96 dpi screen.
    static constexpr int kLeft = 474;
    static constexpr int kTop = 111;
    static constexpr QSize kOuterSize{449, 171};

    // Where the frame's top left corner goes on a screen with the given
    // geometry and available area (in Qt's device-independent pixels) and
    // device pixel ratio. At a ratio of 1 or less: kLeft, kTop as they are.
    // Above 1 (a HiDPI screen, QT_SCALE_FACTOR), the window's content grows
    // by the ratio but its place stays: kLeft, kTop in the screen's physical
    // pixels from its corner - and where the larger window would not fit
    // there, it moves just enough to be wholly inside the available area.
    static QPoint OpeningPosition(const QRect& screen, const QRect& available, qreal devicePixelRatio);

    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    // TProtocolObserver
    void AddLog(std::string_view line) override;
    void ProcessEvents() override;

    // The controls, as their names say. Owned by the window.
    QLabel* lblFileName = nullptr;
    QFileDialog* OpenDialog1 = nullptr;   // made at the first SendFile, kept for the run
    QPushButton* btnUpdate = nullptr;
    QPlainTextEdit* memLog = nullptr;
    QLabel* Image1 = nullptr;

public slots:
    void btnUpdateClick();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void FormCreate();
    void FormDestroy();
    void CreateOpenDialog();
    void LoadChosenFile();
    bool ConnectDevice();
    void SendRom();
    void ClearLog();
    void FitOuterSize();

    QString ChosenPath_;          // the full path chosen last in this run
    bool CommandRunning_ = false;
    bool CloseRequested_ = false; // the window was closed while a command ran
    QMargins FittedFrame_;         // the frame the client size was last fitted to
    QSize FittedClientSize_;       // the client size set for it

public:
    TPortEngine ComPort;  // a serial or a network port, by the name chosen
    std::unique_ptr<THexFileToInt> HexFile;

private:
    TDeviceProtocol Protocol_;
};
