// The main window and the port prompt, driven as a user would: the real
// window against the simulated device on a pseudo-terminal.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QWindow>

#include "comselect.h"
#include "devsim.h"
#include "devsim_net.h"
#include "hex_text.h"
#include "mainfrm.h"
#include "modal_script.h"

namespace {

constexpr int kFirstSentOffset = 0x200;
constexpr int kEndOffset = 0xF680;

// One Intel HEX data record, upper-case, with its checksum, and its line end.
QByteArray HexRecord(int address, const std::vector<std::uint8_t>& data)
{
    return QByteArray::fromStdString(vessaro_test::HexDataRecord(static_cast<std::uint32_t>(address), data) + "\r\n");
}

QByteArray HexEndOfFile()
{
    return QByteArray::fromStdString(vessaro_test::HexEndOfFileRecord() + "\r\n");
}

// A firmware file with data before, across and at the end of the range that
// is sent, and gaps that stay 0xFF.
QByteArray SampleFirmware()
{
    QByteArray text;
    auto addRange = [&](int from, int to) {
        for (int address = from; address < to; address += 16) {
            std::vector<std::uint8_t> data;
            for (int i = 0; i < 16; ++i)
                data.push_back(static_cast<std::uint8_t>((address + i) * 7 + 3));
            text += HexRecord(address, data);
        }
    };
    addRange(0x0100, 0x0300);
    addRange(0x4000, 0x4100);
    addRange(0xF600, 0xF700);
    text += HexEndOfFile();
    return text;
}

QStringList LogLines(const TForm1& form)
{
    return form.memLog->toPlainText().split(QLatin1Char('\n'));
}

// The lines of a complete upload of `form`'s image.
QStringList CompleteUploadLog(const TForm1& form)
{
    QStringList lines{QStringLiteral("Verbindungsaufnahme"), QStringLiteral("Verbindung mit Vessaro")};
    for (int sector = 5; sector <= 492; ++sector)
        lines << QStringLiteral("Sektor %1 OK").arg(sector, 3, 10, QLatin1Char('0'));
    unsigned sum = 0;
    for (int offset = kFirstSentOffset; offset < kEndOffset; ++offset)
        sum += static_cast<unsigned>(form.HexFile->GetByte(offset));
    lines << QString::number(sum & 0xFF) << QStringLiteral("Pr\u00fcfsumme OK");
    return lines;
}

TModalScript::TAction ChooseFile(const QString& path, QString* offered = nullptr)
{
    return [path, offered](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        if (dialog == nullptr) {
            qobject_cast<QDialog*>(modal)->reject();
            return;
        }
        if (offered != nullptr)
            *offered = dialog->selectedFiles().value(0);
        // Typed into the name field, as a user would (selectFile() leaves a
        // focused field alone).
        if (auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
            name->setText(path);
        static_cast<QDialog*>(dialog)->accept();   // as the Open button does
        if (dialog->isVisible())
            dialog->reject();
    };
}

// Types the path into the dialog's name field and presses Enter, as a user
// does. Enter goes to the dialog's window as the window system delivers it,
// so the completion pop-up, when it is up, gets it first. Records whether the
// pop-up was up at that moment.
TModalScript::TAction TypeFileName(const QString& path, bool* popupAtEnter)
{
    return [path, popupAtEnter](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        auto* name = dialog == nullptr ? nullptr : dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (name == nullptr) {
            qobject_cast<QDialog*>(modal)->reject();
            return;
        }
        dialog->activateWindow();
        if (QTest::qWaitForWindowActive(dialog)) {
            name->setFocus();
            name->clear();
            for (const QChar c : path)
                QTest::keyClick(dialog->windowHandle(), c.toLatin1());
            *popupAtEnter = QApplication::activePopupWidget() != nullptr;
            QTest::keyClick(dialog->windowHandle(), Qt::Key_Return);
        }
        if (dialog->isVisible())
            dialog->reject();
    };
}

// The tests that need a real window system (X11, under Xvfb): their CTest
// entries set VESSARO_X11_TESTS.
bool X11TestsWanted()
{
    return !qEnvironmentVariableIsEmpty("VESSARO_X11_TESTS");
}

// The X server's own view, from xwininfo: a field of its report.
QString XwininfoField(const QStringList& arguments, const QString& label)
{
    QProcess process;
    process.start(QStringLiteral("xwininfo"), arguments);
    if (!process.waitForFinished(10000))
        return {};
    const QString report = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QRegularExpression field(QRegularExpression::escape(label) + QStringLiteral(":\\s+(\\S+)"));
    return field.match(report).captured(1);
}

// In physical pixels of the root window: the outermost window below the root
// that holds `window` (the frame a window manager drew around it, or the
// window itself where none runs).
QRect X11FrameGeometry(WId window)
{
    QString id = QStringLiteral("0x%1").arg(window, 0, 16);
    for (int depth = 0; depth < 8; ++depth) {
        const QStringList tree{QStringLiteral("-tree"), QStringLiteral("-id"), id};
        const QString parent = XwininfoField(tree, QStringLiteral("Parent window id"));
        if (parent.isEmpty() || parent == XwininfoField(tree, QStringLiteral("Root window id")))
            break;
        id = parent;
    }
    const QStringList info{QStringLiteral("-id"), id};
    return {XwininfoField(info, QStringLiteral("Absolute upper-left X")).toInt(),
            XwininfoField(info, QStringLiteral("Absolute upper-left Y")).toInt(),
            XwininfoField(info, QStringLiteral("Width")).toInt(), XwininfoField(info, QStringLiteral("Height")).toInt()};
}

TModalScript::TAction CancelDialog()
{
    return [](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); };
}

struct TPromptSeen {
    bool Shown = false;
    bool ButtonEnabled = true;   // SendFile, while the prompt was up
};

TModalScript::TAction AnswerPrompt(const QWidget* sendFile, std::optional<QString> device, TPromptSeen* seen)
{
    return [=](QWidget* modal) {
        auto* prompt = qobject_cast<TComSelectForm*>(modal);
        if (prompt == nullptr) {
            qobject_cast<QDialog*>(modal)->reject();
            return;
        }
        seen->Shown = true;
        seen->ButtonEnabled = sendFile->isEnabled();
        if (!device) {
            prompt->findChild<QPushButton*>(QStringLiteral("btnCancel"))->click();
            return;
        }
        prompt->findChild<QComboBox*>(QStringLiteral("cbxPort"))->setEditText(*device);
        prompt->findChild<QPushButton*>(QStringLiteral("btnOk"))->click();
    };
}

struct TErrorSeen {
    bool Shown = false;
    QString Title;
    QString Text;
    QMessageBox::Icon Icon = QMessageBox::NoIcon;
    int Buttons = 0;
    bool ButtonEnabled = true;
};

TModalScript::TAction ReadErrorBox(const QWidget* sendFile, TErrorSeen* seen)
{
    return [=](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) {
            qobject_cast<QDialog*>(modal)->reject();
            return;
        }
        seen->Shown = true;
        seen->Title = box->windowTitle();
        seen->Text = box->text();
        seen->Icon = box->icon();
        seen->Buttons = static_cast<int>(box->buttons().size());
        seen->ButtonEnabled = sendFile->isEnabled();
        box->button(QMessageBox::Ok)->click();
    };
}

