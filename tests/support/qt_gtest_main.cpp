// GoogleTest entry point for tests that need Qt's event machinery (serial
// ports, timers, event loops): a QCoreApplication lives for the whole run.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
