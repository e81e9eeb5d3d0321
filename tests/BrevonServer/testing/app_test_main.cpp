// main() of the app's tests: GoogleTest inside a Qt application object, so that event loops, timers and
// network access work in every case.

#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