// Whether another link can take the device: it cannot while the window holds
// the port open.
bool DeviceIsFree(const std::string& device)
{
    TComPort probe;
    probe.SetPortName(device);
    try {
        probe.SetOpen(true);
    } catch (const TLinkError&) {
        return false;
    }
    probe.SetOpen(false);
    return true;
}

// The widget that Tab moves the focus to from `from`.
QWidget* NextInTabOrder(QWidget* from)
{
    for (QWidget* next = from->nextInFocusChain(); next != from; next = next->nextInFocusChain()) {
        if ((next->focusPolicy() & Qt::TabFocus) != 0 && next->isVisibleTo(from->window()) && next->isEnabled())
            return next;
    }
    return from;
}

} // namespace

class TestWindow : public QObject {
    Q_OBJECT

private slots:
    void init();

    void fileNamePart_data();
    void fileNamePart();
    void applicationTitle_data();
    void applicationTitle();

    void layoutAtStart();
    void openingPosition_data();
    void openingPosition();
    void opensAtPhysicalPosition();
    void scrollsWhenSmallerThanControls();
    void longFileNameRunsBehindLog();
    void logLineAfterTypedText_data();
    void logLineAfterTypedText();

    void promptListsPortsAndReturnsChoice_data();
    void promptListsPortsAndReturnsChoice();
    void promptOffersStableNames();
    void portChosenByNameSurvivesReplug();
    void promptRefusesNameGoneBeforeOk();

    void completeUploadThenSecondCommand();
    void uploadThroughTypedNetworkPort();
    void dialogCancelledChangesNothing();
    void typedFileNameLeavesNoPopup();
    void pathNamingNoFile();
    void fileWithNoDataInRange_data();
    void fileWithNoDataInRange();
    void refusedFileKeepsLabelOfLog();
    void portPromptCancelled();
    void closeDuringTransferStopsIt();
    void noContact();

private:
    QTemporaryDir Dir_;
    QString HexPath_;
};

void TestWindow::init()
{
    QVERIFY(Dir_.isValid());
    HexPath_ = Dir_.filePath(QStringLiteral("firmware.hex"));
    QFile file(HexPath_);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(SampleFirmware());
}

void TestWindow::fileNamePart_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("posix") << "/home/tech/fw/app.hex" << "app.hex";
    QTest::newRow("windows") << "C:\\Firmware\\Vessaro\\V12.hex" << "V12.hex";
    QTest::newRow("drive only") << "D:app.hex" << "app.hex";
    QTest::newRow("mixed, last wins") << "/srv/share\\sub:x/y\\z.hex" << "z.hex";
    QTest::newRow("no folder") << "plain.hex" << "plain.hex";
    QTest::newRow("ends in separator") << "/tmp/" << "";
}

void TestWindow::fileNamePart()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QCOMPARE(FileNamePart(path), name);
}

void TestWindow::applicationTitle_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("title");
    QTest::newRow("linux") << "/usr/bin/vessaro-update" << "vessaro-update";
    QTest::newRow("rest lowered") << "/usr/local/bin/VESSARO-UPDATE" << "Vessaro-update";
    QTest::newRow("windows exe") << "C:\\Tools\\VESSARO.EXE" << "Vessaro";
    QTest::newRow("cut at first dot") << "/opt/Tesk.Update.v1.exe" << "Tesk";
    QTest::newRow("one letter") << "/bin/x.exe" << "x";
    QTest::newRow("first kept as is") << "upLOAD" << "upload";
}

void TestWindow::applicationTitle()
{
    QFETCH(QString, program);
    QFETCH(QString, title);
    QCOMPARE(ApplicationTitle(program), title);
}

