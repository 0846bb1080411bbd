// The program: one window, run until it is closed. The exit code is always 0;
// an error that escapes is shown in the error box first. (The one exception:
// without /dev/null for closed standard descriptors it does not start, 1.)
#include <exception>

#include <QApplication>

#include "mainfrm.h"
#include "standard_descriptors.h"

int main(int argc, char* argv[])
{
    // Before Qt opens anything: the port must never become stdout or stderr,
    // where Qt's warnings go.
    if (!EnsureStandardDescriptors())
        return 1;
    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral(VESSARO_APP_ID));
    try {
        QApplication::setWindowIcon(ProgramIcon());
        TForm1 form;
        form.show();
        QApplication::exec();
    } catch (const std::exception& e) {
        ShowErrorBox(nullptr, e.what());
    } catch (...) {
        ShowErrorBox(nullptr, "Unknown error");
    }
    return 0;
}
