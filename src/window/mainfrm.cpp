#include "mainfrm.h"

#include <algorithm>
#include <stdexcept>

#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWindow>

#include <filesystem>

#include "comselect.h"
#include "device_range.h"
#include "user_text.h"

// The resources live in a static library; registering them by hand keeps the
// linker from dropping them as unreferenced. (Outside the unnamed namespace:
// the macro declares the registration function in the enclosing namespace.)
static void EnsureResources()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(resources);
        return true;
    }();
    (void)registered;
}

namespace {

// The controls' rectangles in the client area, in pixels of a 96 dpi screen.
// They neither move nor grow with the window; the canvas that holds them is
// as large as their extent, and the window scrolls when it is smaller.
constexpr QRect kBtnUpdateRect{64, 16, 75, 25};
constexpr QPoint kFileNamePos{64, 72};
constexpr QRect kMemLogRect{168, 16, 153, 121};
constexpr QRect kImage1Rect{344, 16, 81, 81};
constexpr QSize kCanvasSize{kImage1Rect.right() + 1, kMemLogRect.bottom() + 1};

constexpr QColor kNavy{0, 0, 128};

// Stand-ins for the classic "MS Sans Serif", narrowest first among those with
// similar widths, so that the file name label fits its place as it does there.
QFont ClassicSansFont(int pointSize)
{
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica"),
                      QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(pointSize);
    return font;
}

// SendFile is disabled for as long as a command runs, whatever way it ends.
// Disabling it pushes the keyboard focus on to the log; it comes back, so that
// the space bar starts the next upload as it started this one.
class TCommandGuard {
public:
    TCommandGuard(bool& running, QPushButton* button)
        : Running_(running), Button_(button), HadFocus_(button->hasFocus())
    {
        Running_ = true;
        Button_->setEnabled(false);
    }
    ~TCommandGuard()
    {
        Running_ = false;
        Button_->setEnabled(true);
        if (HadFocus_)
            Button_->setFocus();
    }
    TCommandGuard(const TCommandGuard&) = delete;
    TCommandGuard& operator=(const TCommandGuard&) = delete;

private:
    bool& Running_;
    QPushButton* Button_;
    bool HadFocus_;
};

} // namespace

QString FileNamePart(const QString& path)
{
    const qsizetype cut = std::max({path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')),
                                    path.lastIndexOf(QLatin1Char(':'))});
    return path.mid(cut + 1);
}

QString ApplicationTitle(const QString& programPath)
{
    QString title = FileNamePart(programPath);
    const qsizetype dot = title.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        title.truncate(dot);
    if (title.size() > 1)
        title = title.left(1) + title.mid(1).toLower();
    return title;
}

QString ApplicationTitle()
{
    QString path = QCoreApplication::applicationFilePath();
    if (path.isEmpty() && !QCoreApplication::arguments().isEmpty())
        path = QCoreApplication::arguments().constFirst();
    return ApplicationTitle(path);
}