void TestWindow::layoutAtStart()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    QCOMPARE(form.windowTitle(), QStringLiteral("vessaro tesk Update V1.0"));
    QCOMPARE(form.frameGeometry(), QRect(474, 111, 449, 171));
    QCOMPARE(form.palette().color(QPalette::Window), QColor(Qt::white));
    QCOMPARE(form.windowIcon().availableSizes().value(0), QSize(64, 64));

    QCOMPARE(form.btnUpdate->geometry(), QRect(64, 16, 75, 25));
    QCOMPARE(form.btnUpdate->text(), QStringLiteral("SendFile"));
    QCOMPARE(form.focusWidget(), form.btnUpdate);
    QCOMPARE(NextInTabOrder(form.btnUpdate), form.memLog);
    QCOMPARE(NextInTabOrder(form.memLog), form.btnUpdate);

    QCOMPARE(form.lblFileName->text(), QStringLiteral("No file selected"));
    QCOMPARE(form.lblFileName->pos(), QPoint(64, 72));
    QCOMPARE(form.lblFileName->palette().color(QPalette::WindowText), QColor(0, 0, 128));
    QCOMPARE(form.lblFileName->font().pointSize(), 10);
    QCOMPARE(form.font().pointSize(), 8);
    QVERIFY(form.lblFileName->geometry().right() < 168);   // the first caption fits before the log

    QCOMPARE(form.memLog->geometry(), QRect(168, 16, 153, 121));
    QVERIFY(form.memLog->toPlainText().isEmpty());
    QVERIFY(!form.memLog->isReadOnly());
    QCOMPARE(form.memLog->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(form.memLog->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(form.memLog->lineWrapMode(), QPlainTextEdit::WidgetWidth);

    QCOMPARE(form.Image1->geometry(), QRect(344, 16, 81, 81));
    QCOMPARE(form.Image1->pixmap().size(), QSize(78, 78));
    QCOMPARE(form.Image1->alignment(), Qt::AlignLeft | Qt::AlignTop);
    QVERIFY(!form.Image1->hasScaledContents());

    QVERIFY(!form.ComPort.IsOpen());
    QCOMPARE(form.HexFile->GetByte(0x200), THexFileToInt::kNoFile);

    // The file dialog, as the first SendFile shows it.
    TModalScript script;
    script.Then(CancelDialog());
    form.btnUpdate->click();
    QCOMPARE(script.Handled(), 1);
    QVERIFY(form.OpenDialog1 != nullptr);
    QCOMPARE(form.OpenDialog1->windowTitle(), QStringLiteral("Open HexFile"));
    QCOMPARE(form.OpenDialog1->nameFilters(), QStringList{QStringLiteral("Hex files (*.hex)")});
    QCOMPARE(form.OpenDialog1->defaultSuffix(), QStringLiteral("hex"));
    QCOMPARE(form.OpenDialog1->fileMode(), QFileDialog::AnyFile);
    QCOMPARE(form.OpenDialog1->acceptMode(), QFileDialog::AcceptOpen);

    QVERIFY(!form.ComPort.IsOpen());
    QCOMPARE(form.HexFile->GetByte(0x200), THexFileToInt::kNoFile);
}

void TestWindow::openingPosition_data()
{
    // All in Qt's device-independent pixels: a 1280 x 800 screen at ratio 2
    // is 640 x 400 of them.
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QRect>("available");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QPoint>("expected");
    QTest::newRow("ratio 1") << QRect(0, 0, 1280, 800) << QRect(0, 0, 1280, 800) << 1.0 << QPoint(474, 111);
    QTest::newRow("ratio 1, too small: as it is") << QRect(0, 0, 640, 200) << QRect(0, 0, 640, 200) << 1.0
                                                  << QPoint(474, 111);
    QTest::newRow("ratio 2, fits") << QRect(0, 0, 960, 540) << QRect(0, 0, 960, 540) << 2.0 << QPoint(237, 56);
    QTest::newRow("ratio 1.5, fits") << QRect(0, 0, 1280, 720) << QRect(0, 0, 1280, 720) << 1.5 << QPoint(316, 74);
    QTest::newRow("ratio 2, right of another screen") << QRect(1920, 0, 960, 540) << QRect(1920, 0, 960, 540) << 2.0
                                                      << QPoint(2157, 56);
    // 237 + 449 > 640: moved left to touch the right edge, the top stays.
    QTest::newRow("ratio 2, too wide") << QRect(0, 0, 640, 400) << QRect(0, 0, 640, 400) << 2.0 << QPoint(191, 56);
    QTest::newRow("ratio 2, a panel below") << QRect(0, 0, 960, 220) << QRect(0, 0, 960, 200) << 2.0
                                            << QPoint(237, 29);
    QTest::newRow("ratio 3, larger than the screen") << QRect(0, 0, 426, 266) << QRect(0, 20, 426, 246) << 3.0
                                                     << QPoint(0, 37);
}

void TestWindow::openingPosition()
{
    QFETCH(QRect, screen);
    QFETCH(QRect, available);
    QFETCH(qreal, ratio);
    QFETCH(QPoint, expected);
    QCOMPARE(TForm1::OpeningPosition(screen, available, ratio), expected);
}

// Where the window system puts the window, in physical pixels: its CTest
// entries run it under Xvfb at QT_SCALE_FACTOR=2 on two screen sizes.
void TestWindow::opensAtPhysicalPosition()
{
    if (!X11TestsWanted())
        QSKIP("needs X11: set VESSARO_X11_TESTS=1 under Xvfb");
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    const QStringList root{QStringLiteral("-root")};
    const QSize screen(XwininfoField(root, QStringLiteral("Width")).toInt(),
                       XwininfoField(root, QStringLiteral("Height")).toInt());
    // Physical: 898 x 342 at 474,111 fits a 1920 x 1080 screen; on 1280 x 800
    // it is moved left until its right edge is the screen's.
    QPoint expected;
    if (screen == QSize(1920, 1080))
        expected = QPoint(474, 111);
    else if (screen == QSize(1280, 800))
        expected = QPoint(1280 - 898, 111);
    else
        QFAIL(qPrintable(QStringLiteral("no expectation for a %1 x %2 screen").arg(screen.width()).arg(screen.height())));

    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.devicePixelRatio(), 2.0);
    const QRect frame = X11FrameGeometry(form.winId());
    const QString seen = QStringLiteral("%1 x %2 at %3,%4; expected 898 x 342 at %5,%6")
                             .arg(frame.width()).arg(frame.height()).arg(frame.x()).arg(frame.y())
                             .arg(expected.x()).arg(expected.y());
    // 111 is odd: Qt places at even physical pixels at ratio 2.
    QVERIFY2(std::abs(frame.x() - expected.x()) <= 1 && std::abs(frame.y() - expected.y()) <= 1, qPrintable(seen));
    QVERIFY2(std::abs(frame.width() - 898) <= 2 && std::abs(frame.height() - 342) <= 2, qPrintable(seen));
}

void TestWindow::scrollsWhenSmallerThanControls()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* scroll = form.findChild<QScrollArea*>();
    QVERIFY(scroll != nullptr);
    QVERIFY(!scroll->horizontalScrollBar()->isVisible());
    QVERIFY(!scroll->verticalScrollBar()->isVisible());

    form.resize(200, 80);
    QTRY_VERIFY(scroll->horizontalScrollBar()->isVisible());
    QVERIFY(scroll->verticalScrollBar()->isVisible());
    QCOMPARE(form.memLog->geometry(), QRect(168, 16, 153, 121));

    form.resize(900, 600);
    QTRY_VERIFY(!scroll->horizontalScrollBar()->isVisible());
    QCOMPARE(form.memLog->geometry(), QRect(168, 16, 153, 121));
    QCOMPARE(form.btnUpdate->geometry(), QRect(64, 16, 75, 25));
}

