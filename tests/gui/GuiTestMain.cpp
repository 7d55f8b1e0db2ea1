// Entry of the GUI test program: widgets need one QApplication for the whole
// run, made before any test and living until the last one ends.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
