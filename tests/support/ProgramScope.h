// The one way tests make the program's long-lived objects: a fresh working
// folder, the fake capture layer where asked, and the objects themselves
// made through TProgram's steps, in the program's order. At the end the
// program frees what it holds in shut-down order.
//
//   TProgramScope scope("remote");                 // folder only, product capture layer
//   TConf& conf = scope.program.MakeConfiguration();
//   scope.program.OpenDevices();
//   scope.program.BuildChannels(nullptr);
//
//   TProgramScope scope("gui", TProgramScope::TCapture::Fake);
//   scope.fake.deviceNames = {"Radio A"};
//   TMainWindow window(scope.program);              // the window runs start-up
#pragma once

#include "support/CaptureSetScope.h"
#include "support/WorkFolder.h"

#include "app/Program.h"
#include "capture/FakeCaptureLayer.h"

#include <filesystem>
#include <stdexcept>
#include <string>

class TProgramScope {
public:
    enum class TCapture {
        Product, // the capture layer is left as it is
        Fake,    // `fake` is installed while the scope lives
    };

    explicit TProgramScope(const std::string& tag, TCapture capture = TCapture::Product,
                           const std::filesystem::path& base = {})
        : folder(tag, base)
    {
        if (capture == TCapture::Fake) {
            SetCaptureLayer(&fake);
            fakeInstalled_ = true;
        }
    }

    ~TProgramScope()
    {
        Free();
        if (fakeInstalled_)
            SetCaptureLayer(nullptr);
    }

    TProgramScope(const TProgramScope&) = delete;
    TProgramScope& operator=(const TProgramScope&) = delete;

    // Frees what the program holds, in shut-down order, before the scope
    // ends (files on a disk that must go first).
    void Free()
    {
        if (TRecDevices* devices = program.Devices())
            DropIdleDevices(*devices);
        program.Free();
    }

    // A device for the program's capture set that the test fills by hand.
    TRecDeviceData& AddIdleDevice(const std::string& name, int32_t sampleRate)
    {
        return ::AddIdleDevice(*program.Devices(), name, sampleRate);
    }

    TWorkFolder folder;
    TFakeCaptureLayer fake;
    TProgram program;

private:
    bool fakeInstalled_ = false;
};