void TestWindow::longFileNameRunsBehindLog()
{
    TForm1 form;
    const int shortWidth = form.lblFileName->width();
    TModalScript script;
    TPromptSeen prompt;
    TErrorSeen error;
    const QString longName = Dir_.filePath(QStringLiteral("a-rather-long-firmware-file-name-v1.2.3.hex"));
    QVERIFY(QFile::copy(HexPath_, longName));
    script.Then(ChooseFile(longName));
    script.Then(AnswerPrompt(form.btnUpdate, std::nullopt, &prompt));   // the file loads; no port is chosen
    script.Then(ReadErrorBox(form.btnUpdate, &error));
    form.btnUpdate->click();
    QCOMPARE(script.Unexpected(), 0);

    QCOMPARE(form.lblFileName->text(), QStringLiteral("a-rather-long-firmware-file-name-v1.2.3.hex"));
    QVERIFY(form.lblFileName->width() > shortWidth);
    QVERIFY(form.lblFileName->geometry().right() > form.memLog->x());
    QCOMPARE(form.lblFileName->pos(), QPoint(64, 72));
    // The log is stacked above the label.
    const QObjectList siblings = form.memLog->parent()->children();
    QVERIFY(siblings.indexOf(form.memLog) > siblings.indexOf(form.lblFileName));
}

void TestWindow::logLineAfterTypedText_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty log") << "" << "Verbindung mit Vessaro";
    QTest::newRow("typed, no line break") << "notiz" << "notiz\nVerbindung mit Vessaro";
    QTest::newRow("typed with line break") << "notiz\n" << "notiz\nVerbindung mit Vessaro";
    QTest::newRow("after a log line") << "Verbindungsaufnahme" << "Verbindungsaufnahme\nVerbindung mit Vessaro";
}

void TestWindow::logLineAfterTypedText()
{
    QFETCH(QString, typed);
    QFETCH(QString, expected);
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.memLog->setFocus();
    for (QChar c : typed) {
        if (c == QLatin1Char('\n'))
            QTest::keyClick(form.memLog, Qt::Key_Return);
        else
            QTest::keyClick(form.memLog, c.toLatin1());
    }
    // The user's caret stands at the start, not at the end.
    form.memLog->moveCursor(QTextCursor::Start);
    form.AddLog("Verbindung mit Vessaro");
    QCOMPARE(form.memLog->toPlainText(), expected);
    for (int i = 0; i < 40; ++i)
        form.AddLog("Sektor 005 OK");
    QScrollBar* bar = form.memLog->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
}

void TestWindow::promptListsPortsAndReturnsChoice_data()
{
    // In typed texts and the result, {pty} stands for a pseudo-terminal,
    // {link} for a symbolic link to it, {dangling} for a link to nothing and
    // {dir} for an empty folder.
    QTest::addColumn<QStringList>("typed");    // texts typed, in turn; none: keep the selected entry
    QTest::addColumn<int>("pick");             // the entry chosen after that; -1: none
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<bool>("okEnabled");       // when Enter is pressed
    QTest::addColumn<QString>("expected");     // empty: nullopt
    // A typed network port is taken when it is well-formed: it is reached
    // only when the upload connects.
    QTest::newRow("typed network port") << QStringList{"rfc2217://127.0.0.1:4001"} << -1 << false << true
                                        << "rfc2217://127.0.0.1:4001";
    QTest::newRow("typed raw network port, IPv6") << QStringList{"socket://[::1]:4001"} << -1 << false << true
                                                  << "socket://[::1]:4001";
    QTest::newRow("typed network port without port") << QStringList{"socket://serial-pi"} << -1 << false << false
                                                     << "";
    QTest::newRow("first entry selected") << QStringList{} << -1 << false << true << "/dev/ttyS0";
    // An entry with a stable name opens by it.
    QTest::newRow("second entry chosen") << QStringList{} << 1 << false << true
                                         << "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0";
    QTest::newRow("typed path") << QStringList{"{pty}"} << -1 << false << true << "{pty}";
    QTest::newRow("typed link, blank around") << QStringList{" {link} "} << -1 << false << true << "{link}";
    QTest::newRow("typed name of no file") << QStringList{"{dir}/ttyUSB0"} << -1 << false << false << "";
    QTest::newRow("typed dangling link") << QStringList{"{dangling}"} << -1 << false << false << "";
    QTest::newRow("typo corrected") << QStringList{"{pty}x", "{pty}"} << -1 << false << true << "{pty}";
    QTest::newRow("typo, then an entry") << QStringList{"{pty}x"} << 1 << false << true
                                         << "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0";
    QTest::newRow("cancelled") << QStringList{} << -1 << true << true << "";
}

