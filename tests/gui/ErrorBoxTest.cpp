// The guard on control handlers: what a handler lets out ends in the error
// box instead of in Qt's event loop, and the connection ends with its receiver.
#include "ui/ErrorBox.h"

#include <QMessageBox>
#include <QSlider>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

// A receiver whose two slots count each run through the shared int and then throw: one a
// std::runtime_error, the other a plain int that carries no message.
struct THandlers : QObject {
    int* runs = nullptr;
    void Fails()
    {
        ++*runs;
        throw std::runtime_error("disk full");
    }
    void FailsOddly()
    {
        ++*runs;
        throw 42;
    }
};

// The throw must not leave setValue; the handler must run once, and its text must appear both in
// the visible box and on stderr.
TEST(ConnectGuarded, AnErrorLeavingAHandlerIsShownInTheErrorBox)
{
    struct Case {
        void (THandlers::*handler)();
        const char* shown;
    };
    for (const Case& c : {Case{&THandlers::Fails, "disk full"}, Case{&THandlers::FailsOddly, "Неизвестная ошибка"}}) {
        SCOPED_TRACE(c.shown);
        int runs = 0;
        THandlers handlers;
        handlers.runs = &runs;
        QSlider slider;
        ConnectGuarded(&slider, &QSlider::valueChanged, &handlers, c.handler);

        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(slider.setValue(5));
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(runs, 1);
        auto* box = qobject_cast<QMessageBox*>(ErrorBoxWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_EQ(box->text(), QString::fromUtf8(c.shown));
        EXPECT_NE(err.find(c.shown), std::string::npos);
        // The box is destroyed, so the next case checks a box of its own.
        DestroyErrorBox();
    }
}

// The receiver is deleted before the signal fires: the handler must not run and no box may appear,
// so the connection must not outlive its receiver.
TEST(ConnectGuarded, NoHandlerRunsOnceItsReceiverIsGone)
{
    int runs = 0;
    auto handlers = std::make_unique<THandlers>();
    handlers->runs = &runs;
    QSlider slider;
    ConnectGuarded(&slider, &QSlider::valueChanged, handlers.get(), &THandlers::Fails);
    handlers.reset();

    slider.setValue(5);

    EXPECT_EQ(runs, 0);
    EXPECT_EQ(ErrorBoxWidget(), nullptr);
}

} // namespace