void ShowErrorBox(QWidget* parent, const std::string& message)
{
    QMessageBox box(QMessageBox::Critical, ApplicationTitle(), QString::fromStdString(WithFullStop(message)),
                    QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.exec();
}

QIcon ProgramIcon()
{
    EnsureResources();
    QIcon icon;
    icon.addFile(QStringLiteral(":/vessaro-32.png"), QSize(32, 32));
    icon.addFile(QStringLiteral(":/vessaro-16.png"), QSize(16, 16));
    return icon;
}

QIcon WindowIcon()
{
    EnsureResources();
    return QIcon(QStringLiteral(":/vessaro-64.png"));
}

TForm1::TForm1(QWidget* parent)
    : QWidget(parent),
      ComPort(KindByName(), TComPort::PromptWithPorts([this](const std::vector<TPortInfo>& ports) {
                  return TComSelectForm::Ask(ports, this);
              })),
      Protocol_(ComPort, *this)
{
    EnsureResources();
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("vessaro tesk Update V1.0"));
    setWindowIcon(WindowIcon());
    setFont(ClassicSansFont(8));

    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    setAutoFillBackground(true);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("ScrollBox"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setWidgetResizable(true);
    auto* canvas = new QWidget;
    canvas->setObjectName(QStringLiteral("Canvas"));
    canvas->setMinimumSize(kCanvasSize);
    canvas->setAutoFillBackground(true);
    canvas->setPalette(white);
    scroll->setWidget(canvas);
    scroll->viewport()->setPalette(white);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll);

    // Created in this order, so the log lies above the label: a long file name
    // runs behind the log.
    lblFileName = new QLabel(QStringLiteral("No file selected"), canvas);
    lblFileName->setObjectName(QStringLiteral("lblFileName"));
    QFont labelFont = ClassicSansFont(10);
    lblFileName->setFont(labelFont);
    QPalette navy = lblFileName->palette();
    navy.setColor(QPalette::WindowText, kNavy);
    lblFileName->setPalette(navy);
    lblFileName->move(kFileNamePos);
    lblFileName->adjustSize();

    btnUpdate = new QPushButton(QStringLiteral("SendFile"), canvas);
    btnUpdate->setObjectName(QStringLiteral("btnUpdate"));
    btnUpdate->setGeometry(kBtnUpdateRect);
    connect(btnUpdate, &QPushButton::clicked, this, &TForm1::btnUpdateClick);

    memLog = new QPlainTextEdit(canvas);
    memLog->setObjectName(QStringLiteral("memLog"));
    memLog->setGeometry(kMemLogRect);
    memLog->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memLog->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memLog->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    memLog->setTabChangesFocus(true);
    QPalette logPalette = memLog->palette();
    logPalette.setColor(QPalette::Base, QApplication::palette().color(QPalette::Base));
    memLog->setPalette(logPalette);

    Image1 = new QLabel(canvas);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(kImage1Rect);
    Image1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Image1->setScaledContents(false);
    Image1->setPixmap(QPixmap(QStringLiteral(":/vessaro-picture.png")));

    memLog->raise();
    setTabOrder(btnUpdate, memLog);
    btnUpdate->setFocus();

    const QScreen* screen = QGuiApplication::primaryScreen();
    move(screen == nullptr ? QPoint(kLeft, kTop)
                           : OpeningPosition(screen->geometry(), screen->availableGeometry(),
                                             screen->devicePixelRatio()));
    FittedFrame_ = QMargins();
    FittedClientSize_ = kOuterSize;
    resize(kOuterSize);

    FormCreate();
}

QPoint TForm1::OpeningPosition(const QRect& screen, const QRect& available, qreal devicePixelRatio)
{
    if (devicePixelRatio <= 1.0)
        return {kLeft, kTop};
    // Qt scales a screen around its corner: the corner keeps its coordinates
    // and every distance from it shrinks by the ratio.
    QPoint position = screen.topLeft() + QPoint(qRound(kLeft / devicePixelRatio), qRound(kTop / devicePixelRatio));
    const auto fit = [](int at, int size, int first, int end) {
        return std::max(first, std::min(at, end - size));   // the top left corner wins if it cannot fit
    };
    position.setX(fit(position.x(), kOuterSize.width(), available.left(), available.left() + available.width()));
    position.setY(fit(position.y(), kOuterSize.height(), available.top(), available.top() + available.height()));
    return position;
}

TForm1::~TForm1()
{
    FormDestroy();
}

void TForm1::FormCreate()
{
    HexFile = std::make_unique<THexFileToInt>();
}

void TForm1::FormDestroy()
{
    HexFile.reset();
    try {
        ComPort.SetOpen(false);
    } catch (const std::exception&) {
        // The window is going away; a port that fails to close has nobody
        // left to tell.
    }
}