void TestWindow::promptListsPortsAndReturnsChoice()
{
    QFETCH(QStringList, typed);
    QFETCH(int, pick);
    QFETCH(bool, cancel);
    QFETCH(bool, okEnabled);
    QFETCH(QString, expected);
    TDeviceSimulator device;
    const QString pty = QString::fromStdString(device.SlavePath());
    const QString link = Dir_.filePath(QStringLiteral("usb-FTDI_FT232R-if00-port0"));
    const QString dangling = Dir_.filePath(QStringLiteral("usb-gone-if00-port0"));
    QTemporaryDir empty;
    QFile::remove(link);
    QFile::remove(dangling);
    QVERIFY(QFile::link(pty, link));
    QVERIFY(QFile::link(empty.filePath(QStringLiteral("gone")), dangling));
    const auto resolve = [&](QString text) {
        return text.replace(QLatin1String("{pty}"), pty)
            .replace(QLatin1String("{link}"), link)
            .replace(QLatin1String("{dangling}"), dangling)
            .replace(QLatin1String("{dir}"), empty.path());
    };
    const std::vector<TPortInfo> ports{
        {"/dev/ttyS0", "", ""},
        {"/dev/ttyUSB0", "FT232R USB UART", "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"},
    };
    TModalScript script;
    QStringList entries;
    int selected = -1;
    bool okWasEnabled = false;
    bool closedByEnter = false;
    QString secondLine;
    script.Then([&](QWidget* modal) {
        auto* prompt = qobject_cast<TComSelectForm*>(modal);
        auto* combo = modal->findChild<QComboBox*>();
        for (int i = 0; i < combo->count(); ++i)
            entries << combo->itemText(i);
        selected = combo->currentIndex();
        QCOMPARE(prompt->windowTitle(), QStringLiteral("Select Port"));
        for (const QString& text : typed)
            combo->setEditText(resolve(text));
        if (pick >= 0)
            combo->setCurrentIndex(pick);
        okWasEnabled = prompt->findChild<QPushButton*>(QStringLiteral("btnOk"))->isEnabled();
        secondLine = prompt->findChild<QLabel*>(QStringLiteral("lblLine2"))->text();
        if (cancel) {
            prompt->close();   // by its frame: counts as Cancel
        } else {
            QTest::keyClick(combo, Qt::Key_Return);   // OK is the default button
            closedByEnter = !prompt->isVisible();
        }
        if (prompt->isVisible())
            prompt->reject();
    });
    const std::optional<std::string> chosen = TComSelectForm::Ask(ports, nullptr);

    QCOMPARE(entries, (QStringList{QStringLiteral("/dev/ttyS0"),
                                   QStringLiteral("usb-FTDI_FT232R-if00-port0 (/dev/ttyUSB0)")}));
    QCOMPARE(selected, 0);
    QCOMPARE(okWasEnabled, okEnabled);
    // A malformed network port is refused in the parser's words.
    const bool malformedNetworkPort = typed.value(0).startsWith(QLatin1String("socket://")) && !okEnabled;
    QCOMPARE(secondLine, malformedNetworkPort ? QStringLiteral("Invalid network port \"socket://serial-pi\": no port "
                                                               "given; expected socket://HOST:PORT")
                                              : QStringLiteral("Please choose another port."));
    if (!cancel)
        QCOMPARE(closedByEnter, okEnabled);   // a name of no file is not taken, not even by Enter
    QCOMPARE(chosen.has_value(), !expected.isEmpty());
    if (chosen)
        QCOMPARE(QString::fromStdString(*chosen), resolve(expected));
}

// Each entry with a stable name shows it shortened, the device beside it
// (and the whole name as its tooltip), and the prompt hands back that name,
// which finds the adapter again after it was plugged out and back in under
// another /dev/ttyUSBn. One without is listed and chosen by its device.
void TestWindow::promptOffersStableNames()
{
    const std::vector<TPortInfo> ports{
        {"/dev/ttyS0", "", ""},
        {"/dev/ttyUSB0", "FT232R USB UART", "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2-if00-port0"},
        {"/dev/ttyUSB1", "CP2102 USB to UART", "/dev/serial/by-id/usb-Silicon_Labs_CP2102_0001-if00-port0"},
    };
    for (int pick = 0; pick < static_cast<int>(ports.size()); ++pick) {
        TModalScript script;
        QStringList entries;
        QString tooltip;
        script.Then([&](QWidget* modal) {
            auto* combo = modal->findChild<QComboBox*>();
            for (int i = 0; i < combo->count(); ++i)
                entries << combo->itemText(i);
            combo->setCurrentIndex(pick);
            tooltip = combo->itemData(pick, Qt::ToolTipRole).toString();
            modal->findChild<QPushButton*>(QStringLiteral("btnOk"))->click();
        });
        const std::optional<std::string> chosen = TComSelectForm::Ask(ports, nullptr);
        QCOMPARE(script.Unexpected(), 0);
        QCOMPARE(entries, (QStringList{QStringLiteral("/dev/ttyS0"),
                                       QStringLiteral("usb-FTDI_FT232R_USB_UART_A1B2-if00-port0 (/dev/ttyUSB0)"),
                                       QStringLiteral("usb-Silicon_Labs_CP2102_0001-if00-port0 (/dev/ttyUSB1)")}));
        const TPortInfo& port = ports[static_cast<std::size_t>(pick)];
        QVERIFY(chosen.has_value());
        QCOMPARE(*chosen, port.ById.empty() ? port.Device : port.ById);
        QCOMPARE(tooltip, QString::fromStdString(port.ById));
    }
}

// The port chosen by a stable name (a link, as udev makes them) is opened by
// that name at every command: plugged out and back in, the adapter comes back
// behind the same name as another device, and the next upload reaches it.
void TestWindow::portChosenByNameSurvivesReplug()
{
    const QString byId = Dir_.filePath(QStringLiteral("usb-FTDI_FT232R_USB_UART_A1B2-if00-port0"));
    auto first = std::make_unique<TDeviceSimulator>();
    QVERIFY(QFile::link(QString::fromStdString(first->SlavePath()), byId));
    TForm1 form;
    TModalScript script;
    TPromptSeen prompt;
    script.Then(ChooseFile(HexPath_));
    script.Then(AnswerPrompt(form.btnUpdate, byId, &prompt));
    form.btnUpdate->click();
    QVERIFY(first->WaitForTransferEnd(std::chrono::seconds(10)));
    QCOMPARE(LogLines(form).constLast(), QStringLiteral("Pr\u00fcfsumme OK"));

    // Unplugged: the device and its link go; plugged in again: a new device
    // behind a new link of the same name.
    first.reset();
    QFile::remove(byId);
    TDeviceSimulator second;
    QVERIFY(QFile::link(QString::fromStdString(second.SlavePath()), byId));
    script.Then(ChooseFile(HexPath_));
    form.btnUpdate->click();
    QCOMPARE(script.Unexpected(), 0);   // no prompt, no error box
    QVERIFY(second.WaitForTransferEnd(std::chrono::seconds(10)));
    QCOMPARE(LogLines(form), CompleteUploadLog(form));
    QVERIFY(second.Report().TransferComplete);
    QCOMPARE(form.ComPort.PortName(), byId.toStdString());
}

