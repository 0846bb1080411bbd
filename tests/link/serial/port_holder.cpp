// Holds a port open until its standard input ends, the way a second instance
// of the tool would hold it. Prints "open" once the port is open.
#include <QCoreApplication>

#include <iostream>
#include <string>

#include "comport.h"

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::cerr << "usage: link_port_holder DEVICE\n";
        return 2;
    }
    TComPort port;
    port.SetPortName(argv[1]);
    try {
        port.SetOpen(true);
    } catch (const TLinkError& error) {
        std::cout << "error: " << error.what() << std::endl;
        return 1;
    }
    std::cout << "open" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
