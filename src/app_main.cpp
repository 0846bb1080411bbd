// The program: one window, run until it is closed. The exit code is always 0;
// an error that escapes is shown in the error box first.
#include <exception>

#include <QApplication>

#include "mainfrm.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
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