void TestWindow::promptRefusesNameGoneBeforeOk()
{
    TDeviceSimulator device;
    const QString link = Dir_.filePath(QStringLiteral("vessaro-dev"));
    QVERIFY(QFile::link(QString::fromStdString(device.SlavePath()), link));
    TModalScript script;
    bool okEnabledWhileThere = false;
    bool stayedOpen = false;
    bool okEnabledAfterClick = true;
    script.Then([&](QWidget* modal) {
        auto* ok = modal->findChild<QPushButton*>(QStringLiteral("btnOk"));
        modal->findChild<QComboBox*>()->setEditText(link);
        okEnabledWhileThere = ok->isEnabled();
        QFile::remove(link);   // the simulator that made it has ended
        ok->click();
        stayedOpen = modal->isVisible();
        okEnabledAfterClick = ok->isEnabled();
        qobject_cast<QDialog*>(modal)->reject();
    });
    QCOMPARE(TComSelectForm::Ask({}, nullptr), std::nullopt);
    QVERIFY(okEnabledWhileThere);
    QVERIFY(stayedOpen);
    QVERIFY(!okEnabledAfterClick);
}

void TestWindow::completeUploadThenSecondCommand()
{
    TDeviceSimulator device;
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QCOMPARE(QApplication::focusWidget(), form.btnUpdate);

    TModalScript script;
    TPromptSeen prompt;
    script.Then(ChooseFile(HexPath_));
    script.Then(AnswerPrompt(form.btnUpdate, QString::fromStdString(device.SlavePath()), &prompt));
    form.btnUpdate->click();

    QVERIFY(prompt.Shown);
    QVERIFY(!prompt.ButtonEnabled);
    QVERIFY(form.btnUpdate->isEnabled());
    QCOMPARE(form.focusWidget(), form.btnUpdate);   // ready for the next press
    QCOMPARE(script.Unexpected(), 0);
    QCOMPARE(form.lblFileName->text(), QStringLiteral("firmware.hex"));
    QCOMPARE(LogLines(form), CompleteUploadLog(form));
    QVERIFY(device.WaitForTransferEnd(std::chrono::seconds(10)));
    const TDevSimReport report = device.Report();
    QVERIFY(report.TransferComplete);
    QCOMPARE(report.BytesReceived, 2u * report.HandshakeRequests + 1u + (kEndOffset - kFirstSentOffset));
    for (int offset = kFirstSentOffset; offset < kEndOffset; ++offset) {
        if (report.Image[offset] != form.HexFile->GetByte(offset))
            QFAIL(qPrintable(QStringLiteral("image differs at 0x%1").arg(offset, 4, 16)));
    }
    QVERIFY(form.ComPort.IsOpen());

    // Again: the dialog offers the path chosen before, the port is open (no
    // prompt), and the log starts afresh.
    form.memLog->appendPlainText(QStringLiteral("notiz"));
    QString offered;
    script.Then(ChooseFile(HexPath_, &offered));
    form.btnUpdate->click();
    QCOMPARE(offered, HexPath_);
    QCOMPARE(script.Unexpected(), 0);
    QCOMPARE(LogLines(form), CompleteUploadLog(form));
    QCOMPARE(device.Report().TransfersCompleted, 2);
}

// The port typed in the prompt is a device behind an RFC 2217 server: the
// upload goes over the network, the line set to 9600 8N1, byte for byte.
void TestWindow::uploadThroughTypedNetworkPort()
{
    TDevSimNetServer server("127.0.0.1:0", TDevSimNetMode::Rfc2217);
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowActive(&form));

    TModalScript script;
    TPromptSeen prompt;
    script.Then(ChooseFile(HexPath_));
    script.Then(AnswerPrompt(form.btnUpdate, QString::fromStdString(server.PortName()), &prompt));
    form.btnUpdate->click();

    QVERIFY(prompt.Shown);
    QCOMPARE(script.Unexpected(), 0);
    QCOMPARE(LogLines(form), CompleteUploadLog(form));
    QVERIFY(form.ComPort.IsOpen());
    QCOMPARE(form.ComPort.PortName(), server.PortName());
    TDeviceSimulator& device = server.Simulator();
    QVERIFY(device.WaitForTransferEnd(std::chrono::seconds(10)));
    const TDevSimReport report = device.Report();
    QVERIFY(report.EchoSent);
    for (int offset = kFirstSentOffset; offset < kEndOffset; ++offset) {
        if (report.Image[offset] != form.HexFile->GetByte(offset))
            QFAIL(qPrintable(QStringLiteral("image differs at 0x%1").arg(offset, 4, 16)));
    }
    const TDevSimLineSettings line = server.LineSettings();
    QCOMPARE(line.Baud, 9600u);
    QCOMPARE(line.DataBits, 8);
    QCOMPARE(line.Parity, 1);     // none
    QCOMPARE(line.StopSize, 1);   // one
    QCOMPARE(line.FlowControl, 1);   // none
}

void TestWindow::dialogCancelledChangesNothing()
{
    TDeviceSimulator device;
    TForm1 form;
    TModalScript script;
    TPromptSeen prompt;
    script.Then(ChooseFile(HexPath_));
    script.Then(AnswerPrompt(form.btnUpdate, QString::fromStdString(device.SlavePath()), &prompt));
    form.btnUpdate->click();
    QVERIFY(device.WaitForTransferEnd(std::chrono::seconds(10)));
    const QString log = form.memLog->toPlainText();
    const std::uint64_t sent = device.Report().BytesReceived;

    // Cancelled: the label, the log, the image and the port stay as they are.
    QFile::remove(HexPath_);
    script.Then(CancelDialog());
    form.btnUpdate->click();
    QCOMPARE(script.Pending(), 0);
    QCOMPARE(script.Unexpected(), 0);
    QCOMPARE(form.lblFileName->text(), QStringLiteral("firmware.hex"));
    QCOMPARE(form.memLog->toPlainText(), log);
    QCOMPARE(form.HexFile->GetByte(0x200), (0x200 * 7 + 3) & 0xFF);
    QVERIFY(form.ComPort.IsOpen());
    QVERIFY(form.btnUpdate->isEnabled());
    QTest::qWait(50);
    QCOMPARE(device.Report().BytesReceived, sent);
}

