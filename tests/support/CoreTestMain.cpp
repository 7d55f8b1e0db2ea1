// Entry of the test programs that run the program without a window: its
// heartbeat is a Qt timer, which needs an application object for the whole
// run (a QCoreApplication: no platform, no display, no widget).
#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