void TForm1::AddLog(std::string_view line)
{
    QTextCursor cursor(memLog->document());
    cursor.movePosition(QTextCursor::End);
    // Each message is a line of its own at the end, also after text the user
    // typed; an empty last line (a fresh log, or typed text ending in a line
    // break) takes the message itself.
    if (!cursor.block().text().isEmpty())
        cursor.insertBlock();
    cursor.insertText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
    QScrollBar* bar = memLog->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void TForm1::ProcessEvents()
{
    QCoreApplication::processEvents();
}

void TForm1::ClearLog()
{
    memLog->clear();
}

void TForm1::btnUpdateClick()
{
    if (CommandRunning_)
        return;
    {
        TCommandGuard guard(CommandRunning_, btnUpdate);
        try {
            if (OpenDialog1 == nullptr)
                CreateOpenDialog();
            OpenDialog1->selectFile(ChosenPath_);
            if (OpenDialog1->exec() != QDialog::Accepted || OpenDialog1->selectedFiles().isEmpty())
                return;
            ChosenPath_ = QDir::toNativeSeparators(OpenDialog1->selectedFiles().constFirst());
            lblFileName->setText(FileNamePart(ChosenPath_));
            lblFileName->adjustSize();
            LoadChosenFile();
            ClearLog();
            AddLog("Verbindungsaufnahme");
            if (ConnectDevice())
                return;
            SendRom();
        } catch (const TCommandCancelled&) {
            // The window was closed during the command: it ends quietly.
        } catch (const std::exception& e) {
            if (!CloseRequested_)
                ShowErrorBox(this, e.what());
        }
    }
    if (CloseRequested_) {
        ComPort.ClearCancel();
        close();
    }
}

// The first file dialog of a process costs about a tenth of a second (file
// system model, icons); it is made when SendFile is first pressed, not before
// the window's first paint, and kept from then on.
void TForm1::CreateOpenDialog()
{
    OpenDialog1 = new QFileDialog(this, QStringLiteral("Open HexFile"));
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setNameFilter(QStringLiteral("Hex files (*.hex)"));
    OpenDialog1->setDefaultSuffix(QStringLiteral("hex"));
    // AnyFile with an Open button: the dialog hands back a path that names no
    // file, and the loader reports it.
    OpenDialog1->setFileMode(QFileDialog::AnyFile);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    // The name field's completion list is a pop-up window of its own. Enter
    // reaches the field through it and accepts the dialog, and the list never
    // learns that the field has gone: it would stay on screen over this window
    // during the upload, holding the mouse, so that the first click only
    // closed it. It closes with the dialog.
    connect(OpenDialog1, &QDialog::finished, this, [this] {
        for (QCompleter* completer : OpenDialog1->findChildren<QCompleter*>()) {
            if (QAbstractItemView* list = completer->popup(); list != nullptr && list->isVisible())
                list->hide();
        }
    });
}

// The file is loaded beside the image of the last command, which stays as it
// is when the file is refused. A file without a byte in the range the device
// takes would upload nothing but erased flash - and the device would confirm
// the checksum of that - so it is refused as an unreadable one is.
void TForm1::LoadChosenFile()
{
    const std::string fileName = QFile::encodeName(ChosenPath_).toStdString();
    // A file name is bytes in the locale's encoding on POSIX, and UTF-16 on
    // Windows, where only the wide form names every file.
#ifdef Q_OS_WIN
    const std::filesystem::path path(ChosenPath_.toStdWString());
#else
    const std::filesystem::path path(fileName);
#endif
    auto loaded = std::make_unique<THexFileToInt>();
    loaded->LoadFile(path);
    if (!CheckDeviceRange(*loaded).AnyInside)
        throw std::runtime_error(NoDataInRangeMessage(fileName));
    HexFile = std::move(loaded);
}

bool TForm1::ConnectDevice()
{
    return Protocol_.ConnectDevice();
}

void TForm1::SendRom()
{
    Protocol_.SendRom(*HexFile);
}

void TForm1::closeEvent(QCloseEvent* event)
{
    if (CommandRunning_) {
        // Stop the command where it stands: the running wait throws, nothing
        // more is sent. The window closes once the command has unwound.
        CloseRequested_ = true;
        ComPort.RequestCancel();
        event->ignore();
        return;
    }
    event->accept();
}

void TForm1::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    FitOuterSize();
}

void TForm1::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    FitOuterSize();
}

// The outer size includes the frame, which the window system adds only once
// the window is shown; the client size follows it when the frame is known. A
// size the user gave the window is left alone.
void TForm1::FitOuterSize()
{
    const QWindow* handle = windowHandle();
    if (handle == nullptr || windowState() != Qt::WindowNoState)
        return;
    const QMargins frame = handle->frameMargins();
    if (frame == FittedFrame_ || size() != FittedClientSize_)
        return;
    FittedFrame_ = frame;
    FittedClientSize_ = kOuterSize.shrunkBy(frame);
    resize(FittedClientSize_);
}