void TestWindow::typedFileNameLeavesNoPopup()
{
    // The offscreen platform makes each pop-up the active window, which takes
    // the keyboard focus from the name field: typing cannot be played there.
    if (!X11TestsWanted())
        QSKIP("needs X11: set VESSARO_X11_TESTS=1 under Xvfb");
    TDeviceSimulator device;
    TForm1 form;
    form.show();
    form.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&form));
    TModalScript script;
    TPromptSeen prompt;
    script.Then(ChooseFile(HexPath_));
    script.Then(AnswerPrompt(form.btnUpdate, QString::fromStdString(device.SlavePath()), &prompt));
    form.btnUpdate->click();
    QVERIFY(prompt.Shown);

    // The second command: the port is open, so nothing but the upload follows
    // the dialog. Any pop-up from the moment the dialog has closed is noted.
    bool popupAtEnter = false;
    script.Then(TypeFileName(HexPath_, &popupAtEnter));
    QString popupAfterDialog;   // the class of the first one
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, &form, [&] {
        QWidget* popup = QApplication::activePopupWidget();
        if (popup != nullptr && !form.OpenDialog1->isVisible() && popupAfterDialog.isEmpty())
            popupAfterDialog = QString::fromLatin1(popup->metaObject()->className());
    });
    watch.start();
    form.btnUpdate->click();
    QTest::qWait(300);   // what the file system model still had to report has come
    watch.stop();

    QVERIFY(popupAtEnter);   // the case at hand: the completion was up
    QCOMPARE(popupAfterDialog, QString());
    QCOMPARE(QApplication::activePopupWidget(), nullptr);
    QCOMPARE(script.Unexpected(), 0);
    QCOMPARE(LogLines(form), CompleteUploadLog(form));
}

void TestWindow::pathNamingNoFile()
{
    TDeviceSimulator device;
    TForm1 form;
    form.memLog->setPlainText(QStringLiteral("Verbindungsaufnahme\nTimeOut, keine Verbindung"));
    const QString missing = Dir_.filePath(QStringLiteral("missing.hex"));
    TModalScript script;
    TErrorSeen error;
    script.Then(ChooseFile(missing));
    script.Then(ReadErrorBox(form.btnUpdate, &error));
    form.btnUpdate->click();

    QCOMPARE(script.Unexpected(), 0);   // no port prompt
    QVERIFY(error.Shown);
    QCOMPARE(error.Text, QStringLiteral("Cannot open file %1.").arg(missing));
    QCOMPARE(error.Title, ApplicationTitle());
    QCOMPARE(error.Icon, QMessageBox::Critical);
    QCOMPARE(error.Buttons, 1);
    QVERIFY(!error.ButtonEnabled);
    QVERIFY(form.btnUpdate->isEnabled());
    // The log belongs to no file of this run.
    QCOMPARE(form.lblFileName->text(), QStringLiteral("No file selected"));
    QCOMPARE(form.memLog->toPlainText(), QStringLiteral("Verbindungsaufnahme\nTimeOut, keine Verbindung"));
    QVERIFY(!form.ComPort.IsOpen());
    QCOMPARE(device.Report().BytesReceived, std::uint64_t{0});
}

void TestWindow::fileWithNoDataInRange_data()
{
    QTest::addColumn<int>("from");   // the file's data: offsets from..to-1
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("afterUpload");
    QTest::newRow("below the range, no port yet") << 0x0000 << 0x0200 << false;
    QTest::newRow("above the range, port open") << 0xF680 << 0xF700 << true;
}

// Such a file would send nothing but erased flash, and the device would
// confirm that checksum: it is refused as an unreadable file is.
void TestWindow::fileWithNoDataInRange()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, afterUpload);
    const QString outside = Dir_.filePath(QStringLiteral("outside.hex"));
    {
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        for (int address = from; address < to; address += 16)
            file.write(HexRecord(address, std::vector<std::uint8_t>(16, 0x5A)));
        file.write(HexEndOfFile());
    }
    TDeviceSimulator device;
    TForm1 form;
    TModalScript script;
    if (afterUpload) {
        TPromptSeen prompt;
        script.Then(ChooseFile(HexPath_));
        script.Then(AnswerPrompt(form.btnUpdate, QString::fromStdString(device.SlavePath()), &prompt));
        form.btnUpdate->click();
        QVERIFY(device.WaitForTransferEnd(std::chrono::seconds(10)));
        QVERIFY(form.ComPort.IsOpen());
    } else {
        form.memLog->setPlainText(QStringLiteral("Verbindungsaufnahme\nTimeOut, keine Verbindung"));
    }
    const QString log = form.memLog->toPlainText();
    const int firstSent = form.HexFile->GetByte(kFirstSentOffset);
    const std::uint64_t received = device.Report().BytesReceived;

    TErrorSeen error;
    script.Then(ChooseFile(outside));
    script.Then(ReadErrorBox(form.btnUpdate, &error));
    form.btnUpdate->click();

    QCOMPARE(script.Unexpected(), 0);   // no port prompt
    QVERIFY(error.Shown);
    // (The error box adds no full stop after a closing parenthesis.)
    QCOMPARE(error.Text, outside + QStringLiteral(" holds no data in the range the device takes (0x0200\u20130xF67F)"));
    QCOMPARE(error.Icon, QMessageBox::Critical);
    QVERIFY(form.btnUpdate->isEnabled());
    // The label names the file of the log that stays.
    QCOMPARE(form.lblFileName->text(), afterUpload ? QStringLiteral("firmware.hex") : QStringLiteral("No file selected"));
    QCOMPARE(form.memLog->toPlainText(), log);
    QCOMPARE(form.HexFile->GetByte(kFirstSentOffset), firstSent);   // the image stays as it was
    QCOMPARE(form.ComPort.IsOpen(), afterUpload);
    QTest::qWait(50);
    QCOMPARE(device.Report().BytesReceived, received);
}

