// Entry of the GUI test program: widgets need one QApplication for the whole
// run, made before any test and living until the last one ends.
#include "recall/RecallWindow.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // CTest lists the tests by running this program without the test
    // environment, and there may be no display at all: draw off screen
    // unless a platform was asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The recordings window plays through the same backend as the program.
    ChooseMediaBackend();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