// After a confirmed upload, files that are refused leave the label on the
// file whose upload the log shows - while their error box is up, and after.
void TestWindow::refusedFileKeepsLabelOfLog()
{
    const QString damaged = Dir_.filePath(QStringLiteral("damaged.hex"));
    {
        QFile file(damaged);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QByteArray text = SampleFirmware();
        text[text.indexOf("\r\n") - 1] = text[text.indexOf("\r\n") - 1] == '0' ? '1' : '0';   // a wrong checksum
        file.write(text);
    }
    TDeviceSimulator device;
    TForm1 form;
    TModalScript script;
    TPromptSeen prompt;
    script.Then(ChooseFile(HexPath_));
    script.Then(AnswerPrompt(form.btnUpdate, QString::fromStdString(device.SlavePath()), &prompt));
    form.btnUpdate->click();
    QVERIFY(device.WaitForTransferEnd(std::chrono::seconds(10)));
    QCOMPARE(LogLines(form).constLast(), QStringLiteral("Pr\u00fcfsumme OK"));
    const QString log = form.memLog->toPlainText();

    // Twice in a row: the second refusal must not name the first refused file.
    for (const QString& refused : {damaged, Dir_.filePath(QStringLiteral("missing.hex"))}) {
        QString labelAtBox;
        TErrorSeen error;
        script.Then(ChooseFile(refused));
        script.Then([&](QWidget* modal) {
            labelAtBox = form.lblFileName->text();
            ReadErrorBox(form.btnUpdate, &error)(modal);
        });
        form.btnUpdate->click();
        QVERIFY2(error.Shown, qPrintable(refused));
        QVERIFY2(error.Text.contains(refused), qPrintable(error.Text));
        QCOMPARE(labelAtBox, QStringLiteral("firmware.hex"));
        QCOMPARE(form.lblFileName->text(), QStringLiteral("firmware.hex"));
        QCOMPARE(form.memLog->toPlainText(), log);
    }
    QCOMPARE(script.Unexpected(), 0);
}

void TestWindow::portPromptCancelled()
{
    TForm1 form;
    TModalScript script;
    TPromptSeen prompts[2];
    TErrorSeen errors[2];
    for (int run = 0; run < 2; ++run) {
        script.Then(ChooseFile(HexPath_));
        script.Then(AnswerPrompt(form.btnUpdate, std::nullopt, &prompts[run]));
        script.Then(ReadErrorBox(form.btnUpdate, &errors[run]));
        form.btnUpdate->click();

        QVERIFY(prompts[run].Shown);   // asked again on the second run
        QVERIFY(errors[run].Shown);
        QCOMPARE(errors[run].Text,
                 QStringLiteral("The ComNumber property of the TApdComPort has not been set."));
        QCOMPARE(LogLines(form), QStringList{QStringLiteral("Verbindungsaufnahme")});
        QVERIFY(!form.ComPort.IsOpen());
        QVERIFY(form.btnUpdate->isEnabled());
    }
    QCOMPARE(script.Unexpected(), 0);
}

void TestWindow::noContact()
{
    // 1000 attempts of at least one tick each: about a minute or more, so this
    // runs only as its own, slow test.
    if (qEnvironmentVariableIsEmpty("VESSARO_SLOW_TESTS"))
        QSKIP("slow: set VESSARO_SLOW_TESTS=1");
    TDevSimOptions options;
    options.Silent = true;
    TDeviceSimulator device(options);
    TForm1 form;
    TModalScript script;
    TPromptSeen prompt;
    script.Then(ChooseFile(HexPath_));
    script.Then(AnswerPrompt(form.btnUpdate, QString::fromStdString(device.SlavePath()), &prompt));
    form.btnUpdate->click();

    QCOMPARE(LogLines(form), (QStringList{QStringLiteral("Verbindungsaufnahme"),
                                          QStringLiteral("TimeOut, keine Verbindung")}));
    QCOMPARE(script.Unexpected(), 0);
    QTest::qWait(50);
    const TDevSimReport report = device.Report();
    QCOMPARE(report.HandshakeRequests, 1000);
    QCOMPARE(report.BytesReceived, std::uint64_t{2000});
    QCOMPARE(report.TransfersStarted, 0);
    // No error box; the port stays open and the window ready for the next command.
    QVERIFY(form.ComPort.IsOpen());
    QVERIFY(form.btnUpdate->isEnabled());
}

void TestWindow::closeDuringTransferStopsIt()
{
    // The device stops acknowledging before sector 200; the window is closed
    // while the tool waits for that acknowledgement.
    TDevSimOptions options;
    options.StopBeforeSector = 200;
    TDeviceSimulator device(options);
    const std::string devicePath = device.SlavePath();
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        TModalScript script;
        TPromptSeen prompt;
        script.Then(ChooseFile(HexPath_));
        script.Then(AnswerPrompt(form.btnUpdate, QString::fromStdString(devicePath), &prompt));

        QTimer closer;
        bool closeIgnored = false;
        closer.setInterval(5);
        QObject::connect(&closer, &QTimer::timeout, &form, [&] {
            // Sector 199 is sent, and the device will not acknowledge it.
            if (device.Report().SectorsReceived < 196)
                return;
            closer.stop();
            form.close();
            closeIgnored = form.isVisible();
        });
        closer.start();
        form.btnUpdate->click();

        QVERIFY(closeIgnored);          // the command was still running
        QVERIFY(!form.isVisible());     // and the window closed when it had ended
        QCOMPARE(form.memLog->document()->lastBlock().text(), QStringLiteral("Sektor 199 OK"));
        QVERIFY(!form.memLog->toPlainText().contains(QStringLiteral("Sektor 200")));
        QCOMPARE(script.Unexpected(), 0);   // no error box
    }
    // The window is gone and so is its hold on the port; nothing more was
    // sent after the 196 sectors before the stall.
    QVERIFY(DeviceIsFree(devicePath));
    QTest::qWait(100);
    const TDevSimReport report = device.Report();
    QCOMPARE(report.BytesReceived, 2u * report.HandshakeRequests + 1u + 196u * 128u);
}

QTEST_MAIN(TestWindow)
#include "window_tests.moc"
